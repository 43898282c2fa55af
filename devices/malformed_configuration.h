// Edits of a well-formed configuration descriptor into the malformed ones a
// host must survive: a descriptor whose bLength is 0 or 1, a descriptor cut
// short at the end of the data, a wTotalLength that claims more bytes than
// the device delivers. Start from buildConfigurationDescriptor's bytes and
// give the result to UsbDevice::setConfigurationBytes.
#pragma once

#include <span>
#include <vector>

#include "platform/core/types.h"

namespace devices {

// Where each descriptor starts, in order (the configuration descriptor is
// index 0). The walk stops at a bLength below 2 (that descriptor's offset is
// listed, nothing after it) and at a descriptor running past the end.
std::vector<size_t> descriptorOffsets(std::span<const UCHAR> bytes);

class ConfigurationBytes {
public:
    explicit ConfigurationBytes(std::vector<UCHAR> wellFormed);

    // Sets bLength of descriptor `index` (as counted on the well-formed
    // bytes given to the constructor).
    ConfigurationBytes& setLength(size_t index, UCHAR bLength);
    // Keeps the first `keep` bytes of descriptor `index` and drops everything
    // after them; wTotalLength follows the new size, bLength is left as it
    // was (so it claims more than is there; setLength can make it agree).
    ConfigurationBytes& truncateDescriptor(size_t index, size_t keep);
    // Writes wTotalLength without changing the bytes.
    ConfigurationBytes& setTotalLength(USHORT wTotalLength);

    const std::vector<UCHAR>& bytes() const { return bytes_; }

private:
    size_t offsetOf(size_t index) const;

    std::vector<UCHAR> bytes_;
    std::vector<size_t> offsets_;
};

}  // namespace devices
