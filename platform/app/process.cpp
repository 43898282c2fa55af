/*
 * Models one application process: its user address space, its handle table and the Win32-like
 * calls on them. createFile() maps a device path to a kernel name, picks the groups of the
 * process's account and opens the name through OpenFile, handing out handle values in steps of
 * four. Each I/O call looks the handle up, checks the access its request needs and issues an
 * IoOperation; the synchronous calls are the overlapped ones followed by a wait. The destructor
 * closes every handle still open, unless the machine has failed, in which case open files drop
 * their in-flight requests.
 */
#include "platform/app/process.h"

#include <vector>

#include "platform/app/device_path.h"
#include "platform/app/io_operation.h"
#include "platform/app/open_file.h"
#include "platform/core/unicode.h"
#include "platform/kernel/files.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/kernel/world.h"
#include "platform/sim/failure.h"

namespace app {

namespace {

ACCESS_MASK mapGenericRights(ACCESS_MASK desired) { return km::MapGenericFileRights(desired); }

// The access a request needs on its handle: what a control code names in
// its access bits, read or write data for reads and writes.
ACCESS_MASK requiredAccess(const detail::RequestParameters& request) {
    switch (request.majorFunction) {
        case IRP_MJ_READ:
            return FILE_READ_DATA;
        case IRP_MJ_WRITE:
            return FILE_WRITE_DATA;
        default: {
            // Bits 14 and 15 of a control code give its required access. Example: FILE_ANY_ACCESS
            // needs nothing, while a code with both bits needs FILE_READ_DATA and FILE_WRITE_DATA.
            ULONG access = (request.ioControlCode >> 14) & 3;
            return ((access & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
                   ((access & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
        }
    }
}

UserBuffer bufferAt(km::UserAddressSpace& memory, PVOID address, SIZE_T size) {
    // A null address yields an empty UserBuffer.
    if (address == nullptr) return {};
    return UserBuffer{address, std::span<UCHAR>(memory.inspect(address, size), size)};
}

}  // namespace

Process::Process(km::World& world, std::string name, Bitness bitness)
    : world_(world),
      name_(std::move(name)),
      memory_(std::make_shared<km::UserAddressSpace>(name_, bitness == Bitness::Bits32)) {}

Process::Process(std::string name, Bitness bitness) : Process(km::world(), std::move(name), bitness) {}

Process::~Process() {
    std::vector<HANDLE> open;
    {
        std::lock_guard lk(mutex_);
        // The handles are copied out, so that closeHandle() can take the mutex itself.
        for (const auto& entry : handles_) open.push_back(reinterpret_cast<HANDLE>(entry.first));
    }
    try {
        for (HANDLE handle : open) {
            // After a machine failure no further close is sent; the files are abandoned below.
            if (world_.scheduler().failed()) break;
            closeHandle(handle);
        }
    } catch (const sim::MachineFailure&) {
        // The machine reports it.
    }
    if (world_.scheduler().failed()) {
        // opened_ holds weak pointers, so files already gone are skipped.
        for (const auto& weak : opened_) {
            if (auto file = weak.lock()) file->abandon();
        }
    }
}

UserBuffer Process::allocate(SIZE_T size, km::UserAccess access) {
    return bufferAt(*memory_, memory_->map(size, access), size);
}

UserBuffer Process::allocateAt(ULONG_PTR address, SIZE_T size, km::UserAccess access) {
    return bufferAt(*memory_, memory_->mapAt(address, size, access), size);
}

OpenResult Process::createFile(std::string_view path, ACCESS_MASK access) {
    std::optional<std::u16string> name = kernelNameForDevicePath(core::toUtf16(path));
    if (!name) return OpenResult{STATUS_OBJECT_NAME_INVALID, nullptr};
    std::shared_ptr<detail::OpenFile> file;
    std::vector<std::u16string_view> groups;
    // The groups are SDDL aliases matched against the device's security descriptor; each account
    // has the groups of the one below it plus more.
    switch (account_) {
        case Account::System: groups = {u"WD", u"BA", u"SY"}; break;
        case Account::Administrator: groups = {u"WD", u"BA"}; break;
        case Account::User: groups = {u"WD"}; break;
    }
    NTSTATUS status = detail::OpenFile::open(world_, *name, mapGenericRights(access), groups, memory_, &file);
    if (!NT_SUCCESS(status)) return OpenResult{status, nullptr};
    std::lock_guard lk(mutex_);
    // Handle values rise by four with each successful open.
    std::uintptr_t value = nextHandle_;
    nextHandle_ += 4;
    // Expired entries are pruned on each open, so opened_ does not grow with closed files.
    std::erase_if(opened_, [](const std::weak_ptr<detail::OpenFile>& weak) { return weak.expired(); });
    opened_.push_back(file);
    handles_.emplace(value, std::move(file));
    paths_.emplace(value, std::string(path));
    return OpenResult{status, reinterpret_cast<HANDLE>(value)};
}

std::optional<std::string> Process::openedPath(HANDLE handle) const {
    std::lock_guard lk(mutex_);
    auto it = paths_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

NTSTATUS Process::closeHandle(HANDLE handle) {
    std::shared_ptr<detail::OpenFile> file;
    {
        std::lock_guard lk(mutex_);
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == handles_.end()) return STATUS_INVALID_HANDLE;
        // The entry is removed before the close is sent, so a concurrent lookup already fails
        // while cleanup runs.
        file = std::move(it->second);
        handles_.erase(it);
        paths_.erase(reinterpret_cast<std::uintptr_t>(handle));
    }
    file->closeHandle();
    return STATUS_SUCCESS;
}

std::size_t Process::openHandles() const {
    std::lock_guard lk(mutex_);
    return handles_.size();
}

std::shared_ptr<detail::OpenFile> Process::lookup(HANDLE handle) const {
    std::lock_guard lk(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

std::shared_ptr<detail::IoOperation> Process::issue(HANDLE handle, const detail::RequestParameters& request) {
    std::shared_ptr<detail::OpenFile> file = lookup(handle);
    // A bad handle or missing access fails without reaching a driver and comes back as an
    // operation that is already complete.
    if (file == nullptr) return detail::IoOperation::failed(STATUS_INVALID_HANDLE);
    ACCESS_MASK needed = requiredAccess(request);
    if ((file->grantedAccess() & needed) != needed) return detail::IoOperation::failed(STATUS_ACCESS_DENIED);
    // Tracked, so cancelIo and closing the handle cancel it, and it keeps the file object open
    // until it completes.
    auto operation = std::make_shared<detail::IoOperation>(std::move(file), UserMode, true);
    operation->start(request);
    return operation;
}

IoResult Process::deviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                  ULONG outputLength) {
    return deviceIoControlOverlapped(handle, code, input, inputLength, output, outputLength).wait();
}

PendingIo Process::deviceIoControlOverlapped(HANDLE handle, ULONG code, PVOID input, ULONG inputLength,
                                             PVOID output, ULONG outputLength) {
    return PendingIo(issue(handle, detail::RequestParameters{.majorFunction = IRP_MJ_DEVICE_CONTROL,
                                                        .ioControlCode = code,
                                                        .input = input,
                                                        .inputLength = inputLength,
                                                        .output = output,
                                                        .outputLength = outputLength}));
}

IoResult Process::readFile(HANDLE handle, PVOID buffer, ULONG length) {
    return readFileOverlapped(handle, buffer, length).wait();
}

PendingIo Process::readFileOverlapped(HANDLE handle, PVOID buffer, ULONG length) {
    return PendingIo(
        issue(handle, detail::RequestParameters{.majorFunction = IRP_MJ_READ, .output = buffer, .outputLength = length}));
}

IoResult Process::writeFile(HANDLE handle, PVOID buffer, ULONG length) {
    return writeFileOverlapped(handle, buffer, length).wait();
}

PendingIo Process::writeFileOverlapped(HANDLE handle, PVOID buffer, ULONG length) {
    return PendingIo(
        issue(handle, detail::RequestParameters{.majorFunction = IRP_MJ_WRITE, .input = buffer, .inputLength = length}));
}

NTSTATUS Process::cancelIo(HANDLE handle) {
    std::shared_ptr<detail::OpenFile> file = lookup(handle);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    // STATUS_NOT_FOUND when nothing was in flight to cancel.
    return file->cancelOutstanding() > 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

}  // namespace app
