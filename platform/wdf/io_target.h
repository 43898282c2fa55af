// I/O targets: where a framework driver sends requests (its device's
// default target is the next-lower device). Synchronous sends wait on the
// machine's clock and, when their time-out expires, cancel the request and
// report STATUS_IO_TIMEOUT once it is back; asynchronous sends come back
// through the driver's completion routine.
#pragma once

#include "platform/kernel/irp.h"
#include "platform/wdf/object.h"
#include "platform/wdf/request.h"

// Chooses which member of the descriptor's union is valid. The handle form is declared here, but
// sendControl's spanOf rejects it with STATUS_INVALID_PARAMETER.
enum WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
};

// An offset and a length inside a memory object, used by the handle form of a descriptor.
struct WDFMEMORY_OFFSET {
    std::size_t BufferOffset;
    std::size_t BufferLength;
};
using PWDFMEMORY_OFFSET = WDFMEMORY_OFFSET*;

// Type decides which union member is read; a zero-initialized descriptor has type
// WdfMemoryDescriptorTypeInvalid.
struct WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            PMDL Mdl;
            ULONG BufferLength;
        } MdlType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
};
using PWDF_MEMORY_DESCRIPTOR = WDF_MEMORY_DESCRIPTOR*;

// The whole descriptor is zeroed first, so no bytes of another union member survive.
inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID buffer, ULONG length) {
    *descriptor = WDF_MEMORY_DESCRIPTOR{};
    descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    descriptor->u.BufferType.Buffer = buffer;
    descriptor->u.BufferType.Length = length;
}

// The length is stored apart from the MDL, and the sends use it as the output or input length.
inline void WDF_MEMORY_DESCRIPTOR_INIT_MDL(PWDF_MEMORY_DESCRIPTOR descriptor, PMDL mdl, ULONG length) {
    *descriptor = WDF_MEMORY_DESCRIPTOR{};
    descriptor->Type = WdfMemoryDescriptorTypeMdl;
    descriptor->u.MdlType.Mdl = mdl;
    descriptor->u.MdlType.BufferLength = length;
}

// Bit flags that may be combined in WDF_REQUEST_SEND_OPTIONS.Flags; WdfRequestSend checks
// SEND_AND_FORGET before SYNCHRONOUS.
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1;
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x2;
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x4;
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8;

// Timeout is read only when the TIMEOUT flag is set, by both WdfRequestSend and the synchronous
// ioctl sends.
struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout;
};
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;

// Zeroes Timeout as well, so flags alone never carry a leftover time-out.
inline void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS options, ULONG flags) {
    *options = WDF_REQUEST_SEND_OPTIONS{};
    options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    options->Flags = flags;
}

inline void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS options, LONGLONG timeout) {
    // ORs the flag in, so flags already set are kept.
    options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    options->Timeout = timeout;
}

// Relative time-outs are negative counts of 100-nanosecond units. Example: 5 ms gives -10000 * 5 =
// -50000, that is 50,000 units of 100 ns.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -10000LL * LONGLONG(ms); }
// One second is 10,000,000 units of 100 ns, so 2 seconds gives -20000000.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_SEC(ULONGLONG seconds) { return -10000000LL * LONGLONG(seconds); }
// One microsecond is 10 units, so 250 microseconds gives -2500.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_US(ULONGLONG us) { return -10LL * LONGLONG(us); }

// WdfRequestReuse passes Status to the request as its reset status.
struct WDF_REQUEST_REUSE_PARAMS {
    ULONG Size;
    ULONG Flags;
    NTSTATUS Status;
    PIRP NewIrp;
};
using PWDF_REQUEST_REUSE_PARAMS = WDF_REQUEST_REUSE_PARAMS*;

// All fields are zeroed first, so NewIrp starts null.
inline void WDF_REQUEST_REUSE_PARAMS_INIT(PWDF_REQUEST_REUSE_PARAMS params, ULONG flags, NTSTATUS status) {
    *params = WDF_REQUEST_REUSE_PARAMS{};
    params->Size = sizeof(WDF_REQUEST_REUSE_PARAMS);
    params->Flags = flags;
    params->Status = status;
}

namespace wdf {

class Device;

// A destination for requests. target_ is the WDM device object that IRPs are sent to, and its
// StackSize sets how many stack locations requests for this target get. device_ is the framework
// device those requests are created for and, with the public constructor, also the target's
// parent.
class IoTarget : public Object {
public:
    IoTarget(Device* device, PDEVICE_OBJECT target);
    PDEVICE_OBJECT target() const { return target_; }
    Device* device() const { return device_; }

protected:
    // A target of a kind of its own (a USB device or pipe), under `parent`.
    IoTarget(const char* typeName, Object* parent, Device* device, PDEVICE_OBJECT target);

private:
    Device* device_;
    PDEVICE_OBJECT target_;
};

}  // namespace wdf

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device);
PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget);

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned);
NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PULONG_PTR BytesReturned);
NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg1,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg2,
                                                         PWDF_MEMORY_DESCRIPTOR OtherArg4,
                                                         PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                         PULONG_PTR BytesReturned);

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request);
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams);
void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request);
void WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext);
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options);
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request);
void WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params);
NTSTATUS WdfRequestAllocateTimer(WDFREQUEST Request);
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request);
