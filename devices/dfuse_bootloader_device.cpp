/*
 * Simulates a DFU 1.1 bootloader with address-pointer, erase and read-unprotect commands on one
 * interface of four alternate settings. All DFU class requests reach dfuRequest, which drives a
 * state machine kept under chipMutex_: DNLOAD only stores a pending block, and the next GETSTATUS
 * executes it, as a command for block 0 or as a write at the address pointer for blocks 2 and up,
 * then reports busy for busyPolls_ polls before going idle. A zero-length DNLOAD arms a leave,
 * taken on GETSTATUS or a port reset, which re-enumerates as the application model or disconnects.
 * Scripted GETSTATUS answers can override single polls.
 */
#include "devices/dfuse_bootloader_device.h"

#include <algorithm>

namespace devices {
namespace {

// DFU 1.1 requests, states and status codes as the chip knows them.
constexpr UCHAR kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6;
constexpr UCHAR kDfuIdle = 2, kDnloadSync = 3, kDnBusy = 4, kDnloadIdle = 5, kManifestSync = 6, kManifest = 7,
                kManifestWaitReset = 8, kUploadIdle = 9, kDfuError = 10;
constexpr UCHAR kOk = 0x00, kErrTarget = 0x01, kErrAddress = 0x08, kErrStalledPkt = 0x0F;

constexpr UCHAR kSetAddressPointer = 0x21, kErase = 0x41, kReadUnprotect = 0x92, kGet = 0x00;

const UCHAR kDefaultOptionBytes[16] = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                       0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

// Bytes 1..4 of a command, little-endian: 21 00 08 00 08 gives 0x08000800; callers check the
// command is 5 bytes.
ULONG addressOf(const std::vector<UCHAR>& command) {
    return ULONG(command[1]) | ULONG(command[2]) << 8 | ULONG(command[3]) << 16 | ULONG(command[4]) << 24;
}

DeviceDescription describe(const DfuSeBootloaderOptions& options) {
    DeviceIdentity identity;
    identity.idVendor = DfuSeBootloaderDevice::kVendorId;
    identity.idProduct = DfuSeBootloaderDevice::kProductId;
    identity.bcdDevice = 0x2200;
    identity.bcdUSB = 0x0200;
    identity.maxPacketSize0 = 64;
    identity.iManufacturer = 1;
    identity.iProduct = 2;
    identity.iSerialNumber = 3;
    DeviceDescription description;
    description.device = makeDeviceDescriptor(identity);
    description.strings[1] = u"STMicroelectronics";
    description.strings[2] = u"STM32  BOOTLOADER";
    description.strings[3] = options.serialString;

    InterfaceDescription dfu;
    dfu.number = options.interfaceNumber;
    // Alternate settings 0..3 each get string index kFirstSegmentString + alternate, filled from
    // segmentStrings[alternate], so four segment strings are needed.
    for (UCHAR alternate = 0; alternate < 4; ++alternate) {
        AlternateSettingDescription setting;
        setting.alternateSetting = alternate;
        setting.interfaceClass = 0xFE;
        setting.interfaceSubClass = 0x01;
        setting.interfaceProtocol = 0x02;  // DFU mode
        setting.iInterface = UCHAR(DfuSeBootloaderDevice::kFirstSegmentString + alternate);
        description.strings[setting.iInterface] = options.segmentStrings[alternate];
        dfu.alternates.push_back(std::move(setting));
    }
    // The chip sends its functional descriptor after the last setting.
    dfu.alternates.back().classDescriptors.push_back(options.rawFunctional ? *options.rawFunctional
                                                                           : dfuFunctionalDescriptor(options.functional));
    description.configuration.interfaces.push_back(std::move(dfu));
    return description;
}

}  // namespace

// pointer_ starts at the flash base, and the runtime knobs start from the options so the setters
// can change them later.
DfuSeBootloaderDevice::DfuSeBootloaderDevice(DfuSeBootloaderOptions options)
    : UsbDevice(describe(options)),
      options_(std::move(options)),
      readProtected_(options_.readProtected),
      pointer_(options_.flash.base),
      busyPolls_(options_.busyPolls),
      pollTimeoutMs_(options_.pollTimeoutMs),
      leaveTrigger_(options_.leaveTrigger) {
    // Default option bytes and feature bytes are written clipped to their regions' sizes.
    memory_.write(options_.optionBytes.base,
                  std::span<const UCHAR>(kDefaultOptionBytes, std::min<size_t>(16, options_.optionBytes.size)));
    const UCHAR feature[4] = {0x10, 0x04, 0x00, 0x01};
    memory_.write(options_.feature.base, std::span<const UCHAR>(feature, std::min<size_t>(4, options_.feature.size)));
    // One handler takes all seven class requests, DETACH through ABORT, and dfuRequest sorts them.
    for (UCHAR request = kDetach; request <= kAbort; ++request) {
        handle(RequestType::Class, Recipient::Interface, request,
               [this](const usb::Transfer& transfer) { return dfuRequest(transfer); });
    }
}

// --- The chip ---

std::vector<UCHAR> DfuSeBootloaderDevice::readMemory(ULONG address, size_t length) const {
    std::lock_guard lock(chipMutex_);
    return memory_.read(address, length);
}

void DfuSeBootloaderDevice::writeMemory(ULONG address, std::span<const UCHAR> bytes) {
    std::lock_guard lock(chipMutex_);
    memory_.write(address, bytes);
}

bool DfuSeBootloaderDevice::readProtected() const {
    std::lock_guard lock(chipMutex_);
    return readProtected_;
}

void DfuSeBootloaderDevice::setReadProtected(bool value) {
    std::lock_guard lock(chipMutex_);
    readProtected_ = value;
}

UCHAR DfuSeBootloaderDevice::state() const {
    std::lock_guard lock(chipMutex_);
    return state_;
}

UCHAR DfuSeBootloaderDevice::status() const {
    std::lock_guard lock(chipMutex_);
    return status_;
}

ULONG DfuSeBootloaderDevice::addressPointer() const {
    std::lock_guard lock(chipMutex_);
    return pointer_;
}

void DfuSeBootloaderDevice::setState(UCHAR state, UCHAR status) {
    std::lock_guard lock(chipMutex_);
    state_ = state;
    status_ = status;
    // A pending block is dropped, so a forced state never executes a stored download.
    pending_.reset();
}

void DfuSeBootloaderDevice::setBusyPolls(ULONG polls) {
    std::lock_guard lock(chipMutex_);
    busyPolls_ = polls;
}

void DfuSeBootloaderDevice::setPollTimeout(ULONG milliseconds) {
    std::lock_guard lock(chipMutex_);
    pollTimeoutMs_ = milliseconds;
}

void DfuSeBootloaderDevice::setLeaveTrigger(DfuSeBootloaderOptions::LeaveTrigger trigger) {
    std::lock_guard lock(chipMutex_);
    leaveTrigger_ = trigger;
}

void DfuSeBootloaderDevice::scriptGetStatus(std::vector<std::optional<DfuSeStatusAnswer>> answers) {
    std::lock_guard lock(chipMutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
}

void DfuSeBootloaderDevice::setClearStatusIneffective(bool value) {
    std::lock_guard lock(chipMutex_);
    clearStatusIneffective_ = value;
}

std::vector<std::vector<UCHAR>> DfuSeBootloaderDevice::executedCommands() const {
    std::lock_guard lock(chipMutex_);
    return executed_;
}

size_t DfuSeBootloaderDevice::leaves() const {
    std::lock_guard lock(chipMutex_);
    return leaves_;
}

size_t DfuSeBootloaderDevice::resets() const {
    std::lock_guard lock(chipMutex_);
    return resets_;
}

// --- Power and the bus ---

void DfuSeBootloaderDevice::attached(usb::HostPort& port) {
    UsbDevice::attached(port);
    std::lock_guard lock(chipMutex_);
    // A port cycle brings the chip back through here: an armed leave counts
    // as taken (the chip restarts).
    if (leaveArmed_) ++leaves_;
    // freshLocked needs chipMutex_ held; it returns to dfuIDLE with the pointer at the flash base
    // and no leave armed.
    freshLocked();
}

// With no reply to chain onto, an armed leave re-enumerates or disconnects at once.
void DfuSeBootloaderDevice::onPortReset() { (void)leaveIfArmed(nullptr); }

void DfuSeBootloaderDevice::freshLocked() {
    state_ = kDfuIdle;
    status_ = kOk;
    pointer_ = options_.flash.base;
    pending_.reset();
    busyLeft_ = 0;
    leaveArmed_ = false;
}

bool DfuSeBootloaderDevice::leaveIfArmed(Reply* reply) {
    std::shared_ptr<usb::DeviceModel> application;
    {
        std::lock_guard lock(chipMutex_);
        if (!leaveArmed_) return false;
        leaveArmed_ = false;
        ++leaves_;
    }
    // chipMutex_ is released first; the application factory and the bus actions run outside it.
    if (options_.application) application = options_.application();
    // With a reply, the re-enumeration or disconnect is chained after it, so the host still gets
    // its answer.
    if (reply != nullptr) {
        *reply = application ? std::move(*reply).thenReenumerate(application) : std::move(*reply).thenDisconnect();
    } else if (application) {
        reenumerate(application);
    } else {
        disconnect();
    }
    return true;
}

// --- Requests ---

Reply DfuSeBootloaderDevice::dfuRequest(const usb::Transfer& transfer) {
    if (transfer.setup.wIndex != options_.interfaceNumber) return Reply::stall();
    switch (transfer.setup.bRequest) {
        case kDetach:
            return Reply::ok();
        case kDnload:
            return download(transfer);
        case kUpload:
            return upload(transfer);
        case kGetStatus:
            return getStatus();
        case kClrStatus: {
            std::lock_guard lock(chipMutex_);
            // CLRSTATUS leaves dfuERROR only when not made ineffective; in any other state it
            // changes nothing.
            if (state_ == kDfuError && !clearStatusIneffective_) {
                state_ = kDfuIdle;
                status_ = kOk;
            }
            return Reply::ok();
        }
        case kGetState: {
            std::lock_guard lock(chipMutex_);
            return Reply::data({state_});
        }
        case kAbort: {
            std::lock_guard lock(chipMutex_);
            // ABORT does nothing in dfuERROR, which only CLRSTATUS clears; elsewhere it drops the
            // pending block, the busy count and an armed leave.
            if (state_ != kDfuError) {
                state_ = kDfuIdle;
                pending_.reset();
                busyLeft_ = 0;
                leaveArmed_ = false;
            }
            return Reply::ok();
        }
        default:
            return Reply::stall();
    }
}

// The request stalls and the state turns to dfuERROR, so the reason shows in the next GETSTATUS.
Reply DfuSeBootloaderDevice::failLocked(UCHAR status) {
    state_ = kDfuError;
    status_ = status;
    pending_.reset();
    return Reply::stall();
}

Reply DfuSeBootloaderDevice::download(const usb::Transfer& transfer) {
    std::lock_guard lock(chipMutex_);
    // A second DNLOAD before the GETSTATUS that executes the first finds dnload-SYNC and fails.
    if (state_ != kDfuIdle && state_ != kDnloadIdle) return failLocked(kErrStalledPkt);
    if (transfer.setup.wLength == 0) {
        // The end of a download: the request to leave DFU.
        state_ = kManifestSync;
        leaveArmed_ = true;
        return Reply::ok();
    }
    // Nothing is written here; wValue is the block number and the data waits for GETSTATUS.
    pending_ = Pending{transfer.setup.wValue, transfer.out};
    state_ = kDnloadSync;
    return Reply::ok();
}

bool DfuSeBootloaderDevice::inAnyRegion(ULONG address, ULONG length) const {
    return options_.flash.contains(address, length) || options_.optionBytes.contains(address, length) ||
           options_.oneTimeProgrammable.contains(address, length) || options_.feature.contains(address, length);
}

bool DfuSeBootloaderDevice::readableLocked(ULONG address, ULONG length) const {
    if (!inAnyRegion(address, length)) return false;
    // Read protection hides only flash; option bytes, one-time-programmable and feature areas stay
    // readable.
    return !(readProtected_ && options_.flash.contains(address, length));
}

Reply DfuSeBootloaderDevice::upload(const usb::Transfer& transfer) {
    std::lock_guard lock(chipMutex_);
    if (state_ != kDfuIdle && state_ != kUploadIdle) return failLocked(kErrStalledPkt);
    const USHORT block = transfer.setup.wValue;
    // Block 0 lists the supported commands: get, set address pointer, erase, read unprotect.
    if (block == 0) {
        state_ = kUploadIdle;
        return Reply::data({kGet, kSetAddressPointer, kErase, kReadUnprotect});
    }
    if (block == 1) return failLocked(kErrStalledPkt);
    // Blocks from 2 on are transferSize apart from the pointer: with pointer 0x08000000 and 2048,
    // block 3 reads at 0x08000800; the length is wLength.
    const ULONG address = pointer_ + ULONG(block - 2) * options_.functional.transferSize;
    const ULONG length = transfer.setup.wLength;
    // While protected, any unreadable span reports errTARGET, even outside flash.
    if (!readableLocked(address, length)) return failLocked(readProtected_ ? kErrTarget : kErrAddress);
    state_ = kUploadIdle;
    return Reply::data(memory_.read(address, length));
}

Reply DfuSeBootloaderDevice::statusAnswerLocked(ULONG pollTimeoutMs) const {
    // Six bytes: status, the poll timeout as 24 bits little-endian, state, and string index 0; 100
    // ms gives 64 00 00.
    return Reply::data({status_, UCHAR(pollTimeoutMs), UCHAR(pollTimeoutMs >> 8), UCHAR(pollTimeoutMs >> 16), state_,
                        0});
}

Reply DfuSeBootloaderDevice::getStatus() {
    Reply reply;
    {
        std::lock_guard lock(chipMutex_);
        // Each GETSTATUS takes one scripted entry; an empty entry is used up but falls through to
        // the normal behaviour below.
        if (!script_.empty()) {
            std::optional<DfuSeStatusAnswer> entry = script_.front();
            script_.pop_front();
            if (entry) {
                // A scripted busy still executes a pending block for its memory effects and keeps
                // its follow-up action such as a reset; any other entry drops the pending block
                // unexecuted.
                if (pending_ && entry->state == kDnBusy) {
                    Reply ran = executeLocked();
                    reply.then = ran.then;  // a reset still happens
                }
                pending_.reset();
                state_ = entry->state;
                status_ = entry->status;
                // Setting busyLeft_ lets later unscripted polls count down from a scripted busy.
                busyLeft_ = entry->state == kDnBusy ? busyPolls_ : 0;
                Reply answer = statusAnswerLocked(entry->pollTimeoutMs);
                answer.then = reply.then;
                return answer;
            }
        }
        switch (state_) {
            case kDnloadSync:
                return executeLocked();
            case kDnBusy:
                // With busyPolls_ = 2 the host sees three busy answers, the executing one and two
                // here, then dnload-IDLE with a zero timeout.
                if (busyLeft_ > 0) {
                    --busyLeft_;
                    return statusAnswerLocked(pollTimeoutMs_);
                }
                state_ = kDnloadIdle;
                return statusAnswerLocked(0);
            case kManifestSync:
                // The GetStatus trigger leaves right after this answer; otherwise the chip waits
                // in manifest-wait-reset for a reset or reattach to take the leave.
                if (leaveTrigger_ == DfuSeBootloaderOptions::LeaveTrigger::GetStatus) {
                    state_ = kManifest;
                    reply = statusAnswerLocked(0);
                    break;
                }
                state_ = kManifestWaitReset;
                return statusAnswerLocked(0);
            default:
                return statusAnswerLocked(0);
        }
    }
    (void)leaveIfArmed(&reply);
    return reply;
}

Reply DfuSeBootloaderDevice::executeLocked() {
    // pending_ must be set; callers reach here only from dnload-SYNC or a scripted busy with a
    // pending block.
    Pending pending = std::move(*pending_);
    pending_.reset();
    if (pending.block == 0) return executeCommandLocked(pending.data);
    if (pending.block == 1) {
        state_ = kDfuError;
        status_ = kErrStalledPkt;
        return statusAnswerLocked(0);
    }
    return executeWriteLocked(pending.block, pending.data);
}

Reply DfuSeBootloaderDevice::executeCommandLocked(const std::vector<UCHAR>& command) {
    // Every command is recorded, rejected ones too.
    executed_.push_back(command);
    auto reject = [this](UCHAR status) {
        state_ = kDfuError;
        status_ = status;
        return statusAnswerLocked(0);
    };
    auto busy = [this] {
        state_ = kDnBusy;
        status_ = kOk;
        busyLeft_ = busyPolls_;
        return statusAnswerLocked(pollTimeoutMs_);
    };
    const UCHAR code = command[0];
    // While protected only read unprotect is accepted; anything else gets errTARGET.
    if (readProtected_ && code != kReadUnprotect) return reject(kErrTarget);
    if (code == kSetAddressPointer && command.size() == 5) {
        pointer_ = addressOf(command);
        return busy();
    }
    // A lone erase byte clears all of flash; with an address it clears one page.
    if (code == kErase && command.size() == 1) {
        const std::vector<UCHAR> erased(options_.flash.size, 0xFF);
        memory_.write(options_.flash.base, erased);
        return busy();
    }
    if (code == kErase && command.size() == 5) {
        const ULONG address = addressOf(command);
        if (!options_.flash.contains(address)) return reject(kErrTarget);
        // The page is rounded down from the flash base: with base 0x08000000 and 2048-byte pages,
        // 0x08000900 erases from 0x08000800.
        const ULONG page = options_.flash.base + (address - options_.flash.base) / options_.flashPageBytes *
                                                     options_.flashPageBytes;
        const std::vector<UCHAR> erased(options_.flashPageBytes, 0xFF);
        memory_.write(page, erased);
        return busy();
    }
    if (code == kReadUnprotect && command.size() == 1) {
        const std::vector<UCHAR> erased(options_.flash.size, 0xFF);
        memory_.write(options_.flash.base, erased);
        readProtected_ = false;
        ++resets_;
        // Read unprotect wipes flash, drops protection and counts a reset; the busy answer is sent
        // before the device re-enumerates.
        return busy().thenReenumerate();
    }
    // Unknown codes, and known codes of the wrong length, get errSTALLEDPKT.
    return reject(kErrStalledPkt);
}

Reply DfuSeBootloaderDevice::executeWriteLocked(USHORT block, const std::vector<UCHAR>& data) {
    const ULONG address = pointer_ + ULONG(block - 2) * options_.functional.transferSize;
    const ULONG length = ULONG(data.size());
    auto reject = [this](UCHAR status) {
        state_ = kDfuError;
        status_ = status;
        return statusAnswerLocked(0);
    };
    auto busy = [this] {
        state_ = kDnBusy;
        status_ = kOk;
        busyLeft_ = busyPolls_;
        return statusAnswerLocked(pollTimeoutMs_);
    };
    // Option bytes are checked before read protection, so they can be written while protected; the
    // reset re-enumerates after the busy answer.
    if (options_.optionBytes.contains(address, length)) {
        memory_.write(address, data);
        // The new option bytes take effect through a reset.
        ++resets_;
        return busy().thenReenumerate();
    }
    if (options_.flash.contains(address, length) || options_.oneTimeProgrammable.contains(address, length)) {
        // Protection blocks flash writes only; one-time-programmable memory is still programmed.
        if (readProtected_ && options_.flash.contains(address, length)) return reject(kErrTarget);
        // NOR programming only clears bits.
        std::vector<UCHAR> programmed = memory_.read(address, length);
        for (size_t i = 0; i < programmed.size(); ++i) programmed[i] &= data[i];
        memory_.write(address, programmed);
        return busy();
    }
    // A span in no writable region, the feature area included, gets errADDRESS.
    return reject(kErrAddress);
}

}  // namespace devices
