/*
 * Keeps, per place, the data of the last write reported done and whether a write after it failed,
 * then compares a device's content or a single read with that expectation. recordWrite is the only
 * mutator; check and checkRead read the same map under the one mutex, so recording and checking
 * may run on different threads.
 */
#include "tools/campaign/write_shadow.h"

#include <fmt/format.h>

#include <algorithm>

namespace campaign {

void WriteShadow::recordWrite(std::uint32_t place, std::vector<std::uint8_t> data, bool reportedDone) {
    std::lock_guard lock(mutex_);
    // operator[] creates an unsettled entry without expected data on first use; a failed write
    // keeps the old expected data but leaves the place out of every check until the next done
    // write.
    Place& entry = places_[place];
    if (reportedDone) {
        entry.expected = std::move(data);
        entry.settled = true;
        ++done_;
    } else {
        entry.settled = false;
        ++notDone_;
    }
}

std::vector<std::string> WriteShadow::check(const Reader& read) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> findings;
    for (const auto& [place, entry] : places_) {
        if (!entry.expected || !entry.settled) continue;
        // The reader runs while the mutex is held, so it must not call back into this shadow.
        const std::optional<std::vector<std::uint8_t>> now = read(place);
        if (!now) {
            findings.push_back(fmt::format("{} {}: cannot be read back to check the last write reported done", what_,
                                           place));
            continue;
        }
        const std::vector<std::uint8_t>& expected = *entry.expected;
        // A place may hold more than the write gave (a sector keeps its
        // earlier tail); what the write gave must be there.
        if (now->size() < expected.size() || !std::equal(expected.begin(), expected.end(), now->begin())) {
            // first counts the matching leading bytes: expected {1, 2, 3} against held {1, 2}
            // stops at 2, reported as differing from byte 2 on with 2 bytes held.
            std::size_t first = 0;
            while (first < expected.size() && first < now->size() && (*now)[first] == expected[first]) ++first;
            findings.push_back(fmt::format("{} {}: the last write reported done ({} bytes) is not there: it differs "
                                           "from byte {} on ({} bytes held)",
                                           what_, place, expected.size(), first, now->size()));
        }
    }
    return findings;
}

std::optional<std::string> WriteShadow::checkRead(std::uint32_t place, const std::vector<std::uint8_t>& data) const {
    std::lock_guard lock(mutex_);
    auto found = places_.find(place);
    if (found == places_.end() || !found->second.expected || !found->second.settled) return std::nullopt;
    const std::vector<std::uint8_t>& expected = *found->second.expected;
    const std::size_t compared = std::min(expected.size(), data.size());
    // Only the overlap is compared: expected {1, 2, 3} and read {1, 7, 3} differ from byte 1 on,
    // while an empty read compares nothing and passes.
    const auto differs = std::mismatch(expected.begin(), expected.begin() + std::ptrdiff_t(compared), data.begin());
    if (differs.first == expected.begin() + std::ptrdiff_t(compared)) return std::nullopt;
    return fmt::format("{} {}: a read reported done returned other data than the last write reported done, from "
                       "byte {} on",
                       what_, place, differs.first - expected.begin());
}

std::uint64_t WriteShadow::writesDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::uint64_t WriteShadow::writesNotDone() const {
    std::lock_guard lock(mutex_);
    return notDone_;
}

}  // namespace campaign
