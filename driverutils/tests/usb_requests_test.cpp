// The synchronous USB requests against the fake USB device below the test
// driver: control transfers and their pass-through, IRPs with time-outs and
// cancels, descriptor and string reads, port requests, the topology address
// and the USBDI interface.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "driverutils/tests/utils_test_machine.h"
#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_send.h"
#include "driverutils/usb_topology.h"
#include "driverutils/usbdi_interface.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/world.h"

namespace {

using namespace driverutils;
using namespace std::chrono_literals;

// An IRP carrying an MDL over a buffer of the test's, as the framework hands
// a direct-I/O request to the driver.
struct IrpWithData {
    // The buffer is filled with 0xEE so a test can tell which bytes the transfer wrote and which
    // it left alone. The IRP gets one stack location. With withMdl false the IRP carries no MDL,
    // which the direction test uses to check that the transfer length falls to zero.
    explicit IrpWithData(ULONG length, bool withMdl = true) : bytes(length, 0xEE) {
        irp = IoAllocateIrp(1, FALSE);
        if (withMdl) {
            IoAllocateMdl(bytes.data(), length, FALSE, FALSE, irp);
            MmBuildMdlForNonPagedPool(irp->MdlAddress);
        }
    }
    // The MDL is freed and detached before the IRP is freed, so the IRP never points at a freed
    // MDL. TearDown counts live IRPs and live pool allocations, so every IrpWithData has to be
    // destroyed before the test ends.
    ~IrpWithData() {
        if (irp->MdlAddress != nullptr) IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
    }
    std::vector<UCHAR> bytes;
    PIRP irp;
};

// Each test starts with the device plugged and the event log empty, so event counts see only the
// entries the test itself caused.
class UsbRequestTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        UtilsDeviceTest::SetUp();
        plug();
        machine.kernel().eventLog().clear();
    }
    // Reloads the device with other driver options. The log is cleared again so entries written
    // while plugging are not counted by the next case.
    void replug(const Options& options) {
        unplug();
        plug(ut::kDefaultInstance, options);
        machine.kernel().eventLog().clear();
    }

    ut::FakeUsb& usb() { return ut::fakeUsb(); }
    // Copies the recorded URBs while holding the fake's mutex, because the fake appends to the
    // list under the same lock, possibly from a work item.
    std::vector<ut::FakeUsb::Urb> urbs() {
        std::lock_guard lk(usb().mutex);
        return usb().urbs;
    }
    std::vector<km::EventLogEntry> events() { return machine.kernel().eventLog().entries(); }
    sim::Time now() { return machine.scheduler().now(); }

    // Runs the pass-through as the driver, so its allocations are charged to the device's pool
    // owner. `in` is the direction flag; the tests pass 1 for device-to-host.
    NTSTATUS passThrough(const VENDOR_OR_CLASS_REQUEST_RECORD& record, PIRP irp, UCHAR in, ULONG64* information) {
        NTSTATUS status;
        asDriver([&] { status = IoctlClassOrVendorRequest(device(), &record, irp, in, information); });
        return status;
    }
};

// The fixed value 0x1234 and index 0xD011 let tests find them again on the URB the fake records.
VENDOR_OR_CLASS_REQUEST_RECORD vendorRecord(ULONG type, ULONG recipient, UCHAR request = 0x35, ULONG timeout = 100) {
    VENDOR_OR_CLASS_REQUEST_RECORD record{};
    record.requestType = type;
    record.recipient = recipient;
    record.request = request;
    record.value = 0x1234;
    record.index = 0xD011;
    record.timeoutMs = timeout;
    return record;
}

// A request the device never answers is cancelled after the clamped
// time-out and comes back cancelled; nothing is left behind.
TEST_F(UsbRequestTest, PassThroughTimeOutIsClampedAndTheRequestCancelled) {
    struct Case {
        ULONG given;
        std::chrono::milliseconds waited;
    };
    // A given time-out of 0 means the longest wait, 5000 ms. Values from 1 to 5000 are kept as
    // given. Anything above 5000 is cut to 5000, so 7000 waits 5000 ms of simulated time.
    const Case cases[] = {{0, 5000ms}, {1, 1ms}, {5000, 5000ms}, {5001, 5000ms}, {7000, 5000ms}};
    // The fake holds every URB with a cancel routine, so only a cancel can bring it back, and each
    // cancel adds one to `cancelled`. That gives five cancels, one per case.
    usb().neverComplete = true;
    for (const Case& c : cases) {
        IrpWithData data(8);
        ULONG64 information = 99;
        sim::Time before = now();
        EXPECT_EQ(passThrough(vendorRecord(0, 0, 0x35, c.given), data.irp, 1, &information), STATUS_IO_TIMEOUT)
            << c.given;
        EXPECT_EQ(now() - before, c.waited) << c.given;
        // `information` starts at 99, so this proves the pass-through zeroes it on a time-out.
        EXPECT_EQ(information, 0u);
    }
    std::lock_guard lk(usb().mutex);
    EXPECT_EQ(usb().cancelled, 5);
}

TEST_F(UsbRequestTest, RecipientAndTypeChooseTheUrbFunction) {
    // Row 0 is for type 0 and row 1 for any non-zero type, with the column chosen by recipient.
    // For example, type 7 with recipient 2 reads expected[1][2] = 0x1C.
    const USHORT expected[2][4] = {{0x17, 0x18, 0x19, 0x20}, {0x1A, 0x1B, 0x1C, 0x1F}};
    for (ULONG type : {0u, 1u, 7u}) {
        for (ULONG recipient = 0; recipient < 4; ++recipient) {
            IrpWithData data(2);
            ASSERT_EQ(passThrough(vendorRecord(type, recipient), data.irp, 0, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(urbs().back().function, expected[type == 0 ? 0 : 1][recipient]) << type << "/" << recipient;
        }
    }
    std::size_t sent = urbs().size();
    IrpWithData data(2);
    // Recipients of 4 or more are rejected before any URB is built. A null record or a null IRP is
    // rejected in the same way.
    EXPECT_EQ(passThrough(vendorRecord(0, 4), data.irp, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(passThrough(vendorRecord(1, 0xFFFFFFFF), data.irp, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urbs().size(), sent);  // nothing sent
    asDriver([&] {
        EXPECT_EQ(IoctlClassOrVendorRequest(device(), nullptr, data.irp, 0, nullptr), STATUS_INVALID_PARAMETER);
        VENDOR_OR_CLASS_REQUEST_RECORD record = vendorRecord(0, 0);
        EXPECT_EQ(IoctlClassOrVendorRequest(device(), &record, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    });
}

TEST_F(UsbRequestTest, DirectionAndLengthComeFromTheCodeAndTheMdl) {
    usb().inData = {1, 2, 3, 4, 5};
    IrpWithData in(8);
    ULONG64 information = 0;
    ASSERT_EQ(passThrough(vendorRecord(0, 0, 0x46), in.irp, 1, &information), STATUS_SUCCESS);
    ut::FakeUsb::Urb urb = urbs().back();
    // An IN transfer gets the short-transfer flag. The length is the MDL's 8 bytes, not the 5 the
    // device has to give.
    EXPECT_EQ(urb.flags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(urb.length, 8u);
    EXPECT_TRUE(urb.hadMdl);
    EXPECT_EQ(urb.request, 0x46);
    EXPECT_EQ(urb.value, 0x1234);
    EXPECT_EQ(urb.index, 0xD011);
    // The device delivered 5 of the 8 bytes, so `information` is 5 and the sixth byte still holds
    // the 0xEE fill.
    EXPECT_EQ(information, 5u);
    EXPECT_EQ(std::vector<UCHAR>(in.bytes.begin(), in.bytes.begin() + 6), (std::vector<UCHAR>{1, 2, 3, 4, 5, 0xEE}));

    IrpWithData out(4);
    out.bytes = {9, 8, 7, 6};
    ASSERT_EQ(passThrough(vendorRecord(1, 1), out.irp, 0, &information), STATUS_SUCCESS);
    urb = urbs().back();
    // An OUT transfer gets only the direction flag, and the fake records the buffer's bytes as it
    // received them.
    EXPECT_EQ(urb.flags, USBD_TRANSFER_DIRECTION_OUT);
    EXPECT_EQ(urb.length, 4u);
    EXPECT_EQ(urb.outData, (std::vector<UCHAR>{9, 8, 7, 6}));
    EXPECT_EQ(information, 4u);

    IrpWithData none(4, false);
    ASSERT_EQ(passThrough(vendorRecord(0, 0), none.irp, 0, &information), STATUS_SUCCESS);
    // Without an MDL, nothing is transferred: the length is 0 and `information` is 0.
    EXPECT_EQ(urbs().back().length, 0u);
    EXPECT_FALSE(urbs().back().hadMdl);
    EXPECT_EQ(information, 0u);
}

// The "ERRORWDF" entry: the send status is what is returned; the USB status
// comes back through the output; the driver's rule says when an entry is
// written, and the suppress flag silences it.
TEST_F(UsbRequestTest, FailedControlTransfersLeaveOneEvent) {
    struct Case {
        const char* what;
        const Options* options;
        NTSTATUS irpStatus;
        USBD_STATUS usbd;
        UCHAR suppress;
        std::size_t events;
        ULONG eventId;
    };
    // The bulk driver logs 0xC008000E for a USB error or a send failure, unless suppress is set.
    // The filter logs 0xC0070002 only for a send failure. The bus driver logs 0xC0070002 even when
    // only the USB status failed. The DFU driver logs nothing.
    const Case cases[] = {
        {"bulk: success", &kBulkDriverOptions, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0, 0, 0},
        {"bulk: USB error, send success", &kBulkDriverOptions, STATUS_SUCCESS, USBD_STATUS_STALL_PID, 0, 1,
         0xC008000E},
        {"bulk: send failure", &kBulkDriverOptions, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, 1, 0xC008000E},
        {"bulk: suppressed", &kBulkDriverOptions, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 1, 0, 0},
        {"filter: USB error only", &kHidFilterOptions, STATUS_SUCCESS, USBD_STATUS_STALL_PID, 0, 0, 0},
        {"filter: send failure", &kHidFilterOptions, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, 1, 0xC0070002},
        {"bus: USB error only", &kBusDriverOptions, STATUS_SUCCESS, USBD_STATUS_STALL_PID, 0, 1, 0xC0070002},
        {"DFU: send failure", &kDfuDriverOptions, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device is reloaded only when the driver options change, so neighbouring cases of one
        // driver share a plug.
        if (context()->options != c.options) replug(*c.options);
        machine.kernel().eventLog().clear();
        {
            std::lock_guard lk(usb().mutex);
            usb().irpStatus = c.irpStatus;
            usb().usbdStatus = c.usbd;
            usb().inData = {1, 2, 3};
        }
        UCHAR buffer[4];
        ULONG transferred = 99;
        USBD_STATUS usbd = 0;
        NTSTATUS status;
        asDriver([&] {
            status = ControlVendorOrClassRequest(device(), URB_FUNCTION_VENDOR_DEVICE, 0x0A, 0xABCD, 0x0001,
                                                 USBD_TRANSFER_DIRECTION_IN, buffer, nullptr, sizeof(buffer),
                                                 &transferred, 500, &usbd, c.suppress);
        });
        EXPECT_EQ(status, c.irpStatus);
        EXPECT_EQ(usbd, c.usbd);
        // The fake copies its three IN bytes before it applies the scripted status, so 3 bytes
        // arrive even when the send fails.
        EXPECT_EQ(transferred, 3u);
        auto entries = events();
        ASSERT_EQ(entries.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(entries[0].messageId, c.eventId);
            std::string expected = fmt::format(
                "ERRORWDF: bR:0xA, wV:0xABCD, wI:0x1, wL:0x4, fl:0x1, st:0x{:x}, us:0xc0000004, br:0x3",
                ULONG(c.irpStatus));
            ASSERT_EQ(entries[0].strings.size(), 1u);
            EXPECT_EQ(entries[0].strings[0], expected.substr(0, 93));
        }
    }
}

// Counts every call. It answers only request 2, direction in, with length 2, writing 0x34 0x12 and
// marking the request handled. Any other request returns success with `handled` left false, and
// the request then goes on to the device.
NTSTATUS handleRequestTwo(WDFDEVICE, PVOID context, const VendorRequestInfo& info, PIRP irp, BOOLEAN* handled,
                          ULONG64* information) {
    ++*static_cast<int*>(context);
    if (info.request != 2 || !info.directionIn || info.length != 2) return STATUS_SUCCESS;
    auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    data[0] = 0x34;
    data[1] = 0x12;
    *handled = TRUE;
    *information = 2;
    return STATUS_SUCCESS;
}

TEST_F(UsbRequestTest, DriverHookCanAnswerInsteadOfTheDevice) {
    int calls = 0;
    context()->vendorRequestIntercept = &handleRequestTwo;
    context()->vendorRequestInterceptContext = &calls;
    IrpWithData version(2);
    ULONG64 information = 0;
    EXPECT_EQ(passThrough(vendorRecord(0, 0, 2), version.irp, 1, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 2u);
    EXPECT_EQ(version.bytes, (std::vector<UCHAR>{0x34, 0x12}));
    // The hook answered, so no URB reached the fake.
    EXPECT_TRUE(urbs().empty());
    IrpWithData other(4);
    EXPECT_EQ(passThrough(vendorRecord(0, 0, 3), other.irp, 1, &information), STATUS_SUCCESS);
    // Request 3 was declined by the hook and went to the device. The hook was still called for it,
    // which makes two calls in all.
    EXPECT_EQ(urbs().size(), 1u);
    EXPECT_EQ(calls, 2);
    // Clears the hook so it does not outlive the local counter its context points at.
    context()->vendorRequestIntercept = nullptr;
}

TEST_F(UsbRequestTest, HandBuiltIrpsCompletedAtOnceOrLater) {
    // Covers all four combinations: immediate or work-item completion, with success or failure.
    for (bool pend : {false, true}) {
        for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
            {
                std::lock_guard lk(usb().mutex);
                usb().pend = pend;
                usb().irpStatus = answer;
                // The fake keys descriptors by type shifted left 8, ORed with the index. Index 0
                // gives USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE << 8.
                usb().descriptors[USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE << 8] = {10, 6, 0, 2, 0, 0, 0, 64, 1, 0};
            }
            UCHAR qualifier[10] = {};
            ULONG returned = 0;
            USBD_STATUS usbd = -1;
            NTSTATUS status;
            asDriver([&] {
                status = GetUSBDescriptor(device(), USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 0, qualifier,
                                          sizeof(qualifier), &returned, 500, &usbd);
            });
            EXPECT_EQ(status, answer) << pend;
            // On failure nothing is reported as returned. The fake still copied the data, so
            // qualifier[0] is 10 in every case, and the USB status stays success because only a
            // missing descriptor sets a stall.
            EXPECT_EQ(returned, NT_SUCCESS(answer) ? 10u : 0u) << pend;
            EXPECT_EQ(usbd, USBD_STATUS_SUCCESS);
            EXPECT_EQ(qualifier[0], 10);
        }
    }
    // A descriptor the device does not have: it stalls.
    UCHAR buffer[4];
    USBD_STATUS usbd = 0;
    asDriver([&] {
        // No descriptor is stored under type 0x0F, so the fake fails the IRP and sets a stall.
        EXPECT_EQ(GetUSBDescriptor(device(), 0x0F, 0, 0, buffer, sizeof(buffer), nullptr, 500, &usbd),
                  STATUS_UNSUCCESSFUL);
    });
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
}

// The hand-built IRP path: a request the device never answers is cancelled
// when the time-out expires and the sender waits until it is back; without a
// time-out a late answer is simply waited for.
TEST_F(UsbRequestTest, HandBuiltIrpTimeOutCancelsAndWaits) {
    usb().neverComplete = true;
    UCHAR buffer[16];
    USBD_STATUS usbd = 0;
    sim::Time before = now();
    NTSTATUS status;
    asDriver([&] {
        status = GetUSBDescriptor(device(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof(buffer), nullptr, 100,
                                  &usbd);
    });
    // On this path an expired time-out comes back as STATUS_CANCELLED, unlike the pass-through,
    // which reports STATUS_IO_TIMEOUT.
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(now() - before, 100ms);
    EXPECT_EQ(usb().cancelled, 1);

    usb().neverComplete = false;
    usb().pend = true;
    // A 0 time-out waits for the work item that completes the IRP. The stored descriptor has only
    // 2 bytes, so 2 are returned out of 16 asked for.
    usb().descriptors[USB_DEVICE_DESCRIPTOR_TYPE << 8] = {18, 1};
    ULONG returned = 0;
    asDriver([&] {
        status = GetUSBDescriptor(device(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof(buffer), &returned, 0,
                                  &usbd);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(returned, 2u);
}

// The pass-through returns success for a USB error the send did not report,
// and leaves exactly one event.
TEST_F(UsbRequestTest, PassThroughUsbErrorWithSendSuccess) {
    // Under the default bulk options, a USB error on its own writes the 0xC008000E entry.
    usb().usbdStatus = USBD_STATUS_STALL_PID;
    IrpWithData data(4);
    ULONG64 information = 7;
    EXPECT_EQ(passThrough(vendorRecord(0, 0), data.irp, 1, &information), STATUS_SUCCESS);
    // `information` is zeroed even though the call succeeds.
    EXPECT_EQ(information, 0u);
    auto entries = events();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].messageId, 0xC008000Eu);
}

TEST_F(UsbRequestTest, PortResetAndCycle) {
    // Reset and cycle are each tried once completed at once and once completed through the work
    // item, so each is counted twice.
    for (bool pend : {false, true}) {
        {
            std::lock_guard lk(usb().mutex);
            usb().pend = pend;
        }
        asDriver([&] {
            EXPECT_EQ(ResetPort(device()), STATUS_SUCCESS);
            EXPECT_EQ(CyclePort(device()), STATUS_SUCCESS);
        });
    }
    std::lock_guard lk(usb().mutex);
    EXPECT_EQ(usb().resets, 2);
    EXPECT_EQ(usb().cycles, 2);
    EXPECT_EQ(usb().controlCodes,
              (std::vector<ULONG>{IOCTL_INTERNAL_USB_RESET_PORT, IOCTL_INTERNAL_USB_CYCLE_PORT,
                                  IOCTL_INTERNAL_USB_RESET_PORT, IOCTL_INTERNAL_USB_CYCLE_PORT}));
}

// The PCI device number is fixed at 0x14. Hub ports fill HubPortNumber from index 0, so an empty
// list leaves every hub port at zero.
USB_TOPOLOGY_ADDRESS address(ULONG pciBus, USHORT root, std::initializer_list<USHORT> hubs) {
    USB_TOPOLOGY_ADDRESS value{};
    value.PciBusNumber = pciBus;
    value.PciDeviceNumber = 0x14;
    value.RootHubPortNumber = root;
    int i = 0;
    for (USHORT port : hubs) value.HubPortNumber[i++] = port;
    return value;
}

TEST_F(UsbRequestTest, TopologyAddressFromTheStack) {
    {
        std::lock_guard lk(usb().mutex);
        usb().topology = address(1, 2, {1, 3});
    }
    USB_TOPOLOGY_ADDRESS read;
    // Filling with 0xAB makes any byte the call did not write show up in the memcmp.
    std::memset(&read, 0xAB, sizeof(read));
    asDriver([&] { EXPECT_EQ(GetUsbTopologyAddress(device(), &read), STATUS_SUCCESS); });
    USB_TOPOLOGY_ADDRESS expected = address(1, 2, {1, 3});
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof(read)), 0);
    EXPECT_EQ(ut::fakeUsb().controlCodes.back(), IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS);
}

// The comparison keeps its rule as stated: the same hub, judged at the
// deepest level both addresses reach, also when their depths differ.
TEST_F(UsbRequestTest, TopologyComparison) {
    struct Case {
        const char* what;
        USB_TOPOLOGY_ADDRESS a;
        USB_TOPOLOGY_ADDRESS b;
        BOOLEAN same;
    };
    // "other depth, as stated" pairs {1,3} with {4} under the same root port and counts as the
    // same device. "root ports only", with no hub ports at all, does not.
    const Case cases[] = {
        {"same hub", address(1, 2, {1, 3}), address(1, 2, {1, 4}), TRUE},
        {"identical", address(1, 2, {1, 3}), address(1, 2, {1, 3}), TRUE},
        {"other hub", address(1, 2, {2, 3}), address(1, 2, {1, 3}), FALSE},
        {"other root port", address(1, 2, {1, 3}), address(1, 5, {1, 4}), FALSE},
        {"other depth, as stated", address(1, 2, {1, 3}), address(1, 2, {4}), TRUE},
        {"other depth, other root", address(1, 2, {1, 3}), address(1, 3, {4}), FALSE},
        {"deep, same hub", address(1, 2, {1, 2, 3, 4, 5}), address(1, 2, {1, 2, 3, 4, 6}), TRUE},
        {"PCI bus differs", address(1, 2, {1, 3}), address(2, 2, {1, 4}), FALSE},
        {"root ports only", address(1, 2, {}), address(1, 2, {}), FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DoPassedUsbTopologyAddressesReferToSameDevice(device(), &c.a, &c.b), c.same) << c.what;
        // Each pair is also checked with its arguments swapped, so the answer must not depend on
        // order.
        EXPECT_EQ(DoPassedUsbTopologyAddressesReferToSameDevice(device(), &c.b, &c.a), c.same) << c.what;
    }
    USB_TOPOLOGY_ADDRESS otherFunction = address(1, 2, {1, 4});
    otherFunction.PciFunctionNumber = 1;
    USB_TOPOLOGY_ADDRESS base = address(1, 2, {1, 3});
    // A different PCI function number alone is enough to make the answer false.
    EXPECT_FALSE(DoPassedUsbTopologyAddressesReferToSameDevice(device(), &base, &otherFunction));
}

TEST_F(UsbRequestTest, UsbdiInterfaceIsGivenBackOnce) {
    asDriver([&] { EXPECT_EQ(ObtainAndReferenceHCDirectCallInterface(device()), STATUS_SUCCESS); });
    // The fake hands the interface out already referenced, which gives one reference on the bus
    // side.
    EXPECT_EQ(context()->usbdiInterfaceReferenced, 1);
    EXPECT_EQ(context()->usbdiInterface.Size, sizeof(USB_BUS_INTERFACE_USBDI_V1));
    EXPECT_EQ(context()->usbdiInterface.BusContext, usb().busContext);
    ASSERT_NE(context()->usbdiInterface.IsDeviceHighSpeed, nullptr);
    EXPECT_TRUE(context()->usbdiInterface.IsDeviceHighSpeed(context()->usbdiInterface.BusContext));
    asDriver([&] {
        DereferenceHCDirectCallInterface(device());
        // Only the first dereference reaches the fake; the second finds nothing referenced and
        // does nothing.
        DereferenceHCDirectCallInterface(device());
    });
    EXPECT_EQ(context()->usbdiInterfaceReferenced, 0);
    EXPECT_EQ(usb().interfaceReferences, 1);
    EXPECT_EQ(usb().interfaceDereferences, 1);

    // Zeroing the interface makes sure the failed query cannot leave behind function pointers from
    // the earlier successful one.
    context()->usbdiInterface = USB_BUS_INTERFACE_USBDI_V1{};
    usb().queryInterfaceStatus = STATUS_NOT_SUPPORTED;
    asDriver([&] {
        EXPECT_EQ(ObtainAndReferenceHCDirectCallInterface(device()), STATUS_NOT_SUPPORTED);
        DereferenceHCDirectCallInterface(device());
    });
    EXPECT_EQ(context()->usbdiInterfaceReferenced, 0);
    // After the failed query, the dereference never reaches the fake, so the count stays at 1.
    EXPECT_EQ(usb().interfaceDereferences, 1);
}

}  // namespace
