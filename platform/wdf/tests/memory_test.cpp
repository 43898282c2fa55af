// Framework memory objects: where the buffer comes from and whom it is
// charged to, that it goes with its parent, bounded copies, and an
// allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/wdf/memory.h"
#include "platform/wdf/parentage.h"
#include "platform/wdf/tests/wdf_device_fixture.h"

namespace {

// Pool tag for every buffer these tests allocate. It is kept apart from the test driver's 'wtst'
// tag, so the frees and failures counted under it belong to these buffers alone.
constexpr ULONG kTag = MakeTag("wmem");

// Cleanup callback that logs a line, so a test can tell from the driver log whether a memory
// object existed and was cleaned up.
void logCleanup(WDFOBJECT) { wt::driver().log.add("memory cleanup"); }

class WdfMemoryTest : public wt::DeviceFixture {};

}  // namespace

// The leak check when the device is deleted (in removeAndUnload) passes: the
// buffer was the device's and went with it.
TEST_F(WdfMemoryTest, ABufferUnderADeviceIsChargedToItAndGoesWithIt) {
    // Parenting to the device charges the buffer to the device's pool owner and ties the object's
    // life to the device's.
    WDF_OBJECT_ATTRIBUTES attributes = under(device());
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, kTag, 100, &memory, &buffer), STATUS_SUCCESS);
    std::size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 100u);
    // The pool keeps a record of each block it hands out, with the block's owner, tag and kind,
    // which the checks below read.
    auto block = pool().lookup(buffer);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->owner, &deviceOwner());
    EXPECT_EQ(block->tag, kTag);
    // The device's outstanding allocations are this 100-byte buffer and the 64-byte block that the
    // test driver's prepare callback allocates under 'wtst'.
    EXPECT_EQ(pool().checkLeaks(deviceOwner()), "tag 'wmem' 1 allocation 100 bytes; tag 'wtst' 1 allocation 64 bytes");
    removeAndUnload();
    // Exactly one free under kTag after the removal: the device's deletion took the buffer with
    // it.
    EXPECT_EQ(pool().counters(kTag).frees, 1u);
}

TEST_F(WdfMemoryTest, WithoutAParentTheDriverOwnsItAndAZeroTagIsTheDriversDefault) {
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    {
        // Runs the create as the driver's own code, so an unparented buffer has the driver as its
        // current pool owner.
        km::PoolOwnerScope driverCode(driverOwner());
        // A tag of 0 is replaced by the framework's default tag, as the tag check below shows.
        ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, 0, 16, &memory, &buffer), STATUS_SUCCESS);
    }
    auto block = pool().lookup(buffer);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->owner, &driverOwner());
    EXPECT_EQ(block->tag, wdf::kFrameworkDefaultTag);
    EXPECT_EQ(block->kind, km::PoolKind::Paged);
    // The device goes without it; the driver's unload takes it.
    removeAndUnload();
}

TEST_F(WdfMemoryTest, CopiesStayInsideTheBuffer) {
    WDF_OBJECT_ATTRIBUTES attributes = under(device());
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, kTag, 8, &memory, &buffer), STATUS_SUCCESS);
    // With offset 1, 1 + kHuge wraps to 0 in size_t, which is not above 8. The wrap cases
    // therefore pass only if the bounds check does not trust offset + length.
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        bool intoMemory;
        std::size_t offset;
        std::size_t length;
        NTSTATUS expected;
    };
    // Worked bounds: offset 4 with length 5 ends at 9, one past the 8-byte buffer. Offset 8 is at
    // the end, and the copy into memory and the copy out of it report it with different statuses.
    const Case cases[] = {
        {"into: whole buffer", true, 0, 8, STATUS_SUCCESS},
        {"into: last byte", true, 7, 1, STATUS_SUCCESS},
        {"into: one byte too many", true, 4, 5, STATUS_BUFFER_TOO_SMALL},
        {"into: offset at the end", true, 8, 1, STATUS_INVALID_BUFFER_SIZE},
        {"into: length that wraps", true, 1, kHuge, STATUS_BUFFER_TOO_SMALL},
        {"out of: whole buffer", false, 0, 8, STATUS_SUCCESS},
        {"out of: tail", false, 6, 2, STATUS_SUCCESS},
        {"out of: one byte too many", false, 6, 3, STATUS_BUFFER_TOO_SMALL},
        {"out of: offset at the end", false, 8, 0, STATUS_BUFFER_TOO_SMALL},
        {"out of: length that wraps", false, 1, kHuge, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char outside[16];
        // A nonzero pattern (0x40, 0x41, ...), so a copy of zeros out of the buffer shows in
        // outside[0], and a copy in can be compared byte for byte.
        for (unsigned i = 0; i < sizeof outside; ++i) outside[i] = static_cast<unsigned char>(0x40 + i);
        // Zeroed again for each case, so bytes copied in by an earlier case cannot satisfy a later
        // check.
        std::memset(buffer, 0, 8);
        NTSTATUS status = c.intoMemory ? WdfMemoryCopyFromBuffer(memory, c.offset, outside, c.length)
                                       : WdfMemoryCopyToBuffer(memory, c.offset, outside, c.length);
        EXPECT_EQ(status, c.expected);
        if (status != STATUS_SUCCESS) continue;
        if (c.intoMemory) {
            EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(buffer) + c.offset, outside, c.length), 0);
        } else {
            // The buffer holds zeros, so outside[0] changing from 0x40 to 0 proves the copy out
            // happened.
            EXPECT_EQ(outside[0], 0);
        }
    }
    // A null caller buffer with a nonzero length is refused even though the range itself is inside
    // the buffer.
    EXPECT_EQ(WdfMemoryCopyToBuffer(memory, 0, nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, 0, nullptr, 1), STATUS_INVALID_PARAMETER);
    removeAndUnload();
}

TEST_F(WdfMemoryTest, AnInjectedAllocationFailureCreatesNothing) {
    WDF_OBJECT_ATTRIBUTES attributes = under(device(), &logCleanup);
    // Arms the pool to fail an allocation under kTag. The failures counter below confirms exactly
    // one was failed.
    pool().failNth(kTag, 1);
    // Both outputs start as non-null garbage, so the test can see that the failed create clears
    // them rather than leaving them alone.
    WDFMEMORY memory = reinterpret_cast<WDFMEMORY>(&attributes);  // must be cleared
    PVOID buffer = &attributes;
    EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, kTag, 32, &memory, &buffer),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(pool().counters(kTag).failures, 1u);
    removeAndUnload();
    // No object was made, so the device's removal cleaned up none.
    auto events = wt::driver().log.take();
    // The device's own cleanup callback (registered in deviceAdd) did run, yet no memory cleanup
    // was logged: no object had been attached to the device.
    EXPECT_NE(std::find(events.begin(), events.end(), "device context cleanup"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "memory cleanup"), events.end());
}

TEST_F(WdfMemoryTest, APreallocatedBufferStaysTheDrivers) {
    unsigned char own[12] = {};
    WDF_OBJECT_ATTRIBUTES attributes = under(device());
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreatePreallocated(&attributes, own, sizeof own, &memory), STATUS_SUCCESS);
    std::size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), own);
    EXPECT_EQ(size, sizeof own);
    const unsigned char data[2] = {0xAB, 0xCD};
    // Offset 10 and length 2 fill exactly the last two bytes of the 12-byte array. The cast is
    // only there because the API takes a non-const pointer.
    ASSERT_EQ(WdfMemoryCopyFromBuffer(memory, 10, const_cast<unsigned char*>(data), 2), STATUS_SUCCESS);
    // Deleting it leaves the buffer alone (the pool would object to freeing
    // memory it never gave out).
    WdfObjectDelete(memory);
    // The bytes survive the delete because the framework never frees a buffer it did not allocate.
    EXPECT_EQ(own[10], 0xAB);
    EXPECT_EQ(own[11], 0xCD);
    WDFMEMORY none = nullptr;
    // A null buffer and a zero size are each rejected on their own.
    EXPECT_EQ(WdfMemoryCreatePreallocated(&attributes, nullptr, 4, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfMemoryCreatePreallocated(&attributes, own, 0, &none), STATUS_INVALID_PARAMETER);
    removeAndUnload();
}

// A reference keeps the handle, not the buffer.
TEST_F(WdfMemoryTest, TheBufferOfADeletedMemoryObjectIsAVerifierFinding) {
    WDF_OBJECT_ATTRIBUTES attributes = under(device());
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, kTag, 8, &memory, nullptr), STATUS_SUCCESS);
    // The extra reference keeps the handle valid after the delete, so the buffer request below
    // reaches the verifier's deleted-object check.
    WdfObjectReference(memory);
    WdfObjectDelete(memory);
    // The verifier failure raised inside the lambda is caught, and its report text is returned.
    std::string report = kt::verifierFailure(machine, [&] { WdfMemoryGetBuffer(memory, nullptr); });
    EXPECT_NE(report.find("which was deleted"), std::string::npos) << report;
    // Drops the reference taken above.
    WdfObjectDereference(memory);
}
