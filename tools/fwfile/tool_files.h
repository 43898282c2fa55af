// The files fwfile reads and writes, checked before a byte is taken: only a
// regular file is read (a folder, a device such as /dev/zero, a FIFO or a
// socket is refused without opening it for long), and never more than the
// largest firmware file any product takes. A write is checked to its end
// (a full disk is an error, not a short file reported as written).
#pragma once

#include <cstdint>
#include <string>

#include "tools/fwfile/firmware_file_tool.h"

namespace fwtool {

// The most bytes a firmware file (or the raw image inside one) can have: the
// largest any product's flash takes, the display modules' included.
std::uint64_t largestFirmwareFile();

// The whole of `path`, or what is wrong with it ("is a folder", "is not a
// regular file", "is 9 GB, more than ...", "cannot be read: ...").
Result<Bytes> readToolFile(const std::string& path);

// Writes `bytes` to `path` (replacing it); what went wrong otherwise.
std::optional<Error> writeToolFile(const std::string& path, const Bytes& bytes);

}  // namespace fwtool
