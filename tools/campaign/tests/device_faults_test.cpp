// The device faults the campaign draws, each on its own: a write made under
// one is reported done only when it is on the device, the device is served
// once the fault is gone, and a device a never-answered request left hung
// is seen as such.
#include "tools/campaign/device_faults.h"

#include <gtest/gtest.h>

#include <functional>

#include "devices/display_module_device.h"
#include "devices/fault_plan.h"
#include "devices/sector_storage_device.h"
#include "tools/campaign/device_operations.h"

namespace campaign {
namespace {

using namespace std::chrono_literals;
using devices::ModuleAnswerFault;
using devices::SectorAckBehaviour;
using devices::SectorReadBehaviour;
using Bytes = std::vector<UCHAR>;

// Bytes step by 7 from first and wrap modulo 256: pattern(3, 1) gives 1, 8, 15.
Bytes pattern(std::size_t length, UCHAR first) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = UCHAR(first + i * 7);
    return bytes;
}

// A sector can hold more than was written, so only the written prefix is compared.
bool startsWith(const Bytes& held, const Bytes& written) {
    return held.size() >= written.size() && std::equal(written.begin(), written.end(), held.begin());
}

// A labelled way to set up a fault on the storage model before one write.
struct SectorKnob {
    const char* what;
    std::function<void(devices::SectorStorageDevice&)> arm;
};

class SectorStorageUnderFaults : public ::testing::Test {
protected:
    ScratchFolder scratch{"fsim-campaign-test"};
    Fleet fleet{scratch.path(), 1, {Role::SectorStorage}};
    lab::PluggedDevice& device = *fleet.device(Role::SectorStorage);
    // The model behind the plugged device, cast so the tests can set its knobs and inspect its
    // sectors.
    std::shared_ptr<devices::SectorStorageDevice> storage =
        std::dynamic_pointer_cast<devices::SectorStorageDevice>(device.model);
};

// Each knob is armed before a 300-byte write to sector 2. If the write is reported done, the bytes
// must be on the device; after faults.clearAll, a 500-byte write and its read-back must both
// succeed.
TEST_F(SectorStorageUnderFaults, AWriteIsReportedDoneOnlyWhenStoredAndTheDeviceIsServedAfter) {
    const SectorKnob knobs[] = {
        {"no acknowledgement", [](auto& d) { d.setAckBehaviour(SectorAckBehaviour::never()); }},
        {"acknowledgement 10 s late",
         [](auto& d) {
             SectorAckBehaviour late;
             late.extraDelay = 10s;
             d.setAckBehaviour(late);
         }},
        {"a sector that fails to program",
         [](auto& d) {
             SectorAckBehaviour failing;
             failing.status = 2;
             failing.programmed = false;
             d.setAckBehaviour(failing);
         }},
        {"a short count",
         [](auto& d) {
             SectorAckBehaviour shortCount;
             shortCount.count = 3;
             d.setAckBehaviour(shortCount);
         }},
        {"another sector named",
         [](auto& d) {
             SectorAckBehaviour other;
             other.sector = 0x3F0;
             d.setAckBehaviour(other);
         }},
        {"the data partly taken", [](auto& d) { d.setOutAccepted(40); }},
        {"the data transfer never answered",
         [](auto& d) {
             d.addFault(devices::Match::endpointAddress(devices::SectorStorageDevice::kBulkOut),
                        devices::Fault::neverAnswer(), devices::Occurrence::once());
         }},
    };
    DeviceFaults faults(fleet);
    // Incremented twice per knob, so every write in the loop carries distinct bytes and leftover
    // data from an earlier write cannot pass the check.
    UCHAR first = 1;
    for (const SectorKnob& knob : knobs) {
        SCOPED_TRACE(knob.what);
        const Bytes faulted = pattern(300, first++);
        knob.arm(*storage);
        const Outcome outcome = writeSector(fleet.session(), device, 2, faulted);
        // Lets work still pending from the faulted write, such as a late acknowledgement, run
        // before the sector is inspected.
        fleet.machine().settle();
        if (outcome.done) {
            EXPECT_TRUE(startsWith(storage->sector(2), faulted));
        }
        faults.clearAll();
        fleet.machine().settle();
        const Bytes after = pattern(500, first++);
        EXPECT_TRUE(writeSector(fleet.session(), device, 2, after).done);
        EXPECT_TRUE(startsWith(storage->sector(2), after));
        const Outcome read = readSector(fleet.session(), device, 2, 500);
        EXPECT_TRUE(read.done);
        EXPECT_EQ(read.data, after);
    }
    ASSERT_FALSE(fleet.machine().scheduler().failed());
}

// Sector 3 is filled with 1000 bytes once; then each read behaviour is tried. A read reported done
// must return exactly those bytes, and a clean read afterwards must return them too.
TEST_F(SectorStorageUnderFaults, AReadIsReportedDoneOnlyWithTheSectorsData) {
    const Bytes stored = pattern(1000, 9);
    ASSERT_TRUE(writeSector(fleet.session(), device, 3, stored).done);
    struct Case {
        const char* what;
        SectorReadBehaviour behaviour;
    };
    std::vector<Case> cases(6);
    cases[0].what = "a packet dropped";
    cases[0].behaviour.drop = {2};
    cases[1].what = "a packet doubled";
    cases[1].behaviour.duplicate = {0, 5};
    cases[2].what = "packets reordered";
    // A permutation of 0 to 16 with 16 and 3 moved to the front.
    cases[2].behaviour.order = {16, 3, 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    cases[3].what = "another sector named";
    cases[3].behaviour.sector = 0x3F1;
    cases[4].what = "offsets shifted";
    cases[4].behaviour.offsetShift = 5;
    cases[5].what = "no data at all";
    cases[5].behaviour.silent = true;
    DeviceFaults faults(fleet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage->setReadBehaviour(c.behaviour);
        const Outcome outcome = readSector(fleet.session(), device, 3, 1000);
        if (outcome.done) {
            EXPECT_EQ(outcome.data, stored);
        }
        faults.clearAll();
        fleet.machine().settle();
        const Outcome after = readSector(fleet.session(), device, 3, 1000);
        EXPECT_TRUE(after.done);
        EXPECT_EQ(after.data, stored);
    }
}

// The driver abandons an attempt whose transfer the device never answers
// and tries again; the abandoned transfer stays with the device (and holds
// it hung, as far as the campaign's end checks go) until it is plugged
// again.
TEST_F(SectorStorageUnderFaults, AnAbandonedAttemptLeavesTheDeviceHungUntilPluggedAgain) {
    // A device starts out not hung; a single never-answered data transfer should not stop the
    // write from completing.
    DeviceFaults faults(fleet);
    ASSERT_FALSE(faults.hung(device));
    device.usbModel()->addFault(devices::Match::endpointAddress(devices::SectorStorageDevice::kBulkOut),
                                devices::Fault::neverAnswer(), devices::Occurrence::once());
    const Bytes data = pattern(100, 1);
    // The driver abandons the unanswered attempt and retries, so the write is still reported done
    // and stored.
    EXPECT_TRUE(writeSector(fleet.session(), device, 1, data).done);
    EXPECT_TRUE(startsWith(storage->sector(1), data));
    faults.clearAll();
    fleet.machine().settle();
    // The abandoned transfer still sits with the device after the faults are cleared, which hung
    // reports.
    EXPECT_TRUE(faults.hung(device));
    // Plugging the device again releases the held transfer; a new write then succeeds.
    fleet.session().replug(device);
    EXPECT_FALSE(faults.hung(device));
    EXPECT_TRUE(writeSector(fleet.session(), device, 1, pattern(100, 2)).done);
    ASSERT_FALSE(fleet.machine().scheduler().failed());
}

// One of the continuous reader's reads never answered: the others carry
// the acknowledgements on; a read still held at the end keeps the device
// hung until it is plugged again, and then it is served.
TEST_F(SectorStorageUnderFaults, AContinuousReadNeverAnsweredLeavesTheDeviceServedOncePluggedAgain) {
    // The never-answered read may or may not hold up this write, so the test checks the stored
    // data only when the write reports done.
    DeviceFaults faults(fleet);
    device.usbModel()->addFault(devices::Match::endpointAddress(devices::SectorStorageDevice::kBulkIn),
                                devices::Fault::neverAnswer(), devices::Occurrence::once());
    const Bytes first = pattern(100, 1);
    if (writeSector(fleet.session(), device, 1, first).done) {
        EXPECT_TRUE(startsWith(storage->sector(1), first));
    }
    faults.clearAll();
    fleet.machine().settle();
    // Replugs only if a read is still held, so the device is served either way.
    if (faults.hung(device)) fleet.session().replug(device);
    EXPECT_FALSE(faults.hung(device));
    const Bytes data = pattern(100, 2);
    EXPECT_TRUE(writeSector(fleet.session(), device, 1, data).done);
    EXPECT_TRUE(startsWith(storage->sector(1), data));
    ASSERT_FALSE(fleet.machine().scheduler().failed());
}

// Entry 201 is written once before the loop. Each case then faults one module answer while tag 200
// is written; a write reported done must read back, entry 201 must stay intact, and an 8-byte
// write to 200 must then succeed.
TEST(DeviceFaults, AStoreTagWriteIsReportedDoneOnlyWhenStoredAndTheModuleIsServedAfter) {
    ScratchFolder scratch{"fsim-campaign-test"};
    Fleet fleet{scratch.path(), 1, {Role::DisplayModule}};
    lab::PluggedDevice& device = *fleet.device(Role::DisplayModule);
    auto module = std::dynamic_pointer_cast<devices::DisplayModuleDevice>(device.model);
    namespace command = devices::module_command;
    using Kind = ModuleAnswerFault::Kind;
    const ModuleAnswerFault cases[] = {
        ModuleAnswerFault::of(command::kWrite, Kind::Refused),
        ModuleAnswerFault::of(command::kWrite, Kind::Silent),
        ModuleAnswerFault::of(command::kWrite, Kind::Truncated, 1),
        ModuleAnswerFault::of(command::kErase, Kind::Silent),
        ModuleAnswerFault::of(command::kErase, Kind::Refused),
        ModuleAnswerFault::of(command::kRead, Kind::WrongCommand),
        ModuleAnswerFault::of(command::kRead, Kind::Extended, 3),
        ModuleAnswerFault::of(command::kSetPosition, Kind::Silent),
        ModuleAnswerFault::strayFirst(command::kWrite, {0x40, 0x01, 0x03}),
    };
    const Bytes other = {0xA1, 0xA2, 0xA3};
    ASSERT_TRUE(writeStoreTag(fleet.session(), device, 201, other).done);
    DeviceFaults faults(fleet);
    UCHAR first = 1;
    for (const ModuleAnswerFault& fault : cases) {
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(fault.command) << " fault "
                                        << int(fault.kind));
        const Bytes faulted = pattern(12, first++);
        // Each fault fires once, on its first matching command.
        module->addModuleFault(fault.at(devices::Occurrence::once()));
        const Outcome outcome = writeStoreTag(fleet.session(), device, 200, faulted);
        // The faults are cleared before the checking reads, so those reads are never faulted
        // themselves.
        faults.clearAll();
        fleet.machine().settle();
        if (outcome.done) {
            EXPECT_EQ(readStoreTag(fleet.session(), device, 200), faulted);
        }
        // The other entry is never lost to a failed edit of this one.
        EXPECT_EQ(readStoreTag(fleet.session(), device, 201), other);
        const Bytes after = pattern(8, first++);
        EXPECT_TRUE(writeStoreTag(fleet.session(), device, 200, after).done);
        EXPECT_EQ(readStoreTag(fleet.session(), device, 200), after);
    }
    ASSERT_FALSE(fleet.machine().scheduler().failed());
}

}  // namespace
}  // namespace campaign
