// The sector storage as a person uses it in the lab: `sector write` from a
// file and `sector read` as a hex dump or into a file on a code-31 device,
// the data kept in the state for the next run, the driver's result codes
// with their meanings and exit status 2, `show`'s counters by name, and
// bad input refused with a message, exit status 1 and nothing lost.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/lab/sector_results.h"
#include "tools/lab/sector_statistics.h"
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

// Each test starts with a code-31 device plugged as device 1; a later plug gets the next number,
// so "plug 3" becomes device 2, which the refusal cases depend on.
class LabSector : public LabCommand {
protected:
    void SetUp() override {
        // The base SetUp runs first because it creates the fresh folder that run() changes into;
        // otherwise the plug's state would have no folder to land in.
        LabCommand::SetUp();
        const Outcome plugged = run("plug 31");
        ASSERT_EQ(plugged.status, 0) << plugged.out << plugged.err;
    }
    // A file in the test's folder.
    std::string file(const std::string& name, const std::vector<unsigned char>& bytes) {
        // An empty vector gives an empty file, as empty.bin needs; an existing file of that name
        // is overwritten.
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Only the bare name comes back: run() changes into dir first, so the program finds the
        // file by that name.
        return name;
    }
    static std::vector<unsigned char> pattern(std::size_t length, unsigned seed) {
        std::vector<unsigned char> bytes(length);
        // Byte i is (i * 13 + seed) mod 256, so pattern(300, 5) begins 05 12 1f 2c (i = 1: 13 + 5
        // = 18 = 0x12); different seeds give different contents, so a replaced sector can be told
        // apart.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + seed);
        return bytes;
    }
    static std::string hex(const std::vector<unsigned char>& bytes) {
        std::string text;
        // Two lowercase digits per byte, the form the program uses for its JSON "data" field.
        for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
        return text;
    }
};

// What one run writes, the next runs read back: as JSON, as a hex dump and
// into a file. A 300-byte sector goes past what the state keeps inline.
TEST_F(LabSector, AWrittenSectorReadsBackInTheNextRuns) {
    // 300 bytes pass the amount the state keeps inline, so the data must be stored another way and
    // still come back.
    const std::vector<unsigned char> data = pattern(300, 5);
    json written = runJson("sector write 1 17 " + file("data.bin", data));
    EXPECT_EQ(written["command"], "sector");
    EXPECT_EQ(written["sector"]["operation"], "write");
    EXPECT_EQ(written["sector"]["result"], 0x1001);
    EXPECT_EQ(written["sector"]["resultMeaning"], "done");
    EXPECT_EQ(written["sector"]["written"], 300);
    EXPECT_EQ(written["sector"]["deviceStatus"], 1);

    // 0x11 is 17: a sector number in hexadecimal reaches the same sector as the decimal one
    // written above.
    json answer = runJson("sector read 1 0x11 300");
    EXPECT_EQ(answer["sector"]["result"], 0x1001);
    EXPECT_EQ(answer["sector"]["received"], 300);
    EXPECT_EQ(answer["sector"]["data"], hex(data));

    // Past the written bytes the sector holds zeros; another sector, none.
    answer = runJson("sector read 1 17 310");
    // 310 bytes are the 300 written and 10 zero bytes, which show as 20 hex zeros.
    EXPECT_EQ(answer["sector"]["data"], hex(data) + std::string(20, '0'));
    // Sector 18 was never written, so all of its 4 bytes read as zeros.
    answer = runJson("sector read 1 18 4");
    EXPECT_EQ(answer["sector"]["data"], "00000000");

    const Outcome dumped = run("sector read 1 17 32");
    ASSERT_EQ(dumped.status, 0) << dumped.out << dumped.err;
    EXPECT_NE(dumped.out.find("result       0x1001 done"), std::string::npos) << dumped.out;
    // The first dump row is offset 0000 and the first 16 pattern bytes, ending with 15 * 13 + 5 =
    // 200 = 0xc8.
    EXPECT_NE(dumped.out.find("  0000  05 12 1f 2c 39 46 53 60 6d 7a 87 94 a1 ae bb c8"), std::string::npos)
        << dumped.out;

    const Outcome saved = run("sector read 1 17 300 --out back.bin");
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    EXPECT_NE(saved.out.find("written to back.bin (300 bytes)"), std::string::npos) << saved.out;
    // read() returns the file's raw bytes as a string, so the vector is turned into a string to
    // compare.
    EXPECT_EQ(read(dir / "back.bin"), std::string(data.begin(), data.end()));

    // A second write of the same sector replaces it.
    const std::vector<unsigned char> shorter = pattern(8, 99);
    // pattern(8, 99) starts with 0x63, unlike the old 0x05, so reading 8 bytes back proves the new
    // data replaced the old.
    runJson("sector write 1 17 " + file("short.bin", shorter));
    answer = runJson("sector read 1 17 8");
    EXPECT_EQ(answer["sector"]["data"], hex(shorter));
}

// Results other than "done" are the driver's answer: printed with their
// meaning, exit status 2.
TEST_F(LabSector, TheDriversRefusalsAreItsResultCodesWithExitStatusTwo) {
    // A one-byte file gets through the lab's own input checks, so the write reaches the driver and
    // only its result code refuses it.
    file("one.bin", {1});
    struct Case {
        const char* arguments;
        unsigned result;
        const char* meaning;
    };
    // Both sector numbers are valid numbers that the driver rejects; exit status 2 marks a refusal
    // by the driver, while 1 is kept for bad input.
    for (const Case& c : {Case{"sector read 1 1024 16", 0x1016, "read sector number above the maximum"},
                          Case{"sector write 1 70000 one.bin", 0x1006, "write sector number above the maximum"}}) {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = run(std::string(c.arguments) + " --json");
        EXPECT_EQ(outcome.status, 2) << outcome.out << outcome.err;
        const json object = json::parse(outcome.out);
        EXPECT_EQ(object["status"], 2);
        EXPECT_EQ(object["sector"]["result"], c.result);
        EXPECT_EQ(object["sector"]["resultMeaning"], c.meaning);
        // A refused request carries no data field.
        EXPECT_FALSE(object["sector"].contains("data"));

        const Outcome human = run(c.arguments);
        EXPECT_EQ(human.status, 2);
        // The human line prints the code as 0x with at least four uppercase hex digits, e.g.
        // 0x1016.
        EXPECT_NE(human.out.find(fmt::format("result       0x{:04X} {}", c.result, c.meaning)), std::string::npos)
            << human.out;
    }
}

TEST_F(LabSector, BadInputGetsAMessageAndExitStatusOneAndLosesNothing) {
    // Device 2, product code 3, keeps no sectors and is the target of the first two cases.
    ASSERT_EQ(run("plug 3").status, 0);
    // Sector 3 is written before the snapshot, so the last check shows that none of the refused
    // commands changed it.
    runJson("sector write 1 3 " + file("kept.bin", pattern(40, 1)));
    file("empty.bin", {});
    // 4097 is one above the device's 4096-byte sector; 16385 is one above the 16384 bytes a
    // request holds.
    file("sector.bin", pattern(4097, 2));    // above the device's 4096
    file("record.bin", pattern(16385, 3));   // above what the request holds
    fs::create_directories(dir / "folder");
    // The snapshot is taken after all setup, so any later change to the state comes from a refused
    // command.
    const std::string before = read(dir / "fsim-lab-state" / "state.json");
    struct Case {
        const char* arguments;
        const char* message;
    };
    for (const Case& c : {
             Case{"sector read 2 3 16", "device 2 is product code 3, which keeps no sectors"},
             Case{"sector write 2 3 kept.bin", "device 2 is product code 3, which keeps no sectors"},
             Case{"sector read 1 three 16", "sector three is not a number"},
             Case{"sector write 1 -1 kept.bin", "sector -1 is not a number"},
             Case{"sector read 1 3 many", "length many is not a number of bytes"},
             Case{"sector read 1 3 0", "length 0: a sector read needs at least one byte"},
             Case{"sector read 1 3 4097", "4097 bytes is above device 1's largest sector length, 4096 bytes"},
             Case{"sector read 1 3 16385", "length 16385 is above what a sector read returns"},
             Case{"sector read 1 3 16 --out missing/back.bin", "the folder missing does not exist"},
             Case{"sector read 1 3 16 --out folder", "--out folder is a folder"},
             Case{"sector write 1 3 nothing.bin", "nothing.bin is not a file that can be read"},
             Case{"sector write 1 3 empty.bin", "empty.bin is empty"},
             Case{"sector write 1 3 sector.bin", "4097 bytes is above device 1's largest sector length"},
             Case{"sector write 1 3 record.bin", "record.bin has 16385 bytes; a sector write takes at most 16384"},
             Case{"sector read 9 3 16", "no device 9 is plugged"},
         }) {
        SCOPED_TRACE(c.arguments);
        // Each case runs twice, once for a person and once with --json; both must exit 1, and the
        // JSON form must carry an error string and no sector object.
        const Outcome human = run(c.arguments);
        EXPECT_EQ(human.status, 1);
        EXPECT_NE(human.err.find(c.message), std::string::npos) << human.err;
        const Outcome outcome = run(std::string(c.arguments) + " --json");
        EXPECT_EQ(outcome.status, 1);
        const json object = json::parse(outcome.out);
        EXPECT_EQ(object["status"], 1);
        EXPECT_TRUE(object["error"].is_string());
        EXPECT_FALSE(object.contains("sector"));
    }
    // Twice fifteen refused runs leave the state file exactly as it was.
    EXPECT_EQ(read(dir / "fsim-lab-state" / "state.json"), before);
    // The refused --out writes nothing, not even inside a folder that exists.
    EXPECT_FALSE(fs::exists(dir / "folder" / "back.bin"));
    EXPECT_EQ(runJson("sector read 1 3 40")["sector"]["data"], hex(pattern(40, 1)));
}

// show gives the running driver's sector counters by name; a device without
// the sector storage has none.
TEST_F(LabSector, ShowGivesTheSectorCountersByName) {
    const json shown = runJson("show 1");
    ASSERT_TRUE(shown.contains("sectorStatistics")) << shown.dump(1);
    const auto names = lab::sectorCounterNames();
    // A size equal to the names list, with every name a number, means no counter is missing or
    // extra.
    ASSERT_EQ(shown["sectorStatistics"].size(), names.size());
    for (const char* name : names) EXPECT_TRUE(shown["sectorStatistics"][name].is_number()) << name;

    const Outcome human = run("show 1");
    ASSERT_EQ(human.status, 0) << human.err;
    const std::size_t title = human.out.find("Sector statistics (0x2220B4");
    ASSERT_NE(title, std::string::npos) << human.out;
    // The title must come before the first counter line, so the counters are printed under it.
    EXPECT_LT(title, human.out.find("  numQueuedWr          0"));

    ASSERT_EQ(run("plug 3").status, 0);
    // Device 2 is code 3, and its show has no sectorStatistics key at all.
    EXPECT_FALSE(runJson("show 2").contains("sectorStatistics"));
}

// The 32 words are printed in the driver's order, each under its name.
TEST(SectorStatisticsText, EachWordUnderItsName) {
    lab::SectorStatistics statistics;
    statistics.status = STATUS_SUCCESS;
    // The information field is set to the full statistics size, and the counters are present, so
    // printing treats this as a complete answer.
    statistics.information = kx7bulk::sector::kSectorStatisticsBytes;
    statistics.counters.emplace();
    // Value 100 + i shows each counter's index: numQReadRequests at 118 is index 18, and
    // badStateRec at 131 is index 31, the last of 32.
    for (ULONG i = 0; i < statistics.counters->size(); ++i) (*statistics.counters)[i] = 100 + i;
    std::ostringstream out;
    nlohmann::json result;
    lab::printSectorStatistics(out, result, statistics);
    EXPECT_EQ(result["numQueuedWr"], 100);
    EXPECT_EQ(result["numSucWr"], 101);
    EXPECT_EQ(result["numQReadRequests"], 118);
    EXPECT_EQ(result["numGoodReads"], 126);
    EXPECT_EQ(result["badStateRec"], 131);
    const std::string text = out.str();
    // Names are padded to one column, and consecutive lines check the printing order.
    EXPECT_NE(text.find("  numQueuedWr          100\n  numSucWr             101\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  numDevMisSecNum      130\n  badStateRec          131\n"), std::string::npos) << text;

    // Without counters, only the status name is printed, both in the JSON and in the text.
    lab::SectorStatistics refused;
    refused.status = STATUS_INVALID_DEVICE_REQUEST;
    nlohmann::json answer;
    std::ostringstream line;
    lab::printSectorStatistics(line, answer, refused);
    EXPECT_EQ(answer["statusName"], "STATUS_INVALID_DEVICE_REQUEST");
    EXPECT_NE(line.str().find("the driver gives none: STATUS_INVALID_DEVICE_REQUEST"), std::string::npos);
}

TEST(SectorResultText, EveryCodeTheDriverGivesHasAMeaning) {
    // Codes 0x1000 to 0x1019 are 26 in all; comparing the two bools checks both ways that only
    // 0x1005 and 0x1014 lack a meaning.
    for (ULONG code = 0x1000; code <= 0x1019; ++code) {
        const bool unused = code == 0x1005 || code == 0x1014;
        EXPECT_EQ(lab::sectorResultMeaning(code) == "unknown result code", unused) << std::hex << code;
    }
    EXPECT_EQ(lab::sectorResultMeaning(0x1001), "done");
    EXPECT_EQ(lab::sectorResultMeaning(0x1002), "write step time-out");
    // 0x1020 lies past the checked range and also gets the unknown text.
    EXPECT_EQ(lab::sectorResultMeaning(0x1020), "unknown result code");
}

}  // namespace
