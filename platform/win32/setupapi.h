// Device enumeration from user mode over the machine's Plug and Play tree:
// device information sets of the present device nodes (all of them, or
// those with enabled interfaces of one class), their interfaces with the
// paths a program opens, and the nodes' hardware IDs. A set is a snapshot
// taken when it is made.
#pragma once

#include "platform/core/guid.h"
#include "platform/win32/types.h"

using HDEVINFO = void*;
inline const HDEVINFO INVALID_DEVICE_INFO_SET = reinterpret_cast<HDEVINFO>(~std::uintptr_t(0));

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;
inline constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;
inline constexpr DWORD SPDRP_SERVICE = 0x04;

inline constexpr DWORD SPINT_ACTIVE = 0x1;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    std::uintptr_t Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    std::uintptr_t Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// cbSize is the size of the fixed part (the DWORD and one character,
// aligned), the path follows.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    char DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
inline constexpr DWORD kInterfaceDetailFixedSize = 8;  // the 64-bit program's cbSize

// `classGuid` with DIGCF_DEVICEINTERFACE: the nodes with an enabled
// interface of that class; with DIGCF_ALLCLASSES: every present node.
// INVALID_DEVICE_INFO_SET with the last error on failure.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// ERROR_NO_MORE_ITEMS past the end.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
// With `info`, the interfaces of that node only; `index` counts within them.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData);
// The two-call pattern: a null or short detail fails with
// ERROR_INSUFFICIENT_BUFFER and the size needed; `info` gets the node.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA info);
// SPDRP_HARDWAREID and SPDRP_COMPATIBLEIDS as REG_MULTI_SZ, SPDRP_DEVICEDESC
// and SPDRP_SERVICE as REG_SZ; ERROR_INSUFFICIENT_BUFFER with the size
// needed; ERROR_INVALID_DATA for a property the node does not have.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property, LPDWORD regType,
                                       BYTE* buffer, DWORD size, LPDWORD requiredSize);
