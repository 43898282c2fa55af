// How the classic controller's memory takes the data of its write frames,
// and how long it takes: flash is erased a row at a time (a write that
// starts a row erases it first) and programmed a write block at a time,
// programming only clearing bits (new = old AND data), as NOR flash does;
// EEPROM is written byte by byte. The bootloader reads no frame while it
// programs: a frame that arrives meanwhile is lost.
//
// Knobs: frames refused at an address and above (answered with an error
// status, nothing written), frames taken short (the OUT transfer ends
// after a number of bytes; only the data inside them is written), and the
// timing itself, which can exceed the host's budgets.
//
// Thread-safe; nothing here blocks: durations are what the device answers
// with, in virtual time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/time.h"

namespace devices {

class ClassicBootloaderDevice;

struct ClassicFlashTiming {
    ULONG writeBlockBytes = 8;   // what one programming step writes
    ULONG rowBytes = 64;         // what one erase clears
    sim::Duration programBlock = std::chrono::microseconds(800);
    sim::Duration eraseRow = std::chrono::milliseconds(2);
    sim::Duration eepromByte = std::chrono::milliseconds(4);
};

// The time a bulk transfer of `bytes` takes on the bus: whole packets of
// `maxPacket`, each with its token, handshake and framing, at full speed
// (12 Mbit/s) or high speed (480 Mbit/s).
sim::Duration BulkTransferTime(size_t bytes, ULONG maxPacket, bool highSpeed);

class ClassicFlashProgramming {
public:
    // The frame status of a write the flash refused.
    static constexpr UCHAR kWriteRefused = 0x21;

    struct Outcome {
        bool written = true;       // false: refused, nothing written
        sim::Duration busy{0};     // programming (and erase) time
    };

    void setTiming(ClassicFlashTiming timing);
    ClassicFlashTiming timing() const;

    // Write frames to `address` and above are refused, `times` times (0:
    // every time from now on).
    void refuseWritesFrom(USHORT address, std::uint64_t times = 0);
    // The write frame to `address` is taken only up to `frameBytes` bytes.
    void takeShort(USHORT address, ULONG frameBytes);
    void clearFaults();

    // How many bytes of a frame to `address` of `length` bytes the device takes.
    ULONG frameBytesTaken(USHORT address, ULONG length) const;

    // Programs `data` at `address` into `device`'s memory (flash rules).
    Outcome writeFlash(ClassicBootloaderDevice& device, USHORT address, std::span<const UCHAR> data);
    // Writes `data` at `address` (EEPROM: byte by byte, no erase).
    Outcome writeEeprom(ClassicBootloaderDevice& device, USHORT address, std::span<const UCHAR> data);

    // Whether the device is still programming at `now` (frames are lost
    // then), and marks it busy until `until`.
    bool busyAt(sim::Time now) const;
    void busyUntil(sim::Time until);

    // Rows erased, blocks programmed and EEPROM bytes written so far.
    std::uint64_t rowsErased() const;
    std::uint64_t blocksProgrammed() const;
    std::uint64_t eepromBytesWritten() const;

private:
    bool refused(USHORT address);

    mutable std::mutex mutex_;
    ClassicFlashTiming timing_;
    std::optional<USHORT> refuseFrom_;
    std::uint64_t refuseTimes_ = 0;
    std::uint64_t refusals_ = 0;
    std::optional<USHORT> shortAddress_;
    ULONG shortFrameBytes_ = 0;
    sim::Time busyUntil_{0};
    std::uint64_t rowsErased_ = 0;
    std::uint64_t blocksProgrammed_ = 0;
    std::uint64_t eepromBytesWritten_ = 0;
};

}  // namespace devices
