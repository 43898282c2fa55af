// Two callers at once: an option-byte read and a page erase, each a whole
// operation under the device-operation mutex, reach the chip one after the
// other: the option bytes read are the chip's, the erase hits its own page,
// and the chip sees each operation's requests together.
#include "PelDFUDevice_VST/operations/device_operations.h"
#include "PelDFUDevice_VST/tests/dfu_fixture.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"

namespace {

using namespace peldfu;
using namespace std::chrono_literals;

// Address where the emulated chip is given option bytes; both the read result and the chip's
// memory there are checked afterwards.
constexpr ULONG kOptionBase = 0x1FFFF800;
// This is the second 2048-byte page of the flash written at 0x08000000, so it has one written page
// on each side.
constexpr ULONG kErasedPage = 0x08000800;

class DfuOperationsConcurrency : public dfut::DfuFixture {
protected:
    // Clears the chip's record, runs the operation and returns only its DFU requests, giving the
    // reference sequence for one operation run alone.
    std::vector<dfut::SentRequest> requestsOf(const std::function<void()>& operation) {
        chip->clearRecord();
        operation();
        return dfuRequests();
    }
};

// Compares the two lists element by element, in order, on request code, wValue, wLength and
// payload.
bool sameRequests(const std::vector<dfut::SentRequest>& a, const std::vector<dfut::SentRequest>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].bRequest != b[i].bRequest || a[i].wValue != b[i].wValue || a[i].wLength != b[i].wLength ||
            a[i].data != b[i].data) {
            return false;
        }
    }
    return true;
}

TEST_F(DfuOperationsConcurrency, AnOptionByteReadAndAPageEraseRunAsIfOneAfterTheOther) {
    WDFDEVICE device = plug();
    ASSERT_NE(device, nullptr);
    const std::vector<UCHAR> optionBytes = {0xA5, 0x5A, 0x11, 0xEE, 0x22, 0xDD, 0x33, 0xCC,
                                            0x44, 0xBB, 0x55, 0xAA, 0x66, 0x99, 0x77, 0x88};
    // Written before any operation, so a correct read must return exactly these 16 bytes.
    chip->writeMemory(kOptionBase, optionBytes);
    // Every request takes a millisecond on the chip, so two unserialised
    // callers would take turns request by request.
    chip->setDelay(devices::RequestKind::Class, 1ms);
    chip->setDelay(devices::RequestKind::Standard, 1ms);

    // Each operation alone, for its requests.
    UCHAR buffer[16];
    ULONG count = 0;
    // The erase run here also erases kErasedPage once; the flash is rewritten below, so the
    // concurrent erase has something to clear.
    const auto readAlone = requestsOf([&] { (void)DfuOperationReadOptionBytes(device, buffer, 16, &count); });
    const auto eraseAlone = requestsOf([&] { (void)DfuOperationErasePage(device, kErasedPage); });
    ASSERT_FALSE(readAlone.empty());
    ASSERT_FALSE(eraseAlone.empty());

    // Three pages of 0x5A cover the erased page and both of its neighbours, so an erase at the
    // wrong address would show.
    const std::vector<UCHAR> flash(3 * 2048, 0x5A);
    chip->writeMemory(0x08000000, flash);
    std::memset(buffer, 0, sizeof(buffer));
    count = 0;
    // Clears the reference runs from the record, so the list taken below holds only the two
    // concurrent operations.
    chip->clearRecord();
    NTSTATUS readStatus = STATUS_PENDING;
    NTSTATUS eraseStatus = STATUS_PENDING;
    // One notification event per caller; the test thread waits on both before checking, then
    // settles the machine.
    KEVENT done[2];
    KeInitializeEvent(&done[0], NotificationEvent, FALSE);
    KeInitializeEvent(&done[1], NotificationEvent, FALSE);
    machine.spawn("option-byte reader", [&] {
        readStatus = DfuOperationReadOptionBytes(device, buffer, 16, &count);
        KeSetEvent(&done[0], 0, FALSE);
    });
    machine.spawn("page eraser", [&] {
        eraseStatus = DfuOperationErasePage(device, kErasedPage);
        KeSetEvent(&done[1], 0, FALSE);
    });
    for (KEVENT& event : done) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    machine.settle();

    EXPECT_EQ(readStatus, STATUS_SUCCESS);
    EXPECT_EQ(eraseStatus, STATUS_SUCCESS);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 16), optionBytes);
    // The chip's option bytes are unchanged, so the concurrent read did not alter them.
    EXPECT_EQ(chip->readMemory(kOptionBase, 16), optionBytes);
    EXPECT_EQ(chip->readMemory(0x08000000, 2048), std::vector<UCHAR>(2048, 0x5A));
    // Only the middle page reads back erased as 0xFF; the pages before and after keep their 0x5A.
    EXPECT_EQ(chip->readMemory(kErasedPage, 2048), std::vector<UCHAR>(2048, 0xFF));
    EXPECT_EQ(chip->readMemory(0x08001000, 2048), std::vector<UCHAR>(2048, 0x5A));

    // The concurrent record must equal one whole reference sequence followed by the other, in
    // either order. Requests that interleave match neither list.
    std::vector<dfut::SentRequest> readThenErase = readAlone;
    readThenErase.insert(readThenErase.end(), eraseAlone.begin(), eraseAlone.end());
    std::vector<dfut::SentRequest> eraseThenRead = eraseAlone;
    eraseThenRead.insert(eraseThenRead.end(), readAlone.begin(), readAlone.end());
    const auto together = dfuRequests();
    EXPECT_TRUE(sameRequests(together, readThenErase) || sameRequests(together, eraseThenRead))
        << together.size() << " requests";
    // After both operations finish, the device's alternate setting reads 0.
    EXPECT_EQ(fdo(device)->currentAlternateSetting, 0);
}

}  // namespace
