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

#include "tools/arguments/number_option.h"
#include "tools/fwfile/firmware_file_tool.h"
#include "tools/fwfile/module_file.h"
#include "tools/fwfile/tool_files.h"

namespace {

// Prefixes the message with the path of the input it concerns, as in "fwfile: app.fw: bad magic
// ...".
int fail(const std::string& path, const fwtool::Error& error) {
    fmt::print(stderr, "fwfile: {}: {}\n", path, error.message);
    return 1;
}

// Used for messages from the tool-file helpers, which name the file themselves (the tests expect
// "cannot read missing.fw").
int failFile(const fwtool::Error& error) {
    fmt::print(stderr, "fwfile: {}\n", error.message);
    return 1;
}

// Turns a failed write into exit status 1 and a successful one into 0.
int written(const std::string& path, const fwtool::Bytes& bytes) {
    if (auto error = fwtool::writeToolFile(path, bytes)) return failFile(*error);
    return 0;
}

constexpr const char* kCommands = "build, module, inspect, verify or unscramble";

}  // namespace

// Parses the command line, resolves --product to a flash limit, then runs the one parsed command;
// the exit status is 0 on success and 1 on every error, including command lines that cannot be
// read.
int main(int argc, char** argv) {
    CLI::App app{"Builds, inspects, verifies and unscrambles firmware files."};
    // Exactly one subcommand is parsed. This lets the subcommands share image, out, input, limit
    // and product below. It also lets the code after parsing fall through to unscramble once the
    // others are ruled out.
    app.require_subcommand(1);

    fwtool::BuildOptions options;
    std::string image, out, input;
    // --limit and --product of inspect and verify both land in these; product is turned into a
    // limit after parsing.
    std::optional<std::uint64_t> limit;
    std::optional<unsigned> product;
    CLI::App* build = app.add_subcommand("build", "make a firmware file from a raw image");
    build->add_option("--image", image, "the raw image")->required();
    build->add_option("--out", out, "the file to write")->required();
    toolargs::addNumberOption(*build, "--family", options.family, "family number")->required();
    build->add_option("--processor", options.processor, "processor tag, up to four characters")->required();
    toolargs::addNumberOption(*build, "--variant", options.variant, "variant within the family");
    toolargs::addNumberOption(*build, "--version", options.imageVersion, "image version");
    toolargs::addNumberOption(*build, "--minimum-version", options.minimumVersion, "oldest image an update accepts");
    toolargs::addNumberOption(*build, "--start-address", options.startAddress, "image start address");
    toolargs::addNumberOption(*build, "--checksum", options.storedChecksum, "checksum value a classic update stores");
    CLI::Option* scramble = build->add_flag("--scramble", options.scramble, "scramble the payload");
    // A number, read as one: a single digit is that digit, not its character.
    unsigned skip = 0;
    // Read into an unsigned and range-checked before being narrowed into the one-byte
    // BuildOptions::skip after parsing; needs(scramble) makes a skip without --scramble a parse
    // error rather than a dropped option.
    toolargs::addNumberOption(*build, "--skip", skip, "keystream values to skip, 0 to 255 (with --scramble)", 0, 255)
        ->check(CLI::Range(0, 255))
        ->needs(scramble);
    toolargs::addNumberOption(*build, "--seed", options.rotationSeed, "rotation seed, 0 to 1020 (with --scramble)", 0,
                              1020)
        ->check(CLI::Range(0, 1020))
        ->needs(scramble);

    // The module command takes no skip or seed, so a scrambled module file keeps the zero skip and
    // seed of a default BuildOptions.
    unsigned moduleProduct = 0;
    unsigned moduleClock = 0;
    std::uint32_t moduleVersion = 0;
    bool moduleScramble = false;
    CLI::App* module = app.add_subcommand("module", "make a display-module firmware file from a raw image");
    module->add_option("--image", image, "the raw image")->required();
    module->add_option("--out", out, "the file to write")->required();
    toolargs::addNumberOption(*module, "--product", moduleProduct, "the module product's code: 18, 29 or 30")->required();
    toolargs::addNumberOption(*module, "--clock", moduleClock, "the module's clock selector: 16 or 32")->required();
    toolargs::addNumberOption(*module, "--version", moduleVersion, "image version (recorded in the module's data store)");
    module->add_flag("--scramble", moduleScramble, "scramble the payload");

    CLI::App* inspect = app.add_subcommand("inspect", "print every header field and the checksum verdict");
    inspect->add_option("file", input, "the firmware file")->required();
    CLI::Option* inspectLimit =
        toolargs::addNumberOption(*inspect, "--limit", limit, "the most bytes the product's flash takes (file bytes)");
    // Either --product or --limit, not both: a product code is resolved to its flash limit after
    // parsing.
    toolargs::addNumberOption(*inspect, "--product", product, "the product code whose flash the file must fit")
        ->excludes(inspectLimit);

    CLI::App* verify = app.add_subcommand("verify", "check the header, the checksum and the size");
    verify->add_option("file", input, "the firmware file")->required();
    CLI::Option* verifyLimit =
        toolargs::addNumberOption(*verify, "--limit", limit, "the most bytes the product's flash takes (file bytes)");
    toolargs::addNumberOption(*verify, "--product", product, "the product code whose flash the file must fit")
        ->excludes(verifyLimit);

    CLI::App* unscramble = app.add_subcommand("unscramble", "write the plain form of a scrambled file");
    unscramble->add_option("file", input, "the scrambled file")->required();
    unscramble->add_option("--out", out, "the file to write")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help exits with 0; every command line that cannot be read with 1,
        // as every other bad input does. A first word that is no command
        // says so.
        if (error.get_exit_code() != 0 && app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
            // A first argument starting with '-' (such as --help or an unknown option) is left to
            // CLI11's own message; for "frobnicate" the tests expect CLI11's "A subcommand is
            // required" in the text printed here.
            fmt::print(stderr, "fwfile: {}: \"{}\" is not a command ({})\n", error.what(), argv[1], kCommands);
            return 1;
        }
        // app.exit prints CLI11's message and returns its code; any nonzero code is mapped to 1.
        return app.exit(error) == 0 ? 0 : 1;
    }
    // Resolved before any file is read, so an unknown code such as 99 fails without touching the
    // input.
    if (product) {
        limit = fwtool::limitForProduct(*product);
        if (!limit) {
            fmt::print(stderr, "fwfile: product code {} is not one of the bulk driver's products (1 to 31)\n", *product);
            return 1;
        }
    }

    if (build->parsed()) {
        // The Range check keeps skip within 0 to 255, so the narrowing cast loses nothing.
        options.skip = std::uint8_t(skip);
        // A person's file needs a processor tag (the lab's demo files are
        // made without one, through fwtool::build itself).
        if (options.processor.find_first_not_of(' ') == std::string::npos) {
            fmt::print(stderr, "fwfile: the processor tag is empty: give one to four characters\n");
            return 1;
        }
        // Options are checked before the image is read, and build's own errors carry the image
        // path; nothing is written unless build succeeds.
        auto bytes = fwtool::readToolFile(image);
        if (auto* error = std::get_if<fwtool::Error>(&bytes)) return failFile(*error);
        auto made = fwtool::build(std::get<fwtool::Bytes>(bytes), options);
        if (auto* error = std::get_if<fwtool::Error>(&made)) return fail(image, *error);
        return written(out, std::get<fwtool::Bytes>(made));
    }
    if (module->parsed()) {
        // Family, tag, variant, version and start address come from moduleBuildOptions; only the
        // scramble flag is added to them.
        auto chosen = fwtool::moduleBuildOptions(moduleProduct, moduleClock, moduleVersion);
        if (auto* error = std::get_if<fwtool::Error>(&chosen)) return fail(image, *error);
        fwtool::BuildOptions moduleOptions = std::get<fwtool::BuildOptions>(chosen);
        moduleOptions.scramble = moduleScramble;
        auto bytes = fwtool::readToolFile(image);
        if (auto* error = std::get_if<fwtool::Error>(&bytes)) return failFile(*error);
        auto made = fwtool::build(std::get<fwtool::Bytes>(bytes), moduleOptions);
        if (auto* error = std::get_if<fwtool::Error>(&made)) return fail(image, *error);
        return written(out, std::get<fwtool::Bytes>(made));
    }
    // Only inspect, verify and unscramble remain, and each needs the input file read first.
    auto read = fwtool::readToolFile(input);
    if (auto* error = std::get_if<fwtool::Error>(&read)) return failFile(*error);
    const fwtool::Bytes& bytes = std::get<fwtool::Bytes>(read);
    if (inspect->parsed()) {
        auto result = fwtool::inspect(bytes, limit);
        if (auto* error = std::get_if<fwtool::Error>(&result)) return fail(input, *error);
        const auto& inspection = std::get<fwtool::Inspection>(result);
        fmt::print("{}", inspection.text);
        // inspect prints its description even for a failing file, then signals failure through the
        // exit status.
        return inspection.valid ? 0 : 1;
    }
    if (verify->parsed()) {
        if (auto error = fwtool::verify(bytes, limit)) return fail(input, *error);
        fmt::print("{}: good\n", input);
        return 0;
    }
    // Reaching this point means unscramble was the parsed subcommand.
    auto plain = fwtool::unscramble(bytes);
    if (auto* error = std::get_if<fwtool::Error>(&plain)) return fail(input, *error);
    return written(out, std::get<fwtool::Bytes>(plain));
}
