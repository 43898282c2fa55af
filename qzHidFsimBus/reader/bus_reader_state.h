// The bus driver's continuous reader state, kept in the parent's context
// (zeroed at creation): ten interrupt IN reads kept outstanding, their
// packets put back in the device's order by the shared ordering ring, under
// the delivery lock (which guards the ring in this driver).
#pragma once

#include "driverutils/packet_order.h"
#include "driverutils/read_sequence.h"
#include "driverutils/reader_recovery.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/spinlock.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/request.h"
#include "platform/wdf/usb_types.h"

namespace fsimbus {

inline constexpr ULONG kReaderElements = driverutils::reader::kRingSize;
inline constexpr ULONG kReaderBufferBytes = 64;

struct FDO_DATA;

// Called with each packet in the device's order, under the delivery lock
// at DISPATCH_LEVEL (the children's demultiplexer).
using PFN_BUS_PACKET_SINK = void (*)(FDO_DATA* fdo, const UCHAR* packet, ULONG length);

struct BUS_READER_ELEMENT {
    FDO_DATA* fdo;
    WDFREQUEST request;
    WDFMEMORY memory;
    ULONG index;
    volatile LONG sent;  // 1 while the USB stack holds the read
    driverutils::reader::Sequence sequence;
};

struct BUS_READER {
    BUS_READER_ELEMENT elements[kReaderElements];
    WDFUSBPIPE pipe;
    KSPIN_LOCK deliveryLock;
    driverutils::reader::PacketOrder order;
    driverutils::reader::ReadSequencer sequencer;
    volatile LONG enabled;          // set at configure
    volatile LONG startPermitted;   // allowed unless an application forbids it
    volatile LONG running;          // reads are being sent
    volatile LONG outstanding;      // reads the USB stack holds
    // Elements whose packets have left the ring, waiting to be sent again
    // (under the delivery lock), and the flag of the one thread sending.
    ULONG readyIndexes[kReaderElements];
    ULONG readyCount;
    volatile LONG pumping;
    PFN_BUS_PACKET_SINK sink;
    volatile LONG64 packetsDelivered;
    // A failed read: the driver's callback the recovery asks, the mark of
    // the one recovery queued at a time, and the restarts it made in a row.
    driverutils::reader::PFN_READERS_FAILED readersFailed;
    volatile LONG recoveryQueued;
    volatile LONG recoveryRestarts;
    volatile LONG sendFailures;  // sends refused or failed at once, ever
    // Start, stop and the recovery one at a time (recursive: the recovery
    // stops and starts the reader while it holds it).
    KMUTEX controlMutex;
};

// The interrupt IN pipe's way back to its parent (for the readers-failed
// callback, which gets the pipe).
struct BUS_READER_PIPE_CONTEXT {
    FDO_DATA* fdo;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(BUS_READER_PIPE_CONTEXT, BusReaderPipeContext)

}  // namespace fsimbus
