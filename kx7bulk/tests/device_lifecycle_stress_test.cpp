// Seeded cycles of a device's whole life with random timing: plug and
// start, an application opening the device and reading while the device
// sends packets, sleep and resume or a stop and restart at random moments,
// and a surprise removal at a random moment (during the start, with reads
// waiting, with the handle open). After each cycle nothing is left: no
// IRP, no pool, and the verifier (double completions, leaks, blocking at
// dispatch level, work left queued) saw nothing along the way.
//
// FSIM_LIFECYCLE_CYCLES sets the number of cycles (50 by default; thousands
// by hand), FSIM_SEED the seed the plans are drawn from.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/identity/product_identification.h"
#include "kx7bulk/tests/lifecycle_fixture.h"
#include "platform/app/process.h"
#include "platform/sim/testing/stress_budget.h"

namespace lifecycle_scenario {
namespace {

using namespace std::chrono_literals;

using sim::testing::fromEnvironment;

void pause(std::chrono::milliseconds duration) {
    LARGE_INTEGER interval = kt::relative(duration);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// What one cycle does, drawn before it runs.
struct CyclePlan {
    USHORT productId;
    std::chrono::milliseconds unplugAfter;
    std::chrono::milliseconds powerAt;
    enum class Power { None, SleepAndResume, Restart } power;
    std::chrono::milliseconds applicationAfter;
    int reads;
    std::vector<std::chrono::milliseconds> packetGaps;
};

CyclePlan drawPlan(std::mt19937_64& random) {
    static constexpr USHORT kProducts[] = {0xB663, 0xB68B, 0x0401, 0x1002, 0xB371, 0xB36F};
    auto ms = [&](int most) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most)(random)); };
    CyclePlan plan;
    plan.productId = kProducts[std::uniform_int_distribution<std::size_t>(0, std::size(kProducts) - 1)(random)];
    plan.unplugAfter = ms(1500);
    plan.powerAt = ms(800);
    plan.power = CyclePlan::Power(std::uniform_int_distribution<int>(0, 2)(random));
    plan.applicationAfter = ms(600);
    plan.reads = std::uniform_int_distribution<int>(0, 4)(random);
    const int packets = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < packets; ++i) plan.packetGaps.push_back(ms(200));
    return plan;
}

class LifecycleStress : public LifecycleScenario {
protected:
    void runCycle(const CyclePlan& plan) {
        ControllerSetup setup;
        setup.productId = plan.productId;
        auto model = makeController(setup);
        auto plugged = machine.usb().plug(model, 1);
        const std::string instance = plugged->instanceId();
        const GUID guid = *kx7bulk::InterfaceGuidFor([&] {
            const USB_DEVICE_DESCRIPTOR descriptor = model->deviceDescriptor();
            return kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor);
        }());

        sim::Machine* m = &machine;
        machine.spawn("power and removal", [m, plan, plugged, instance] {
            pause(plan.powerAt);
            if (plan.power == CyclePlan::Power::SleepAndResume) {
                m->pnp().sleep();
                m->pnp().resume();
            } else if (plan.power == CyclePlan::Power::Restart) {
                m->pnp().rebalance(instance);
            }
            pause(plan.unplugAfter);
            m->usb().unplug(plugged);
        });
        machine.spawn("device", [plan, model] {
            UCHAR marker = 0x40;
            for (auto gap : plan.packetGaps) {
                pause(gap);
                model->queueIn(devices::GenericBulkDevice::kBulkIn, {marker++, 0x01, 0x02});
            }
        });
        machine.spawn("application", [m, plan, guid] {
            pause(plan.applicationAfter);
            auto found = m->pnp().interfaces().list(guid);
            if (found.empty()) return;
            app::Process process("reader");
            app::OpenResult opened = process.createFile(found[0].userLink);
            if (!opened.ok()) return;
            app::UserBuffer buffer = process.allocate(64);
            std::vector<app::PendingIo> reads;
            for (int i = 0; i < plan.reads; ++i) {
                reads.push_back(process.deviceIoControlOverlapped(opened.handle, kx7bulk::kIoctlQueueBulkRead, nullptr,
                                                                  0, buffer.address, 64));
            }
            for (app::PendingIo& read : reads) (void)read.waitFor(300ms);
            process.closeHandle(opened.handle);
        });
        machine.settle();
        if (auto still = machine.usb().rootHub().deviceAt(1)) {
            machine.usb().unplug(still);
            machine.settle();
        }
    }
};

TEST_F(LifecycleStress, RandomPlugStartIoPowerAndRemovalCyclesLeaveNothingBehind) {
    const std::uint64_t cycles = fromEnvironment("FSIM_LIFECYCLE_CYCLES", 50);
    const std::uint64_t seed = fromEnvironment("FSIM_SEED", 1);
    std::mt19937_64 random(seed);
    sim::testing::StressBudget budget(machine.scheduler(), seed, machine.scheduler().horizon());
    for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
        budget.startCycle(cycle);
        const CyclePlan plan = drawPlan(random);
        SCOPED_TRACE(fmt::format("seed {} cycle {}: product {:#06x}, unplug after {} ms, power {} at {} ms", seed, cycle,
                                 plan.productId, plan.unplugAfter.count(), int(plan.power), plan.powerAt.count()));
        runCycle(plan);
        ASSERT_FALSE(machine.scheduler().failed());
        ASSERT_EQ(machine.kernel().io().liveIrps(), 0u);
        ASSERT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
    // What a long run by hand reports: the seed, the cycles and the virtual time they took.
    RecordProperty("virtual_time", sim::formatTime(machine.now()));
    std::printf("seed %llu: %llu cycles in %s of virtual time\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(cycles), sim::formatTime(machine.now()).c_str());
}

}  // namespace
}  // namespace lifecycle_scenario
