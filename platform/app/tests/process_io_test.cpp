// An application's I/O through the I/O manager to a small WDM driver:
// opening and closing, the three ways buffers reach a driver, user pointers
// the driver must probe, and overlapped requests that are cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/app/io_operation.h"
#include "platform/app/process.h"
#include "platform/app/tests/app_test_driver.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"

using namespace std::chrono_literals;

namespace {

using Events = std::vector<std::string>;

// A vector copy of a buffer's bytes so EXPECT_EQ can compare and print them.
std::vector<UCHAR> bytesOf(std::span<const UCHAR> span) { return {span.begin(), span.end()}; }

// Each test gets a fresh seeded machine with the driver loaded in SetUp, and TearDown checks that
// it left nothing behind.
class ProcessIoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(apptest::load(&driver), STATUS_SUCCESS); }

    // Every test leaves nothing behind: its processes close their handles,
    // no IRP and no system buffer stays, and deleting the devices finds no
    // per-open context in their pool (a close never sent).
    void TearDown() override {
        // A failed machine is left alone, as Process requires, so none of the leak checks are
        // meaningful there.
        if (machine.scheduler().failed()) return;
        // Destroying the processes closes their open handles; settle then lets delayed closes and
        // completions run before the counts are read.
        processes.clear();
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().counters(app::detail::kSystemBufferTag).liveCount, 0u);
        EXPECT_EQ(apptest::bufferedDevice()->openHandles, 0);
        // Unloaded so the next test's load starts with no devices or links.
        machine.kernel().io().unloadDriver(driver);
    }

    // Processes are owned by the fixture; processes is declared after machine, so the processes
    // are destroyed first, as Process requires.
    app::Process& process(app::Bitness bitness = app::Bitness::Bits64) {
        processes.push_back(std::make_unique<app::Process>(machine.kernel(), "updater", bitness));
        return *processes.back();
    }

    // Drains the create event so each test's takeEvents sees only what the test itself caused.
    HANDLE open(app::Process& p, const char* path = "\\\\.\\AppTest", ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
        app::OpenResult opened = p.createFile(path, access);
        EXPECT_EQ(opened.status, STATUS_SUCCESS) << path;
        apptest::driverLog().takeEvents();
        return opened.handle;
    }

    // Read under the log mutex because driver code on machine threads updates the counters.
    int controlRequests() {
        std::lock_guard lk(apptest::driverLog().mutex);
        return apptest::driverLog().controlRequests;
    }
    int heldCompletions() {
        std::lock_guard lk(apptest::driverLog().mutex);
        return apptest::driverLog().heldCompletions;
    }

    sim::Machine machine{kt::seeded()};
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<app::Process>> processes;
};

}  // namespace

// The hook counts devices whose last handle closed; it must fire only when the second handle goes.
TEST_F(ProcessIoTest, OpenCleanupAndCloseComeInOrderAndCountTheHandles) {
    int lastHandleClosed = 0;
    machine.kernel().io().setLastHandleClosedHook([&](PDEVICE_OBJECT) { ++lastHandleClosed; });
    app::Process& p = process();
    PDEVICE_OBJECT device = apptest::bufferedDevice();

    app::OpenResult first = p.createFile("\\\\.\\AppTest\\sub");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(apptest::driverLog().takeEvents(), Events{"create \\sub"});
    EXPECT_EQ(apptest::driverLog().lastCreateDevice, device);
    EXPECT_EQ(apptest::driverLog().lastRequestorMode, UserMode);
    // Lower case still opens \Device\AppTestBuffered, and the name after the device is empty, so
    // the driver logs "create ".
    app::OpenResult second = p.createFile("\\\\.\\apptest");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first.handle, second.handle);
    EXPECT_EQ(device->openHandles, 2);

    EXPECT_EQ(p.closeHandle(first.handle), STATUS_SUCCESS);
    // Nothing drained events since the second open, so its "create " comes first, then the cleanup
    // and close of the first handle.
    EXPECT_EQ(apptest::driverLog().takeEvents(), (Events{"create ", "cleanup", "close"}));
    EXPECT_EQ(device->openHandles, 1);
    // The closed handle value is gone from the table, so closing it again fails without reaching
    // the driver.
    EXPECT_EQ(p.closeHandle(first.handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(lastHandleClosed, 0);
    EXPECT_EQ(p.closeHandle(second.handle), STATUS_SUCCESS);
    EXPECT_EQ(device->openHandles, 0);
    EXPECT_EQ(lastHandleClosed, 1);
    EXPECT_EQ(p.openHandles(), 0u);
    // Cleared because the hook captures a local of this test.
    machine.kernel().io().setLastHandleClosedHook(nullptr);
}

TEST_F(ProcessIoTest, ADeviceInterfacePathOpensTheDeviceItLeadsTo) {
    app::Process& p = process();
    std::string path = apptest::kInterfacePath;
    // The whole path is upper-cased, GUID included, and must still match the link made in lower
    // case.
    for (char& c : path) c = char(std::toupper(static_cast<unsigned char>(c)));  // names ignore case
    app::OpenResult opened = p.createFile(path);
    ASSERT_TRUE(opened.ok()) << core::statusName(opened.status);
    EXPECT_EQ(apptest::driverLog().takeEvents(), Events{"create "});
    EXPECT_EQ(apptest::driverLog().lastCreateDevice, apptest::bufferedDevice());
}

namespace {

// One open that must fail. driverSaw lists the events the driver logs, empty when the name fails
// before any create reaches it.
struct FailedOpen {
    const char* name;
    const char* path;
    NTSTATUS status;
    ULONG win32Error;
    Events driverSaw;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const FailedOpen& c, std::ostream* os) { *os << c.name; }

class FailedOpenTest : public ProcessIoTest, public ::testing::WithParamInterface<FailedOpen> {};

}  // namespace

TEST_P(FailedOpenTest, ReturnsTheStatusAndLeavesNothingOpen) {
    const FailedOpen& c = GetParam();
    app::Process& p = process();
    app::OpenResult opened = p.createFile(c.path);
    EXPECT_EQ(opened.status, c.status) << core::statusName(opened.status);
    EXPECT_EQ(opened.win32Error(), c.win32Error);
    EXPECT_EQ(opened.handle, nullptr);
    EXPECT_EQ(apptest::driverLog().takeEvents(), c.driverSaw) << "a failed create gets no cleanup or close";
    EXPECT_EQ(apptest::bufferedDevice()->openHandles, 0);
    EXPECT_EQ(p.openHandles(), 0u);
}

// Only the refused case reaches the driver. An unknown device is a missing name, an unknown device
// with a further component is a missing path, and a drive path is not a device name at all.
INSTANTIATE_TEST_SUITE_P(
    Opens, FailedOpenTest,
    ::testing::Values(
        FailedOpen{"NoSuchName", "\\\\.\\NoSuchDevice", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND, {}},
        FailedOpen{"NoSuchPath", "\\\\.\\NoSuchDevice\\x", STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, {}},
        FailedOpen{"NotADevicePath", "C:\\fw.bin", STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME, {}},
        FailedOpen{"RefusedByTheDriver", "\\\\.\\AppTest\\refuse", STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                   {"create \\refuse"}}),
    [](const ::testing::TestParamInfo<FailedOpen>& info) { return std::string(info.param.name); });

namespace {

// One METHOD_BUFFERED call. output is the whole output buffer afterwards, untouched bytes
// included.
struct BufferedCase {
    const char* name;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
    ULONG win32Error;
    std::vector<UCHAR> output;  // the output buffer afterwards
};

void PrintTo(const BufferedCase& c, std::ostream* os) { *os << c.name; }

class BufferedControlTest : public ProcessIoTest, public ::testing::WithParamInterface<BufferedCase> {};

}  // namespace

// The driver reads the input and writes the output in one system buffer;
// the output reaches the process as far as the driver says, warnings
// included, and an error copies nothing back.
TEST_P(BufferedControlTest, CopiesBackWhatTheDriverReturns) {
    // The input always sits in a 16-byte buffer; the length passed is the case's input size, 0 for
    // IOCTL_EIGHT_BYTES.
    const BufferedCase& c = GetParam();
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer in = p.allocate(16);
    std::copy(c.input.begin(), c.input.end(), in.bytes.begin());
    app::UserBuffer out = p.allocate(c.outputLength);
    // 0xEE marks bytes the call never copied back.
    std::fill(out.bytes.begin(), out.bytes.end(), 0xEE);

    app::IoResult result =
        p.deviceIoControl(handle, c.code, in.address, ULONG(c.input.size()), out.address, c.outputLength);
    EXPECT_EQ(result.status, c.status) << core::statusName(result.status);
    EXPECT_EQ(result.win32Error(), c.win32Error);
    EXPECT_EQ(bytesOf(out.bytes), c.output);
    EXPECT_EQ(apptest::driverLog().lastRequestorMode, UserMode);
}

// Reverse into 6 reports 4 bytes, so the last two stay 0xEE. Reverse into 2 fails and copies
// nothing. Eight bytes into 3 copies three with a warning.
INSTANTIATE_TEST_SUITE_P(
    Buffered, BufferedControlTest,
    ::testing::Values(
        BufferedCase{"InputReversedInPlace", apptest::IOCTL_REVERSE, {1, 2, 3, 4}, 6, STATUS_SUCCESS, ERROR_SUCCESS,
                     {4, 3, 2, 1, 0xEE, 0xEE}},
        BufferedCase{"OutputTooSmall", apptest::IOCTL_REVERSE, {1, 2, 3, 4}, 2, STATUS_BUFFER_TOO_SMALL,
                     ERROR_INSUFFICIENT_BUFFER, {0xEE, 0xEE}},
        BufferedCase{"PartialOutputWithAWarning", apptest::IOCTL_EIGHT_BYTES, {}, 3, STATUS_BUFFER_OVERFLOW,
                     ERROR_MORE_DATA, {1, 2, 3}},
        BufferedCase{"WholeOutput", apptest::IOCTL_EIGHT_BYTES, {}, 8, STATUS_SUCCESS, ERROR_SUCCESS,
                     {1, 2, 3, 4, 5, 6, 7, 8}}),
    [](const ::testing::TestParamInfo<BufferedCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessIoTest, DirectOutputGoesThroughAnMdlOverTheProcessBuffer) {
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer in = p.allocate(1);
    in.bytes[0] = 0x5A;
    app::UserBuffer out = p.allocate(100);
    app::IoResult result = p.deviceIoControl(handle, apptest::IOCTL_FILL_DIRECT, in.address, 1, out.address, 100);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 100u);
    // The driver logged the MDL's virtual address, which must be the process address itself.
    EXPECT_EQ(apptest::driverLog().lastMdlAddress, out.address) << "the MDL describes the process's buffer";
    EXPECT_EQ(bytesOf(out.bytes), std::vector<UCHAR>(100, 0x5A));
}

namespace {

// One buffer the I/O manager must reject before any IRP reaches the driver: an unmapped input, a
// read-only output, or no pool for the system buffer.
struct BadBufferCase {
    const char* name;
    ULONG code;
    bool inputUnmapped;
    km::UserAccess outputAccess;
    bool failSystemBuffer;
    NTSTATUS status;
};

void PrintTo(const BadBufferCase& c, std::ostream* os) { *os << c.name; }

class BadBufferTest : public ProcessIoTest, public ::testing::WithParamInterface<BadBufferCase> {};

}  // namespace

// The I/O manager probes the process's buffers (and gets its own) before any
// driver sees the request.
TEST_P(BadBufferTest, FailsTheCallBeforeAnyIrp) {
    // The overlapped form shows the issue status directly, and a call refused before any IRP must
    // already be done.
    const BadBufferCase& c = GetParam();
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer in = p.allocate(4);
    PVOID input = in.address;
    if (c.inputUnmapped) p.memory().unmap(input);
    app::UserBuffer out = p.allocate(8, c.outputAccess);
    // Makes the pool fail the allocation tagged for the system buffer.
    if (c.failSystemBuffer) machine.kernel().pool().failNth(app::detail::kSystemBufferTag, 1);

    app::PendingIo pending = p.deviceIoControlOverlapped(handle, c.code, input, 4, out.address, 8);
    EXPECT_EQ(pending.issueStatus(), c.status) << core::statusName(pending.issueStatus());
    ASSERT_TRUE(pending.done());
    EXPECT_EQ(pending.result()->status, c.status);
    EXPECT_EQ(controlRequests(), 0);
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
}

// IOCTL_FILL_DIRECT still passes its input buffered, so an unmapped input fails there too, and a
// read-only output fails the MDL's probe for writing.
INSTANTIATE_TEST_SUITE_P(
    Probes, BadBufferTest,
    ::testing::Values(
        BadBufferCase{"BufferedInputUnmapped", apptest::IOCTL_REVERSE, true, km::UserAccess::ReadWrite, false,
                      STATUS_ACCESS_VIOLATION},
        BadBufferCase{"BufferedOutputReadOnly", apptest::IOCTL_REVERSE, false, km::UserAccess::Read, false,
                      STATUS_ACCESS_VIOLATION},
        BadBufferCase{"DirectOutputReadOnly", apptest::IOCTL_FILL_DIRECT, false, km::UserAccess::Read, false,
                      STATUS_ACCESS_VIOLATION},
        BadBufferCase{"DirectInputUnmapped", apptest::IOCTL_FILL_DIRECT, true, km::UserAccess::ReadWrite, false,
                      STATUS_ACCESS_VIOLATION},
        BadBufferCase{"NoPoolForTheSystemBuffer", apptest::IOCTL_REVERSE, false, km::UserAccess::ReadWrite, true,
                      STATUS_INSUFFICIENT_RESOURCES}),
    [](const ::testing::TestParamInfo<BadBufferCase>& info) { return std::string(info.param.name); });

namespace {

// Beyond the range a 32-bit process can address.
constexpr ULONG_PTR kAbove4Gb = 0x0000000300000000;

// Where the METHOD_NEITHER input pointer points; the cases without a mapped buffer at that address
// fail the driver's probe.
enum class Input { Mapped, MappedAbove4Gb, Above4GbUnmapped, Misaligned, Unmapped };

// One METHOD_NEITHER call from a process of the given bitness with the input pointer of that kind.
struct NeitherCase {
    const char* name;
    app::Bitness bitness;
    Input input;
    NTSTATUS status;
};

void PrintTo(const NeitherCase& c, std::ostream* os) { *os << c.name; }

class NeitherMethodTest : public ProcessIoTest, public ::testing::WithParamInterface<NeitherCase> {};

}  // namespace

// METHOD_NEITHER hands the driver the process's own pointers; its probes in
// the caller's context decide, by the process's address space.
TEST_P(NeitherMethodTest, TheDriversProbeAnswersForTheProcess) {
    const NeitherCase& c = GetParam();
    app::Process& p = process(c.bitness);
    HANDLE handle = open(p);
    // Only the 64-bit above-4GB case maps there; the 32-bit case passes the raw address unmapped.
    app::UserBuffer in = c.input == Input::MappedAbove4Gb ? p.allocateAt(kAbove4Gb, 12) : p.allocate(12);
    ASSERT_NE(in.address, nullptr);
    std::vector<ULONG> values{1, 20, 300};
    std::memcpy(in.bytes.data(), values.data(), 12);
    PVOID input = in.address;
    switch (c.input) {
        case Input::Above4GbUnmapped:
            input = reinterpret_cast<PVOID>(kAbove4Gb);
            break;
        case Input::Misaligned:
            // One byte past a mapped address: readable, but not ULONG-aligned, so the probe
            // reports misalignment.
            input = in.at(1);
            break;
        case Input::Unmapped:
            p.memory().unmap(input);
            break;
        default:
            break;
    }
    app::UserBuffer out = p.allocate(4);

    // Length 8 makes the driver read only the first two values: 1 + 20 = 21, and the 300 is never
    // summed.
    app::IoResult result = p.deviceIoControl(handle, apptest::IOCTL_SUM_NEITHER, input, 8, out.address, 4);
    EXPECT_EQ(result.status, c.status) << core::statusName(result.status);
    EXPECT_EQ(apptest::driverLog().last32Bit, c.bitness == app::Bitness::Bits32);
    ULONG sum;
    std::memcpy(&sum, out.bytes.data(), 4);
    // The output buffer starts zeroed and a failed probe leaves it unwritten, so a failure reads
    // 0.
    EXPECT_EQ(sum, NT_SUCCESS(c.status) ? 21u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, NeitherMethodTest,
    ::testing::Values(NeitherCase{"Mapped64", app::Bitness::Bits64, Input::Mapped, STATUS_SUCCESS},
                      NeitherCase{"Mapped32", app::Bitness::Bits32, Input::Mapped, STATUS_SUCCESS},
                      NeitherCase{"Above4GbFor64", app::Bitness::Bits64, Input::MappedAbove4Gb, STATUS_SUCCESS},
                      NeitherCase{"Above4GbFor32", app::Bitness::Bits32, Input::Above4GbUnmapped,
                                  STATUS_ACCESS_VIOLATION},
                      NeitherCase{"Misaligned", app::Bitness::Bits64, Input::Misaligned,
                                  STATUS_DATATYPE_MISALIGNMENT},
                      NeitherCase{"Unmapped32", app::Bitness::Bits32, Input::Unmapped, STATUS_ACCESS_VIOLATION}),
    [](const ::testing::TestParamInfo<NeitherCase>& info) { return std::string(info.param.name); });

// An unmapped pointer in the unguarded code raises inside the driver; the verifier reports the
// escape with the access-violation status.
TEST_F(ProcessIoTest, AnExceptionEscapingADriverIsAVerifierFinding) {
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer out = p.allocate(4);
    std::string report = kt::verifierFailure(machine, [&] {
        p.deviceIoControl(handle, apptest::IOCTL_SUM_UNGUARDED, reinterpret_cast<PVOID>(0x1234), 8, out.address, 4);
    });
    EXPECT_NE(report.find("an exception escaped a driver"), std::string::npos) << report;
    EXPECT_NE(report.find("STATUS_ACCESS_VIOLATION"), std::string::npos) << report;
}

// The driver reports 5 bytes for a 4-byte output, and the verifier names both numbers.
TEST_F(ProcessIoTest, MoreBufferedOutputThanTheBufferHoldsIsAVerifierFinding) {
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer out = p.allocate(4);
    std::string report = kt::verifierFailure(machine, [&] {
        p.deviceIoControl(handle, apptest::IOCTL_OVERSTATE_OUTPUT, nullptr, 0, out.address, 4);
    });
    EXPECT_NE(report.find("completed with 5 bytes of output for a buffer of 4 bytes"), std::string::npos) << report;
}

TEST_F(ProcessIoTest, CancelIoEndsAHeldRequestOnceWithStatusCancelled) {
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer out = p.allocate(8);
    app::PendingIo pending = p.deviceIoControlOverlapped(handle, apptest::IOCTL_HOLD, nullptr, 0, out.address, 8);
    EXPECT_EQ(pending.issueStatus(), STATUS_PENDING);
    EXPECT_EQ(app::win32ErrorFrom(pending.issueStatus()), ERROR_IO_PENDING);
    EXPECT_FALSE(pending.done());
    // Nothing ends the held request, so the wait times out with no result and the machine clock
    // moves the full 100ms.
    EXPECT_EQ(pending.waitFor(100ms), std::nullopt);
    EXPECT_EQ(machine.now(), 100ms);

    // The driver's cancel routine runs and completes the request once; after that neither cancel()
    // nor cancelIo has anything to find.
    EXPECT_EQ(p.cancelIo(handle), STATUS_SUCCESS);
    app::IoResult result = pending.wait();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.win32Error(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(heldCompletions(), 1);
    EXPECT_FALSE(pending.cancel()) << "nothing left to cancel";
    EXPECT_EQ(p.cancelIo(handle), STATUS_NOT_FOUND);
    EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
    EXPECT_EQ(apptest::driverLog().takeEvents(), Events{"cancel"});
}

// Two requests are held through the handle being closed and one through another handle of the same
// device.
TEST_F(ProcessIoTest, ClosingTheHandleCancelsItsRequestsBeforeTheCleanup) {
    app::Process& p = process();
    HANDLE handle = open(p);
    HANDLE other = open(p);
    app::PendingIo first = p.deviceIoControlOverlapped(handle, apptest::IOCTL_HOLD, nullptr, 0, nullptr, 0);
    app::PendingIo second = p.deviceIoControlOverlapped(handle, apptest::IOCTL_HOLD, nullptr, 0, nullptr, 0);
    app::PendingIo otherHandles = p.deviceIoControlOverlapped(other, apptest::IOCTL_HOLD, nullptr, 0, nullptr, 0);

    EXPECT_EQ(p.closeHandle(handle), STATUS_SUCCESS);
    // The close cancels both of the handle's requests before the cleanup; the other handle's
    // request is not touched.
    EXPECT_EQ(apptest::driverLog().takeEvents(), (Events{"cancel", "cancel", "cleanup", "close"}));
    EXPECT_EQ(first.result()->status, STATUS_CANCELLED);
    EXPECT_EQ(second.result()->status, STATUS_CANCELLED);
    EXPECT_FALSE(otherHandles.done());
    EXPECT_EQ(heldCompletions(), 2);

    // A single request cancelled by itself.
    EXPECT_TRUE(otherHandles.cancel());
    EXPECT_EQ(otherHandles.wait().status, STATUS_CANCELLED);
    EXPECT_EQ(heldCompletions(), 3);
}

// The cleanup goes when the handle closes; the close waits for the last
// request holding the file object, and only then does the handle count
// drop.
TEST_F(ProcessIoTest, ARequestStillHeldAfterTheCleanupDelaysTheClose) {
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer out = p.allocate(4);
    app::PendingIo pending =
        p.deviceIoControlOverlapped(handle, apptest::IOCTL_HOLD_UNCANCELLABLE, nullptr, 0, out.address, 4);
    EXPECT_EQ(p.closeHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(apptest::driverLog().takeEvents(), Events{"cleanup"});
    EXPECT_EQ(apptest::bufferedDevice()->openHandles, 1);
    EXPECT_FALSE(pending.done());

    // The device completes it from a thread of its own.
    machine.spawn("device", [] { EXPECT_TRUE(apptest::completeHeld(STATUS_SUCCESS, {9, 8, 7})); });
    app::IoResult result = pending.wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 3u);
    EXPECT_EQ(bytesOf(out.bytes), (std::vector<UCHAR>{9, 8, 7, 0}));
    // Settle lets the deferred close run after the completion, and the device's handle count then
    // drops to 0.
    machine.settle();
    EXPECT_EQ(apptest::driverLog().takeEvents(), Events{"close"});
    EXPECT_EQ(apptest::bufferedDevice()->openHandles, 0);
}

namespace {

// Parameterised by the path, one device per I/O method.
class ReadWriteTest : public ProcessIoTest, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// The same write then read on each device; the driver keeps the written bytes between the calls,
// so the read returns them.
TEST_P(ReadWriteTest, DataTravelsByTheDevicesIoMethod) {
    app::Process& p = process();
    HANDLE handle = open(p, GetParam());
    app::UserBuffer data = p.allocate(5);
    std::memcpy(data.bytes.data(), "hello", 5);
    app::IoResult written = p.writeFile(handle, data.address, 5);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, 5u);

    app::UserBuffer back = p.allocate(16);
    app::IoResult read = p.readFile(handle, back.address, 16);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.information, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.bytes.data()), 5), "hello");

    // A read into memory the process may not write fails before the driver.
    app::UserBuffer readOnly = p.allocate(16, km::UserAccess::Read);
    // The I/O manager probes the read buffer for writing before any IRP, whatever the device's
    // method.
    EXPECT_EQ(p.readFile(handle, readOnly.address, 16).status, STATUS_ACCESS_VIOLATION);
}

INSTANTIATE_TEST_SUITE_P(Devices, ReadWriteTest, ::testing::Values("\\\\.\\AppTest", "\\\\.\\AppTestDirect"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Index 0 is the buffered path, index 1 the direct one.
                             return info.index == 0 ? std::string("Buffered") : std::string("Direct");
                         });

// A handle opened with read access alone. Writes and a write-access control code are refused; a
// read passes, returning 0 bytes here since nothing was written. A handle value never handed out
// is invalid.
TEST_F(ProcessIoTest, RequestsNeedTheAccessTheHandleWasOpenedWith) {
    app::Process& p = process();
    HANDLE readOnly = open(p, "\\\\.\\AppTest", GENERIC_READ);
    app::UserBuffer data = p.allocate(4);
    EXPECT_EQ(p.writeFile(readOnly, data.address, 4).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(p.deviceIoControl(readOnly, apptest::IOCTL_NEEDS_WRITE, nullptr, 0, nullptr, 0).status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(p.readFile(readOnly, data.address, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(p.deviceIoControl(reinterpret_cast<HANDLE>(0x999), apptest::IOCTL_REVERSE, nullptr, 0, nullptr, 0)
                  .win32Error(),
              ERROR_INVALID_HANDLE);
    // Neither the refused control code nor the bogus handle reached the driver.
    EXPECT_EQ(controlRequests(), 0);
}

// No IRP to be had: the call fails before reaching the driver, its buffers
// are given back, and the handle still works.
TEST_F(ProcessIoTest, ARequestWithoutAnIrpFailsAndTheHandleStaysUsable) {
    app::Process& p = process();
    HANDLE handle = open(p);
    app::UserBuffer buffer = p.allocate(4);
    machine.kernel().io().failIrpAllocations(1);
    app::IoResult failed = p.deviceIoControl(handle, apptest::IOCTL_REVERSE, buffer.address, 4, buffer.address, 4);
    EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(controlRequests(), 0);
    EXPECT_EQ(machine.kernel().pool().counters(app::detail::kSystemBufferTag).liveCount, 0u);
    EXPECT_EQ(p.deviceIoControl(handle, apptest::IOCTL_REVERSE, buffer.address, 4, buffer.address, 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(controlRequests(), 1);
}
