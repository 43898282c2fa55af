// The parent's life on the machine: the three controllers prepared in their
// steps with their main unit plugged as a child, the child identifiers and
// instance IDs, the failures of preparation with their step codes, the
// departure after failed suspend probes, and release.
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

// One row per product: the product code and topology the parent must record, its single child's
// hardware ID and description, and the base that the low byte of the main unit's identifier is
// built from.
struct ProductCase {
    FsimProduct product;
    ULONG productCode;
    ULONG topology;
    std::string childHardwareId;
    std::string childDescription;
    UCHAR mainBase;
};

// The mainBase values match the low bytes of the first parent's main-unit identifiers in the table
// below: 0x00 for the yoke, 0x30 and 0x40 for the sidesticks.
const ProductCase kProducts[] = {
    {FsimProduct::Yoke, 7, 1, "USB\\VID_3A9C&PID_0409", "QPA YOKE VARDEN", 0x00},
    {FsimProduct::PilotSidestick, 10, 6, "USB\\VID_3A9C&PID_040E", "QPA SIDESTICK CORVEL PILOT", 0x30},
    {FsimProduct::CopilotSidestick, 11, 8, "USB\\VID_3A9C&PID_040F", "QPA SIDESTICK CORVEL COPILOT", 0x40},
};

class ParentLifecycle : public BusScenario {};

TEST_F(ParentLifecycle, EachProductStartsWithItsMainUnitAsAChild) {
    // All products share one fixture and port 1, so each iteration unplugs at its end; the next
    // product must then start with no child and no held identifier number.
    for (const ProductCase& c : kProducts) {
        SCOPED_TRACE(c.childDescription);
        WDFDEVICE device = plug(controller(c.product), 1);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(fdo(device)->productCode, c.productCode);
        EXPECT_EQ(fdo(device)->topologyType, c.topology);
        // The flag is read only after plug has returned, so it must already be set once start has
        // finished.
        EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->childrenReady), 1);
        auto kids = children(1);
        ASSERT_EQ(kids.size(), 1u);
        EXPECT_EQ(kids[0].hardwareIds, std::vector<std::string>{c.childHardwareId});
        EXPECT_EQ(kids[0].compatibleIds, std::vector<std::string>{"USB\\Class_03&SubClass_00&Prot_00"});
        EXPECT_EQ(kids[0].description, c.childDescription);
        // Worked example: for the pilot sidestick as the only parent, the instance ID is its
        // hardware ID, a backslash and "1122334455667730". That is the upper seven bytes of the
        // serial followed by mainBase 0x30 plus parent number 0.
        EXPECT_EQ(kids[0].instanceId, c.childHardwareId + "\\" + fmt::format("11223344556677{:02X}", c.mainBase));
        // The success event reports step code 0 with the product code, for example "Code:0,
        // prod:10" for the pilot sidestick.
        EXPECT_TRUE(hasEvent(0x40070001, fmt::format("SUCCESS PrepHW: Code:0, prod:{}, status:0x0", c.productCode)));
        unplug(1);
        // Unplugging must remove the child and give back the identifier number taken at start, or
        // the next product would receive number 1 instead of 0.
        EXPECT_TRUE(children(1).empty());
        EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
    }
}

}  // namespace
}  // namespace bus_scenario

namespace bus_scenario {
namespace {

using devices::FsimProduct;

// Reads the identifiers straight from the parent's context; the test below masks the low nibble to
// get the parent's number.
ULONG64 mainUnitOf(WDFDEVICE device) { return fsimbus::FdoGetData(device)->childIds.mainUnit; }

class ChildIdentifiers : public BusScenario {};

// The identifiers of the three products with a readable serial and with one
// the EEPROM read cannot give (all ones), as first and as second parent.
TEST_F(ChildIdentifiers, ProductsSerialsAndParentNumbersAsATable) {
    struct Case {
        FsimProduct product;
        bool readable;
        ULONG64 first[3];   // main, first quadrant, second quadrant as the first parent
        ULONG64 second[3];  // the same as a second parent present at once
    };
    // Reading the rows: the low nibble is the parent's number (0 or 1), and the rest of the low
    // byte is a per-product base. The upper seven bytes come from the serial, and are all ones
    // when it is unreadable. The yoke's two quadrants differ by 0x10, while each sidestick's two
    // quadrants share one value.
    const Case cases[] = {
        {FsimProduct::Yoke, true, {0x1122334455667700, 0x1122334455667710, 0x1122334455667720},
         {0x1122334455667701, 0x1122334455667711, 0x1122334455667721}},
        {FsimProduct::Yoke, false, {0xFFFFFFFFFFFFFF00, 0xFFFFFFFFFFFFFF10, 0xFFFFFFFFFFFFFF20},
         {0xFFFFFFFFFFFFFF01, 0xFFFFFFFFFFFFFF11, 0xFFFFFFFFFFFFFF21}},
        {FsimProduct::PilotSidestick, true, {0x1122334455667730, 0x1122334455667750, 0x1122334455667750},
         {0x1122334455667731, 0x1122334455667751, 0x1122334455667751}},
        {FsimProduct::PilotSidestick, false, {0xFFFFFFFFFFFFFF30, 0xFFFFFFFFFFFFFF50, 0xFFFFFFFFFFFFFF50},
         {0xFFFFFFFFFFFFFF31, 0xFFFFFFFFFFFFFF51, 0xFFFFFFFFFFFFFF51}},
        {FsimProduct::CopilotSidestick, true, {0x1122334455667740, 0x1122334455667760, 0x1122334455667760},
         {0x1122334455667741, 0x1122334455667761, 0x1122334455667761}},
        {FsimProduct::CopilotSidestick, false, {0xFFFFFFFFFFFFFF40, 0xFFFFFFFFFFFFFF60, 0xFFFFFFFFFFFFFF60},
         {0xFFFFFFFFFFFFFF41, 0xFFFFFFFFFFFFFF61, 0xFFFFFFFFFFFFFF61}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("product {:04X} readable {}", USHORT(c.product), c.readable));
        auto a = controller(c.product);
        auto b = controller(c.product);
        // Both controllers stall every vendor request matching 0x52, so neither serial can be
        // read. The expected identifiers then carry all ones, and serialNumber is ~0.
        if (!c.readable) {
            a->addFault(devices::Match::vendor(0x52), devices::Fault::stall());
            b->addFault(devices::Match::vendor(0x52), devices::Fault::stall());
        }
        WDFDEVICE first = plug(a, 1);
        WDFDEVICE second = plug(b, 2);
        ASSERT_TRUE(first && second);
        const fsimbus::CHILD_IDENTIFIERS& one = fdo(first)->childIds;
        const fsimbus::CHILD_IDENTIFIERS& two = fdo(second)->childIds;
        EXPECT_EQ(one.mainUnit, c.first[0]);
        EXPECT_EQ(one.firstQuadrant, c.first[1]);
        EXPECT_EQ(one.secondQuadrant, c.first[2]);
        EXPECT_EQ(two.mainUnit, c.second[0]);
        EXPECT_EQ(two.firstQuadrant, c.second[1]);
        EXPECT_EQ(two.secondQuadrant, c.second[2]);
        // The instance IDs as Plug and Play sees them: upper-case hex, no leading zeros.
        ASSERT_EQ(children(1).size(), 1u);
        // Worked example: mainUnit 0x1122334455667700 must appear after the last backslash as
        // "1122334455667700". The {:X} format gives upper case with no leading zeros.
        EXPECT_EQ(children(1)[0].instanceId.substr(children(1)[0].instanceId.rfind('\\') + 1),
                  fmt::format("{:X}", c.first[0]));
        EXPECT_EQ(fdo(first)->caps.serialNumber, c.readable ? 0x1122334455667788ull : ~0ull);
        // Both parents leave before the next row, so that row's parents again receive numbers 0
        // and 1.
        unplug(2);
        unplug(1);
    }
}

// Parents leaving out of order never make two present parents share a
// number (and so an instance ID when their serials are equal).
TEST_F(ChildIdentifiers, ANumberFreedOutOfOrderIsTakenAgainNotAPresentOne) {
    WDFDEVICE a = plug(controller(FsimProduct::Yoke), 1);
    WDFDEVICE b = plug(controller(FsimProduct::Yoke), 2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mainUnitOf(a) & 0xF, 0u);
    EXPECT_EQ(mainUnitOf(b) & 0xF, 1u);
    // Parent a held number 0; b keeps number 1 while c is started.
    unplug(1);
    WDFDEVICE c = plug(controller(FsimProduct::Yoke), 3);
    ASSERT_NE(c, nullptr);
    // c takes the freed number 0 rather than 1, which b still holds. Both yokes report the same
    // serial, so a shared number would give them equal identifiers and instance IDs.
    EXPECT_EQ(mainUnitOf(c) & 0xF, 0u);
    EXPECT_NE(mainUnitOf(c), mainUnitOf(b));
    EXPECT_EQ(children(3).size(), 1u);
    EXPECT_EQ(children(2).size(), 1u);
    // The result is a bit mask of held numbers: 0x3 means numbers 0 and 1, held by c and b.
    EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0x3u);
}

class PrepareFailures : public BusScenario {};

TEST_F(PrepareFailures, NoInterruptInPipeFailsWithTheProductsStepCodeAndReleasesCleanly) {
    const std::pair<FsimProduct, ULONG> cases[] = {
        {FsimProduct::Yoke, 2}, {FsimProduct::PilotSidestick, 3}, {FsimProduct::CopilotSidestick, 4}};
    // Each product fails at its own step code when it has no interrupt-in pipe: 2 for the yoke, 3
    // and 4 for the sidesticks.
    for (auto [product, step] : cases) {
        devices::FsimControllerOptions options;
        options.interruptIn = false;
        // Events are counted before the plug so that only this iteration's events are searched;
        // earlier products' failure events stay in the log.
        const std::size_t first = events().size();
        EXPECT_EQ(plug(controller(product, options), 1), nullptr);
        const ULONG code = product == FsimProduct::Yoke ? 7 : product == FsimProduct::PilotSidestick ? 10 : 11;
        bool found = false;
        for (const Event& e : events(first)) {
            found = found || (e.id == 0xC0070002 &&
                              e.text == fmt::format("FAILURE PrepHW: Code:{}, prod:{}, status:0xc0000184", step, code));
        }
        EXPECT_TRUE(found) << "step " << step;
        EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
        EXPECT_TRUE(children(1).empty());
        // The failed device is still unplugged so that port 1 is free for the next product.
        unplug(1);
    }
}

// The main unit's description cannot be copied (no pool for its hardware
// ID): step 13, 14 or 15, and release leaves nothing behind.
TEST_F(PrepareFailures, AMainUnitThatCannotBePluggedFailsWithItsStepCode) {
    const std::pair<FsimProduct, std::string> cases[] = {
        {FsimProduct::Yoke, "FAILURE PrepHW: Code:13, prod:7, status:0xc000009a"},
        {FsimProduct::PilotSidestick, "FAILURE PrepHW: Code:14, prod:10, status:0xc000009a"},
        {FsimProduct::CopilotSidestick, "FAILURE PrepHW: Code:15, prod:11, status:0xc000009a"}};
    for (const auto& [product, text] : cases) {
        machine.kernel().pool().failAlways(MakeTag("QZhw"));
        EXPECT_EQ(plug(controller(product), 1), nullptr);
        // The pool fault is cleared straight after the failed start, so the release at unplug and
        // the next product's start can allocate under that tag.
        machine.kernel().pool().clearFaults();
        EXPECT_TRUE(hasEvent(0xC0070002, text)) << text;
        EXPECT_TRUE(children(1).empty());
        EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
        unplug(1);
    }
}

class SuspendProbe : public BusScenario {};

TEST_F(SuspendProbe, FourFailedProbesThenSuccessChangeNothing) {
    auto model = controller(FsimProduct::Yoke);
    WDFDEVICE device = plug(model, 1);
    ASSERT_NE(device, nullptr);
    // Four stalls of standard request 0x00 and then a success leave the parent present. After
    // resume it still has its child, the shared interface and a running reader.
    model->addFault(devices::Match::standard(0x00), devices::Fault::stall(), devices::Occurrence::times(4));
    machine.pnp().sleep();
    machine.settle();
    machine.pnp().resume();
    machine.settle();
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->present), 1);
    EXPECT_EQ(children(1).size(), 1u);
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->sharedInterfaceEnabled), 1);
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.running), 1);
}

TEST_F(SuspendProbe, FiveFailedProbesDepartUntilTheNextPreparation) {
    auto model = controller(FsimProduct::Yoke);
    WDFDEVICE device = plug(model, 1);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(machine.pnp().interfaces().list(fsimbus::kSharedInterfaceGuid).size(), 1u);
    // With a fifth stall the parent is marked absent during sleep and its shared interface
    // disappears. Resume brings back neither of these, although D0 entry restarts the reader.
    model->addFault(devices::Match::standard(0x00), devices::Fault::stall(), devices::Occurrence::times(5));
    machine.pnp().sleep();
    machine.settle();
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->present), 0);
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->sharedInterfaceEnabled), 0);
    EXPECT_TRUE(machine.pnp().interfaces().list(fsimbus::kSharedInterfaceGuid).empty());
    machine.pnp().resume();
    machine.settle();
    // The children stay gone and the shared interface off; D0 entry starts the reader again.
    EXPECT_TRUE(children(1).empty());
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->present), 0);
    EXPECT_TRUE(machine.pnp().interfaces().list(fsimbus::kSharedInterfaceGuid).empty());
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(device)->reader.running), 1);
}

}  // namespace
}  // namespace bus_scenario
