// A file of the host's that a command sends to a device (a firmware file,
// an image for a DFU chip), read whole.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/core/types.h"

namespace lab {

// Throws LabError when the path is not a readable regular file, or names
// one above kLargestFirmwareFile bytes (refused before it is read: no
// product's flash takes anything near it).
std::vector<UCHAR> readHostFile(const std::filesystem::path& path);

}  // namespace lab
