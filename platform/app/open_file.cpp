/*
 * Opens, tracks and closes one application handle on a device. open() resolves the name, checks
 * the delete, security and exclusive conditions, counts the handle and sends IRP_MJ_CREATE. A
 * tracked request holds a reference on the file from track() to untrack(). closeHandle() cancels
 * those requests, sends IRP_MJ_CLEANUP and drops the handle's reference; whichever release takes
 * references_ to zero sends IRP_MJ_CLOSE and uncounts the handle.
 */
#include "platform/app/open_file.h"

#include <algorithm>

#include "platform/app/io_operation.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/security_descriptor.h"
#include "platform/kernel/work_queue.h"
#include "platform/kernel/world.h"

namespace app::detail {

namespace {

// Sends a request with no buffers and waits for its end.
NTSTATUS sendAndWait(const std::shared_ptr<OpenFile>& file, UCHAR majorFunction, KPROCESSOR_MODE mode) {
    // Untracked, so it takes no file reference and still works after the handle's reference is
    // gone.
    auto operation = std::make_shared<IoOperation>(file, mode, false);
    operation->start(RequestParameters{.majorFunction = majorFunction});
    return operation->wait(nullptr)->status;
}

}  // namespace

NTSTATUS OpenFile::open(km::World& world, std::u16string_view name, ACCESS_MASK grantedAccess,
                        std::span<const std::u16string_view> groups, std::shared_ptr<km::UserAddressSpace> space,
                        std::shared_ptr<OpenFile>* opened) {
    *opened = nullptr;
    km::IoManager& io = world.io();
    PDEVICE_OBJECT device = nullptr;
    std::size_t nameEnd = 0;
    for (std::size_t end = 1; end <= name.size() && device == nullptr; ++end) {
        if (end < name.size() && name[end] != u'\\') continue;
        device = io.resolve(name.substr(0, end));
        nameEnd = end;
    }
    if (device == nullptr) {
        // "\??\Missing" names nothing; "\??\Missing\more" a path through nothing.
        std::u16string_view rest = name.substr(std::min<std::size_t>(name.size(), 4));
        return rest.find(u'\\') == std::u16string_view::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                              : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (device->deletePending) return STATUS_NO_SUCH_DEVICE;
    if (!device->securityDescriptor.empty()) {
        ACCESS_MASK allowed = 0;
        const NTSTATUS status = km::SddlAllowedAccess(device->securityDescriptor, groups, &allowed);
        if (!NT_SUCCESS(status)) return status;
        if ((grantedAccess & ~allowed) != 0) return STATUS_ACCESS_DENIED;
    }
    // An exclusive device refuses a new open while any handle to it is counted.
    if ((device->Flags & DO_EXCLUSIVE) && InterlockedCompareExchange(&device->openHandles, 0, 0) > 0) {
        return STATUS_ACCESS_DENIED;
    }

    auto object = km::ObjectRef<FILE_OBJECT>::adopt(new FILE_OBJECT());
    object->DeviceObject = device;
    object->fileNameText = std::u16string(name.substr(nameEnd));
    // The length is in bytes: \a\b gives 4 characters and 8 bytes.
    auto bytes = USHORT(object->fileNameText.size() * sizeof(char16_t));
    object->FileName = UNICODE_STRING{bytes, bytes, object->fileNameText.data()};
    auto file = std::make_shared<OpenFile>(world, km::ObjectRef<DEVICE_OBJECT>::share(device), std::move(object),
                                           grantedAccess, std::move(space));
    // The open counts from before its create is sent, and a removal of the
    // stack marks it before it counts the opens: either this open sees the
    // removal and fails, or the removal sees this open and is vetoed.
    io.handleOpened(device);
    if (InterlockedCompareExchange(&device->removePending, 0, 0) != 0) {
        io.handleClosed(device);
        return STATUS_DELETE_PENDING;
    }
    // A failed create leaves nothing open: no cleanup, no close.
    NTSTATUS status = sendAndWait(file, IRP_MJ_CREATE, UserMode);
    if (!NT_SUCCESS(status)) {
        io.handleClosed(device);
        return status;
    }
    *opened = std::move(file);
    return status;
}

OpenFile::OpenFile(km::World& world, km::ObjectRef<DEVICE_OBJECT> device, km::ObjectRef<FILE_OBJECT> object,
                   ACCESS_MASK grantedAccess, std::shared_ptr<km::UserAddressSpace> space)
    : world_(world),
      device_(std::move(device)),
      object_(std::move(object)),
      grantedAccess_(grantedAccess),
      space_(std::move(space)) {}

bool OpenFile::track(std::shared_ptr<IoOperation> operation) {
    std::lock_guard lk(mutex_);
    // Zero means the close is already under way, so no new request may hold the file object.
    if (references_ == 0) return false;
    outstanding_.push_back(std::move(operation));
    ++references_;
    return true;
}

void OpenFile::untrack(const IoOperation* operation) {
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                               [&](const std::shared_ptr<IoOperation>& held) { return held.get() == operation; });
        if (it != outstanding_.end()) outstanding_.erase(it);
    }
    release(true);
}

std::size_t OpenFile::cancelOutstanding() {
    std::vector<std::shared_ptr<IoOperation>> inFlight;
    {
        std::lock_guard lk(mutex_);
        // The list is copied so that cancel() runs outside the lock, because a completion inside
        // IoCancelIrp untracks and takes this same mutex.
        inFlight = outstanding_;
    }
    for (const auto& operation : inFlight) operation->cancel();
    return inFlight.size();
}

void OpenFile::closeHandle() {
    cancelOutstanding();
    // Cleanup waits for its own end; cancelled requests may still be finishing and keep their
    // references.
    sendAndWait(shared_from_this(), IRP_MJ_CLEANUP, UserMode);
    release(false);
}

void OpenFile::abandon() {
    std::lock_guard lk(mutex_);
    outstanding_.clear();
}

void OpenFile::release(bool fromCompletion) {
    {
        std::lock_guard lk(mutex_);
        // Only the release that reaches zero sends the close, so it is sent once.
        if (--references_ != 0) return;
    }
    if (fromCompletion) {
        // The shared_ptr captured in the lambda keeps the file alive until the queued close has
        // run.
        world_.workQueue().queue([self = shared_from_this()] { self->sendClose(); });
    } else {
        sendClose();
    }
}

void OpenFile::sendClose() {
    // Sent by the I/O manager, not on behalf of the process.
    sendAndWait(shared_from_this(), IRP_MJ_CLOSE, KernelMode);
    // The device's open count drops only after the close has been handled.
    world_.io().handleClosed(device_.get());
}

}  // namespace app::detail
