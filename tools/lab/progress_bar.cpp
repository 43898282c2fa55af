#include "tools/lab/progress_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace lab {
namespace {

constexpr int kBarWidth = 30;

}  // namespace

int percentDone(const UpdateProgress& progress) {
    if (progress.toProgram == 0) return 0;
    return int(std::min<std::uint64_t>(100, std::uint64_t(progress.programmed) * 100 / progress.toProgram));
}

const char* phaseOf(const UpdateProgress& progress) {
    if (progress.programmed == 0) return "preparing";
    return progress.programmed < progress.toProgram ? "programming" : "finishing";
}

ProgressBar::ProgressBar(std::ostream& out, bool redrawInPlace) : out_(out), redrawInPlace_(redrawInPlace) {}

void ProgressBar::draw(const UpdateProgress& progress) {
    const int percent = percentDone(progress);
    const int filled = percent * kBarWidth / 100;
    const std::string bar = std::string(std::size_t(filled), '#') + std::string(std::size_t(kBarWidth - filled), '.');
    out_ << fmt::format("{}[{}] {:>3}%  {:<11} {} of {} bytes programmed, {} USB transfers, {:.3f} s",
                        redrawInPlace_ ? "\r" : "", bar, percent, phaseOf(progress), progress.programmed,
                        progress.toProgram, progress.busTransfers, virtualSeconds(progress.elapsed));
    if (!redrawInPlace_) out_ << "\n";
    out_.flush();
    drawn_ = true;
    last_ = progress;
}

void ProgressBar::show(const UpdateProgress& progress) {
    if (redrawInPlace_) {
        draw(progress);
        return;
    }
    const int tenths = percentDone(progress) / 10;
    if (tenths == tenthsShown_ && phaseOf(progress) == phaseShown_) return;
    tenthsShown_ = tenths;
    phaseShown_ = phaseOf(progress);
    draw(progress);
}

void ProgressBar::finish(const UpdateProgress& progress) {
    // The last line is the end's numbers, on a terminal and off it.
    const bool changed = !drawn_ || progress.programmed != last_.programmed ||
                         progress.busTransfers != last_.busTransfers || progress.elapsed != last_.elapsed;
    if (redrawInPlace_ || changed) draw(progress);
    if (redrawInPlace_) out_ << "\n";
}

}  // namespace lab
