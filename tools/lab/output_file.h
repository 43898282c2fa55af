// The --out FILE of the commands that save what they read: checked before
// the machine starts (its folder must exist: data is not read to be lost),
// and written whole afterwards.
#pragma once

#include <filesystem>
#include <span>

#include "platform/core/types.h"

namespace lab {

// Nothing to check for an empty path. Throws LabError for a folder, or a
// file whose folder does not exist.
void checkOutputFile(const std::filesystem::path& file);
// Throws LabError when the file cannot be written.
void writeOutputFile(const std::filesystem::path& file, std::span<const UCHAR> bytes);

}  // namespace lab
