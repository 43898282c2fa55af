// The DfuSe command engine against the emulated chip: the commands' bytes,
// the normal engine's attempts, polls and waits for each way a command can
// go (with the virtual time each costs), the cap on a device's poll
// time-out, a device that leaves, and the read-protected variant.
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/tests/dfu_fixture.h"

namespace {

using namespace peldfu;
using devices::DfuSeStatusAnswer;
using devices::Fault;
using devices::Match;
using devices::Occurrence;
using Script = std::vector<std::optional<DfuSeStatusAnswer>>;

constexpr DfuSeStatusAnswer kFirmwareError{errFIRMWARE, dfuERROR, 0};
constexpr DfuSeStatusAnswer kIdleAnswer{DFU_STATUS_OK, dfuIDLE, 0};
constexpr DfuSeStatusAnswer kErrorAnswer{errTARGET, dfuERROR, 0};

class DfuSeEngine : public dfut::DfuFixture {
protected:
    // Runs Set Address Pointer (0x08000800) and notes its cost.
    NTSTATUS runCommand(WDFDEVICE device) {
        chip->clearRecord();
        const sim::Time start = machine.now();
        NTSTATUS status = ST32DfuSetAddressPointer(device, 0x08000800);
        elapsedMs = msSince(start);
        return status;
    }
    double elapsedMs = 0;
};

TEST_F(DfuSeEngine, CommandsAreSentAsTheirBytesAndBadArgumentsSendNothing) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    chip->clearRecord();
    EXPECT_EQ(ST32DfuSetAddressPointer(device, 0x08000000), STATUS_SUCCESS);
    EXPECT_EQ(ST32DfuEraseSector(device, 0x08000800, 0), STATUS_SUCCESS);
    EXPECT_EQ(ST32DfuMassEraseDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(chip->executedCommands(), (std::vector<std::vector<UCHAR>>{
                                            {0x21, 0x00, 0x00, 0x00, 0x08}, {0x41, 0x00, 0x08, 0x00, 0x08}, {0x41}}));
    for (const auto& request : dfuRequests()) {
        if (request.bRequest == DFU_DNLOAD) {
            EXPECT_EQ(request.wValue, 0u);
        }
    }

    chip->clearRecord();
    const UCHAR command[1] = {0x41};
    EXPECT_EQ(ST32DfuSendBootloaderCommand(device, command, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ST32DfuSendBootloaderCommandReadProtectedMode(device, command, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ST32DfuEraseSector(device, 0x08000000, 1), STATUS_INVALID_PARAMETER);
    UCHAR list[6];
    EXPECT_EQ(ST32DfuGetBootloaderCommandsSupported(device, list, 3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(dfuRequests().empty());

    // Get, once the chip is idle: the buffer pre-filled with 0xFF, byte 0 =
    // 0, then the chip's list.
    ASSERT_EQ(DfuSetIdle(device), STATUS_SUCCESS);
    chip->clearRecord();
    EXPECT_EQ(ST32DfuGetBootloaderCommandsSupported(device, list, sizeof(list)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(list, list + 6), (std::vector<UCHAR>{0x00, 0x21, 0x41, 0x92, 0xFF, 0xFF}));
    ASSERT_EQ(dfuRequests().size(), 1u);
    EXPECT_EQ(dfuRequests()[0].bRequest, DFU_UPLOAD);
    EXPECT_EQ(dfuRequests()[0].wValue, 0u);
    EXPECT_EQ(dfuRequests()[0].wLength, 6u);
}

TEST_F(DfuSeEngine, APageEraseErasesThatPageOnly) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    const std::vector<UCHAR> data(3 * 2048, 0x5A);
    chip->writeMemory(0x08000000, data);
    EXPECT_EQ(ST32DfuEraseSector(device, 0x08000900, 0), STATUS_SUCCESS);
    EXPECT_EQ(chip->readMemory(0x080007FF, 1)[0], 0x5A);
    EXPECT_EQ(chip->readMemory(0x08000800, 2048), std::vector<UCHAR>(2048, 0xFF));
    EXPECT_EQ(chip->readMemory(0x08001000, 1)[0], 0x5A);
}

// The normal engine, case by case: the result, the DFU_DNLOADs (one per
// attempt), the DFU_GETSTATUS requests and the virtual time slept.
TEST_F(DfuSeEngine, NormalEngineOutcomes) {
    struct Case {
        const char* name;
        ULONG busyPolls;
        ULONG pollTimeoutMs;
        ULONG noPollWait;
        ULONG iterations;
        Script script;
        std::function<void(devices::DfuSeBootloaderDevice&)> faults;
        NTSTATUS expected;
        size_t downloads;
        size_t getStatus;
        double sleptMs;
    };
    const std::vector<Case> cases = {
        {"done after one busy answer", 0, 25, 0, 75, {}, nullptr, STATUS_SUCCESS, 1, 2, 25},
        {"the same without poll waits", 0, 25, 1, 75, {}, nullptr, STATUS_SUCCESS, 1, 2, 0},
        {"three more busy answers", 3, 10, 0, 75, {}, nullptr, STATUS_SUCCESS, 1, 5, 30},
        // dfuERROR at the first poll: DfuSetIdle (two GETSTATUS), GETSTATUS,
        // a second attempt.
        {"dfuERROR in the polls", 1, 10, 0, 75, {std::nullopt, std::nullopt, kErrorAnswer}, nullptr, STATUS_SUCCESS,
         2, 3 + 2 + 1 + 3, 10 + 10},
        // errFIRMWARE at step 4: CLRSTATUS, ABORT, GETSTATUS, and again.
        {"errFIRMWARE once", 0, 25, 0, 75, {kFirmwareError}, nullptr, STATUS_SUCCESS, 2, 1 + 1 + 2, 25},
        {"errFIRMWARE every time",
         0, 25, 0, 75,
         {kFirmwareError, std::nullopt, kFirmwareError, std::nullopt, kFirmwareError, std::nullopt, kFirmwareError,
          std::nullopt, kFirmwareError},
         nullptr, STATUS_IO_TIMEOUT, 5, 9, 0},
        {"idle instead of busy every time",
         0, 25, 0, 75,
         {kIdleAnswer, std::nullopt, kIdleAnswer, std::nullopt, kIdleAnswer, std::nullopt, kIdleAnswer, std::nullopt,
          kIdleAnswer},
         nullptr, STATUS_UNSUCCESSFUL, 5, 9, 0},
        {"a failed download once", 0, 25, 0, 75, {},
         [](devices::DfuSeBootloaderDevice& chip) {
             chip.addFault(Match::classRequest(DFU_DNLOAD), Fault::stall(), Occurrence::once());
         },
         STATUS_SUCCESS, 2, 2, 25},
        {"downloads always fail", 0, 25, 0, 75, {},
         [](devices::DfuSeBootloaderDevice& chip) {
             chip.addFault(Match::classRequest(DFU_DNLOAD), Fault::stall());
         },
         STATUS_UNSUCCESSFUL, 5, 0, 0},
        {"the first GETSTATUS fails once", 0, 25, 0, 75, {},
         [](devices::DfuSeBootloaderDevice& chip) {
             chip.addFault(Match::classRequest(DFU_GETSTATUS), Fault::stall(), Occurrence::once());
         },
         STATUS_SUCCESS, 2, 1 + 1 + 2, 25},
        // Stays busy: N polls per attempt, DfuSetIdle between attempts.
        {"stays busy", 1000000, 25, 0, 4, {}, nullptr, STATUS_IO_TIMEOUT, 5, 4 * (2 + 4 + 2) + (2 + 4),
         5 * (25 + 4 * 25)},
        // The poll GETSTATUS finds the device gone each time while the
        // command itself went through: attempts, then the time-out.
        {"the polls find the device gone", 0, 25, 0, 75, {},
         [](devices::DfuSeBootloaderDevice& chip) {
             for (std::uint64_t n : {2, 5, 8, 11, 14}) {
                 chip.addFault(Match::classRequest(DFU_GETSTATUS), Fault::withStatus(USBD_STATUS_DEVICE_GONE),
                               Occurrence::nth(n));
             }
         },
         STATUS_IO_TIMEOUT, 5, 14, 5 * 25},
    };
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip->clearFaults();
        chip->setState(dfuIDLE);
        chip->setBusyPolls(c.busyPolls);
        chip->setPollTimeout(c.pollTimeoutMs);
        chip->scriptGetStatus(c.script);
        if (c.faults) c.faults(*chip);
        fdo(device)->bootloaderCommandNoPollWait = c.noPollWait;
        fdo(device)->busyWaitIterations = c.iterations;
        EXPECT_EQ(runCommand(device), c.expected);
        EXPECT_EQ(countOf(DFU_DNLOAD), c.downloads);
        EXPECT_EQ(countOf(DFU_GETSTATUS), c.getStatus);
        EXPECT_DOUBLE_EQ(elapsedMs, c.sleptMs);
    }
}

TEST_F(DfuSeEngine, StaysBusyRunsSetIdleBetweenAttempts) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    chip->setBusyPolls(1000000);
    fdo(device)->busyWaitIterations = 2;
    fdo(device)->bootloaderCommandNoPollWait = 1;
    EXPECT_EQ(runCommand(device), STATUS_IO_TIMEOUT);
    const std::vector<UCHAR> attempt = {DFU_DNLOAD, DFU_GETSTATUS, DFU_GETSTATUS, DFU_GETSTATUS, DFU_GETSTATUS};
    const std::vector<UCHAR> between = {DFU_ABORT, DFU_GETSTATUS, DFU_GETSTATUS};
    std::vector<UCHAR> expected;
    for (int i = 0; i < 5; ++i) {
        expected.insert(expected.end(), attempt.begin(), attempt.end());
        if (i < 4) expected.insert(expected.end(), between.begin(), between.end());
    }
    EXPECT_EQ(dfuRequestCodes(), expected);
}

// A device reporting a poll time-out of 16,777,215 ms (over four hours) is
// waited for at most a minute per answer.
TEST_F(DfuSeEngine, APollTimeoutFromTheDeviceIsCappedAtOneMinute) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    chip->setPollTimeout(0xFFFFFF);
    chip->setBusyPolls(2);
    EXPECT_EQ(runCommand(device), STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(elapsedMs, 2.0 * kMaxPollWaitMs);
    EXPECT_EQ(countOf(DFU_GETSTATUS), 4u);
}

// The device leaves: at the download or the first GETSTATUS the engine
// returns STATUS_NO_SUCH_DEVICE at once; gone at a later poll, it spends
// that attempt (its recovery requests fail on the bus) and stops at the
// next download. Run in the preparation, as the driver runs its commands
// there, so the removal waits for it. The chip's record holds what reached
// it before it left.
TEST_F(DfuSeEngine, ADeviceThatLeavesEndsTheCommand) {
    struct Case {
        const char* name;
        UCHAR request;
        std::uint64_t nth;
        std::vector<UCHAR> requests;
    };
    const std::vector<Case> cases = {
        {"at the download", DFU_DNLOAD, 1, {DFU_DNLOAD}},
        {"at the first GETSTATUS", DFU_GETSTATUS, 1, {DFU_DNLOAD, DFU_GETSTATUS}},
        // Step 5 fails: recover (GETSTATE fails, ABORT), ABORT, GETSTATUS,
        // then the next attempt's download finds the device gone.
        {"at the second GETSTATUS", DFU_GETSTATUS, 2, {DFU_DNLOAD, DFU_GETSTATUS, DFU_GETSTATUS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dfut::driver().reset();
        NTSTATUS result = STATUS_PENDING;
        double elapsed = -1;
        settings().prepareStep = [&](WDFDEVICE device) {
            const sim::Time start = machine.now();
            result = ST32DfuSetAddressPointer(device, 0x08000000);
            elapsed = msSince(start);
        };
        auto model = std::make_shared<devices::DfuSeBootloaderDevice>();
        model->addFault(Match::classRequest(c.request), Fault::disconnect(), Occurrence::nth(c.nth));
        plugModel(model);
        EXPECT_EQ(result, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(dfuRequestCodes(), c.requests);
        EXPECT_DOUBLE_EQ(elapsed, c.nth == 2 ? 25.0 : 0.0);
        EXPECT_FALSE(chip->connected());
    }
}

TEST_F(DfuSeEngine, ReadProtectedEngineWaitsForIdleAndNeverSleeps) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    fdo(device)->readProtectedMode = 1;
    fdo(device)->busyWaitIterations = 2;

    // Idle right after the download: the download's status, no clear.
    chip->scriptGetStatus({kIdleAnswer});
    EXPECT_EQ(runCommand(device), STATUS_SUCCESS);
    EXPECT_EQ(dfuRequestCodes(), (std::vector<UCHAR>{DFU_DNLOAD, DFU_GETSTATUS}));

    // A protected chip rejects the command (dfuERROR); one clear makes it
    // idle and the command counts as done.
    chip->setReadProtected(true);
    EXPECT_EQ(runCommand(device), STATUS_SUCCESS);
    EXPECT_EQ(dfuRequestCodes(), (std::vector<UCHAR>{DFU_DNLOAD, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS}));
    EXPECT_EQ(chip->state(), dfuIDLE);

    // Never idle (the chip stays busy with each command): five attempts of
    // 50 clears, each ended by DfuSetIdle, and no sleep at all.
    chip->setReadProtected(false);
    chip->setPollTimeout(5000);
    chip->setBusyPolls(1000000);
    EXPECT_EQ(runCommand(device), STATUS_IO_TIMEOUT);
    EXPECT_EQ(countOf(DFU_DNLOAD), 5u);
    EXPECT_EQ(countOf(DFU_CLRSTATUS), 5u * kReadProtectedClearIterations);
    EXPECT_EQ(countOf(DFU_ABORT), 5u);
    EXPECT_DOUBLE_EQ(elapsedMs, 0.0);

    // A failed download: DfuSetIdle, then the next attempt.
    chip->setBusyPolls(0);
    chip->setReadProtected(true);
    chip->setState(dfuIDLE);
    chip->addFault(Match::classRequest(DFU_DNLOAD), Fault::stall(), Occurrence::once());
    EXPECT_EQ(runCommand(device), STATUS_SUCCESS);
    EXPECT_EQ(dfuRequestCodes(), (std::vector<UCHAR>{DFU_DNLOAD, DFU_ABORT, DFU_GETSTATUS, DFU_DNLOAD,
                                                     DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS}));
}

}  // namespace
