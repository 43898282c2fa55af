/*
 * Shows that FSIM_TRACE evaluates its format arguments only when both the level and a flag bit are
 * selected.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/core/trace.h"

TEST(Trace, FormatsOnlyWhatIsSelected) {
    std::vector<std::string> lines;
    core::trace::setSink([&](const core::trace::Record& record) { lines.emplace_back(record.text); });
    int formatted = 0;
    auto expensive = [&] {
        ++formatted;
        return 42;
    };
    // This selects levels up to ERROR and only flag bit 0x2.
    core::trace::enable(core::trace::TRACE_LEVEL_ERROR, 0x2);
    // VERBOSE (5) is above ERROR (2), so expensive() is not called.
    FSIM_TRACE(core::trace::TRACE_LEVEL_VERBOSE, 0x2, "test", "verbose {}", expensive());
    // 0x1 & 0x2 is 0, so this line is skipped although its level passes.
    FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, 0x1, "test", "other flag {}", expensive());
    FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, 0x2, "test", "error {}", expensive());
    core::trace::disable();
    // disable() sets level NONE and flags 0, so even CRITICAL with every flag set is dropped.
    FSIM_TRACE(core::trace::TRACE_LEVEL_CRITICAL, 0xFFFFFFFF, "test", "off {}", expensive());
    // Restores the stderr sink before `lines` goes out of scope.
    core::trace::setSink({});
    EXPECT_EQ(lines, std::vector<std::string>{"error 42"});
    EXPECT_EQ(formatted, 1);
}
