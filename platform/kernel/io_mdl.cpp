/*
 * Describes a buffer by its virtual address and length in an MDL, which can be chained onto an
 * IRP. Its system address is just that virtual address, recorded the first time it is asked for.
 * The I/O manager can make that request fail.
 */
#include <fmt/format.h>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/verifier.h"

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, IRP* Irp) {
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    auto* mdl = new MDL{};
    mdl->StartVa = VirtualAddress;
    mdl->ByteCount = Length;
    mdl->Size = SHORT(sizeof(MDL));
    if (Irp != nullptr) {
        // With no SecondaryBuffer, or on an IRP with no MDL yet, the new MDL becomes the IRP's
        // first, with any existing chain hung after it. Otherwise it is appended at the chain's
        // tail.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            mdl->Next = nullptr;
            if (Irp->MdlAddress == nullptr) {
                Irp->MdlAddress = mdl;
            } else {
                mdl->Next = Irp->MdlAddress;
                Irp->MdlAddress = mdl;
            }
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) { delete Mdl; }

void MmBuildMdlForNonPagedPool(PMDL Mdl) {
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG) {
    if (Mdl == nullptr) km::verifier::fail("MmGetSystemAddressForMdlSafe given a null MDL");
    // An injected failure from the I/O manager returns null before any mapping is recorded.
    if (km::ioManager().takeMdlMappingFailure()) return nullptr;
    // Maps only once. An address already set, for example by MmBuildMdlForNonPagedPool, is
    // returned as it is, without adding MDL_MAPPED_TO_SYSTEM_VA.
    if (Mdl->MappedSystemVa == nullptr) {
        Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
        Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return Mdl->MappedSystemVa;
}
