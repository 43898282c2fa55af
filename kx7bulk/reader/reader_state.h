// The continuous reader's per-device state, kept in the device context
// (zeroed at creation; the reader initialises what needs it).
#pragma once

#include "driverutils/reader_recovery.h"
#include "kx7bulk/reader/order_names.h"
#include "kx7bulk/support/intrusive_list.h"
#include "platform/kernel/dpc.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/spinlock.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/usb_types.h"

namespace kx7bulk {

struct READER_ELEMENT;

// Called with every packet before the rest of delivery (a product's own
// use of its data).
using PFN_READ_COMPLETE_HOOK = void (*)(WDFUSBPIPE pipe, WDFMEMORY memory, ULONG byteCount, WDFDEVICE device);
// Called by the recovery: whether to start the reader again.
using PFN_READERS_FAILED = driverutils::reader::PFN_READERS_FAILED;

// Reader states.
enum : LONG {
    kReaderNone = 0,         // no elements
    kReaderIdle = 1,         // elements allocated, none sent
    kReaderRunning = 2,
    kReaderAllSent = 3,      // running with every element sent
    kReaderStopping = 4,
    kReaderFailed = 5,
};

inline constexpr ULONG kReaderElements = reader::kRingSize;

struct CONTINUOUS_READER {
    // The list lock: free and ready lists, their counts, the state, and
    // every send (so that sequence numbers follow the order of submission).
    KSPIN_LOCK listLock;
    ListLink freeList;
    LONG freeCount;
    ListLink readyList;
    LONG readyCount;
    reader::ReadSequencer sequencer;
    READER_ELEMENT* elements[kReaderElements];

    // Changed with interlocked operations; read anywhere.
    volatile LONG outstanding;         // reads handed to the USB stack and not back
    volatile LONG held;                // elements whose packets wait in the ring
    volatile LONG resourcesAllocated;
    volatile LONG stop;
    volatile LONG state;
    volatile LONG recoveryQueued;
    // Restarts by the recovery since the last good read or the last start
    // from outside; past its budget the recovery leaves the reader stopped.
    volatile LONG recoveryRestarts;
    volatile LONG enabled;             // the device answers
    volatile LONG running;             // reported to applications

    // Sends left over when one sender's bounded loop ran out: a deferred
    // routine carries on. `resendPending` counts it from queueing until its
    // routine is done with the reader.
    KDPC resendDpc;
    volatile LONG resendPending;

    // The order lock: the ring and every delivery.
    KSPIN_LOCK orderLock;
    reader::PacketOrder order;

    // Start, stop and recovery run one at a time (passive level).
    KMUTEX controlMutex;
    NTSTATUS lastStopStatus;

    PFN_READ_COMPLETE_HOOK readCompleteHook;
    PFN_READERS_FAILED readersFailed;
};

}  // namespace kx7bulk
