// The DFU driver's device context (FDO_DATA): the members its protocol
// layers read and keep. The DFU interface and functional descriptors live in
// the utilities' context (driverutils/device_context.h), where the
// descriptor query finds them too; the driver frame fills both contexts
// while it prepares the device.
#pragma once

#include "driverutils/capability_records.h"
#include "driverutils/device_id_record.h"
#include "platform/core/unicode.h"
#include "platform/kernel/callback_object.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/mutex.h"
#include "platform/wdf/device.h"
#include "platform/usb/descriptors.h"
#include "platform/wdf/usb_types.h"

namespace peldfu {

inline constexpr ULONG kDefaultBusyWaitIterations = 75;
inline constexpr ULONG kSegmentCount = 4;
// 127 units and the NUL.
inline constexpr ULONG kSegmentStringUnits = 128;
inline constexpr ULONG kOptionByteCount = 16;
inline constexpr ULONG kSupportedCommandBytes = 4;
inline constexpr ULONG kOneTimeProgrammableBlockBytes = 40;
// 127 units and the NUL, as the string descriptors are read.
inline constexpr ULONG kNameUnits = 128;
inline constexpr ULONG kInterfaceSlotCount = 3;
inline constexpr ULONG kNoIdentityMapping = 0x0BADF00D;
inline constexpr ULONG kNoOptionByteSelector = 0x0DEADEAD;
inline constexpr ULONG kBootloaderProductCode = 24;

inline constexpr ULONG kExtraInterfaceSlot = 0;
inline constexpr ULONG kProductInterfaceSlot = 1;
inline constexpr ULONG kSharedInterfaceSlot = 2;
// {D9AD6106-BE47-FF95-74C1-7E68BC8DC766}
inline constexpr GUID kSharedDfuInterfaceGuid = {
    0xD9AD6106, 0xBE47, 0xFF95, {0x74, 0xC1, 0x7E, 0x68, 0xBC, 0x8D, 0xC7, 0x66}};

// A device interface the preparation may register: slot 0 the parent
// company's extra interface, 1 the product's, 2 the shared DFU interface.
struct DFU_INTERFACE_SLOT {
    BOOLEAN registerWanted;
    volatile LONG enabled;
    GUID guid;
    UNICODE_STRING symbolicLink;  // owned; freed at release
};

// What the identification learns about the product behind the bootloader.
// The preparation resets it to the values at add before it identifies the
// chip again, so a stopped and restarted device is identified afresh.
struct DFU_PRODUCT_IDENTITY {
    ULONG productCode;
    USHORT appVendorId;
    USHORT appProductId;
    USHORT appRevision;
    ULONG optionByteSelector;
    // All ones until read; 0 after a read that failed early.
    ULONG64 manufacturingSerial;
    WCHAR productName[kNameUnits];
    WCHAR manufacturerName[kNameUnits];
};

struct FDO_DATA {
    // Bounds the clear-status loop of DfuSetIdle and the command engine's
    // polls; a non-zero "NumDfuBootIterBusyWaits" replaces it.
    ULONG busyWaitIterations;

    // The DFU interface as the framework knows it (alternate-setting
    // selection); null until the device is prepared.
    WDFUSBINTERFACE dfuInterface;
    // The last alternate setting selected.
    UCHAR currentAlternateSetting;
    // The alternate setting of segments 1 to 4 (from the capability record).
    UCHAR segmentAlternateSetting[kSegmentCount];

    // Segment 1 internal flash, 2 one-time-programmable area, 3 option
    // bytes, 4 the fourth region; base 0 = not found.
    ULONG segmentBase[kSegmentCount];
    WCHAR segmentString[kSegmentCount][kSegmentStringUnits];

    UCHAR supportedCommands[kSupportedCommandBytes];
    BOOLEAN getSupported;
    BOOLEAN setAddressPointerSupported;
    BOOLEAN eraseSupported;
    BOOLEAN readUnprotectSupported;

    // Bit 0: found read-protected at preparation. Non-zero switches the
    // command engine to its read-protected variant.
    ULONG readProtectedMode;

    UCHAR optionBytes[kOptionByteCount];
    BOOLEAN optionBytesValid;

    // The driver's "Parameters" values.
    ULONG readUnProtectIfReadProtected;
    ULONG testReadProtectWithFlashAlso;
    ULONG bootloaderCommandNoPollWait;
    ULONG optionByteWritesAllowed;

    // --- The driver frame ---
    WDFUSBDEVICE usbDevice;
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    WDFMEMORY configurationMemory;  // the configuration descriptor, replaced at each preparation
    UCHAR interfaceCount;
    UCHAR configuredSetting;
    BOOLEAN deviceQualifierRead;
    BOOLEAN highSpeed;
    PWSTR instanceString;      // pool; freed at release
    ULONG instanceStringBytes;
    WDFQUEUE parallelQueue;
    WDFQUEUE sequentialQueue;
    // The file object that took DFU ownership (IoctlBeginDfu); null for none.
    // Read and changed under the DFU-ownership mutex.
    WDFFILEOBJECT dfuOwner;
    // The opaque number applications get for the device object (0x808820C0).
    volatile LONG64 applicationToken;

    // --- Flags, changed with interlocked exchanges ---
    volatile LONG present;   // set at preparation; cleared by surprise removal or a failed status probe
    volatile LONG prepared;  // set at the end of a successful preparation; cleared at release
    volatile LONG inD0;

    // --- Identity (the driver frame and the identification) ---
    DFU_PRODUCT_IDENTITY identity;
    DEVICE_CAPS2 caps;
    volatile LONG capsComplete;
    BOOLEAN dfuProduct;
    // The four identity mappings of the "Parameters" key (kNoIdentityMapping:
    // none).
    ULONG mapFromOtpPid;
    ULONG mapToOtpPid;
    ULONG mapFromOtpVid;
    ULONG mapToOtpVid;
    // The device's own strings (iProduct, iManufacturer, iSerialNumber) as
    // read at preparation.
    WCHAR deviceProductString[kNameUnits];
    WCHAR deviceManufacturerString[kNameUnits];
    WCHAR serialString[kNameUnits];
    // From the serial-number string; halves 0x0BADF00D until parsed.
    ULONG64 stringSerial;

    // The raw one-time-programmable block of the last identity read.
    UCHAR otpBlock[kOneTimeProgrammableBlockBytes];
    BOOLEAN otpBlockValid;

    DFU_INTERFACE_SLOT interfaceSlot[kInterfaceSlotCount];
    driverutils::DEVICE_ID_STORE deviceId;

    // The bulk driver's notification object and this device's registration
    // (rows with a companion only).
    PCALLBACK_OBJECT notificationObject;
    PVOID notificationRegistration;

    // Lock order: ownership, then device operation, then option bytes.
    KMUTEX dfuOwnershipMutex;
    // Held for the whole of every operation that changes the chip's state
    // or its address pointer, so two callers never interleave sequences.
    KMUTEX deviceOperationMutex;
    KMUTEX optionByteMutex;
};
using PFDO_DATA = FDO_DATA*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, FdoGetData)

// The values a device has when it is added: 75 busy-wait iterations, the
// segments' alternate settings 0, 2, 1, 3, the mutexes initialised,
// everything else zero. The framework zeroes the context first.
void InitializeDfuFdoData(PFDO_DATA data);

// Puts back what the identification changes to its values at add: product
// code 24, no application identity, the selector 0x0DEADEAD, the
// manufacturing serial all ones, no names, slots 1 and 2 not wanted, the
// device-ID record empty (under its lock).
void ResetDfuIdentity(PFDO_DATA data);

inline bool DfuFlagSet(const volatile LONG* flag) {
    return InterlockedCompareExchange(const_cast<volatile LONG*>(flag), 0, 0) != 0;
}
inline void SetDfuFlag(volatile LONG* flag, bool value) { InterlockedExchange(flag, value ? 1 : 0); }

// The device's context; null for no device or one without it.
inline PFDO_DATA DfuDataOf(WDFDEVICE device) { return device == nullptr ? nullptr : FdoGetData(device); }

}  // namespace peldfu
