// The shadow of writes the campaign checks devices against: a write
// reported done must be there; one that ended otherwise leaves the place
// open until the next write reported done.
#include "tools/campaign/write_shadow.h"

#include <gtest/gtest.h>

namespace campaign {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Adapts a map of place to content into a Reader: a place missing from the map reads as unreadable
// (nullopt), which check turns into a finding whenever that place holds a settled done write.
std::vector<std::string> checkAgainst(const WriteShadow& shadow, const std::map<std::uint32_t, Bytes>& device) {
    return shadow.check([&](std::uint32_t place) -> std::optional<Bytes> {
        auto found = device.find(place);
        if (found == device.end()) return std::nullopt;
        return found->second;
    });
}

// Each case records its writes to place 4 and checks a device holding `held` there, and found says
// whether check must report it. A failed write only unsettles the place, so {3, 0} after a failed
// {3, 4} passes. A later done write settles the place again, so {1, 2} is then a loss.
TEST(WriteShadow, AWriteReportedDoneMustBeOnTheDevice) {
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, bool>> writes;  // data, reported done
        Bytes held;
        bool found;
    };
    const Case cases[] = {
        {"the last done write is there", {{{1, 2}, true}, {{3, 4}, true}}, {3, 4}, false},
        {"an earlier tail is kept", {{{1, 2, 3}, true}, {{7}, true}}, {7, 2, 3}, false},
        {"the last done write is lost", {{{1, 2}, true}, {{3, 4}, true}}, {1, 2}, true},
        {"a done write cut short", {{{1, 2, 3}, true}}, {1, 2}, true},
        {"a failed write after a done one leaves it open", {{{1, 2}, true}, {{3, 4}, false}}, {3, 0}, false},
        {"a done write after a failed one settles it again", {{{1, 2}, false}, {{5, 6}, true}}, {1, 2}, true},
    };
    for (const Case& c : cases) {
        WriteShadow shadow("sector");
        for (const auto& [data, done] : c.writes) shadow.recordWrite(4, data, done);
        EXPECT_EQ(checkAgainst(shadow, {{4, c.held}}).size(), c.found ? 1u : 0u) << c.what;
    }
}

// Unlike check, checkRead compares only as far as both the read and the expected data reach, so a
// read of {1, 2} against a done {1, 2, 3} passes, while check reports the same content held on the
// device.
TEST(WriteShadow, AReadReportedDoneReturnsTheLastWriteReportedDone) {
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, bool>> writes;  // data, reported done
        Bytes read;
        bool found;
    };
    const Case cases[] = {
        {"never written", {}, {9, 9}, false},
        {"the last done write", {{{1, 2}, true}, {{3, 4}, true}}, {3, 4}, false},
        {"a shorter read of it", {{{1, 2, 3}, true}}, {1, 2}, false},
        {"a longer read with the earlier tail", {{{1, 2}, true}}, {1, 2, 0, 0}, false},
        {"an earlier write's data", {{{1, 2}, true}, {{3, 4}, true}}, {1, 2}, true},
        {"spoiled in its middle", {{{1, 2, 3}, true}}, {1, 7, 3}, true},
        {"after a failed write, either", {{{1, 2}, true}, {{3, 4}, false}}, {3, 2}, false},
    };
    for (const Case& c : cases) {
        WriteShadow shadow("sector");
        for (const auto& [data, done] : c.writes) shadow.recordWrite(4, data, done);
        EXPECT_EQ(shadow.checkRead(4, c.read).has_value(), c.found) << c.what;
    }
}

// Place 201 saw only a failed write, so it has no expected data and the empty device is a finding
// only for 200; each recordWrite call is counted once, done or not.
TEST(WriteShadow, APlaceThatCannotBeReadIsAFindingOnlyWhenAWriteWasReportedDone) {
    WriteShadow shadow("store tag");
    shadow.recordWrite(200, {1}, true);
    shadow.recordWrite(201, {2}, false);
    const std::vector<std::string> findings = checkAgainst(shadow, {});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].find("store tag 200"), std::string::npos) << findings[0];
    EXPECT_EQ(shadow.writesDone(), 1u);
    EXPECT_EQ(shadow.writesNotDone(), 1u);
}

}  // namespace
}  // namespace campaign
