// The tools under bad input, as their users meet it: folders and special
// files where a file belongs, files larger than any firmware file, empty
// and odd images, numbers that are negative, overflow or carry junk,
// capture targets that cannot be written, damaged state folders. Each is a
// clear message and exit status 1: never a crash, a hang or a success.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/fwfile/tool_files.h"
#include "tools/lab/state_file.h"

namespace {

namespace fs = std::filesystem;

// The exit status is -1 when popen fails or the shell ends by a signal, so a crash never passes
// the check for status 1. The output merges stdout and stderr in the order they arrive.
struct Outcome {
    int status;
    std::string output;  // stdout and stderr
};

// Each test works in its own temporary folder, named by the test and the process ID, so parallel
// runs and other tests don't share files.
class ToolsUnderBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              fmt::format("bad-input-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        // Clears a folder left behind by an earlier run with the same name and process ID, so the
        // fixture files start fresh.
        fs::remove_all(dir);
        fs::create_directories(dir / "folder");
        write("app.bin", std::string(1001, 'A'));
        write("empty.bin", "");
        // A FIFO with no writer would block a tool that opened it for reading. The tools must
        // refuse it as not a regular file, and the 60-second timeout bounds any hang.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        // Sparse: one byte more than the largest firmware file, no disk used.
        std::ofstream(dir / "huge.fw").close();
        // Extending an empty file fills it with zeros, so the size check can trip without the tool
        // reading the whole file.
        fs::resize_file(dir / "huge.fw", fwtool::largestFirmwareFile() + 1);
    }
    void TearDown() override { fs::remove_all(dir); }

    // `program` with `arguments`, in the test's folder; never waits on a
    // terminal (stdin is empty).
    Outcome run(const char* program, const std::string& arguments) {
        // cd makes relative names such as app.bin and lab resolve in the test's folder, and the
        // tool reports them as given. timeout turns a hang into an exit status other than 1, which
        // fails the case.
        const std::string command =
            fmt::format("cd '{}' && timeout 60 '{}' {} </dev/null 2>&1", dir.string(), program, arguments);
        Outcome result{-1, {}};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
        const int status = pclose(pipe);
        // WEXITSTATUS applies only when the shell exited normally. Otherwise -1 keeps a signal
        // from being read as a status.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file as bytes. A file that cannot be opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    fs::path dir;
};

constexpr const char* kFwfile = FWFILE_PROGRAM;
constexpr const char* kLab = FSIM_LAB_PROGRAM;
// Lacks --image, so each case appends the image it tests after it.
const std::string kBuild = "build --family 8 --processor LPC1 --out x.fw";

// A lab state folder ("lab") holding one bulk controller with a memory run
// long enough to be kept in a memory file; `edit` changes it before it is
// written.
void labState(const fs::path& folder, const std::function<void(lab::LabState&)>& edit) {
    // One run saved, and device number 3 next, so the hand-made twin below can take id 2 without
    // clashing with the counter.
    lab::LabState state;
    state.runs = 1;
    state.nextDeviceId = 3;
    lab::DeviceRecord device;
    device.id = 1;
    device.productCode = 3;
    device.productId = 0xB363;
    device.serial = 0xB3630001;
    device.placement.port = 1;
    device.bootloaderVersion = 0x0105;
    device.firmwareVersion = 0x0100;
    // 600 bytes is more than kInlineMemoryBytes (256), so writeState keeps this run in a file
    // under the memory folder rather than as hex in state.json.
    device.memory.push_back(lab::MemorySpan{0, 0x1000, std::vector<UCHAR>(600, 0x5A)});
    state.devices.push_back(device);
    // The edit runs before writeState, so each case's change is written the same way a real state
    // is.
    edit(state);
    lab::writeState(folder, state);
}

TEST_F(ToolsUnderBadInput, EachIsAClearErrorAndExitOneNeverACrash) {
    // One tool call: the program, its arguments, and a text the output must contain. setUp
    // prepares the test's folder first.
    struct Case {
        const char* program;
        std::string arguments;
        const char* message;                        // a part of what the tool says
        std::function<void(const fs::path&)> setUp;  // given the test's folder; may be empty
    };
    const std::vector<Case> cases = {
        // fwfile: what it reads.
        {kFwfile, "verify folder", "folder is a folder, not a file", {}},
        {kFwfile, "inspect /dev/zero", "/dev/zero is not a regular file", {}},
        {kFwfile, "verify fifo", "fifo is not a regular file", {}},
        {kFwfile, "unscramble /dev/null --out y.fw", "/dev/null is not a regular file", {}},
        {kFwfile, "verify huge.fw", "more than the largest firmware file any product takes", {}},
        {kFwfile, "verify missing.fw", "cannot read missing.fw", {}},
        {kFwfile, kBuild + " --image folder", "folder is a folder", {}},
        {kFwfile, kBuild + " --image /dev/zero", "/dev/zero is not a regular file", {}},
        {kFwfile, kBuild + " --image huge.fw", "more than the largest firmware file", {}},
        {kFwfile, kBuild + " --image empty.bin", "the image is empty", {}},
        {kFwfile, "build --family 8 --processor '' --image app.bin --out x.fw", "the processor tag is empty", {}},
        {kFwfile, "build --family 8 --processor '   ' --image app.bin --out x.fw", "the processor tag is empty", {}},
        {kFwfile, "module --image empty.bin --product 18 --clock 16 --out x.fw", "the image is empty", {}},
        // fwfile: what it writes.
        {kFwfile, "build --family 8 --processor LPC1 --image app.bin --out /dev/full", "cannot write /dev/full", {}},
        {kFwfile, "build --family 8 --processor LPC1 --image app.bin --out nowhere/x.fw", "cannot write nowhere/x.fw",
         {}},
        // fwfile: numbers and commands.
        {kFwfile, "build --family -1 --processor LPC1 --image app.bin --out x.fw", "--family: \"-1\" is not a number", {}},
        {kFwfile, "build --family 4294967296 --processor LPC1 --image app.bin --out x.fw", "--family: \"4294967296\"",
         {}},
        {kFwfile, kBuild + " --image app.bin --version 12x", "--version: \"12x\"", {}},
        {kFwfile, kBuild + " --image app.bin --start-address 0x", "--start-address: \"0x\"", {}},
        {kFwfile, kBuild + " --image app.bin --scramble --seed 1021", "--seed", {}},
        {kFwfile, "verify app.bin --limit 99999999999999999999", "--limit: \"99999999999999999999\"", {}},
        {kFwfile, "verify app.bin --product -3", "--product: \"-3\"", {}},
        {kFwfile, "module --image app.bin --product 18 --clock 1.6 --out x.fw", "--clock: \"1.6\"", {}},
        {kFwfile, "frobnicate app.bin", "\"frobnicate\" is not a command", {}},
        // The lab: numbers.
        {kLab, "--seed -1 devices", "--seed: \"-1\" is not a number", {}},
        {kLab, "--seed 18446744073709551616 devices", "--seed: \"18446744073709551616\"", {}},
        {kLab, "plug 3 --serial -5", "--serial -5 is not a 32-bit number", {}},
        {kLab, "mode 1 -1", "mode: \"-1\" is not a number from 0 to 1", {}},
        {kLab, "mode 1 2", "mode: \"2\" is not a number from 0 to 1", {}},
        {kLab, "hid 1 read --count 4294967296", "--count \"4294967296\" is not a number", {}},
        {kLab, "panel 1 --seconds 5s", "--seconds \"5s\" is not a number", {}},
        {kLab, "sector read 1 -1 16", "sector -1 is not a number", {}},
        {kLab, "plug 99999999999999999999", "99999999999999999999", {}},
        // The lab: capture targets.
        {kLab, "capture /dev/full", "the capture file /dev/full could not be written", {}},
        {kLab, "--capture /dev/full devices", "the capture file /dev/full could not be written", {}},
        {kLab, "capture nowhere/start.pcap", "the capture file nowhere/start.pcap cannot be written", {}},
        {kLab, "capture folder", "the capture file folder cannot be written", {}},
        // The lab: state folders.
        {kLab, "--state /dev/null devices", "is not a folder", {}},
        {kLab, "--state lab devices", "is damaged",
         [](const fs::path& at) {
             // Each memory file keeps its 600-byte length, but its byte at offset 300 changes from
             // 0x5A to 0. The lab must then call the folder damaged instead of loading different
             // memory.
             labState(at / "lab", [](lab::LabState&) {});
             for (const auto& entry : fs::directory_iterator(at / "lab" / lab::kMemoryFolderName)) {
                 std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
                 file.seekp(300);
                 file.put('\x00');
             }
         }},
        {kLab, "--state lab devices", "serial number 0xB3630001 is another device's",
         [](const fs::path& at) {
             labState(at / "lab", [](lab::LabState&) {});
             // Two records of one serial, as only a hand edit makes them.
             std::ifstream in(at / "lab" / lab::kStateFileName);
             nlohmann::json state = nlohmann::json::parse(in);
             // The twin copies device 1 with a new id and port, so its serial 0xB3630001 is the
             // only thing that repeats.
             nlohmann::json twin = state["devices"][0];
             twin["id"] = 2;
             twin["port"] = 2;
             state["devices"].push_back(twin);
             std::ofstream(at / "lab" / lab::kStateFileName) << state.dump();
         }},
        {kLab, "--state lab devices", "has counted 4294967295 runs, the most it can",
         [](const fs::path& at) {
             labState(at / "lab", [](lab::LabState& state) {
                 // At the largest unsigned value, the run counter cannot count another run without
                 // wrapping, and the lab must refuse instead.
                 state.runs = std::numeric_limits<unsigned>::max();
                 state.devices[0].memory.clear();
             });
         }},
        {kLab, "--state lab plug 3", "has given out every device number",
         [](const fs::path& at) {
             labState(at / "lab", [](lab::LabState& state) {
                 // With nextDeviceId at the largest unsigned value, plugging device 3 would need a
                 // number past it.
                 state.nextDeviceId = std::numeric_limits<unsigned>::max();
                 state.devices[0].memory.clear();  // the machine is made: a controller as plugged
             });
         }},
        {kLab, "--state lab devices", "state.json: not a file",
         [](const fs::path& at) { fs::create_directories(at / "lab" / lab::kStateFileName); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Removing the lab folder before each case keeps one case's state from leaking into the
        // next.
        fs::remove_all(dir / "lab");
        if (c.setUp) c.setUp(dir);
        const fs::path stateFile = dir / "lab" / lab::kStateFileName;
        // Snapshots the state file only when it is a regular file. For the FIFO-free /dev/null and
        // folder cases it is empty, and the comparison below is skipped.
        const std::string stateBefore = fs::is_regular_file(stateFile) ? read(stateFile) : "";
        const Outcome outcome = run(c.program, c.arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
        // An uncaught exception ends in std::terminate, whose message holds this word. Its
        // presence means the tool crashed, even if the status were 1.
        EXPECT_EQ(outcome.output.find("terminate"), std::string::npos) << outcome.output;
        // x.fw is the --out target of the fwfile cases, and it is not removed between cases. So
        // any refused command that left it behind fails every later case as well.
        EXPECT_FALSE(fs::exists(dir / "x.fw")) << "nothing is written";
        // A tool that refuses a state folder must leave state.json byte for byte as it was, which
        // holds only when a file existed to compare.
        if (!stateBefore.empty()) {
            EXPECT_EQ(read(stateFile), stateBefore) << "a refused state is left as it was";
        }
    }
}

}  // namespace
