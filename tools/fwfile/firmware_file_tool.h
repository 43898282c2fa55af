// What the firmware-file tool does, apart from its command line: build a
// file from a raw image and header fields (plain or scrambled), describe a
// file, verify it, unscramble it. Each operation returns the bytes or text it
// made, or an error that says what is wrong with the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fwtool {

using Bytes = std::vector<unsigned char>;

struct Error {
    std::string message;
};

template <typename T>
using Result = std::variant<T, Error>;

struct BuildOptions {
    std::uint32_t family = 0;
    std::string processor;  // four characters; shorter ones are padded with spaces
    std::uint32_t variant = 0;
    std::uint32_t imageVersion = 0;
    std::uint32_t minimumVersion = 0;
    std::uint32_t startAddress = 0;
    std::uint32_t storedChecksum = 0;
    bool scramble = false;
    std::uint8_t skip = 0;           // keystream values to skip (scrambled files)
    std::uint32_t rotationSeed = 0;  // 0 to 1020 (scrambled files)
};

// An empty image is an error.
Result<Bytes> build(const Bytes& image, const BuildOptions& options);

// The header field by field, the checksum verdict and the payload size;
// with `limit`, whether the file fits a flash of that many file bytes.
struct Inspection {
    std::string text;
    bool valid = false;
};
Result<Inspection> inspect(const Bytes& file, std::optional<std::uint64_t> limit);

// Empty when the file is good; otherwise what is wrong.
std::optional<Error> verify(const Bytes& file, std::optional<std::uint64_t> limit);

Result<Bytes> unscramble(const Bytes& file);

// The most file bytes a product's flash takes, from the bulk driver's
// capability profiles; none for an unknown product code.
std::optional<std::uint64_t> limitForProduct(unsigned productCode);

}  // namespace fwtool
