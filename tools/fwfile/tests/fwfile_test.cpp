// The firmware-file tool as its users run it: a file built from an image,
// scrambled or not, inspected, verified and unscrambled back; and what it
// says, with a failing exit status, about files that are wrong.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "kx7bulk/firmware_format/firmware_header.h"
#include "tools/fwfile/firmware_file_tool.h"

namespace {

// status is the program's exit code, or -1 when it could not be started or did not exit normally.
struct Outcome {
    int status;
    std::string output;  // stdout and stderr
};

class FwfileTool : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory per test name and process id keeps concurrent runs apart; TearDown removes
        // it.
        dir = std::filesystem::temp_directory_path() /
              fmt::format("fwfile-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        std::filesystem::create_directories(dir);
        // 1001 bytes, not a multiple of four, from a fixed seed, so every run builds the same
        // image.
        image.resize(1001);
        std::mt19937 random(3);
        for (auto& b : image) b = static_cast<unsigned char>(random());
        write("app.bin", image);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    Outcome run(const std::string& arguments) {
        // Runs the built program (FWFILE_PROGRAM) in the test directory with stderr merged into
        // stdout, so relative names such as app.bin resolve there and every message is captured.
        const std::string command = fmt::format("cd '{}' && '{}' {} 2>&1", dir.string(), FWFILE_PROGRAM, arguments);
        Outcome result{-1, {}};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) result.output += buffer;
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
    void write(const std::string& name, const fwtool::Bytes& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fwtool::Bytes read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return fwtool::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir;
    fwtool::Bytes image;
};

// The common build command; each test appends its own --out and options.
const char* kBuild = "build --image app.bin --family 8 --processor LPC1 --variant 3 --version 0x10203 "
                     "--start-address 0x8000";

// Builds the same image plain and scrambled, then checks each command on both: the payload, the
// header fields inspect reports, verify's verdict and the unscrambled round trip.
TEST_F(FwfileTool, BuildsInspectsVerifiesAndUnscramblesBackToThePlainFile) {
    ASSERT_EQ(run(fmt::format("{} --out plain.fw", kBuild)).status, 0);
    ASSERT_EQ(run(fmt::format("{} --scramble --skip 77 --seed 900 --out scrambled.fw", kBuild)).status, 0);
    const fwtool::Bytes plain = read("plain.fw");
    const fwtool::Bytes scrambled = read("scrambled.fw");
    // 128 bytes of header precede the payload, which a plain file carries unchanged.
    ASSERT_EQ(plain.size(), 128u + image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), plain.begin() + 128));
    EXPECT_EQ(firmware::wordSum(plain), 0u);
    EXPECT_EQ(std::string(scrambled.begin(), scrambled.begin() + 4), "FZFG");
    EXPECT_FALSE(std::equal(image.begin(), image.end(), scrambled.begin() + 128));

    // The file is 128 + 1001 = 1129 bytes, under the limit of 2000, so fits reads yes.
    Outcome inspected = run("inspect scrambled.fw --limit 2000");
    EXPECT_EQ(inspected.status, 0) << inspected.output;
    // The skip and seed lines come from the stored header: 77 sits in one skip byte, and 900 is
    // split into 255, 255, 255 and 135.
    for (const char* line : {"FZFG (scrambled payload)", "family           8", "processor        \"LPC1\"",
                             "variant          3", "image version    0x10203", "skip count       77",
                             "rotation seed    900", "start address    0x00008000", "payload          1001 bytes",
                             "checksum         good", "fits             yes"}) {
        EXPECT_NE(inspected.output.find(line), std::string::npos) << line << "\n" << inspected.output;
    }
    EXPECT_EQ(run("verify plain.fw").status, 0);
    EXPECT_EQ(run("verify scrambled.fw").status, 0);

    ASSERT_EQ(run("unscramble scrambled.fw --out back.fw").status, 0);
    fwtool::Bytes back = read("back.fw");
    // The same file, but for the skip and seed bytes the scrambled build
    // wrote into its header (and the balance that follows them).
    ASSERT_EQ(back.size(), plain.size());
    EXPECT_TRUE(std::equal(back.begin() + 128, back.end(), plain.begin() + 128));
    EXPECT_EQ(std::string(back.begin(), back.begin() + 4), "FWFG");
    // The unscrambled file carries a balance of its own, so it still sums to zero.
    EXPECT_EQ(firmware::wordSum(back), 0u);
}

// One good file is built and then altered one way at a time, each alteration in its own file, so
// each case meets a single problem.
TEST_F(FwfileTool, WrongFilesGetAMessageAndAFailingStatus) {
    ASSERT_EQ(run(fmt::format("{} --out good.fw", kBuild)).status, 0);
    fwtool::Bytes good = read("good.fw");

    // A 9000-byte image makes a 9128-byte file, beyond product 1's limit of 8320, while the
    // 1129-byte good.fw fits it.
    write("big.bin", fwtool::Bytes(9000, 0x11));
    ASSERT_EQ(run("build --image big.bin --family 2 --processor PIC --out big.fw").status, 0);
    EXPECT_EQ(run("verify good.fw --product 1").status, 0);
    write("truncated.fw", fwtool::Bytes(good.begin(), good.begin() + 100));
    fwtool::Bytes badMagic = good;
    // Changes the second magic byte, so the magic reads "FXFG".
    badMagic[1] = 'X';
    write("magic.fw", badMagic);
    fwtool::Bytes badSum = good;
    // Flipping one payload bit leaves the header intact but makes the word sum nonzero.
    badSum[500] ^= 0x01;
    write("sum.fw", badSum);
    fwtool::Bytes word8 = good;
    // Byte 8 lies in the reserved word that checkStructure requires to be zero.
    word8[8] = 1;
    write("word8.fw", word8);

    struct Case {
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"verify truncated.fw", "the file is truncated: 100 bytes"},
        {"verify magic.fw", "bad magic \"FXFG\""},
        {"verify sum.fw", "the checksum fails"},
        {"verify word8.fw", "the word at offset 8 is 0x1"},
        {"verify good.fw --limit 1000", "more than the 1000 bytes"},
        {"verify big.fw --product 1", "more than the 8320 bytes"},  // 8 KB of flash and the header
        {"verify good.fw --product 99", "product code 99 is not one of"},
        {"inspect truncated.fw", "the file is truncated"},
        {"unscramble good.fw --out x.fw", "the file is not scrambled"},
        {"verify missing.fw", "cannot read missing.fw"},
        {"build --image app.bin --family 8 --processor LPC1X --out x.fw", "longer than four characters"},
        {"frobnicate", "A subcommand is required"},
    };
    // Every case must fail and print its message; "frobnicate" is not a command, so the
    // parse-error path answers it.
    for (const Case& c : cases) {
        Outcome result = run(c.arguments);
        EXPECT_NE(result.status, 0) << c.arguments;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.arguments << "\n" << result.output;
    }
    // A failing checksum still gets a full description from inspect, along with a failing status.
    Outcome inspected = run("inspect sum.fw");
    EXPECT_NE(inspected.status, 0);
    EXPECT_NE(inspected.output.find("checksum         fails"), std::string::npos) << inspected.output;
}

// A module file carries what the module update checks: family 8, the tag
// of the module's clock, the product's variant and the start 0x1100.
TEST_F(FwfileTool, ModuleFilesCarryTheModulesHeaderFields) {
    struct Case {
        const char* arguments;
        const char* tag;
        const char* variant;
    };
    // Products 29 and 30 share variant 7 and product 18 has 2; the tag follows only the clock
    // selector.
    const Case cases[] = {
        {"--product 18 --clock 16", "\"Q90A\"", "variant          2"},
        {"--product 18 --clock 32", "\"Q90B\"", "variant          2"},
        {"--product 29 --clock 16", "\"Q90A\"", "variant          7"},
        {"--product 30 --clock 32 --scramble", "\"Q90B\"", "variant          7"},
    };
    // Each case builds m.fw over the previous one.
    for (const Case& c : cases) {
        ASSERT_EQ(run(fmt::format("module --image app.bin {} --version 0x203 --out m.fw", c.arguments)).status, 0)
            << c.arguments;
        // --product 18 supplies a flash limit for the size check, and every module file of this
        // image must fit it.
        Outcome inspected = run("inspect m.fw --product 18");
        EXPECT_EQ(inspected.status, 0) << inspected.output;
        for (const char* line : {"family           8", c.tag, c.variant, "image version    0x203",
                                 "start address    0x00001100", "checksum         good"}) {
            EXPECT_NE(inspected.output.find(line), std::string::npos) << c.arguments << ": " << line << "\n"
                                                                      << inspected.output;
        }
    }
    // A product without a module and a clock selector other than 16 or 32 are both refused before
    // anything is built.
    for (const auto& [arguments, message] :
         {std::pair{"--product 19 --clock 16", "product code 19 has no display module"},
          std::pair{"--product 18 --clock 20", "clock selector 20 is neither 16 nor 32"}}) {
        Outcome refused = run(fmt::format("module --image app.bin {} --out x.fw", arguments));
        EXPECT_NE(refused.status, 0) << arguments;
        EXPECT_NE(refused.output.find(message), std::string::npos) << refused.output;
    }
}

// The skip count is a number from 0 to 255, as the help says, and like the
// rotation seed it only means something for a scrambled file: without
// --scramble either is refused rather than dropped.
TEST_F(FwfileTool, SkipAndSeedTakeWhatTheHelpSaysAndOnlyWithScramble) {
    // The help text must state the ranges the options enforce.
    const Outcome help = run("build --help");
    EXPECT_NE(help.output.find("keystream values to skip, 0 to 255 (with --scramble)"), std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("rotation seed, 0 to 1020 (with --scramble)"), std::string::npos) << help.output;

    struct Case {
        std::string options;
        std::string says;  // the skip count inspect shows, or the refusal
        bool built;
    };
    // A single digit is a number, not its character, and 0x10 is read as 16; 256, -1, and skip or
    // seed without --scramble are refused.
    const Case cases[] = {
        {"--scramble --skip 7", "skip count       7\n", true},  // a digit is its number, not its character
        {"--scramble --skip 0", "skip count       0\n", true},
        {"--scramble --skip 255", "skip count       255\n", true},
        {"--scramble --skip 0x10", "skip count       16\n", true},
        {"--scramble --skip 256", "--skip: Value 256 not in range 0 to 255", false},
        {"--scramble --skip -1", "--skip", false},
        {"--skip 3", "--skip requires --scramble", false},
        {"--seed 5", "--seed requires --scramble", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Removed before each run so the exists check below sees only what this run wrote.
        std::filesystem::remove(dir / "skip.fw");
        const Outcome built = run(fmt::format("{} {} --out skip.fw", kBuild, c.options));
        if (!c.built) {
            EXPECT_NE(built.status, 0);
            EXPECT_NE(built.output.find(c.says), std::string::npos) << built.output;
            EXPECT_FALSE(std::filesystem::exists(dir / "skip.fw")) << "nothing is written";
            continue;
        }
        ASSERT_EQ(built.status, 0) << built.output;
        // inspect runs without a limit, so only the header fields matter here.
        const Outcome inspected = run("inspect skip.fw");
        EXPECT_NE(inspected.output.find(c.says), std::string::npos) << inspected.output;
        ASSERT_EQ(run("unscramble skip.fw --out back.fw").status, 0);
        const fwtool::Bytes back = read("back.fw");
        ASSERT_EQ(back.size(), 128u + image.size());
        // The payload comes back only if unscramble reads the skip from the file's own header.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin() + 128)) << "unscrambled with its own skip";
    }
}

// The top-level help lists the subcommands and exits with 0.
TEST_F(FwfileTool, HelpNamesTheCommands) {
    Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"build", "inspect", "verify", "unscramble"}) {
        EXPECT_NE(help.output.find(command), std::string::npos) << command;
    }
}

}  // namespace
