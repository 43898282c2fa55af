// The lab's state file: what is written reads back the same (long memory
// runs through binary files, left-over files removed), and a damaged,
// foreign or newer file is refused with a message naming what is wrong,
// never taken in part and never overwritten.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tools/lab/state_file.h"

namespace {

namespace fs = std::filesystem;
using lab::DeviceRecord;
using lab::LabState;
using lab::MemorySpan;
using lab::SavedEvent;

// Each test gets its own folder in the temp directory, named after the test and the process id, so
// tests and concurrent runs never share state files; it is emptied before and removed after the
// test.
class StateFile : public ::testing::Test {
protected:
    // The folder is cleared first so that the "nothing saved yet" check in the first test finds no
    // state left by an earlier run.
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 fmt::format("lab-state-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Lists the file names in the memory subfolder in directory order, which is unspecified, so
    // callers that compare lists sort them first. The directory_iterator constructor throws if the
    // folder is absent, so an empty result shows the writer keeps the folder even when no file is
    // left in it.
    std::vector<std::string> memoryFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder / lab::kMemoryFolderName)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Creates the parent folders and writes in binary mode, so the bytes land unchanged and
    // compare exactly against readText.
    void writeText(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
    std::string readText(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Exercises both storage paths and the edges the damage cases edit: the writer turns classic's
    // serial into 3009609729, family sits on port 8 with id 5, nextDeviceId is 7, and sector 0x3FF
    // is written as 1023.
    static LabState sample() {
        LabState state;
        state.runs = 4;
        state.nextDeviceId = 7;
        state.registryJson = R"({"keys":[],"name":"REGISTRY"})";  // as nlohmann writes it: keys sorted
        DeviceRecord classic{1, 3, 0xB363, 0xB3630001, {1, {}, 1}, 0x0105, 0x0100, {}, {}, {}, {}};
        // A 4-byte run is short enough to stay inline as the hex text "01020304". The 3000-byte
        // run that follows goes to a memory file.
        classic.memory.push_back(MemorySpan{0, 0x8003, {1, 2, 3, 4}});
        std::vector<UCHAR> image(3000);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = UCHAR(i * 7);
        classic.memory.push_back(MemorySpan{0, 0x1000, image});
        DeviceRecord family{5, 23, 0xB36F, 0xFFFFFFFF, {1, {}, 8}, 0x0102, 0x0203, {}, {}, {}, {}};
        // One byte over the inline limit, the shortest run that is moved to a file; the count at
        // the first save calls it 257 bytes.
        family.memory.push_back(MemorySpan{1, 0x3F00, std::vector<UCHAR>(lab::kInlineMemoryBytes + 1, 0x5A)});
        // A one-byte run at the top of the 32-bit address range must read back with its address
        // unchanged.
        family.memory.push_back(MemorySpan{0, 0xFFFFFFFF, {0xEE}});
        // Sector 1023 carries 3 bytes inline. The 4096-byte sector after it is stored in a file.
        family.sectors.push_back(lab::SavedSector{0x3FF, {7, 0, 9}});
        family.sectors.push_back(lab::SavedSector{2, std::vector<UCHAR>(4096, 0xA5)});
        // A display module's flash: a short run inline, its store in a file.
        DeviceRecord module{6, 18, 0x1000, 0x10000006, {1, {}, 2}, 0x0102, 0x0203, {}, {}, {}, {}};
        module.moduleFlash.push_back(MemorySpan{0, 0x1100, {0x11, 0x22}});
        module.moduleFlash.push_back(MemorySpan{0, 0, std::vector<UCHAR>(4096, 0x3C)});
        // An ST bootloader chip: its DFU product's name.
        DeviceRecord chip{3, 24, 0xDF11, 0, {1, {}, 3}, 0, 0, {}, {}, {}, "sidestick-1"};
        // Set after construction because the brace list does not reach the kind; the other three
        // devices keep the default.
        chip.kind = lab::DeviceKind::Dfu;
        state.devices = {classic, family, module, chip};
        // The source holds backslashes and ampersands, which the JSON text must escape and restore
        // exactly.
        state.events.push_back(SavedEvent{2, "plug", 1500000, "USB\\VID_3A9C&PID_B363\\5&1&0&1", 0x40070001,
                                          "StartDevice succeeded for device X, Results:Code:0."});
        return state;
    }

    fs::path folder;
};

TEST_F(StateFile, ReadsBackWhatWasWrittenWithLongRunsInBinaryFiles) {
    // The folder does not exist yet, and readState answers an empty optional rather than throwing.
    EXPECT_EQ(lab::readState(folder), std::nullopt);  // nothing saved yet

    const LabState state = sample();
    lab::writeState(folder, state);
    // The 4-, 1-, 3- and 2-byte runs stay inline, so only the four long ones take files.
    EXPECT_EQ(memoryFiles().size(), 4u);  // the 3000-byte and the 257-byte runs, the 4096-byte sector and store
    const auto back = lab::readState(folder);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, state);

    // A second save replaces the files; the ones no state names any more go.
    LabState smaller = state;
    // Only classic is kept, and dropping its last run removes the 3000-byte one. The remaining
    // 4-byte run is inline, so no memory file stays named.
    smaller.devices.resize(1);
    smaller.devices[0].memory.pop_back();
    lab::writeState(folder, smaller);
    EXPECT_TRUE(memoryFiles().empty());
    EXPECT_EQ(lab::readState(folder), smaller);
}

TEST_F(StateFile, KeepsTheNewestEventsOnly) {
    LabState state = sample();
    state.events.clear();
    // Five more events than the limit: the writer keeps the last kMaxSavedEvents, so "entry 0" to
    // "entry 4" are dropped and "entry 5" comes first.
    for (unsigned i = 0; i < lab::kMaxSavedEvents + 5; ++i) {
        state.events.push_back(SavedEvent{i, "devices", i, "source", 0x40070001, fmt::format("entry {}", i)});
    }
    lab::writeState(folder, state);
    const auto back = lab::readState(folder);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->events.size(), lab::kMaxSavedEvents);
    EXPECT_EQ(back->events.front().text, "entry 5");
    EXPECT_EQ(back->events.back().text, fmt::format("entry {}", lab::kMaxSavedEvents + 4));
}

// One good file, edited into each kind of damage.
TEST_F(StateFile, DamagedForeignAndNewerFilesAreRefusedAndLeftAsTheyAre) {
    lab::writeState(folder, sample());
    const fs::path file = folder / lab::kStateFileName;
    const std::string good = readText(file);
    // Any memory file name serves, since the cases only replace it inside the state text.
    const std::string binary = memoryFiles().front();

    // Replaces the first occurrence only, so each pattern must first appear where the case means
    // it; the EXPECT_NE catches a writer whose output no longer holds the pattern. Without it, the
    // case would quietly test the undamaged file.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // Several patterns depend on the writer putting a space after each colon. "\"serial\":
    // 4294967295" is family's 0xFFFFFFFF serial, which the "two devices, one serial" case replaces
    // with classic's.
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2), "not JSON"},
        {"not an object", "[1, 2]", "not a lab state file"},
        {"another program's JSON", R"({"name": "REGISTRY"})", "not a lab state file"},
        {"another format", edited("\"fsim-lab-state\"", "\"fsim-other\""), "not a lab state file"},
        {"newer", edited("\"version\": 1", "\"version\": 7"), "written by a newer lab (version 7"},
        {"older", edited("\"version\": 1", "\"version\": 0"), "version 0 is not one this lab reads"},
        {"version as text", edited("\"version\": 1", "\"version\": \"1\""), "state.version: expected a number"},
        {"no devices", edited("\"devices\"", "\"gadgets\""), "\"devices\" is missing"},
        {"serial negative", edited("\"serial\": 3009609729", "\"serial\": -1"), "devices[0].serial: expected a number"},
        {"serial too wide", edited("\"serial\": 3009609729", "\"serial\": 4294967296"), "devices[0].serial: 4294967296 is above"},
        {"port 9", edited("\"port\": 8", "\"port\": 9"), "devices[1].port: 9 is above the largest allowed, 8"},
        {"port 0", edited("\"port\": 8", "\"port\": 0"), "devices[1].port: 0 is not a port"},
        {"one port twice", edited("\"port\": 8", "\"port\": 1"), "port 1 is taken by another device"},
        {"one id twice", edited("\"id\": 5", "\"id\": 1"), "device 1 appears twice"},
        {"id not below next", edited("\"nextDeviceId\": 7", "\"nextDeviceId\": 6"), "is not below nextDeviceId"},
        {"odd hex", edited("\"01020304\"", "\"0102030\""), "devices[0].memory[0].hex: is not an even count"},
        {"processor 10", edited("\"processor\": 1", "\"processor\": 10"), "processor: 10 is above"},
        {"file outside the folder", edited(binary, "../state.json"), "is not a memory file name"},
        {"file missing", edited(binary, "gone.bin"), "cannot be read"},
        {"file of another length", edited("\"length\": 3000", "\"length\": 2999"), "not the 2999 the state names"},
        {"one sector twice", edited("\"sector\": 1023", "\"sector\": 2"), "devices[1].sectors[1].sector: sector 2 appears twice"},
        {"sector past 16 bits", edited("\"sector\": 1023", "\"sector\": 65536"), "sectors[0].sector: 65536 is above"},
        {"registry not an object", edited("\"registry\": {", "\"registry\": 5, \"old\": {"), "registry: expected an object"},
        {"two devices, one serial", edited("\"serial\": 4294967295", "\"serial\": 3009609729"),
         "devices[1].serial: serial number 0xB3630001 is another device's"},
        {"checksum not text", edited("\"fnv1a64\": \"", "\"fnv1a64\": 5, \"old\": \""), "fnv1a64: expected a string"},
        {"quadrants on a bulk device", edited("\"sectors\"", "\"quadrants\": [1], \"sectors\""),
         "devices[0].quadrants: only a composite flight controller"},
    };
    // Each case must raise StateFileError, not another exception, with the expected words and the
    // state file's full path, and must leave the damaged text in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(file, c.text);
        try {
            lab::readState(folder);
            ADD_FAILURE() << "read without complaint";
        } catch (const lab::StateFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not a StateFileError: " << error.what();
        }
        EXPECT_EQ(readText(file), c.text);  // left as it was
    }
}

// Devices behind hubs and on a second controller: the tree reads back, an
// older file without placements loads onto root ports of the first
// controller, and a tree that cannot be built is refused.
TEST_F(StateFile, TheDeviceTreeReadsBackAndABrokenOneIsRefused) {
    LabState state = sample();
    // Hub 2 sits on root port 4 of controller 1 and has 4 ports. Hub 4 sits on port 4 of hub 2 and
    // has 2 ports, so the path to a device behind it is {4, 4}.
    state.hubs = {lab::HubRecord{2, {1, {}, 4}, 4}, lab::HubRecord{4, {1, {4}, 4}, 2}};
    // The module moves to root port 1 of controller 2. The chip goes to port 2 of hub 4, the last
    // port that hub has.
    state.devices[2].placement = lab::Placement{2, {}, 1};
    state.devices[3].placement = lab::Placement{1, {4, 4}, 2};
    lab::writeState(folder, state);
    EXPECT_EQ(lab::readState(folder), state);

    // As an older lab wrote it.
    {
        const fs::path file = folder / lab::kStateFileName;
        nlohmann::json old = nlohmann::json::parse(readText(file));
        old.erase("hubs");
        for (nlohmann::json& device : old["devices"]) {
            device.erase("controller");
            device.erase("hubPath");
        }
        // With the controller keys gone every device lands on controller 1, where the module's
        // port 1 would clash with classic's. Moving the module to port 2 and the chip to port 3
        // keeps all ports distinct.
        old["devices"][2]["port"] = 2;
        old["devices"][3]["port"] = 3;
        writeText(file, old.dump());
        // value() throws bad_optional_access if the reader finds no state.
        const LabState back = lab::readState(folder).value();
        EXPECT_TRUE(back.hubs.empty());
        for (const DeviceRecord& device : back.devices) {
            EXPECT_EQ(device.placement.controller, 1u);
            EXPECT_TRUE(device.placement.hubPath.empty());
        }
        EXPECT_EQ(back.devices[3].placement.port, 3);
    }

    struct Case {
        const char* what;
        std::function<void(LabState&)> edit;
        const char* message;
    };
    // The messages fix the limits the reader keeps: a hub must be listed after the hub it hangs
    // from, and a root port used by a hub takes no device. Hub ids share the numbering with device
    // ids, and controllers run from 1 to 4.
    const Case cases[] = {
        {"behind a hub that is not there", [](LabState& s) { s.devices[3].placement.hubPath = {4, 3}; },
         "devices[3].hubPath: no hub of the state is on port 4.3"},
        {"past the hub's ports", [](LabState& s) { s.devices[3].placement.port = 3; },
         "devices[3].port: the hub there has 2 ports"},
        {"a hub before its parent", [](LabState& s) { std::swap(s.hubs[0], s.hubs[1]); },
         "hubs[0].hubPath: no hub of the state is on root port 4"},
        {"a device on a hub's port", [](LabState& s) { s.devices[0].placement.port = 4; },
         "root port 4 is taken by another device"},
        {"a hub numbered like a device", [](LabState& s) { s.hubs[1].id = 1; }, "hubs[1].id: device 1 appears twice"},
        {"six hubs in a row", [](LabState& s) { s.devices[3].placement.hubPath = {4, 4, 1, 1, 1, 1}; },
         "6 hubs in a row"},
        {"a hub on the fifth tier", [](LabState& s) { s.hubs[1].placement.hubPath = {4, 1, 1, 1, 1}; },
         "5 hubs in a row"},
        {"controller 5", [](LabState& s) { s.devices[0].placement.controller = 5; },
         "devices[0].controller: 5 is above the largest allowed, 4"},
        {"controller 0", [](LabState& s) { s.devices[0].placement.controller = 0; }, "numbered from 1"},
        {"a hub port past 15", [](LabState& s) { s.hubs[1].placement.port = 16; }, "hubs[1].port: 16 is above"},
        {"a hub without ports", [](LabState& s) { s.hubs[1].ports = 0; }, "a hub has at least one port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy of the good state, so only one rule is broken at a time.
        LabState damaged = state;
        c.edit(damaged);
        // The writer reads a new state back before it replaces the old one,
        // so the reader's refusal comes from the write.
        try {
            lab::writeState(folder, damaged);
            ADD_FAILURE() << "written without complaint";
        } catch (const lab::StateFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A memory file changed after it was written is refused, naming it, rather
// than loaded as the device's flash; a state written before the checksum
// (no "fnv1a64") still loads.
TEST_F(StateFile, ADamagedMemoryFileIsRefusedAndOlderStatesWithoutChecksumsLoad) {
    const LabState state = sample();
    lab::writeState(folder, state);
    const fs::path file = folder / lab::kStateFileName;
    const std::string good = readText(file);

    std::string withoutChecksums = good;
    // Removes each line holding a "fnv1a64" key, from the newline before it up to the newline
    // after it. This relies on the writer putting one key per line.
    for (std::size_t at; (at = withoutChecksums.find("\"fnv1a64\"")) != std::string::npos;) {
        const std::size_t lineStart = withoutChecksums.rfind('\n', at);
        const std::size_t lineEnd = withoutChecksums.find('\n', at);
        withoutChecksums.erase(lineStart, lineEnd - lineStart);
    }
    // Fails if the writer wrote no checksums, since the older-state load would then prove nothing.
    ASSERT_NE(withoutChecksums, good);
    writeText(file, withoutChecksums);
    EXPECT_EQ(lab::readState(folder), state);

    writeText(file, good);
    for (const std::string& name : memoryFiles()) {
        const fs::path memoryFile = folder / lab::kMemoryFolderName / name;
        std::string bytes = readText(memoryFile);
        const std::string kept = bytes;
        // Flipping one bit keeps the length, so the length check cannot catch it and only the
        // checksum comparison can.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);  // one bit, the length unchanged
        writeText(memoryFile, bytes);
        try {
            lab::readState(folder);
            ADD_FAILURE() << name << " read without complaint";
        } catch (const lab::StateFileError& error) {
            EXPECT_NE(std::string(error.what()).find(name + " is damaged"), std::string::npos) << error.what();
        }
        // Restores the file before the next one is damaged, so each refusal can name only that
        // file; the final read shows that restoring is enough.
        writeText(memoryFile, kept);
    }
    EXPECT_EQ(lab::readState(folder), state);
}

// A state the next run could not read is not written, and the one before
// stays: a device number at the counter's limit, two devices on one serial.
TEST_F(StateFile, AStateThatWouldNotReadBackIsNotWritten) {
    const LabState state = sample();
    lab::writeState(folder, state);
    const std::string before = readText(folder / lab::kStateFileName);
    auto sortedFiles = [this] {
        std::vector<std::string> names = memoryFiles();
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> filesBefore = sortedFiles();

    LabState wrapped = state;
    // Zero cannot be above any device id, so the "id not below nextDeviceId" rule fails.
    wrapped.nextDeviceId = 0;  // one past the largest, wrapped
    LabState twins = state;
    twins.devices[1].serial = twins.devices[0].serial;
    // For each state that cannot be read back, the write throws, the state file keeps its old
    // bytes and the memory files are the same set as before. The old state also still reads back
    // whole.
    for (const LabState& bad : {wrapped, twins}) {
        EXPECT_THROW(lab::writeState(folder, bad), lab::StateFileError);
        EXPECT_EQ(readText(folder / lab::kStateFileName), before);
        EXPECT_EQ(sortedFiles(), filesBefore);  // the new memory files went again
        EXPECT_EQ(lab::readState(folder), state);
    }
}

TEST_F(StateFile, AFolderThatIsAFileCannotBeWritten) {
    // The folder path is made an ordinary file. The writer must report this as a StateFileError,
    // not another exception, and leave the file's text alone.
    writeText(folder, "not a folder");
    EXPECT_THROW(lab::writeState(folder, sample()), lab::StateFileError);
    EXPECT_EQ(readText(folder), "not a folder");
}

}  // namespace
