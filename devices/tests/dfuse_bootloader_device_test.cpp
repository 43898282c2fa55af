// The emulated DfuSe bootloader on its own: commands run on the GETSTATUS
// after them, memory blocks at the pointer, NOR programming, read
// protection, and the resets that leave the port.
#include "devices/dfuse_bootloader_device.h"
#include "devices/tests/device_fixture.h"

namespace devices::testing {
namespace {

constexpr UCHAR kOut = 0x21, kIn = 0xA1;
constexpr UCHAR kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6;

class DfuSeBootloader : public DeviceFixture<DfuSeBootloaderDevice> {
protected:
    std::optional<FakeHostPort::Completion> dnload(USHORT block, std::vector<UCHAR> data) {
        return send(controlOut(nextId(), kOut, kDnload, block, 0, std::move(data)));
    }
    std::vector<UCHAR> status() { return inData(send(controlIn(nextId(), kIn, kGetStatus, 0, 0, 6))); }
    UCHAR state() { return inData(send(controlIn(nextId(), kIn, kGetState, 0, 0, 1))).at(0); }
    std::optional<FakeHostPort::Completion> upload(USHORT block, USHORT length) {
        return send(controlIn(nextId(), kIn, kUpload, block, 0, length));
    }
    void request(UCHAR bRequest) { ASSERT_TRUE(succeeded(send(controlOut(nextId(), kOut, bRequest, 0, 0, {})))); }
    // A command to completion: DNLOAD, the GETSTATUS that runs it, the one after.
    void command(std::vector<UCHAR> bytes) {
        ASSERT_TRUE(succeeded(dnload(0, std::move(bytes))));
        ASSERT_EQ(status().at(4), 4);  // dfuDNBUSY
        ASSERT_EQ(status().at(4), 5);  // dfuDNLOAD-IDLE
    }
};

TEST_F(DfuSeBootloader, ACommandRunsOnTheGetStatusAfterItAndAbortDropsItBefore) {
    ASSERT_TRUE(succeeded(dnload(0, {0x21, 0x00, 0x10, 0x00, 0x08})));
    EXPECT_EQ(state(), 3);  // dfuDNLOAD-SYNC: GETSTATE does not run it
    EXPECT_EQ(device->addressPointer(), 0x08000000u);
    request(kAbort);
    EXPECT_EQ(state(), 2);
    EXPECT_TRUE(device->executedCommands().empty());

    ASSERT_TRUE(succeeded(dnload(0, {0x21, 0x00, 0x10, 0x00, 0x08})));
    EXPECT_EQ(status(), (std::vector<UCHAR>{0x00, 25, 0, 0, 4, 0}));
    EXPECT_EQ(device->addressPointer(), 0x08001000u);
    EXPECT_EQ(status(), (std::vector<UCHAR>{0x00, 0, 0, 0, 5, 0}));
}

TEST_F(DfuSeBootloader, MemoryBlocksStartAtThePointerAndProgrammingOnlyClearsBits) {
    command({0x21, 0x00, 0x00, 0x00, 0x08});
    // Block 3 is one transfer size (2048) past the pointer.
    ASSERT_TRUE(succeeded(dnload(3, {0xF0, 0x0F})));
    EXPECT_EQ(status().at(4), 4);
    EXPECT_EQ(status().at(4), 5);
    ASSERT_TRUE(succeeded(dnload(3, {0x3C, 0x3C})));
    status();
    status();
    EXPECT_EQ(device->readMemory(0x08000800, 2), (std::vector<UCHAR>{0x30, 0x0C}));
    request(kAbort);
    EXPECT_EQ(inData(upload(3, 2)), (std::vector<UCHAR>{0x30, 0x0C}));
    EXPECT_EQ(state(), 9);  // dfuUPLOAD-IDLE
    // A page erase brings the page back to 0xFF.
    request(kAbort);
    command({0x41, 0x00, 0x08, 0x00, 0x08});
    EXPECT_EQ(device->readMemory(0x08000800, 2), (std::vector<UCHAR>{0xFF, 0xFF}));
}

TEST_F(DfuSeBootloader, AProtectedChipRefusesFlashReadsAndCommandsUntilUnprotected) {
    DfuSeBootloaderOptions options;
    options.readProtected = true;
    make(options);
    device->writeMemory(0x08000000, std::vector<UCHAR>(4, 0x11));
    EXPECT_TRUE(stalled(upload(2, 16)));
    EXPECT_EQ(state(), 10);
    request(kAbort);  // ABORT does not leave dfuERROR
    EXPECT_EQ(state(), 10);
    request(kClrStatus);
    EXPECT_EQ(state(), 2);
    // The Get command still answers.
    EXPECT_EQ(inData(upload(0, 4)), (std::vector<UCHAR>{0x00, 0x21, 0x41, 0x92}));
    request(kAbort);
    // Set Address Pointer is rejected when it runs.
    ASSERT_TRUE(succeeded(dnload(0, {0x21, 0x00, 0x00, 0x00, 0x08})));
    EXPECT_EQ(status(), (std::vector<UCHAR>{0x01, 0, 0, 0, 10, 0}));
    request(kClrStatus);
    // Read Unprotect: answered, then the chip erases, drops protection and resets.
    ASSERT_TRUE(succeeded(dnload(0, {0x92})));
    EXPECT_EQ(status().at(4), 4);
    EXPECT_FALSE(device->readProtected());
    EXPECT_EQ(device->readMemory(0x08000000, 4), std::vector<UCHAR>(4, 0xFF));
    EXPECT_EQ(port.reenumerations().size(), 1u);
    EXPECT_EQ(device->resets(), 1u);
}

TEST_F(DfuSeBootloader, AnEmptyDownloadArmsTheLeaveWhichAPortResetTakes) {
    ASSERT_TRUE(succeeded(dnload(0, {})));
    EXPECT_EQ(state(), 6);  // dfuMANIFEST-SYNC
    EXPECT_EQ(device->leaves(), 0u);
    device->portReset();
    EXPECT_EQ(device->leaves(), 1u);
    EXPECT_EQ(port.disconnects(), 1);
}

TEST_F(DfuSeBootloader, RequestsToAnotherInterfaceStall) {
    EXPECT_TRUE(stalled(send(controlIn(nextId(), kIn, kGetState, 0, 1, 1))));
}

}  // namespace
}  // namespace devices::testing
