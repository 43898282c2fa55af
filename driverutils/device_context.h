// The members of the owning driver's device context that the utilities read
// and write. The library declares the context type; each driver attaches it
// to its framework device (in the device's attributes, or with
// WdfObjectAllocateContext) and fills it as its lifecycle learns the values.
#pragma once

#include "driverutils/capability_records.h"
#include "driverutils/driver_record.h"
#include "driverutils/options.h"
#include "platform/kernel/irp.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/usbdi_interface.h"
#include "platform/wdf/device.h"

namespace driverutils {

// What IoctlClassOrVendorRequest is about to send, for a driver's pre-send
// hook.
struct VendorRequestInfo {
    ULONG requestType;  // 0 vendor, otherwise class
    ULONG recipient;    // 0 device, 1 interface, 2 endpoint, 3 other
    UCHAR request;
    USHORT value;
    USHORT index;
    ULONG timeoutMs;    // after the clamp
    BOOLEAN directionIn;
    ULONG length;       // the MDL's byte count, 0 without one
    PMDL mdl;
};

// A driver's hook in front of the vendor/class pass-through. Returning with
// *handled set ends the request with the returned status and *information;
// otherwise a failure status ends it unsent, and success sends it as usual.
using PFN_VENDOR_REQUEST_INTERCEPT = NTSTATUS (*)(WDFDEVICE device, PVOID context, const VendorRequestInfo& info,
                                                  PIRP irp, BOOLEAN* handled, ULONG64* information);

// A driver's own values of DEVICE_CAPS2 for one product, written into a
// record whose common part qzutils_GetDeviceCaps2 has filled. A product code
// the driver has no values for returns STATUS_INVALID_PARAMETER with nothing
// written.
using PFN_DEVICE_CAPS2_PRODUCT_VALUES = NTSTATUS (*)(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR& descriptor,
                                                     ULONG productCode, DEVICE_CAPS2& record);

}  // namespace driverutils

struct UTILS_DEVICE_CONTEXT {
    const driverutils::Options* options;
    driverutils::DriverRecord* driverRecord;

    PDEVICE_OBJECT ownDeviceObject;    // the sender named in IRPs; %1 of event entries
    PDEVICE_OBJECT lowerDeviceObject;  // the target of every IRP built here
    WDFIOTARGET lowerIoTarget;         // the target of framework-sent requests

    // Read once at start-up. The byte counts are what was actually stored,
    // which the walkers trust over the descriptors' own length fields.
    USB_DEVICE_DESCRIPTOR* deviceDescriptor;
    ULONG deviceDescriptorBytes;
    USB_CONFIGURATION_DESCRIPTOR* configurationDescriptor;
    ULONG configurationDescriptorBytes;
    // Inside the stored configuration descriptor; null when absent.
    USB_INTERFACE_DESCRIPTOR* dfuInterfaceDescriptor;
    USB_COMMON_DESCRIPTOR* dfuFunctionalDescriptor;

    ULONG productCode;
    USB_TOPOLOGY_ADDRESS topologyAddress;
    PVOID gamepadCallbackObject;  // null when not opened

    USB_BUS_INTERFACE_USBDI_V1 usbdiInterface;
    volatile LONG usbdiInterfaceReferenced;  // 0 or 1, changed only by interlocked operations

    // The device parameter keys: named by the serial number (or the
    // hardware key's "Parameters" subkey when the serial cannot be read),
    // and named by vendor and product.
    HANDLE serialKeyHandle;
    HANDLE vendorProductKeyHandle;

    // How the serial-named key is chosen (filled by the driver before it
    // creates the key).
    BOOLEAN serialNumberReadable;
    ULONG serialNumberBytes;  // 1 to 4: a 32-bit serial; 5 to 8: a byte string read as 64 bits
    ULONG serialNumber32;
    ULONG64 serialNumber64;
    ULONG fillByteSerial;  // the serial fill byte repeated four times

    driverutils::PFN_VENDOR_REQUEST_INTERCEPT vendorRequestIntercept;
    PVOID vendorRequestInterceptContext;

    // The driver's DEVICE_CAPS2 values (qzutils_GetDeviceCaps2); null when
    // the driver fills no such record.
    driverutils::PFN_DEVICE_CAPS2_PRODUCT_VALUES deviceCaps2ProductValues;
};
using PUTILS_DEVICE_CONTEXT = UTILS_DEVICE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(UTILS_DEVICE_CONTEXT, UtilsGetDeviceContext)

namespace driverutils {

// The device's utilities context; null for no device or one without it.
inline PUTILS_DEVICE_CONTEXT ContextOf(WDFDEVICE device) {
    return device == nullptr ? nullptr : UtilsGetDeviceContext(device);
}

}  // namespace driverutils
