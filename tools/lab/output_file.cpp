/*
 * Checks a --out path before any work is done and later writes the bytes to it, reporting each
 * problem as a LabError.
 */
#include "tools/lab/output_file.h"

#include <fmt/format.h>

#include <fstream>

#include "tools/lab/lab_error.h"

namespace lab {

namespace fs = std::filesystem;

void checkOutputFile(const fs::path& file) {
    if (file.empty()) return;
    std::error_code error;
    if (fs::is_directory(file, error)) throw LabError(fmt::format("--out {} is a folder", file.string()));
    // A bare file name has no parent part, so the current folder is the one checked.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!fs::is_directory(folder, error)) {
        throw LabError(fmt::format("--out {}: the folder {} does not exist", file.string(), folder.string()));
    }
}

void writeOutputFile(const fs::path& file, std::span<const UCHAR> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Flushing before the check lets a failed open and a failed write both show in the stream
    // state.
    out.flush();
    if (!out) throw LabError(fmt::format("--out {} cannot be written", file.string()));
}

}  // namespace lab
