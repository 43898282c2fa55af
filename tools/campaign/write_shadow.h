// What each write an application sent should have left on the device:
// per place (a sector, a store tag), the data of the last write the driver
// reported done, unless a write after it ended otherwise (then the place
// may hold either, or a part of the failed write, until the next done
// write). Any thread may record; the check at the end compares the
// device's content with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace campaign {

class WriteShadow {
public:
    // `what` names the places in findings ("sector", "store tag").
    explicit WriteShadow(std::string what) : what_(std::move(what)) {}

    void recordWrite(std::uint32_t place, std::vector<std::uint8_t> data, bool reportedDone);

    // The device's content of `place`: none when it cannot be read.
    using Reader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t place)>;
    // One line per place whose content contradicts a write reported done:
    // the write was lost, or reported done when it was not.
    std::vector<std::string> check(const Reader& read) const;
    // A read of `place` reported done, while no write to it is under way:
    // its data must begin with the last write reported done (as far as
    // both reach), unless a write after that one ended otherwise. The
    // finding when it does not.
    std::optional<std::string> checkRead(std::uint32_t place, const std::vector<std::uint8_t>& data) const;

    std::uint64_t writesDone() const;
    std::uint64_t writesNotDone() const;

private:
    struct Place {
        std::optional<std::vector<std::uint8_t>> expected;  // the last write reported done
        bool settled = false;                               // no write after it ended otherwise
    };
    std::string what_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Place> places_;
    std::uint64_t done_ = 0;
    std::uint64_t notDone_ = 0;
};

}  // namespace campaign
