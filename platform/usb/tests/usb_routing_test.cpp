// URBs on a device's PDO: descriptor reads, configuration with its pipes,
// bulk transfers, stalls, cancels, pipe aborts, port requests and the USBDI
// interface.
#include "platform/usb/tests/usb_fixture.h"

using namespace std::chrono_literals;

namespace ut {
namespace {

TEST_F(UsbTest, DescriptorReadsCopyTheDeviceAnswer) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    UCHAR buffer[64];
    URB urb{};
    // The buffer is 64 bytes and the descriptor 18, so the setup packet asks for 64 while the
    // URB's length is rewritten to the 18 bytes moved.
    buildDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, buffer, sizeof buffer);
    ASSERT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    const USB_DEVICE_DESCRIPTOR expected = model->deviceDescriptor();
    EXPECT_EQ(std::memcmp(buffer, &expected, 18), 0);
    ASSERT_FALSE(model->submitted.empty());
    // The last control transfer the model saw is the one just sent.
    const USB_SETUP_PACKET& setup = model->submitted.back().setup;
    EXPECT_EQ(setup.bmRequestType, 0x80);
    EXPECT_EQ(setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
    // By the USB setup convention, the descriptor type goes in the high byte and index 0 in the
    // low byte.
    EXPECT_EQ(setup.wValue, 0x0100);
    EXPECT_EQ(setup.wLength, 64);

    // A buffer shorter than the answer: the bytes that fit, and a babble.
    UCHAR small[9];
    // Nine bytes is less than the configuration descriptor the model returns, so the answer
    // overruns the buffer.
    buildDescriptorRequest(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, small, sizeof small);
    EXPECT_EQ(send(device->pdo(), urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_BUFFER_OVERRUN);
    // The length reports the nine bytes that fit, and the second byte holds the descriptor type,
    // as in any standard descriptor.
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 9u);
    EXPECT_EQ(small[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
}

TEST_F(UsbTest, DataThroughAnMdlAndUnknownFunctions) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    UCHAR buffer[18]{};
    URB urb{};
    // A null TransferBuffer makes the MDL below the only source of the buffer.
    buildDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, nullptr, sizeof buffer);
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    // Fills in the MDL's page information for a buffer that stays resident, here a stack array.
    MmBuildMdlForNonPagedPool(mdl);
    urb.UrbControlDescriptorRequest.TransferBufferMDL = mdl;
    EXPECT_EQ(send(device->pdo(), urb), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 18);
    // Freed only after send has waited for the completion, so the bus is no longer using it.
    IoFreeMdl(mdl);

    URB odd{};
    odd.UrbHeader.Length = sizeof odd;
    odd.UrbHeader.Function = 0x0029;  // not one the bus knows
    // An unknown function fails the IRP itself and also sets a URB status naming the function as
    // invalid.
    EXPECT_EQ(send(device->pdo(), odd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
}

TEST_F(UsbTest, SelectConfigurationFillsPipesAndKeepsAChangedMaxPacket) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    SelectConfiguration select(model->configurationDescriptor());
    // With this flag on pipe 1, its requested packet size of 32 is kept; pipe 0 keeps the
    // endpoint's own 64.
    select.pipe(1).PipeFlags = USBD_PF_CHANGE_MAX_PACKET;
    select.pipe(1).MaximumPacketSize = 32;
    AsyncUrb request;
    request.send(device->pdo(), IOCTL_INTERNAL_USB_SUBMIT_URB, &select.urb());
    ASSERT_EQ(request.wait(), STATUS_SUCCESS);
    // Value 1 means the model received a configuration request for configuration 1.
    EXPECT_EQ(model->configurationValue, 1);
    EXPECT_NE(select.urb().UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(select.interface().Class, 0x03);
    EXPECT_NE(select.interface().InterfaceHandle, nullptr);
    EXPECT_EQ(select.pipe(0).EndpointAddress, kBulkIn);
    EXPECT_EQ(select.pipe(0).PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(select.pipe(0).MaximumPacketSize, 64);
    // The 4096 written by SelectConfiguration's constructor comes back unchanged.
    EXPECT_EQ(select.pipe(0).MaximumTransferSize, 4096u);
    EXPECT_EQ(select.pipe(1).EndpointAddress, kBulkOut);
    EXPECT_EQ(select.pipe(1).MaximumPacketSize, 32);
    EXPECT_NE(select.pipe(0).PipeHandle, select.pipe(1).PipeHandle);

    // Bulk OUT reaches the device; the length moved comes back.
    UCHAR out[5] = {1, 2, 3, 4, 5};
    URB bulk{};
    buildBulk(bulk, select.pipe(1).PipeHandle, false, out, sizeof out);
    EXPECT_EQ(send(device->pdo(), bulk), STATUS_SUCCESS);
    EXPECT_EQ(bulk.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    ASSERT_EQ(model->outData.size(), 1u);
    EXPECT_EQ(model->outData[0], std::vector<UCHAR>(out, out + 5));

    // Unconfigured: the handles are no longer valid.
    URB none{};
    // The URB is zeroed, so ConfigurationDescriptor is null; the bus treats this as unconfiguring
    // the device.
    none.UrbSelectConfiguration.Hdr.Length = sizeof(_URB_SELECT_CONFIGURATION);
    none.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(send(device->pdo(), none), STATUS_SUCCESS);
    EXPECT_EQ(model->configurationValue, 0);
    // The same bulk URB is resent, and its pipe handle from the lost configuration is now refused.
    EXPECT_EQ(send(device->pdo(), bulk), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bulk.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbTest, SelectConfigurationRefusesRecordsTheDescriptorLacks) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    struct Case {
        const char* what;
        std::function<void(SelectConfiguration&)> spoil;
    };
    // Each case alters a single field of an otherwise valid request.
    const Case cases[] = {
        {"pipe count", [](SelectConfiguration& s) { s.interface().NumberOfPipes = 1; }},
        {"interface", [](SelectConfiguration& s) { s.interface().InterfaceNumber = 3; }},
        {"alternate setting", [](SelectConfiguration& s) { s.interface().AlternateSetting = 1; }},
        {"record length", [](SelectConfiguration& s) { s.interface().Length = 30; }},
    };
    // A fresh request per case, so each failure comes from one spoiled field only.
    for (const Case& c : cases) {
        SelectConfiguration select(model->configurationDescriptor());
        c.spoil(select);
        AsyncUrb request;
        request.send(device->pdo(), IOCTL_INTERNAL_USB_SUBMIT_URB, &select.urb());
        EXPECT_EQ(request.wait(), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(select.urb().UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER) << c.what;
        // A refused request fills no pipe handle, not even for the pipe that matched.
        EXPECT_EQ(select.pipe(0).PipeHandle, nullptr) << c.what;
    }
    // No case produced a configuration request to the model.
    EXPECT_EQ(model->configurationValue, 0);  // nothing reached the device
}

TEST_F(UsbTest, BulkInPendsUntilTheDeviceHasData) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    auto [in, out] = configure(*device, *model);
    UCHAR buffer[64]{};
    AsyncUrb read;
    buildBulk(read.urb, in, true, buffer, sizeof buffer);
    // With no data queued, the read cannot complete and pends.
    EXPECT_EQ(read.send(device->pdo()), STATUS_PENDING);
    machine.settle();
    EXPECT_FALSE(read.finished());
    EXPECT_EQ(device->pendingTransfers(), 1u);
    const sim::Time before = machine.now();
    // The 3 ms delay is virtual: wait moves the clock by exactly that much before the completion.
    model->queueIn({0x38, 1, 2}, 3ms);
    EXPECT_EQ(read.wait(), STATUS_SUCCESS);
    EXPECT_EQ(machine.now() - before, 3ms);
    // Completions arrive from the completion thread at DISPATCH_LEVEL, not in the caller's
    // PASSIVE_LEVEL context.
    EXPECT_EQ(read.completionIrql, DISPATCH_LEVEL);
    // The read asked for 64 bytes. The short-transfer flag set by buildBulk lets it succeed with
    // only the 3 bytes answered.
    EXPECT_EQ(read.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_EQ(buffer[0], 0x38);
    EXPECT_EQ(device->pendingTransfers(), 0u);
}

TEST_F(UsbTest, AStallFailsTheIrpUnlessTheKnobKeepsItSuccessful) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    for (bool knob : {false, true}) {
        // With the knob on, the IRP succeeds, but the URB still carries the stall status and moves
        // no bytes.
        device->setIrpSuccessOnUsbdError(knob);
        UCHAR buffer[4];
        URB urb{};
        buildVendorRequest(urb, kStallRequest, true, buffer, sizeof buffer);
        EXPECT_EQ(send(device->pdo(), urb), knob ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << knob;
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID) << knob;
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 0u) << knob;
    }
}

TEST_F(UsbTest, CancellingAnUnansweredControlTransferTellsTheDevice) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    UCHAR buffer[4];
    AsyncUrb request;
    // The model never answers this request, so only a cancel can end it.
    buildVendorRequest(request.urb, kSilentRequest, true, buffer, sizeof buffer);
    EXPECT_EQ(request.send(device->pdo()), STATUS_PENDING);
    machine.settle();
    EXPECT_FALSE(request.finished());
    EXPECT_TRUE(IoCancelIrp(request.irp));
    EXPECT_EQ(request.wait(), STATUS_CANCELLED);
    EXPECT_EQ(request.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    // The bus passes the cancel on to the model, naming the id of the transfer it submitted.
    ASSERT_EQ(model->cancelledIds.size(), 1u);
    EXPECT_EQ(model->cancelledIds[0], model->submitted.back().id);
    // A late answer to it is dropped.
    model->port()->complete(model->cancelledIds[0], usb::TransferResult::ok(), 0ms);
    machine.settle();
    EXPECT_EQ(device->pendingTransfers(), 0u);
}

TEST_F(UsbTest, AbortPipeCancelsWhatIsPendingOnIt) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    auto [in, out] = configure(*device, *model);
    UCHAR buffers[2][8];
    AsyncUrb reads[2];
    for (int i = 0; i < 2; ++i) {
        buildBulk(reads[i].urb, in, true, buffers[i], 8);
        // Two reads are pended with no data queued for either.
        reads[i].send(device->pdo());
    }
    machine.settle();
    URB abort{};
    buildPipeRequest(abort, URB_FUNCTION_ABORT_PIPE, in);
    // The abort request itself succeeds, and each pending read on the pipe is cancelled and
    // reported to the model.
    EXPECT_EQ(send(device->pdo(), abort), STATUS_SUCCESS);
    for (auto& read : reads) {
        EXPECT_EQ(read.wait(), STATUS_CANCELLED);
        EXPECT_EQ(read.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_EQ(model->cancelledIds.size(), 2u);

    // Resetting the pipe clears the endpoint's halt on the device.
    URB reset{};
    buildPipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in);
    EXPECT_EQ(send(device->pdo(), reset), STATUS_SUCCESS);
    ASSERT_EQ(model->clearedFeatures.size(), 1u);
    // The recorded clear names the IN endpoint as its index.
    EXPECT_EQ(model->clearedFeatures[0], (std::pair<UCHAR, USHORT>{2, kBulkIn}));
}

// A stack that withholds transfers on abort: the abort succeeds and the
// reads stay pending until an abort once the knob is off; every abort is
// timed.
TEST_F(UsbTest, AStackThatWithholdsOnAbortKeepsThePipesTransfersUntilItStops) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model);
    auto [in, out] = configure(*device, *model);
    UCHAR buffer[8];
    AsyncUrb read;
    buildBulk(read.urb, in, true, buffer, 8);
    read.send(device->pdo());
    machine.settle();

    // While the knob is on, an abort succeeds but neither cancels the pending read nor tells the
    // model.
    device->setWithholdOnAbort(true);
    URB abort{};
    buildPipeRequest(abort, URB_FUNCTION_ABORT_PIPE, in);
    EXPECT_EQ(send(device->pdo(), abort), STATUS_SUCCESS);
    machine.settle();
    EXPECT_FALSE(read.finished());
    EXPECT_EQ(device->pendingTransfers(), 1u);
    EXPECT_TRUE(model->cancelledIds.empty());

    device->setWithholdOnAbort(false);
    // Every abort is timed, withheld or not, so the second abort's time is taken just before it is
    // sent.
    const sim::Time second = machine.now();
    EXPECT_EQ(send(device->pdo(), abort), STATUS_SUCCESS);
    EXPECT_EQ(read.wait(), STATUS_CANCELLED);
    EXPECT_EQ(model->cancelledIds.size(), 1u);
    const std::vector<sim::Time> aborts = device->pipeAbortTimes();
    ASSERT_EQ(aborts.size(), 2u);
    EXPECT_EQ(aborts[1], second);
}

TEST_F(UsbTest, PortRequestsAndTheTopologyAddress) {
    auto model = std::make_shared<TestDevice>();
    auto device = plug(model, 3);
    auto [in, out] = configure(*device, *model);

    USB_TOPOLOGY_ADDRESS address{};
    AsyncUrb topology;
    topology.send(device->pdo(), IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, &address);
    EXPECT_EQ(topology.wait(), STATUS_SUCCESS);
    // The device is on root port 3 with no hub between, so the first hub port entry is 0.
    EXPECT_EQ(address.PciDeviceNumber, 20u);
    EXPECT_EQ(address.RootHubPortNumber, 3);
    EXPECT_EQ(address.HubPortNumber[0], 0);

    AsyncUrb reset;
    reset.send(device->pdo(), IOCTL_INTERNAL_USB_RESET_PORT, &reset);
    EXPECT_EQ(reset.wait(), STATUS_SUCCESS);
    // The reset is counted by the bus device and by the model alike.
    EXPECT_EQ(device->portResets(), 1);
    EXPECT_EQ(model->resets, 1);
    // The configuration went with the reset.
    UCHAR byte = 0;
    URB bulk{};
    buildBulk(bulk, out, false, &byte, 1);
    // The reset dropped the configuration, so the OUT handle from before it is refused.
    EXPECT_EQ(send(device->pdo(), bulk), STATUS_INVALID_PARAMETER);

    // A port cycle: the same device comes back as a new node on the port.
    const std::string id = device->instanceId();
    AsyncUrb cycle;
    // A cycle detaches the device and attaches it again as a new bus object on the same port,
    // keeping the instance id.
    cycle.send(device->pdo(), IOCTL_INTERNAL_USB_CYCLE_PORT, &cycle);
    EXPECT_EQ(cycle.wait(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(device->portCycles(), 1);
    EXPECT_FALSE(device->connected());
    auto again = bus().rootHub().deviceAt(3);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, device);
    EXPECT_EQ(again->instanceId(), id);
    ASSERT_NE(again->operation(), nullptr);
    EXPECT_TRUE(again->operation()->finished());
    EXPECT_NE(again->pdo(), nullptr);
    // Two attaches, the plug and the return after the cycle, against the one detach in between.
    EXPECT_EQ(model->attaches, 2);
    EXPECT_EQ(model->detaches, 1);
}

TEST_F(UsbTest, UsbdiInterfaceIsHandedOutWithOneReference) {
    auto model = std::make_shared<TestDevice>(0xB363, 0x0110);  // full speed
    auto device = plug(model);
    USB_BUS_INTERFACE_USBDI_V1 usbdi{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Builds a PnP query-interface IRP for the USBDI interface. Following the PnP convention, its
    // status starts as STATUS_NOT_SUPPORTED, so a query nobody handles keeps that status.
    auto query = [&](USHORT version, USHORT size) {
        PIRP irp = IoAllocateIrp(device->pdo()->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        next->Parameters.QueryInterface.Version = version;
        next->Parameters.QueryInterface.Size = size;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&usbdi);
        // The routine copies the status out and returns STATUS_MORE_PROCESSING_REQUIRED, so the
        // IRP stays allocated for the IoFreeIrp that follows.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP done, PVOID context) -> NTSTATUS {
                *static_cast<NTSTATUS*>(context) = done->IoStatus.Status;
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &iosb.Status, TRUE, TRUE, TRUE);
        IoCallDriver(device->pdo(), irp);
        // The IRP is freed as soon as IoCallDriver returns, so the query relies on the PDO
        // completing it before returning.
        IoFreeIrp(irp);
        return iosb.Status;
    };
    // A buffer too small for version 1, and a version the PDO does not serve, are both refused
    // without taking a reference.
    EXPECT_EQ(query(1, 40), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(query(2, sizeof usbdi), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(device->interfaceReferences(), 0);
    // A successful query hands the interface out holding one reference.
    ASSERT_EQ(query(1, sizeof usbdi), STATUS_SUCCESS);
    EXPECT_EQ(device->interfaceReferences(), 1);
    EXPECT_FALSE(usbdi.IsDeviceHighSpeed(usbdi.BusContext));
    usbdi.InterfaceReference(usbdi.BusContext);
    EXPECT_EQ(device->interfaceReferences(), 2);
    // Two dereferences balance the query's reference and the explicit one, bringing the count back
    // to zero.
    usbdi.InterfaceDereference(usbdi.BusContext);
    usbdi.InterfaceDereference(usbdi.BusContext);
    EXPECT_EQ(device->interfaceReferences(), 0);
}

}  // namespace
}  // namespace ut
