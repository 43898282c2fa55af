// The streamed memory image of the second family against the emulated
// controller: exact images whatever the order, what lost, doubled,
// misplaced and foreign packets do, the image sizes per product, the 64 KB
// adaptation of code 6, the address dump file, and that every path gives
// back the capture, the mutexes, the counter and the pool.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>

#include "kx7bulk/tests/memory_image_fixture.h"
#include "platform/kernel/dpc.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/tests/kernel_test_util.h"

namespace {

using namespace memory_image_scenario;
using devices::MemoryStreamFaults;

// Checks the driver's streamed memory-image read against an emulated second-family controller.
// Each test plugs a streaming product with a flash range and may script stream faults on the
// emulated device: reordered, dropped, duplicated or silenced packets, and rewritten addresses or
// first bytes. It then reads through the fixture's readImage or calls
// kx7bulk::ReadLumoDeviceMemorySpace directly, and checks the status, the size, the image and
// whether it was handed out. Refusals are proved by a zero count of 0x47 vendor requests, the
// trigger that starts the stream. expectReadReleasedEverything follows the paths so each read
// starts from a released state.
constexpr ULONG kSlice = 0x20;
// 0x10000 / 0x20 = 2048, the number of 32-byte slices in code 10's full 64 KB image. Slice i
// covers bytes i*32 to i*32+31.
constexpr ULONG kCode10Packets = 0x10000 / kSlice;

// Counts the 0x47 vendor requests the emulated device has recorded. Zero shows a read was refused
// before the device was asked to stream.
size_t triggers(const std::shared_ptr<SecondFamilyDevice>& family) {
    return family->count(devices::Match::vendor(0x47));
}

class MemoryImageRead : public MemoryImageScenario {};

TEST_F(MemoryImageRead, AFullCode6ImageArrivesExactlyInBusTime) {
    plugStreaming(kCode6, 0, 0x1FFFF);
    const ImageResult r = readImage();
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 0x20000u);
    EXPECT_EQ(r.received, 0x20000u);
    EXPECT_FALSE(r.answeredWithId5);
    EXPECT_TRUE(r.image == memory);
    // 4096 packets at full speed: a fraction of a second, and no silence
    // time-out was needed to end the wait.
    EXPECT_GT(r.ms, 100.0);
    EXPECT_LT(r.ms, 1000.0);
    // Exactly one trigger request, with wValue and wIndex zero and no OUT data, starts the whole
    // 4096-packet stream for code 6.
    const auto sent = family->transfers(devices::Match::vendor(0x47));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].transfer.setup.wValue, 0);
    EXPECT_EQ(sent[0].transfer.setup.wIndex, 0);
    EXPECT_TRUE(sent[0].transfer.out.empty());
    expectReadReleasedEverything();
}

TEST_F(MemoryImageRead, PacketsInAnyOrderGiveTheExactImage) {
    plugStreaming(kCode10, 0, 0xFFFF);
    std::vector<ULONG> inOrder(kCode10Packets);
    std::iota(inOrder.begin(), inOrder.end(), 0u);
    std::vector<ULONG> reversed(inOrder.rbegin(), inOrder.rend());
    std::vector<ULONG> shuffled = inOrder;
    // The fixed seed 7 makes the shuffled order the same on every run, so a failure can be
    // reproduced.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<ULONG> pairsSwapped = inOrder;
    // Gives 1, 0, 3, 2 and so on. With 2048 packets, an even count, every index moves by one.
    for (size_t i = 0; i + 1 < pairsSwapped.size(); i += 2) std::swap(pairsSwapped[i], pairsSwapped[i + 1]);
    // All three orders reuse one plug. The release check inside the loop shows each read gives
    // everything back before the next one starts.
    for (const auto& order : {reversed, shuffled, pairsSwapped}) {
        MemoryStreamFaults faults;
        faults.order = order;
        family->setMemoryStreamFaults(faults);
        const ImageResult r = readImage();
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.size, 0x10000u);
        EXPECT_TRUE(r.image == memory);
        expectReadReleasedEverything();
    }
}

// One scripted fault case, with the stream faults, whether missing slices are tolerated, the
// expected status, the slices expected as 0xFF fill, and the expected answeredWithId5. That last
// field defaults to FALSE, so five-value cases leave it false.
struct SpoiledStream {
    const char* what;
    MemoryStreamFaults faults;
    BOOLEAN tolerateMissing;
    NTSTATUS expected;
    std::vector<ULONG> holes;  // slices that read 0xFF in a tolerated image
    BOOLEAN answeredWithId5 = FALSE;
};

// A std::set collapses repeated indexes, so each slice can be dropped at most once.
MemoryStreamFaults dropped(std::set<ULONG> slices) {
    MemoryStreamFaults f;
    f.dropped = std::move(slices);
    return f;
}

MemoryStreamFaults silentAfter(ULONG packets) {
    MemoryStreamFaults f;
    f.silentAfter = packets;
    return f;
}

// slicesFrom(100) yields slices 100 to 2047, 1948 in all. These are the holes a tolerated read
// leaves when the device goes silent after 100 packets.
std::vector<ULONG> slicesFrom(ULONG first) {
    std::vector<ULONG> out;
    for (ULONG i = first; i < kCode10Packets; ++i) out.push_back(i);
    return out;
}

TEST_F(MemoryImageRead, SpoiledStreamsFailOrLeaveFillBytesAndReleaseEverything) {
    MemoryStreamFaults duplicate;
    duplicate.duplicated = {7};
    // Slice 7 is sent twice and slice 9 never, so the packet count still reaches 2048 while one
    // slice is missing.
    MemoryStreamFaults duplicateForLost = duplicate;
    duplicateForLost.dropped = {9};
    MemoryStreamFaults misaligned;
    // Slice 3 claims address 3*32+1 = 0x61, which is not a multiple of 32.
    misaligned.addressOf = {{3, 3 * kSlice + 1}};
    MemoryStreamFaults pastTheEndByOne;
    // Slice 0 claims 0x10000-32+1 = 0xFFE1. Its 32 bytes would end at 0x10001, one byte past the
    // 64 KB image, which the read must refuse even when tolerated.
    pastTheEndByOne.addressOf = {{0, 0x10000 - kSlice + 1}};
    MemoryStreamFaults firstWithId5;
    // captureId5 in the first byte of packet 0 still yields a full image with answeredWithId5
    // TRUE. The same byte in packet 1 succeeds with the flag left FALSE.
    firstWithId5.firstByteOf = {{0, kCode10.captureId5}};
    MemoryStreamFaults laterWithId5;
    laterWithId5.firstByteOf = {{1, kCode10.captureId5}};

    const std::vector<SpoiledStream> cases = {
        {"a lost packet", dropped({5}), FALSE, STATUS_UNSUCCESSFUL, {}},
        {"lost packets, tolerated", dropped({5, kCode10Packets - 1}), TRUE, STATUS_SUCCESS, {5, kCode10Packets - 1}},
        {"a duplicate", duplicate, FALSE, STATUS_UNSUCCESSFUL, {}},
        {"a duplicate in place of a lost packet", duplicateForLost, FALSE, STATUS_UNSUCCESSFUL, {}},
        // N packets are counted while the last slice is still on its way:
        // it is waited for, not left as fill bytes.
        {"a duplicate, tolerated", duplicate, TRUE, STATUS_SUCCESS, {}},
        {"a duplicate and a lost packet, tolerated", duplicateForLost, TRUE, STATUS_SUCCESS, {9}},
        {"a misaligned address, tolerated", misaligned, TRUE, STATUS_UNSUCCESSFUL, {}},
        {"a payload running one byte past the end", pastTheEndByOne, TRUE, STATUS_UNSUCCESSFUL, {}},
        {"a device falling silent", silentAfter(100), FALSE, STATUS_UNSUCCESSFUL, {}},
        {"a device falling silent, tolerated", silentAfter(100), TRUE, STATUS_SUCCESS, slicesFrom(100)},
        {"the first packet with captureId5", firstWithId5, FALSE, STATUS_SUCCESS, {}, TRUE},
        {"a later packet with captureId5", laterWithId5, FALSE, STATUS_SUCCESS, {}, FALSE},
    };
    // One plug serves every case. Each case is followed by a clean read, so a failed case that
    // left state behind would show up in the next one.
    plugStreaming(kCode10, 0, 0xFFFF);
    for (const SpoiledStream& c : cases) {
        SCOPED_TRACE(c.what);
        family->setMemoryStreamFaults(c.faults);
        const ImageResult r = readImage(FALSE, c.tolerateMissing);
        EXPECT_EQ(r.status, c.expected);
        // An image is handed out exactly when the expected status is a success.
        EXPECT_EQ(r.imageHandedOut, NT_SUCCESS(c.expected));
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(r.size, 0x10000u);
            EXPECT_EQ(r.answeredWithId5, c.answeredWithId5);
            std::vector<UCHAR> expected = memory;
            // Each hole becomes 32 bytes of 0xFF. For example, hole 5 fills bytes 160 to 191 of
            // the expected image.
            for (ULONG hole : c.holes) std::fill_n(expected.begin() + hole * kSlice, kSlice, UCHAR(0xFF));
            EXPECT_TRUE(r.image == expected);
        } else {
            EXPECT_EQ(r.size, 0u);
        }
        expectReadReleasedEverything();
        // Nothing of the failed read is in the way of the next one.
        family->setMemoryStreamFaults({});
        const ImageResult again = readImage();
        EXPECT_EQ(again.status, STATUS_SUCCESS);
        EXPECT_TRUE(again.image == memory);
    }
}

TEST_F(MemoryImageRead, AnAddressBelowTheStartIsRefusedWithoutWritingOutsideTheImage) {
    // An application-only read starts at 0x2000; the first packet claims
    // the slice just below it.
    plugStreaming(kCode10, 0x2000, 0xFFFF);
    MemoryStreamFaults below;
    // 0x2000 - 32 = 0x1FE0, a whole slice below the read's start. Any write there would land
    // before the image buffer.
    below.addressOf = {{0, 0x2000 - kSlice}};
    family->setMemoryStreamFaults(below);
    const ImageResult r = readImage(TRUE, TRUE);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(r.imageHandedOut);
    expectReadReleasedEverything();
    family->setMemoryStreamFaults({});
    const ImageResult again = readImage(TRUE, FALSE);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    // The application-only image is 0x10000 - 0x2000 = 0xE000 bytes.
    EXPECT_EQ(again.size, 0xE000u);
    EXPECT_TRUE(again.image == memory);
}

TEST_F(MemoryImageRead, AddressesPastTheEndAreRefused) {
    // 24-bit addresses: the byte after the payload holds bits 16-23.
    plugStreaming(kCode6, 0, 0x1FFFF);
    // 0x20000 is the first byte past the 0x1FFFF end. 0xFFFFE0 is the highest 32-aligned 24-bit
    // address. Both are refused even though missing slices are tolerated.
    for (ULONG address : {0x20000u, 0xFFFFE0u}) {
        SCOPED_TRACE(address);
        MemoryStreamFaults past;
        past.addressOf = {{5, address}};
        family->setMemoryStreamFaults(past);
        const ImageResult r = readImage(FALSE, TRUE);
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(r.imageHandedOut);
        expectReadReleasedEverything();
    }
}

TEST_F(MemoryImageRead, RecordsThatCannotStreamSafelyAreRefusedBeforeTheTrigger) {
    struct Refusal {
        const char* what;
        // Each case is a captureless lambda that edits the device record in place before the read.
        void (*edit)(BASIC_DEVICE_CAPS&);
    };
    const Refusal refusals[] = {
        {"no capture", [](BASIC_DEVICE_CAPS& c) { c.extendedCaps->captureEnabled = 0; }},
        {"no captureId3", [](BASIC_DEVICE_CAPS& c) { c.extendedCaps->captureId3 = 0; }},
        {"no captureId5", [](BASIC_DEVICE_CAPS& c) { c.extendedCaps->captureId5 = 0; }},
        {"no payload", [](BASIC_DEVICE_CAPS& c) { c.extendedCaps->echoPayloadLength = 0; }},
        {"a payload above 512", [](BASIC_DEVICE_CAPS& c) { c.extendedCaps->echoPayloadLength = 0x400; }},
        {"answers above 512", [](BASIC_DEVICE_CAPS& c) { c.answerLength = 1024; }},
        // 3 + 64 + 1 bytes do not fit the 64-byte capture buffer.
        {"a packet larger than the capture buffer", [](BASIC_DEVICE_CAPS& c) { c.extendedCaps->echoPayloadLength = 0x40; }},
        {"an image that is not whole packets", [](BASIC_DEVICE_CAPS& c) { c.flashEndAddress = 0x1FBFE; }},
        {"a flash ending below its start", [](BASIC_DEVICE_CAPS& c) { c.flashStartAddress = 0x20000; }},
    };
    plugStreaming(kCode6, 0, 0x1FFFF);
    const BASIC_DEVICE_CAPS original = fdo()->caps;
    const EXTENDED_DEVICE_CAPS extended = *original.extendedCaps;
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        refusal.edit(fdo()->caps);
        // Preset to 0xDEAD, so the check shows the refusal writes 0 rather than leaving the size
        // untouched.
        ULONG size = 0xDEAD;
        // The size-only query, with a null buffer, is refused too, so the record checks run before
        // any size is reported.
        EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, nullptr, &size, nullptr, nullptr),
                  STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(readImage().status, STATUS_INVALID_DEVICE_STATE);
        fdo()->caps = original;
        *fdo()->caps.extendedCaps = extended;
        expectReadReleasedEverything();
    }
    // None of the nine edited records reached the device's trigger.
    EXPECT_EQ(triggers(family), 0u);
}

TEST_F(MemoryImageRead, Code10SizesForTheWholeFlashAndTheApplication) {
    plugStreaming(kCode10, 0, 0xFFFF);
    struct SizeCase {
        BOOLEAN applicationOnly;
        ULONG size;
    };
    for (const SizeCase c : {SizeCase{FALSE, 0x10000}, SizeCase{TRUE, 0xE000}}) {
        ULONG size = 0;
        EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, c.applicationOnly, FALSE, nullptr, &size, nullptr,
                                                     nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, c.size);
    }
    // Sizes alone ask nothing of the device.
    EXPECT_EQ(triggers(family), 0u);
    expectReadReleasedEverything();
    ULONG size = 0;
    // With neither buffer nor size pointer there is nothing to return, and the call is refused.
    EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, nullptr, nullptr, nullptr, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    // Clearing txUpdateFamily turns the size query that succeeded above into
    // STATUS_INVALID_DEVICE_REQUEST.
    fdo()->caps.txUpdateFamily = 0;
    EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, nullptr, &size, nullptr, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(MemoryImageRead, MoreThan8200PacketsAreRefusedBeforeTheTrigger) {
    // Code 31: 4 MB in 32-byte packets.
    plugStreaming(kCode31, 0, 0xFFFF);
    ULONG size = 0;
    EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, nullptr, &size, nullptr, nullptr),
              STATUS_SUCCESS);
    // 0x400000 / 32 = 131072 packets, far above the 8200 limit. The size is still reported, but
    // the read itself is refused before any trigger.
    EXPECT_EQ(size, 0x400000u);
    const ImageResult r = readImage();
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.size, 0u);
    EXPECT_FALSE(r.imageHandedOut);
    EXPECT_EQ(triggers(family), 0u);
    expectReadReleasedEverything();
}

TEST_F(MemoryImageRead, AThirtyTwoBitStreamIsTriggeredWithAnAllZeroStage) {
    plugStreaming(kCode31, 0, 0xFFFF);
    // A flash small enough to stream in one read.
    fdo()->caps.flashEndAddress = 0xFFFF;
    const ImageResult r = readImage();
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_TRUE(r.image == memory);
    const auto sent = family->transfers(devices::Match::vendor(0x47));
    ASSERT_EQ(sent.size(), 1u);
    // Here the trigger carries eight zero bytes of OUT data, while the code 6 trigger carries
    // none.
    EXPECT_EQ(sent[0].transfer.out, std::vector<UCHAR>(8, 0));
}

TEST_F(MemoryImageRead, ACode6DeviceThatStopsAt64KBKeepsA64KBMap) {
    // The record says code 6, but the device streams only 0 to 0xFFFF, 2048 packets, and then
    // falls silent.
    plugStreaming(kCode6, 0, 0xFFFF);
    const ImageResult r = readImage();
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 0x10000u);
    EXPECT_TRUE(r.image == memory);
    // It took the silence to find out.
    EXPECT_GE(r.ms, 1000.0);
    // After that read the record is rewritten to a 0xFFFF end with address extension byte 0. This
    // is why the next read finishes under 1000 ms without waiting for silence.
    EXPECT_EQ(fdo()->caps.flashEndAddress, 0xFFFFu);
    EXPECT_EQ(fdo()->caps.extendedCaps->addressExtensionByte, 0);
    expectReadReleasedEverything();
    // From now on the device is read as the 64 KB device it is.
    ULONG size = 0;
    EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 0, FALSE, FALSE, nullptr, &size, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(size, 0x10000u);
    const ImageResult again = readImage();
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_TRUE(again.image == memory);
    EXPECT_LT(again.ms, 1000.0);
}

TEST_F(MemoryImageRead, OnlyExactly2048PacketsMakeA64KBDevice) {
    plugStreaming(kCode6, 0, 0x1FFFF);
    // Silence after 2047 or 2049 packets fails the read and keeps the record's 0x1FBFF end and
    // extension byte 1. Only a count of exactly 2048 triggers the adaptation.
    for (ULONG packets : {2047u, 2049u}) {
        family->setMemoryStreamFaults(silentAfter(packets));
        const ImageResult r = readImage();
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL) << packets;
        EXPECT_EQ(fdo()->caps.flashEndAddress, 0x1FBFFu);
        EXPECT_EQ(fdo()->caps.extendedCaps->addressExtensionByte, 1);
    }
    // Code 10's full image is 2048 packets anyway: nothing to adapt.
}

// A packet with a first byte the read does not take (a write echo) cannot
// pass the reader's capture filter; it is put on the capture list the way
// the reader puts one, at dispatch level in the middle of the stream.
struct ForeignCapture {
    kx7bulk::PFDO_DATA fdo;
    UCHAR firstByte;
    // The timer and DPC live in the test's local ForeignCapture. The 50 ms timer fires while
    // readImage is still running inside the test's scope.
    KTIMER timer;
    KDPC dpc;
};

// Takes a free node under the free list's lock and decrements the count only if one was taken. It
// gives up when the pool is empty, zeroes the buffer and sets the foreign first byte.
// receivedCount becomes 3 + 32 = 35, a full packet's length. It then appends the node to the
// filled list under that list's own lock and signals captureEvent so the reader wakes. The two
// locks are never held at the same time.
void placeForeignCapture(PKDPC, PVOID context, PVOID, PVOID) {
    auto* foreign = static_cast<ForeignCapture*>(context);
    kx7bulk::PFDO_DATA fdo = foreign->fdo;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&fdo->captureFree.lock, &handle);
    kx7bulk::ListLink* link = kx7bulk::ListRemoveHead(&fdo->captureFree.head);
    if (link != nullptr) InterlockedDecrement(&fdo->captureFree.count);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (link == nullptr) return;
    auto* node = reinterpret_cast<kx7bulk::CAPTURE_NODE*>(link);
    std::memset(node->buffer, 0, node->bufferLength);
    node->buffer[0] = foreign->firstByte;
    node->receivedCount = 3 + kSlice;
    KeAcquireInStackQueuedSpinLock(&fdo->captureFilled.lock, &handle);
    kx7bulk::ListInsertTail(&fdo->captureFilled.head, &node->link);
    InterlockedIncrement(&fdo->captureFilled.count);
    KeReleaseInStackQueuedSpinLock(&handle);
    KeSetEvent(&fdo->captureEvent, 0, FALSE);
}

TEST_F(MemoryImageRead, ACapturedPacketWithAForeignFirstByteEndsTheRead) {
    plugStreaming(kCode10, 0, 0xFFFF);
    // captureId3 + 1 is used as the first byte so it differs from captureId3, a byte the read
    // takes.
    ForeignCapture foreign{fdo(), UCHAR(kCode10.captureId3 + 1), {}, {}};
    KeInitializeTimer(&foreign.timer);
    KeInitializeDpc(&foreign.dpc, &placeForeignCapture, &foreign);
    // Half-way through the stream of about 100 ms.
    KeSetTimer(&foreign.timer, kt::relative(std::chrono::milliseconds(50)), &foreign.dpc);
    // Tolerated, so that the packet count alone does not end it first.
    const ImageResult r = readImage(FALSE, TRUE);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(r.imageHandedOut);
    expectReadReleasedEverything();
    // The read that follows succeeds, so the foreign node did not stay in the way after the
    // failure.
    const ImageResult again = readImage();
    EXPECT_EQ(again.status, STATUS_SUCCESS);
}

TEST_F(MemoryImageRead, FailedAllocationsAndTriggersReleaseEverything) {
    plugStreaming(kCode10, 0, 0xFFFF);
    auto& pool = machine.kernel().pool();
    // The first "bulk" allocation is the image, the second the address table.
    for (std::uint64_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        // Fails only the nth allocation tagged kBulkTag. The fault is cleared right after the read
        // so the checks and the next round allocate normally.
        pool.failNth(kBulkTag, nth);
        const ImageResult r = readImage();
        pool.clearFaults(kBulkTag);
        EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.size, 0u);
        EXPECT_FALSE(r.imageHandedOut);
        EXPECT_EQ(triggers(family), 0u);
        expectReadReleasedEverything();
    }
    // The trigger stalls once. The read fails without handing out an image, and the following read
    // succeeds because the fault does not recur.
    family->addFault(devices::Match::vendor(0x47), devices::Fault::stall(), devices::Occurrence::once());
    const ImageResult stalled = readImage();
    EXPECT_FALSE(NT_SUCCESS(stalled.status));
    EXPECT_FALSE(stalled.imageHandedOut);
    expectReadReleasedEverything();
    const ImageResult again = readImage();
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_TRUE(again.image == memory);
    expectReadReleasedEverything();
}

TEST_F(MemoryImageRead, ADeviceInBulkModeIsNotRead) {
    plugStreaming(kCode10, 0, 0xFFFF);
    // Bulk mode is set in the record, the capabilities and the live flag. The read is refused
    // before the trigger, and clearing bulkMode alone lets the next read through.
    fdo()->caps.bulkModeSupported = 1;
    fdo()->capabilities.bulkModeSupported = TRUE;
    fdo()->bulkMode = 1;
    const ImageResult r = readImage();
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(triggers(family), 0u);
    expectReadReleasedEverything();
    fdo()->bulkMode = 0;
    EXPECT_EQ(readImage().status, STATUS_SUCCESS);
}

// Lists the files under the sandbox's C folder whose names start with the dump prefix. It returns
// an empty list when the folder does not exist.
std::vector<std::filesystem::path> dumpFiles(const std::filesystem::path& sandbox) {
    std::vector<std::filesystem::path> found;
    const std::filesystem::path folder = sandbox / "C";
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("PartialDumpElemFile_Num_")) found.push_back(entry.path());
    }
    return found;
}

TEST_F(MemoryImageRead, TheAddressDumpRecordsEveryPacketInTheOrderProcessed) {
    plugStreaming(kCode10, 0, 0xFFFF);
    EXPECT_EQ(readImage().status, STATUS_SUCCESS);
    EXPECT_TRUE(dumpFiles(machine.sandbox()).empty());  // off by default

    fdo()->parameters.savePartialAddressDumpRequestsToFile = 1;
    MemoryStreamFaults faults;
    // Slices are processed as 3, 1, 2, 0. Slice 2 claims 0x41, so the read stops at the third
    // packet processed and slice 0 is never recorded.
    faults.order = {3, 1, 2, 0};
    faults.addressOf = {{2, 0x41}};  // misaligned: ends the read at the third packet
    family->setMemoryStreamFaults(faults);
    EXPECT_EQ(readImage(FALSE, TRUE).status, STATUS_UNSUCCESSFUL);
    const auto files = dumpFiles(machine.sandbox());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(PartialDumpElemFile_Num_\d{4}(_\d{1,2}){5}\.bin)")));
    std::ifstream in(files[0], std::ios::binary);
    std::vector<UCHAR> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three 4-byte little-endian addresses in processing order: slice 3 is 96 = 0x60, slice 1 is
    // 0x20, and then the rewritten 0x41.
    const std::vector<UCHAR> expected = {0x60, 0, 0, 0, 0x20, 0, 0, 0, 0x41, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    expectReadReleasedEverything();
}

TEST_F(MemoryImageRead, AnExtraProcessorIsSelectedForItsReadAndReleased) {
    // One extra processor makes index 1 valid. Index 2 is refused below with
    // STATUS_INVALID_PARAMETER.
    bt::settings().commands.extraMcuCount = 1;
    devices::SecondFamilyOptions options;
    // Code 23's second processor: 16 KB, streamed only while selected.
    options.streamedMemory[1] = devices::AddressRange{0, 0x3FFF};
    plugStreaming(StreamingProduct{23, 3, 5, false, false, kSlice}, 0, 0xFFFF, options);
    const std::vector<UCHAR> second = randomBytes(0x4000, 99);
    // Writes the seed-99 random bytes at address 0 of processor 1, the image the selected read
    // must return.
    family->poke(1, 0, second);
    const ImageResult r = readImage(FALSE, FALSE, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, 0x4000u);
    EXPECT_TRUE(r.image == second);
    // After the read the device is back on processor 0 and the selection reference count is zero.
    EXPECT_EQ(family->selectedProcessor(), 0);
    EXPECT_EQ(fdo()->selectionReferences, 0);
    ULONG size = 0;
    EXPECT_EQ(kx7bulk::ReadLumoDeviceMemorySpace(device, 2, FALSE, FALSE, nullptr, &size, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    expectReadReleasedEverything();
    // Processor 0 is the main one, with its own map.
    const ImageResult main = readImage();
    ASSERT_EQ(main.status, STATUS_SUCCESS);
    EXPECT_TRUE(main.image == memory);
}

}  // namespace
