// The page and the Hotas service agree on an axis mode: what the page sets
// on the device and publishes is what the service takes from the block, the
// byte the service would push for it is the one the page sent, and the
// device reports the same mode back.
#include "driverutils/axis_mode.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_state.h"
#include "qzhotascpl/controller_description.h"
#include "qzhotascpl/hid_channel.h"
#include "qzhotascpl/tests/panel_fixture.h"

namespace {

using panel_test::PanelFixture;
namespace pc = page_control;

class ServiceAgreement : public PanelFixture {};

TEST_F(ServiceAgreement, AModeSetInThePageIsWhatTheServiceKeepsAndWhatTheDeviceReports) {
    ServiceState& service = serviceState();
    service.slots[1].axisMode = -1;
    ASSERT_TRUE(service.shareMem.Create(kAllAxisModeChanges, &HotasPropChangeCallback, nullptr));
    auto controller = openPage(0xB683);
    const std::u16string path = Controller().hidPath;
    for (DWORD mode : {1u, 0u, 1u}) {
        SCOPED_TRACE(mode);
        SendMessageW(host.page(), WM_COMMAND, MAKEWPARAM(WORD(mode ? pc::kRadio2 : pc::kRadio1), BN_CLICKED), 0);
        host.run(500);  // the service's listener takes the change
        EXPECT_EQ(service.slots[1].axisMode.load(), LONG(mode));
        // The service pushes the slot's mode with the one shared byte: the
        // same report the page sent.
        const std::vector<UCHAR> sent = controller->modeReports().back();
        ASSERT_GE(sent.size(), 4u);
        EXPECT_EQ(sent[3], axis_mode::valueForMode(long(service.slots[1].axisMode.load())));
        // And the device reports the mode back in byte 4 of feature 0xF1.
        std::vector<UCHAR> report;
        HidChannel device;
        ASSERT_TRUE(device.open(path));
        ASSERT_TRUE(device.getFeature(0xF1, report));
        EXPECT_EQ(report[4], mode);
    }
    host.close();
    service.shareMem.Release();
}

}  // namespace
