// The DFU class requests and the idle recoveries against the emulated
// chip: what goes on the wire (interface number, direction, lengths), the
// DFU_GETSTATUS decode, DfuSetIdle and EnsureDfuIDLE over the states with
// the exact requests each sends, a device without a DFU interface, and the
// leave sequence.
#include "PelDFUDevice_VST/operations/device_operations.h"
#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"
#include "PelDFUDevice_VST/tests/dfu_fixture.h"
#include "driverutils/usb_send.h"

namespace {

using namespace peldfu;
using devices::DfuSeStatusAnswer;
using devices::Fault;
using devices::Match;
using devices::Occurrence;

class DfuProtocol : public dfut::DfuFixture {};

// Any value past each table maps to "unknown": states 11 and 255, and status 0x10.
TEST(DfuCodes, NamesFollowTheTablesAndUnknownValuesHaveOne) {
    const std::vector<std::pair<UCHAR, std::string>> states = {
        {0, "appIDLE"},          {1, "appDETACH"},   {2, "dfuIDLE"},
        {3, "dfuDNLOAD_SYNC"},   {4, "dfuDNBUSY"},   {5, "dfuDNLOAD_IDLE"},
        {6, "dfuMANIFEST_SYNC"}, {7, "dfuMANIFEST"}, {8, "dfuMANIFEST_WAIT_RESET"},
        {9, "dfuUPLOAD_IDLE"},   {10, "dfuERROR"},   {11, "unknown"},
        {255, "unknown"},
    };
    for (const auto& [value, name] : states) EXPECT_EQ(DfuStateName(value), name) << int(value);
    const std::vector<std::pair<UCHAR, std::string>> statuses = {
        {0x00, "dfu_OK"},     {0x01, "errTARGET"},   {0x02, "errFILE"},   {0x03, "errWRITE"},
        {0x04, "errERASE"},   {0x05, "errCHECK_ERASED"}, {0x06, "errPROG"}, {0x07, "errVERIFY"},
        {0x08, "errADDRESS"}, {0x09, "errNOTDONE"},  {0x0A, "errFIRMWARE"}, {0x0B, "errVENDOR"},
        {0x0C, "errUSBR"},    {0x0D, "errPOR"},      {0x0E, "errUNKNOWN"}, {0x0F, "errSTALLEDPKT"},
        {0x10, "unknown"},
    };
    for (const auto& [value, name] : statuses) EXPECT_EQ(DfuStatusName(value), name) << int(value);
}

// The poll timeout is three bytes, little-endian. For example, 10000 is 0x002710, sent as 10 27
// 00, and 0x0A1B2C is sent as 2C 1B 0A, so the third byte counts too.
TEST_F(DfuProtocol, GetStatusDecodesTheThreeBytePollTimeout) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    struct Case {
        DfuSeStatusAnswer scripted;
        ULONG expectedTimeout;
    };
    const std::vector<Case> cases = {
        {{0x00, dfuDNBUSY, 10000}, 10000},        // 00 10 27 00 04 00
        {{0x00, dfuDNBUSY, 0x0A1B2C}, 0x0A1B2C},  // the high byte counts too
        {{errFIRMWARE, dfuERROR, 0xFFFFFF}, 0xFFFFFF},
    };
    // Each DfuGetStatus is exactly one request, with wLength 6.
    for (const Case& c : cases) {
        chip->scriptGetStatus({c.scripted});
        chip->clearRecord();
        DFU_STATUS_ANSWER answer;
        ULONG timeout = 0;
        EXPECT_EQ(DfuGetStatus(device, &answer, &timeout), STATUS_SUCCESS);
        EXPECT_EQ(timeout, c.expectedTimeout);
        EXPECT_EQ(DfuPollTimeoutOf(answer), c.expectedTimeout);
        EXPECT_EQ(answer.bStatus, c.scripted.status);
        EXPECT_EQ(answer.bState, c.scripted.state);
        ASSERT_EQ(dfuRequests().size(), 1u);
        EXPECT_EQ(dfuRequests()[0].wLength, 6u);
    }
    // The bytes as the device sent them for 10000 ms.
    chip->scriptGetStatus({DfuSeStatusAnswer{0x00, dfuDNBUSY, 10000}});
    DFU_STATUS_ANSWER answer;
    ASSERT_EQ(DfuGetStatus(device, &answer, nullptr), STATUS_SUCCESS);
    const auto* bytes = reinterpret_cast<const UCHAR*>(&answer);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 6), (std::vector<UCHAR>{0x00, 0x10, 0x27, 0x00, 0x04, 0x00}));
}

// On a failed request the output is overwritten rather than left alone. The 0x77 fill becomes
// status 0 and state appIDLE (0), and the timeout becomes 0. DfuGetState behaves the same way.
TEST_F(DfuProtocol, AFailedGetStatusReadsAsZeroes) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    chip->setState(dfuERROR, errTARGET);
    chip->addFault(Match::classRequest(DFU_GETSTATUS), Fault::stall(), Occurrence::once());
    DFU_STATUS_ANSWER answer;
    std::memset(&answer, 0x77, sizeof(answer));
    ULONG timeout = 99;
    EXPECT_EQ(DfuGetStatus(device, &answer, &timeout), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(answer.bStatus, 0);
    EXPECT_EQ(answer.bState, appIDLE);
    EXPECT_EQ(timeout, 0u);
    UCHAR state = 0x77;
    chip->addFault(Match::classRequest(DFU_GETSTATE), Fault::stall(), Occurrence::once());
    EXPECT_EQ(DfuGetState(device, &state), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(state, appIDLE);
}

// Every request goes to the DFU interface's number (1 here), class type,
// with the direction and length the request has.
TEST_F(DfuProtocol, TheSevenRequestsGoToTheDfuInterfaceAsClassRequests) {
    devices::DfuSeBootloaderOptions options;
    options.interfaceNumber = 1;
    WDFDEVICE device = plug(options);
    ASSERT_NE(device, nullptr);
    chip->clearRecord();

    const UCHAR payload[3] = {0xAA, 0xBB, 0xCC};
    UCHAR buffer[8] = {};
    ULONG transferred = 99;
    DFU_STATUS_ANSWER answer;
    UCHAR state = 0;
    EXPECT_EQ(DfuDetach(device, 1000), STATUS_SUCCESS);
    EXPECT_EQ(DfuGetState(device, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, dfuIDLE);
    // The upload asks for 8 bytes (wLength 8), but the chip answers 4, and transferred reports
    // those 4.
    EXPECT_EQ(DfuUpload(device, buffer, sizeof(buffer), 0, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(DfuAbort(device), STATUS_SUCCESS);
    EXPECT_EQ(DfuDnload(device, payload, sizeof(payload), 7), STATUS_SUCCESS);
    EXPECT_EQ(DfuAbort(device), STATUS_SUCCESS);
    EXPECT_EQ(DfuDnload(device, nullptr, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(DfuGetStatus(device, &answer, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(DfuClrStatus(device), STATUS_SUCCESS);

    const auto records = chip->transfers(Match::control());
    struct Expected {
        UCHAR bmRequestType, bRequest;
        USHORT wValue, wLength;
        std::vector<UCHAR> data;
    };
    const std::vector<Expected> expected = {
        {0x21, DFU_DETACH, 1000, 0, {}},     {0xA1, DFU_GETSTATE, 0, 1, {}},
        {0xA1, DFU_UPLOAD, 0, 8, {}},        {0x21, DFU_ABORT, 0, 0, {}},
        {0x21, DFU_DNLOAD, 7, 3, {0xAA, 0xBB, 0xCC}}, {0x21, DFU_ABORT, 0, 0, {}},
        {0x21, DFU_DNLOAD, 0, 0, {}},        {0xA1, DFU_GETSTATUS, 0, 6, {}},
        {0x21, DFU_CLRSTATUS, 0, 0, {}},
    };
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const USB_SETUP_PACKET& setup = records[i].transfer.setup;
        EXPECT_EQ(setup.bmRequestType, expected[i].bmRequestType) << i;
        EXPECT_EQ(setup.bRequest, expected[i].bRequest) << i;
        EXPECT_EQ(setup.wValue, expected[i].wValue) << i;
        EXPECT_EQ(setup.wIndex, 1u) << i;
        EXPECT_EQ(setup.wLength, expected[i].wLength) << i;
        EXPECT_EQ(records[i].transfer.out, expected[i].data) << i;
    }
}

// With the DFU interface descriptor cleared, each request fails with invalid device state before
// anything reaches the wire. Outputs are still reset: transferred becomes 0 and state becomes 0.
TEST_F(DfuProtocol, WithoutADfuInterfaceNothingIsSent) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    driverutils::ContextOf(device)->dfuInterfaceDescriptor = nullptr;
    chip->clearRecord();
    UCHAR buffer[6] = {};
    ULONG transferred = 5;
    UCHAR state = 5;
    DFU_STATUS_ANSWER answer;
    EXPECT_EQ(DfuDetach(device, 0), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(DfuDnload(device, buffer, 1, 0), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(DfuUpload(device, buffer, 6, 2, &transferred), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(DfuGetStatus(device, &answer, nullptr), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(DfuClrStatus(device), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(DfuGetState(device, &state), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(DfuAbort(device), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(EnsureDfuIDLE(device), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(DfuSetIdle(device), STATUS_UNSUCCESSFUL);  // its abort failed
    EXPECT_EQ(chip->transfers(Match::control()).size(), 0u);
}

// DfuSetIdle: ABORT, GETSTATUS, then CLRSTATUS + GETSTATUS pairs until idle
// or N pairs have run.
TEST_F(DfuProtocol, SetIdleSendsAbortThenClearsUntilIdle) {
    struct Case {
        const char* name;
        ULONG errorAnswers;     // GETSTATUS answers of dfuERROR before the chip's own
        bool clearIneffective;  // the chip cannot leave dfuERROR
        ULONG iterations;
        // Total class requests DfuSetIdle must send in this case.
        size_t expectedRequests;
        NTSTATUS expected;
    };
    const std::vector<Case> cases = {
        {"already idle", 0, false, 75, 2, STATUS_SUCCESS},
        {"idle after one clear", 1, false, 75, 4, STATUS_SUCCESS},
        {"idle after three clears", 3, false, 75, 8, STATUS_SUCCESS},
        {"never idle, N = 3", 1, true, 3, 2 + 2 * 3, STATUS_UNSUCCESSFUL},
        {"never idle, N = 75", 1, true, 75, 152, STATUS_UNSUCCESSFUL},
    };
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from dfuIDLE, and its scripted dfuERROR answers come before the chip's
        // own answers.
        chip->setState(dfuIDLE);
        chip->setClearStatusIneffective(c.clearIneffective);
        chip->scriptGetStatus(std::vector<std::optional<DfuSeStatusAnswer>>(
            c.errorAnswers, DfuSeStatusAnswer{errTARGET, dfuERROR, 0}));
        // This is the cap N on CLRSTATUS/GETSTATUS pairs.
        fdo(device)->busyWaitIterations = c.iterations;
        chip->clearRecord();
        EXPECT_EQ(DfuSetIdle(device), c.expected);
        const auto codes = dfuRequestCodes();
        ASSERT_EQ(codes.size(), c.expectedRequests);
        EXPECT_EQ(codes[0], DFU_ABORT);
        // After the ABORT, odd positions must be GETSTATUS and even positions CLRSTATUS.
        for (size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i], i % 2 ? DFU_GETSTATUS : DFU_CLRSTATUS) << i;
    }
}

// A failed ABORT ends DfuSetIdle after that one request. A failed GETSTATUS is treated as not
// idle, so two stalls cost two extra pairs before the third GETSTATUS sees dfuIDLE.
TEST_F(DfuProtocol, SetIdleFailsAtOnceWhenTheAbortFailsAndCountsAFailedStatusAsNotIdle) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    chip->clearRecord();
    chip->addFault(Match::classRequest(DFU_ABORT), Fault::stall(), Occurrence::once());
    EXPECT_EQ(DfuSetIdle(device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dfuRequestCodes(), std::vector<UCHAR>{DFU_ABORT});

    // Two failing GETSTATUS read as appIDLE: two more pairs until the idle answer.
    chip->clearRecord();
    chip->addFault(Match::classRequest(DFU_GETSTATUS), Fault::stall(), Occurrence::times(2));
    EXPECT_EQ(DfuSetIdle(device), STATUS_SUCCESS);
    EXPECT_EQ(dfuRequestCodes(), (std::vector<UCHAR>{DFU_ABORT, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS,
                                                     DFU_CLRSTATUS, DFU_GETSTATUS}));
}

// EnsureDfuIDLE over every state: the corrective request it sends (none,
// ABORT or CLRSTATUS) and the result.
TEST_F(DfuProtocol, EnsureIdleActsByState) {
    const std::vector<UCHAR> none = {DFU_GETSTATE};
    const std::vector<UCHAR> abort = {DFU_GETSTATE, DFU_ABORT, DFU_GETSTATE};
    const std::vector<UCHAR> clear = {DFU_GETSTATE, DFU_CLRSTATUS, DFU_GETSTATE};
    struct Case {
        UCHAR state;
        std::vector<UCHAR> requests;
        NTSTATUS expected;
    };
    const std::vector<Case> cases = {
        {appIDLE, none, STATUS_INVALID_DEVICE_STATE},
        {appDETACH, none, STATUS_INVALID_DEVICE_STATE},
        {dfuIDLE, none, STATUS_SUCCESS},
        {dfuDNLOAD_SYNC, abort, STATUS_SUCCESS},
        {dfuDNBUSY, none, STATUS_INVALID_DEVICE_STATE},
        {dfuDNLOAD_IDLE, abort, STATUS_SUCCESS},
        {dfuMANIFEST_SYNC, abort, STATUS_SUCCESS},
        {dfuMANIFEST, none, STATUS_INVALID_DEVICE_STATE},
        {dfuMANIFEST_WAIT_RESET, none, STATUS_INVALID_DEVICE_STATE},
        {dfuUPLOAD_IDLE, abort, STATUS_SUCCESS},
        {dfuERROR, clear, STATUS_SUCCESS},
        {99, none, STATUS_INVALID_DEVICE_STATE},
    };
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(DfuStateName(c.state));
        chip->setState(c.state);
        chip->clearRecord();
        EXPECT_EQ(EnsureDfuIDLE(device), c.expected);
        EXPECT_EQ(dfuRequestCodes(), c.requests);
    }
}

// A failed correction returns that request's status and stops there. A chip that stays in dfuERROR
// after CLRSTATUS gives invalid device state after the second GETSTATE. A failed first GETSTATE
// stops before any correction.
TEST_F(DfuProtocol, EnsureIdleReportsAFailedCorrectionAndAStateThatStays) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    // The abort fails: its status.
    chip->setState(dfuUPLOAD_IDLE);
    chip->clearRecord();
    chip->addFault(Match::classRequest(DFU_ABORT), Fault::stall(), Occurrence::once());
    EXPECT_EQ(EnsureDfuIDLE(device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dfuRequestCodes(), (std::vector<UCHAR>{DFU_GETSTATE, DFU_ABORT}));
    // Still in dfuERROR after the clear.
    chip->setState(dfuERROR, errTARGET);
    chip->setClearStatusIneffective(true);
    chip->clearRecord();
    EXPECT_EQ(EnsureDfuIDLE(device), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(dfuRequestCodes(), (std::vector<UCHAR>{DFU_GETSTATE, DFU_CLRSTATUS, DFU_GETSTATE}));
    // The first GETSTATE fails: its status, nothing more.
    chip->clearRecord();
    chip->addFault(Match::classRequest(DFU_GETSTATE), Fault::stall(), Occurrence::once());
    EXPECT_EQ(EnsureDfuIDLE(device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dfuRequestCodes(), std::vector<UCHAR>{DFU_GETSTATE});
}

// The leave sequence ends with an empty download and no GETSTATUS; the chip
// leaves on the port reset that follows.
TEST_F(DfuProtocol, LeaveEndsWithAnEmptyDownloadAndTheChipLeavesOnAPortReset) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(fdo(device)->segmentBase[0], 0x08000000u);
    chip->clearRecord();
    EXPECT_EQ(DfuOperationLeave(device), STATUS_SUCCESS);
    const auto requests = dfuRequests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests.front().bRequest, DFU_ABORT);
    const dfut::SentRequest& pointer = requests[2];
    EXPECT_EQ(pointer.bRequest, DFU_DNLOAD);
    EXPECT_EQ(pointer.data, (std::vector<UCHAR>{0x21, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(requests.back().bRequest, DFU_DNLOAD);
    EXPECT_EQ(requests.back().wLength, 0u);
    EXPECT_EQ(requests.back().wValue, 0u);
    EXPECT_EQ(chip->state(), dfuMANIFEST_SYNC);
    EXPECT_EQ(chip->leaves(), 0u);

    EXPECT_EQ(driverutils::ResetPort(device), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(chip->leaves(), 1u);
    EXPECT_FALSE(chip->connected());
}

// DfuOperationLeave returns success even when its ABORT stalls. It sends nothing after that
// failure, so the chip stays in dfuIDLE.
TEST_F(DfuProtocol, LeaveSucceedsWhateverItsStepsReturnAndStopsAtTheFirstFailure) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    chip->clearRecord();
    chip->addFault(Match::classRequest(DFU_ABORT), Fault::stall(), Occurrence::once());
    EXPECT_EQ(DfuOperationLeave(device), STATUS_SUCCESS);
    EXPECT_EQ(dfuRequestCodes(), std::vector<UCHAR>{DFU_ABORT});
    EXPECT_EQ(chip->state(), dfuIDLE);
}

// With the GetStatus trigger, the leave sequence alone does not make the chip leave. The next
// GETSTATUS answers dfuMANIFEST, and once the machine settles the chip has left and is
// disconnected.
TEST_F(DfuProtocol, AChipSetToLeaveOnGetStatusLeavesOnTheApplicationsNextGetStatus) {
    devices::DfuSeBootloaderOptions options;
    options.leaveTrigger = devices::DfuSeBootloaderOptions::LeaveTrigger::GetStatus;
    WDFDEVICE device = plug(options);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(DfuOperationLeave(device), STATUS_SUCCESS);
    EXPECT_EQ(chip->leaves(), 0u);
    DFU_STATUS_ANSWER answer;
    EXPECT_EQ(DfuGetStatus(device, &answer, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(answer.bState, dfuMANIFEST);
    machine.settle();
    EXPECT_EQ(chip->leaves(), 1u);
    EXPECT_FALSE(chip->connected());
}

}  // namespace
