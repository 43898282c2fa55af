// One of the reader's ten bulk IN reads: its URB, its IRP (allocated once
// and reused for every send), its buffer wrapped in a memory object, and
// the sequence number of the send it is in.
#pragma once

#include "kx7bulk/device/fdo_data.h"
#include "platform/kernel/irp.h"
#include "platform/usb/urb.h"

namespace kx7bulk {

inline constexpr ULONG kReaderElementTag = MakeTag("365x");
inline constexpr ULONG kReaderBufferTag = MakeTag("ijas");

// Send states.
enum : LONG {
    kElementBeingSent = 1,
    kElementIdle = 2,
};

struct READER_ELEMENT {
    ListLink link;  // on the free or the ready list while not sent
    URB urb;        // a bulk-or-interrupt transfer IN, short transfers allowed
    PIRP irp;
    reader::Sequence sequence;  // of the send in flight; kNoSequence between sends
    PUCHAR buffer;
    ULONG bufferLength;
    WDFMEMORY memory;
    PFDO_DATA fdo;
    volatile LONG sendState;
    BOOLEAN heldInRing;  // its packet waits in the ordering ring
};

inline READER_ELEMENT* ElementOf(ListLink* link) { return reinterpret_cast<READER_ELEMENT*>(link); }

// Makes one element (buffer of the bulk IN pipe's maximum packet size);
// null when anything fails, with nothing left behind.
READER_ELEMENT* AllocateWdmContReaderElem(PFDO_DATA fdo);
void FreeWdmContReaderElem(READER_ELEMENT* element);
// Ready for a send: the IRP re-initialised, the URB rebuilt, the buffer
// zeroed, no sequence number.
void ResetReaderElement(READER_ELEMENT* element);

}  // namespace kx7bulk
