// The quadrants plugged in and removed as the packet's status bytes say.
//
// A quadrant to be removed has its connected flag cleared inside the child
// list's iteration, while its device is certain to be there; only its
// identifier is used afterwards, so a removal of the parent meanwhile
// cannot take the device from under the step.
#include "platform/kernel/interlocked.h"
#include "platform/wdf/child_list.h"
#include "qzHidFsimBus/children/bus_children.h"
#include "qzHidFsimBus/routing/input_routing.h"

namespace fsimbus {
namespace {

constexpr ULONG kWholePacket = 64;
// Offsets in a whole packet of the three yoke status bytes and of the sidestick status byte.
constexpr std::size_t kConnector1 = 16;
constexpr std::size_t kConnector2 = 32;
constexpr std::size_t kThirdStatus = 48;
constexpr std::size_t kSidestickStatus = 13;

// Status fields: bit 0 is connected, bits 1-3 the state (fieldA reads the same bits) and bits 4-6
// fieldB; for example, 0x25 gives connected, state 2, fieldB 2.
bool connectedBit(UCHAR status) { return (status & 0x01) != 0; }
UCHAR stateField(UCHAR status) { return UCHAR((status >> 1) & 0x07); }
UCHAR fieldA(UCHAR status) { return UCHAR((status >> 1) & 0x07); }
UCHAR fieldB(UCHAR status) { return UCHAR((status >> 4) & 0x07); }

// Calls `visit` with each child whose device exists, inside one iteration.
template <typename Visit>
void forEachChild(PFDO_DATA fdo, Visit visit) {
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(fdo->device);
    WDF_CHILD_LIST_ITERATOR iterator;
    WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrievePresentChildren);
    WdfChildListBeginIteration(list, &iterator);
    for (;;) {
        WDFDEVICE device = nullptr;
        WDF_CHILD_RETRIEVE_INFO info;
        WDF_CHILD_RETRIEVE_INFO_INIT(&info, nullptr);
        // Any status but STATUS_SUCCESS ends the scan, including STATUS_NO_MORE_ENTRIES.
        if (WdfChildListRetrieveNextDevice(list, &iterator, &device, &info) != STATUS_SUCCESS) break;
        if (info.Status == WdfChildListRetrieveDeviceSuccess && device != nullptr) visit(PdoGetData(device));
    }
    // The null call lets the visitor decide with the pointers it gathered while the iteration
    // still holds the children.
    visit(nullptr);  // the end, still inside the iteration
    WdfChildListEndIteration(list, &iterator);
}

// Both the buffer size and the received count must reach 64; a short read changes nothing, not
// even the remembered bytes.
bool wholePacket(ULONG packetLength, ULONG received) { return packetLength >= kWholePacket && received >= kWholePacket; }

}  // namespace

void ManageVardenYokeTopologyDynamic(PFDO_DATA fdo, const UCHAR* packet, ULONG packetLength, ULONG received) {
    if (packet == nullptr || !wholePacket(packetLength, received)) return;
    const UCHAR d = packet[kConnector1];
    const UCHAR e = packet[kConnector2];
    const UCHAR f = packet[kThirdStatus];
    TOPOLOGY_MEMORY& memory = fdo->routing.topology;

    bool plugFirst = false, removeFirst = false, plugSecond = false, removeSecond = false;
    ULONG64 firstId = 0, secondId = 0;
    PDO_DEVICE_DATA* q12 = nullptr;
    PDO_DEVICE_DATA* q34 = nullptr;
    // Only the two quadrant children are recorded; when several share a type, the last one visited
    // wins.
    forEachChild(fdo, [&](PDO_DEVICE_DATA* child) {
        if (child != nullptr) {
            if (child->childType == kChildVardenQuadrant12) q12 = child;
            if (child->childType == kChildVardenQuadrant34) q34 = child;
            return;
        }
        // The end of the scan: decide while the children are certainly there.
        bool anyInvalid = false;
        // An unset flag means no earlier whole packet; all three are set together, so after the
        // first packet this stays false.
        for (volatile LONG& valid : memory.yokeValid) anyInvalid = anyInvalid || valid == 0;
        if (anyInvalid) {
            // The first packet only records the bytes.
            for (volatile LONG& valid : memory.yokeValid) InterlockedExchange(&valid, 1);
        } else {
            // A missing first quadrant is plugged when its byte shows connected or state 1 or 2. A
            // present one is removed only when it is not connected and its state is 0, and the
            // second quadrant goes with it.
            if (q12 == nullptr) {
                plugFirst = connectedBit(d) || stateField(d) == 1 || stateField(d) == 2;
            } else if (!connectedBit(d) && stateField(d) == 0) {
                removeFirst = true;
                removeSecond = q34 != nullptr;
            }
            // The second quadrant is plugged only if the first existed at the scan, so state 1 at
            // byte 32 with no first quadrant waits for a later packet.
            if (q34 == nullptr && q12 != nullptr) {
                plugSecond = stateField(e) == 1;
            } else if (q34 != nullptr && !removeSecond && stateField(e) == 0) {
                removeSecond = true;
            }
            if (removeFirst) {
                // Cleared inside the iteration while the child surely exists; only its id is kept
                // for the unplug.
                InterlockedExchange(&q12->connected, 0);
                firstId = q12->childId;
            }
            if (removeSecond) {
                InterlockedExchange(&q34->connected, 0);
                secondId = q34->childId;
            }
        }
        // The bytes are remembered on every whole packet, the first included; the third byte is
        // only stored.
        memory.yokePrevious[0] = d;
        memory.yokePrevious[1] = e;
        memory.yokePrevious[2] = f;
        // Dropped so no child's data is reached outside the iteration.
        q12 = q34 = nullptr;
    });
    // Plugging and unplugging run after the iteration has ended and use only the saved ids and the
    // parent's configured ids.
    if (plugFirst) Bus_PlugInDevice(fdo, kChildVardenQuadrant12, fdo->childIds.firstQuadrant);
    if (removeFirst) Bus_UnPlugDevice(fdo, &firstId);
    if (plugSecond) Bus_PlugInDevice(fdo, kChildVardenQuadrant34, fdo->childIds.secondQuadrant);
    if (removeSecond) Bus_UnPlugDevice(fdo, &secondId);
}

void ManageCorvelSidestickTopologyDynamic(PFDO_DATA fdo, const UCHAR* packet, ULONG packetLength, ULONG received) {
    if (packet == nullptr || !wholePacket(packetLength, received)) return;
    const UCHAR b = packet[kSidestickStatus];
    TOPOLOGY_MEMORY& memory = fdo->routing.topology;
    // The quadrant's type follows the sidestick's side; both sides plug with the firstQuadrant id.
    const ULONG quadrantType = fdo->topologyType == kTopologyPilotSidestick ? kChildPilotQuadrant : kChildCopilotQuadrant;

    bool plug = false, remove = false;
    ULONG64 quadrantId = 0;
    PDO_DEVICE_DATA* quadrant = nullptr;
    forEachChild(fdo, [&](PDO_DEVICE_DATA* child) {
        if (child != nullptr) {
            // A quadrant of either side counts as present.
            if (child->childType == kChildPilotQuadrant || child->childType == kChildCopilotQuadrant) quadrant = child;
            return;
        }
        // The first whole packet only records the byte.
        if (memory.sidestickValid == 0) {
            InterlockedExchange(&memory.sidestickValid, 1);
        } else if (quadrant == nullptr) {
            // Plugs when either field is 2 or 3 (0x04 gives fieldA 2) and removes when both are 0;
            // other values leave the topology as it is.
            plug = fieldA(b) == 2 || fieldA(b) == 3 || fieldB(b) == 2 || fieldB(b) == 3;
        } else if (fieldA(b) == 0 && fieldB(b) == 0) {
            remove = true;
            InterlockedExchange(&quadrant->connected, 0);
            quadrantId = quadrant->childId;
        }
        memory.sidestickPrevious = b;
        quadrant = nullptr;
    });
    if (plug) Bus_PlugInDevice(fdo, quadrantType, fdo->childIds.firstQuadrant);
    if (remove) Bus_UnPlugDevice(fdo, &quadrantId);
}

}  // namespace fsimbus
