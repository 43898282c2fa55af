/*
 * Builds, describes, verifies and unscrambles firmware files, which are a fixed-size header
 * followed by the image. Every command that reads a file first runs checkStructure, which
 * guarantees the header bytes exist before headerOf copies them. plainForm then yields the
 * unscrambled bytes when the stored magic says the file is scrambled. build fills the header,
 * appends the image, writes the balance word and optionally scrambles. verify and inspect judge
 * the stored file's word sum and its size against an optional flash limit.
 */
#include "tools/fwfile/firmware_file_tool.h"

#include <fmt/format.h>

#include <cstring>

#include "kx7bulk/update/firmware_file.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/firmware_format/scrambler.h"

namespace fwtool {
namespace {

using firmware::FIRMWARE_FILE_HEADER;
using firmware::kHeaderBytes;

// Copies the first kHeaderBytes bytes, so the file must hold at least that many; callers establish
// this first.
FIRMWARE_FILE_HEADER headerOf(const Bytes& file) {
    FIRMWARE_FILE_HEADER header{};
    std::memcpy(&header, file.data(), kHeaderBytes);
    return header;
}

bool hasMagic(const FIRMWARE_FILE_HEADER& header, const UCHAR (&magic)[4]) {
    return std::memcmp(header.magic, magic, 4) == 0;
}

std::string printable(const UCHAR* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Bytes outside printable ASCII (0x20 to 0x7E) show as '.', so a stray 0x01 in a magic
        // prints as a dot.
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    }
    return text;
}

// The structural checks every command makes: a header, a known magic, the
// reserved word clear.
std::optional<Error> checkStructure(const Bytes& file) {
    // The size test comes first because every later test reads the header.
    if (file.size() < kHeaderBytes) {
        return Error{fmt::format("the file is truncated: {} bytes, a header alone is {}", file.size(), kHeaderBytes)};
    }
    const FIRMWARE_FILE_HEADER header = headerOf(file);
    if (!hasMagic(header, firmware::kPlainMagic) && !hasMagic(header, firmware::kScrambledMagic)) {
        return Error{fmt::format("bad magic \"{}\": a firmware file starts with \"FWFG\" or \"FZFG\"",
                                 printable(header.magic, 4))};
    }
    if (header.mustBeZero != 0) {
        return Error{fmt::format("the word at offset 8 is {:#x}; it must be 0", header.mustBeZero)};
    }
    return std::nullopt;
}

// The plain form of a good file (unscrambled when it is scrambled).
Bytes plainForm(const Bytes& file) {
    // A plain file is returned as it is; only the scrambled magic leads to unscrambling into a
    // buffer of the same size.
    if (!hasMagic(headerOf(file), firmware::kScrambledMagic)) return file;
    Bytes work = file;
    Bytes out(file.size());
    firmware::unscramble(work, out, firmware::kFirmwareKey);
    return out;
}

}  // namespace

Result<Bytes> build(const Bytes& image, const BuildOptions& options) {
    // A file without a payload is one no update takes.
    if (image.empty()) return Error{"the image is empty: a firmware file needs at least one byte to carry"};
    if (options.processor.size() > 4) {
        return Error{fmt::format("processor tag \"{}\" is longer than four characters", options.processor)};
    }
    // The seed is stored as four bytes that are summed, so 4 × 255 = 1020 is the largest it can
    // be; a plain build ignores skip and seed.
    if (options.scramble && options.rotationSeed > 4 * 255) {
        return Error{fmt::format("rotation seed {} is above 1020, the most four bytes can sum to", options.rotationSeed)};
    }
    Bytes file(kHeaderBytes + image.size(), 0);
    FIRMWARE_FILE_HEADER header{};
    std::memcpy(header.magic, firmware::kPlainMagic, 4);
    header.family = options.family;
    header.storedChecksum = options.storedChecksum;
    header.minimumVersion = options.minimumVersion;
    std::string tag = options.processor;
    // Shorter tags are padded with spaces, e.g. "PIC" becomes "PIC "; the length check above keeps
    // longer ones out.
    tag.resize(4, ' ');
    std::memcpy(header.processorTag, tag.data(), 4);
    header.variant = options.variant;
    header.imageVersion = options.imageVersion;
    header.startAddress = options.startAddress;
    if (options.scramble) {
        header.skipBytes[0] = options.skip;
        // Fills the four seed bytes greedily: 900 becomes 255, 255, 255, 135, and 0 leaves all
        // four zero. Only the first skip byte is set, so the skip sum inspect reports is the skip
        // itself.
        for (std::uint32_t left = options.rotationSeed, i = 0; i < 4; ++i) {
            const auto part = std::uint8_t(std::min<std::uint32_t>(left, 255));
            header.rotationSeedBytes[i] = part;
            left -= part;
        }
    }
    std::memcpy(file.data(), &header, kHeaderBytes);
    std::copy(image.begin(), image.end(), file.begin() + kHeaderBytes);
    // The balance is written over the plain file before scrambling, while the header still carries
    // the plain magic; the tests see the scrambled result read "FZFG" and pass verify.
    firmware::writeBalance(file);
    if (options.scramble) firmware::scramble(file, firmware::kFirmwareKey);
    return file;
}

std::optional<Error> verify(const Bytes& file, std::optional<std::uint64_t> limit) {
    if (auto error = checkStructure(file)) return error;
    // The balance word makes the file as stored sum to zero, scrambled or
    // not (unscrambling writes a new one, so only the stored file can tell).
    if (const ULONG sum = firmware::wordSum(file); sum != 0) {
        return Error{fmt::format("the checksum fails: the file's words sum to {:#010x}, not 0", sum)};
    }
    // The limit counts the whole file, header included.
    if (limit && file.size() > *limit) {
        return Error{fmt::format("the file is {} bytes, more than the {} bytes the product's flash takes", file.size(),
                                 *limit)};
    }
    return std::nullopt;
}

Result<Inspection> inspect(const Bytes& file, std::optional<std::uint64_t> limit) {
    if (auto error = checkStructure(file)) return *error;
    // The stored header supplies the magic, skip and seed bytes; the other fields come from the
    // plain form, and the sum from the stored file.
    const FIRMWARE_FILE_HEADER stored = headerOf(file);
    const Bytes plain = plainForm(file);
    const FIRMWARE_FILE_HEADER header = headerOf(plain);
    const ULONG sum = firmware::wordSum(file);
    Inspection result;
    // A file that fails its checksum or its limit still gets its full description; only structural
    // errors abort.
    result.valid = sum == 0 && (!limit || file.size() <= *limit);
    std::string& t = result.text;
    t += fmt::format("magic            {}{}\n", printable(stored.magic, 4),
                     hasMagic(stored, firmware::kScrambledMagic) ? " (scrambled payload)" : "");
    t += fmt::format("family           {}\n", header.family);
    t += fmt::format("stored checksum  {:#010x}\n", header.storedChecksum);
    t += fmt::format("minimum version  {:#x}\n", header.minimumVersion);
    t += fmt::format("processor        \"{}\"\n", printable(header.processorTag, 4));
    t += fmt::format("variant          {}\n", header.variant);
    t += fmt::format("image version    {:#x}\n", header.imageVersion);
    t += fmt::format("skip count       {}\n",
                     (stored.skipBytes[0] + stored.skipBytes[1] + stored.skipBytes[2] + stored.skipBytes[3]) % 256);
    t += fmt::format("rotation seed    {}\n", stored.rotationSeedBytes[0] + stored.rotationSeedBytes[1] +
                                                  stored.rotationSeedBytes[2] + stored.rotationSeedBytes[3]);
    t += fmt::format("start address    {:#010x}\n", header.startAddress);
    t += fmt::format("balance          {:#010x}\n", header.balance);
    t += fmt::format("payload          {} bytes\n", file.size() - kHeaderBytes);
    t += fmt::format("checksum         {}\n", sum == 0 ? "good" : fmt::format("fails (sum {:#010x})", sum));
    if (limit) {
        t += fmt::format("fits             {} (limit {} bytes)\n", file.size() <= *limit ? "yes" : "no", *limit);
    }
    return result;
}

Result<Bytes> unscramble(const Bytes& file) {
    if (auto error = checkStructure(file)) return *error;
    if (!hasMagic(headerOf(file), firmware::kScrambledMagic)) {
        return Error{"the file is not scrambled (its magic reads \"FWFG\")"};
    }
    return plainForm(file);
}

std::optional<std::uint64_t> limitForProduct(unsigned productCode) {
    return kx7bulk::FirmwareFileLimitForProduct(productCode);
}

}  // namespace fwtool
