/*
 * Simulates the module's loader. `receive` accepts UART bytes only in the Loader state and only at
 * the module's current baud. It assembles frames that start at the marker byte, checks their CRC,
 * and passes each command to `command`. `command` records it, looks up an armed answer fault, and
 * runs `carryOut` against the serial flash and the position pointer. The reset and loader lines
 * move the state between Running, Reset and Loader. `frame_`, `position_`, `readSincePosition_`
 * and `baud_` persist between calls, so a frame may arrive split over several `receive` calls.
 */
#include "devices/display_module.h"

#include <algorithm>

namespace devices {

namespace {

// The largest payload the loader takes in one frame; a longer length field
// is line noise and drops the frame.
constexpr ULONG kLargestPayload = 0x1000;
// A whole frame is this header, then `length` payload bytes, then two CRC bytes: a 4-byte payload
// makes an 11-byte frame.
constexpr ULONG kFrameHeader = 5;  // 0x71, command, 24-bit length

// Little-endian over at most the first four bytes; missing high bytes stay zero, so {0x10, 0x27}
// gives 10000 and an empty span gives 0.
ULONG wordAt(std::span<const UCHAR> bytes) {
    ULONG value = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i) value |= ULONG(bytes[i]) << (8 * i);
    return value;
}

// Lays out ack, marker, code, 24-bit little-endian length, the data and a low-byte-first CRC. The
// CRC covers code, length and data but not the ack or marker, the same span `receive` checks. Four
// data bytes give a 12-byte answer.
std::vector<UCHAR> ackWithData(UCHAR code, std::span<const UCHAR> data) {
    const ULONG n = ULONG(data.size());
    std::vector<UCHAR> answer(n + 8);
    answer[0] = kModuleAck;
    answer[1] = kModuleFrameMarker;
    answer[2] = code;
    answer[3] = UCHAR(n);
    answer[4] = UCHAR(n >> 8);
    answer[5] = UCHAR(n >> 16);
    std::copy(data.begin(), data.end(), answer.begin() + 6);
    const USHORT crc = ModuleFrameCrc(std::span<const UCHAR>(answer.data() + 2, n + 4));
    answer[n + 6] = UCHAR(crc);
    answer[n + 7] = UCHAR(crc >> 8);
    return answer;
}

}  // namespace

// Shifts MSB first: each byte is XORed into the high byte, then eight shifts, XORing the
// polynomial whenever bit 15 falls out; an empty span yields 0.
USHORT ModuleFrameCrc(std::span<const UCHAR> bytes) {
    USHORT crc = 0;
    for (UCHAR byte : bytes) {
        crc ^= USHORT(byte << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? USHORT((crc << 1) ^ 0x1021) : USHORT(crc << 1);
    }
    return crc;
}

// `options_` is declared before `flash_` and `update_`, so it is initialised first and they may
// read it. The state starts Running with baud 0, so nothing is heard until a reset release calls
// `restart`.
DisplayModule::DisplayModule(DisplayModuleOptions options)
    : options_(std::move(options)), flash_(options_.flashBytes), update_(options_.update) {
    flash_.load(ModuleSerialFlash::kStoreAddress, options_.storeImage);
}

// Selector 32 gives 19200; every other selector gives 9600.
ULONG DisplayModule::InitialBaudFor(ULONG clockSelector) { return clockSelector == 32 ? 19200 : 9600; }

// The divisor must equal the entry in the column for the selector, with any selector but 32 using
// the second column. For example, 4375 gives 115200 with selector 32 and 57600 otherwise.
std::optional<ULONG> DisplayModule::BaudForDivisor(ULONG divisor, ULONG clockSelector) {
    struct Row {
        ULONG baud, divisor32, divisorOther;
    };
    static constexpr Row kRows[] = {{115200, 4375, 2092}, {57600, 8750, 4375}, {19200, 26635, 13317}};
    for (const Row& row : kRows)
        if ((clockSelector == 32 ? row.divisor32 : row.divisorOther) == divisor) return row.baud;
    return std::nullopt;
}

void DisplayModule::restart() {
    // The loader line's level at the moment of restart decides whether the loader or the
    // application runs.
    state_ = loaderLine_ ? State::Loader : State::Running;
    baud_ = InitialBaudFor(options_.clockSelector);
    frame_.clear();
}

void DisplayModule::setLoaderLine(bool asserted) {
    loaderLine_ = asserted;
    // Released, the module leaves its loader for its application.
    if (!asserted && state_ == State::Loader) {
        state_ = State::Running;
        frame_.clear();
    }
}

// A release counts only after an assert; releasing while not in Reset changes nothing.
void DisplayModule::setResetLine(bool asserted) {
    if (asserted) {
        state_ = State::Reset;
        frame_.clear();
    } else if (state_ == State::Reset) {
        restart();
    }
}

void DisplayModule::addFault(ModuleAnswerFault fault) { faults_.push_back({std::move(fault), 0}); }

void DisplayModule::clearFaults() { faults_.clear(); }

// Every matching fault's counter advances, even after an earlier fault was chosen, so each counts
// its own commands; the first in add order that takes wins. A position filter compares the pointer
// before the command runs. With skip 2 and limit 1, only the third matching command is spoiled.
const ModuleAnswerFault* DisplayModule::faultFor(UCHAR code) {
    const ModuleAnswerFault* chosen = nullptr;
    for (ArmedFault& armed : faults_) {
        if (armed.fault.command != code) continue;
        if (armed.fault.position && *armed.fault.position != position_) continue;
        const std::uint64_t index = armed.seen++;
        const Occurrence& when = armed.fault.when;
        const bool takes = index >= when.skip && (when.limit == 0 || index < when.skip + when.limit);
        if (takes && chosen == nullptr) chosen = &armed.fault;
    }
    return chosen;
}

std::vector<ModuleOutput> DisplayModule::receive(std::span<const UCHAR> bytes, ULONG baud) {
    std::vector<ModuleOutput> outputs;
    // Rejected bytes leave `frame_` untouched, so a partial frame resumes when bytes arrive at the
    // right baud again.
    if (state_ != State::Loader || baud != baud_ || baud_ == 0) return outputs;
    if (options_.highestBaud != 0 && baud_ > options_.highestBaud) return outputs;
    for (UCHAR byte : bytes) {
        // Between frames the probe byte is answered at once, and only the marker starts a frame.
        if (frame_.empty()) {
            if (byte == module_command::kProbe) {
                if (auto output = command(module_command::kProbe, {})) outputs.push_back(std::move(*output));
            } else if (byte == kModuleFrameMarker) {
                frame_.push_back(byte);
            }
            continue;  // anything else between frames is noise
        }
        frame_.push_back(byte);
        if (frame_.size() < kFrameHeader) continue;
        const ULONG length = ULONG(frame_[2]) | ULONG(frame_[3]) << 8 | ULONG(frame_[4]) << 16;
        // Dropping the frame makes the following bytes count as between-frame bytes, so reception
        // resynchronises at the next marker.
        if (length > kLargestPayload) {
            frame_.clear();
            continue;
        }
        if (frame_.size() < kFrameHeader + length + 2) continue;
        const std::span<const UCHAR> checked(frame_.data() + 1, kFrameHeader - 1 + length);
        const USHORT crc = USHORT(frame_[kFrameHeader + length] | frame_[kFrameHeader + length + 1] << 8);
        // A bad frame is counted but neither recorded nor answered.
        if (ModuleFrameCrc(checked) != crc) {
            ++crcErrors_;
        } else {
            std::vector<UCHAR> payload(frame_.begin() + kFrameHeader, frame_.begin() + kFrameHeader + length);
            if (auto output = command(frame_[1], payload)) outputs.push_back(std::move(*output));
        }
        frame_.clear();
    }
    return outputs;
}

std::optional<ModuleOutput> DisplayModule::command(UCHAR code, std::span<const UCHAR> payload) {
    // Every command is recorded with the baud it was heard at, including ones a Silent or Refused
    // fault then swallows without carrying out.
    commands_.push_back({code, std::vector<UCHAR>(payload.begin(), payload.end()), baud_});
    const ModuleAnswerFault* fault = faultFor(code);
    using Kind = ModuleAnswerFault::Kind;
    if (fault != nullptr && fault->kind == Kind::Silent) return std::nullopt;
    if (fault != nullptr && fault->kind == Kind::Refused) return ModuleOutput{{0x00}, {}, {}};
    bool answered = true;
    std::vector<UCHAR> answer = carryOut(code, payload, answered);
    // An unanswered command returns nothing even when a fault was chosen.
    if (!answered) return std::nullopt;
    ModuleOutput output;
    if (fault != nullptr) {
        switch (fault->kind) {
            case Kind::WrongCommand:
                // Byte 2 is the command code only in data answers; shorter answers pass unchanged.
                if (answer.size() > 2) answer[2] = UCHAR(answer[2] + 1);
                break;
            case Kind::Truncated:
                // A `bytes` value at or above the answer's size leaves it whole.
                answer.resize(std::min<size_t>(answer.size(), fault->bytes));
                break;
            case Kind::Extended:
                answer.insert(answer.end(), fault->bytes, UCHAR(0xEE));
                break;
            case Kind::StrayFirst:
                output.strayPackets.push_back(fault->stray);
                break;
            case Kind::Delayed:
                output.extraDelay = fault->delay;
                break;
            default:
                break;
        }
    }
    output.bytes = std::move(answer);
    return output;
}

// `answered` is cleared only for an over-limit read or a code neither this loader nor `update_`
// handles.
std::vector<UCHAR> DisplayModule::carryOut(UCHAR code, std::span<const UCHAR> payload, bool& answered) {
    using namespace module_command;
    switch (code) {
        case kProbe:
            return {kModuleAck};
        // An unknown divisor sets `baud_` to 0, after which `receive` drops everything until a
        // restart.
        case kSetBaud:
            // Acknowledged at the old baud: the owner sends the answer
            // before the bridge follows.
            baud_ = BaudForDivisor(wordAt(payload), options_.clockSelector).value_or(0);
            return {kModuleAck};
        case kIdentity0:
        case kIdentity1:
        case kIdentity2: {
            const ULONG word = options_.identity[code - kIdentity0];
            const UCHAR bytes[4] = {UCHAR(word), UCHAR(word >> 8), UCHAR(word >> 16), UCHAR(word >> 24)};
            return ackWithData(code, bytes);
        }
        case kSetPosition:
            // Setting the position restarts the read-limit count.
            position_ = wordAt(payload);
            readSincePosition_ = 0;
            return {kModuleAck};
        case kRead: {
            const ULONG n = wordAt(payload);
            // With a limit of 256, two 128-byte reads are answered and a third is not; an
            // unanswered read leaves the position where it was.
            if (options_.readLimit && readSincePosition_ + n > *options_.readLimit) {
                answered = false;
                return {};
            }
            std::vector<UCHAR> data = flash_.read(position_, n);
            position_ += n;
            readSincePosition_ += n;
            return ackWithData(code, data);
        }
        case kErase: {
            const ULONG sectors = wordAt(payload);
            // Sectors are erased consecutively from the position, which is not advanced; zero
            // sectors erases nothing but is still acknowledged.
            for (ULONG i = 0; i < sectors; ++i) flash_.eraseSector(position_ + i * ModuleSerialFlash::kSectorBytes);
            return {kModuleAck, kModuleDone};
        }
        case kPrepareWrite:
            return {kModuleAck};
        case kWrite:
            // The position advances by each block, so consecutive writes fill consecutive bytes;
            // only writes at or above the firmware address count as firmware.
            if (position_ >= ModuleSerialFlash::kFirmwareAddress) firmwareBytes_ += payload.size();
            flash_.program(position_, payload);
            position_ += ULONG(payload.size());
            return {kModuleAck, kModuleDone};
        default:
            if (ModuleLoaderUpdate::Handles(code)) return update_.carryOut(code, payload, flash_);
            answered = false;  // a command this loader does not know
            return {};
    }
}

}  // namespace devices
