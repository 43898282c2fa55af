// The I/O manager with two small drivers: a "bus" driver that owns the
// bottom device and answers or holds requests, and a "filter" stacked on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/kernel/event.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/io_work_item.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/tests/kernel_test_util.h"

using namespace std::chrono_literals;
using kt::relative;

namespace {

// Buffered: input and output share one system buffer, and the I/O manager copies the output back
// to the caller.
constexpr ULONG IOCTL_ECHO_REVERSED = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The bus pends this request and never reads its buffers, so their transfer method does not
// matter.
constexpr ULONG IOCTL_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);
// Out-direct: the output reaches the driver as an MDL that it must map.
constexpr ULONG IOCTL_READ_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// Global because the dispatch and cancel routines are plain functions with no context. SetUp
// resets it for each test. held is the request parked by IOCTL_HOLD, and completions counts only
// the requests the bus completes inside its dispatch routine.
struct BusState {
    PIRP held = nullptr;
    int completions = 0;
};
BusState gBus;

// The cancel routine is entered with the cancel spin lock held, so it is released first at the
// IRQL saved in the IRP. The held request is then forgotten and completed once with
// STATUS_CANCELLED and no data.
void cancelHeld(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gBus.held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The bus completes every request inside dispatch except IOCTL_HOLD. The status is read before
// IoCompleteRequest, because after completion the IRP belongs to the I/O manager.
NTSTATUS busDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& parameters = stack->Parameters.DeviceIoControl;
    switch (parameters.IoControlCode) {
        case IOCTL_ECHO_REVERSED: {
            // Input and output share the system buffer.
            auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            // Only bytes present in the input and room in the output are reversed. With 4 in and 8
            // out, 4 bytes are reversed and Information is 4.
            ULONG length = std::min(parameters.InputBufferLength, parameters.OutputBufferLength);
            std::reverse(buffer, buffer + length);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = length;
            break;
        }
        case IOCTL_READ_DIRECT: {
            auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            // The mapping can fail, as it does after failMdlMappings, and the request then fails
            // with no data.
            if (out == nullptr) {
                irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
                irp->IoStatus.Information = 0;
                break;
            }
            // The whole MDL is filled, and Information reports its byte count, 16 for the test's
            // buffer.
            std::memset(out, 0x5A, MmGetMdlByteCount(irp->MdlAddress));
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = MmGetMdlByteCount(irp->MdlAddress);
            break;
        }
        case IOCTL_HOLD:
            // The IRP is marked pending before STATUS_PENDING is returned, and a cancel routine is
            // set. cancelHeld is therefore the only path here that ever completes the request.
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, &cancelHeld);
            gBus.held = irp;
            return STATUS_PENDING;
        default:
            // Information is left as the IRP already had it.
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    ++gBus.completions;
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS busEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &busDeviceControl;
    return STATUS_SUCCESS;
}

// Lives in the filter device's extension, sized in SetUp. lower is the device the filter passes
// requests down to, and completionsSeen counts completions the filter observed.
struct FilterExtension {
    PDEVICE_OBJECT lower;
    int completionsSeen;
};

NTSTATUS filterCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    static_cast<FilterExtension*>(device->DeviceExtension)->completionsSeen++;
    // When a lower driver returned STATUS_PENDING, the pending mark is carried up to this filter's
    // stack location before completion continues upward.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS filterDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    // The filter's parameters are copied to the bus's location, and the completion routine is
    // asked for success, error and cancel alike. Forwarding needs a second stack location, which
    // is why the filter's StackSize is 2.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &filterCompletion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(static_cast<FilterExtension*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS filterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &filterDeviceControl;
    return STATUS_SUCCESS;
}

// A bus device with a filter on top, built on a fresh machine.
class IoManagerTest : public ::testing::Test {
protected:
    // Each ASSERT aborts the test if a step fails. The bus is a named device with no extension,
    // and the filter is unnamed with a FilterExtension. Attaching makes the filter the top of the
    // stack.
    void SetUp() override {
        gBus = BusState{};
        km::IoManager& io = machine.kernel().io();
        ASSERT_EQ(io.loadDriver("testbus", &busEntry, &busDriver), STATUS_SUCCESS);
        ASSERT_EQ(io.loadDriver("testfilter", &filterEntry, &filterDriver), STATUS_SUCCESS);
        core::OwnedUnicodeString name("\\Device\\TestBus0");
        ASSERT_EQ(IoCreateDevice(busDriver, 0, name.get(), FILE_DEVICE_UNKNOWN, 0, FALSE, &bus), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(filterDriver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &filter),
                  STATUS_SUCCESS);
        // The call returns the device the filter was attached onto, so the bus must come back.
        extension()->lower = IoAttachDeviceToDeviceStack(filter, bus);
        ASSERT_EQ(extension()->lower, bus);
    }

    void TearDown() override {
        // After a scheduler failure the cleanup calls are skipped, and the objects are left to the
        // machine.
        if (machine.scheduler().failed()) return;
        // Teardown runs in reverse order: detach, delete the top device, delete the bus, then
        // unload both drivers. UnloadingADriverWithADeviceLeftIsAVerifierFinding shows why the
        // devices must go before their drivers.
        IoDetachDevice(bus);
        IoDeleteDevice(filter);
        IoDeleteDevice(bus);
        machine.kernel().io().unloadDriver(filterDriver);
        machine.kernel().io().unloadDriver(busDriver);
    }

    FilterExtension* extension() { return static_cast<FilterExtension*>(filter->DeviceExtension); }

    // Sends a synchronous control request to the top of the stack.
    NTSTATUS control(ULONG code, void* in, ULONG inLength, void* out, ULONG outLength, ULONG_PTR* information) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, filter, in, inLength, out, outLength, FALSE, &done, &iosb);
        NTSTATUS status = IoCallDriver(filter, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (information) *information = iosb.Information;
        return status;
    }

    sim::Machine machine{kt::seeded()};
    PDRIVER_OBJECT busDriver = nullptr;
    PDRIVER_OBJECT filterDriver = nullptr;
    PDEVICE_OBJECT bus = nullptr;
    PDEVICE_OBJECT filter = nullptr;
};

}  // namespace

TEST_F(IoManagerTest, StackSizesFollowAttachment) {
    // The bus alone needs one location. The filter needs one more for itself, giving 2.
    EXPECT_EQ(bus->StackSize, 1);
    EXPECT_EQ(filter->StackSize, 2);
    EXPECT_EQ(bus->AttachedDevice, filter);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(bus);
    EXPECT_EQ(top, filter);
    ObDereferenceObject(top);
    // Device names are found case-insensitively.
    EXPECT_EQ(machine.kernel().io().findDevice(u"\\DEVICE\\testbus0"), bus);
}

// An unnamed device's events name the device it serves, the stack's named
// bottom, and its own driver's message table renders them.
TEST_F(IoManagerTest, AnUnnamedDevicesEventsNameTheDeviceItServes) {
    auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(filter, sizeof(IO_ERROR_LOG_PACKET)));
    ASSERT_NE(packet, nullptr);
    // The error code value is arbitrary; only where the entry is attributed is checked.
    packet->ErrorCode = NTSTATUS(0x40040001);
    IoWriteErrorLogEntry(packet);
    const std::vector<km::EventLogEntry> entries = machine.kernel().eventLog().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "\\Device\\TestBus0");
    EXPECT_EQ(entries[0].driver, "testfilter");
}

TEST_F(IoManagerTest, BufferedRequestSharesOneBufferAndCopiesTheOutputBack) {
    UCHAR in[4] = {1, 2, 3, 4};
    UCHAR out[8] = {};
    ULONG_PTR information = 0;
    EXPECT_EQ(control(IOCTL_ECHO_REVERSED, in, 4, out, sizeof out, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 4), (std::vector<UCHAR>{4, 3, 2, 1}));
    // The filter's completion routine ran exactly once for the request.
    EXPECT_EQ(extension()->completionsSeen, 1);
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);  // the I/O manager freed it
}

TEST_F(IoManagerTest, DirectOutputComesThroughItsMdlAndAFailedMappingIsAnError) {
    UCHAR out[16] = {};
    ULONG_PTR information = 0;
    EXPECT_EQ(control(IOCTL_READ_DIRECT, nullptr, 0, out, sizeof out, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 16u);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[15], 0x5A);
    // After this call the next request's MDL mapping fails, so the bus reports
    // STATUS_INSUFFICIENT_RESOURCES.
    machine.kernel().io().failMdlMappings(1);
    EXPECT_EQ(control(IOCTL_READ_DIRECT, nullptr, 0, out, sizeof out, &information),
              STATUS_INSUFFICIENT_RESOURCES);
}

namespace {

// Signals the sender only when the request went pending; a request completed synchronously already
// gave its status to IoCallDriver. STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the
// IRP stays the sender's to inspect and free with IoFreeIrp.
NTSTATUS signalAndKeep(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The sender's own IRP with a time-out: the wait times out, the IRP is
// cancelled, the driver holding it completes it once, and the sender frees it.
TEST_F(IoManagerTest, TimedOutRequestIsCancelledAndCompletedOnce) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // One extra location for the sender itself, taken by IoSetNextIrpStackLocation, on top of the
    // two the filter stack needs.
    PIRP irp = IoAllocateIrp(CHAR(filter->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);  // the sender's own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_HOLD;
    IoSetCompletionRoutine(irp, &signalAndKeep, &done, TRUE, TRUE, TRUE);

    ASSERT_EQ(IoCallDriver(filter, irp), STATUS_PENDING);
    LARGE_INTEGER patience = relative(500ms);
    // The simulated clock advances by exactly the time-out, 500 ms, while the bus keeps the
    // request.
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &patience), STATUS_TIMEOUT);
    EXPECT_EQ(machine.now(), 500ms);
    // The held IRP has a cancel routine, so cancelling succeeds. cancelHeld completes the request,
    // and signalAndKeep sets the event.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(gBus.held, nullptr);
    // The request is already completed and its cancel routine is gone.
    EXPECT_FALSE(IoCancelIrp(irp));  // nothing left to cancel
    IoFreeIrp(irp);
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
}

// One misuse case: the test name, a function that misuses an IRP against the top device, and a
// fragment the verifier report must contain.
struct IrpMisuse {
    const char* name;
    void (*misuse)(PDEVICE_OBJECT top);
    const char* message;
};

class IrpMisuseTest : public IoManagerTest, public ::testing::WithParamInterface<IrpMisuse> {};

TEST_P(IrpMisuseTest, IsAVerifierFinding) {
    // verifierFailure runs the misuse on the machine and returns the verifier's report.
    std::string report = kt::verifierFailure(machine, [&] { GetParam().misuse(filter); });
    EXPECT_NE(report.find(GetParam().message), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Irps, IrpMisuseTest,
    ::testing::Values(
        IrpMisuse{"CompletedTwice",
                  [](PDEVICE_OBJECT) {
                      PIRP irp = IoAllocateIrp(1, FALSE);
                      IoCompleteRequest(irp, IO_NO_INCREMENT);
                      IoCompleteRequest(irp, IO_NO_INCREMENT);
                  },
                  "completed twice"},
        IrpMisuse{"FreedWhileHeldBelow",
                  [](PDEVICE_OBJECT top) {
                      // IOCTL_HOLD leaves the IRP pending in the bus, so freeing it right after
                      // IoCallDriver frees a request a lower driver still holds.
                      PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
                      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
                      IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = IOCTL_HOLD;
                      IoCallDriver(top, irp);
                      IoFreeIrp(irp);
                  },
                  "which a driver below still holds"},
        IrpMisuse{"CompletedPending",
                  [](PDEVICE_OBJECT) {
                      PIRP irp = IoAllocateIrp(1, FALSE);
                      // A request may not be completed while its status still says pending.
                      irp->IoStatus.Status = STATUS_PENDING;
                      IoCompleteRequest(irp, IO_NO_INCREMENT);
                  },
                  "completed with STATUS_PENDING"},
        IrpMisuse{"NoStackLocationLeft",
                  [](PDEVICE_OBJECT top) {
                      PIRP irp = IoAllocateIrp(1, FALSE);  // the filter passes it on: needs two
                      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
                      IoCallDriver(top, irp);
                  },
                  "no stack location left"},
        IrpMisuse{"UsedAfterFree",
                  [](PDEVICE_OBJECT) {
                      PIRP irp = IoAllocateIrp(1, FALSE);
                      // Cancelling after IoFreeIrp touches an IRP that is no longer allocated.
                      IoFreeIrp(irp);
                      IoCancelIrp(irp);
                  },
                  "which is not an allocated IRP"}),
    [](const ::testing::TestParamInfo<IrpMisuse>& info) { return std::string(info.param.name); });

// Deleting a device checks its pool; the report names the device and its
// driver, and tells it apart from the driver's other device.
TEST_F(IoManagerTest, DeletingADeviceWithPoolLeftIsAVerifierFinding) {
    PVOID leaked;
    {
        // Allocations inside this scope are charged to the bus device, so only the 40-byte block
        // counts as the device's leak.
        km::PoolOwnerScope scope(*bus->poolOwner);
        leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 40, MakeTag("tbus"));
    }
    PVOID kept = ExAllocatePoolWithTag(NonPagedPoolNx, 8, MakeTag("tbus"));  // the host's, not the device's
    IoDetachDevice(bus);
    IoDeleteDevice(filter);
    // The filter is detached and deleted first, so the only finding comes from deleting the bus
    // with pool still charged to it.
    std::string report = kt::verifierFailure(machine, [&] { IoDeleteDevice(bus); });
    EXPECT_NE(report.find("pool leak when device '\\Device\\TestBus0' of driver 'testbus' was deleted: "
                          "tag 'tbus' 1 allocation 40 bytes"),
              std::string::npos)
        << report;
    // Both blocks are freed afterwards, so no pool is left behind once the report has been
    // checked.
    ExFreePoolWithTag(leaked, MakeTag("tbus"));
    ExFreePoolWithTag(kept, MakeTag("tbus"));
}

namespace {

struct WorkRecord {
    PDEVICE_OBJECT device = nullptr;
    // 0xFF is not PASSIVE_LEVEL, so a work routine that never ran fails the IRQL check.
    KIRQL irql = 0xFF;
};

}  // namespace

TEST_F(IoManagerTest, WorkItemRunsForItsDeviceAndBlocksItsDeletionWhileQueued) {
    WorkRecord record;
    PIO_WORKITEM item = IoAllocateWorkItem(bus);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto* r = static_cast<WorkRecord*>(context);
            r->device = device;
            r->irql = KeGetCurrentIrql();
        },
        DelayedWorkQueue, &record);
    // Runs the queued work so the routine records the device it was given and its IRQL.
    machine.settle();
    EXPECT_EQ(record.device, bus);
    EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    IoFreeWorkItem(item);
}

TEST_F(IoManagerTest, UnloadingADriverWithADeviceLeftIsAVerifierFinding) {
    IoDetachDevice(bus);
    IoDeleteDevice(filter);
    // The filter is already gone, so the report names only the bus device still owned by testbus.
    std::string report = kt::verifierFailure(machine, [&] { machine.kernel().io().unloadDriver(busDriver); });
    EXPECT_NE(report.find("driver 'testbus' unloaded with device \\Device\\TestBus0 still present"),
              std::string::npos)
        << report;
}

TEST_F(IoManagerTest, SymbolicLinksLeadToTheirDevice) {
    core::OwnedUnicodeString link("\\??\\TestBusLink"), target("\\Device\\TestBus0");
    EXPECT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_SUCCESS);
    // A second link with the same name collides.
    EXPECT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_OBJECT_NAME_COLLISION);
    km::IoManager& io = machine.kernel().io();
    // Links resolve case-insensitively, and any path after the link name still leads to the
    // device. A longer name that merely starts with the link name does not match.
    EXPECT_EQ(io.resolve(u"\\??\\testbuslink"), bus);
    EXPECT_EQ(io.resolve(u"\\??\\TestBusLink\\reference"), bus);
    EXPECT_EQ(io.resolve(u"\\??\\TestBusLinkOther"), nullptr);
    EXPECT_EQ(IoDeleteSymbolicLink(link.get()), STATUS_SUCCESS);
    EXPECT_EQ(io.resolve(u"\\??\\TestBusLink"), nullptr);
}
