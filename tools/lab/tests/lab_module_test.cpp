// The display module as a person uses it in the lab: `module N` showing the
// link and the data store decoded by tag on a code-18 device, `module N
// read` as a hex dump or into a file, `module N tag read|write|erase` with
// the store kept in the state for the next run, the driver's module result
// codes with their meanings and exit status 2, and bad input refused with a
// message, exit status 1 and nothing lost.
#include <gtest/gtest.h>

#include "tools/lab/module_results.h"
#include "tools/lab/tests/lab_program.h"

namespace {

using namespace lab_program;

class LabModule : public LabCommand {
protected:
    void SetUp() override {
        LabCommand::SetUp();
        const Outcome plugged = run("plug 18");
        ASSERT_EQ(plugged.status, 0) << plugged.out << plugged.err;
    }
    static const json* entry(const json& shown, unsigned tag) {
        for (const json& e : shown["module"]["entries"])
            if (e["tag"] == tag) return &e;
        return nullptr;
    }
};

// A fresh module: its link found at start, its factory store valid, with
// its firmware version and address decoded from their tags.
TEST_F(LabModule, ShowGivesTheLinkAndTheStoreByTag) {
    const json shown = runJson("module 1");
    EXPECT_EQ(shown["status"], 0) << shown.dump(1);
    const json& module = shown["module"];
    EXPECT_EQ(module["clockSelector"], 16);
    EXPECT_EQ(module["bridgeReportsModule"], 1);
    EXPECT_EQ(module["connected"], 0);
    EXPECT_EQ(module["result"], 0x400001);
    EXPECT_EQ(module["bytes"], 4096);
    EXPECT_EQ(module["valid"], true);
    EXPECT_EQ(module["firmwareVersion"], 0x0100);
    EXPECT_TRUE(module["address"].is_string());
    for (unsigned tag : {1u, 2u, 3u, 4u, 5u, 11u, 19u, 100u}) EXPECT_NE(entry(shown, tag), nullptr) << tag;
    EXPECT_FALSE(module.contains("damage"));

    const Outcome human = run("module 1");
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("result       0x400001 success"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("firmware     0x0100 (tag 100)"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("  tag 100  kind   1    2 bytes"), std::string::npos) << human.out;
}

// An entry written in one run is in the store of the next runs; erased,
// it is gone and a read of it says so with exit status 2.
TEST_F(LabModule, TaggedEditsLastAcrossRuns) {
    json written = runJson("module 1 tag write 7 0102030405");
    EXPECT_EQ(written["status"], 0) << written.dump(1);
    EXPECT_EQ(written["module"]["result"], 0x400001);
    EXPECT_EQ(written["module"]["bytesWritten"], 5);

    json back = runJson("module 1 tag read 7");
    EXPECT_EQ(back["module"]["result"], 0x400001);
    EXPECT_EQ(back["module"]["data"], "0102030405");
    EXPECT_EQ(back["module"]["length"], 5);
    EXPECT_EQ(back["module"]["paddedLength"], 8);
    const json shown = runJson("module 1");
    const json* seven = entry(shown, 7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ((*seven)["kind"], 6);

    // A grown entry replaces the old one.
    runJson("module 1 tag write 7 0a0b0c0d0e0f10111213");
    EXPECT_EQ(runJson("module 1 tag read 7")["module"]["data"], "0a0b0c0d0e0f10111213");

    EXPECT_EQ(runJson("module 1 tag erase 7")["module"]["result"], 0x400001);
    const Outcome gone = run("module 1 tag read 7 --json");
    EXPECT_EQ(gone.status, 2) << gone.out;
    const json object = json::parse(gone.out);
    EXPECT_EQ(object["module"]["result"], 0x400036);
    EXPECT_EQ(object["module"]["resultMeaning"], lab::moduleResultMeaning(0x400036));
    const Outcome human = run("module 1 tag read 7");
    EXPECT_NE(human.out.find("result       0x400036 the tag is not in the store"), std::string::npos) << human.out;
}

// The whole store as a hex dump and into a file, the same bytes.
TEST_F(LabModule, ReadGivesTheWholeStore) {
    const json dumped = runJson("module 1 read");
    ASSERT_EQ(dumped["module"]["result"], 0x400001);
    const std::string hex = dumped["module"]["image"];
    ASSERT_EQ(hex.size(), 2 * 4096u);
    EXPECT_EQ(hex.substr(0, 8), "4e564453");  // the factory header

    const Outcome saved = run("module 1 read --out store.bin");
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    EXPECT_NE(saved.out.find("written to store.bin (4096 bytes)"), std::string::npos) << saved.out;
    const std::string bytes = read(dir / "store.bin");
    ASSERT_EQ(bytes.size(), 4096u);
    std::string again;
    for (unsigned char b : bytes) again += fmt::format("{:02x}", b);
    EXPECT_EQ(again, hex);
}

// The driver refuses the fill byte as a tag: a failing request brings back
// its status only (no result record), exit 2.
TEST_F(LabModule, TheDriversRefusalIsItsStatus) {
    const Outcome refused = run("module 1 tag write 255 01 --json");
    EXPECT_EQ(refused.status, 2) << refused.out;
    const json object = json::parse(refused.out);
    EXPECT_EQ(object["module"]["statusName"], "STATUS_INVALID_PARAMETER");
    EXPECT_FALSE(object["module"].contains("result"));
}

TEST_F(LabModule, BadInputGetsAMessageAndExitStatusOneAndLosesNothing) {
    ASSERT_EQ(run("plug 3").status, 0);
    runJson("module 1 tag write 7 aabbccdd");
    fs::create_directories(dir / "folder");
    const std::string before = read(dir / "fsim-lab-state" / "state.json");
    const std::string tooLong(2 * 257, 'a');
    struct Case {
        std::string arguments;
        const char* message;
    };
    for (const Case& c : {
             Case{"module 2", "device 2 is product code 3, which has no display module"},
             Case{"module 2 tag read 1", "device 2 is product code 3, which has no display module"},
             Case{"module 1 tag read 256", "tag 256 is not a number from 0 to 255"},
             Case{"module 1 tag read seven", "tag seven is not a number from 0 to 255"},
             Case{"module 1 tag move 7", "tag operation \"move\" is not read, write or erase"},
             Case{"module 1 tag write 7", "tag write needs its data as bytes in hexadecimal"},
             Case{"module 1 tag write 7 xyz", "tag write needs its data as bytes in hexadecimal"},
             Case{"module 1 tag write 7 " + tooLong, "tag write data of 257 bytes; an entry holds at most 256"},
             Case{"module 1 tag erase 7 00", "tag erase takes no data"},
             Case{"module 1 read --out missing/s.bin", "the folder missing does not exist"},
             Case{"module 1 read --out folder", "--out folder is a folder"},
             Case{"module 9", "no device 9 is plugged"},
         }) {
        SCOPED_TRACE(c.arguments);
        const Outcome human = run(c.arguments);
        EXPECT_EQ(human.status, 1);
        EXPECT_NE(human.err.find(c.message), std::string::npos) << human.err;
        const Outcome outcome = run(c.arguments + " --json");
        EXPECT_EQ(outcome.status, 1);
        const json object = json::parse(outcome.out);
        EXPECT_EQ(object["status"], 1);
        EXPECT_TRUE(object["error"].is_string());
        EXPECT_FALSE(object.contains("module"));
    }
    EXPECT_EQ(read(dir / "fsim-lab-state" / "state.json"), before);
    EXPECT_EQ(runJson("module 1 tag read 7")["module"]["data"], "aabbccdd");
}

// The decoder never reads outside the image, whatever it holds.
TEST(ModuleStoreDecode, DamagedImagesAreReportedNotOverrun) {
    std::vector<UCHAR> image(64, 0xFF);
    image[4] = 1, image[5] = 1, image[6] = 0xF0, image[7] = 0;  // 240 bytes in a 64-byte image
    lab::ModuleStoreView view = lab::decodeModuleStore(image);
    ASSERT_EQ(view.entries.size(), 1u);
    EXPECT_EQ(view.entries[0].data.size(), 56u);
    ASSERT_TRUE(view.damage.has_value());
    EXPECT_NE(view.damage->find("runs past the image end"), std::string::npos);

    image.assign(16, 0xFF);
    image[4] = 2, image[5] = 1, image[6] = 0, image[7] = 0;  // length 0
    view = lab::decodeModuleStore(image);
    EXPECT_TRUE(view.entries.empty());
    EXPECT_NE(view.damage->find("has length 0"), std::string::npos);

    EXPECT_TRUE(lab::decodeModuleStore(std::vector<UCHAR>(3, 0)).entries.empty());
}

}  // namespace
