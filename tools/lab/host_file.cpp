/*
 * Reads a host file whole for a command, after checking that it is a regular file and no larger
 * than kLargestFirmwareFile.
 */
#include "tools/lab/host_file.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "tools/lab/firmware_update_run.h"
#include "tools/lab/lab_error.h"

namespace lab {

std::vector<UCHAR> readHostFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw LabError(fmt::format("{} is not a file that can be read", path.string()));
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // If the size cannot be read, error is set and the limit check is skipped; the read still goes
    // ahead.
    if (!error && size > kLargestFirmwareFile) {
        throw LabError(fmt::format("{} has {} bytes; the lab takes firmware files up to {} bytes", path.string(), size,
                                   kLargestFirmwareFile));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<UCHAR> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() signals failure; reaching end of file is how a whole read ends.
    if (in.bad()) throw LabError(fmt::format("{} cannot be read", path.string()));
    return bytes;
}

}  // namespace lab
