// The reader's log lines: each anomaly type's text with its numbers in
// order, the line without a record, and a buffer too short for the line.
#include "kx7bulk/reader/anomaly_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kx7bulk::reader::AnomalyType;
using kx7bulk::reader::FormatOrderAnomaly;
using kx7bulk::reader::FormatReaderLine;
using kx7bulk::reader::kAnomalyTextChars;
using kx7bulk::reader::OrderAnomaly;

// Checks the reader's log-line formatting. A parameterized test runs FormatOrderAnomaly over each
// anomaly type with product 27, mode 1, expected slot 2 and last slot 1, and compares the result
// with the full expected line. Two further tests cover a null record and FormatReaderLine's
// cutting and format directives. narrow copies each wide character into a char string up to the
// terminator, so the ASCII lines compare as ordinary strings.
std::string narrow(const WCHAR* text) {
    std::string result;
    for (; *text != 0; ++text) result.push_back(static_cast<char>(*text));
    return result;
}

// One row of the suite: the anomaly type, the received slot put into the record, and the whole
// line expected back.
struct TextCase {
    AnomalyType type;
    ULONG received;
    const char* text;
};

class AnomalyTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AnomalyTextTest, NamesTheProductModeSlotsIncrementAndRingSizeInOrder) {
    OrderAnomaly anomaly;
    anomaly.type = GetParam().type;
    anomaly.mode = 1;
    anomaly.receivedSlot = GetParam().received;
    anomaly.expectedSlot = 2;
    anomaly.lastSlot = 1;
    WCHAR buffer[kAnomalyTextChars];
    FormatOrderAnomaly(27, &anomaly, buffer, kAnomalyTextChars);
    EXPECT_EQ(narrow(buffer), GetParam().text);
}

// All fields but type and received slot stay fixed, so rows differ only in prefix and Rec part;
// received 12 with SlotTaken must appear as Rec:0xC.
INSTANTIATE_TEST_SUITE_P(
    Types, AnomalyTextTest,
    ::testing::Values(
        TextCase{AnomalyType::SlotTaken, 12,
                 "CRUSHSEQNUM Out Of Order Packet (prod:27): s:1, Rec:0xC Exp:2, Last:1, Inc:1, NumB:10"},
        TextCase{AnomalyType::NoSequence, 0xFFFFFFFF,
                 "BADSEQNUM Out Of Order Packet (prod:27): s:1, Rec:0xFFFFFFFF Exp:2, Last:1, Inc:1, NumB:10"},
        TextCase{AnomalyType::OutOfOrder, 3, "Out Of Order Packet (prod:27): s:1, Rec:3 Exp:2, Last:1, Inc:1, NumB:10"},
        TextCase{AnomalyType::Overflow, 3,
                 "OVERFLOW Out Of Order Packet (prod:27): s:1, Rec:3 Exp:2, Last:1, Inc:1, NumB:10"},
        TextCase{AnomalyType::ResumeGood, 3,
                 "RESUMEGOOD Out Of Order Packet (prod:27): s:1, Rec:3 Exp:2, Last:1, Inc:1, NumB:10"}));

TEST(AnomalyText, AWorkItemWithoutARecordSaysSo) {
    WCHAR buffer[kAnomalyTextChars];
    FormatOrderAnomaly(27, nullptr, buffer, kAnomalyTextChars);
    EXPECT_EQ(narrow(buffer), "Out Of Order Packet: no further data");
}

TEST(AnomalyText, ALineLongerThanTheBufferIsCutAndTerminated) {
    WCHAR buffer[12];
    for (WCHAR& c : buffer) c = u'#';
    // Length 8 leaves room for seven characters and the terminator, giving "Creader" with
    // buffer[8] still holding its filler.
    FormatReaderLine(buffer, 8, "Creader fail, status:0x%x/0x%x", {0xC0000001, 0xC0000004});
    EXPECT_EQ(narrow(buffer), "Creader");
    EXPECT_EQ(buffer[8], u'#');  // nothing written past the given length
    // Lowercase and uppercase hex directives plus %% as a literal percent sign yield "ab/CD%".
    FormatReaderLine(buffer, 12, "%x/%X%%", {0xab, 0xcd});
    EXPECT_EQ(narrow(buffer), "ab/CD%");
}

}  // namespace
