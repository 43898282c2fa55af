#include "kx7bulk/reader/packet_order.h"

namespace kx7bulk::reader {

void PacketOrder::reset() {
    flush();
    ring_ = {};
    expected_ = 0;
    lastSlot_ = 0;
    mode_ = 0;
    resumeSlot_ = kNoResumeSlot;
    held_ = 0;
}

void PacketOrder::flush() {
    if (held_ != 0) giveUpBefore(expected_ + kRingSize);
    if (inEpisode()) endEpisodeIfDrained(expected_);
}

ArrivalResult PacketOrder::arrive(const OrderedPacket& packet) {
    const Sequence sequence = packet.sequence;
    if (sequence == kNoSequence) {
        report(AnomalyType::NoSequence, sequence);
        return ArrivalResult::Rejected;
    }
    if (sequence >= expected_ + kRingSize) {
        report(AnomalyType::Overflow, sequence);
        giveUpBefore(sequence - kRingSize + 1);
    }
    if (sequence < expected_ || placeOf(sequence).state == PlaceState::Held) {
        // Its place has passed or is taken: better out of order than lost.
        report(AnomalyType::SlotTaken, sequence);
        lastSlot_ = slotOf(sequence);
        sink_.deliver(packet);
        return ArrivalResult::Delivered;
    }
    const bool inOrder = sequence == expected_;
    if (!inOrder) {
        if (!inEpisode()) {
            resumeSlot_ = static_cast<LONG>(expectedSlot());
            mode_ |= kModeOutOfOrder;
        }
        report(AnomalyType::OutOfOrder, sequence);
    }
    placeOf(sequence) = Place{PlaceState::Held, packet};
    ++held_;
    lastSlot_ = slotOf(sequence);
    drain();
    endEpisodeIfDrained(sequence);
    return inOrder ? ArrivalResult::Delivered : ArrivalResult::Held;
}

void PacketOrder::release(Sequence sequence) {
    if (sequence == kNoSequence || sequence < expected_) return;
    if (sequence >= expected_ + kRingSize) {
        report(AnomalyType::Overflow, sequence);
        giveUpBefore(sequence - kRingSize + 1);
    }
    Place& place = placeOf(sequence);
    if (place.state == PlaceState::Held) return;  // its data came: keep it
    place = Place{PlaceState::Skipped, OrderedPacket{nullptr, sequence, 0}};
    drain();
    endEpisodeIfDrained(sequence);
}

void PacketOrder::drain() {
    // Every pass settles one place, and a place is filled again only by a
    // number ten further on, which cannot be the next one here: at most
    // ten rounds.
    for (;;) {
        Place& place = placeOf(expected_);
        if (place.state == PlaceState::Empty || place.packet.sequence != expected_) return;
        const bool held = place.state == PlaceState::Held;
        const OrderedPacket packet = place.packet;
        place = Place{};
        ++expected_;
        if (inEpisode()) resumeSlot_ = static_cast<LONG>(expectedSlot());
        if (held) {
            --held_;
            sink_.deliver(packet);
        }
    }
}

void PacketOrder::giveUpBefore(Sequence limit) {
    while (expected_ < limit) {
        Place& place = placeOf(expected_);
        const bool held = place.state == PlaceState::Held && place.packet.sequence == expected_;
        const OrderedPacket packet = place.packet;
        if (place.packet.sequence == expected_) place = Place{};
        ++expected_;
        if (inEpisode()) resumeSlot_ = static_cast<LONG>(expectedSlot());
        if (held) {
            --held_;
            sink_.deliver(packet);
        }
    }
    drain();
}

void PacketOrder::endEpisodeIfDrained(Sequence arrived) {
    if (!inEpisode() || held_ != 0) return;
    report(AnomalyType::ResumeGood, arrived);
    mode_ = 0;
    resumeSlot_ = kNoResumeSlot;
}

void PacketOrder::report(AnomalyType type, Sequence received) {
    if (type != AnomalyType::ResumeGood) ++anomalies_;
    OrderAnomaly anomaly;
    anomaly.type = type;
    anomaly.mode = mode_;
    anomaly.receivedSlot = slotOf(received);
    anomaly.expectedSlot = expectedSlot();
    anomaly.lastSlot = lastSlot_;
    sink_.anomaly(anomaly);
}

}  // namespace kx7bulk::reader
