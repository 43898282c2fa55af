// Every way the parent's preparation can fail, one injected fault each: the
// start fails with the step's status, the "FAILURE PrepHW" event names the
// step, and the release that follows leaves no child, no identifier number,
// no pool, no IRP and no device interface behind.
#include <functional>

#include "driverutils/instance_string.h"
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

// Holds what a case may change before plug is called: the controller model's options and the plug
// options. One lambda can therefore alter either or both.
struct Injection {
    devices::FsimControllerOptions controller;
    usb::PlugOptions plug;
};

struct FailureCase {
    const char* what;
    FsimProduct product;
    // Runs before the plug. It either sets a pool fault on the machine or edits the Injection that
    // is passed to controller() and plug().
    std::function<void(sim::Machine&, Injection&)> inject;
    ULONG step;
    // For example, the mismatched-product case reports 0 because it fails at step 5, before any
    // product code is recorded.
    ULONG productCode;  // as the event reports it (0 before the product is known)
    NTSTATUS status;
};

// Every allocation under the tag fails until clearFaults is called after the plug.
void failTag(sim::Machine& machine, ULONG tag) { machine.kernel().pool().failAlways(tag); }

class PrepareFailureTable : public BusScenario {};

TEST_F(PrepareFailureTable, EachStepFailsWithItsCodeAndReleasesWhatItTook) {
    const std::vector<FailureCase> cases = {
        {"the configuration descriptor's memory", FsimProduct::Yoke,
         [](sim::Machine& m, Injection&) { failTag(m, MakeTag("QZcf")); }, 1, 0, STATUS_INSUFFICIENT_RESOURCES},
        {"a product outside the table bound by its IDs", FsimProduct::Yoke,
         [](sim::Machine&, Injection& s) {
             // The model reports a product ID that differs from the one in the hardware IDs the
             // parent is bound by, so the lookup fails at step 5.
             s.controller.productIdOverride = 0x0410;
             s.plug.hardwareIds = std::vector<std::string>{"USB\\VID_3A9C&PID_0409&MI_00"};
         },
         5, 0, STATUS_INVALID_DEVICE_STATE},
        {"no USBDI bus interface", FsimProduct::PilotSidestick,
         [](sim::Machine&, Injection& s) { s.plug.usbdiInterface = false; }, 6, 10, STATUS_NOT_SUPPORTED},
        {"no instance string in either mode", FsimProduct::CopilotSidestick,
         [](sim::Machine& m, Injection&) { m.kernel().pool().failAlways(driverutils::kInstanceStringTag); }, 7, 11,
         STATUS_INSUFFICIENT_RESOURCES},
        {"every identifier number held", FsimProduct::Yoke,
         [](sim::Machine&, Injection&) {
             // Takes every number in advance, so the parent finds none free at step 9. An ASSERT
             // inside the lambda only returns from the lambda.
             for (ULONG i = 0; i < fsimbus::kIdentifierNumbers; ++i) ASSERT_TRUE(fsimbus::TakeIdentifierNumber());
         },
         9, 7, STATUS_INSUFFICIENT_RESOURCES},
        {"the device interface's link", FsimProduct::PilotSidestick,
         [](sim::Machine& m, Injection&) { failTag(m, MakeTag("PnpL")); }, 10, 10, STATUS_INSUFFICIENT_RESOURCES},
        {"the reader's buffers", FsimProduct::CopilotSidestick, [](sim::Machine& m, Injection&) { failTag(m, MakeTag("QZrd")); },
         11, 11, STATUS_INSUFFICIENT_RESOURCES},
        {"no read can be sent", FsimProduct::Yoke, [](sim::Machine& m, Injection&) { failTag(m, MakeTag("WUrb")); }, 12, 7,
         STATUS_UNSUCCESSFUL},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        Injection setup;
        c.inject(machine, setup);
        const std::size_t first = events().size();
        EXPECT_EQ(plug(controller(c.product, setup.controller), 1, setup.plug), nullptr);
        // Clearing here keeps the fault from reaching the release at unplug and the next case's
        // allocations.
        machine.kernel().pool().clearFaults();

        std::vector<std::string> failures;
        for (const Event& e : events(first)) {
            // rfind with position 0 is a prefix test. Comparing the collected list with a
            // one-element vector proves that exactly one failure event was logged, and that it
            // carries this case's step.
            if (e.id == 0xC0070002 && e.text.rfind("FAILURE PrepHW", 0) == 0) failures.push_back(e.text);
        }
        EXPECT_EQ(failures, std::vector<std::string>{fmt::format("FAILURE PrepHW: Code:{}, prod:{}, status:0x{:x}",
                                                                 c.step, c.productCode, ULONG(c.status))});
        // The release still runs after a failed preparation and reports the same product code.
        EXPECT_TRUE(hasEvent(0x40070001, fmt::format("ReleaseHW: prod:{}, status:0x0", c.productCode)));
        EXPECT_TRUE(children(1).empty());
        EXPECT_TRUE(machine.pnp().interfaces().list(fsimbus::kSharedInterfaceGuid).empty());

        // Only the numbers the case itself took are held.
        if (c.step == 9) {
            EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0xFFFFu);
            for (ULONG i = 0; i < fsimbus::kIdentifierNumbers; ++i) fsimbus::ReturnIdentifierNumber(i);
        }
        EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0u);
        unplug(1);
        // After unplug, no pool block and no IRP may remain, and the scheduler must have recorded
        // no failure.
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_FALSE(machine.scheduler().failed());
    }
}

// Sixteen parents hold every number; the seventeenth fails at the identifier
// step and the sixteen keep theirs; once one leaves, the next one starts
// with the number it gave back.
TEST_F(PrepareFailureTable, TheSeventeenthParentFindsNoFreeNumber) {
    usb::Hub& hub = machine.usb().rootHub().addHub(8, 20);
    machine.settle();
    std::vector<std::shared_ptr<usb::UsbDevice>> parents;
    // Returns the framework device attached above the new PDO, or null when there is no PDO or
    // nothing is attached to it.
    auto plugOnHub = [&](USHORT port) {
        usb::PlugOptions options;
        options.compositeInterface = 0;
        parents.push_back(machine.usb().plug(controller(FsimProduct::PilotSidestick), hub, port, options));
        machine.settle();
        PDEVICE_OBJECT pdo = parents.back()->pdo();
        return pdo != nullptr && pdo->AttachedDevice != nullptr ? wdf::Device::of(pdo->AttachedDevice) : nullptr;
    };
    for (USHORT port = 1; port <= 16; ++port) ASSERT_NE(plugOnHub(port), nullptr);
    EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0xFFFFu);
    // The seventeenth parent fails at step 9, and the mask stays 0xFFFF, so the sixteen running
    // parents keep their numbers.
    EXPECT_EQ(plugOnHub(17), nullptr);
    EXPECT_TRUE(hasEvent(0xC0070002, "FAILURE PrepHW: Code:9, prod:10, status:0xc000009a"));
    EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0xFFFFu);
    // parents[4] is the fifth parent; unplugging it clears bit 4 (0xFFFF to 0xFFEF).
    machine.usb().unplug(parents[4]);
    machine.settle();
    EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0xFFEFu);
    WDFDEVICE late = plugOnHub(18);
    ASSERT_NE(late, nullptr);
    // The late parent's main unit ends in 4, the only free number.
    EXPECT_EQ(fdo(late)->childIds.mainUnit & 0xF, 4u);
    EXPECT_EQ(fsimbus::HeldIdentifierNumbers(), 0xFFFFu);
    // The vector also holds the failed seventeenth parent and the one already removed; connected()
    // skips any that are no longer plugged.
    for (auto& parent : parents) {
        if (parent->connected()) machine.usb().unplug(parent);
    }
    machine.settle();
}

}  // namespace
}  // namespace bus_scenario
