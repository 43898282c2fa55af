// Memory descriptor lists: how a buffer locked for a transfer is described
// to a driver. Here an MDL is a descriptor of one contiguous buffer; mapping
// it to a system address can be made to fail, as it can on the platform
// when resources run short.
#pragma once

#include "platform/core/types.h"

struct IRP;

struct MDL {
    MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

inline constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr SHORT MDL_PAGES_LOCKED = 0x0002;

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
inline constexpr ULONG MdlMappingNoExecute = 0x40000000;

// Allocates an MDL for `Length` bytes at `VirtualAddress`; with an IRP and
// SecondaryBuffer FALSE it becomes the IRP's MdlAddress.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, IRP* Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL Mdl);
// Null when the machine is told to fail mappings (see km::IoManager).
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
inline ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(PMDL Mdl) {
    return static_cast<UCHAR*>(Mdl->StartVa) + Mdl->ByteOffset;
}
