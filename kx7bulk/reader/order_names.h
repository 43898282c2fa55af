// The ordering ring is shared with the flight-sim bus driver's reader
// (driverutils/packet_order.h); the bulk reader uses its names as its own.
#pragma once

#include "driverutils/packet_order.h"
#include "driverutils/read_sequence.h"

namespace kx7bulk::reader {
using driverutils::reader::AnomalyType;
using driverutils::reader::ArrivalResult;
using driverutils::reader::kModeOutOfOrder;
using driverutils::reader::kNoResumeSlot;
using driverutils::reader::kNoSequence;
using driverutils::reader::kRingSize;
using driverutils::reader::kSlotIncrement;
using driverutils::reader::OrderAnomaly;
using driverutils::reader::OrderedPacket;
using driverutils::reader::PacketOrder;
using driverutils::reader::PacketOrderSink;
using driverutils::reader::ReadSequencer;
using driverutils::reader::Sequence;
}  // namespace kx7bulk::reader
