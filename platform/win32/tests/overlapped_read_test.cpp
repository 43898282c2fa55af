// Overlapped reads of a HID collection with completion routines: they run on
// the issuing thread in its alertable waits, carry the report, and end with
// ERROR_OPERATION_ABORTED when cancelled or closed and with
// ERROR_DEVICE_NOT_CONNECTED when the device leaves; HID feature reports
// through the user-mode HID library.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "devices/hid_device.h"
#include "platform/hid/hid_user.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/file_api.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

using namespace std::chrono_literals;

namespace {

// Input report 1 of 8 data bytes, feature report 0xF1 of 7 data bytes.
const std::vector<UCHAR> kDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x02,
                                        0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,
                                        0x85, 0xF1, 0x09, 0x03, 0x95, 0x07, 0xB1, 0x02, 0xC0};
// Input report 1 carries 8 data bytes, and a read returns them after the report ID byte, so each
// read is 1 + 8 = 9 bytes.
constexpr DWORD kInputLength = 9;

// Machine options with the HID stack turned on; every test in this file builds its machine from
// them.
sim::MachineOptions withHid() {
    sim::MachineOptions options;
    options.hidStack = true;
    return options;
}

// What the completion routines saw, on which thread.
struct Completion {
    // The error code handed to the routine: 0 when the read succeeded.
    DWORD error;
    DWORD bytes;
    // A copy of the slot's buffer taken inside the routine, so a later read into the same slot
    // can't change what was recorded.
    std::array<UCHAR, kInputLength> data;
};
// OVERLAPPED comes first, so the pointer a completion routine receives can be cast back to the
// whole slot with its buffer.
struct ReadSlot {
    OVERLAPPED overlapped{};
    std::array<UCHAR, kInputLength> buffer{};
};
// Each reading thread points this at its own vector; on any other thread it stays nullptr, which
// onRead treats as a routine run elsewhere.
thread_local std::vector<Completion>* tCompletions = nullptr;

void onRead(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    // An ASSERT_ in a void function returns from onRead only, so nothing is recorded for a routine
    // on a foreign thread.
    ASSERT_NE(tCompletions, nullptr) << "a completion routine ran on another thread";
    // Valid because overlapped is ReadSlot's first member, so its address is the slot's address.
    auto* slot = reinterpret_cast<ReadSlot*>(overlapped);
    tCompletions->push_back(Completion{error, bytes, slot->buffer});
}

class OverlappedReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        devices::HidDeviceOptions options;
        options.reportDescriptor = kDescriptor;
        device = std::make_shared<devices::HidDevice>(options);
        // Kept so a test can unplug this very device.
        plugged = machine.usb().plug(device);
        machine.settle();
        auto paths = hid::hidDevicePaths(machine.pnp());
        // Exactly one HID path must appear; it is the one every test opens.
        ASSERT_EQ(paths.size(), 1u);
        path = paths[0];
    }

    // Runs `body` on a thread of the process and waits for its end.
    void onProcessThread(std::function<void()> body) {
        win32::Process::Scope scope(process);
        // body is captured by reference, which holds only because this function waits for the
        // thread before returning.
        HANDLE thread = process.startThread("reader", [&]() -> DWORD {
            body();
            return 0;
        });
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    // Members initialise in declaration order: system is built from machine and process from
    // system, so this order must stay; they are destroyed in reverse.
    sim::Machine machine{withHid()};
    win32::System system{machine};
    win32::Process process{system, "service"};
    std::shared_ptr<devices::HidDevice> device;
    std::shared_ptr<usb::UsbDevice> plugged;
    std::string path;
};

TEST_F(OverlappedReadTest, CompletionRoutinesRunInTheIssuersAlertableWaitWithTheReport) {
    onProcessThread([&] {
        std::vector<Completion> seen;
        tCompletions = &seen;
        std::array<ReadSlot, 2> slots{};
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Both reads are queued before any input, so the two reports below complete them in order.
        for (ReadSlot& slot : slots) {
            ASSERT_TRUE(ReadFileEx(file, slot.buffer.data(), kInputLength, &slot.overlapped, &onRead));
        }
        // The report ID 1 first, then 8 data bytes: 9 in all, matching kInputLength.
        device->sendInput({0x01, 1, 2, 3, 4, 5, 6, 7, 8});
        device->sendInput({0x01, 9, 9, 9, 9, 9, 9, 9, 9});
        // A manual-reset event that is never set, so waits on it end only by time-out or by a
        // completion routine.
        HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Both reports have arrived, but a plain wait must not run the queued routines.
        EXPECT_EQ(WaitForSingleObject(never, 100), WAIT_TIMEOUT) << "not alertable: no routine runs";
        EXPECT_TRUE(seen.empty());
        while (seen.size() < 2) ASSERT_EQ(WaitForSingleObjectEx(never, 1000, TRUE), WAIT_IO_COMPLETION);
        for (const Completion& c : seen) {
            EXPECT_EQ(c.error, 0u);
            EXPECT_EQ(c.bytes, kInputLength);
        }
        // Index 1 is the first data byte after the report ID; 1 then 9 shows the routines ran in
        // the order the reports were sent.
        EXPECT_EQ(seen[0].data[1], 1);
        EXPECT_EQ(seen[1].data[1], 9);
        DWORD bytes = 0;
        // With bWait FALSE this only reads the finished result; the routine has run, so the read
        // is already complete.
        EXPECT_TRUE(GetOverlappedResult(file, &slots[0].overlapped, &bytes, FALSE));
        EXPECT_EQ(bytes, kInputLength);

        // The feature report through the library, with the ID first.
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        ASSERT_TRUE(HidD_GetPreparsedData(file, &preparsed));
        HIDP_CAPS caps{};
        EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
        // Capability lengths count the report ID byte: 8 data bytes + 1 = 9 for input, 7 + 1 = 8
        // for the feature report.
        EXPECT_EQ(caps.InputReportByteLength, kInputLength);
        EXPECT_EQ(caps.FeatureReportByteLength, 8);
        EXPECT_TRUE(HidD_FreePreparsedData(preparsed));
        // Report ID 0xF1 first; the unlisted bytes are zero from the aggregate initialiser.
        std::array<UCHAR, 8> feature = {0xF1, 0x01, 0x00, 0xFF};
        EXPECT_TRUE(HidD_SetFeature(file, feature.data(), ULONG(feature.size())));
        // Cleared except for the ID, so a 0xFF read back at index 3 can only have come from the
        // device.
        feature.fill(0);
        feature[0] = 0xF1;
        EXPECT_TRUE(HidD_GetFeature(file, feature.data(), ULONG(feature.size())));
        EXPECT_EQ(feature[3], 0xFF);
        CloseHandle(never);
        CloseHandle(file);
        // Cleared before the lambda returns, since seen is about to go out of scope.
        tCompletions = nullptr;
    });
}

// A read in flight ends one way or another; its routine still runs, once.
TEST_F(OverlappedReadTest, AReadCancelledClosedOrOrphanedByTheDeviceEndsWithItsError) {
    // The three ways a pending read is ended; each case expects its own error both from the result
    // query and in the routine.
    enum class End { CancelIo, Close, Unplug };
    struct Case {
        End end;
        DWORD error;
    };
    for (Case c : {Case{End::CancelIo, ERROR_OPERATION_ABORTED}, Case{End::Close, ERROR_OPERATION_ABORTED},
                   Case{End::Unplug, ERROR_DEVICE_NOT_CONNECTED}}) {
        // Tags failures with the case number: 0 CancelIo, 1 Close, 2 Unplug.
        SCOPED_TRACE(int(c.end));
        onProcessThread([&] {
            std::vector<Completion> seen;
            tCompletions = &seen;
            ReadSlot slot{};
            // Share mode 3 is FILE_SHARE_READ | FILE_SHARE_WRITE.
            HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            // No input is sent in this test, so the read stays pending until the case ends it.
            ASSERT_TRUE(ReadFileEx(file, slot.buffer.data(), kInputLength, &slot.overlapped, &onRead));
            // Starts non-zero so the later check for 0 shows that the result call wrote the count.
            DWORD bytes = 7;
            // A non-blocking query on an unfinished read gives FALSE with ERROR_IO_INCOMPLETE.
            EXPECT_FALSE(GetOverlappedResult(file, &slot.overlapped, &bytes, FALSE));
            EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
            switch (c.end) {
                case End::CancelIo: EXPECT_TRUE(CancelIo(file)); break;
                case End::Close: CloseHandle(file); break;
                case End::Unplug: machine.usb().unplug(plugged); break;
            }
            // After Close the handle no longer exists, so that case is checked only through the
            // routine.
            if (c.end != End::Close) {
                // bWait TRUE blocks until the read has ended, then reports the case's error with 0
                // bytes.
                EXPECT_FALSE(GetOverlappedResult(file, &slot.overlapped, &bytes, TRUE));
                EXPECT_EQ(GetLastError(), c.error);
                EXPECT_EQ(bytes, 0u);
            }
            while (seen.empty()) SleepEx(INFINITE, TRUE);
            // The routine runs exactly once, however the read ended.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].error, c.error);
            EXPECT_EQ(seen[0].bytes, 0u);
            if (c.end == End::Unplug) {
                // A device gone refuses the next read at once or ends it with the same error.
                if (ReadFileEx(file, slot.buffer.data(), kInputLength, &slot.overlapped, &onRead)) {
                    while (seen.size() < 2) SleepEx(INFINITE, TRUE);
                    EXPECT_EQ(seen[1].error, ERROR_DEVICE_NOT_CONNECTED);
                } else {
                    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
                }
            }
            // The Close case has already closed its handle.
            if (c.end != End::Close) CloseHandle(file);
            tCompletions = nullptr;
        });
        // Unplug is the last case, and the device stays gone after it.
        if (c.end == End::Unplug) break;
    }
    // Every handle opened in the cases has been closed, including the one the Close case closed
    // under a pending read.
    EXPECT_EQ(process.io().openHandles(), 0u);
}

}  // namespace
