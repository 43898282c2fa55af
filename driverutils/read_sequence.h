// Sequence numbers of the reader's bulk IN reads.
//
// The USB stack fills the reads of a pipe in the order they were handed to
// it, so the order of submission is the order of the device's data. Every
// read therefore takes the next sequence number at the moment it is sent,
// under the lock every send happens under; an element keeps no number of its
// own between sends. The ordering ring places a packet by its number (modulo
// the ring size) and reports slots as that remainder.
#pragma once

#include "platform/core/types.h"

namespace driverutils::reader {

using Sequence = ULONG64;

// An element that was never given a number (or whose number was taken back).
inline constexpr Sequence kNoSequence = ~Sequence{0};

// Hands out 0, 1, 2, ... Not locked: the caller holds the lock its sends
// happen under.
class ReadSequencer {
public:
    Sequence next() { return next_++; }
    // The number the next send will take.
    Sequence peek() const { return next_; }
    void reset() { next_ = 0; }

private:
    Sequence next_;  // zero in a zeroed context; `reset` otherwise
};

}  // namespace driverutils::reader
