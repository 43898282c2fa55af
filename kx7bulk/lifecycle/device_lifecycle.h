// The bulk device's life as the framework drives it: the driver's entry
// and clean-up, the device's creation, the preparation and release of its
// hardware, its power transitions, self-managed I/O, surprise removal and
// the clean-up of its context.
//
// Step codes: add and prepare-hardware count the step they stop at and
// write it with the status into the event log ("Code:%lu status:%lx").
#pragma once

#include "platform/wdf/driver.h"
#include "platform/wdf/device.h"

namespace kx7bulk {

// The steps of the device's creation.
enum AddStep : ULONG {
    kAddStepPhysicalDevice = 1,
    kAddStepProductCode = 2,
    kAddStepInterfaceGuid = 3,
    kAddStepCreateDevice = 4,  // the last step before the device object exists
    kAddStepSectorQueues = 5,
    kAddStepInstanceString = 6,
    kAddStepDeviceInterface = 7,
    kAddStepDefaultQueue = 8,
    kAddStepSequentialQueue = 9,
    kAddStepPendingReadQueue = 10,
    kAddStepPendingReadFiles = 11,
    kAddStepNotificationFiles = 12,
    kAddStepNotificationQueue = 13,
};

// The steps of prepare-hardware.
enum PrepareStep : ULONG {
    kPrepareStepDescriptors = 1,      // USB target, descriptors, configuration
    kPrepareStepCapabilities = 2,     // the capability records
    kPrepareStepProductMismatch = 3,  // the descriptor names another product
    kPrepareStepUsbdiOrBulkIn = 4,    // no host-controller interface; no bulk IN pipe where needed
    kPrepareStepBulkOut = 5,          // no bulk OUT pipe where needed
    kPrepareStepNotifications = 6,    // the companion callback objects
    kPrepareStepReaderRearm = 7,      // bulk buffers of an earlier start still out
    kPrepareStepReaderConfig = 8,
    kPrepareStepReaderStart = 9,
    kPrepareStepVersions = 10,
    kPrepareStepSerialWidth = 11,
    kPrepareStepSerialRead = 12,
    kPrepareStepBootloader = 13,
    kPrepareStepVersionsAfterMode = 14,
    kPrepareStepDeviceCaps2 = 15,
    kPrepareStepSectorStorage = 16,   // the sector-storage thread
};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void KX7BulkDriverEvtContextCleanup(WDFOBJECT driver);

NTSTATUS KX7BulkDeviceEvtAdd(WDFDRIVER driver, PWDFDEVICE_INIT init);
void KX7BulkDeviceEvtContextCleanup(WDFOBJECT device);

NTSTATUS KX7BulkDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated);
NTSTATUS KX7BulkDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated);
// The USB target (first start only), the device and configuration
// descriptors, and the configuration selected.
NTSTATUS ReadAndSelectDescriptors(WDFDEVICE device);
// The serial number read at start and the device key named after it; a
// failure sets *step (a serial width outside 1 to 8: kPrepareStepSerialWidth
// and STATUS_INVALID_DEVICE_STATE; a failed read: kPrepareStepSerialRead).
NTSTATUS ReadStartSerialNumber(WDFDEVICE device, PULONG step);

NTSTATUS KX7BulkDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
NTSTATUS KX7BulkDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
NTSTATUS KX7BulkDeviceEvtSelfManagedIoSuspend(WDFDEVICE device);
NTSTATUS KX7BulkDeviceEvtSelfManagedIoRestart(WDFDEVICE device);
void KX7BulkDeviceIoFlush(WDFDEVICE device);
void KX7BulkDeviceEvtSurpriseRemoval(WDFDEVICE device);

}  // namespace kx7bulk
