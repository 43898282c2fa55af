// The parent device's context (one per bus parent, owned by the framework
// device object), with the records it keeps and the parameters it runs by.
#pragma once

#include "driverutils/capability_records.h"
#include "driverutils/device_id_record.h"
#include "driverutils/driver_record.h"
#include "platform/core/unicode.h"
#include "platform/kernel/spinlock.h"
#include "platform/usb/descriptors.h"
#include "platform/wdf/collection.h"
#include "platform/wdf/device.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_interface.h"
#include "qzHidFsimBus/device/statistics.h"
#include "qzHidFsimBus/identity/products.h"
#include "qzHidFsimBus/reader/bus_reader_state.h"
#include "qzHidFsimBus/routing/routing_state.h"

namespace fsimbus {

inline constexpr ULONG kStringUnits = 512;
inline constexpr ULONG kLocationUnits = 64;
inline constexpr ULONG kQuadrantNameUnits = 128;  // 256-byte buffers
inline constexpr ULONG64 kUnreadableSerial = ~ULONG64(0);
inline constexpr ULONG kNotificationQueues = 3;

// The driver's parameters: "\Parameters" of its service key, except
// "ForwardUSBInterfaceToParent", which is per device.
struct BUS_PARAMETERS {
    ULONG loadAndStoreStatsFromRegistry;
    ULONG preprocWdmPnp;
    ULONG preprocWdmGen;
    ULONG useManuSerialNumberForRegistry;
    ULONG wppTracePassthroughIntOutput;
    ULONG wppTracePassthroughIntInput;
    ULONG verboseContReaderSeq;
    ULONG overrideDeviceName;
    ULONG forwardUsbInterfaceToParent;
};

// The child identifiers of one parent: the serial with its low byte
// replaced by the product's bases plus the parent's number.
struct CHILD_IDENTIFIERS {
    ULONG64 mainUnit;
    ULONG64 firstQuadrant;
    ULONG64 secondQuadrant;
};

struct FDO_DATA {
    WDFDEVICE device;
    WDFDRIVER driver;
    ULONG osMajor;
    ULONG osMinor;
    ULONG osBuild;
    BOOLEAN windows10OrLater;
    BOOLEAN windows8OrLater;

    PWCHAR compatibleIds;  // 144 zeroed bytes: one-entry multi-string for every child
    ULONG compatibleIdsBytes;
    const WCHAR* locationText;  // locationBuffer or the fixed text

    DEVICE_CAPS2 caps;
    volatile LONG capsValid;

    PDRIVER_OBJECT wdmDriver;
    PDEVICE_OBJECT ownDevice;
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT lowerDevice;
    WDFIOTARGET ioTarget;

    PWSTR instanceString;
    ULONG instanceStringBytes;
    ULONG deviceAddress;
    ULONG uiNumber;
    USHORT downstreamPort;
    USB_TOPOLOGY_ADDRESS topology;

    WCHAR productString[kStringUnits];
    WCHAR manufacturerString[kStringUnits];
    WCHAR serialString[kStringUnits];
    WCHAR locationBuffer[kLocationUnits];  // "Port_#%04u.Hub_#%04u"
    BOOLEAN locationValid;

    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    UCHAR highSpeedCapable;   // the device answered the qualifier request
    UCHAR secondCapability;   // never set
    UCHAR remoteWakeCapable;
    UCHAR atHighSpeed;

    WDFUSBDEVICE usbDevice;
    WDFMEMORY configurationMemory;
    WDFUSBINTERFACE usbInterface;
    WDFUSBPIPE inPipe;
    WDFUSBPIPE outPipe;
    USBD_PIPE_HANDLE inPipeHandle;
    USBD_PIPE_HANDLE outPipeHandle;
    ULONG inMaxPacket;
    ULONG outMaxPacket;
    UCHAR inPipeUsedByChildren;
    UCHAR outPipeUsedByChildren;

    ULONG64 parsedSerial;   // from the serial-number string
    ULONG64 currentSerial;  // read from the device's EEPROM
    CHILD_IDENTIFIERS childIds;
    BOOLEAN identifierTaken;  // this parent holds a number of the driver-wide mask
    ULONG identifierNumber;

    driverutils::DEVICE_ID_STORE deviceId;
    volatile LONG present;
    volatile LONG childrenReady;
    volatile LONG readerConfigured;
    NTSTATUS lastReaderStopStatus;

    BUS_STATISTICS statistics;
    ULONG firmwareVersion;
    ULONG64 startTick;

    const ParentProduct* product;
    ULONG productCode;
    ULONG topologyType;
    const WCHAR* hardwareIds[kHardwareIdSlots];
    WCHAR quadrantNames[2][kQuadrantNameUnits];

    BUS_PARAMETERS parameters;

    GUID interfaceGuid;
    UNICODE_STRING sharedInterfaceLink;
    volatile LONG sharedInterfaceEnabled;

    WDFQUEUE controlQueue;
    WDFQUEUE childRequestQueue;
    WDFQUEUE notificationQueues[kNotificationQueues];
    WDFCOLLECTION notificationCollection;
    KSPIN_LOCK notificationLock;

    // An opaque token handed to applications in place of the device object's address.
    volatile LONG64 applicationToken;

    BUS_READER reader;
    ROUTING_STATE routing;
};
using PFDO_DATA = FDO_DATA*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, FdoGetData)

// Flags several processors see: read by compare-exchange of 0 with 0.
LONG ReadFlag(volatile LONG* flag);

}  // namespace fsimbus
