// Device interfaces: registered by a driver, enabled once the device starts,
// found by class, announced to subscribers, gone with the device.
#include <gtest/gtest.h>

#include "platform/core/unicode.h"
#include "platform/pnp/tests/pnp_fixture.h"

using pt::only;
using Log = std::vector<std::string>;

namespace {

// kStickInterface is the class tfunc registers once SetUp sets it. No driver registers
// kOtherInterface: the tests register it by hand and also subscribe to it to show that a
// subscription hears only its own class.
const GUID kStickInterface = core::guidLiteral("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
const GUID kOtherInterface = core::guidLiteral("{11111111-2222-3333-4444-555555555555}");
const std::string kLink = "\\??\\USB#VID_3A9C&PID_B363#5&1A2B3C&0&1#{d9ad6106-be47-ff95-74c1-7e68bc8dc766}";
const std::string kUserLink = "\\\\?\\usb#vid_3a9c&pid_b363#5&1a2b3c&0&1#{d9ad6106-be47-ff95-74c1-7e68bc8dc766}";

class PnpInterfaceTest : public pt::PnpTest {
protected:
    void SetUp() override {
        pt::PnpTest::SetUp();
        bindFilteredStick();
        // The behaviour stores a pointer, so it points at a namespace-scope constant that outlives
        // the test.
        pt::behaviour("tfunc").interfaceClass = &kStickInterface;
    }

    // Each change is written to the shared log with a "notify" prefix, so only() can filter it
    // from the drivers' entries. The returned ID is what unsubscribe takes.
    int subscribe(const GUID& classGuid, bool includeExisting) {
        return pnp().interfaces().subscribe(
            classGuid,
            [](const pnp::InterfaceChange& change) {
                pt::record(std::string("notify ") +
                           (change.kind == pnp::InterfaceChange::Kind::Arrival ? "arrival " : "removal ") +
                           change.interface.link);
            },
            includeExisting);
    }
};

TEST_F(PnpInterfaceTest, AnInterfaceEnabledAtStartIsAnnouncedAfterTheStartAndGoesWithTheDevice) {
    subscribe(kStickInterface, false);
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    Log log = pt::takeLog();
    // The seven entries are three AddDevice entries, three START entries and the arrival notice.
    ASSERT_EQ(log.size(), 7u);
    // tlower's START is the last start entry, so the arrival comes only after the whole stack
    // started.
    EXPECT_EQ(log[5], "tlower START");  // the stack's start is over before the announcement
    EXPECT_EQ(log[6], "notify arrival " + kLink);

    auto listed = pnp().interfaces().list(kStickInterface);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].link, kLink);
    EXPECT_EQ(listed[0].userLink, kUserLink);
    EXPECT_EQ(listed[0].instanceId, pt::kStickId);
    PDEVICE_OBJECT pdo = pnp().node(pt::kStickId)->pdo;
    // Resolving the link gives the PDO, not the top of the stack.
    EXPECT_EQ(io().resolve(core::toUtf16(kLink)), pdo);  // opening the link opens the device

    pnp().unplug(pt::kStickId);
    machine.settle();
    EXPECT_EQ(only(pt::takeLog(), "notify"), (Log{"notify removal " + kLink}));
    EXPECT_TRUE(pnp().interfaces().list(kStickInterface).empty());
    // Passing false to list also returns interfaces that are registered but not enabled, and the
    // unplugged device's interface is still registered.
    EXPECT_EQ(pnp().interfaces().list(kStickInterface, false).size(), 1u);  // registered, not enabled
    EXPECT_EQ(io().resolve(core::toUtf16(kLink)), nullptr);
}

TEST_F(PnpInterfaceTest, ASubscriberCanAskForTheInterfacesAlreadyThereAndStopListening) {
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    pt::takeLog();
    // With includeExisting true, the interface already enabled is announced once the queued notice
    // runs at settle. The kOtherInterface subscription stays silent.
    int id = subscribe(kStickInterface, true);
    subscribe(kOtherInterface, true);
    machine.settle();
    EXPECT_EQ(pt::takeLog(), (Log{"notify arrival " + kLink}));
    // After unsubscribe, the removal caused by the disable reaches no one.
    pnp().interfaces().unsubscribe(id);
    auto disable = pnp().disable(pt::kStickId);
    machine.settle();
    EXPECT_EQ(disable->status(), STATUS_SUCCESS);
    EXPECT_TRUE(only(pt::takeLog(), "notify").empty());
    EXPECT_TRUE(pnp().interfaces().list(kStickInterface).empty());  // disabled with its device
}

TEST_F(PnpInterfaceTest, EnablingAndDisablingAnswerAsThePlatformDoes) {
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = pnp().node(pt::kStickId)->pdo;
    core::OwnedUnicodeString reference("Pitch");
    UNICODE_STRING link{};
    // The reference string is appended to the link as a final path component.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kOtherInterface, reference.get(), &link), STATUS_SUCCESS);
    std::string name = core::toUtf8(core::view(link));
    EXPECT_EQ(name, "\\??\\USB#VID_3A9C&PID_B363#5&1A2B3C&0&1#{11111111-2222-3333-4444-555555555555}\\Pitch");

    // Disabling an interface that was never enabled reports not found, and enabling it twice
    // reports that it exists.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);  // not enabled yet
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(io().resolve(core::toUtf16(name)), pdo);  // the reference string is the rest of the name
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(io().resolve(core::toUtf16(name)), nullptr);

    UNICODE_STRING again{};
    // Registering the same class and reference string again returns the same name, and it fills a
    // new buffer that must also be freed.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kOtherInterface, reference.get(), &again), STATUS_SUCCESS);
    EXPECT_EQ(core::toUtf8(core::view(again)), name);  // the same interface
    RtlFreeUnicodeString(&again);
    RtlFreeUnicodeString(&link);
    // RtlFreeUnicodeString clears the buffer pointer as well as freeing it.
    EXPECT_EQ(link.Buffer, nullptr);

    UNICODE_STRING unused{};
    // Only the PDO may register an interface; the filter device above it is refused.
    EXPECT_EQ(IoRegisterDeviceInterface(pdo->AttachedDevice, &kOtherInterface, nullptr, &unused),
              STATUS_INVALID_DEVICE_REQUEST);
    core::OwnedUnicodeString unknown("\\??\\USB#NOTHING#{11111111-2222-3333-4444-555555555555}");
    // A link that names no registered interface cannot be enabled.
    EXPECT_EQ(IoSetDeviceInterfaceState(unknown.get(), TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
