// An ST DfuSe bootloader (USB 0483:DF11) as the chip behaves: one DFU
// interface (its number configurable) with four alternate settings whose
// interface strings describe the memory regions, the DFU functional
// descriptor, the DFU 1.1 state machine with the DfuSe command layer
// (commands are DFU_DNLOAD block 0 and run on the next DFU_GETSTATUS; memory
// is read and written with block numbers 2 and above at the address
// pointer), flash in pages with NOR semantics, a one-time-programmable area,
// 16 option bytes, read protection, and the resets that Read Unprotect and
// option-byte writes cause.
//
// The state machine follows the bootloader's lenient reading of DFU 1.1:
// DFU_ABORT returns every state but dfuERROR to dfuIDLE (only
// DFU_CLRSTATUS leaves dfuERROR) and answers without a stall; DFU_CLRSTATUS
// outside dfuERROR changes nothing; DFU_DNLOAD and DFU_UPLOAD outside their
// states stall and move to dfuERROR (errSTALLEDPKT). A command runs on the
// DFU_GETSTATUS after it, which answers (dfu_OK, bwPollTimeout, dfuDNBUSY);
// then the device stays busy for `busyPolls` more DFU_GETSTATUS requests
// and reaches dfuDNLOAD-IDLE. A rejected command answers (error, dfuERROR).
//
// Memory is addressed by address: on an unprotected chip a read at a flash
// address succeeds whichever alternate setting is selected. A protected
// chip refuses flash reads (stall, dfuERROR errTARGET) and every command but
// Get and Read Unprotect; Read Unprotect erases the flash, clears the
// protection and resets the chip once it has answered the DFU_GETSTATUS
// that runs it. An option-byte write resets the chip the same way. A reset
// chip leaves the bus and comes back as a fresh device (dfuIDLE, pointer at
// the flash), its memory kept.
//
// Leaving DFU: an empty DFU_DNLOAD in dfuIDLE or dfuDNLOAD-IDLE arms the
// leave (dfuMANIFEST-SYNC); the chip leaves on the trigger chosen (a port
// reset or cycle, or the next DFU_GETSTATUS, or never), going off the bus or
// coming back as `application` when one is given. Each leave is counted.
//
// Faults beyond the fault plan's (a request failing at its k-th occurrence,
// disconnect at request k, short answers, SET_INTERFACE stalls): scripted
// DFU_GETSTATUS answers, a DFU_CLRSTATUS that cannot leave dfuERROR, the
// busy count and the poll time-out, and raw descriptors.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/class_descriptors.h"
#include "devices/paged_memory.h"
#include "devices/usb_device.h"

namespace devices {

struct DfuSeRegion {
    ULONG base = 0;
    ULONG size = 0;
    bool contains(ULONG address, ULONG length = 1) const {
        return address >= base && length <= size && address - base <= size - length;
    }
};

struct DfuSeBootloaderOptions {
    UCHAR interfaceNumber = 0;
    // iSerialNumber's text (the ST bootloader's is derived from the chip's
    // unique ID).
    std::u16string serialString = u"FFFFFFFEFFFF";
    // The interface strings of alternate settings 0 (internal flash),
    // 1 (option bytes), 2 (one-time-programmable area) and 3.
    std::array<std::u16string, 4> segmentStrings{
        u"@Internal Flash  /0x08000000/128*0002Kg",
        u"@Option Bytes  /0x1FFFF800/01*016 e",
        u"@OTP Memory /0x1FFF7800/01*512 e",
        u"@Device Feature/0xFFFF0000/01*004 e",
    };
    DfuFunctional functional{};
    // The functional descriptor as sent, instead of the one built from
    // `functional` (a short one, say).
    std::optional<std::vector<UCHAR>> rawFunctional;

    DfuSeRegion flash{0x08000000, 128 * 2048};
    ULONG flashPageBytes = 2048;
    DfuSeRegion optionBytes{0x1FFFF800, 16};
    DfuSeRegion oneTimeProgrammable{0x1FFF7800, 512};
    DfuSeRegion feature{0xFFFF0000, 4};

    bool readProtected = false;
    // bwPollTimeout of the DFU_GETSTATUS that runs a command, and of the
    // busy answers after it.
    ULONG pollTimeoutMs = 25;
    // DFU_GETSTATUS requests after the running one that still answer dfuDNBUSY.
    ULONG busyPolls = 0;

    enum class LeaveTrigger { PortReset, GetStatus, Never };
    LeaveTrigger leaveTrigger = LeaveTrigger::PortReset;
    // What arrives when the chip leaves DFU (null: it just goes off the bus).
    std::function<std::shared_ptr<usb::DeviceModel>()> application;
};

// One DFU_GETSTATUS answer given instead of the machine's own; the device
// takes its status and state (a pending command is dropped unless the state
// given is dfuDNBUSY, when it runs as usual).
struct DfuSeStatusAnswer {
    UCHAR status = 0;
    UCHAR state = 2;
    ULONG pollTimeoutMs = 0;
};

class DfuSeBootloaderDevice : public UsbDevice {
public:
    static constexpr USHORT kVendorId = 0x0483;
    static constexpr USHORT kProductId = 0xDF11;
    static constexpr UCHAR kFirstSegmentString = 4;

    explicit DfuSeBootloaderDevice(DfuSeBootloaderOptions options = {});

    const DfuSeBootloaderOptions& options() const { return options_; }

    // --- The chip ---
    std::vector<UCHAR> readMemory(ULONG address, size_t length) const;
    void writeMemory(ULONG address, std::span<const UCHAR> bytes);
    bool readProtected() const;
    void setReadProtected(bool value);
    UCHAR state() const;
    UCHAR status() const;
    ULONG addressPointer() const;
    // Puts the machine in `state` with `status` (a test's starting point).
    void setState(UCHAR state, UCHAR status = 0);
    void setBusyPolls(ULONG polls);
    void setPollTimeout(ULONG milliseconds);
    void setLeaveTrigger(DfuSeBootloaderOptions::LeaveTrigger trigger);

    // --- Faults ---
    // The next DFU_GETSTATUS requests answer these in order; an empty entry
    // lets the machine answer that one itself.
    void scriptGetStatus(std::vector<std::optional<DfuSeStatusAnswer>> answers);
    // DFU_CLRSTATUS leaves dfuERROR as it is.
    void setClearStatusIneffective(bool value);

    // --- What happened ---
    // Commands the chip ran (block-0 downloads executed), in order.
    std::vector<std::vector<UCHAR>> executedCommands() const;
    size_t leaves() const;
    size_t resets() const;

    void attached(usb::HostPort& port) override;

protected:
    void onPortReset() override;

private:
    Reply dfuRequest(const usb::Transfer& transfer);
    Reply download(const usb::Transfer& transfer);
    Reply upload(const usb::Transfer& transfer);
    Reply getStatus();
    // Runs the pending download; the answer of the DFU_GETSTATUS that runs it.
    Reply executeLocked();
    Reply executeCommandLocked(const std::vector<UCHAR>& command);
    Reply executeWriteLocked(USHORT block, const std::vector<UCHAR>& data);
    Reply statusAnswerLocked(ULONG pollTimeoutMs) const;
    Reply failLocked(UCHAR status);
    // Leaves DFU when the leave is armed; true when it did.
    bool leaveIfArmed(Reply* reply);
    void freshLocked();
    bool readableLocked(ULONG address, ULONG length) const;
    bool inAnyRegion(ULONG address, ULONG length) const;

    const DfuSeBootloaderOptions options_;
    mutable std::mutex chipMutex_;
    PagedMemory memory_;
    bool readProtected_;
    UCHAR state_ = 2;
    UCHAR status_ = 0;
    ULONG pointer_;
    struct Pending {
        USHORT block;
        std::vector<UCHAR> data;
    };
    std::optional<Pending> pending_;
    ULONG busyLeft_ = 0;
    ULONG busyPolls_;
    ULONG pollTimeoutMs_;
    DfuSeBootloaderOptions::LeaveTrigger leaveTrigger_;
    bool leaveArmed_ = false;
    std::deque<std::optional<DfuSeStatusAnswer>> script_;
    bool clearStatusIneffective_ = false;
    std::vector<std::vector<UCHAR>> executed_;
    size_t leaves_ = 0;
    size_t resets_ = 0;
};

}  // namespace devices
