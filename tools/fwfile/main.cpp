// fwfile: builds, inspects, verifies and unscrambles firmware files.
//
//   fwfile build --image app.bin --family 8 --processor LPC1 --variant 3
//                --version 0x10203 --out app.fw [--scramble [--skip N] [--seed N]]
//   fwfile module --image app.bin --product 18 --clock 16 --version 0x203 --out module.fw [--scramble]
//   fwfile inspect app.fw [--limit BYTES]
//   fwfile verify app.fw [--limit BYTES]
//   fwfile unscramble app.fw --out plain.fw
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/fwfile/firmware_file_tool.h"
#include "tools/fwfile/module_file.h"

namespace {

std::optional<fwtool::Bytes> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fmt::print(stderr, "fwfile: cannot read {}\n", path);
        return std::nullopt;
    }
    return fwtool::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const fwtool::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        fmt::print(stderr, "fwfile: cannot write {}\n", path);
        return false;
    }
    return true;
}

int fail(const std::string& path, const fwtool::Error& error) {
    fmt::print(stderr, "fwfile: {}: {}\n", path, error.message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds, inspects, verifies and unscrambles firmware files."};
    app.require_subcommand(1);

    fwtool::BuildOptions options;
    std::string image, out, input;
    std::optional<std::uint64_t> limit;
    std::optional<unsigned> product;
    CLI::App* build = app.add_subcommand("build", "make a firmware file from a raw image");
    build->add_option("--image", image, "the raw image")->required()->check(CLI::ExistingFile);
    build->add_option("--out", out, "the file to write")->required();
    build->add_option("--family", options.family, "family number")->required();
    build->add_option("--processor", options.processor, "processor tag, up to four characters")->required();
    build->add_option("--variant", options.variant, "variant within the family");
    build->add_option("--version", options.imageVersion, "image version");
    build->add_option("--minimum-version", options.minimumVersion, "oldest image an update accepts");
    build->add_option("--start-address", options.startAddress, "image start address");
    build->add_option("--checksum", options.storedChecksum, "checksum value a classic update stores");
    CLI::Option* scramble = build->add_flag("--scramble", options.scramble, "scramble the payload");
    // A number, read as one: a single digit is that digit, not its character.
    unsigned skip = 0;
    build->add_option("--skip", skip, "keystream values to skip, 0 to 255 (with --scramble)")
        ->check(CLI::Range(0, 255))
        ->needs(scramble);
    build->add_option("--seed", options.rotationSeed, "rotation seed, 0 to 1020 (with --scramble)")
        ->check(CLI::Range(0, 1020))
        ->needs(scramble);

    unsigned moduleProduct = 0;
    unsigned moduleClock = 0;
    std::uint32_t moduleVersion = 0;
    bool moduleScramble = false;
    CLI::App* module = app.add_subcommand("module", "make a display-module firmware file from a raw image");
    module->add_option("--image", image, "the raw image")->required()->check(CLI::ExistingFile);
    module->add_option("--out", out, "the file to write")->required();
    module->add_option("--product", moduleProduct, "the module product's code: 18, 29 or 30")->required();
    module->add_option("--clock", moduleClock, "the module's clock selector: 16 or 32")->required();
    module->add_option("--version", moduleVersion, "image version (recorded in the module's data store)");
    module->add_flag("--scramble", moduleScramble, "scramble the payload");

    CLI::App* inspect = app.add_subcommand("inspect", "print every header field and the checksum verdict");
    inspect->add_option("file", input, "the firmware file")->required();
    inspect->add_option("--limit", limit, "the most bytes the product's flash takes (file bytes)");
    inspect->add_option("--product", product, "the product code whose flash the file must fit")->excludes("--limit");

    CLI::App* verify = app.add_subcommand("verify", "check the header, the checksum and the size");
    verify->add_option("file", input, "the firmware file")->required();
    verify->add_option("--limit", limit, "the most bytes the product's flash takes (file bytes)");
    verify->add_option("--product", product, "the product code whose flash the file must fit")->excludes("--limit");

    CLI::App* unscramble = app.add_subcommand("unscramble", "write the plain form of a scrambled file");
    unscramble->add_option("file", input, "the scrambled file")->required();
    unscramble->add_option("--out", out, "the file to write")->required();

    CLI11_PARSE(app, argc, argv);
    if (product) {
        limit = fwtool::limitForProduct(*product);
        if (!limit) {
            fmt::print(stderr, "fwfile: product code {} is not one of the bulk driver's products (1 to 31)\n", *product);
            return 1;
        }
    }

    if (build->parsed()) {
        options.skip = std::uint8_t(skip);
        auto bytes = readFile(image);
        if (!bytes) return 1;
        auto made = fwtool::build(*bytes, options);
        if (auto* error = std::get_if<fwtool::Error>(&made)) return fail(image, *error);
        return writeFile(out, std::get<fwtool::Bytes>(made)) ? 0 : 1;
    }
    if (module->parsed()) {
        auto chosen = fwtool::moduleBuildOptions(moduleProduct, moduleClock, moduleVersion);
        if (auto* error = std::get_if<fwtool::Error>(&chosen)) return fail(image, *error);
        fwtool::BuildOptions moduleOptions = std::get<fwtool::BuildOptions>(chosen);
        moduleOptions.scramble = moduleScramble;
        auto bytes = readFile(image);
        if (!bytes) return 1;
        auto made = fwtool::build(*bytes, moduleOptions);
        if (auto* error = std::get_if<fwtool::Error>(&made)) return fail(image, *error);
        return writeFile(out, std::get<fwtool::Bytes>(made)) ? 0 : 1;
    }
    auto bytes = readFile(input);
    if (!bytes) return 1;
    if (inspect->parsed()) {
        auto result = fwtool::inspect(*bytes, limit);
        if (auto* error = std::get_if<fwtool::Error>(&result)) return fail(input, *error);
        const auto& inspection = std::get<fwtool::Inspection>(result);
        fmt::print("{}", inspection.text);
        return inspection.valid ? 0 : 1;
    }
    if (verify->parsed()) {
        if (auto error = fwtool::verify(*bytes, limit)) return fail(input, *error);
        fmt::print("{}: good\n", input);
        return 0;
    }
    auto plain = fwtool::unscramble(*bytes);
    if (auto* error = std::get_if<fwtool::Error>(&plain)) return fail(input, *error);
    return writeFile(out, std::get<fwtool::Bytes>(plain)) ? 0 : 1;
}
