// A controller with the classic bootloader: command frames on bulk OUT
// (0xFF, code, two address or count bytes, data) answered with one packet
// on bulk IN (status, a reserved byte, a 16-bit value, data). Flash, EEPROM
// and the third space share one 16-bit memory map. The status byte is 0x20
// while the device is in its bootloader; the application answers 0x00.
#pragma once

#include <array>
#include <atomic>

#include "devices/bootloader_answer_faults.h"
#include "devices/classic_flash_programming.h"
#include "devices/generic_bulk_device.h"

namespace devices {

struct ClassicBootloaderOptions {
    GenericBulkOptions bus = [] {
        GenericBulkOptions o;
        o.bcdUSB = 0x0110;  // full speed: 64-byte bulk packets
        return o;
    }();
    // Bytes of every answer packet.
    ULONG answerLength = 12;
    // Bytes one flash-write frame writes, from frame byte 4.
    ULONG flashWriteBlock = 8;
    // The EEPROM-write frame carries only the low byte of the address: the
    // high byte is this base's.
    USHORT eepromBase = 0xF000;
    ULONG eepromAddressUnit = 1;
    USHORT bootloaderVersion = 0x0105;
    USHORT bootloaderPid = 0x1234;
    bool startInBootloader = false;
};

class ClassicBootloaderDevice : public GenericBulkDevice {
public:
    static constexpr UCHAR kEnter = 0x38;
    static constexpr UCHAR kWriteFlash = 0x39;
    static constexpr UCHAR kWriteEeprom = 0x3A;
    static constexpr UCHAR kExit = 0x3B;
    static constexpr UCHAR kReadMemory = 0x3C;
    static constexpr UCHAR kBootloaderVersion = 0x3D;
    static constexpr UCHAR kAccepted = 0x20;
    static constexpr UCHAR kApplicationStatus = 0x00;

    explicit ClassicBootloaderDevice(ClassicBootloaderOptions options = {});

    const ClassicBootloaderOptions& bootloaderOptions() const { return options_; }
    bool inBootloader() const { return inBootloader_.load(); }
    void setInBootloader(bool in) { inBootloader_ = in; }

    // The memory map.
    void poke(USHORT address, std::span<const UCHAR> bytes);
    std::vector<UCHAR> peek(USHORT address, size_t length) const;

    // The command byte of every frame the host sent, in order.
    std::vector<UCHAR> commands() const;
    // The frames the host sent, whole.
    std::vector<std::vector<UCHAR>> frames() const { return outData(kBulkOut); }

    AnswerFaults& answerFaults() { return faults_; }
    // How write frames program the memory, and how long that takes.
    ClassicFlashProgramming& flashProgramming() { return programming_; }
    // Sends the answers the faults held back (late answers).
    void releaseHeldAnswers();
    // The time a transfer of `bytes` takes on a bulk pipe of this device
    // (what a frame on bulk OUT costs it).
    sim::Duration frameTime(size_t bytes) const;

protected:
    Reply onOut(UCHAR endpoint, std::span<const UCHAR> bytes) override;

private:
    // `busy`: how long the device programs before it answers.
    std::vector<UCHAR> answerTo(std::span<const UCHAR> frame, sim::Duration& busy);
    std::vector<UCHAR> answer(UCHAR status, USHORT value) const;

    const ClassicBootloaderOptions options_;
    std::atomic<bool> inBootloader_;
    mutable std::mutex memoryMutex_;
    std::array<UCHAR, 0x10000> memory_{};
    AnswerFaults faults_;
    ClassicFlashProgramming programming_;
};

}  // namespace devices
