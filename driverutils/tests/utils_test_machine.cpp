/*
 * Builds the simulated machine these tests run on: a framework test driver loaded above a WDM
 * lower filter that stands in for the USB device, both bound to one hardware id. FakeUsb holds the
 * scripted answers (IRP and USB status, pend, never-complete, IN data, descriptors, topology,
 * query-interface status) and the records (URBs, control codes, counters), all guarded by its
 * mutex. fakeInternalControl reads the script to answer each internal request: it completes at
 * once, completes later through a work item, or holds the IRP until it is cancelled. TestDriver
 * holds the options the next device is created with, the driver record, the device and its
 * notification queue. The fixture resets both singletons, registers the two services and the
 * binding, plugs and unplugs through PnP, and at teardown checks that no driver, IRP or pool
 * allocation is left.
 */
#include "driverutils/tests/utils_test_machine.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/handle_table.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/work_queue.h"
#include "platform/pnp/pnp_api.h"
#include "platform/usb/usbdi_interface.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/file_object.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/request.h"

namespace ut {

// A function-local static shared by every test, which is why SetUp resets it.
FakeUsb& fakeUsb() {
    static FakeUsb instance;
    return instance;
}

// Puts every answer back to immediate success and empties all the records.
void FakeUsb::reset() {
    std::lock_guard lk(mutex);
    irpStatus = STATUS_SUCCESS;
    usbdStatus = USBD_STATUS_SUCCESS;
    pend = false;
    neverComplete = false;
    inData.clear();
    reportedLength.reset();
    descriptors.clear();
    topology = USB_TOPOLOGY_ADDRESS{};
    queryInterfaceStatus = STATUS_SUCCESS;
    urbs.clear();
    controlCodes.clear();
    resets = cycles = interfaceReferences = interfaceDereferences = cancelled = 0;
}

TestDriver& testDriver() {
    static TestDriver instance;
    return instance;
}

// The options go back to the bulk driver's, so a test that does not choose other options gets
// those.
void TestDriver::reset() {
    std::lock_guard lk(mutex);
    options = &driverutils::kBulkDriverOptions;
    record = driverutils::DriverRecord{};
    device = nullptr;
    notificationQueue = nullptr;
    files.clear();
}

namespace {

// ---- The fake USB device: a WDM lower filter over the root bus's PDO ------

struct FakeExtension {
    // The device beneath the filter, where passDown sends requests.
    PDEVICE_OBJECT lower;
    // The work item completeLater runs on when an IRP is pended.
    WORK_QUEUE_ITEM work;
    // The one IRP waiting for completeLater, or null when none is waiting.
    PIRP pending;
};

FakeExtension* fakeOf(PDEVICE_OBJECT device) { return static_cast<FakeExtension*>(device->DeviceExtension); }

NTSTATUS passDown(PDEVICE_OBJECT device, PIRP irp) {
    // Skipping this stack location lets the lower driver see the same parameters this one
    // received.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fakeOf(device)->lower, irp);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// WDM calls a cancel routine with the cancel spin lock held, so it is released first. The cancel
// is then counted and the IRP completed as cancelled.
void cancelHeld(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard lk(fakeUsb().mutex);
        ++fakeUsb().cancelled;
    }
    complete(irp, STATUS_CANCELLED);
}

// The IRP's status was set before the work item was queued. The slot is cleared before completing,
// so it is free as soon as the IRP is back.
void completeLater(PVOID context) {
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    PIRP irp = fakeOf(device)->pending;
    fakeOf(device)->pending = nullptr;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The transfer buffer of a URB, by pointer or through its MDL.
UCHAR* transferBuffer(PVOID buffer, PMDL mdl) {
    if (buffer != nullptr) return static_cast<UCHAR*>(buffer);
    if (mdl != nullptr) return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}

// Covers the vendor and class functions from device through endpoint, plus both "other"
// recipients.
bool isVendorOrClass(USHORT function) {
    return (function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_CLASS_ENDPOINT) ||
           function == URB_FUNCTION_CLASS_OTHER || function == URB_FUNCTION_VENDOR_OTHER;
}

// Fills in the URB's answer; returns the IRP's status.
NTSTATUS answerUrb(URB* urb) {
    FakeUsb& usb = fakeUsb();
    std::lock_guard lk(usb.mutex);
    FakeUsb::Urb seen;
    seen.function = urb->UrbHeader.Function;
    NTSTATUS status = usb.irpStatus;
    USBD_STATUS usbd = usb.usbdStatus;
    if (seen.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        auto& request = urb->UrbControlDescriptorRequest;
        seen.length = request.TransferBufferLength;
        seen.hadMdl = request.TransferBufferMDL != nullptr;
        seen.descriptorType = request.DescriptorType;
        seen.descriptorIndex = request.Index;
        seen.languageId = request.LanguageId;
        auto found = usb.descriptors.find(USHORT(request.DescriptorType << 8 | request.Index));
        ULONG delivered = 0;
        if (found == usb.descriptors.end()) {
            // A missing descriptor fails the IRP and stalls, overriding the script.
            status = STATUS_UNSUCCESSFUL;
            usbd = USBD_STATUS_STALL_PID;
        } else if (UCHAR* buffer = transferBuffer(request.TransferBuffer, request.TransferBufferMDL)) {
            delivered = ULONG(std::min<std::size_t>(request.TransferBufferLength, found->second.size()));
            if (delivered > 0) std::memcpy(buffer, found->second.data(), delivered);
        }
        request.TransferBufferLength = usb.reportedLength.value_or(delivered);
    } else if (isVendorOrClass(seen.function)) {
        auto& request = urb->UrbControlVendorClassRequest;
        seen.flags = request.TransferFlags;
        seen.length = request.TransferBufferLength;
        seen.hadMdl = request.TransferBufferMDL != nullptr;
        seen.request = request.Request;
        seen.value = request.Value;
        seen.index = request.Index;
        UCHAR* buffer = transferBuffer(request.TransferBuffer, request.TransferBufferMDL);
        ULONG delivered = 0;
        // Direction comes from the transfer flag. An OUT buffer is recorded whole and reported as
        // fully delivered.
        if (buffer != nullptr && (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
            delivered = ULONG(std::min<std::size_t>(request.TransferBufferLength, usb.inData.size()));
            if (delivered > 0) std::memcpy(buffer, usb.inData.data(), delivered);
        } else if (buffer != nullptr) {
            seen.outData.assign(buffer, buffer + request.TransferBufferLength);
            delivered = request.TransferBufferLength;
        }
        request.TransferBufferLength = usb.reportedLength.value_or(delivered);
    }
    // Every URB gets the USB status in its header, so it reaches the sender however the IRP
    // completes.
    urb->UrbHeader.Status = usbd;
    usb.urbs.push_back(std::move(seen));
    return status;
}

NTSTATUS fakeInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    FakeUsb& usb = fakeUsb();
    bool neverComplete;
    bool pend;
    {
        std::lock_guard lk(usb.mutex);
        // Each code is recorded before dispatch, including codes that are then passed down.
        usb.controlCodes.push_back(code);
        neverComplete = usb.neverComplete;
        pend = usb.pend;
    }
    NTSTATUS status = STATUS_SUCCESS;
    switch (code) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            // Only URB submission honours neverComplete. The IRP is marked pending with a cancel
            // routine, and nothing completes it except a cancel.
            if (neverComplete) {
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, &cancelHeld);
                return STATUS_PENDING;
            }
            status = answerUrb(static_cast<URB*>(stack->Parameters.Others.Argument1));
            break;
        case IOCTL_INTERNAL_USB_RESET_PORT: {
            std::lock_guard lk(usb.mutex);
            ++usb.resets;
            break;
        }
        case IOCTL_INTERNAL_USB_CYCLE_PORT: {
            std::lock_guard lk(usb.mutex);
            ++usb.cycles;
            break;
        }
        case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS: {
            std::lock_guard lk(usb.mutex);
            // Argument1 points at the caller's topology address, which receives the scripted
            // address.
            std::memcpy(stack->Parameters.Others.Argument1, &usb.topology, sizeof(usb.topology));
            break;
        }
        default:
            return passDown(device, irp);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // Any handled code can be pended. The status is already stored on the IRP, and the work item
    // completes it later.
    if (pend) {
        IoMarkIrpPending(irp);
        fakeOf(device)->pending = irp;
        ExInitializeWorkItem(&fakeOf(device)->work, &completeLater, device);
        ExQueueWorkItem(&fakeOf(device)->work, DelayedWorkQueue);
        return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void interfaceReference(PVOID) {
    std::lock_guard lk(fakeUsb().mutex);
    ++fakeUsb().interfaceReferences;
}
void interfaceDereference(PVOID) {
    std::lock_guard lk(fakeUsb().mutex);
    ++fakeUsb().interfaceDereferences;
}
BOOLEAN isHighSpeed(PVOID) { return TRUE; }

// Only a USBDI interface query is answered here; other GUIDs and other minor codes go down to the
// bus. A failing scripted status completes the query without filling the interface.
NTSTATUS fakePnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_INTERFACE: {
            const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
            if (type == nullptr || *type != USB_BUS_INTERFACE_USBDI_GUID) return passDown(device, irp);
            NTSTATUS status;
            {
                std::lock_guard lk(fakeUsb().mutex);
                status = fakeUsb().queryInterfaceStatus;
            }
            if (NT_SUCCESS(status)) {
                auto* usbdi = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(stack->Parameters.QueryInterface.Interface);
                *usbdi = USB_BUS_INTERFACE_USBDI_V1{};
                usbdi->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
                usbdi->Version = USB_BUSIF_USBDI_VERSION_1;
                usbdi->BusContext = fakeUsb().busContext;
                usbdi->InterfaceReference = &interfaceReference;
                usbdi->InterfaceDereference = &interfaceDereference;
                usbdi->IsDeviceHighSpeed = &isHighSpeed;
                // This reference pairs with the single dereference the driver is expected to make
                // when it gives the interface back.
                interfaceReference(usbdi->BusContext);  // handed out referenced
            }
            return complete(irp, status);
        }
        // The filter detaches, forwards the remove below, and then deletes itself. The lower
        // pointer is saved first because the extension goes away with the device.
        case IRP_MN_REMOVE_DEVICE: {
            PDEVICE_OBJECT lower = fakeOf(device)->lower;
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoDetachDevice(lower);
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            IoDeleteDevice(device);
            return status;
        }
        default:
            return passDown(device, irp);
    }
}

NTSTATUS fakeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FakeExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    fakeOf(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
    fakeOf(device)->pending = nullptr;
    // Clearing DO_DEVICE_INITIALIZING lets the test driver attach above this device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// ---- The framework test driver --------------------------------------------

void fileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    {
        // Every opened file object is recorded so tests can find it, then the create is completed.
        std::lock_guard lk(testDriver().mutex);
        testDriver().files.push_back(file);
    }
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void deviceControl(WDFQUEUE, WDFREQUEST request, std::size_t, std::size_t, ULONG code) {
    // Only IOCTL_TEST_PARK_NOTIFICATION is accepted. It is forwarded to the manual queue, where it
    // waits until a test takes it out. If the forward fails, the request is completed with that
    // status.
    if (code != IOCTL_TEST_PARK_NOTIFICATION) return WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    NTSTATUS status = WdfRequestForwardToIoQueue(request, testDriver().notificationQueue);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

void deviceCleanup(WDFOBJECT object) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(static_cast<WDFDEVICE>(object));
    // Closes whichever registry handles are still open and nulls both, so cleanup leaves no
    // handles behind.
    for (HANDLE* key : {&context->serialKeyHandle, &context->vendorProductKeyHandle}) {
        if (*key != nullptr) ZwClose(*key);
        *key = nullptr;
    }
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, &fileCreate, nullptr, nullptr);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UTILS_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = &deviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // The context copies the options current at add time, which is why plug sets them before
    // plugging.
    context->options = testDriver().options;
    context->driverRecord = &testDriver().record;
    context->ownDeviceObject = WdfDeviceWdmGetDeviceObject(device);
    context->lowerDeviceObject = WdfDeviceWdmGetAttachedDevice(device);
    context->lowerIoTarget = WdfDeviceGetIoTarget(device);
    testDriver().device = device;

    status = WdfDeviceCreateDeviceInterface(device, &kTestInterface, nullptr);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = &deviceControl;
    WDFQUEUE queue;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) return status;
    // The notification queue is manual and not power-managed, so parked requests stay there,
    // untouched by power changes, until a test takes them.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfFalse;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &testDriver().notificationQueue);
}

void driverUnload(WDFDRIVER) { driverutils::FreeDriverRecord(&testDriver().record); }

}  // namespace

NTSTATUS utilsTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = driverutils::InitializeDriverRecord(&testDriver().record, registryPath);
    if (!NT_SUCCESS(status)) return status;
    // The message table is registered with the options in place when the driver loads.
    driverutils::RegisterMessageTable(driver, *testDriver().options);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    config.EvtDriverUnload = &driverUnload;
    status = WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
    // If the driver object is not created, unload will never run, so the record is freed here.
    if (!NT_SUCCESS(status)) driverutils::FreeDriverRecord(&testDriver().record);
    return status;
}

NTSTATUS fakeUsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = &fakeAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = &fakePnp;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &fakeInternalControl;
    // Every other major code the filter handles is passed straight down.
    for (UCHAR major : {IRP_MJ_POWER, IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
        driver->MajorFunction[major] = &passDown;
    }
    return STATUS_SUCCESS;
}

// ---- The fixture ------------------------------------------------------------

void UtilsDeviceTest::SetUp() {
    // Both singletons are reset before the services are registered, so nothing scripted or
    // recorded carries over from the previous test.
    testDriver().reset();
    fakeUsb().reset();
    pnp::Manager& pnp = machine.pnp();
    ASSERT_TRUE(pnp.registerService("utilstest", &utilsTestDriverEntry));
    ASSERT_TRUE(pnp.registerService("fakeusb", &fakeUsbDriverEntry));
    pnp::Binding binding;
    binding.id = "USB\\VID_3A9C&PID_B10A";
    binding.service = "utilstest";
    // As a lower filter, fakeusb sits between the test driver and the PDO, so every request the
    // driver sends down reaches it first.
    binding.lowerFilters = {"fakeusb"};
    pnp.addBinding(binding);
}

void UtilsDeviceTest::plug(const std::string& instanceId, const driverutils::Options& options) {
    // Set before plugging because deviceAdd reads the options while the device is being added.
    testDriver().options = &options;
    pnp::DeviceDescription description;
    description.instanceId = instanceId;
    description.hardwareIds = {"USB\\VID_3A9C&PID_B10A&REV_0100", "USB\\VID_3A9C&PID_B10A"};
    description.description = "Utilities test device";
    auto operation = machine.pnp().plug(description);
    // Settling runs the simulation until the plug has finished, so the checks below see its final
    // status.
    machine.settle();
    ASSERT_TRUE(operation->finished());
    ASSERT_EQ(operation->status(), STATUS_SUCCESS);
    ASSERT_NE(device(), nullptr);
    instanceId_ = instanceId;
    plugged_ = true;
}

void UtilsDeviceTest::unplug() {
    // Unplugging twice is harmless, because plugged_ guards it.
    if (!plugged_) return;
    plugged_ = false;
    auto operation = machine.pnp().unplug(instanceId_);
    machine.settle();
    EXPECT_TRUE(operation->finished());
}

void UtilsDeviceTest::TearDown() {
    // After a scheduler failure the leak checks are skipped, and nothing else runs.
    if (machine.scheduler().failed()) return;
    unplug();
    machine.settle();
    EXPECT_EQ(machine.kernel().io().findDriver("utilstest"), nullptr);
    EXPECT_EQ(machine.kernel().io().findDriver("fakeusb"), nullptr);
    // These checks require every test to free its own IRPs and MDLs before it ends.
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
    EXPECT_EQ(pool().totals().liveCount, 0u);
}

PDEVICE_OBJECT UtilsDeviceTest::pdo() const { return WdfDeviceWdmGetPhysicalDevice(device()); }

void UtilsDeviceTest::asDriver(const std::function<void()>& body) {
    // Allocations made inside body are charged to the device's pool owner.
    km::PoolOwnerScope scope(*device()->poolOwner());
    body();
}

std::string UtilsDeviceTest::parametersKey() {
    // The Parameters key under the test driver's service.
    return "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\utilstest\\Parameters";
}

}  // namespace ut
