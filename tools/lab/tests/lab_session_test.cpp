// The lab's session: what one run leaves in the machine (registry values,
// device memory, event-log entries rendered with the driver's message
// texts, which devices are plugged where) is there in the next run; a run
// that does not save leaves the state as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "devices/classic_bootloader_device.h"
#include "devices/second_family_device.h"
#include "driverutils/options.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/registry.h"
#include "tools/lab/device_control.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/lab_session.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\LabTest";

class LabSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.stateFolder =
            fs::temp_directory_path() /
            fmt::format("lab-session-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(), getpid());
        fs::remove_all(options.stateFolder);
        options.seed = 5;
    }
    void TearDown() override { fs::remove_all(options.stateFolder); }

    // An entry as the bulk driver writes one: its message ID, the device as
    // %1 and one insertion string.
    static void writeBulkDriverEntry(sim::Machine& machine, const void* source, ULONG messageId,
                                     const std::u16string& text) {
        machine.kernel().eventLog().registerSource(source, "LabDevice", driverutils::kBulkDriverOptions.driverName);
        const UCHAR size = UCHAR(sizeof(IO_ERROR_LOG_PACKET) + (text.size() + 1) * sizeof(WCHAR));
        auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(const_cast<void*>(source), size));
        ASSERT_NE(packet, nullptr);
        packet->ErrorCode = NTSTATUS(messageId);
        packet->NumberOfStrings = 1;
        packet->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
        std::memcpy(reinterpret_cast<UCHAR*>(packet) + packet->StringOffset, text.c_str(),
                    (text.size() + 1) * sizeof(WCHAR));
        IoWriteErrorLogEntry(packet);
    }

    lab::LabOptions options;
};

std::vector<lab::SavedEvent> writtenHere(const std::vector<lab::SavedEvent>& events) {
    std::vector<lab::SavedEvent> mine;
    for (const lab::SavedEvent& event : events)
        if (event.text.find("LabDevice") != std::string::npos) mine.push_back(event);
    return mine;
}

TEST_F(LabSessionTest, WhatARunSavedIsThereInTheNext) {
    static int source;
    {
        lab::LabSession session(options, "plug");
        EXPECT_EQ(session.run(), 1u);
        lab::PluggedDevice& classic = session.plug(lab::resolveProduct("3"), 0xAABBCCDD);
        lab::PluggedDevice& family = session.plug(lab::resolveProduct("23"), std::nullopt);
        EXPECT_EQ(classic.record.placement.port, 1);
        EXPECT_EQ(family.record.placement.port, 2);
        dynamic_cast<devices::ClassicBootloaderDevice&>(*session.find("1").model).poke(0x1000, std::vector<UCHAR>(600, 0x42));
        dynamic_cast<devices::SecondFamilyDevice&>(*session.find("2").model).poke(1, 0x100, std::vector<UCHAR>{9, 8, 7});
        session.machine().kernel().registry().setDword(kKey, "Runs", 1);
        writeBulkDriverEntry(session.machine(), &source, 0x40070001, u"Code:0 status:0");
        session.save();
    }
    {
        lab::LabSession session(options, "devices");
        EXPECT_EQ(session.run(), 2u);
        ASSERT_EQ(session.devices().size(), 2u);
        const lab::PluggedDevice& classic = session.find("0xAABBCCDD");
        EXPECT_EQ(classic.record.id, 1u);
        EXPECT_EQ(classic.port->port(), 1);
        EXPECT_EQ(dynamic_cast<devices::ClassicBootloaderDevice&>(*classic.model).peek(0x1000, 600),
                  std::vector<UCHAR>(600, 0x42));
        EXPECT_EQ(dynamic_cast<devices::SecondFamilyDevice&>(*session.find("2").model).peek(1, 0x100, 3),
                  (std::vector<UCHAR>{9, 8, 7}));
        EXPECT_EQ(session.machine().kernel().registry().getDword(kKey, "Runs"), 1u);
        // Both devices are Plug and Play nodes again, on their ports.
        EXPECT_TRUE(session.machine().pnp().node(session.find("2").port->instanceId()).has_value());

        // The entries this test wrote, among those the bulk driver wrote
        // while it started the devices.
        const std::vector<lab::SavedEvent> events = writtenHere(session.events());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].run, 1u);
        EXPECT_EQ(events[0].command, "plug");
        EXPECT_EQ(events[0].messageId, 0x40070001u);
        EXPECT_EQ(events[0].text, "StartDevice succeeded for device LabDevice, Results:Code:0 status:0.");

        session.unplug(1);
        writeBulkDriverEntry(session.machine(), &source, 0x40080008, u"Code:0");
        session.save();
        session.save();  // a second save in one run does not repeat the run's entries
    }
    {
        lab::LabSession session(options, "events");
        ASSERT_EQ(session.devices().size(), 1u);
        EXPECT_EQ(session.devices().front().record.id, 2u);
        EXPECT_THROW(session.find("1"), lab::LabError);
        const std::vector<lab::SavedEvent> events = writtenHere(session.events());
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].text, "IOCTL Bulk Update succeeded for device LabDevice, Results:Code:0.");
        // The next device gets a new number, and the free port.
        EXPECT_EQ(session.plug(lab::resolveProduct("5"), std::nullopt).record.id, 3u);
        EXPECT_EQ(session.find("3").record.placement.port, 1);
        // Not saved: the next run does not see it.
    }
    lab::LabSession session(options, "devices");
    EXPECT_EQ(session.run(), 3u);
    EXPECT_EQ(session.devices().size(), 1u);
}

TEST_F(LabSessionTest, PortsAndSerialNumbersAreNotSharedAndBadReferencesSayWhy) {
    lab::LabSession session(options, "plug");
    session.plug(lab::resolveProduct("3"), 0x100);
    EXPECT_THROW(session.plug(lab::resolveProduct("5"), 0x100), lab::LabError);  // the same serial number
    for (int i = 0; i < 7; ++i) session.plug(lab::resolveProduct("5"), 0x200 + i);
    // The eighth device would have taken the last root port: a hub went
    // there first, and the ninth goes behind it too.
    lab::PluggedDevice& ninth = session.plug(lab::resolveProduct("5"), 0x300);
    EXPECT_EQ(ninth.record.placement.hubPath, std::vector<USHORT>{8});
    EXPECT_EQ(ninth.record.placement.port, 2);
    ASSERT_EQ(session.hubs().size(), 1u);
    EXPECT_EQ(session.hubs().front().record.id, 8u);
    for (const char* reference : {"99", "x", "", "0x999", "00000999"}) {
        SCOPED_TRACE(reference);
        EXPECT_THROW(session.find(reference), lab::LabError);
    }
    EXPECT_EQ(session.find("00000100").record.id, 1u);
}

TEST_F(LabSessionTest, AFailedMachineSavesNothing) {
    {
        lab::LabSession session(options, "plug");
        session.plug(lab::resolveProduct("3"), std::nullopt);
        session.save();
    }
    const std::string saved = [&] {
        std::ifstream in(options.stateFolder / lab::kStateFileName);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    {
        lab::LabSession session(options, "plug");
        session.plug(lab::resolveProduct("5"), std::nullopt);
        session.machine().spawn("broken", [] { throw std::runtime_error("a participant gave up"); });
        EXPECT_THROW(session.machine().settle(), sim::MachineFailure);
        try {
            session.save();
            ADD_FAILURE() << "saved";
        } catch (const sim::MachineFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find("a participant gave up"), std::string::npos) << failure.what();
        }
    }
    std::ifstream in(options.stateFolder / lab::kStateFileName);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
}

// An application's handle still open when the machine fails: its close
// meets the failed machine and must not throw out of the destructor (that
// ended the whole process, found by the campaign).
TEST_F(LabSessionTest, AControlHandleOpenWhenTheMachineFailsClosesWithoutThrowing) {
    lab::LabSession session(options, "ioctl");
    const lab::PluggedDevice& device = session.plug(lab::resolveProduct("3"), std::nullopt);
    {
        lab::DeviceControl control(session, device);
        session.machine().spawn("broken", [] { throw std::runtime_error("a participant gave up"); });
        EXPECT_THROW(session.machine().settle(), sim::MachineFailure);
    }
    const auto failure = session.machine().takeFailure();
    ASSERT_TRUE(failure.has_value());
}

TEST_F(LabSessionTest, AStateItCannotUseIsReportedAndNotSavedOver) {
    fs::create_directories(options.stateFolder);
    const std::string foreign = R"({"name": "REGISTRY", "keys": []})";
    {
        std::ofstream(options.stateFolder / lab::kStateFileName) << foreign;
    }
    EXPECT_THROW(lab::LabSession(options, "devices"), lab::StateFileError);

    // A state file whose registry the machine cannot take.
    {
        std::ofstream(options.stateFolder / lab::kStateFileName)
            << R"({"format": "fsim-lab-state", "version": 1, "runs": 1, "nextDeviceId": 1,
                  "registry": {"nonsense": true}, "devices": [], "events": []})";
    }
    try {
        lab::LabSession session(options, "devices");
        ADD_FAILURE() << "booted";
    } catch (const lab::StateFileError& error) {
        EXPECT_NE(std::string(error.what()).find("registry"), std::string::npos) << error.what();
    }
}

}  // namespace
