// The display module's detection as the device's start runs it and as
// re-detection (0x2220A8) runs it again: the link values it keeps, its
// fallback to a module clocked for selector 32, a bridge that reports no
// module, total failure, a device gone, and the bulk-answer probe of the
// serial-mode workaround.
#include "kx7bulk/tests/module_fixture.h"

using namespace module_scenario;
namespace cmd = devices::module_command;
using devices::BulkModeAnnouncement;

namespace {

// Each test starts a module product through the fixture, which plugs the emulated controller and
// waits until start-time detection is over. It then checks the link values in the module record,
// the commands the module heard and the bridge's vendor requests 0x48 to 0x4D. Link gathers clock
// selector, initial and target baud and the detection-done flag, so one comparison covers all four
// and failures print them. count tallies the bridge requests with a given bRequest, and optionally
// a given wValue. redetect sends the re-detection control code on the open handle.
class ModuleDetection : public ModuleScenario {
protected:
    struct Link {
        ULONG selector, initial, target, done;
        bool operator==(const Link&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Link& l) {
            return out << fmt::format("{{{}, {}, {}, {}}}", l.selector, l.initial, l.target, l.done);
        }
    };
    Link link() const {
        const BT_MODULE_CAPS& m = moduleCaps();
        return {m.clockSelector, m.initialBaud, m.targetBaud, m.detectionDone};
    }
    // With no value, every wValue counts. Adding the bool adds 1 or 0 per request.
    std::size_t count(UCHAR request, std::optional<USHORT> value = std::nullopt) const {
        std::size_t n = 0;
        for (const BridgeRequest& r : bridgeRequests()) n += r.request == request && (!value || r.value == *value);
        return n;
    }
    // The default output length of 4 holds the one result word. Length 2 gets
    // STATUS_BUFFER_TOO_SMALL.
    Reply redetect(ULONG outputLength = 4) { return call(handle, kx7bulk::control::kIoctlModuleRedetect, {}, outputLength); }
};

TEST_F(ModuleDetection, AtStartEachModuleProductIsDetectedAt9600AndLeftDisconnected) {
    // Each product is closed and unplugged at the end of its pass, so the next code plugs a fresh
    // controller.
    for (ULONG code : {18u, 29u, 30u}) {
        SCOPED_TRACE(code);
        start(code);
        EXPECT_EQ(link(), (Link{16, 9600, 115200, 1}));
        EXPECT_FALSE(connected());
        EXPECT_FALSE(model->loaderLine());
        const Bytes heard = model->moduleCommandCodes();
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(heard[0], cmd::kProbe);
        EXPECT_EQ(heard[1], cmd::kSetBaud);
        // Detection begins with the status request 0x4D and ends with 0x48.
        EXPECT_EQ(bridgeRequests().front(), (BridgeRequest{0x4D, 0}));
        EXPECT_EQ(bridgeRequests().back(), (BridgeRequest{0x48, 0}));
        // The control codes read what detection found.
        EXPECT_EQ(call(handle, kx7bulk::control::kIoctlModuleClockWord, {}, 4).word(0), 16u);
        EXPECT_EQ(call(handle, kx7bulk::control::kIoctlModuleBridgeStatus, {}, 4).word(0), 1u);
        EXPECT_EQ(call(handle, kx7bulk::control::kIoctlModuleBusy, {}, 4).word(0), 0u);
        (void)closeAll();
        unplugAll();
    }
}

TEST_F(ModuleDetection, AModuleClockedForSelector32IsFoundAt19200) {
    DisplayModuleDeviceOptions options;
    options.module.clockSelector = 32;
    start(18, options);
    EXPECT_EQ(link(), (Link{32, 19200, 115200, 1}));
    // It heard nothing of the 9600 attempts: its first command is the probe at 19200.
    const auto heard = model->moduleCommands();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0].command, cmd::kProbe);
    EXPECT_EQ(heard[0].baud, 19200u);
    EXPECT_EQ(heard[1].payload, (Bytes{0x17, 0x11, 0, 0}));  // 4375
    // The selector-16 attempts come first, so detection reaches 19200 only after five 0x4A
    // requests at 9600.
    EXPECT_EQ(count(0x4A, 9600), 5u);  // the five attempts at 9600 came first
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlModuleClockWord, {}, 4).word(0), 32u);
}

TEST_F(ModuleDetection, ABridgeWithNoModuleIsAskedAndNothingElse) {
    DisplayModuleDeviceOptions options;
    options.bridge.status = 0;
    start(29, options);
    EXPECT_EQ(bridgeRequests(), (std::vector<BridgeRequest>{{0x4D, 0}}));
    EXPECT_EQ(bulkOutCount(), 0u);
    EXPECT_EQ(link(), (Link{0, 0, 0, 0}));
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlModuleBridgeStatus, {}, 4).word(0), 0u);
}

TEST_F(ModuleDetection, WhenNoAttemptConnectsTheLinkValuesAreCleared) {
    start(18, {}, [](DisplayModuleDevice& m) {
        m.addModuleFault(ModuleAnswerFault::of(cmd::kProbe, ModuleAnswerFault::Kind::Silent));
    });
    EXPECT_EQ(link(), (Link{0, 0, 0, 0}));
    EXPECT_FALSE(connected());
    // Five rounds, each at both bauds, each connection with five attempts.
    EXPECT_EQ(count(0x49, 0xDBDB), 50u);
    EXPECT_EQ(count(0x4A, 9600), 25u);
    EXPECT_EQ(count(0x4A, 19200), 25u);
}

TEST_F(ModuleDetection, ADeviceGoneEndsTheDetectionAtOnce) {
    start(18, {}, [](DisplayModuleDevice& m) {
        // The first 0x49 request fails with device gone, so exactly one is sent and the link stays
        // cleared.
        m.addFault(Match::vendor(0x49), devices::Fault::withStatus(USBD_STATUS_DEVICE_GONE));
    });
    EXPECT_EQ(count(0x49), 1u);
    EXPECT_EQ(link(), (Link{0, 0, 0, 0}));
}

TEST_F(ModuleDetection, ReDetectionForgetsTheLinkFirstAndFindsItAgain) {
    start(18);
    ASSERT_EQ(link(), (Link{16, 9600, 115200, 1}));

    model->addModuleFault(ModuleAnswerFault::of(cmd::kProbe, ModuleAnswerFault::Kind::Silent));
    Reply failed = redetect();
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    // Re-detection clears the link before trying, so a failed attempt leaves zeros rather than the
    // old values.
    EXPECT_EQ(link(), (Link{0, 0, 0, 0}));

    model->clearModuleFaults();
    Reply found = redetect();
    EXPECT_EQ(found.status, STATUS_SUCCESS);
    EXPECT_EQ(found.information, 4u);
    EXPECT_EQ(found.word(0), 1u);
    EXPECT_EQ(link(), (Link{16, 9600, 115200, 1}));

    // A bridge without a module: nothing detected, and no traffic past the status word.
    model->setBridgeStatus(0);
    // The record is cleared so the check below sees only this re-detection's requests.
    model->clearRecord();
    Reply none = redetect();
    EXPECT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.word(0), 0u);
    EXPECT_EQ(moduleCaps().detectionDone, 0u);
    EXPECT_EQ(bridgeRequests(), (std::vector<BridgeRequest>{{0x4D, 0}}));

    EXPECT_EQ(redetect(2).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ModuleDetection, ReDetectionIsRefusedWithoutAModule) {
    DisplayModuleDeviceOptions options;
    options.moduleReportFlags = 1;  // the feature report says there is none
    start(30, options);
    // No bridge request at start, and re-detection refuses rather than probing.
    EXPECT_EQ(bridgeRequests().size(), 0u);
    EXPECT_EQ(redetect().status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ModuleDetection, TheBulkAnswerProbeRunsWithTheSerialModeWorkaroundAndTriesTwice) {
    struct Case {
        const char* name;
        std::vector<BulkModeAnnouncement> announcements;
        UCHAR probed;
        ULONG switches;
    };
    // The announcements script the device's answer on each try. The probe sets the flag after a
    // good answer within two tries and otherwise leaves it 0. Either way, both sides end out of
    // bulk mode and detection still completes.
    const Case cases[] = {
        {"answered at once", {}, 1, 1},
        {"answered the second time", {BulkModeAnnouncement::Silent}, 1, 2},
        {"a wrong answer, then none", {BulkModeAnnouncement::WrongFirstByte, BulkModeAnnouncement::Short}, 0, 2},
    };
    parameter("SerialModeWorkaround", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(18, {}, [&](DisplayModuleDevice& m) { m.setBulkModeAnnouncements(c.announcements); });
        EXPECT_EQ(driver()->caps.bulkAnswerProbed, c.probed);
        EXPECT_EQ(model->bulkModeAnnouncements(), c.switches);
        EXPECT_EQ(model->bulkMode(), 0u);
        EXPECT_EQ(driver()->bulkMode, 0);
        EXPECT_EQ(link(), (Link{16, 9600, 115200, 1}));
        EXPECT_FALSE(connected());
        (void)closeAll();
        unplugAll();
    }
}

TEST_F(ModuleDetection, WithoutTheSerialModeWorkaroundTheProbeDoesNotRun) {
    // With the workaround parameter at its default, the device hears no bulk-mode announcement and
    // the probe flag stays 0.
    start(18);
    EXPECT_EQ(model->bulkModeAnnouncements(), 0u);
    EXPECT_EQ(driver()->caps.bulkAnswerProbed, 0);
}

}  // namespace
