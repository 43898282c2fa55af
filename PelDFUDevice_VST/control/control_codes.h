// The DFU driver's control codes (device type 0x8088, any access; buffered
// but for the pass-through's direct input and output).
#pragma once

#include "platform/core/types.h"

namespace peldfu {

// Each code follows the standard CTL_CODE layout. For example, 0x80882004 is device type 0x8088,
// access bits 0 (any access), function 0x801 and method 0 (buffered). The two request codes below
// end in method 1 and method 2, which are the direct input and direct output of the pass-through.
inline constexpr ULONG kIoctlDriverVersion = 0x80882004;
inline constexpr ULONG kIoctlRequestOut = 0x80882081;
inline constexpr ULONG kIoctlRequestIn = 0x80882086;
inline constexpr ULONG kIoctlUsbDescriptor = 0x80882088;
inline constexpr ULONG kIoctlBeginDfu = 0x8088208C;
inline constexpr ULONG kIoctlDeviceObject = 0x808820C0;
inline constexpr ULONG kIoctlDeviceInformation = 0x808820C4;
inline constexpr ULONG kIoctlInstanceStringLength = 0x80882454;
inline constexpr ULONG kIoctlInstanceString = 0x80882458;
inline constexpr ULONG kIoctlCapabilityRecord = 0x80882464;
inline constexpr ULONG kIoctlSegmentStrings = 0x808824F0;
inline constexpr ULONG kIoctlRegistryRead = 0x808824F4;
inline constexpr ULONG kIoctlCyclePort = 0x808824F8;
inline constexpr ULONG kIoctlResetPort = 0x808824FC;
inline constexpr ULONG kIoctlDetach = 0x80882500;
inline constexpr ULONG kIoctlLeaveDfu = 0x80882504;
inline constexpr ULONG kIoctlEraseEepromSection = 0x80882514;
inline constexpr ULONG kIoctlSetIdle = 0x80882518;
inline constexpr ULONG kIoctlBusyWaitCount = 0x8088251C;
inline constexpr ULONG kIoctlRepetitionTest = 0x80882520;
inline constexpr ULONG kIoctlOverrideFirmwareVersion = 0x8088252C;
inline constexpr ULONG kIoctlReadProtectedMode = 0x80882530;
inline constexpr ULONG kIoctlReadUnprotect = 0x80882534;
inline constexpr ULONG kIoctlReadOptionBytes = 0x80882538;
inline constexpr ULONG kIoctlWriteOptionBytes = 0x8088253C;
inline constexpr ULONG kIoctlGetOptionByteWrites = 0x80882540;
inline constexpr ULONG kIoctlSetOptionByteWrites = 0x80882544;
inline constexpr ULONG kIoctlDeviceIdRecord = 0x80882548;
inline constexpr ULONG kIoctlOneTimeProgrammableBlock = 0x8088254C;
inline constexpr ULONG kIoctlMassErase = 0x80882568;
// The one code the sequential queue answers.
inline constexpr ULONG kIoctlSequentialProbe = 0x80882808;

// The records the control interface returns, little-endian.
#pragma pack(push, 1)
struct DFU_DRIVER_VERSION_RECORD {
    // driverVersion fills this record with these constants on every call. Packing to 1 keeps
    // value4 at offset 16 and the size at 24.
    ULONG value0;  // 5
    ULONG value1;  // 9
    ULONG value2;  // 5
    ULONG value3;  // 9
    ULONG64 value4;  // 1
};
// This is the answer to kIoctlDeviceObject. It holds an 8-byte token, the interface byte at offset
// 8, three zero pad bytes, and `one` set to 1 at offset 12. A device without a DFU interface
// reports interface 0.
struct DFU_DEVICE_OBJECT_RECORD {
    ULONG64 deviceObject;  // an opaque token, never an address
    UCHAR dfuInterfaceNumber;
    UCHAR reserved[3];
    ULONG one;
};
// This is the answer to kIoctlDeviceInformation. The identity's 16-bit IDs are widened to ULONG,
// and each of the three 128-unit strings is cut to 127 units plus a NUL. It ends with the flags
// below, `one` set to 1, and 252 reserved bytes left zero: 1040 bytes in all.
struct DFU_DEVICE_INFORMATION_RECORD {
    ULONG appVendorId;
    ULONG appProductId;
    ULONG appRevision;
    WCHAR serialString[128];
    WCHAR manufacturerName[128];
    WCHAR productName[128];
    ULONG flags;
    ULONG one;
    UCHAR reserved[252];
};
// This is the input of kIoctlRegistryRead. The name must hold a NUL within its 128 units and the
// selector must be 1; otherwise the read is refused with STATUS_INVALID_PARAMETER.
struct DFU_REGISTRY_READ_REQUEST {
    WCHAR valueName[128];
    ULONG selector;
};
#pragma pack(pop)
// These checks pin the wire layout that callers read. Changing a field's type or order breaks the
// build instead of silently changing the format.
static_assert(sizeof(DFU_DRIVER_VERSION_RECORD) == 24);
static_assert(sizeof(DFU_DEVICE_OBJECT_RECORD) == 16);
static_assert(offsetof(DFU_DEVICE_OBJECT_RECORD, dfuInterfaceNumber) == 8);
static_assert(offsetof(DFU_DEVICE_OBJECT_RECORD, one) == 12);
static_assert(sizeof(DFU_DEVICE_INFORMATION_RECORD) == 1040);
static_assert(offsetof(DFU_DEVICE_INFORMATION_RECORD, serialString) == 12);
static_assert(offsetof(DFU_DEVICE_INFORMATION_RECORD, manufacturerName) == 268);
static_assert(offsetof(DFU_DEVICE_INFORMATION_RECORD, productName) == 524);
static_assert(offsetof(DFU_DEVICE_INFORMATION_RECORD, flags) == 780);
static_assert(offsetof(DFU_DEVICE_INFORMATION_RECORD, one) == 784);
static_assert(sizeof(DFU_REGISTRY_READ_REQUEST) == 260);
static_assert(offsetof(DFU_REGISTRY_READ_REQUEST, selector) == 256);

// These are the bits of DFU_DEVICE_INFORMATION_RECORD.flags. kInformationAlways is set on every
// answer, so a high-speed device whose qualifier was read reports 0x13.
inline constexpr ULONG kInformationQualifierRead = 0x01;
inline constexpr ULONG kInformationHighSpeed = 0x02;
inline constexpr ULONG kInformationAlways = 0x10;
// Four segment slots of 128 UTF-16 units each take 4 × 128 × 2 = 1024 bytes.
inline constexpr ULONG kSegmentStringsRecordBytes = 1024;
// Bounds both the output length of an option-byte read and the input length of an option-byte
// write to 1 through 16 bytes.
inline constexpr ULONG kMaxOptionBytesTransfer = 16;

}  // namespace peldfu
