/*
 * Records where each descriptor of a well-formed configuration descriptor starts, then edits the
 * bytes in place through chained calls that each return the same object. Indexes always refer to
 * the descriptors found at construction, so after a truncation, indexes whose descriptors lay past
 * the new end make offsetOf throw.
 */
#include "devices/malformed_configuration.h"

#include <stdexcept>

#include "platform/core/le.h"

namespace devices {

// For descriptors of 9, 9 and 7 bytes the offsets are 0, 9 and 18. A single trailing byte is never
// listed, because the loop needs two bytes to read a descriptor.
std::vector<size_t> descriptorOffsets(std::span<const UCHAR> bytes) {
    std::vector<size_t> offsets;
    size_t at = 0;
    while (bytes.size() - at >= 2) {
        UCHAR length = bytes[at];
        offsets.push_back(at);
        if (length < 2 || length > bytes.size() - at) break;
        at += length;
    }
    return offsets;
}

// offsets_ is declared after bytes_, so it is computed from the moved-in bytes. Under four bytes
// there is no wTotalLength field to edit.
ConfigurationBytes::ConfigurationBytes(std::vector<UCHAR> wellFormed)
    : bytes_(std::move(wellFormed)), offsets_(descriptorOffsets(bytes_)) {
    if (bytes_.size() < 4) throw std::invalid_argument("not a configuration descriptor");
}

size_t ConfigurationBytes::offsetOf(size_t index) const {
    if (index >= offsets_.size() || offsets_[index] >= bytes_.size())
        throw std::out_of_range("no descriptor at that index");
    return offsets_[index];
}

ConfigurationBytes& ConfigurationBytes::setLength(size_t index, UCHAR bLength) {
    bytes_[offsetOf(index)] = bLength;
    return *this;
}

ConfigurationBytes& ConfigurationBytes::truncateDescriptor(size_t index, size_t keep) {
    size_t end = offsetOf(index) + keep;
    if (end < bytes_.size()) bytes_.resize(end);
    // Keeping 3 bytes of the descriptor at offset 18 resizes the data to 21 bytes and stores 21. A
    // keep that reaches past the end leaves the bytes as they are but still rewrites wTotalLength
    // to the current size.
    if (bytes_.size() >= 4) core::storeLe<USHORT>(bytes_.data() + 2, USHORT(bytes_.size()));
    return *this;
}

ConfigurationBytes& ConfigurationBytes::setTotalLength(USHORT wTotalLength) {
    core::storeLe<USHORT>(bytes_.data() + 2, wTotalLength);
    return *this;
}

}  // namespace devices
