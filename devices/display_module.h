// The Bluetooth display module behind the UART bridge, as its loader
// speaks: held in its loader by the bridge's first control line and
// restarted by the second, it hears UART bytes only at its current baud
// (9600 after a restart when clocked for selector 16, 19200 for selector
// 32). The byte 0x33 is answered 0x01; a frame [0x71, command, length
// (24-bit), payload, CRC-16] whose CRC checks is answered with the pattern
// its command gives: the acknowledgement 0x01 alone, 0x01 0x03 (done), or
// 0x01 followed by a frame of n data bytes. 0x34 switches the module's
// baud by the divisor it carries, after its acknowledgement. The store and
// firmware commands work on a serial flash through a position pointer.
//
// Not thread-safe: the device that owns the module locks around it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "devices/fault_plan.h"
#include "devices/module_loader_update.h"
#include "devices/module_serial_flash.h"
#include "platform/sim/time.h"

namespace devices {

// Commands the loader knows.
namespace module_command {
inline constexpr UCHAR kProbe = 0x33;
inline constexpr UCHAR kSetBaud = 0x34;
inline constexpr UCHAR kIdentity0 = 0x36;
inline constexpr UCHAR kIdentity1 = 0x37;
inline constexpr UCHAR kIdentity2 = 0x38;
inline constexpr UCHAR kPrepareWrite = 0x39;
inline constexpr UCHAR kSetPosition = 0x3B;
inline constexpr UCHAR kErase = 0x42;
inline constexpr UCHAR kWrite = 0x45;
inline constexpr UCHAR kRead = 0x46;
}  // namespace module_command

inline constexpr UCHAR kModuleFrameMarker = 0x71;
inline constexpr UCHAR kModuleAck = 0x01;
inline constexpr UCHAR kModuleDone = 0x03;

// CRC-16 of the module's frames: polynomial 0x1021, initial 0, no
// reflection, no final XOR.
USHORT ModuleFrameCrc(std::span<const UCHAR> bytes);

// How the module spoils its answers to one command.
struct ModuleAnswerFault {
    enum class Kind {
        Silent,        // no answer, and the command is not carried out
        Refused,       // the first answer byte is 0x00, not 0x01; not carried out
        WrongCommand,  // an answer with data names the command + 1
        Truncated,     // only the first `bytes` answer bytes
        Extended,      // `bytes` more bytes (0xEE) after the answer
        StrayFirst,    // the bulk packet `stray` comes before the answer
        Delayed,       // the answer comes `delay` later
    };
    UCHAR command = 0;  // module_command::kProbe for the probe byte
    Kind kind = Kind::Silent;
    ULONG bytes = 0;
    sim::Duration delay{0};
    std::vector<UCHAR> stray;
    Occurrence when = Occurrence::always();
    // Only commands heard while the loader's pointer is here (a 0x45 block
    // written to this address), counted apart from the others.
    std::optional<ULONG> position;

    static ModuleAnswerFault of(UCHAR command, Kind kind, ULONG bytes = 0) {
        ModuleAnswerFault fault;
        fault.command = command;
        fault.kind = kind;
        fault.bytes = bytes;
        return fault;
    }
    static ModuleAnswerFault strayFirst(UCHAR command, std::vector<UCHAR> packet) {
        ModuleAnswerFault fault = of(command, Kind::StrayFirst);
        fault.stray = std::move(packet);
        return fault;
    }
    static ModuleAnswerFault delayed(UCHAR command, sim::Duration delay) {
        ModuleAnswerFault fault = of(command, Kind::Delayed);
        fault.delay = delay;
        return fault;
    }
    ModuleAnswerFault at(Occurrence occurrence) const {
        ModuleAnswerFault fault = *this;
        fault.when = occurrence;
        return fault;
    }
    ModuleAnswerFault atPosition(ULONG address) const {
        ModuleAnswerFault fault = *this;
        fault.position = address;
        return fault;
    }
};

// One command as the module heard it (the probe byte included).
struct ModuleCommandRecord {
    UCHAR command = 0;
    std::vector<UCHAR> payload;
    ULONG baud = 0;  // the module's baud when it heard it
};

struct DisplayModuleOptions {
    ULONG clockSelector = 16;
    std::array<ULONG, 3> identity = {0x00510001, 0x20160704, 0x0000A0B1};  // answers to 0x36, 0x37, 0x38
    // Loaded into the store at address 0 (empty: the store is erased).
    std::vector<UCHAR> storeImage;
    ULONG flashBytes = ModuleSerialFlash::kDefaultBytes;
    // Reads (0x46) go unanswered once this many bytes have been read since
    // the last 0x3B.
    std::optional<ULONG> readLimit;
    // Above this baud (0: none) the module's UART loses every byte: a
    // module that switches to 115200 but is reachable only at 57600.
    ULONG highestBaud = 0;
    ModuleLoaderUpdateOptions update;
};

// What the module sends for one command: UART bytes, the bulk packets that
// precede them, and how much later than usual.
struct ModuleOutput {
    std::vector<UCHAR> bytes;
    std::vector<std::vector<UCHAR>> strayPackets;
    sim::Duration extraDelay{0};
};

class DisplayModule {
public:
    explicit DisplayModule(DisplayModuleOptions options = {});

    // The loader's baud right after a restart, by clock selector.
    static ULONG InitialBaudFor(ULONG clockSelector);
    // The baud a 0x34 divisor selects with this clock; none for an unknown one.
    static std::optional<ULONG> BaudForDivisor(ULONG divisor, ULONG clockSelector);

    // The bridge's control lines: the first holds the module in its loader,
    // the second restarts it when released.
    void setLoaderLine(bool asserted);
    void setResetLine(bool asserted);
    bool inLoader() const { return state_ == State::Loader; }
    // The module's current baud (0: lost, after an unknown divisor).
    ULONG baud() const { return baud_; }

    // UART bytes sent at `baud`: what the module answers, one output per
    // answered command. Bytes at another baud than the module's are lost.
    std::vector<ModuleOutput> receive(std::span<const UCHAR> bytes, ULONG baud);

    void addFault(ModuleAnswerFault fault);
    void clearFaults();

    const std::vector<ModuleCommandRecord>& commands() const { return commands_; }
    void clearRecord() { commands_.clear(); }
    ULONG crcErrors() const { return crcErrors_; }
    ULONG position() const { return position_; }

    const ModuleLoaderUpdateState& loaderUpdate() const { return update_.state(); }
    // Bytes 0x45 has programmed above the store, since power-up.
    ULONG64 firmwareBytesProgrammed() const { return firmwareBytes_; }

    ModuleSerialFlash& flash() { return flash_; }
    const ModuleSerialFlash& flash() const { return flash_; }

private:
    enum class State { Running, Reset, Loader };
    struct ArmedFault {
        ModuleAnswerFault fault;
        std::uint64_t seen = 0;
    };

    void restart();
    std::optional<ModuleOutput> command(UCHAR code, std::span<const UCHAR> payload);
    std::vector<UCHAR> carryOut(UCHAR code, std::span<const UCHAR> payload, bool& answered);
    const ModuleAnswerFault* faultFor(UCHAR code);

    const DisplayModuleOptions options_;
    ModuleSerialFlash flash_;
    ModuleLoaderUpdate update_;
    State state_ = State::Running;
    bool loaderLine_ = false;
    ULONG baud_ = 0;
    std::vector<UCHAR> frame_;  // a frame being received, from its 0x71
    ULONG position_ = 0;
    ULONG readSincePosition_ = 0;
    std::vector<ArmedFault> faults_;
    std::vector<ModuleCommandRecord> commands_;
    ULONG crcErrors_ = 0;
    ULONG64 firmwareBytes_ = 0;
};

}  // namespace devices
