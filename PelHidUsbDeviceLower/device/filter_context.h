// The filter device's context (one per filter device, owned by the framework
// device object) and the registry parameters it is run by.
#pragma once

#include "PelHidUsbDeviceLower/interception/pipe_recording.h"
#include "driverutils/capability_records.h"
#include "driverutils/device_id_record.h"
#include "driverutils/driver_record.h"
#include "platform/usb/descriptors.h"
#include "platform/wdf/device.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_interface.h"

namespace pelhid {

inline constexpr ULONG kStringUnits = 512;
inline constexpr ULONG kWheelAnswerBytes = 16;
inline constexpr ULONG64 kInvalidSerial = ~ULONG64(0);

// The driver's parameters ("\Parameters" of its service key), per device.
struct FILTER_PARAMETERS {
    ULONG filterInternalDeviceIoControl = 1;  // inspect URBs
    ULONG wppOutputBulkOrInterruptData = 0;   // dump transfer data to the trace
    ULONG createRawDevice = 1;                // the raw child device
    ULONG forceSuccessPrepareHW = 0;          // skip hardware preparation
    ULONG resetSerialNumberToInvalid = 0;
    ULONG doNotGenerateNewRandomSerialNumber = 0;
    ULONG getUsbPipes = 0;                    // default by product code
    ULONG getUsbKmdfPipes = 0;                // select configurations through the framework
};

struct DEVICE_EXTENSION {
    WDFDRIVER driver;
    WDFDEVICE device;
    ULONG productCode;
    USHORT productId;  // from the hardware ID that matched
    USHORT revision;

    PDRIVER_OBJECT wdmDriver;
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT ownDevice;
    PDEVICE_OBJECT lowerDevice;

    DEVICE_CAPS2 caps;
    volatile LONG capsValid;
    ULONG capsWork[2];

    WCHAR productString[kStringUnits];
    ULONG stringWork;
    WCHAR manufacturerString[kStringUnits];
    WCHAR serialString[kStringUnits];

    // Written without a lock: a torn read of a serial is possible and accepted.
    ULONG64 serialAsRead;
    ULONG64 currentSerial;

    // What the interception captures from a rim identification report.
    ULONG idCaptureType;    // 0 to 4
    ULONG idCaptureLength;  // 0, 4 or 8
    driverutils::DEVICE_ID_STORE deviceId;

    UCHAR wheelQueryDone;
    UCHAR wheelAnswer[kWheelAnswerBytes];

    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    BOOLEAN deviceDescriptorRead;
    // Reported by the raw channel instead of the descriptor's when nonzero.
    USHORT overrideVendorId;
    USHORT overrideProductId;
    USHORT overrideVersion;

    WDFUSBDEVICE usbDevice;
    WDFIOTARGET ioTarget;  // the next-lower stack, taken at add
    WDFMEMORY configurationMemory;
    USB_CONFIGURATION_DESCRIPTOR* configurationDescriptor;
    UCHAR numInterfaces;
    WDFUSBINTERFACE interface0;

    ULONG configuredPipes;
    FILTER_PIPE_SLOT outPipe;
    FILTER_PIPE_SLOT inPipe;

    UCHAR highSpeedCapable;
    UCHAR capabilityFlag;

    volatile LONG prepared;
    volatile LONG present;

    // Replaced and read under the device-ID record's lock (SwapInstanceString).
    PWSTR instanceString;
    ULONG instanceStringBytes;
    USHORT downstreamPort;
    USB_TOPOLOGY_ADDRESS topology;

    FILTER_PARAMETERS parameters;

    // Interface B, registered on the physical device.
    BOOLEAN interfaceGuidSet;
    GUID interfaceGuid;
    volatile LONG interfaceEnabled;  // changed only by interlocked compare-exchange
    UNICODE_STRING symbolicLink;

    WDFQUEUE rawQueue;
    WDFQUEUE internalQueue;
    WDFDEVICE rawChild;  // null when the device has none
    // The opaque number the raw channel hands out for the device.
    volatile LONG64 applicationToken;
    // The serial generator's state: seeded once per device.
    ULONG randomSeed;
    BOOLEAN randomSeeded;

    driverutils::DriverRecord* driverRecord;
};
using PDEVICE_EXTENSION = DEVICE_EXTENSION*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_EXTENSION, FilterGetData)

// Flags several processors see: read by compare-exchange of 0 with 0.
LONG ReadFlag(volatile LONG* flag);

// The product code the record's product index carries (code 24 writes 2).
ULONG ProductIndexCode(ULONG productCode);

}  // namespace pelhid
