// Work items, device interfaces and file dumps.
#include <gtest/gtest.h>

#include "driverutils/device_interface.h"
#include "driverutils/file_dump.h"
#include "driverutils/tests/utils_test_machine.h"
#include "driverutils/work_item.h"
#include "platform/kernel/files.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/world.h"
#include "platform/pnp/pnp_manager.h"

namespace {

using namespace driverutils;

// The test body and workRoutine both use this tag, so the pool sees the record freed under the tag
// it was allocated with.
const ULONG kRecordTag = MakeTag("wrec");

// What the work routine last observed, checked after the machine settles; irql starts at
// DISPATCH_LEVEL so a routine that never ran cannot satisfy the PASSIVE_LEVEL check.
struct Seen {
    WDFDEVICE device = nullptr;
    PVOID record = nullptr;
    PVOID extra = nullptr;
    KIRQL irql = DISPATCH_LEVEL;
    int runs = 0;
};
Seen gSeen;

void workRoutine(WDFWORKITEM workItem) {
    PUTILS_WORKITEM_CONTEXT context = UtilsGetWorkItemContext(workItem);
    gSeen.device = context->device;
    gSeen.record = context->record;
    gSeen.extra = context->extra;
    gSeen.irql = KeGetCurrentIrql();
    ++gSeen.runs;
    ExFreePoolWithTag(context->record, kRecordTag);  // the routine owns the record
    // Each run deletes the work item it was handed, after releasing the record.
    WdfObjectDelete(workItem);
}

class ChoresTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        UtilsDeviceTest::SetUp();
        plug();
        // Reset after plugging so runs counted by an earlier test do not carry over.
        gSeen = Seen{};
    }
};

TEST_F(ChoresTest, WorkItemCarriesTheRecordToItsRoutine) {
    PVOID record = nullptr;
    int extra = 0;
    asDriver([&] {
        record = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kRecordTag);
        EXPECT_EQ(qzutilskmdf_QueueWorkItem(device(), &workRoutine, record, &extra), STATUS_SUCCESS);
    });
    // The routine runs only when the machine settles, not inside the asDriver call that queued it.
    machine.settle();
    EXPECT_EQ(gSeen.runs, 1);
    EXPECT_EQ(gSeen.device, device());
    EXPECT_EQ(gSeen.record, record);
    EXPECT_EQ(gSeen.extra, &extra);
    EXPECT_EQ(gSeen.irql, PASSIVE_LEVEL);
}

// A work item that cannot be created queues nothing; the record stays the
// caller's (freed here, so the pool check at the end would see a double free
// or a leak otherwise).
TEST_F(ChoresTest, WorkItemCreationFailureLeavesTheRecordWithTheCaller) {
    asDriver([&] {
        PVOID record = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kRecordTag);
        // A missing routine, and then a missing device, each make the queue call fail.
        EXPECT_NE(qzutilskmdf_QueueWorkItem(device(), nullptr, record, nullptr), STATUS_SUCCESS);
        EXPECT_NE(qzutilskmdf_QueueWorkItem(nullptr, &workRoutine, record, nullptr), STATUS_SUCCESS);
        ExFreePoolWithTag(record, kRecordTag);
    });
    machine.settle();
    EXPECT_EQ(gSeen.runs, 0);
}

const GUID kSecondInterface = core::guidLiteral("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");

TEST_F(ChoresTest, InterfaceRegisteredEnabledAndRemoved) {
    UNICODE_STRING link{};
    // Registration sets this flag to 1 once the interface is enabled.
    volatile LONG enabled = 0;
    asDriver([&] { EXPECT_EQ(RegisterAndEnableGUID(device(), &kSecondInterface, &link, &enabled), STATUS_SUCCESS); });
    EXPECT_EQ(enabled, 1);
    ASSERT_NE(link.Buffer, nullptr);
    EXPECT_EQ(machine.pnp().interfaces().list(kSecondInterface).size(), 1u);
    asDriver([&] { EXPECT_EQ(DisableAndFreeInterfaceSymblink(device(), &link), STATUS_SUCCESS); });
    EXPECT_EQ(link.Buffer, nullptr);
    EXPECT_TRUE(machine.pnp().interfaces().list(kSecondInterface).empty());
    // Disabling again fails, and still leaves the link cleared.
    asDriver([&] { EXPECT_NE(DisableAndFreeInterfaceSymblink(device(), &link), STATUS_SUCCESS); });
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(ChoresTest, FailedInterfaceRegistrationClearsLinkAndFlag) {
    UNICODE_STRING link{};
    // Starting at 1 shows that the failed registration writes 0 rather than leaving the flag
    // alone.
    volatile LONG enabled = 1;
    // Failing every allocation under this tag makes registration run out of pool; the fault is
    // cleared right after so that later allocations are unaffected.
    pool().failAlways(MakeTag("PnpL"));
    NTSTATUS status;
    asDriver([&] { status = RegisterAndEnableGUID(device(), &kSecondInterface, &link, &enabled); });
    pool().clearFaults();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(link.Buffer, nullptr);
    EXPECT_TRUE(machine.pnp().interfaces().list(kSecondInterface).empty());
}

TEST_F(ChoresTest, DumpWritesTheWholeBufferFromTheStart) {
    const UCHAR first[] = {1, 2, 3, 4, 5, 6};
    const UCHAR second[] = {9, 8};
    asDriver([&] {
        EXPECT_EQ(WriteDataToFile(u"\\??\\C:\\NVDS_Read_Op_1_2_3_4_5_6.bin", first, sizeof(first)), STATUS_SUCCESS);
        // The same path in other letter case names the same file, and the shorter write replaces
        // it whole: the file ends as {9, 8}, not {9, 8, 3, 4, 5, 6}.
        EXPECT_EQ(WriteDataToFile(u"\\??\\C:\\nvds_read_op_1_2_3_4_5_6.BIN", second, sizeof(second)), STATUS_SUCCESS);
        // A path through a directory that does not exist makes the write fail.
        EXPECT_NE(WriteDataToFile(u"\\??\\C:\\missing\\dir\\x.bin", first, sizeof(first)), STATUS_SUCCESS);
    });
    auto bytes = machine.kernel().files().readFile("\\??\\C:\\NVDS_Read_Op_1_2_3_4_5_6.bin");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<UCHAR>{9, 8}));  // overwritten, not appended
}

}  // namespace
