// The overlapped input reader on its own: its reads take a stream of input
// reports into a ring of 32 (the rest dropped), the ring drains oldest
// first, feature reports longer than the device's are refused and short ones
// sent padded, and stopping leaves no read out.
#include <gtest/gtest.h>

#include <atomic>

#include "devices/hid_controller.h"
#include "platform/hid/hid_user.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_bus.h"
#include "platform/win32/file_api.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "qzhinstall/axis_modes/hid_device.h"

namespace {

// The HID stack has to be on for the plugged controller to show up as a HID device path that
// CreateFileA can open.
sim::MachineOptions withHid() {
    sim::MachineOptions options;
    options.hidStack = true;
    return options;
}

// Counts every input report the reader hands to its callback, whether the ring kept it or dropped
// it. It is a global, so the test zeroes it before polling.
std::atomic<int> gReports{0};
void countReport(const UCHAR*, DWORD, void*) { ++gReports; }

TEST(HidDeviceReaderTest, TheRingKeepsThirtyTwoReportsDrainsOldestFirstAndStoppingLeavesNoReadOut) {
    sim::Machine machine{withHid()};
    win32::System system{machine};
    auto device = std::make_shared<devices::HidController>(*devices::findAxisModeProduct(0xB68D));
    auto plugged = machine.usb().plug(device);
    machine.settle();
    auto paths = hid::hidDevicePaths(machine.pnp());
    ASSERT_EQ(paths.size(), 1u);
    {
        win32::Process process(system, "reader");
        win32::Process::Scope scope(process);
        // Share mode 3 is read plus write. The handle is opened overlapped because the reader
        // keeps several reads outstanding on it at once.
        HANDLE file = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        ASSERT_TRUE(HidD_GetPreparsedData(file, &preparsed));
        HIDP_CAPS caps{};
        ASSERT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
        // Only the caps are needed from the preparsed data, so it is freed at once.
        HidD_FreePreparsedData(preparsed);
        HIDD_ATTRIBUTES attributes{};
        HidD_GetAttributes(file, &attributes);
        {
            HIDDevice reader;
            ASSERT_TRUE(reader.Initialize(file, caps, attributes));
            std::vector<UCHAR> report(caps.InputReportByteLength);
            // Before polling the ring is empty, so a read of a full-size report returns false.
            EXPECT_FALSE(reader.GetBufferedReadData(report.data(), DWORD(report.size()))) << "empty ring";
            gReports = 0;
            ASSERT_TRUE(reader.StartPolling(&countReport, nullptr));
            // Starting to poll queues all kReadSlots reads at once, not one after another.
            EXPECT_EQ(reader.pendingReads(), HIDDevice::kReadSlots);
            // Forty reports go in against a ring of kRingEntries. The ring keeps the first 32 and
            // counts the last 8 as dropped, without overwriting old ones. The first axis value i
            // tags each report so the order can be checked.
            for (USHORT i = 0; i < 40; ++i) device->sendAxes(i, 0, 0, 0);
            machine.settle();
            EXPECT_EQ(gReports.load(), 40);
            EXPECT_EQ(reader.bufferedReports(), HIDDevice::kRingEntries);
            EXPECT_EQ(reader.droppedReports(), 8);
            // A buffer one byte short of the input report length is refused without using up an
            // entry: all 32 reports are still drained after it.
            EXPECT_FALSE(reader.GetBufferedReadData(report.data(), DWORD(report.size()) - 1)) << "too small";
            for (USHORT i = 0; i < HIDDevice::kRingEntries; ++i) {
                ASSERT_TRUE(reader.GetBufferedReadData(report.data(), DWORD(report.size())));
                // Byte 0 is 0x01 for every report, and byte 1 carries the i that was sent, so the
                // entries come back in the order they arrived.
                EXPECT_EQ(report[0], 0x01);
                EXPECT_EQ(report[1], UCHAR(i)) << "oldest first";
            }
            EXPECT_FALSE(reader.GetBufferedReadData(report.data(), DWORD(report.size())));

            // Feature reports: short data padded to the device's length, a
            // length above it refused.
            const UCHAR set[] = {0xF2, 0x4F, 0x04, 0x02, 0x01};
            // Five bytes are sent for a longer feature report, so the device receives one report
            // padded with zeros to FeatureReportByteLength.
            EXPECT_TRUE(reader.SetFeature(set, sizeof set));
            ASSERT_EQ(device->axisModeSets().size(), 1u);
            EXPECT_EQ(device->axisModeSets()[0].size(), caps.FeatureReportByteLength);
            std::vector<UCHAR> feature(caps.FeatureReportByteLength + 1u, 0);
            feature[0] = 0xF2;
            // A buffer one byte longer than the device's feature length is refused. A 24-byte
            // request is accepted, and its byte 23 reads back 1.
            EXPECT_FALSE(reader.GetFeature(feature.data(), DWORD(feature.size())));
            EXPECT_TRUE(reader.GetFeature(feature.data(), 24));
            EXPECT_EQ(feature[23], 1);
            // After StopPolling no read is pending, so closing the handle afterwards leaves no
            // read out on it.
            reader.StopPolling();
            EXPECT_EQ(reader.pendingReads(), 0);
        }
        EXPECT_TRUE(CloseHandle(file)) << "the reader does not close the handle";
    }
    machine.usb().unplug(plugged);
    machine.settle();
}

}  // namespace
