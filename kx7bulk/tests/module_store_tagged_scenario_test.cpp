// One tagged entry of the module's data store replaced, grown, shrunk,
// inserted or erased on an emulated module: the store the module holds
// afterwards, the refusals that leave it alone, hostile images, and the
// identity detection reads from it.
#include <cstring>
#include <optional>
#include <string>

#include "kx7bulk/module/module_identity.h"
#include "kx7bulk/module/nvds_image.h"
#include "kx7bulk/module/nvds_tagged.h"
#include "kx7bulk/module/nvds_transfers.h"
#include "kx7bulk/tests/module_store_fixture.h"
#include "platform/kernel/pool.h"

using namespace module_store_scenario;
using namespace kx7bulk;
using namespace kx7bulk::nvds;
using nvds_images::Build;
using nvds_images::EndOf;
using nvds_images::Entry;
using nvds_images::FilledTo;
using nvds_images::ValidEntries;

namespace {

// Returns a copy of the list with every entry of the given tag dropped; the list is taken by
// value, so the caller's list stays as it was, and an absent tag leaves the copy equal to the
// input.
std::vector<Entry> Without(std::vector<Entry> entries, UCHAR tag) {
    std::erase_if(entries, [tag](const Entry& e) { return e.tag == tag; });
    return entries;
}
// Gives the entry of the tag the new data, so its length can change too; with no entry of that tag
// the list comes back unchanged.
std::vector<Entry> Replaced(std::vector<Entry> entries, UCHAR tag, std::vector<UCHAR> data) {
    for (Entry& e : entries) {
        if (e.tag == tag) e.data = std::move(data);
    }
    return entries;
}
// Appends the entry after all the others; the expected image of an insert is built from this list.
std::vector<Entry> With(std::vector<Entry> entries, Entry entry) {
    entries.push_back(std::move(entry));
    return entries;
}

// Adds builders for the tagged write and erase requests: both embed readRequest(), so the image is
// read with 3 attempts 20 ms apart on the fixture's link, and both write with 2 attempts, 20 ms
// between them and 1 ms after.
class ModuleStoreTagged : public ModuleStoreScenario {
protected:
    NVDS_TAG_WRITE_REQUEST writeRequest(UCHAR tag, const std::vector<UCHAR>& data) const {
        NVDS_TAG_WRITE_REQUEST request{};
        request.read = readRequest();
        request.tag = tag;
        // The copy stops at the request's buffer, so a longer vector cannot overrun it, while
        // dataLength keeps the vector's full size: the function under test, not this builder,
        // decides whether that length is acceptable.
        std::memcpy(request.data, data.data(), std::min<std::size_t>(data.size(), sizeof(request.data)));
        request.dataLength = USHORT(data.size());
        request.writeAttempts = 2;
        request.writeRetryDelayMs = 20;
        request.postWriteDelayMs = 1;
        return request;
    }
    NVDS_TAG_ERASE_REQUEST eraseRequest(UCHAR tag) const {
        NVDS_TAG_ERASE_REQUEST request{};
        request.tagRead.read = readRequest();
        request.tagRead.tag = tag;
        request.writeAttempts = 2;
        request.writeRetryDelayMs = 20;
        request.postWriteDelayMs = 1;
        return request;
    }
};

// One row of the edit table: the image loaded before the call, the tag and data (empty meaning an
// erase), the module code expected, and the store expected afterwards, where nullopt means the
// loaded image must come back untouched. skipValidation turns off the read's validation and, for
// writes, the two further checks.
struct TaggedCase {
    std::string name;
    std::vector<UCHAR> store;
    UCHAR tag;
    std::vector<UCHAR> data;  // empty: erase the tag
    ULONG code;
    std::optional<std::vector<UCHAR>> after;  // the store afterwards; none: unchanged
    bool skipValidation = false;
};

TEST_F(ModuleStoreTagged, EditsLeaveTheModuleHoldingTheRightImage) {
    const auto entries = ValidEntries();
    const auto full = FilledTo(entries, nvds_images::kStoreBytes);
    const auto base = Build(entries);
    std::vector<UCHAR> pastEnd = base;  // tag 7 claims 0x2000 bytes
    {
        TAG_ENTRY seven{};
        // Finds where tag 7 sits in the built image; the byte three past that position is then
        // overwritten in the copy, which per the note above makes the entry claim more than the
        // store can hold.
        ASSERT_TRUE(IsTaggedDataPresent(base.data(), kStoreBytes, {0xFF, 4}, 7, &seven));
        pastEnd[seven.position + 3] = 0x20;
    }
    // The expected store of each success is rebuilt from the edited entry list rather than
    // patched, so the check covers every byte, including entries shifted by a grown or shrunk one.
    // The two past-end rows expect the same code as the invalid image even with validation
    // skipped, so the tagged code itself has to catch an entry that runs out of the store.
    const std::vector<TaggedCase> cases = {
        {"same length", base, 7, nvds_images::Bytes(8, 0xC0), kSuccess,
         Build(Replaced(entries, 7, nvds_images::Bytes(8, 0xC0)))},
        {"grow 8 to 9", base, 7, nvds_images::Bytes(9, 0xA0), kSuccess,
         Build(Replaced(entries, 7, nvds_images::Bytes(9, 0xA0)))},
        {"shrink in a full store", Build(full), 7, nvds_images::Bytes(3, 0xB0), kSuccess,
         Build(Replaced(full, 7, nvds_images::Bytes(3, 0xB0)))},
        {"insert", base, 42, nvds_images::Bytes(6, 0xE0), kSuccess,
         Build(With(entries, {42, nvds_images::Bytes(6, 0xE0), 6}))},
        {"insert into a full store", Build(full), 42, {1}, 0x400035, std::nullopt},
        {"tag 7 with 5 bytes at tail 4092", Build(FilledTo(Without(entries, 7), 4092)), 7, nvds_images::Bytes(5, 1),
         0x400035, std::nullopt},
        {"write an entry past the end, checks off", pastEnd, 7, {1, 2, 3, 4}, 0x40004B, std::nullopt, true},
        {"write into an invalid image", Build(Without(entries, 12)), 7, {1, 2, 3, 4}, 0x40004B, std::nullopt},
        {"erase", base, 7, {}, kSuccess, Build(Without(entries, 7))},
        {"erase an absent tag", base, 42, {}, 0x400036, std::nullopt},
        {"erase an entry past the end, checks off", pastEnd, 7, {}, 0x40004B, std::nullopt, true},
    };
    // The device starts once; each row then swaps in its own image, and forget() clears the
    // recorded traffic so the erase count below sees only that row's commands.
    startWith(base);
    for (const TaggedCase& c : cases) {
        model->loadStore(c.store);
        forget();
        ULONG code = 0;
        // STATUS_PENDING and 0xBEEF are sentinels: every path, refusals included, must overwrite
        // them, and a refused write must leave the CRC at 0.
        NTSTATUS status = STATUS_PENDING;
        ULONG written = 0;
        USHORT crc = 0xBEEF;
        if (c.data.empty()) {
            auto request = eraseRequest(c.tag);
            request.tagRead.read.skipReadValidation = c.skipValidation;
            status = BTDisplayQNEraseTaggedDataFromNVDS(device, request, TRUE, TRUE, &written, &code);
            // The erase reports its outcome in both values: a failing NTSTATUS exactly when the
            // module code is not success. The write below instead returns STATUS_SUCCESS even when
            // refused.
            EXPECT_EQ(NT_SUCCESS(status), c.code == kSuccess) << c.name;
        } else {
            auto request = writeRequest(c.tag, c.data);
            request.read.skipReadValidation = c.skipValidation;
            // skipValidation also goes to both extra flags, so the past-end write row runs with
            // every check off.
            status = BTDisplayQNWriteTaggedDataToNVDS(device, request, TRUE, TRUE, c.skipValidation, c.skipValidation,
                                                      &written, &code, &crc);
            EXPECT_EQ(status, STATUS_SUCCESS) << c.name << ": the outcome is in the module code";
            // On success the whole data length counts as written; any refusal reports 0, never a
            // partial count.
            EXPECT_EQ(written, c.code == kSuccess ? c.data.size() : 0u) << c.name;
            // The CRC returned is the CRC-16 of the whole store as it should be afterwards, for
            // the grow row the image holding tag 7's 9 bytes; refusals expect 0.
            const auto expectedCrc = c.after ? ModuleCrc16(c.after->data(), ULONG(c.after->size())) : USHORT(0);
            EXPECT_EQ(crc, expectedCrc) << c.name;
        }
        EXPECT_EQ(code, c.code) << c.name;
        // Rows without an expected store compare with the image they loaded, so a refusal that
        // altered any byte fails here.
        EXPECT_EQ(model->store(), c.after.value_or(c.store)) << c.name;
        // A refusal must be decided before the store is erased: an erase command alone would
        // already have wiped it.
        if (!c.after) {
            EXPECT_EQ(count(cmd::kErase), 0u) << c.name << ": nothing written";
        }
        // Every edit, refused or not, ends with the module disconnected.
        EXPECT_FALSE(connected()) << c.name;
    }
}

TEST_F(ModuleStoreTagged, RefusalsBeforeAnyTraffic) {
    startWith(Build(ValidEntries()));
    // Each request below is malformed, and every refusal must come before any control transfer:
    // the count taken here is compared at the end.
    const std::size_t controls = controlCount();
    ULONG code = 0;
    ULONG written = 0;
    USHORT crc = 0;
    auto tooLong = writeRequest(7, nvds_images::Bytes(256, 1));
    // The 256 supplied bytes are copied, then the claimed length is pushed one past them.
    tooLong.dataLength = 257;
    EXPECT_EQ(BTDisplayQNWriteTaggedDataToNVDS(device, tooLong, TRUE, TRUE, FALSE, FALSE, &written, &code, &crc),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, 0x400012u);
    auto fillTag = writeRequest(0xFF, {1, 2, 3, 4});
    // Tag 0xFF is refused even with both extra checks skipped, which the other calls leave on.
    EXPECT_EQ(BTDisplayQNWriteTaggedDataToNVDS(device, fillTag, TRUE, TRUE, TRUE, TRUE, &written, &code, &crc),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, 0x400012u);
    auto manyReads = writeRequest(7, {1});
    // 101 read attempts is refused outright, with the same code, before any traffic.
    manyReads.read.readAttempts = 101;
    EXPECT_EQ(BTDisplayQNWriteTaggedDataToNVDS(device, manyReads, TRUE, TRUE, FALSE, FALSE, &written, &code, &crc),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, 0x400012u);
    EXPECT_EQ(BTDisplayQNEraseTaggedDataFromNVDS(device, eraseRequest(0xFF), TRUE, TRUE, &written, &code),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, 0x400012u);
    EXPECT_EQ(controlCount(), controls);
}

TEST_F(ModuleStoreTagged, NoImageReadIsAFailureNeverASuccess) {
    const auto stored = Build(ValidEntries());
    startWith(stored);
    ULONG code = 0;
    ULONG written = 0;
    USHORT crc = 0;
    auto write = writeRequest(7, {1, 2, 3});
    // With zero read attempts there is no image to edit: the write still returns STATUS_SUCCESS
    // with the outcome in the code, while the erase fails in both values. Unlike the whole-store
    // read, where zero attempts is a success without an image, here it is a failure.
    write.read.readAttempts = 0;
    EXPECT_EQ(BTDisplayQNWriteTaggedDataToNVDS(device, write, TRUE, TRUE, FALSE, FALSE, &written, &code, &crc),
              STATUS_SUCCESS);
    EXPECT_EQ(code, 0x400049u);
    EXPECT_EQ(written, 0u);
    auto erase = eraseRequest(7);
    erase.tagRead.read.readAttempts = 0;
    EXPECT_EQ(BTDisplayQNEraseTaggedDataFromNVDS(device, erase, TRUE, TRUE, &written, &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, 0x400049u);

    // Every read short: the same.
    model->addModuleFault(ModuleAnswerFault::of(cmd::kRead, ModuleAnswerFault::Kind::Silent));
    write = writeRequest(7, {1, 2, 3});
    write.read.readAttempts = 2;
    // Validation is skipped, so the failure can only come from the reads being short, not from the
    // image's content.
    write.read.skipReadValidation = 1;
    EXPECT_EQ(BTDisplayQNWriteTaggedDataToNVDS(device, write, TRUE, TRUE, FALSE, FALSE, &written, &code, &crc),
              STATUS_SUCCESS);
    EXPECT_EQ(code, 0x400049u);
    EXPECT_EQ(written, 0u);
    // Short reads never reach an erase: the store is still the image loaded at start.
    EXPECT_EQ(model->store(), stored);
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreTagged, ReadGivesTheRoundedDataAndTheImageCrc) {
    const auto stored = Build(ValidEntries());
    startWith(stored);
    NVDS_TAG_READ_REQUEST request{};
    request.read = readRequest();
    request.tag = 3;
    UCHAR data[16];
    // 0xCD marks bytes the read does not touch, so the check below shows exactly how far the copy
    // went.
    std::memset(data, 0xCD, sizeof(data));
    ULONG copied = 0;
    ULONG storedLength = 0;
    USHORT crc = 0;
    ULONG code = 0;
    ASSERT_EQ(BTDisplayQNReadTaggedDataFromNVDS(device, request, TRUE, TRUE, data, sizeof(data), &copied,
                                                &storedLength, &crc, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, kSuccess);
    // Tag 3 holds 3 bytes (0x30 to 0x32); the copy is rounded up to 4 with a 0xFF byte, and the
    // fifth byte keeps its 0xCD.
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(storedLength, 3u);
    // The CRC is of the whole store image, not of the entry.
    EXPECT_EQ(crc, ModuleCrc16(stored.data(), kStoreBytes));
    EXPECT_EQ(Bytes(data, data + 5), (Bytes{0x30, 0x31, 0x32, 0xFF, 0xCD}));

    // A 3-byte buffer holds the stored data but not the 4 rounded bytes, so the read is refused
    // with the same code as an insert into a full store, while the NTSTATUS stays success.
    EXPECT_EQ(BTDisplayQNReadTaggedDataFromNVDS(device, request, TRUE, TRUE, data, 3, &copied, &storedLength, &crc,
                                                &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, 0x400035u);
    // An absent tag gives the same code as erasing one, and nothing is copied.
    request.tag = 42;
    EXPECT_EQ(BTDisplayQNReadTaggedDataFromNVDS(device, request, TRUE, TRUE, data, sizeof(data), &copied,
                                                &storedLength, &crc, &code),
              STATUS_SUCCESS);
    EXPECT_EQ(code, 0x400036u);
    EXPECT_EQ(copied, 0u);
    EXPECT_FALSE(connected());
}

TEST_F(ModuleStoreTagged, DetectionReadsTheFirmwareVersionAndTheDeviceAddress) {
    // Tag 100 gets the bytes 0x34, 0x12, read back lowest byte first as version 0x1234.
    auto entries = Replaced(ValidEntries(), 100, {0x34, 0x12});
    startWith(Build(entries));
    // Both fields start at values the read must replace: version 0, and 0xEE across all 8 address
    // bytes, so the two trailing zeros expected below show the whole field was written.
    moduleCaps().moduleFirmwareVersion = 0;
    std::memset(driver()->caps.moduleDeviceAddress, 0xEE, 8);
    {
        auto taken = buffers();
        // The identity read needs the module already connected on the fixture's link values, and
        // leaves it connected for the caller to disconnect.
        ASSERT_EQ(BTDisplayQNConnectToTopboard(device, 9600, 115200, 16, kModuleConnectTimeoutMs, taken->buffers()),
                  STATUS_SUCCESS);
        ReadModuleIdentityAtDetection(device);
        EXPECT_TRUE(connected()) << "detection disconnects, not the identity read";
        (void)BTDisplayQNDisconnectFromTopboard(device);
    }
    EXPECT_EQ(moduleCaps().moduleFirmwareVersion, 0x1234u) << "the padding's 0xFFFF cleared";
    EXPECT_EQ(Bytes(driver()->caps.moduleDeviceAddress, driver()->caps.moduleDeviceAddress + 8),
              (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}));

    // A store without tag 100 leaves the version alone.
    model->loadStore(Build(Without(entries, 100)));
    // 0x77 is a marker: a store without tag 100 must leave it as it is.
    moduleCaps().moduleFirmwareVersion = 0x77;
    {
        auto taken = buffers();
        ASSERT_EQ(BTDisplayQNConnectToTopboard(device, 9600, 115200, 16, kModuleConnectTimeoutMs, taken->buffers()),
                  STATUS_SUCCESS);
        ReadModuleIdentityAtDetection(device);
        (void)BTDisplayQNDisconnectFromTopboard(device);
    }
    EXPECT_EQ(moduleCaps().moduleFirmwareVersion, 0x77u);
}

}  // namespace

namespace {

// Each of the operations' own allocations failing: the module code says
// so, nothing is written to the store, and nothing taken is left behind
// (the pool's verifier checks that at the end).
TEST_F(ModuleStoreTagged, AllocationsThatFailAreReportedAndLeaveTheStoreAlone) {
    const auto stored = Build(ValidEntries());
    startWith(stored);
    // Each case fails one pool allocation by its tag; the read cases use a single attempt, so that
    // one failure ends the read.
    struct PoolCase {
        const char* name;
        ULONG tag;
        bool tagged;  // the tagged write, else the read
        ULONG code;
        NTSTATUS status;
    };
    const std::vector<PoolCase> cases = {
        {"read image", MakeTag("hg4s"), false, 0x400006, STATUS_INSUFFICIENT_RESOURCES},
        {"chunk answer", MakeTag("in4s"), false, 0x400006, STATUS_INSUFFICIENT_RESOURCES},
        {"new image", MakeTag("ewb3"), true, 0x400006, STATUS_SUCCESS},
        {"padded entry", MakeTag("3gv3"), true, 0x400006, STATUS_SUCCESS},
    };
    for (const PoolCase& c : cases) {
        machine.kernel().pool().failNth(c.tag, 1);
        ULONG code = 0;
        NTSTATUS status = STATUS_PENDING;
        // The tagged write inserts tag 42, so it has to build a new image; like other refusals it
        // returns STATUS_SUCCESS with the code 0x400006, while the read returns
        // STATUS_INSUFFICIENT_RESOURCES with the same code.
        if (c.tagged) {
            auto request = writeRequest(42, {1, 2, 3});
            ULONG written = 0;
            USHORT crc = 0;
            status = BTDisplayQNWriteTaggedDataToNVDS(device, request, TRUE, TRUE, FALSE, FALSE, &written, &code, &crc);
            EXPECT_EQ(written, 0u) << c.name;
        } else {
            PUCHAR image = nullptr;
            ULONG length = 0;
            auto request = readRequest(1);
            status = BTDisplayQNReadNVDSWithRetryDelays(device, request, TRUE, TRUE, &image, kStoreBytes, &length,
                                                        &code);
            // A failed read hands back no image, so nothing is left for the caller to free.
            EXPECT_EQ(image, nullptr) << c.name;
        }
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(model->store(), stored) << c.name;
        EXPECT_FALSE(connected()) << c.name;
    }
}

}  // namespace
