// I/O request packets: one request travelling down a device stack, with a
// stack location per driver it passes. A driver reads its own location
// (IoGetCurrentIrpStackLocation), fills the next one for the driver below
// (IoGetNextIrpStackLocation), may set a completion routine there, and calls
// down (IoCallDriver). Completion walks back up through those routines, any of
// which may keep the IRP (STATUS_MORE_PROCESSING_REQUIRED).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_objects.h"
#include "platform/kernel/io_status.h"
#include "platform/kernel/ioctl_codes.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pnp_power_types.h"
#include "platform/kernel/thread.h"
#include "platform/core/guid.h"

inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NTSTATUS(0xC0000016);
inline constexpr NTSTATUS STATUS_CONTINUE_COMPLETION = STATUS_SUCCESS;

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, IRP* Irp, PVOID Context);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT DeviceObject, IRP* Irp);

// Stack location control bits.
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// Plug and Play minor functions.
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
// Power minor functions.
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// What a bus driver hands back for a query-interface request: a size, a
// version, a context and its reference functions, then the interface's own
// functions (the caller gives a structure big enough for them).
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID Context);
    void (*InterfaceDereference)(PVOID Context);
};
using PINTERFACE = INTERFACE*;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        // The 32-bit fields sit in pointer-sized slots, so that each one
        // shares its slot with the matching Others.ArgumentN: internal
        // requests pass their arguments in those (the USB stack reads the
        // URB from Argument1 and the control code from IoControlCode).
        struct {
            alignas(8) ULONG Length;
            alignas(8) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            alignas(8) ULONG Length;
            alignas(8) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            alignas(8) ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            ULONG ShutdownType;
        } Power;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            alignas(8) DEVICE_TEXT_TYPE DeviceTextType;
            alignas(8) ULONG LocaleId;
        } QueryDeviceText;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceRelations.Type) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryDeviceText.LocaleId) == 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceCapabilities.Capabilities) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4));

struct IRP {
    PMDL MdlAddress = nullptr;
    ULONG Flags = 0;
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp{};
    IO_STATUS_BLOCK IoStatus{};
    KPROCESSOR_MODE RequestorMode = KernelMode;
    BOOLEAN PendingReturned = FALSE;
    CHAR StackCount = 0;
    CHAR CurrentLocation = 0;
    BOOLEAN Cancel = FALSE;
    KIRQL CancelIrql = PASSIVE_LEVEL;
    PDRIVER_CANCEL CancelRoutine = nullptr;
    PVOID UserBuffer = nullptr;
    PIO_STATUS_BLOCK UserIosb = nullptr;
    PKEVENT UserEvent = nullptr;
    struct {
        struct {
            PVOID DriverContext[4];
            PKTHREAD Thread;
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail{};

    // Stand-in bookkeeping (see io_manager.h). The stack locations, with a
    // guard entry below the bottom one.
    std::vector<IO_STACK_LOCATION> stack;
    enum class State { Allocated, InFlight, Completed } state = State::Allocated;
    // Set by the builders of synchronous requests: the I/O manager copies
    // the output back, signals UserEvent, fills UserIosb and frees the IRP
    // when its completion reaches the top.
    bool threaded = false;
    PVOID outputBuffer = nullptr;  // where buffered output is copied back to
    ULONG outputLength = 0;
    bool ownsSystemBuffer = false;
};
using PIRP = IRP*;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
void IoSkipCurrentIrpStackLocation(PIRP Irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP Irp);
void IoSetNextIrpStackLocation(PIRP Irp);
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context, BOOLEAN InvokeOnSuccess,
                            BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel);
// Returns the previous cancel routine; interlocked.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota);
void IoFreeIrp(PIRP Irp);
void IoReuseIrp(PIRP Irp, NTSTATUS Status);
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
inline void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) { IofCompleteRequest(Irp, PriorityBoost); }
// TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP Irp);
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);

// A synchronous device-control (or internal device-control) request to
// `DeviceObject`: when it completes, the output is copied back (buffered
// method), *IoStatusBlock filled, `Event` signalled and the IRP freed.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
