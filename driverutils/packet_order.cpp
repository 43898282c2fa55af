#include "driverutils/packet_order.h"

namespace driverutils::reader {

namespace {

// One call delivering more packets than this is logged (type 3) and stops.
inline constexpr ULONG kDeliveriesPerCall = kRingSize - 1;

}  // namespace

void PacketOrder::reset(PacketOrderSink& sink) {
    if (held_ != 0) flush(sink);
    for (Place& place : ring_) place = emptyPlace();
    expected_ = 0;
    lastSlot_ = 0;
    mode_ = 0;
    resumeSlot_ = kNoResumeSlot;
    held_ = 0;
    deliveredThisCall_ = 0;
}

void PacketOrder::flush(PacketOrderSink& sink) {
    deliveredThisCall_ = 0;
    // Every held packet lies within ten of `expected`: giving up the next ten
    // places empties the ring.
    if (held_ != 0) giveUpBefore(sink, expected_ + kRingSize, expected_);
    if (inEpisode()) endEpisodeIfDrained(sink, expected_);
}

ArrivalResult PacketOrder::arrive(PacketOrderSink& sink, const OrderedPacket& packet) {
    deliveredThisCall_ = 0;
    const Sequence sequence = packet.sequence;
    if (sequence == kNoSequence) {
        report(sink, AnomalyType::NoSequence, sequence);
        return ArrivalResult::Rejected;
    }
    if (sequence != expected_) {
        openEpisode();
        report(sink, AnomalyType::OutOfOrder, sequence);
    }
    // The place must be emptied before it is filled: the places an earlier
    // number still owns are given up.
    if (sequence >= expected_ + kRingSize) giveUpBefore(sink, sequence - kRingSize + 1, sequence);
    lastSlot_ = slotOf(sequence);
    const bool placeFilled = placeOf(sequence).state == PlaceState::Held;
    if (placeFilled || sequence < expected_) {
        // It cannot be held: better out of order than lost.
        if (placeFilled) report(sink, AnomalyType::SlotTaken, sequence);
        sink.deliver(packet);
        endEpisodeIfDrained(sink, sequence);
        return ArrivalResult::Delivered;
    }
    Place& place = placeOf(sequence);
    place = Place{PlaceState::Held, packet};
    ++held_;
    drain(sink, sequence);
    endEpisodeIfDrained(sink, sequence);
    const bool stillHeld = place.state == PlaceState::Held && place.packet.sequence == sequence;
    return stillHeld ? ArrivalResult::Held : ArrivalResult::Delivered;
}

void PacketOrder::release(PacketOrderSink& sink, Sequence sequence) {
    deliveredThisCall_ = 0;
    if (sequence == kNoSequence || sequence < expected_) return;
    if (sequence >= expected_ + kRingSize) giveUpBefore(sink, sequence - kRingSize + 1, sequence);
    Place& place = placeOf(sequence);
    if (place.state == PlaceState::Held) return;  // its data came: keep it
    place = Place{PlaceState::Skipped, OrderedPacket{nullptr, sequence, 0}};
    drain(sink, sequence);
    endEpisodeIfDrained(sink, sequence);
}

void PacketOrder::drain(PacketOrderSink& sink, Sequence arrived) {
    // Every pass settles one place, and a place is filled again only by a
    // number ten further on, which cannot be the next one here: at most
    // ten rounds even without the limit.
    while (deliveredThisCall_ <= kDeliveriesPerCall) {
        Place& place = placeOf(expected_);
        if (place.state == PlaceState::Empty || place.packet.sequence != expected_) return;
        const bool held = place.state == PlaceState::Held;
        const OrderedPacket packet = place.packet;
        place = emptyPlace();
        ++expected_;
        if (inEpisode()) resumeSlot_ = static_cast<LONG>(expectedSlot());
        if (held) handOut(sink, packet, arrived);
    }
}

void PacketOrder::giveUpBefore(PacketOrderSink& sink, Sequence limit, Sequence arrived) {
    while (expected_ < limit) {
        Place& place = placeOf(expected_);
        const bool held = place.state == PlaceState::Held && place.packet.sequence == expected_;
        const OrderedPacket packet = place.packet;
        if (place.packet.sequence == expected_) place = emptyPlace();
        ++expected_;
        if (inEpisode()) resumeSlot_ = static_cast<LONG>(expectedSlot());
        if (held) handOut(sink, packet, arrived);
    }
    drain(sink, arrived);
}

void PacketOrder::handOut(PacketOrderSink& sink, const OrderedPacket& packet, Sequence arrived) {
    --held_;
    sink.deliver(packet);
    if (++deliveredThisCall_ == kDeliveriesPerCall + 1) report(sink, AnomalyType::Overflow, arrived);
}

void PacketOrder::openEpisode() {
    if (inEpisode()) return;
    resumeSlot_ = static_cast<LONG>(expectedSlot());
    mode_ |= kModeOutOfOrder;
}

void PacketOrder::endEpisodeIfDrained(PacketOrderSink& sink, Sequence arrived) {
    if (!inEpisode() || held_ != 0) return;
    report(sink, AnomalyType::ResumeGood, arrived);
    mode_ = 0;
    resumeSlot_ = kNoResumeSlot;
}

void PacketOrder::report(PacketOrderSink& sink, AnomalyType type, Sequence received) {
    if (type != AnomalyType::ResumeGood) ++anomalies_;
    OrderAnomaly anomaly;
    anomaly.type = type;
    anomaly.mode = mode_;
    anomaly.receivedSlot = slotOf(received);
    anomaly.expectedSlot = expectedSlot();
    anomaly.lastSlot = lastSlot_;
    sink.anomaly(anomaly);
}

}  // namespace driverutils::reader
