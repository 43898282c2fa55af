// The bulk driver's own callback object as a driver outside the package
// uses it: the companion request answered only by the device the record's
// topology names, other requests and malformed records, a device that is
// stopping; and the gamepad driver told of an application's companion
// request.
#include <cstring>
#include <optional>

#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/notifications/companion_notify.h"
#include "kx7bulk/tests/companion_fixture.h"

namespace companion_scenario {
namespace {

using devices::Fault;
using devices::Match;
using devices::Occurrence;

// Two code 25 devices, A on hub A and B on hub B, each with its gamepad
// function answering at the start (so no query-repeat thread runs).
class BulkObjectScenario : public CompanionScenario {
protected:
    void SetUp() override {
        CompanionScenario::SetUp();
        if (HasFatalFailure()) return;
        companionA.load();
        companionB.load();
        a = plugBehind(*hubA, 1, product(kGamepadProduct));
        b = plugBehind(*hubB, 1, product(kGamepadProduct));
        ASSERT_NE(a.device, nullptr);
        ASSERT_NE(b.device, nullptr);
    }

    static NTSTATUS statusOf(const COMPANION_NOTIFICATION_RECORD& record) {
        return driverutils::CompanionNotificationStatus(record);
    }

    StandInCompanion companionA{machine, driverutils::kXusbGamepadNotificationObject,
                                USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 2, {2, 0, 0, 0, 0}, 0}, kSerial};
    StandInCompanion companionB{machine, driverutils::kXusbGamepadNotificationObject,
                                USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 3, {2, 0, 0, 0, 0}, 0}, kSerial + 1};
    Plugged a;
    Plugged b;
};

struct NotificationCase {
    const char* what;
    ULONG64 request;  // the notification's first argument
    std::optional<ULONG64> recordRequest;  // the record's field, when it says otherwise
    std::function<USB_TOPOLOGY_ADDRESS(const USB_TOPOLOGY_ADDRESS& a, const USB_TOPOLOGY_ADDRESS& b)> topology;
    ULONG size;
    ULONG version;
    std::optional<NTSTATUS> status;  // none: the record comes back untouched
    std::size_t requestsToA;
    std::size_t requestsToB;
};

TEST_F(BulkObjectScenario, OnlyTheDeviceTheRecordNamesAnswersAndOnlyTheCompanionRequestReachesIt) {
    // B never answers the companion request: its time-out is the answer.
    b.model->addFault(Match::vendor(kx7bulk::kVendorCompanionRequest), Fault::neverAnswer());
    const auto topologyOfA = [](const USB_TOPOLOGY_ADDRESS& ta, const USB_TOPOLOGY_ADDRESS&) { return ta; };
    const ULONG size = driverutils::kCompanionNotificationSize;
    const auto none = std::nullopt;
    const NotificationCase cases[] = {
        {"for A", 0x1003, none, topologyOfA, size, 1, STATUS_SUCCESS, 1, 0},
        {"for B", 0x1003, none, [](const auto&, const auto& tb) { return tb; }, size, 1, STATUS_IO_TIMEOUT, 0, 1},
        {"from a function beside A", 0x1003, none, [](const auto& ta, const auto&) { return siblingOf(ta); }, size,
         1, STATUS_SUCCESS, 1, 0},
        {"for a device on a root port", 0x1003, none,
         [](const auto&, const auto&) { return USB_TOPOLOGY_ADDRESS{0, 20, 0, 0, 4, {0, 0, 0, 0, 0}, 0}; }, size, 1,
         std::nullopt, 0, 0},
        {"the serial request", 0x1001, none, topologyOfA, size, 1, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"the DFU driver's serial request", 0x1002, none, topologyOfA, size, 1, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        // The argument decides, not the record's copy of the code.
        {"the companion request, the record saying serial", 0x1003, 0x1001, topologyOfA, size, 1, STATUS_SUCCESS, 1,
         0},
        {"the serial request, the record saying companion", 0x1001, 0x1003, topologyOfA, size, 1,
         STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"a record too short", 0x1003, none, topologyOfA, 0x60, 1, std::nullopt, 0, 0},
        {"another version", 0x1003, none, topologyOfA, size, 2, std::nullopt, 0, 0},
    };
    for (const NotificationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t toA = a.companionRequests();
        const std::size_t toB = b.companionRequests();
        const USB_TOPOLOGY_ADDRESS topology = c.topology(a.topology, b.topology);
        COMPANION_NOTIFICATION_RECORD sent;
        driverutils::InitializeCompanionNotification(&sent, c.recordRequest.value_or(c.request), topology);
        sent.size = c.size;
        sent.version = c.version;

        const COMPANION_NOTIFICATION_RECORD back =
            notifyBulkDriverObject(c.request, topology, c.size, c.version, c.recordRequest);
        if (c.status) {
            EXPECT_EQ(back.status, LONG64(*c.status)) << "sign-extended as the preset";
            sent.status = back.status;
        }
        EXPECT_EQ(std::memcmp(&back, &sent, sizeof sent), 0) << "nothing but the status is written";
        EXPECT_EQ(a.companionRequests() - toA, c.requestsToA);
        EXPECT_EQ(b.companionRequests() - toB, c.requestsToB);
    }
    // The request as the device sees it: out, wValue 0, wIndex 0xD011, no data.
    const auto sentToA = a.model->transfers(Match::vendor(kx7bulk::kVendorCompanionRequest));
    ASSERT_FALSE(sentToA.empty());
    const USB_SETUP_PACKET& setup = sentToA.back().transfer.setup;
    EXPECT_EQ(setup.bmRequestType, 0x40);
    EXPECT_EQ(setup.wValue, 0);
    EXPECT_EQ(setup.wIndex, kCompanionRequestIndex);
    EXPECT_EQ(setup.wLength, 0);
}

// B's release waits for the companion request it is sending; meanwhile a
// record for A must get A's answer (B, registered after A, must not write
// its state over it), and one for B gets B's state and sends nothing.
TEST_F(BulkObjectScenario, ADeviceThatIsStoppingAnswersOnlyItsOwnRecordsAndSendsNothing) {
    // Answered within the request's 500 ms, but late enough to hold the
    // release.
    b.model->addFault(Match::vendor(kx7bulk::kVendorCompanionRequest), Fault::late(450ms), Occurrence::once());
    COMPANION_NOTIFICATION_RECORD inFlight{};
    machine.spawn("outside notifier", [&] { inFlight = notifyBulkDriverObject(0x1003, b.topology); });
    wait(10ms);
    const pnp::OperationPtr restart = machine.pnp().rebalance(b.port->instanceId());
    wait(300ms);
    ASSERT_FALSE(restart->finished());
    ASSERT_EQ(flags(b.device) & kx7bulk::FDO_FLAG_HARDWARE_PREPARED, 0) << "B is stopping";

    const COMPANION_NOTIFICATION_RECORD forA = notifyBulkDriverObject(0x1003, a.topology);
    const COMPANION_NOTIFICATION_RECORD forB = notifyBulkDriverObject(0x1003, b.topology);
    EXPECT_EQ(statusOf(forA), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(forB), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(a.companionRequests(), 1u);
    EXPECT_EQ(b.companionRequests(), 1u) << "only the request in flight";

    ASSERT_EQ(finish(restart), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(inFlight), STATUS_SUCCESS) << "the release waited for it";
    // Started again, B answers again.
    EXPECT_EQ(statusOf(notifyBulkDriverObject(0x1003, b.topology)), STATUS_SUCCESS);
    EXPECT_EQ(b.companionRequests(), 2u);
}

TEST_F(BulkObjectScenario, TheGamepadDriverHearsTheCompanionRequestWithTheDevicesTopology) {
    companionA.companionRequestStatus = STATUS_DEVICE_NOT_READY;
    const std::size_t heardBefore = companionA.heard().size();
    EXPECT_EQ(kx7bulk::NotifyGamepadDriver(a.device, 0x1003), STATUS_DEVICE_NOT_READY);

    const auto heard = companionA.heard();
    ASSERT_EQ(heard.size(), heardBefore + 1);
    COMPANION_NOTIFICATION_RECORD expected;
    driverutils::InitializeCompanionNotification(&expected, 0x1003, a.topology);
    EXPECT_EQ(heard.back().argument1, 0x1003u);
    EXPECT_EQ(std::memcmp(&heard.back().record, &expected, sizeof expected), 0)
        << "size, version, request, the preset status and the topology; nothing else";
    EXPECT_EQ(a.companionRequests(), 0u) << "the notification sends nothing itself";

    // Nobody answers for B's device once its gamepad function is gone.
    companionB.unload();
    EXPECT_EQ(kx7bulk::NotifyGamepadDriver(b.device, 0x1003), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace companion_scenario
