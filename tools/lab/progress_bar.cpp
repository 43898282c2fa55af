#include "tools/lab/progress_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace lab {
namespace {

// A line per step is read in a log and can be long; a bar redrawn in place
// must not wrap in an 80-column terminal, or every redraw leaves a line
// behind.
constexpr int kLineBarWidth = 30;
constexpr int kInPlaceBarWidth = 12;

std::string bar(int percent, int width) {
    const int filled = percent * width / 100;
    return std::string(std::size_t(filled), '#') + std::string(std::size_t(width - filled), '.');
}

// The phase's own figure: the echoes read back while verifying, else the
// bytes programmed.
struct PhaseFigure {
    ULONG done;
    const char* what;
};

PhaseFigure figureOf(const UpdateProgress& progress, const char* phase) {
    if (std::string_view(phase) == "verifying") return {progress.echoed, "read back"};
    return {progress.programmed, "programmed"};
}

}  // namespace

int percentDone(const UpdateProgress& progress) {
    if (progress.toProgram == 0) return 0;
    // Every byte is programmed, and on a device that echoes, read back.
    std::uint64_t done = progress.programmed;
    std::uint64_t total = progress.toProgram;
    if (progress.echoesBack) {
        done += std::min(progress.echoed, progress.programmed);
        total *= 2;
    }
    return int(std::min<std::uint64_t>(100, done * 100 / total));
}

const char* phaseOf(const UpdateProgress& progress) {
    if (progress.programmed == 0) return "preparing";
    if (progress.programmed < progress.toProgram) return "programming";
    if (progress.echoesBack && progress.echoed < progress.programmed) return "verifying";
    return "finishing";
}

ProgressBar::ProgressBar(std::ostream& out, bool redrawInPlace) : out_(out), redrawInPlace_(redrawInPlace) {}

void ProgressBar::draw(const UpdateProgress& progress) {
    const int percent = percentDone(progress);
    const char* phase = phaseOf(progress);
    const PhaseFigure figure = figureOf(progress, phase);
    if (redrawInPlace_) {
        out_ << fmt::format("\r[{}] {:>3}% {:<11} {}/{}, {} transfers, {:.3f} s\x1b[K",
                            bar(percent, kInPlaceBarWidth), percent, phase, figure.done, progress.toProgram,
                            progress.busTransfers, virtualSeconds(progress.elapsed));
    } else {
        out_ << fmt::format("[{}] {:>3}%  {:<11} {} of {} bytes {}, {} USB transfers, {:.3f} s\n",
                            bar(percent, kLineBarWidth), percent, phase, figure.done, progress.toProgram, figure.what,
                            progress.busTransfers, virtualSeconds(progress.elapsed));
    }
    out_.flush();
    drawn_ = true;
    last_ = progress;
}

void ProgressBar::show(const UpdateProgress& progress) {
    if (redrawInPlace_) {
        draw(progress);
        return;
    }
    // The work is done: what is left is the end, whose line finish() draws
    // once with the end's numbers.
    if (std::string_view(phaseOf(progress)) == "finishing") return;
    const int tenths = percentDone(progress) / 10;
    if (tenths == tenthsShown_ && phaseOf(progress) == phaseShown_) return;
    tenthsShown_ = tenths;
    phaseShown_ = phaseOf(progress);
    draw(progress);
}

void ProgressBar::finish(const UpdateProgress& progress) {
    // The last line is the end's numbers, on a terminal and off it.
    const bool changed = !drawn_ || progress.programmed != last_.programmed || progress.echoed != last_.echoed ||
                         progress.busTransfers != last_.busTransfers || progress.elapsed != last_.elapsed;
    if (redrawInPlace_ || changed) draw(progress);
    if (redrawInPlace_) out_ << "\n";
}

}  // namespace lab
