// The write-echo check against an emulated code 6 controller: echoes are
// compared with the file only where both the window of the image type and
// the payload hold them, a differing echo is reported by its data address
// with the count put back, and bootloaders from version 8 on are counted
// only.
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/tests/second_family_flash_fixture.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "kx7bulk/update/write_echo_check.h"

namespace {

using namespace flash_scenario;

constexpr ULONG kCode = 6;  // 16-bit echo addresses with a third byte after the payload
constexpr ULONG kApplication = 0x2800;

class WriteEchoCheckScenario : public SecondFamilyFlashScenario {
protected:
    void plug(ULONG bootloaderVersion, EchoFault fault = EchoFault::None) {
        FlashProgrammingOptions flash;
        flash.echoFault = fault;
        plugProduct(kCode, flash);
        fdo()->caps.bootloaderVersion = bootloaderVersion;
        kx7bulk::StartCapture(fdo(), UCHAR(fdo()->caps.extendedCaps->captureId4), 0);
    }
    void TearDown() override {
        if (device != nullptr) kx7bulk::StopCapture(fdo());
        SecondFamilyFlashScenario::TearDown();
    }
    // One run written as the update writes it; the echoes are in once it returns.
    void writeRun(ULONG address, const std::vector<UCHAR>& data) {
        ASSERT_EQ(kx7bulk::FirmwareSendVendorRequest(device, 0, kSetAddress, USHORT(address), USHORT(address >> 16),
                                                     1000, nullptr, 0),
                  STATUS_SUCCESS);
        ULONG sent = 0;
        ASSERT_EQ(kx7bulk::FirmwareSendBulk(device, data.data(), ULONG(data.size()), 10000, 1, &sent), STATUS_SUCCESS);
        ASSERT_EQ(kx7bulk::FirmwareSendVendorRequest(device, 0, kCommit, 0, 0, 500, nullptr, 0), STATUS_SUCCESS);
        machine.settle();
    }
    ULONG check(const std::vector<UCHAR>& payload, ULONG payloadLength, ULONG* echoes,
                ULONG type = kx7bulk::kImageApplication) {
        return kx7bulk::RunningPartialCheck(device, 0, type, payload.data(), payloadLength, echoes);
    }
};

std::vector<UCHAR> pattern(size_t length) {
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = UCHAR(i * 7 + 1);
    return bytes;
}

TEST_F(WriteEchoCheckScenario, EchoesBeyondThePayloadOrTheWindowAreCountedButNotCompared) {
    plug(7, EchoFault::WrongAlways);
    const auto data = pattern(0x800);
    // Every echo is wrong, but this payload ends before the first echo's
    // data does, and the second run lies below the application's window.
    writeRun(kApplication, data);
    writeRun(0x1000, data);
    ULONG echoes = 0;
    EXPECT_EQ(check(data, 0x10, &echoes), kx7bulk::kEchoesGood);
    EXPECT_EQ(echoes, 2u * 0x800 / 64);
    EXPECT_EQ(fdo()->captureFilled.count, 0);
}

TEST_F(WriteEchoCheckScenario, AWrongEchoGivesItsDataAddressAndTheCountBack) {
    plug(7, EchoFault::WrongOnce);
    const auto data = pattern(0x800);
    writeRun(kApplication + 0x400, std::vector<UCHAR>(data.begin() + 0x400, data.end()));
    ULONG echoes = 5;
    EXPECT_EQ(check(data, ULONG(data.size()), &echoes), kApplication + 0x400);
    EXPECT_EQ(echoes, 5u);
    // The rest were right.
    EXPECT_EQ(check(data, ULONG(data.size()), &echoes), kx7bulk::kEchoesGood);
    EXPECT_EQ(echoes, 5u + 0x400 / 64 - 1);
}

TEST_F(WriteEchoCheckScenario, FromBootloaderVersion8EchoesAreOnlyCounted) {
    plug(8, EchoFault::WrongAlways);
    const auto data = pattern(0x400);
    writeRun(kApplication, data);
    ULONG echoes = 0;
    EXPECT_EQ(check(data, ULONG(data.size()), &echoes), kx7bulk::kEchoesGood);
    EXPECT_EQ(echoes, 0x400u / 64);
}

TEST_F(WriteEchoCheckScenario, AThirdAddressByteReachesTheUpperHalfOfTheFlash) {
    plug(7, EchoFault::WrongOnce);
    std::vector<UCHAR> payload(0x1F000 - kApplication, 0);
    const auto data = pattern(0x400);
    std::copy(data.begin(), data.end(), payload.begin() + (0x1EC00 - kApplication));
    writeRun(0x1EC00, data);
    ULONG echoes = 0;
    EXPECT_EQ(check(payload, ULONG(payload.size()), &echoes), 0x1EC00u);
}

}  // namespace
