/*
 * Implements the test driver. Module globals hold its state: the log, the two device pointers, the
 * bytes the last write left and the queue of held requests. The dispatch routines and the
 * test-facing functions at the bottom share that state. entry installs the dispatch routines and
 * creates both devices and their links, and load resets the globals before asking the I/O manager
 * for the driver. Control codes either complete at once through finish() or are parked in gHeld
 * under the cancel spin lock, where cancelHeld or completeHeld ends them.
 */
#include "platform/app/tests/app_test_driver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/core/unicode.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/user_memory.h"

namespace apptest {

namespace {

// Counters and last-seen fields are written under gLog.mutex, and record() takes the mutex itself,
// so a test thread can read them while device threads write.
Log gLog;
// Set by IoCreateDevice in entry and nulled again by unload, so a failed or unloaded driver reads
// as null here.
PDEVICE_OBJECT gBuffered = nullptr;
PDEVICE_OBJECT gDirect = nullptr;
// Both devices dispatch reads and writes through dispatchReadWrite, so this one buffer is shared
// between them; each write replaces it whole.
std::vector<UCHAR> gStored;    // what writes left for reads
// First in, first out: completeHeld takes the front, while a cancel removes its own IRP from
// wherever it sits.
std::deque<PIRP> gHeld;        // under the cancel spin lock

const char* const kBufferedName = "\\Device\\AppTestBuffered";
const char* const kDirectName = "\\Device\\AppTestDirect";
const char* const kBufferedLink = "\\??\\AppTest";
const char* const kDirectLink = "\\??\\AppTestDirect";
// The kernel-side name of kInterfacePath; entry aims it at the buffered device, so opening the
// interface path reaches gBuffered.
const char* const kInterfaceLink = "\\??\\usb#vid_1234&pid_5678#0001#{5a1e7c55-0b0e-4c1a-9d6e-3f0c2b7a9e01}";

// Returns the status the caller passed rather than reading the IRP back, because the IRP must not
// be touched once IoCompleteRequest has run.
NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs with the cancel spin lock held. The IRP leaves gHeld before the lock is released, so
// completeHeld can no longer pop it. The IRP is completed only after release, using the IRQL saved
// in CancelIrql.
void cancelHeld(PDEVICE_OBJECT, PIRP irp) {
    auto it = std::find(gHeld.begin(), gHeld.end(), irp);
    if (it != gHeld.end()) gHeld.erase(it);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gLog.record("cancel");
    {
        std::lock_guard lk(gLog.mutex);
        ++gLog.heldCompletions;
    }
    finish(irp, STATUS_CANCELLED, 0);
}

// Marks the IRP pending and queues it under the cancel spin lock. A cancellable request whose
// Cancel flag is already set is completed as cancelled at once and is not counted in
// heldCompletions. The uncancellable form gets no cancel routine and ignores the flag, so only
// completeHeld can end it.
NTSTATUS hold(PIRP irp, bool cancellable) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (cancellable && irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return finish(irp, STATUS_CANCELLED, 0);
    }
    IoMarkIrpPending(irp);
    if (cancellable) IoSetCancelRoutine(irp, &cancelHeld);
    gHeld.push_back(irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// The sum of the input's ULONGs into the output, on the process's pointers.
void sumNeither(PIO_STACK_LOCATION stack, PIRP irp) {
    auto& parameters = stack->Parameters.DeviceIoControl;
    ProbeForRead(parameters.Type3InputBuffer, parameters.InputBufferLength, alignof(ULONG));
    ProbeForWrite(irp->UserBuffer, sizeof(ULONG), alignof(ULONG));
    // Whole ULONGs only. With an input length of 8, two values are read and trailing bytes beyond
    // a multiple of four are skipped; the unsigned sum wraps modulo 2^32.
    std::vector<ULONG> values(parameters.InputBufferLength / sizeof(ULONG));
    km::copyFromUser(values.data(), parameters.Type3InputBuffer, values.size() * sizeof(ULONG));
    ULONG sum = 0;
    for (ULONG value : values) sum += value;
    km::copyToUser(irp->UserBuffer, &sum, sizeof sum);
}

// FileName holds what follows the device name: "\\.\AppTest\sub" yields "\sub", and a bare device
// path yields an empty name, logged as "create ".
NTSTATUS dispatchCreate(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::string name = core::toUtf8(core::view(file->FileName));
    gLog.record("create " + name);
    {
        std::lock_guard lk(gLog.mutex);
        gLog.lastCreateDevice = file->DeviceObject;
        gLog.lastRequestorMode = irp->RequestorMode;
    }
    // Refused before any context is allocated; a failed create gets no cleanup or close, so
    // nothing would free one.
    if (name == "\\refuse") return finish(irp, STATUS_ACCESS_DENIED, 0);
    // The per-open context freed by dispatchClose; the fixture's teardown relies on none staying
    // in the pool.
    file->FsContext = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kContextTag);
    if (file->FsContext == nullptr) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS dispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    gLog.record("cleanup");
    return finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS dispatchClose(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    gLog.record("close");
    ExFreePoolWithTag(file->FsContext, kContextTag);
    // Cleared after the free so the file object keeps no dangling pointer.
    file->FsContext = nullptr;
    return finish(irp, STATUS_SUCCESS, 0);
}

// Records the request under the log mutex before dispatching it, so every code that reaches the
// driver is counted, unknown ones included.
NTSTATUS dispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& parameters = stack->Parameters.DeviceIoControl;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    {
        std::lock_guard lk(gLog.mutex);
        ++gLog.controlRequests;
        gLog.lastRequestorMode = irp->RequestorMode;
        gLog.last32Bit = IoIs32bitProcess(irp);
        // For a direct-I/O request this is the process's own buffer address, which the direct test
        // compares with what it allocated.
        gLog.lastMdlAddress = irp->MdlAddress != nullptr ? MmGetMdlVirtualAddress(irp->MdlAddress) : nullptr;
    }
    switch (parameters.IoControlCode) {
        // METHOD_BUFFERED gives one system buffer holding the input, which the output overwrites.
        // Input {1,2,3,4} with an output of 6 reports 4 bytes, so only 4,3,2,1 is copied back.
        case IOCTL_REVERSE: {
            ULONG length = parameters.InputBufferLength;
            if (parameters.OutputBufferLength < length) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
            // Read and written in place: input and output share the buffer.
            std::reverse(system, system + length);
            return finish(irp, STATUS_SUCCESS, length);
        }
        // An output of 3 gets bytes 1,2,3, information 3 and the STATUS_BUFFER_OVERFLOW warning;
        // an output of 8 or more gets all eight and success.
        case IOCTL_EIGHT_BYTES: {
            ULONG length = std::min<ULONG>(parameters.OutputBufferLength, 8);
            for (ULONG i = 0; i < length; ++i) system[i] = UCHAR(i + 1);
            return finish(irp, length < 8 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, length);
        }
        // METHOD_OUT_DIRECT gives the input in the system buffer and the output through an MDL.
        // The whole MDL byte count is filled with the first input byte: a 100-byte output with
        // input 0x5A gets 100 copies of 0x5A and information 100.
        case IOCTL_FILL_DIRECT: {
            if (irp->MdlAddress == nullptr || parameters.InputBufferLength < 1) {
                return finish(irp, STATUS_INVALID_PARAMETER, 0);
            }
            auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            if (out == nullptr) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            std::memset(out, system[0], MmGetMdlByteCount(irp->MdlAddress));
            return finish(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
        }
        case IOCTL_SUM_NEITHER: {
            // km::guarded turns an exception raised inside into its status, for example
            // STATUS_DATATYPE_MISALIGNMENT for a misaligned input, and the output size is reported
            // only on success.
            NTSTATUS status = km::guarded([&] { sumNeither(stack, irp); });
            return finish(irp, status, NT_SUCCESS(status) ? sizeof(ULONG) : 0);
        }
        // The same work with nothing catching a raised probe, so the exception leaves the dispatch
        // routine.
        case IOCTL_SUM_UNGUARDED:
            sumNeither(stack, irp);
            return finish(irp, STATUS_SUCCESS, sizeof(ULONG));
        case IOCTL_HOLD:
            return hold(irp, true);
        case IOCTL_HOLD_UNCANCELLABLE:
            return hold(irp, false);
        // The FILE_WRITE_ACCESS in the code is checked before dispatch; a request arriving here
        // already passed that check.
        case IOCTL_NEEDS_WRITE:
            return finish(irp, STATUS_SUCCESS, 0);
        case IOCTL_OVERSTATE_OUTPUT:
            // One byte past the output length: a 4-byte buffer is reported as holding 5.
            return finish(irp, STATUS_SUCCESS, parameters.OutputBufferLength + 1);
        default:
            return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Reads and writes through whichever buffer the device's I/O method gives.
NTSTATUS dispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool read = stack->MajorFunction == IRP_MJ_READ;
    ULONG length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
    UCHAR* buffer = nullptr;
    if (device->Flags & DO_DIRECT_IO) {
        if (irp->MdlAddress != nullptr) {
            buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        }
    } else {
        buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    }
    if (length > 0 && buffer == nullptr) return finish(irp, STATUS_INVALID_PARAMETER, 0);
    if (read) {
        ULONG count = std::min<ULONG>(length, ULONG(gStored.size()));
        if (count > 0) std::memcpy(buffer, gStored.data(), count);
        return finish(irp, STATUS_SUCCESS, count);
    }
    gStored.assign(buffer, buffer + length);
    return finish(irp, STATUS_SUCCESS, length);
}

// The I/O flag is set before DO_DEVICE_INITIALIZING is cleared, so no open can reach the device
// before its I/O method is fixed. A failed link leaves the device created for unload to delete.
NTSTATUS createDevice(PDRIVER_OBJECT driver, const char* name, const char* link, ULONG ioFlag,
                      PDEVICE_OBJECT* device) {
    core::OwnedUnicodeString deviceName(name);
    NTSTATUS status = IoCreateDevice(driver, 0, deviceName.get(), FILE_DEVICE_UNKNOWN, 0, FALSE, device);
    if (!NT_SUCCESS(status)) return status;
    (*device)->Flags |= ioFlag;
    (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
    core::OwnedUnicodeString linkName(link);
    return IoCreateSymbolicLink(linkName.get(), deviceName.get());
}

// Deletes all three links whether or not each was made, and only the devices that exist. This lets
// entry use it to undo a partial start, and the pointers are nulled for the next load.
void unload(PDRIVER_OBJECT) {
    for (const char* link : {kBufferedLink, kDirectLink, kInterfaceLink}) {
        core::OwnedUnicodeString name(link);
        IoDeleteSymbolicLink(name.get());
    }
    for (PDEVICE_OBJECT* device : {&gBuffered, &gDirect}) {
        if (*device != nullptr) IoDeleteDevice(*device);
        *device = nullptr;
    }
}

// The dispatch table is filled before the devices are created, so it is in place once they exist.
// Creation runs buffered device, direct device, interface link, stopping at the first failure.
NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = &dispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &dispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = &dispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &dispatchControl;
    driver->MajorFunction[IRP_MJ_READ] = &dispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = &dispatchReadWrite;
    driver->DriverUnload = &unload;
    NTSTATUS status = createDevice(driver, kBufferedName, kBufferedLink, DO_BUFFERED_IO, &gBuffered);
    if (NT_SUCCESS(status)) status = createDevice(driver, kDirectName, kDirectLink, DO_DIRECT_IO, &gDirect);
    if (NT_SUCCESS(status)) {
        core::OwnedUnicodeString link(kInterfaceLink), target(kBufferedName);
        // The interface link targets the buffered device's name, not a device of its own.
        status = IoCreateSymbolicLink(link.get(), target.get());
    }
    if (!NT_SUCCESS(status)) unload(driver);
    return status;
}

}  // namespace

void Log::record(std::string event) {
    std::lock_guard lk(mutex);
    events.push_back(std::move(event));
}

std::vector<std::string> Log::takeEvents() {
    std::lock_guard lk(mutex);
    // Swapped out under the lock, so each event is handed out once and the next call starts empty.
    return std::exchange(events, {});
}

Log& driverLog() { return gLog; }
PDEVICE_OBJECT bufferedDevice() { return gBuffered; }
PDEVICE_OBJECT directDevice() { return gDirect; }

// The globals outlive any one load, so the log, the stored bytes and the held queue are reset
// before each test's load.
NTSTATUS load(PDRIVER_OBJECT* driver) {
    {
        std::lock_guard lk(gLog.mutex);
        gLog.events.clear();
        gLog.controlRequests = 0;
        gLog.heldCompletions = 0;
        gLog.lastRequestorMode = KernelMode;
        gLog.last32Bit = FALSE;
        gLog.lastMdlAddress = nullptr;
        gLog.lastCreateDevice = nullptr;
    }
    gStored.clear();
    gHeld.clear();
    return km::ioManager().loadDriver("apptest", &entry, driver);
}

// Pops the oldest request and clears its cancel routine while still holding the cancel spin lock,
// so a cancel arriving later finds no routine to run for it. Copies min(output size,
// OutputBufferLength): {9,8,7} into a 4-byte buffer copies 3 bytes and reports information 3.
bool completeHeld(NTSTATUS status, const std::vector<UCHAR>& output) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (gHeld.empty()) {
        IoReleaseCancelSpinLock(irql);
        return false;
    }
    PIRP irp = gHeld.front();
    gHeld.pop_front();
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    ULONG count = std::min<ULONG>(ULONG(output.size()), parameters.OutputBufferLength);
    if (count > 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, output.data(), count);
    {
        std::lock_guard lk(gLog.mutex);
        ++gLog.heldCompletions;
    }
    finish(irp, status, count);
    return true;
}

// Read under the cancel spin lock because gHeld is guarded by it.
std::size_t heldCount() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    std::size_t count = gHeld.size();
    IoReleaseCancelSpinLock(irql);
    return count;
}

}  // namespace apptest
