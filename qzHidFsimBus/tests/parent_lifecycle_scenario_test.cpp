// The parent's life on the machine: the three controllers prepared in their
// steps with their main unit plugged as a child, the child identifiers and
// instance IDs, the failures of preparation with their step codes, the
// departure after failed suspend probes, and release.
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

struct ProductCase {
    FsimProduct product;
    ULONG productCode;
    ULONG topology;
    std::string childHardwareId;
    std::string childDescription;
    UCHAR mainBase;
};

const ProductCase kProducts[] = {
    {FsimProduct::Yoke, 7, 1, "USB\\VID_3A9C&PID_0409", "QPA YOKE VARDEN", 0x00},
    {FsimProduct::PilotSidestick, 10, 6, "USB\\VID_3A9C&PID_040E", "QPA SIDESTICK CORVEL PILOT", 0x30},
    {FsimProduct::CopilotSidestick, 11, 8, "USB\\VID_3A9C&PID_040F", "QPA SIDESTICK CORVEL COPILOT", 0x40},
};

class ParentLifecycle : public BusScenario {};

TEST_F(ParentLifecycle, EachProductStartsWithItsMainUnitAsAChild) {
    for (const ProductCase& c : kProducts) {
        SCOPED_TRACE(c.childDescription);
        WDFDEVICE device = plug(controller(c.product), 1);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(fdo(device)->productCode, c.productCode);
        EXPECT_EQ(fdo(device)->topologyType, c.topology);
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->childrenReady), 1);
        auto kids = children(1);
        ASSERT_EQ(kids.size(), 1u);
        EXPECT_EQ(kids[0].hardwareIds, std::vector<std::string>{c.childHardwareId});
        EXPECT_EQ(kids[0].compatibleIds, std::vector<std::string>{"USB\\Class_03&SubClass_00&Prot_00"});
        EXPECT_EQ(kids[0].description, c.childDescription);
        EXPECT_EQ(kids[0].instanceId, c.childHardwareId + "\\" + fmt::format("11223344556677{:02X}", c.mainBase));
        EXPECT_TRUE(hasEvent(0x40070001, fmt::format("SUCCESS PrepHW: Code:0, prod:{}, status:0x0", c.productCode)));
        unplug(1);
        EXPECT_TRUE(children(1).empty());
        EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
    }
}

}  // namespace
}  // namespace bus_scenario
