// What the parent keeps for routing its packets to the children (in its
// context, zeroed at creation and never reset): the data-callback record
// the children register (guarded by the reader's delivery lock), their
// registration count, and the quadrant status bytes of the last packet.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace fsimbus {

// Called with each packet in the device's order, under the delivery lock:
// `packetLength` is the read buffer's size, `received` the bytes the device sent.
using PFN_GAMEPAD_DATA_AVAILABLE = NTSTATUS (*)(PVOID context, const UCHAR* packet, ULONG packetLength,
                                                ULONG received);

inline constexpr ULONG kCallbackRecordHeader = 0x00010028;  // version 1, size 40

// All zero: no callback registered.
struct GAMEPAD_CALLBACK_RECORD {
    ULONG header;
    PVOID context;
    PVOID reserved[2];
    PFN_GAMEPAD_DATA_AVAILABLE callback;
};
static_assert(sizeof(GAMEPAD_CALLBACK_RECORD) == 40);
static_assert(offsetof(GAMEPAD_CALLBACK_RECORD, context) == 8);
static_assert(offsetof(GAMEPAD_CALLBACK_RECORD, callback) == 32);

inline constexpr ULONG kYokeStatusBytes = 3;  // connector 1, connector 2, the third byte

struct TOPOLOGY_MEMORY {
    UCHAR yokePrevious[kYokeStatusBytes];
    volatile LONG yokeValid[kYokeStatusBytes];
    UCHAR sidestickPrevious;
    volatile LONG sidestickValid;
};

struct ROUTING_STATE {
    GAMEPAD_CALLBACK_RECORD record;
    volatile LONG registrations;
    TOPOLOGY_MEMORY topology;
};

}  // namespace fsimbus
