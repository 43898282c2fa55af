// How a bootloader model spoils the answers it sends on bulk IN, for the
// host's retry and acceptance paths: each answer takes the next scripted
// fault, then the standing one.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/core/types.h"

namespace devices {

struct AnswerFault {
    enum class Kind {
        None,
        NoAnswer,        // nothing is sent
        Hold,            // kept until the test releases it (a late answer)
        WrongStatus,     // byte 0 replaced by `value`
        Short,           // cut to `length` bytes
        WrongFirstByte,  // streamed packets: byte 0 replaced by `value`
        TwoPackets,      // the answer is sent twice
    };
    Kind kind = Kind::None;
    UCHAR value = 0;
    ULONG length = 0;

    static AnswerFault none() { return {}; }
    static AnswerFault noAnswer() { return {Kind::NoAnswer}; }
    static AnswerFault hold() { return {Kind::Hold}; }
    static AnswerFault wrongStatus(UCHAR status) { return {Kind::WrongStatus, status}; }
    static AnswerFault shortAnswer(ULONG length) { return {Kind::Short, 0, length}; }
    static AnswerFault wrongFirstByte(UCHAR first) { return {Kind::WrongFirstByte, first}; }
    static AnswerFault twoPackets() { return {Kind::TwoPackets}; }
};

// The faults still to come, and what they make of one answer.
class AnswerFaults {
public:
    // The next answers take these, one each, in order.
    void script(std::vector<AnswerFault> faults);
    // Every answer after the script takes this one.
    void setStanding(AnswerFault fault);
    void clear();

    // The packets to send for `answer` (none, one or two); a held answer
    // goes to the held list instead.
    std::vector<std::vector<UCHAR>> shape(std::vector<UCHAR> answer);
    // The held answers, oldest first; the list is emptied.
    std::vector<std::vector<UCHAR>> takeHeld();

private:
    std::mutex mutex_;
    std::deque<AnswerFault> script_;
    AnswerFault standing_;
    std::vector<std::vector<UCHAR>> held_;
};

}  // namespace devices
