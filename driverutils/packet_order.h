// The reader's ordering ring: packets of completed bulk IN reads come in
// in whatever order their completions were processed and leave in the order
// of their sequence numbers, which is the order the device sent them.
//
// Pure logic: no locks, no platform calls. The owner serialises every call
// under its order lock, and the sink's calls happen inside them (so that
// deliveries themselves stay in order). The ring lives in a zeroed device
// context, so it has no constructor of its own: `reset` before first use.
//
// How it orders:
// - `expected` is the sequence number of the next packet to deliver. A packet
//   whose number is `expected` is delivered at once, followed by every packet
//   held behind it; one that runs ahead is held in the ring at number modulo
//   ten.
// - A read that will never deliver data (its send refused, its transfer
//   failed or cancelled, its element parked) gives its number back with
//   `release`: the ring marks the place skipped and moves past it, so no gap
//   holds later packets back.
// - Every arrival whose number is not `expected` is logged (type 2). The first
//   one opens an episode: mode bit 0 is set and the resume slot remembers
//   where order broke. The episode ends as soon as the ring holds nothing any
//   more (everything that arrived has been delivered): mode and resume slot
//   return to 0 and -1 and one "RESUMEGOOD" record (type 5) is written.
// - One call that delivers more than nine packets logs it (type 3) and stops
//   delivering; what is still held leaves with the next call. A ring of ten
//   places delivers ten at most, when the packet expected arrives behind nine
//   held ones, so in practice the stop holds nothing back.
// - A packet whose place in the ring is still filled when it is to be stored
//   cannot be held there: it is delivered at once rather than lost, and logged
//   (type 0). That is a second packet for a number already held, or a late
//   packet whose place has passed and holds a later one.
// - A number ten or more ahead of `expected` would land on a place that an
//   earlier number still owns. The places before it are given up first (what
//   is held there is delivered, the gaps are skipped), as the place must be
//   emptied before it is filled; the packet is then held as any early one.
//   A packet whose place has passed (given up before it came) and is empty
//   is delivered at once. Neither happens while every element waits for its
//   packet's delivery before it is sent again, which keeps every number in
//   flight within ten of `expected`.
// - An arrival without a number is logged (type 1) and neither ordered nor
//   delivered.
#pragma once

#include <array>

#include "driverutils/read_sequence.h"
#include "platform/core/types.h"

namespace driverutils::reader {

inline constexpr ULONG kRingSize = 10;  // places in the ring; reads kept outstanding
inline constexpr ULONG kSlotIncrement = 1;
inline constexpr LONG kNoResumeSlot = -1;

// Bit 0 of the mode: an out-of-order episode is under way.
inline constexpr ULONG kModeOutOfOrder = 0x1;

enum class AnomalyType : ULONG {
    SlotTaken = 0,     // "CRUSHSEQNUM": the packet's place was still filled when it was to be stored
    NoSequence = 1,    // "BADSEQNUM": a completed read that carried no number
    OutOfOrder = 2,    // a packet arrived whose number was not the one expected
    Overflow = 3,      // "OVERFLOW": one call delivered more than nine packets
    ResumeGood = 5,    // "RESUMEGOOD": an out-of-order episode ended
};

// What one anomaly reports: the values of the event-log line, slots as
// numbers modulo the ring size (0xFFFFFFFF for a read without a number).
struct OrderAnomaly {
    AnomalyType type = AnomalyType::OutOfOrder;
    ULONG mode = 0;
    ULONG receivedSlot = 0;
    ULONG expectedSlot = 0;
    ULONG lastSlot = 0;
    ULONG increment = kSlotIncrement;
    ULONG ringSize = kRingSize;
};

// One packet handed to the ring: `element` is the owner's (the read that
// holds the data), kept untouched and handed back on delivery.
struct OrderedPacket {
    void* element = nullptr;
    Sequence sequence = kNoSequence;
    ULONG byteCount = 0;
};

// The sink must not call back into the ring.
class PacketOrderSink {
public:
    // A packet leaves the ring, in order (or at once for a type-0 case).
    virtual void deliver(const OrderedPacket& packet) = 0;
    virtual void anomaly(const OrderAnomaly& anomaly) = 0;

protected:
    ~PacketOrderSink() = default;
};

enum class ArrivalResult {
    Delivered,  // delivered during this call (possibly with others behind it)
    Held,       // kept in the ring until the packets before it arrive
    Rejected,   // no number: not delivered; the element is the caller's again
};

class PacketOrder {
public:
    // Back to the start of a run: expecting number 0, no episode. Anything
    // still held is delivered first (`flush`), so no element stays in the
    // ring. The anomaly count is kept (it is a statistic).
    void reset(PacketOrderSink& sink);
    // Gives up on every read still awaited: what is held is delivered in
    // order, the gaps are skipped. For a run that has stopped.
    void flush(PacketOrderSink& sink);

    // A read completed with data.
    ArrivalResult arrive(PacketOrderSink& sink, const OrderedPacket& packet);
    // A read that will never deliver gives its number back.
    void release(PacketOrderSink& sink, Sequence sequence);

    Sequence expected() const { return expected_; }
    ULONG expectedSlot() const { return slotOf(expected_); }
    ULONG lastSlot() const { return lastSlot_; }
    ULONG mode() const { return mode_; }
    LONG resumeSlot() const { return resumeSlot_; }
    bool inEpisode() const { return (mode_ & kModeOutOfOrder) != 0; }
    ULONG heldCount() const { return held_; }
    // Anomalies of types 0 to 3 since construction.
    ULONG anomalyCount() const { return anomalies_; }

    static ULONG slotOf(Sequence sequence) {
        return sequence == kNoSequence ? 0xFFFFFFFFu : static_cast<ULONG>(sequence % kRingSize);
    }

private:
    enum class PlaceState : UCHAR { Empty, Held, Skipped };
    struct Place {
        PlaceState state;
        OrderedPacket packet;
    };

    Place& placeOf(Sequence sequence) { return ring_[sequence % kRingSize]; }
    // Delivers and skips from `expected` while the place there is settled,
    // until this call has delivered more than nine packets.
    void drain(PacketOrderSink& sink, Sequence arrived);
    // Gives up every place before `sequence`: held packets are delivered,
    // gaps skipped.
    void giveUpBefore(PacketOrderSink& sink, Sequence sequence, Sequence arrived);
    // Hands one held packet to the sink and counts it against this call's
    // limit (type 3 once the limit is passed).
    void handOut(PacketOrderSink& sink, const OrderedPacket& packet, Sequence arrived);
    void openEpisode();
    void endEpisodeIfDrained(PacketOrderSink& sink, Sequence arrived);
    void report(PacketOrderSink& sink, AnomalyType type, Sequence received);
    static Place emptyPlace() { return Place{PlaceState::Empty, OrderedPacket{}}; }

    std::array<Place, kRingSize> ring_;
    Sequence expected_;
    ULONG lastSlot_;
    ULONG mode_;
    LONG resumeSlot_;
    ULONG held_;
    ULONG anomalies_;
    ULONG deliveredThisCall_;  // packets handed to the sink since the public call began
};

}  // namespace driverutils::reader
