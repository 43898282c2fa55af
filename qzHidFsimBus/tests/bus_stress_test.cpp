// Seeded stress of the bus driver: composite controllers plugged and pulled
// on four ports in a drawn order, with sleeps and resumes and packets on
// the interrupt pipe between, while their children come and go; then a
// fuzz of the parent's control codes (drawn codes, buffer sizes and bytes).
// Nothing may crash, hang, fail the verifier or leak. FSIM_SEED and
// FSIM_BUS_ROUNDS change the seed and the length.
#include <cstdlib>
#include <random>

#include "qzHidFsimBus/control/control_codes.h"
#include "qzHidFsimBus/tests/bus_fixture.h"
#include "platform/sim/testing/stress_budget.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;
using namespace fsimbus;

using sim::testing::fromEnvironment;

constexpr FsimProduct kProducts[] = {FsimProduct::Yoke, FsimProduct::PilotSidestick, FsimProduct::CopilotSidestick};

class BusStress : public BusScenario {};

TEST_F(BusStress, RandomPlugsPullsAndPowerChangesLeaveNothingBehind) {
    const std::uint64_t seed = fromEnvironment("FSIM_SEED", 1);
    const std::uint64_t rounds = fromEnvironment("FSIM_BUS_ROUNDS", 60);
    std::mt19937_64 random(seed);
    sim::testing::StressBudget budget(machine.scheduler(), seed, machine.scheduler().horizon());
    for (std::uint64_t round = 0; round < rounds; ++round) {
        budget.startCycle(round);
        const USHORT port = USHORT(1 + random() % 4);
        const int action = int(random() % 5);
        SCOPED_TRACE(fmt::format("seed {} round {}: port {} action {}", seed, round, port, action));
        const bool present = ports[port] && ports[port]->connected();
        if (action <= 1 && !present) {
            auto model = controller(kProducts[random() % 3]);
            if (random() % 4 == 0) model->addFault(devices::Match::vendor(0x52), devices::Fault::stall());
            ASSERT_NE(plug(model, port), nullptr);
            ASSERT_EQ(children(port).size(), 1u);
        } else if (action == 2 && present) {
            unplug(port);
        } else if (action == 3) {
            machine.pnp().sleep();
            machine.settle();
            machine.pnp().resume();
            machine.settle();
        } else if (present) {
            for (int i = 0; i < 12; ++i) models[port]->sendPacket();
            machine.settle();
        }
        ASSERT_FALSE(machine.scheduler().failed());
    }
    for (auto& [port, plugged] : ports) {
        if (plugged && plugged->connected()) unplug(port);
    }
    EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    EXPECT_EQ(HeldIdentifierNumbers(), 0u);
}

TEST_F(BusStress, FuzzedControlCodesAreRefusedOrServedWithoutHarm) {
    const std::uint64_t seed = fromEnvironment("FSIM_SEED", 1);
    std::mt19937_64 random(seed);
    auto model = controller(FsimProduct::Yoke);
    ASSERT_NE(plug(model, 1), nullptr);
    HANDLE handle = open(1);
    ASSERT_NE(handle, nullptr);
    // Every code but the ones that make the device leave (reboot, port cycle).
    const ULONG codes[] = {
        IOCTL_BUS_GET_PRODUCT_CODE, IOCTL_BUS_GET_FIRMWARE_VERSION, IOCTL_BUS_GET_SERIAL_NUMBER,
        IOCTL_BUS_GET_TOPOLOGY_TYPE, IOCTL_BUS_GET_STATS, IOCTL_BUS_READ_EEPROM, IOCTL_BUS_WRITE_EEPROM,
        IOCTL_BUS_GET_VERSION, IOCTL_BUS_REPETITION_TEST, IOCTL_BUS_START_READER, IOCTL_BUS_STOP_READER,
        IOCTL_BUS_READER_STATE, IOCTL_BUS_RESET_STATS, IOCTL_BUS_GET_INTERFACE_RECORD, IOCTL_BUS_VENDOR_REQUEST_OUT,
        IOCTL_BUS_VENDOR_REQUEST_IN, IOCTL_BUS_GET_DESCRIPTOR, IOCTL_BUS_GET_DEVICE_IDENTITY,
        IOCTL_BUS_GET_DEVICE_INFORMATION, IOCTL_BUS_GET_CAPABILITIES, IOCTL_BUS_READ_REGISTRY,
        IOCTL_BUS_REPETITION_TEST_2, IOCTL_BUS_RESET_IN_PIPE, IOCTL_BUS_RESET_OUT_PIPE, IOCTL_BUS_GET_DEVICE_ID_RECORD,
        0x00222FF0, 0x80882FF0};
    const ULONG sizes[] = {0, 1, 3, 4, 7, 8, 11, 12, 23, 24, 52, 144, 259, 260, 1040, 2100, 3592, 4000};
    for (int i = 0; i < 300; ++i) {
        const ULONG code = codes[random() % std::size(codes)];
        Bytes input(sizes[random() % std::size(sizes)]);
        for (UCHAR& b : input) b = UCHAR(random());
        // Repetition tests with a small count, so the fuzz stays short.
        if ((code == IOCTL_BUS_REPETITION_TEST || code == IOCTL_BUS_REPETITION_TEST_2) && input.size() >= 8) {
            input[0] = UCHAR(input[0] % 4), input[1] = input[2] = input[3] = 0;
            input[4] = UCHAR(input[4] % 20), input[5] = input[6] = input[7] = 0;
        } else if ((code == IOCTL_BUS_REPETITION_TEST || code == IOCTL_BUS_REPETITION_TEST_2) && input.size() >= 4) {
            input[0] = UCHAR(input[0] % 4), input[1] = input[2] = input[3] = 0;
        }
        const ULONG output = sizes[random() % std::size(sizes)];
        SCOPED_TRACE(fmt::format("call {}: code {:#x}, input {}, output {}", i, code, input.size(), output));
        Reply reply = call(handle, code, input, output);
        ASSERT_NE(reply.status, STATUS_PENDING);
        ASSERT_LE(reply.information, std::max<ULONG_PTR>(output, 0));
        ASSERT_FALSE(machine.scheduler().failed());
    }
}

}  // namespace
}  // namespace bus_scenario
