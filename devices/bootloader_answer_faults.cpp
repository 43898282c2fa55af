/*
 * Applies test-chosen faults to the answers a bootloader model sends. Each shape call takes the
 * oldest scripted fault or, once the script is empty, the standing one, and returns zero, one or
 * two packets; held answers wait until takeHeld hands them over. One mutex guards the script, the
 * standing fault and the held list, so tests and the device thread may call in any order.
 */
#include "devices/bootloader_answer_faults.h"

#include <utility>

namespace devices {

void AnswerFaults::script(std::vector<AnswerFault> faults) {
    std::lock_guard lock(mutex_);
    // Appends after any faults still unused, so successive script calls queue up rather than
    // replace.
    script_.insert(script_.end(), faults.begin(), faults.end());
}

void AnswerFaults::setStanding(AnswerFault fault) {
    std::lock_guard lock(mutex_);
    standing_ = fault;
}

void AnswerFaults::clear() {
    std::lock_guard lock(mutex_);
    script_.clear();
    standing_ = AnswerFault::none();
    held_.clear();
}

std::vector<std::vector<UCHAR>> AnswerFaults::shape(std::vector<UCHAR> answer) {
    std::lock_guard lock(mutex_);
    AnswerFault fault = standing_;
    // A scripted fault is spent on exactly one answer, whatever its kind.
    if (!script_.empty()) {
        fault = script_.front();
        script_.pop_front();
    }
    switch (fault.kind) {
    case AnswerFault::Kind::None: return {std::move(answer)};
    case AnswerFault::Kind::NoAnswer: return {};
    case AnswerFault::Kind::Hold: held_.push_back(std::move(answer)); return {};
    case AnswerFault::Kind::WrongStatus:
    case AnswerFault::Kind::WrongFirstByte:
        if (!answer.empty()) answer[0] = fault.value;
        return {std::move(answer)};
    case AnswerFault::Kind::Short:
        // Only longer answers are cut: with length 3, a five-byte answer becomes three bytes and a
        // two-byte one is sent whole.
        if (answer.size() > fault.length) answer.resize(fault.length);
        return {std::move(answer)};
    case AnswerFault::Kind::TwoPackets: return {answer, answer};
    }
    return {std::move(answer)};
}

std::vector<std::vector<UCHAR>> AnswerFaults::takeHeld() {
    std::lock_guard lock(mutex_);
    // Taking and emptying happen under one lock, so an answer held meanwhile is not lost.
    return std::exchange(held_, {});
}

}  // namespace devices
