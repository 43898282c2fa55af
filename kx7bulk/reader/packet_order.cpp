/*
 * Puts numbered packets back into sequence order using a ring of places indexed by sequence
 * number. arrive holds a packet in its place, and drain hands each consecutive run starting at
 * expected_ to the sink. release marks a failed read's number as skipped so the run can pass it. A
 * number too far ahead forces giveUpBefore, which moves expected_ forward and delivers what was
 * held on the way. An out-of-order arrival opens an episode (mode bit and resume slot), which ends
 * with a ResumeGood report once nothing is held.
 */
#include "kx7bulk/reader/packet_order.h"

namespace kx7bulk::reader {

void PacketOrder::reset(PacketOrderSink& sink) {
    // Flushing first hands every held packet to the sink, so its element is not lost when the
    // places are cleared; anomalies_ is kept across a reset.
    if (held_ != 0) flush(sink);
    for (Place& place : ring_) place = emptyPlace();
    expected_ = 0;
    lastSlot_ = 0;
    mode_ = 0;
    resumeSlot_ = kNoResumeSlot;
    held_ = 0;
}

void PacketOrder::flush(PacketOrderSink& sink) {
    // Giving up on every number up to expected_ + kRingSize delivers all held packets in order and
    // leaves no place held.
    if (held_ != 0) giveUpBefore(sink, expected_ + kRingSize);
    if (inEpisode()) endEpisodeIfDrained(sink, expected_);
}

ArrivalResult PacketOrder::arrive(PacketOrderSink& sink, const OrderedPacket& packet) {
    const Sequence sequence = packet.sequence;
    if (sequence == kNoSequence) {
        report(sink, AnomalyType::NoSequence, sequence);
        return ArrivalResult::Rejected;
    }
    if (sequence >= expected_ + kRingSize) {
        report(sink, AnomalyType::Overflow, sequence);
        // Makes room for the new number: with expected_ at 7, number 7 + kRingSize moves expected_
        // to 8 and delivers 7 if it was held.
        giveUpBefore(sink, sequence - kRingSize + 1);
    }
    if (sequence < expected_ || placeOf(sequence).state == PlaceState::Held) {
        // Its place has passed or is taken: better out of order than lost.
        report(sink, AnomalyType::SlotTaken, sequence);
        lastSlot_ = slotOf(sequence);
        sink.deliver(packet);
        return ArrivalResult::Delivered;
    }
    const bool inOrder = sequence == expected_;
    if (!inOrder) {
        if (!inEpisode()) {
            resumeSlot_ = static_cast<LONG>(expectedSlot());
            mode_ |= kModeOutOfOrder;
        }
        report(sink, AnomalyType::OutOfOrder, sequence);
    }
    placeOf(sequence) = Place{PlaceState::Held, packet};
    ++held_;
    lastSlot_ = slotOf(sequence);
    drain(sink);
    endEpisodeIfDrained(sink, sequence);
    return inOrder ? ArrivalResult::Delivered : ArrivalResult::Held;
}

void PacketOrder::release(PacketOrderSink& sink, Sequence sequence) {
    // A number already passed needs nothing, since the ring no longer waits for it.
    if (sequence == kNoSequence || sequence < expected_) return;
    if (sequence >= expected_ + kRingSize) {
        report(sink, AnomalyType::Overflow, sequence);
        giveUpBefore(sink, sequence - kRingSize + 1);
    }
    Place& place = placeOf(sequence);
    if (place.state == PlaceState::Held) return;  // its data came: keep it
    place = Place{PlaceState::Skipped, OrderedPacket{nullptr, sequence, 0}};
    drain(sink);
    endEpisodeIfDrained(sink, sequence);
}

void PacketOrder::drain(PacketOrderSink& sink) {
    // Every pass settles one place, and a place is filled again only by a
    // number ten further on, which cannot be the next one here: at most
    // ten rounds.
    for (;;) {
        Place& place = placeOf(expected_);
        if (place.state == PlaceState::Empty || place.packet.sequence != expected_) return;
        const bool held = place.state == PlaceState::Held;
        const OrderedPacket packet = place.packet;
        place = emptyPlace();
        ++expected_;
        if (inEpisode()) resumeSlot_ = static_cast<LONG>(expectedSlot());
        if (held) {
            --held_;
            sink.deliver(packet);
        }
    }
}

void PacketOrder::giveUpBefore(PacketOrderSink& sink, Sequence limit) {
    while (expected_ < limit) {
        Place& place = placeOf(expected_);
        const bool held = place.state == PlaceState::Held && place.packet.sequence == expected_;
        const OrderedPacket packet = place.packet;
        // A place whose packet carries another number is left as it is.
        if (place.packet.sequence == expected_) place = emptyPlace();
        ++expected_;
        if (inEpisode()) resumeSlot_ = static_cast<LONG>(expectedSlot());
        if (held) {
            --held_;
            sink.deliver(packet);
        }
    }
    drain(sink);
}

void PacketOrder::endEpisodeIfDrained(PacketOrderSink& sink, Sequence arrived) {
    if (!inEpisode() || held_ != 0) return;
    report(sink, AnomalyType::ResumeGood, arrived);
    mode_ = 0;
    resumeSlot_ = kNoResumeSlot;
}

void PacketOrder::report(PacketOrderSink& sink, AnomalyType type, Sequence received) {
    // ResumeGood is reported to the sink but not counted as an anomaly.
    if (type != AnomalyType::ResumeGood) ++anomalies_;
    OrderAnomaly anomaly;
    anomaly.type = type;
    anomaly.mode = mode_;
    anomaly.receivedSlot = slotOf(received);
    anomaly.expectedSlot = expectedSlot();
    anomaly.lastSlot = lastSlot_;
    sink.anomaly(anomaly);
}

}  // namespace kx7bulk::reader
