// The registration of the data callback, the reader's packet sink that
// calls it, and the callback's dispatch by the parent's topology.
#include "platform/kernel/interlocked.h"
#include "platform/kernel/spinlock.h"
#include "qzHidFsimBus/children/child_context.h"
#include "qzHidFsimBus/reader/bus_reader_state.h"
#include "qzHidFsimBus/routing/input_routing.h"

namespace fsimbus {
namespace {

void writeRecord(PFDO_DATA fdo, const GAMEPAD_CALLBACK_RECORD& record) {
    KLOCK_QUEUE_HANDLE hold;
    // Written under the delivery lock, the lock the packet sink runs under, so the sink never sees
    // a record half-copied.
    KeAcquireInStackQueuedSpinLock(&fdo->reader.deliveryLock, &hold);
    fdo->routing.record = record;
    KeReleaseInStackQueuedSpinLock(&hold);
}

}  // namespace

NTSTATUS RegisterUnregisterCallackInterface(WDFDEVICE child, bool registerCallback) {
    PFDO_DATA fdo = FdoGetData(PdoGetData(child)->parent);
    if (registerCallback) {
        // Only the step from 0 to 1 writes the record, and only the step from 1 to 0 clears it;
        // with three children registered and two unregistered, the callback stays live.
        if (InterlockedIncrement(&fdo->routing.registrations) == 1) {
            GAMEPAD_CALLBACK_RECORD record{};
            record.header = kCallbackRecordHeader;
            record.context = fdo;
            record.callback = &GamepadDataAvailable;
            writeRecord(fdo, record);
        }
    } else if (InterlockedDecrement(&fdo->routing.registrations) == 0) {
        // An all-zero record has header 0, which the sink reads as no callback.
        writeRecord(fdo, GAMEPAD_CALLBACK_RECORD{});
    }
    return STATUS_SUCCESS;
}

void EvtUsbPipeReadCompleteHidFsim(PFDO_DATA fdo, const UCHAR* packet, ULONG received) {
    // A departed parent's packet is dropped before the record is looked at.
    if (ReadFlag(&fdo->present) == 0) return;
    // Read without taking the lock, since the sink already runs under the delivery lock.
    const GAMEPAD_CALLBACK_RECORD& record = fdo->routing.record;
    // header >> 16 takes the version: 1 for kCallbackRecordHeader, 0 for a cleared record.
    if ((record.header >> 16) == 0 || record.callback == nullptr) return;
    // The read buffer's full size, kReaderBufferBytes (64), goes as packetLength, apart from the
    // received count.
    record.callback(record.context, packet, kReaderBufferBytes, received);
}

NTSTATUS GamepadDataAvailable(PVOID context, const UCHAR* packet, ULONG packetLength, ULONG received) {
    auto* fdo = static_cast<PFDO_DATA>(context);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    switch (fdo->topologyType) {
        case kTopologyYoke:
            status = VardenAndCorvelParentDataAvailableVirtualHidChildrenDynamic(fdo, packet, packetLength, received);
            // The topology step follows the report hand-out and runs only while the parent is
            // still present.
            if (ReadFlag(&fdo->present) != 0) ManageVardenYokeTopologyDynamic(fdo, packet, packetLength, received);
            break;
        case kTopologyPilotSidestick:
        case kTopologyCopilotSidestick:
            status = VardenAndCorvelParentDataAvailableVirtualHidChildrenDynamic(fdo, packet, packetLength, received);
            if (ReadFlag(&fdo->present) != 0) ManageCorvelSidestickTopologyDynamic(fdo, packet, packetLength, received);
            break;
        // An unknown topology delivers nothing and returns STATUS_UNSUCCESSFUL.
        default: break;
    }
    return status;
}

bool ReadSidestickStatus(PFDO_DATA fdo, UCHAR* status) {
    KLOCK_QUEUE_HANDLE hold;
    // The lock makes the flag and the byte come from the same topology step; *status is written
    // even when the result is false.
    KeAcquireInStackQueuedSpinLock(&fdo->reader.deliveryLock, &hold);
    const bool valid = fdo->routing.topology.sidestickValid != 0;
    *status = fdo->routing.topology.sidestickPrevious;
    KeReleaseInStackQueuedSpinLock(&hold);
    return valid;
}

}  // namespace fsimbus
