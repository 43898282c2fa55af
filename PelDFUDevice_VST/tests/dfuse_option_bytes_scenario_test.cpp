// The option bytes read and written through the option-byte alternate
// setting: refusals before any traffic, the flash setting restored on every
// path, a short upload, a write that resets the chip, and a failed write
// reported as a failure.
#include "PelDFUDevice_VST/dfuse/option_bytes.h"
#include "PelDFUDevice_VST/operations/device_operations.h"
#include "PelDFUDevice_VST/protocol/dfu_codes.h"
#include "PelDFUDevice_VST/tests/dfu_fixture.h"

namespace {

using namespace peldfu;
using devices::Fault;
using devices::Match;
using devices::Occurrence;

constexpr ULONG kOptionBase = 0x1FFFF800;

class DfuSeOptionBytes : public dfut::DfuFixture {
protected:
    std::vector<UCHAR> chipOptionBytes() { return chip->readMemory(kOptionBase, kOptionByteCount); }
};

TEST_F(DfuSeOptionBytes, ReadReturnsTheChipsSixteenBytesAndRestoresTheFlashSetting) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    const std::vector<UCHAR> stored = {0xA5, 0x5A, 0x01, 0xFE, 0xFF, 0x00, 0x03, 0xFC,
                                       0xFF, 0x00, 0xFF, 0x00, 0x12, 0xED, 0x34, 0xCB};
    chip->writeMemory(kOptionBase, stored);
    chip->clearRecord();
    UCHAR buffer[20];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ULONG count = 99;
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, sizeof(buffer), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 16), stored);
    EXPECT_EQ(buffer[16], 0xEE);
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0}));
    EXPECT_EQ(fdo(device)->currentAlternateSetting, 0);
    // DfuSetIdle, the pointer to the option bytes, DfuSetIdle, the read.
    const auto requests = dfuRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().bRequest, DFU_UPLOAD);
    EXPECT_EQ(requests.back().wValue, 2u);
    EXPECT_EQ(requests.back().wLength, 16u);
    EXPECT_EQ(chip->executedCommands().back(), (std::vector<UCHAR>{0x21, 0x00, 0xF8, 0xFF, 0x1F}));
}

TEST_F(DfuSeOptionBytes, RefusalsSendNothing) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    UCHAR buffer[17] = {};
    ULONG count = 7;
    chip->clearRecord();
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, 15, &count), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(count, 0u);
    // Writes not allowed, 17 bytes, no bytes.
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, buffer, 16), STATUS_INVALID_DEVICE_REQUEST);
    fdo(device)->optionByteWritesAllowed = 1;
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, buffer, 17), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, buffer, 0), STATUS_INVALID_DEVICE_REQUEST);
    // No option-byte segment.
    fdo(device)->segmentBase[2] = 0;
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, 16, &count), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, buffer, 16), STATUS_INVALID_DEVICE_REQUEST);
    // No functional descriptor.
    fdo(device)->segmentBase[2] = kOptionBase;
    driverutils::ContextOf(device)->dfuFunctionalDescriptor = nullptr;
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, 16, &count), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, buffer, 16), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(chip->transfers(Match::control()).size(), 0u);
}

TEST_F(DfuSeOptionBytes, AShortUploadCountsWhatCameAndFailuresStillRestoreTheFlashSetting) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    UCHAR buffer[16];
    ULONG count = 0;
    chip->addFault(Match::classRequest(DFU_UPLOAD), Fault::shortAnswer(10), Occurrence::once());
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, sizeof(buffer), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 10u);
    const std::vector<UCHAR> stored = chipOptionBytes();
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 10), std::vector<UCHAR>(stored.begin(), stored.begin() + 10));
    EXPECT_EQ(std::vector<UCHAR>(buffer + 10, buffer + 16), std::vector<UCHAR>(6, 0));

    // The upload stalls: its status, and alternate 0 again.
    chip->clearRecord();
    chip->addFault(Match::classRequest(DFU_UPLOAD), Fault::stall(), Occurrence::once());
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, sizeof(buffer), &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0}));

    // Alternate 0 cannot be selected after a good read: that failure is the result.
    chip->clearRecord();
    chip->addFault(Match::standard(USB_REQUEST_SET_INTERFACE).withValue(0), Fault::stall(), Occurrence::once());
    EXPECT_EQ(ST32DFUReadOptionBytesInDeviceMemorySpace(device, buffer, sizeof(buffer), &count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fdo(device)->currentAlternateSetting, 1);
}

// A write runs in the preparation here (the chip resets once it has answered
// the GETSTATUS that runs it, and comes back as a new device).
TEST_F(DfuSeOptionBytes, AWriteResetsTheChipWhichComesBackWithTheNewBytes) {
    settings().optionByteWritesAllowed = 1;
    const std::vector<UCHAR> written = {0xA5, 0x5A, 0x02, 0xFD, 0xFF, 0x00, 0x04, 0xFB,
                                        0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    NTSTATUS result = STATUS_PENDING;
    settings().prepareStep = [&](WDFDEVICE device) {
        result = DfuOperationWriteOptionBytes(device, written.data(), ULONG(written.size()));
    };
    plug();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(chipOptionBytes(), written);
    EXPECT_EQ(chip->resets(), 1u);
    EXPECT_EQ(chip->counters().attaches, 2u);
    EXPECT_EQ(dfut::driver().prepares, 2u);
    // The write was the last request before the chip left.
    const auto requests = dfuRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].bRequest, DFU_DNLOAD);
    EXPECT_EQ(requests[requests.size() - 2].wValue, 2u);
    EXPECT_EQ(requests[requests.size() - 2].data, written);
    EXPECT_EQ(requests.back().bRequest, DFU_GETSTATUS);

    // The new device reads them back.
    WDFDEVICE device = currentDevice();
    ASSERT_NE(device, nullptr);
    UCHAR buffer[16];
    ULONG count = 0;
    EXPECT_EQ(DfuOperationReadOptionBytes(device, buffer, sizeof(buffer), &count), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 16), written);
}

TEST_F(DfuSeOptionBytes, AWriteThatFailsIsReportedAsAFailure) {
    settings().optionByteWritesAllowed = 1;
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    const std::vector<UCHAR> before = chipOptionBytes();
    const UCHAR bytes[4] = {1, 2, 3, 4};
    // The download stalls: the failure, not the recovery's success.
    chip->addFault(Match::classRequest(DFU_DNLOAD).withValue(2), Fault::stall(), Occurrence::once());
    chip->clearRecord();
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, bytes, sizeof(bytes)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0}));
    // The chip answers the write with an error (the fifth GETSTATUS: two in
    // the DfuSetIdle runs, two for the pointer command, then the write's).
    chip->scriptGetStatus({std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           devices::DfuSeStatusAnswer{errWRITE, dfuERROR, 0}});
    chip->clearRecord();
    EXPECT_EQ(ST32DFUWriteOptionBytesInDeviceMemorySpace(device, bytes, sizeof(bytes)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(alternateSelections(), (std::vector<USHORT>{1, 0}));
    EXPECT_EQ(chipOptionBytes(), before);
    EXPECT_TRUE(chip->connected());
}

}  // namespace
