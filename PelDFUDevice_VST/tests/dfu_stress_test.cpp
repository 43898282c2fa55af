// Seeded cycles of a DFU chip's life with random timing: plug and prepare a
// random product, applications sending random control codes (random codes
// of the driver's range, random buffer sizes and bytes) while a stop and
// restart, a sleep and resume, or a bulk driver's question comes at a
// random moment, then a surprise removal at a random moment. After each
// cycle nothing is left: no IRP, no pool, no registration, and the verifier
// saw nothing along the way.
//
// FSIM_DFU_CYCLES sets the number of cycles (40 by default), FSIM_SEED the
// seed.
#include <cstdlib>
#include <random>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelDFUDevice_VST/tests/dfu_driver_fixture.h"
#include "driverutils/companion_notification.h"
#include "platform/kernel/callback_object.h"
#include "platform/kernel/dispatcher.h"
#include "platform/sim/testing/stress_budget.h"

namespace {

using namespace dfud;
using namespace std::chrono_literals;

using sim::testing::fromEnvironment;

// Blocks the calling simulated thread for a relative interval of the given length.
void pause(std::chrono::milliseconds duration) {
    LARGE_INTEGER interval = kt::relative(duration);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The codes a fuzzing application sends: every code of the table (but the
// ones that erase, leave or reset the chip, which a cycle does separately)
// and codes nobody knows.
constexpr ULONG kCodes[] = {
    peldfu::kIoctlDriverVersion,       peldfu::kIoctlRequestOut,           peldfu::kIoctlRequestIn,
    peldfu::kIoctlUsbDescriptor,       peldfu::kIoctlBeginDfu,             peldfu::kIoctlDeviceObject,
    peldfu::kIoctlDeviceInformation,   peldfu::kIoctlInstanceStringLength, peldfu::kIoctlInstanceString,
    peldfu::kIoctlCapabilityRecord,    peldfu::kIoctlSegmentStrings,       peldfu::kIoctlRegistryRead,
    peldfu::kIoctlDetach,              peldfu::kIoctlEraseEepromSection,   peldfu::kIoctlSetIdle,
    peldfu::kIoctlBusyWaitCount,       peldfu::kIoctlRepetitionTest,       peldfu::kIoctlOverrideFirmwareVersion,
    peldfu::kIoctlReadProtectedMode,   peldfu::kIoctlReadUnprotect,        peldfu::kIoctlReadOptionBytes,
    peldfu::kIoctlGetOptionByteWrites, peldfu::kIoctlSetOptionByteWrites,  peldfu::kIoctlDeviceIdRecord,
    peldfu::kIoctlOneTimeProgrammableBlock, peldfu::kIoctlSequentialProbe, 0x80882FFC,
    0x80882000,                        0x8088FFFF,
};

// One deviceIoControl call: its code, its input bytes, and the length of the output buffer to
// allocate.
struct Request {
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
};

// Every random choice for a cycle is drawn before the cycle runs, so the trace can print it and a
// seed replays the same cycles.
struct CyclePlan {
    std::string product;
    std::chrono::milliseconds unplugAfter;
    std::chrono::milliseconds eventAt;
    enum class Event { None, Restart, SleepAndResume, Question } event;
    std::vector<Request> requests;
};

// The draw order is fixed: product, unplug delay, event time, event, request count, then for each
// request its code, input length, output length and bytes. Changing that order changes every later
// draw for a given seed.
CyclePlan drawPlan(std::mt19937_64& random) {
    auto ms = [&](int most) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most)(random)); };
    const auto& products = devices::DfuSeProducts();
    CyclePlan plan;
    plan.product = products[std::uniform_int_distribution<size_t>(0, products.size() - 1)(random)].name;
    plan.unplugAfter = ms(3000);
    plan.eventAt = ms(1500);
    // Values 0 to 3 map in declaration order to None, Restart, SleepAndResume and Question.
    plan.event = CyclePlan::Event(std::uniform_int_distribution<int>(0, 3)(random));
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i) {
        Request request;
        request.code = kCodes[std::uniform_int_distribution<size_t>(0, std::size(kCodes) - 1)(random)];
        // The sizes include 0, which means no buffer, and lengths such as 3 and 17 that are not
        // multiples of 4.
        static constexpr ULONG kSizes[] = {0, 1, 3, 4, 8, 12, 16, 17, 24, 40, 144, 260, 1024, 1040, 3592, 4000};
        const ULONG inputLength = kSizes[std::uniform_int_distribution<size_t>(0, std::size(kSizes) - 1)(random)];
        request.outputLength = kSizes[std::uniform_int_distribution<size_t>(0, std::size(kSizes) - 1)(random)];
        request.input.resize(inputLength);
        for (UCHAR& byte : request.input) byte = UCHAR(std::uniform_int_distribution<int>(0, 255)(random));
        // Repetition counts stay small, so a cycle stays short.
        if (request.code == peldfu::kIoctlRepetitionTest && inputLength >= 4) request.input[1] = request.input[2] = request.input[3] = 0;
        plan.requests.push_back(std::move(request));
    }
    return plan;
}

class DfuStress : public DfuDriverScenario {
protected:
    // Plugs the chip at port 1 and runs two simulated threads: one for the event and removal, and
    // one for the application. It then settles the machine and unplugs anything still at port 1,
    // so the next cycle starts on an empty port.
    void runCycle(const CyclePlan& plan) {
        auto chip = devices::MakeProductChip(*devices::FindDfuSeProduct(plan.product));
        auto plugged = machine.usb().plug(chip, 1);
        const std::string instance = plugged->instanceId();
        // The lambdas copy what they use, so nothing refers to runCycle's locals.
        sim::Machine* m = &machine;
        machine.spawn("events and removal", [m, plan, plugged, instance] {
            pause(plan.eventAt);
            switch (plan.event) {
            case CyclePlan::Event::Restart: m->pnp().rebalance(instance); break;
            case CyclePlan::Event::SleepAndResume:
                m->pnp().sleep();
                m->pnp().resume();
                break;
            // If the notification object cannot be opened, no question is asked. Otherwise the
            // record carries the chip's topology address and a pointer to a local serial, and
            // 0x1001 is passed both in the record and as the first argument.
            case CyclePlan::Event::Question: {
                PCALLBACK_OBJECT object = nullptr;
                if (NT_SUCCESS(driverutils::OpenCompanionNotificationObject(driverutils::kStmDfuNotificationObject,
                                                                            &object))) {
                    ULONG64 serial = 0;
                    driverutils::COMPANION_NOTIFICATION_RECORD record;
                    driverutils::InitializeCompanionNotification(&record, 0x1001, plugged->topologyAddress());
                    record.serialNumberOutput = &serial;
                    ExNotifyCallback(object, reinterpret_cast<PVOID>(ULONG_PTR(0x1001)), &record);
                    ObDereferenceObject(object);
                }
                break;
            }
            case CyclePlan::Event::None: break;
            }
            // Removal comes unplugAfter after the event, so at least eventAt plus unplugAfter
            // after the thread starts.
            pause(plan.unplugAfter);
            m->usb().unplug(plugged);
        });
        machine.spawn("application", [m, plan] {
            // The application waits 100 ms for the interface to appear. If there is none, or the
            // open fails, the cycle runs with no requests.
            pause(100ms);
            auto found = m->pnp().interfaces().list(peldfu::kSharedDfuInterfaceGuid);
            if (found.empty()) return;
            app::Process process("fuzzer");
            app::OpenResult opened = process.createFile(found[0].userLink);
            if (!opened.ok()) return;
            for (const Request& request : plan.requests) {
                // A zero length passes a null address instead of an empty allocation.
                app::UserBuffer in = request.input.empty() ? app::UserBuffer{} : process.allocate(request.input.size());
                if (!request.input.empty()) std::copy(request.input.begin(), request.input.end(), in.bytes.begin());
                app::UserBuffer out = request.outputLength == 0 ? app::UserBuffer{} : process.allocate(request.outputLength);
                (void)process.deviceIoControl(opened.handle, request.code, in.address, ULONG(request.input.size()),
                                              out.address, request.outputLength);
                // Each buffer is unmapped right after its call, so process memory does not pile up
                // across requests.
                if (in.address != nullptr) process.memory().unmap(in.address);
                if (out.address != nullptr) process.memory().unmap(out.address);
            }
            process.closeHandle(opened.handle);
        });
        machine.settle();
        if (auto still = machine.usb().rootHub().deviceAt(1)) {
            machine.usb().unplug(still);
            machine.settle();
        }
    }
};

// After every cycle four checks must hold: the scheduler recorded no failure, no IRP is live, no
// pool allocation is live, and no callback is still registered under the driver's notification
// name.
TEST_F(DfuStress, RandomProductsCodesAndLifecycleEventsLeaveNothingBehind) {
    // The cycle count defaults to 40 and the seed to 1 when the environment does not set them.
    const std::uint64_t cycles = fromEnvironment("FSIM_DFU_CYCLES", 40);
    const std::uint64_t seed = fromEnvironment("FSIM_SEED", 1);
    std::mt19937_64 random(seed);
    sim::testing::StressBudget budget(machine.scheduler(), seed, machine.scheduler().horizon());
    for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
        budget.startCycle(cycle);
        const CyclePlan plan = drawPlan(random);
        SCOPED_TRACE(fmt::format("seed {} cycle {}: {}, event {} at {} ms, unplug after {} ms, {} requests", seed, cycle,
                                 plan.product, int(plan.event), plan.eventAt.count(), plan.unplugAfter.count(),
                                 plan.requests.size()));
        runCycle(plan);
        ASSERT_FALSE(machine.scheduler().failed());
        ASSERT_EQ(machine.kernel().io().liveIrps(), 0u);
        ASSERT_EQ(machine.kernel().pool().totals().liveCount, 0u);
        ASSERT_EQ(machine.kernel().callbacks().registrations(u"\\Callback\\QzStmDfu32ClassDrvNot"), 0u);
    }
}

}  // namespace
