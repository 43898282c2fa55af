// Serial numbers written into the maker's controllers by the raw child's
// preparation (the write report, the wait, the read-back, the policy), and
// the reboot into the DFU bootloader through the raw channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "PelHidUsbDeviceLower/device/filter_context.h"
#include "PelHidUsbDeviceLower/lifecycle/driver_package.h"
#include "PelHidUsbDeviceLower/raw/raw_child.h"
#include "PelHidUsbDeviceLower/serial/reboot.h"
#include "PelHidUsbDeviceLower/serial/serial_numbers.h"
#include "devices/dfuse_bootloader_device.h"
#include "devices/hid_controller.h"
#include "platform/app/process.h"
#include "platform/hid/hid_stack.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "platform/wdf/device.h"

namespace {

// The all-ones serial that the filter treats as invalid and replaces, unless the policy says
// otherwise.
constexpr ULONG64 kOnes = ~ULONG64(0);
// The service's Parameters key: SetUp creates it, and setParameter writes the policy values into
// it.
const std::string kParameters =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\PelHidUsbDevLowerKVS\\Parameters";

class SerialAndReboot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hid::installHidStack(machine.pnp()));
        ASSERT_TRUE(pelhid::AddHidFilterToHidStack(machine.pnp()));
        machine.kernel().registry().createKey(kParameters);
    }
    // On a scheduler failure nothing is cleaned up. Otherwise handles are closed, the last plugged
    // device is removed, and no IRP or pool allocation may remain, so a test that unplugs a device
    // itself resets plugged so it is not unplugged twice.
    void TearDown() override {
        if (machine.scheduler().failed()) return;
        if (process) {
            for (HANDLE handle : handles) process->closeHandle(handle);
            process.reset();
        }
        if (plugged) machine.usb().unplug(plugged);
        machine.settle();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
    void setParameter(std::string_view name, ULONG value) {
        ASSERT_EQ(machine.kernel().registry().setDword(kParameters, name, value), STATUS_SUCCESS);
    }
    // The product must be known: findHidProduct's result is dereferenced unchecked, and the given
    // state replaces whatever the options held.
    std::shared_ptr<devices::HidController> controller(USHORT productId, devices::HidControllerState state,
                                                       devices::HidControllerOptions options = {}) {
        options.state = state;
        return std::make_shared<devices::HidController>(*devices::findHidProduct(productId), options);
    }
    // Always plugs on port 1 and overwrites plugged; it returns the extension of the filter
    // attached directly above the PDO, or null when there is no PDO or nothing is attached to it.
    pelhid::PDEVICE_EXTENSION plug(std::shared_ptr<devices::HidController> model) {
        plugged = machine.usb().plug(model, 1);
        machine.settle();
        PDEVICE_OBJECT pdo = plugged->pdo();
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return nullptr;
        return pelhid::FilterGetData(wdf::Device::of(pdo->AttachedDevice));
    }
    // HID class request 0x09 is SET_REPORT and 0x01 is GET_REPORT; value 0x03F2 is a feature
    // report (type 3) with report ID 0xF2.
    static devices::Match serialWrites() { return devices::Match::classRequest(0x09).withValue(0x03F2); }
    static devices::Match serialReads() { return devices::Match::classRequest(0x01).withValue(0x03F2); }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<usb::UsbDevice> plugged;
    std::optional<app::Process> process;
    std::vector<HANDLE> handles;
};

TEST_F(SerialAndReboot, AnInvalidSerialIsReplacedWrittenWaitedForAndReadBack) {
    devices::HidControllerState state;
    state.serial = kOnes;
    state.idByte = 0;  // the write then carries 0x80, which the device echoes
    auto model = controller(0x0405, state);
    pelhid::PDEVICE_EXTENSION filter = plug(model);
    ASSERT_NE(filter, nullptr);
    // The device's new serial must be neither all ones nor zero and must equal all three copies
    // the filter keeps.
    const ULONG64 serial = model->state().serial;
    EXPECT_NE(serial, kOnes);
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(filter->currentSerial, serial);
    EXPECT_EQ(filter->serialAsRead, serial);
    EXPECT_EQ(filter->caps.serialNumber, serial);
    EXPECT_EQ(model->state().idByte, 0x80);

    // Exactly one 64-byte write: report ID, three fixed bytes, the ID byte, then the serial least
    // significant byte first. For serial 0x1122334455667788, bytes 5 to 12 are 88 77 66 55 44 33
    // 22 11, and the rest are zero.
    auto writes = model->transfers(serialWrites());
    ASSERT_EQ(writes.size(), 1u);
    const std::vector<UCHAR>& report = writes[0].transfer.out;
    ASSERT_EQ(report.size(), 64u);
    std::vector<UCHAR> expected(64, 0);
    expected[0] = 0xF2;
    expected[1] = 0x9C;
    expected[2] = 0x3A;
    expected[3] = 0xFF;
    expected[4] = 0x80;
    for (int i = 0; i < 8; ++i) expected[5 + i] = UCHAR(serial >> (8 * i));
    EXPECT_EQ(report, expected);
    // The read-back comes 300 ms after the write.
    auto reads = model->transfers(serialReads());
    ASSERT_FALSE(reads.empty());
    EXPECT_GE(reads.back().at - writes[0].at, sim::Time(std::chrono::milliseconds(300)));

    driverutils::DEVICE_ID_RECORD record;
    UCHAR valid = 0;
    // The copy sets valid to 1, and the record carries type 1, the echoed ID byte and the 8 serial
    // bytes.
    driverutils::CopyDeviceIdRecord(&filter->deviceId, &record, &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(record.idType, 1u);
    EXPECT_EQ(record.idBytes[0], 0x80);
    EXPECT_EQ(record.dataLength, 8u);
    ULONG64 data;
    std::memcpy(&data, record.data, 8);
    EXPECT_EQ(data, serial);
}

// The device ignores every serial write: the filter writes five times, keeps all ones, and still
// prepares the device and creates its raw child.
TEST_F(SerialAndReboot, FiveMismatchesLeaveAllOnesAndTheDeviceStillStarts) {
    devices::HidControllerState state;
    state.serial = kOnes;
    devices::HidControllerOptions options;
    options.ignoresSerialWrites = true;
    auto model = controller(0x0405, state, options);
    pelhid::PDEVICE_EXTENSION filter = plug(model);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(model->serialWrites(), 5);
    EXPECT_EQ(filter->currentSerial, kOnes);
    EXPECT_EQ(InterlockedCompareExchange(&filter->prepared, 0, 0), 1);
    EXPECT_NE(pelhid::RawChildOf(filter->device), nullptr);
}

// reset and doNotGenerate are written to the registry before each plug; writes is the count of
// serial writes expected. expectNew means a serial other than zero and all ones that the device
// now holds; expected is checked only when expectNew is false and the read works.
struct PolicyCase {
    const char* name;
    ULONG reset;
    ULONG doNotGenerate;
    ULONG64 initial;
    bool readFails;
    int writes;
    bool expectNew;        // a fresh random serial
    ULONG64 expected;      // otherwise
};

// Resetting with generation writes twice (the invalid value, then a new one), and resetting alone
// writes once and leaves all ones. When the serial read stalls nothing is written and the serial
// is not checked.
const PolicyCase kPolicies[] = {
    {"defaults keep a valid serial", 0, 0, 0x1122334455667788ull, false, 0, false, 0x1122334455667788ull},
    {"defaults replace all ones", 0, 0, kOnes, false, 1, true, 0},
    {"defaults replace zero", 0, 0, 0, false, 1, true, 0},
    {"reset then a new one", 1, 0, 0x1122334455667788ull, false, 2, true, 0},
    {"no generation keeps all ones", 0, 1, kOnes, false, 0, false, kOnes},
    {"reset only", 1, 1, 0x1122334455667788ull, false, 1, false, kOnes},
    {"a failed read writes nothing", 1, 0, kOnes, true, 0, false, kOnes},
};

// The parameters are rewritten on every row, so no value carries over from the previous row.
TEST_F(SerialAndReboot, PolicyCombinations) {
    for (const PolicyCase& c : kPolicies) {
        SCOPED_TRACE(c.name);
        setParameter("ResetSerialNumberToInvalid", c.reset);
        setParameter("DoNotGenerateNewRandomSerialNumber", c.doNotGenerate);
        devices::HidControllerState state;
        state.serial = c.initial;
        auto model = controller(0x0405, state);
        if (c.readFails) model->addFault(serialReads(), devices::Fault::stall());
        pelhid::PDEVICE_EXTENSION filter = plug(model);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(model->serialWrites(), c.writes);
        if (c.expectNew) {
            EXPECT_NE(filter->currentSerial, kOnes);
            EXPECT_NE(filter->currentSerial, 0u);
            EXPECT_EQ(filter->currentSerial, model->state().serial);
        } else if (!c.readFails) {
            EXPECT_EQ(filter->currentSerial, c.expected);
        }
        // Unplugged and reset here so that the next row's plug and TearDown start with no device
        // on the port.
        machine.usb().unplug(plugged);
        plugged.reset();
        machine.settle();
    }
}

TEST_F(SerialAndReboot, TwoDevicesPreparedTogetherGetDifferentSerials) {
    devices::HidControllerState state;
    state.serial = kOnes;
    auto first = controller(0x0405, state);
    auto second = controller(0x0405, state);
    auto a = machine.usb().plug(first, 1);
    auto b = machine.usb().plug(second, 2);
    machine.settle();
    EXPECT_NE(first->state().serial, kOnes);
    // Both devices start at all ones and are prepared in one settle, and they must still end with
    // different serials.
    EXPECT_NE(first->state().serial, second->state().serial);
    machine.usb().unplug(a);
    machine.usb().unplug(b);
    machine.settle();
}

// The draws the generator gets, in order; past the end, the last again.
std::vector<ULONG> g_scriptedDraws;
std::atomic<std::size_t> g_drawsTaken{0};
// Ignores its argument and returns the scripted draws in order, then the last one forever: the
// script {0} returns 0 on every call. The script must not be empty.
ULONG scriptedDraw(PULONG) {
    const std::size_t at = g_drawsTaken++;
    return g_scriptedDraws[std::min(at, g_scriptedDraws.size() - 1)];
}

struct DrawCase {
    const char* name;
    std::vector<ULONG> draws;
    int writes;
    ULONG64 serial;        // what the device and the filter end with
    std::size_t drawsTaken;
    int refusals;          // each costs 10 ms before the next draw
};

// A draw of 0 or all ones is drawn again after 10 ms; ten refusals in a row
// give up the attempt, five such attempts leave all ones with nothing written.
TEST_F(SerialAndReboot, RefusedDrawsAreDrawnAgainAndTenInARowGiveUp) {
    // First case: 0 and all ones are refused, 0x11223344 becomes the low word, 0 is refused, and
    // 0x55667788 becomes the high word, so 5 draws, 3 refusals and serial 0x5566778811223344.
    // Second case: ten refusals per attempt over five attempts make 50 draws and no write.
    const DrawCase cases[] = {
        {"zero and all ones refused", {0, 0xFFFFFFFF, 0x11223344, 0, 0x55667788}, 1, 0x5566778811223344ull, 5, 3},
        {"only zeros", {0}, 0, kOnes, 50, 50},
    };
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_scriptedDraws = c.draws;
        g_drawsTaken = 0;
        // The scripted source is removed right after plug and before any ASSERT, so a failing row
        // cannot leave it installed for later code.
        pelhid::SetSerialRandomSource(&scriptedDraw);
        devices::HidControllerState state;
        state.serial = kOnes;
        auto model = controller(0x0405, state);
        pelhid::PDEVICE_EXTENSION filter = plug(model);
        pelhid::SetSerialRandomSource(nullptr);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(g_drawsTaken.load(), c.drawsTaken);
        EXPECT_EQ(model->serialWrites(), c.writes);
        EXPECT_EQ(filter->currentSerial, c.serial);
        EXPECT_EQ(model->state().serial, c.serial);
        EXPECT_EQ(InterlockedCompareExchange(&filter->prepared, 0, 0), 1);
        if (c.writes > 0) {
            // The identification read, then the refusals' waits and the one
            // between the two words, then the write.
            auto reads = model->transfers(serialReads());
            auto writes = model->transfers(serialWrites());
            ASSERT_FALSE(reads.empty());
            ASSERT_EQ(writes.size(), 1u);
            // A lower bound of 10 ms for each refusal plus one wait between the two words: 3
            // refusals give 10 × (3 + 1) = 40 ms.
            EXPECT_GE(writes[0].at - reads.front().at, sim::Time(std::chrono::milliseconds(10 * (c.refusals + 1))));
        }
        machine.usb().unplug(plugged);
        plugged.reset();
        machine.settle();
    }
}

struct RebootCase {
    USHORT productId;
    USHORT wValue;           // feature commands
    std::vector<UCHAR> head; // the command's first bytes
};

// For each product, RebootToDfuMode sends one SET_REPORT with that product's value: the command's
// first bytes, then zeros up to featureReportSize.
TEST_F(SerialAndReboot, RebootCommandPerProductAndTheStatusOfTheOnesWithout) {
    const RebootCase cases[] = {
        {0x0405, 0x03F2, {0xF2, 0x9C, 0x3A, 0x01, 0x3F}},
        {0x0418, 0x03F1, {0xF1, 0x01, 0x3F}},
    };
    for (const RebootCase& c : cases) {
        SCOPED_TRACE(c.productId);
        auto model = controller(c.productId, {});
        pelhid::PDEVICE_EXTENSION filter = plug(model);
        ASSERT_NE(filter, nullptr);
        BOOLEAN handled = FALSE;
        pelhid::RebootToDfuMode(filter, nullptr, &handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(model->rebootCommands(), 1);
        auto sent = model->transfers(devices::Match::classRequest(0x09).withValue(c.wValue));
        ASSERT_EQ(sent.size(), 1u);
        std::vector<UCHAR> expected(filter->caps.featureReportSize, 0);
        std::copy(c.head.begin(), c.head.end(), expected.begin());
        EXPECT_EQ(sent[0].transfer.out, expected);

        // A report buffer under 5 bytes: refused before anything is sent.
        const UCHAR size = filter->caps.featureReportSize;
        // A feature report size of 4 is refused with INVALID_DEVICE_STATE, and the unchanged
        // command count shows nothing was sent; the size is restored before the unplug.
        filter->caps.featureReportSize = 4;
        EXPECT_EQ(pelhid::RebootToDfuMode(filter, nullptr, &handled), STATUS_INVALID_DEVICE_STATE);
        filter->caps.featureReportSize = size;
        EXPECT_EQ(model->rebootCommands(), 1);
        machine.usb().unplug(plugged);
        plugged.reset();
        machine.settle();
    }
    // Code 12: no reboot command; a bulk command with no OUT pipe recorded.
    auto base = controller(0xB696, {});
    pelhid::PDEVICE_EXTENSION filter = plug(base);
    ASSERT_NE(filter, nullptr);
    // The product code and the OUT pipe are changed only for these calls and restored, so TearDown
    // removes the device in its real state. Code 12 gives INVALID_DEVICE_REQUEST, and code 13
    // without an OUT pipe gives INVALID_DEVICE_STATE.
    const ULONG code = filter->productCode;
    filter->productCode = 12;
    BOOLEAN handled = FALSE;
    EXPECT_EQ(pelhid::RebootToDfuMode(filter, nullptr, &handled), STATUS_INVALID_DEVICE_REQUEST);
    filter->productCode = 13;
    const pelhid::FILTER_PIPE_SLOT out = filter->outPipe;
    filter->outPipe = pelhid::FILTER_PIPE_SLOT{};
    EXPECT_EQ(pelhid::RebootToDfuMode(filter, nullptr, &handled), STATUS_INVALID_DEVICE_STATE);
    filter->outPipe = out;
    filter->productCode = code;
}

TEST_F(SerialAndReboot, RebootLeavesAndTheBootloaderArrivesOnTheSamePort) {
    devices::HidControllerOptions options;
    // After its reboot command, the controller is replaced on its port by the bootloader model
    // this returns.
    options.rebootsInto = [] { return std::make_shared<devices::DfuSeBootloaderDevice>(); };
    auto model = controller(0x0405, {}, options);
    pelhid::PDEVICE_EXTENSION filter = plug(model);
    ASSERT_NE(filter, nullptr);
    process.emplace(machine.kernel(), "updater");
    const GUID productInterface = core::guid("{E141F7BC-49D7-8FBE-F4B5-12AFE01CD9E7}");
    auto list = machine.pnp().interfaces().list(productInterface);
    ASSERT_EQ(list.size(), 1u);
    app::OpenResult opened = process->createFile(list.front().userLink);
    ASSERT_TRUE(opened.ok());
    // The reboot code is sent with no buffers from a user process, through the raw child's
    // interface.
    app::IoResult result = process->deviceIoControl(opened.handle, 0x00222008, nullptr, 0, nullptr, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    process->closeHandle(opened.handle);
    machine.settle();
    EXPECT_EQ(model->rebootCommands(), 1);
    // After settle, port 1 must hold the bootloader, and plugged is pointed at it so TearDown
    // unplugs the device that is really there.
    std::shared_ptr<usb::UsbDevice> now = machine.usb().rootHub().deviceAt(1);
    ASSERT_NE(now, nullptr);
    auto bootloader = std::dynamic_pointer_cast<devices::DfuSeBootloaderDevice>(now->model());
    EXPECT_NE(bootloader, nullptr);
    EXPECT_TRUE(machine.pnp().interfaces().list(productInterface).empty());  // the controller is gone
    plugged = now;
}

}  // namespace

namespace {

TEST_F(SerialAndReboot, RimsAreRenamedInTheDeviceListAndAnUnknownRimIsNot) {
    struct Case {
        USHORT bcdDevice;
        bool renamed;
    };
    // Revisions 0x2000 to 0x2002 of product 0xB6FF are renamed in the device list; 0x1234 is not.
    for (const Case c : {Case{0x2000, true}, Case{0x2001, true}, Case{0x2002, true}, Case{0x1234, false}}) {
        SCOPED_TRACE(c.bcdDevice);
        const devices::HidProductFacts* facts = devices::findHidProduct(0xB6FF, c.bcdDevice);
        // A revision with no product facts borrows the facts of 0x2000 and keeps only its own
        // revision.
        devices::HidProductFacts rim = facts != nullptr ? *facts : *devices::findHidProduct(0xB6FF, 0x2000);
        rim.bcdDevice = c.bcdDevice;
        auto model = std::make_shared<devices::HidController>(rim);
        ASSERT_NE(plug(model), nullptr);
        // The device's description is read from its Enum key, named by the instance ID of the
        // device on the port.
        const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + plugged->instanceId();
        std::optional<std::string> name = machine.kernel().registry().getString(key, "DeviceDesc");
        if (c.renamed) {
            EXPECT_EQ(name, std::optional<std::string>("QZ Wheel rim"));
        } else {
            EXPECT_NE(name, std::optional<std::string>("QZ Wheel rim"));
        }
        machine.usb().unplug(plugged);
        plugged.reset();
        machine.settle();
    }
}

}  // namespace
