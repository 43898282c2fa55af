// The module data store's image functions on their own: rounding, the tail,
// validity with its repair of the free space, and the tagged edits as
// byte moves from one image to the next, including the hostile images a
// module or an application can hand in (run under the address sanitizer:
// every image is a vector of exactly its length).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx7bulk/module/module_store_records.h"
#include "kx7bulk/module/nvds_image.h"
#include "kx7bulk/module/nvds_tag_edit.h"
#include "kx7bulk/tests/nvds_image_builder.h"

namespace {

using namespace kx7bulk::nvds;
using nvds_images::Build;
using nvds_images::Bytes;
using nvds_images::EndOf;
using nvds_images::Entry;
using nvds_images::FilledTo;
using nvds_images::kStoreBytes;
using nvds_images::ValidEntries;

// Matches what the builder lays down: 0xFF free space, and entry data rounded up to multiples of
// 4.
constexpr STORE_FORMAT kFormat{0xFF, 4};
// Every image the builder makes is this 4096-byte length, so the calls below can pass it for any
// built image.
const ULONG kLength = ULONG(kStoreBytes);

// Drops every entry with the tag, so an image built from the result has each later entry moved
// back by that entry's 4-byte header plus its rounded data.
std::vector<Entry> Without(std::vector<Entry> entries, UCHAR tag) {
    std::erase_if(entries, [tag](const Entry& e) { return e.tag == tag; });
    return entries;
}

// Keeps the entry in its place in the order, with its kind unchanged, so the expected image
// differs only by the new data and the shift its rounded length causes.
std::vector<Entry> Replaced(std::vector<Entry> entries, UCHAR tag, std::vector<UCHAR> data) {
    for (Entry& e : entries) {
        if (e.tag == tag) e.data = std::move(data);
    }
    return entries;
}

// Appends after the last entry, so Build puts the new entry's header at EndOf of the old list.
std::vector<Entry> With(std::vector<Entry> entries, Entry entry) {
    entries.push_back(std::move(entry));
    return entries;
}

// The data in the form PlaceTaggedEntry is handed below; for example, 9 bytes become 12, the last
// three 0xFF.
std::vector<UCHAR> Padded(const std::vector<UCHAR>& data) {
    std::vector<UCHAR> padded = data;
    padded.resize(nvds_images::Rounded(data.size()), 0xFF);
    return padded;
}

// 0xFFFF rounding to 0x10000 shows the result is kept in 32 bits and not cut to the 16-bit stored
// length field.
TEST(NvdsImage, RoundingIsToTheGranuleInThirtyTwoBits) {
    const std::vector<std::pair<ULONG, ULONG>> cases = {
        {0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 12}, {256, 256}, {0xFFFF, 0x10000}};
    for (auto [stored, rounded] : cases) EXPECT_EQ(GetRoundedValidTagDataLen(stored, 4), rounded) << stored;
    EXPECT_EQ(GetRoundedValidTagDataLen(7, 0), 7u) << "a granule of 0 does not divide by zero";
}

// full is expected true both when the entries reach the store's end and when only the store's last
// byte is not fill.
struct TailCase {
    std::string name;
    std::vector<UCHAR> image;
    bool found;
    ULONG tail;
    bool full;
};

// The tail comes from walking entry headers, not from scanning bytes, so stray bytes past the
// entries leave it where the walk stops.
TEST(NvdsImage, TailIsTheEndOfTheEntryWalk) {
    const std::size_t end = EndOf(ValidEntries());
    std::vector<UCHAR> erased(kStoreBytes, 0xFF);
    std::vector<UCHAR> headerOnly = erased;
    // A store whose first byte is not the builder's header gives no tail, just like an erased one.
    headerOnly[0] = 0x12;
    std::vector<UCHAR> stray = Build(ValidEntries());
    stray[3000] = 0x00;
    std::vector<UCHAR> strayLast = Build(ValidEntries());
    // Only the last byte changes: full turns true, but the tail stays at the walk's end.
    strayLast[kStoreBytes - 1] = 0x00;
    // The last entry's data ends in 0xFF: a backward scan for the last
    // non-fill byte would put the tail inside it.
    auto endsInFill = With(ValidEntries(), {60, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    auto zeroLength = ValidEntries();
    std::vector<UCHAR> zeroLengthImage = Build(zeroLength);
    // This header's stored length of 0 ends the walk, so the tail stays before it and the header
    // is not counted as an entry.
    zeroLengthImage[end] = 61;  // header 61 01 00 00: stored length 0
    zeroLengthImage[end + 1] = 1;
    zeroLengthImage[end + 2] = 0;
    zeroLengthImage[end + 3] = 0;
    const std::vector<TailCase> cases = {
        {"erased store", erased, false, 0, false},
        {"only byte 0 written", headerOnly, false, 0, false},
        {"valid entries", Build(ValidEntries()), true, ULONG(end), false},
        {"full store", Build(FilledTo(ValidEntries(), kStoreBytes)), true, kLength, true},
        {"entries end at 4092", Build(FilledTo(ValidEntries(), 4092)), true, 4092, false},
        {"last entry's data ends in fill", Build(endsInFill), true, ULONG(EndOf(endsInFill)), false},
        {"stray byte in free space", stray, true, ULONG(end), false},
        {"stray last byte", strayLast, true, ULONG(end), true},
        {"entry of stored length 0", zeroLengthImage, true, ULONG(end), false},
    };
    for (const TailCase& c : cases) {
        // The starting values differ from every expected result, so each case checks that the call
        // writes both outputs, including when no tail is found.
        ULONG tail = 99;
        bool full = true;
        EXPECT_EQ(AcquireNVDSTagDataTailPtr(c.image.data(), ULONG(c.image.size()), kFormat, &tail, &full), c.found)
            << c.name;
        EXPECT_EQ(tail, c.tail) << c.name;
        EXPECT_EQ(full, c.full) << c.name;
    }
}

TEST(NvdsImage, LookupWalksEntriesAndStopsAtFreeSpaceOrLengthZero) {
    const std::vector<UCHAR> image = Build(ValidEntries());
    TAG_ENTRY entry{};
    ASSERT_TRUE(IsTaggedDataPresent(image.data(), kLength, kFormat, 7, &entry));
    // Tag 1's 6 bytes round to 8, and tags 2 to 5 hold 2, 3, 4 and 5 bytes, rounding to 4, 4, 4
    // and 8; so tag 7's header sits at 4 + 12 + 8 + 8 + 8 + 12 = 52.
    EXPECT_EQ(entry.position, 4u + (4 + 8) + (4 + 4) + (4 + 4) + (4 + 4) + (4 + 8));  // after tags 1 to 5
    EXPECT_EQ(entry.storedLength, 8u);
    EXPECT_EQ(entry.roundedLength, 8u);
    ASSERT_TRUE(IsTaggedDataPresent(image.data(), kLength, kFormat, 3, &entry));
    EXPECT_EQ(entry.storedLength, 3u);
    EXPECT_EQ(entry.roundedLength, 4u);
    EXPECT_FALSE(IsTaggedDataPresent(image.data(), kLength, kFormat, 42, &entry));
    // The free space starts with 0xFF bytes, but lookup must not read them as a header for tag
    // 0xFF.
    EXPECT_FALSE(IsTaggedDataPresent(image.data(), kLength, kFormat, 0xFF, &entry)) << "the free space is no entry";

    // A stored length of 0 ends the walk: tag 100 after it is not found.
    std::vector<UCHAR> cut = image;
    ASSERT_TRUE(IsTaggedDataPresent(cut.data(), kLength, kFormat, 19, &entry));
    // Zeroing tag 19's stored length makes the walk stop at its header, so tag 100 after it can no
    // longer be reached.
    cut[entry.position + 2] = 0;
    cut[entry.position + 3] = 0;
    EXPECT_FALSE(IsTaggedDataPresent(cut.data(), kLength, kFormat, 100, nullptr));
    // A null image gives false rather than a walk.
    EXPECT_FALSE(IsTaggedDataPresent(nullptr, kLength, kFormat, 1, nullptr));
}

struct ValidityCase {
    std::string name;
    std::vector<UCHAR> image;
    bool valid;
    // The validity check may rewrite the image in place, so each case also states the bytes it
    // must leave.
    std::vector<UCHAR> afterCheck;  // the image as the check leaves it
};

TEST(NvdsImage, ValidityAndTheRepairOfTheFreeSpace) {
    const std::vector<UCHAR> valid = Build(ValidEntries());
    std::vector<UCHAR> stray = valid;
    stray[3000] = 0x00;
    // Both stray bytes lie past the last entry; the check puts the free space back to 0xFF, so the
    // expected image is the untouched valid one.
    stray[kStoreBytes - 1] = 0x12;
    // The last entry claims 0x2000 bytes: 4 + 0x2000 runs past the end.
    std::vector<UCHAR> pastEnd = Build(With(ValidEntries(), {70, Bytes(8, 1)}));
    const std::size_t lastAt = EndOf(ValidEntries());
    pastEnd[lastAt + 2] = 0x00;
    // The length becomes 0x2000, twice the whole store, so the entry's header plus data runs past
    // the end.
    pastEnd[lastAt + 3] = 0x20;
    // A length that is a multiple of 4 running past the end by 4 bytes.
    std::vector<UCHAR> pastEndByFour = Build(FilledTo(ValidEntries(), kStoreBytes));
    {
        TAG_ENTRY filler{};
        ASSERT_TRUE(IsTaggedDataPresent(pastEndByFour.data(), kLength, kFormat, 50, &filler));
        // The filler ends exactly at 4096; adding 4 keeps the length a multiple of 4, so rounding
        // cannot hide the 4-byte overrun.
        const ULONG longer = filler.storedLength + 4;
        pastEndByFour[filler.position + 2] = UCHAR(longer);
        pastEndByFour[filler.position + 3] = UCHAR(longer >> 8);
    }
    std::vector<UCHAR> zeroLength = valid;
    {
        TAG_ENTRY entry{};
        ASSERT_TRUE(IsTaggedDataPresent(zeroLength.data(), kLength, kFormat, 100, &entry));
        // Tag 100's stored length is 4, with a high byte of 0, so clearing the low byte alone
        // gives a stored length of 0.
        zeroLength[entry.position + 2] = 0;
    }
    const std::vector<UCHAR> full = Build(FilledTo(ValidEntries(), kStoreBytes));
    const std::vector<UCHAR> erased(kStoreBytes, 0xFF);
    const std::vector<UCHAR> missing12 = Build(Without(ValidEntries(), 12));
    auto endsInFill = With(ValidEntries(), {60, {0x01, 0xFF, 0xFF, 0xFF}});
    const std::vector<UCHAR> endsInFillImage = Build(endsInFill);

    const std::vector<ValidityCase> cases = {
        {"valid", valid, true, valid},
        {"stray bytes in the free space are repaired", stray, true, valid},
        {"full store", full, true, full},
        {"last entry's data ends in fill", endsInFillImage, true, endsInFillImage},
        {"erased store", erased, false, erased},
        {"tag 12 missing", missing12, false, missing12},
        {"entry past the end", pastEnd, false, pastEnd},
        {"multiple of 4 past the end", pastEndByFour, false, pastEndByFour},
        {"entry of stored length 0", zeroLength, false, zeroLength},
    };
    for (const ValidityCase& c : cases) {
        std::vector<UCHAR> image = c.image;
        // Each case checks its own copy, so a repair made in one case cannot leak into the next.
        EXPECT_EQ(IsNVDSSpaceValid(image.data(), ULONG(image.size()), kFormat), c.valid) << c.name;
        EXPECT_EQ(image, c.afterCheck) << c.name;
    }
}

struct EditCase {
    std::string name;
    std::vector<UCHAR> before;
    UCHAR tag;
    // Only erase cases compare erasedLength; place cases leave it 0.
    std::vector<UCHAR> data;  // empty: erase the tag
    ULONG result;
    std::vector<UCHAR> after;  // when the result is success
    ULONG erasedLength = 0;
};

TEST(NvdsImage, TaggedEditsMoveTheRightBytes) {
    const auto entries = ValidEntries();
    const auto full = FilledTo(entries, kStoreBytes);
    const auto to4092 = FilledTo(entries, 4092);
    const auto base = Build(entries);
    std::vector<UCHAR> pastEnd = base;  // tag 7 claims 0x2000 bytes
    TAG_ENTRY seven{};
    ASSERT_TRUE(IsTaggedDataPresent(base.data(), kLength, kFormat, 7, &seven));
    // The low byte stays 8, so tag 7's stored length reads 0x2008, far past the store.
    pastEnd[seven.position + 3] = 0x20;
    // An entry whose tag equals the fill byte, placed right after the valid entries, so it is both
    // present and unplaceable.
    std::vector<UCHAR> fillTagEntry = Build(With(entries, {0xFF, Bytes(4, 1)}));
    fillTagEntry[EndOf(entries) + 1] = 0x01;  // FF 01 04 00: a real entry carrying tag 0xFF

    auto grown = Replaced(entries, 7, Bytes(9, 0xA0));
    auto shrunkInFull = Replaced(full, 7, Bytes(3, 0xB0));
    // The insert case expects kind 6 on the new entry, while replaced entries keep the builder's
    // kind 1. The two cases at tail 4092 show the limits: growing tag 7 from 8 to 12 bytes uses
    // exactly the last 4 bytes, while 16 bytes would need 8, and a new 5-byte entry needs 4 + 8.
    const std::vector<EditCase> cases = {
        {"same length in place", base, 7, Bytes(8, 0xC0), kResultSuccess, Build(Replaced(entries, 7, Bytes(8, 0xC0)))},
        {"grow 8 to 9", base, 7, Bytes(9, 0xA0), kResultSuccess, Build(grown)},
        {"shrink 8 to 3", base, 7, Bytes(3, 0xB0), kResultSuccess, Build(Replaced(entries, 7, Bytes(3, 0xB0)))},
        {"grow 8 to 7 bytes more in the same granule", base, 3, Bytes(4, 0xD0), kResultSuccess,
         Build(Replaced(entries, 3, Bytes(4, 0xD0)))},
        {"shrink in a full store leaves fill at the end", Build(full), 7, Bytes(3, 0xB0), kResultSuccess,
         Build(shrunkInFull)},
        {"same length in a full store", Build(full), 7, Bytes(8, 0xC0), kResultSuccess,
         Build(Replaced(full, 7, Bytes(8, 0xC0)))},
        {"insert at the tail", base, 42, Bytes(5, 0xE0), kResultSuccess, Build(With(entries, {42, Bytes(5, 0xE0), 6}))},
        {"insert into a full store", Build(full), 42, Bytes(1, 0xE0), kResultDoesNotFit, {}},
        {"grow in a full store", Build(full), 7, Bytes(12, 0xE0), kResultDoesNotFit, {}},
        {"tag 7 with 5 bytes at tail 4092", Build(FilledTo(Without(entries, 7), 4092)), 7, Bytes(5, 0xE0), kResultDoesNotFit, {}},
        {"grow past the end", Build(to4092), 7, Bytes(16, 0xE0), kResultDoesNotFit, {}},
        {"grow to the exact end", Build(to4092), 7, Bytes(12, 0xE0), kResultSuccess,
         Build(Replaced(to4092, 7, Bytes(12, 0xE0)))},
        {"write into an erased store", std::vector<UCHAR>(kStoreBytes, 0xFF), 7, Bytes(4, 1), kResultCannotPlace, {}},
        {"write tag 0xFF", base, 0xFF, Bytes(4, 1), kResultBadLength, {}},
        {"write tag 0xFF present as an entry", fillTagEntry, 0xFF, Bytes(4, 1), kResultBadLength, {}},
        {"write an entry running past the end", pastEnd, 7, Bytes(4, 1), kResultImageInvalid, {}},
        {"grow an entry running past the end", pastEnd, 7, Bytes(200, 1), kResultImageInvalid, {}},
        {"erase tag 7", base, 7, {}, kResultSuccess, Build(Without(entries, 7)), 8},
        {"erase the last entry of a full store", Build(full), 50, {}, kResultSuccess, base, ULONG(kStoreBytes - EndOf(entries) - 4)},
        {"erase an absent tag", base, 42, {}, kResultTagAbsent, {}},
        {"erase in an erased store", std::vector<UCHAR>(kStoreBytes, 0xFF), 7, {}, kResultTagAbsent, {}},
        {"erase tag 0xFF", fillTagEntry, 0xFF, {}, kResultBadLength, {}},
        {"erase an entry running past the end", pastEnd, 7, {}, kResultImageInvalid, {}},
    };
    for (const EditCase& c : cases) {
        // The output starts as 0x00, so any byte the edit fails to write stands out against the
        // 0xFF free space of the expected image.
        std::vector<UCHAR> after(c.before.size(), 0x00);
        ULONG result = 0;
        // The value is not any case's expected erased length, so erase cases show the call wrote
        // it.
        ULONG erased = 12345;
        if (c.data.empty()) {
            result = RemoveTaggedEntry(c.before.data(), ULONG(c.before.size()), kFormat, c.tag, after.data(), &erased);
        } else {
            const std::vector<UCHAR> padded = Padded(c.data);
            result = PlaceTaggedEntry(c.before.data(), ULONG(c.before.size()), kFormat, c.tag, ULONG(c.data.size()),
                                      padded.data(), after.data());
        }
        EXPECT_EQ(result, c.result) << c.name;
        // Outputs are compared only when both the call and the case succeed; a failure leaves the
        // output unspecified here.
        if (result != kResultSuccess || c.result != kResultSuccess) continue;
        EXPECT_EQ(after, c.after) << c.name;
        if (c.data.empty()) {
            EXPECT_EQ(erased, c.erasedLength) << c.name;
        }
        // Checking a copy shows the edit already left valid entries and 0xFF free space, since any
        // repair would change the copy.
        std::vector<UCHAR> check = after;
        EXPECT_TRUE(IsNVDSSpaceValid(check.data(), kLength, kFormat)) << c.name;
        EXPECT_EQ(check, after) << c.name << ": the new image needs no repair";
    }
}

TEST(NvdsImage, GrowingMovesLaterEntriesForwardByTheRoundedDifference) {
    const auto base = Build(ValidEntries());
    TAG_ENTRY eleven{};
    ASSERT_TRUE(IsTaggedDataPresent(base.data(), kLength, kFormat, 11, &eleven));
    const std::vector<UCHAR> padded = Padded(Bytes(9, 0xA0));
    std::vector<UCHAR> after(kStoreBytes);
    // 9 bytes round to 12 where tag 7's 8 stayed 8, so everything after tag 7 must move 4 bytes
    // later.
    ASSERT_EQ(PlaceTaggedEntry(base.data(), kLength, kFormat, 7, 9, padded.data(), after.data()), kResultSuccess);
    TAG_ENTRY moved{};
    ASSERT_TRUE(IsTaggedDataPresent(after.data(), kLength, kFormat, 11, &moved));
    EXPECT_EQ(moved.position, eleven.position + 4);
    EXPECT_EQ(after.size(), kStoreBytes);
}

}  // namespace
