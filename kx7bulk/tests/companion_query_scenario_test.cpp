// The manufacturing serial asked of the companion driver: at the start (the
// record it hears, the serial in DEVICE_CAPS2), the asking loop's attempts,
// pauses and the answers it counts, the query-repeat thread finding a
// companion that loads later, the release ending that thread at once, and a
// thread whose object cannot be taken ended before its creation returns.
#include <atomic>
#include <cstring>

#include "kx7bulk/notifications/companion_queries.h"
#include "kx7bulk/notifications/device_caps2_serial.h"
#include "kx7bulk/notifications/query_repeat_thread.h"
#include "kx7bulk/tests/companion_fixture.h"
#include "platform/kernel/handle_table.h"

namespace companion_scenario {
namespace {

struct StartAskCase {
    const char* what;
    USHORT productId;
    ULONG romAnswer;               // code 24: what its DFU ROM answers
    const WCHAR* companionObject;  // null: the product asks nobody
    ULONG64 companionVendorId;
    ULONG64 companionProductId;
};

TEST_F(CompanionScenario, TheStartAsksTheProductsCompanionWithTheDevicesIdentityAndKeepsTheAnswer) {
    const StartAskCase cases[] = {
        {"code 24, DFU ROM companion", kDfuCompanionProduct, kx7bulk::kDfuRomCompanionId,
         driverutils::kStmDfuNotificationObject, 0x3A9C, 0xD011},
        {"code 24, another ROM answer", kDfuCompanionProduct, 0x12345678, driverutils::kStmDfuNotificationObject,
         0x3A9C, 0xDFFF},
        {"code 25, gamepad", kGamepadProduct, 0, driverutils::kXusbGamepadNotificationObject, 0x3A9C, 0xD011},
        {"code 31, no companion", 0x1002, 0, nullptr, 0, 0},
    };
    for (const StartAskCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both companions stand by for the device's physical device; only
        // the product's own may be asked.
        const USB_TOPOLOGY_ADDRESS companionTopology{0, 20, 0, 0, 2, {2, 0, 0, 0, 0}, 0};
        StandInCompanion dfu(machine, driverutils::kStmDfuNotificationObject, companionTopology, kSerial);
        StandInCompanion gamepad(machine, driverutils::kXusbGamepadNotificationObject, companionTopology, kSerial);
        dfu.load();
        gamepad.load();

        const Plugged plugged = plugBehind(*hubA, 1, product(c.productId, c.romAnswer));
        ASSERT_NE(plugged.device, nullptr);
        ASSERT_TRUE(driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(nullptr, &plugged.topology,
                                                                              &companionTopology));
        const kx7bulk::PFDO_DATA data = fdo(plugged.device);
        EXPECT_EQ(queryThreadOf(plugged.device), nullptr);

        const StandInCompanion& asked = c.companionObject == driverutils::kStmDfuNotificationObject ? dfu : gamepad;
        const StandInCompanion& other = &asked == &dfu ? gamepad : dfu;
        EXPECT_TRUE(other.heard().empty());
        if (c.companionObject == nullptr) {
            EXPECT_TRUE(asked.heard().empty());
            EXPECT_EQ(data->manufacturingSerial, ~ULONG64(0));
            unplug(plugged);
            continue;
        }
        EXPECT_EQ(data->manufacturingSerial, kSerial);
        EXPECT_EQ(ULONG64(data->deviceCaps2.serialNumber), kSerial);

        const std::vector<StandInCompanion::Heard> heard = asked.heard();
        ASSERT_EQ(heard.size(), 1u);
        const COMPANION_NOTIFICATION_RECORD& record = heard[0].record;
        EXPECT_EQ(heard[0].argument1, driverutils::kCompanionRequestManufacturingSerial);
        EXPECT_EQ(record.size, 0x70u);
        EXPECT_EQ(record.version, 1u);
        EXPECT_EQ(record.request, 0x1001u);
        EXPECT_NE(record.serialNumberOutput, nullptr);
        EXPECT_EQ(record.companionVendorId, c.companionVendorId);
        EXPECT_EQ(record.companionProductId, c.companionProductId);
        EXPECT_EQ(record.reserved40, 0u);
        EXPECT_EQ(record.status, kPresetStatus);
        const UCHAR zeros[sizeof record.reserved56] = {};
        EXPECT_EQ(std::memcmp(record.reserved56, zeros, sizeof zeros), 0);
        EXPECT_EQ(std::memcmp(&record.topologyAddress, &plugged.topology, sizeof plugged.topology), 0);
        unplug(plugged);
    }
}

struct AskCase {
    const char* what;
    // The companion: for the device's physical device or another one, and
    // how it answers.
    bool forThisDevice;
    ULONG unansweredFirst;
    NTSTATUS answer;
    bool lowHalfOnly;
    // What asking gives.
    NTSTATUS status;
    std::size_t notifications;
    sim::Duration took;
};

TEST_F(CompanionScenario, AskingStopsAtTheFirstAnswerWhoseLowHalfIsASuccessAndPausesBetweenAttempts) {
    const AskCase cases[] = {
        {"answered at once", true, 0, STATUS_SUCCESS, false, STATUS_SUCCESS, 1, 0ms},
        {"answered at the third attempt", true, 2, STATUS_SUCCESS, false, STATUS_SUCCESS, 3, 400ms},
        {"answered at the last attempt", true, 4, STATUS_SUCCESS, false, STATUS_SUCCESS, 5, 800ms},
        {"a success in the low half only", true, 0, STATUS_SUCCESS, true, STATUS_SUCCESS, 1, 0ms},
        {"refused every time", true, 0, STATUS_DEVICE_NOT_READY, false, STATUS_DEVICE_NOT_READY, 5, 800ms},
        {"a refusal in the low half only", true, 0, STATUS_DEVICE_NOT_READY, true, STATUS_DEVICE_NOT_READY, 5,
         800ms},
        {"a companion of another device", false, 0, STATUS_SUCCESS, false, STATUS_UNSUCCESSFUL, 5, 800ms},
    };
    // A started code 25 device whose companion answered at the start, so
    // that no query-repeat thread asks beside the test.
    Plugged plugged;
    {
        StandInCompanion atStart(machine, driverutils::kXusbGamepadNotificationObject,
                                 USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 2, {2, 0, 0, 0, 0}, 0}, kSerial);
        atStart.load();
        plugged = plugBehind(*hubA, 1, product(kGamepadProduct));
        ASSERT_NE(plugged.device, nullptr);
        ASSERT_EQ(queryThreadOf(plugged.device), nullptr);
    }
    for (const AskCase& c : cases) {
        SCOPED_TRACE(c.what);
        const USB_TOPOLOGY_ADDRESS topology = c.forThisDevice ? siblingOf(plugged.topology)
                                                              : USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 3, {1, 0, 0, 0, 0}, 0};
        StandInCompanion gamepad(machine, driverutils::kXusbGamepadNotificationObject, topology, kSerial);
        gamepad.unansweredFirst = c.unansweredFirst;
        gamepad.serialStatus = c.answer;
        gamepad.lowHalfOnly = c.lowHalfOnly;
        gamepad.load();

        ULONG64 serial = ~ULONG64(0);
        const sim::Time began = machine.now();
        EXPECT_EQ(kx7bulk::AskXusbDeviceDriverForManuSerialNumber(plugged.device, 5, 200, &serial), c.status);
        EXPECT_EQ(machine.now() - began, c.took);
        EXPECT_EQ(gamepad.heard().size(), c.notifications);
        EXPECT_EQ(serial, NT_SUCCESS(c.status) ? kSerial : ~ULONG64(0));
    }
    // The DFU object is open but nobody listens there; no attempts, no object.
    ULONG64 serial = 0;
    EXPECT_EQ(kx7bulk::AskStm32DfuDeviceDriverForManuSerialNumber(plugged.device, 5, 200, &serial),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kx7bulk::AskXusbDeviceDriverForManuSerialNumber(plugged.device, 0, 200, &serial), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(serial, 0u);
}

// The query-repeat thread stores the serial while applications copy the
// record (0x80882464): every copy holds one whole serial, the one before
// the store or the one after. The thread sanitizer names the race if the
// store and the copy are not under one lock.
TEST_F(CompanionScenario, ACopyOfDeviceCaps2HoldsOneWholeSerialWhileTheSerialIsStored) {
    Plugged plugged;
    {
        StandInCompanion atStart(machine, driverutils::kXusbGamepadNotificationObject,
                                 USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 2, {2, 0, 0, 0, 0}, 0}, kSerial);
        atStart.load();
        plugged = plugBehind(*hubA, 1, product(kGamepadProduct));
        ASSERT_NE(plugged.device, nullptr);
    }
    const kx7bulk::PFDO_DATA data = fdo(plugged.device);
    // Halves that differ, so half of each is neither.
    constexpr ULONG64 kBefore = 0x00000000FFFFFFFFull;
    constexpr ULONG64 kAfter = 0xFFFFFFFF00000000ull;
    kx7bulk::StoreManufacturingSerial(data, kBefore);
    std::atomic<bool> storing{true};
    machine.spawn("serial stores", [&] {
        for (int i = 0; i < 20'000; ++i) kx7bulk::StoreManufacturingSerial(data, (i & 1) != 0 ? kBefore : kAfter);
        storing = false;
    });
    std::vector<UCHAR> copy(sizeof(DEVICE_CAPS2));
    int copies = 0;
    int torn = 0;
    while (storing.load() || copies == 0) {
        kx7bulk::CopyDeviceCaps2(data, copy.data());
        ULONG64 serial = 0;
        std::memcpy(&serial, copy.data() + offsetof(DEVICE_CAPS2, serialNumber), sizeof serial);
        torn += serial != kBefore && serial != kAfter;
        ++copies;
    }
    machine.settle();
    EXPECT_EQ(torn, 0) << "of " << copies << " copies";
    EXPECT_EQ(data->manufacturingSerial, kBefore) << "the last store";
    EXPECT_EQ(ULONG64(data->deviceCaps2.serialNumber), kBefore);
    unplug(plugged);
}

// The times of the asks a listener heard, split into rounds (asks 200 ms
// apart).
std::vector<std::vector<sim::Time>> roundsOf(const std::vector<StandInCompanion::Heard>& heard) {
    std::vector<std::vector<sim::Time>> rounds;
    for (const StandInCompanion::Heard& h : heard) {
        if (rounds.empty() || h.at - rounds.back().back() > 200ms) rounds.emplace_back();
        rounds.back().push_back(h.at);
    }
    return rounds;
}

TEST_F(CompanionScenario, ACompanionLoadingTenSecondsLaterIsFoundByTheQueryRepeatThread) {
    // A listener for another physical device hears every ask without
    // answering it.
    StandInCompanion listener(machine, driverutils::kXusbGamepadNotificationObject,
                              USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 3, {1, 0, 0, 0, 0}, 0}, 0);
    listener.load();
    const Plugged plugged = plugBehind(*hubA, 1, product(kGamepadProduct));
    ASSERT_NE(plugged.device, nullptr);
    EXPECT_EQ(ULONG64(fdo(plugged.device)->deviceCaps2.serialNumber), 0u) << "as the record was filled";
    EXPECT_EQ(fdo(plugged.device)->manufacturingSerial, ~ULONG64(0));
    EXPECT_NE(queryThreadOf(plugged.device), nullptr);

    wait(10s);
    StandInCompanion gamepad(machine, driverutils::kXusbGamepadNotificationObject, siblingOf(plugged.topology),
                             kSerial);
    const sim::Time loaded = machine.now();
    gamepad.load();
    wait(5s);

    ASSERT_EQ(gamepad.heard().size(), 1u);
    const sim::Time answered = gamepad.heard()[0].at;
    // At the next round: at most a period and a round of pauses later.
    EXPECT_LE(answered - loaded, 1800ms);
    EXPECT_EQ(fdo(plugged.device)->manufacturingSerial, kSerial);
    EXPECT_EQ(ULONG64(fdo(plugged.device)->deviceCaps2.serialNumber), kSerial);

    // The start's round and the thread's: five asks 200 ms apart, the next
    // round a period after the last ask; nothing after the answer.
    const auto rounds = roundsOf(listener.heard());
    ASSERT_GE(rounds.size(), 6u);
    for (std::size_t r = 0; r + 1 < rounds.size(); ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(rounds[r].size(), 5u);
        for (std::size_t i = 1; i < rounds[r].size(); ++i) EXPECT_EQ(rounds[r][i] - rounds[r][i - 1], 200ms);
        EXPECT_EQ(rounds[r + 1].front() - rounds[r].back(), 1000ms);
    }
    EXPECT_EQ(rounds.back().back(), answered) << "the answered round ends with the answer";
    EXPECT_LE(rounds.back().size(), 5u);
}

TEST_F(CompanionScenario, TheReleaseEndsTheQueryRepeatThreadWithoutWaitingForItsRound) {
    StandInCompanion listener(machine, driverutils::kXusbGamepadNotificationObject,
                              USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 3, {1, 0, 0, 0, 0}, 0}, 0);
    listener.load();
    // Unplugged waiting for its next round, and in the first pause of one.
    for (const sim::Duration afterLastAsk : {500ms, 1001ms}) {
        SCOPED_TRACE(afterLastAsk.count());
        const Plugged plugged = plugBehind(*hubA, 1, product(kGamepadProduct));
        ASSERT_NE(plugged.device, nullptr);
        ASSERT_NE(queryThreadOf(plugged.device), nullptr);
        const sim::Time lastAsk = listener.heard().back().at;
        wait(lastAsk + afterLastAsk - machine.now());
        const std::size_t asksBefore = listener.heard().size();

        const sim::Time unplugged = machine.now();
        unplug(plugged);
        EXPECT_EQ(listener.heard().size(), asksBefore) << "no ask after the device left";
        EXPECT_LT(machine.now() - unplugged, sim::Duration(kx7bulk::kCompanionAskPauseMs * 1ms));
    }
}

// When the thread's object cannot be taken, nothing could wait for it at
// the release: its creation stops it and waits for its end, then reports
// the failure. The device still has no thread and goes cleanly.
TEST_F(CompanionScenario, AQueryRepeatThreadWhoseObjectCannotBeTakenHasEndedWhenItsCreationReturns) {
    StandInCompanion listener(machine, driverutils::kXusbGamepadNotificationObject,
                              USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 3, {1, 0, 0, 0, 0}, 0}, 0);
    listener.load();
    const Plugged plugged = plugBehind(*hubA, 1, product(kGamepadProduct));
    ASSERT_NE(plugged.device, nullptr);
    ASSERT_NE(queryThreadOf(plugged.device), nullptr);
    const std::size_t asksBefore = listener.heard().size();

    km::HandleTable& handles = machine.kernel().handles();
    handles.failNextReference(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kx7bulk::CreateStmDfuQueryRepeatThread(plugged.device), STATUS_INSUFFICIENT_RESOURCES);
    const km::ObjectRef<km::Object> refused = handles.takeRefused();
    ASSERT_TRUE(refused);
    // Read before anything else may run: it ended inside the call.
    EXPECT_GT(refused->dispatcher()->signalState(), 0) << "the thread outlived its creation";
    EXPECT_EQ(queryThreadOf(plugged.device), nullptr);

    wait(5s);
    EXPECT_EQ(listener.heard().size(), asksBefore) << "neither thread asked again";
    unplug(plugged);
}

}  // namespace
}  // namespace companion_scenario
