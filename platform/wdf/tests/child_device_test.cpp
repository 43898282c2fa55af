// Static child devices: the parent's bus relations report them, the
// framework answers for them as their bus, and a child's request goes on to
// a queue of the parent.
#include <gtest/gtest.h>

#include "platform/core/unicode.h"
#include "platform/pnp/device_queries.h"
#include "platform/wdf/pdo.h"
#include "platform/wdf/tests/wdf_device_fixture.h"

namespace {

// Per-child context that records which parent queue the child's requests are forwarded to.
struct ChildContext {
    WDFQUEUE parentQueue;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ChildContext, childContext)

void forwardToParent(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t, ULONG) {
    WDF_REQUEST_FORWARD_OPTIONS options;
    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    // With send-and-forget, the child's queue no longer tracks the request once it is forwarded,
    // so nothing here completes it on success.
    options.Flags |= WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
    const NTSTATUS status = WdfRequestForwardToParentDeviceIoQueue(
        request, childContext(WdfIoQueueGetDevice(queue))->parentQueue, &options);
    // A failed forward leaves the request with the child, so it is completed here with the failure
    // status; this is the status the second test sees.
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

using Text = core::OwnedUnicodeString;

class ChildDevice : public wt::DeviceFixture {
protected:
    // Builds a raw static child of the fixture device with fixed IDs, text, security and address,
    // and with a default queue that forwards device controls. Forwarding is allowed only when
    // allowForwarding is true.
    WDFDEVICE makeChild(bool allowForwarding) {
        PWDFDEVICE_INIT init = WdfPdoInitAllocate(device());
        EXPECT_NE(init, nullptr);
        const GUID rawClass = core::guidLiteral("{921C985D-B751-5975-E692-C5133795A950}");
        // Raw registration is what later makes the child report RawDeviceOK.
        EXPECT_EQ(WdfPdoInitAssignRawDevice(init, &rawClass), STATUS_SUCCESS);
        Text id(std::u16string(u"{921C985D-B751-5975-E692-C5133795A950}\\Child"));
        Text instance(std::u16string(u"07"));
        Text description(std::u16string(u"Child 07"));
        Text location(std::u16string(u"Child location"));
        Text sddl(std::u16string(u"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)"));
        EXPECT_EQ(WdfPdoInitAssignDeviceID(init, id.get()), STATUS_SUCCESS);
        EXPECT_EQ(WdfPdoInitAssignInstanceID(init, instance.get()), STATUS_SUCCESS);
        EXPECT_EQ(WdfPdoInitAddDeviceText(init, description.get(), location.get(), 0x409), STATUS_SUCCESS);
        EXPECT_EQ(WdfDeviceInitAssignSDDLString(init, sddl.get()), STATUS_SUCCESS);
        if (allowForwarding) WdfPdoInitAllowForwardingRequestToParent(init);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ChildContext);
        WDFDEVICE child = nullptr;
        EXPECT_EQ(WdfDeviceCreate(&init, &attributes, &child), STATUS_SUCCESS);
        // Forwarded requests go to the parallel queue from the parent's context; that queue
        // produces the echo log entry.
        childContext(child)->parentQueue = wt::deviceContext(device())->parallel;
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoDeviceControl = &forwardToParent;
        WDFQUEUE queue = nullptr;
        EXPECT_EQ(WdfIoQueueCreate(child, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
        WDF_DEVICE_PNP_CAPABILITIES capabilities;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
        capabilities.SurpriseRemovalOK = WdfTrue;
        // The address 7 is checked back from the child's reported capabilities.
        capabilities.Address = 7;
        WdfDeviceSetPnpCapabilities(child, &capabilities);
        // This adds the child to the parent's bus relations, where the first test finds it.
        EXPECT_EQ(WdfFdoAddStaticChild(device(), child), STATUS_SUCCESS);
        return child;
    }

    // Opens the child, sends the echo control with one buffer as both input and output, and closes
    // it again. A failed open returns at once, and echoed is left unchanged.
    NTSTATUS echoThroughChild(PDEVICE_OBJECT child, std::string* echoed) {
        NTSTATUS status = STATUS_SUCCESS;
        PFILE_OBJECT file = wt::open(child, &status);
        if (!NT_SUCCESS(status)) return status;
        // The seven letters plus the terminator fill all eight bytes, so the echoed copy ends at
        // the terminator.
        char buffer[8] = "abcdefg";
        wt::Pending pending;
        wt::control(child, file, wt::IOCTL_PARALLEL_ECHO, buffer, sizeof buffer, buffer, sizeof buffer, pending);
        status = wt::wait(pending);
        *echoed = buffer;
        wt::close(child, file);
        return status;
    }
};

TEST_F(ChildDevice, IsReportedAnsweredForAndForwardsToItsParent) {
    WDFDEVICE child = makeChild(true);
    // The fixture's pdo is the parent's device object, so its bus relations must list exactly the
    // one static child.
    auto relations = pnp::queryRelations(pdo, BusRelations);
    ASSERT_TRUE(relations);
    ASSERT_EQ(relations->size(), 1u);
    PDEVICE_OBJECT childPdo = relations->front();
    EXPECT_EQ(childPdo, WdfDeviceWdmGetDeviceObject(child));
    EXPECT_EQ(WdfPdoGetParent(child), device());
    EXPECT_EQ(childPdo->securityDescriptor, u"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)");

    pnp::DeviceIdentity identity = pnp::queryIdentity(childPdo);
    EXPECT_EQ(identity.deviceId, "{921C985D-B751-5975-E692-C5133795A950}\\Child");
    EXPECT_EQ(identity.instancePart, "07");
    // No hardware ID was added in makeChild, so the list is empty.
    EXPECT_TRUE(identity.hardwareIds.empty());
    EXPECT_EQ(identity.description, "Child 07");
    EXPECT_EQ(identity.location, "Child location");
    EXPECT_EQ(identity.capabilities.RawDeviceOK, 1u);
    EXPECT_EQ(identity.capabilities.SurpriseRemovalOK, 1u);
    EXPECT_EQ(identity.capabilities.Address, 7u);

    ASSERT_EQ(wt::sendPnp(childPdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    std::string echoed;
    EXPECT_EQ(echoThroughChild(childPdo, &echoed), STATUS_SUCCESS);
    EXPECT_EQ(echoed, "abcdefg");
    // The single log entry shows that the parent's queue handled the request the child forwarded.
    EXPECT_EQ(wt::driver().log.take(), std::vector<std::string>{"echo: one buffer"});

    EXPECT_EQ(wt::sendPnp(childPdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // This drops the reference on childPdo that it carried when it was reported in the relations.
    ObDereferenceObject(childPdo);
    removeAndUnload();
}

TEST_F(ChildDevice, RefusesToForwardWithoutLeave) {
    WDFDEVICE child = makeChild(false);
    PDEVICE_OBJECT childPdo = WdfDeviceWdmGetDeviceObject(child);
    ASSERT_EQ(wt::sendPnp(childPdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    std::string echoed;
    // Forwarding was not allowed, so the forward fails and forwardToParent completes the request
    // with this status.
    EXPECT_EQ(echoThroughChild(childPdo, &echoed), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(wt::sendPnp(childPdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    removeAndUnload();
}

}  // namespace
