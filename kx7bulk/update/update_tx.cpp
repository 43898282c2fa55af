/*
 * Runs a firmware update on a second-family device. UpdateDeviceFirmwareTX refuses a device
 * without the extended record, raises the firmware-operation counter only in bulk mode 0, and
 * sends the unlock request. Under the stream hold it selects the processor, copies its fields to
 * the top level and runs TxUpdate. Afterwards it stops the capture, releases the processor and
 * restores the previous processor's fields, then sends the finish command, logs, counts and lowers
 * the counter. TxUpdate checks the file, reads the device's memory image and runs write passes
 * through RunWritePass's callbacks. It re-reads the image to verify and retries within one shared
 * budget.
 */
#include "kx7bulk/update/update_tx.h"

#include <algorithm>
#include <cstring>

#include "kx7bulk/update/block_scan.h"
#include "kx7bulk/transport/bulk_transport.h"
#include "kx7bulk/transport/capture_read.h"
#include "kx7bulk/update/firmware_file.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/memory/memory_image_read.h"
#include "kx7bulk/commands/processor_selection.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/update/tx_update_results.h"
#include "kx7bulk/update/update_tx_rules.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "kx7bulk/update/write_echo_check.h"
#include "kx7bulk/update/write_pass.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kSetAddressTimeoutMs = 1000;
inline constexpr ULONG kRequestTimeoutMs = 500;
inline constexpr ULONG kCommitPauseMs = 100;
// One budget for the whole update: echo mismatches and failed
// verifications together.
inline constexpr ULONG kRetryBudget = 3;
// The memory image size of a code 6 device found to have 64 KB.
inline constexpr ULONG kSmallDeviceImage = 0x10000;
// The payload begins after this many header bytes of the file.
inline constexpr ULONG kFileHeaderBytes = 128;

void pause(ULONG ms) {
    LARGE_INTEGER delay;
    delay.QuadPart = -10'000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// The top-level capability fields an update of `processor` reads, copied
// from that processor's entry (and back from the previous one's at the end).
// Called with the stream mutex held, which is the lock the readers of these
// fields outside the sequential queue take (the erase, the section write
// through its flash-operation hold, the memory-image read); every other
// reader is a control code of the sequential queue, which runs one request
// at a time with the update. On a device with extra processors (the only
// one this runs for) the caller-context block write reads the processor
// entries instead, which nothing writes, so no further lock is due.
void loadProcessorFields(PFDO_DATA fdo, ULONG processor) {
    EXTENDED_DEVICE_CAPS* ext = fdo->caps.extendedCaps;
    // Nothing is copied without the extended record or for an index past the table.
    if (ext == nullptr || processor >= kMcuCapsEntries) return;
    const MCU_CAPS_ENTRY& entry = ext->mcu[processor];
    ext->upperRegionPresent = entry.upperRegionPresent;
    ext->upperRegionExcluded = entry.upperRegionExcluded;
    ext->upperRegionPages = entry.upperRegionPages;
    ext->upperPageSize = entry.upperPageSize;
    ext->flashBlockSize = entry.flashBlockSize;
    ext->addressExtensionByte = entry.addressExtensionByte;
    ext->echoAddressOffset = entry.echoAddressOffset;
    ext->streamLength32 = entry.streamLength32;
    ext->packetTimeout = entry.packetTimeout;
    fdo->caps.flashStartAddress = entry.flashStartAddress;
    fdo->caps.appStartAddress = entry.appStartAddress;
    fdo->caps.flashEndAddress = entry.flashEndAddress;
    fdo->caps.bootloaderVersion = entry.bootloaderVersion;
}

class TxUpdate final : private WritePassSteps {
public:
    TxUpdate(WDFDEVICE device, const UPDATE_REQUEST& request, ULONG processor, PULONG result)
        : device_(device), fdo_(FdoGetData(device)), request_(request), processor_(processor), result_(result) {
        compareOnly_ = request_.compareOnly != 0;
        // The NUL is written into the copy so the name is terminated within its array.
        request_.fileName[kUpdateFileNameTerminator] = 0;
    }
    ~TxUpdate() {
        // Both buffers are freed with the firmware tag on every exit from run, including failures.
        if (image_ != nullptr) ExFreePoolWithTag(image_, kFirmwareBufferTag);
        if (file_ != nullptr) ExFreePoolWithTag(file_, kFirmwareBufferTag);
    }
    TxUpdate(const TxUpdate&) = delete;
    TxUpdate& operator=(const TxUpdate&) = delete;

    // Steps from the processor's fields to the verified image; the caller
    // holds the stream mutex and has selected the processor.
    NTSTATUS run();
    bool finishDue() const { return finishDue_; }
    bool finishedOnly() const { return finishedOnly_; }
    bool compareOnly() const { return compareOnly_; }
    ULONG bytesWritten() const { return bytesWritten_; }

private:
    // Records the result code and passes the status through, so each refusal is a single return.
    NTSTATUS fail(ULONG result, NTSTATUS status) {
        *result_ = result;
        return status;
    }
    NTSTATUS checkFile();
    NTSTATUS readImage(ULONG failureResult);
    NTSTATUS writePass();
    // The pass's steps on the device.
    ULONG checkEchoes() override;
    // A mismatch the echo check reported: the pass goes on from the block
    // that holds it, within the budget.
    NTSTATUS restartAt(ULONG dataAddress) override;
    bool atEnd() const override { return offset_ >= payloadLength_; }
    NTSTATUS scanNextRun(BLOCK_RUN* run) override;
    NTSTATUS sendRun(const BLOCK_RUN& run) override;
    bool imageMatchesPayload() const;
    const UCHAR* payload() const { return file_ + kFileHeaderBytes; }

    WDFDEVICE device_;
    PFDO_DATA fdo_;
    UPDATE_REQUEST request_;
    ULONG processor_;
    PULONG result_;
    bool compareOnly_ = false;
    bool finishDue_ = false;
    bool finishedOnly_ = false;

    TX_FLASH_VIEW view_{};
    PUCHAR file_ = nullptr;
    ULONG fileLength_ = 0;
    ULONG payloadLength_ = 0;
    firmware::FIRMWARE_FILE_HEADER header_{};
    ULONG imageType_ = 0;
    ULONG extraAllowance_ = 0;
    PUCHAR image_ = nullptr;
    ULONG imageSize_ = 0;

    // One counter for echo restarts and failed verifications alike, so together they get
    // kRetryBudget tries.
    ULONG retries_ = 0;
    ULONG bytesWritten_ = 0;
    ULONG address_ = 0;
    ULONG offset_ = 0;
    BLOCK_SCAN_INPUT scan_{};
    ULONG echoes_ = 0;
};

NTSTATUS TxUpdate::checkFile() {
    // The reader is handed result_, so a refusal it makes lands in the caller's result.
    NTSTATUS status = ReadBulkFile(&fdo_->caps, request_.fileName, &file_, &fileLength_, result_);
    if (!NT_SUCCESS(status)) return status;
    // A file of exactly 128 bytes has a header and no payload, and is refused.
    if (fileLength_ <= kFileHeaderBytes) return fail(tx_result::kBadLength, STATUS_INVALID_PARAMETER);
    BOOLEAN recognised = FALSE;
    status = ParseBulkFile(&fdo_->caps, file_, fileLength_, &header_, &recognised, result_);
    if (!NT_SUCCESS(status)) return status;
    payloadLength_ = fileLength_ - kFileHeaderBytes;

    // The checks run in a fixed order and the first refusal wins: classification, minimum version
    // (application images only), version rules, header match, CRC, then payload size.
    ULONG refusal = ClassifyTxImage(view_, header_.startAddress, payloadLength_, &imageType_);
    if (refusal == 0 && imageType_ == kImageApplication && header_.imageVersion < header_.minimumVersion) {
        refusal = tx_result::kImageTooOld;
    }
    if (refusal == 0) {
        refusal = CheckTxVersionRules(fdo_->caps.productCode, view_.bootloaderVersion, imageType_,
                                      header_.imageVersion, fdo_->parameters.sectorSize, &extraAllowance_);
    }
    if (refusal == 0) {
        // A product without the module record matches with revision 0.
        const ULONG revision = fdo_->caps.btModuleCaps != nullptr ? fdo_->caps.btModuleCaps->moduleHardwareRevision : 0;
        refusal = MatchTxHeader(fdo_->caps.productCode, header_, imageType_, processor_, revision);
    }
    if (refusal != 0) return fail(refusal, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(CheckCRC(file_, fileLength_))) return fail(tx_result::kChecksumWrong, STATUS_INVALID_PARAMETER);
    refusal = CheckTxPayload(view_, imageType_, payloadLength_, extraAllowance_);
    // Only a bad length is an invalid parameter; every other payload refusal is
    // STATUS_UNSUCCESSFUL.
    if (refusal == tx_result::kBadLength) return fail(refusal, STATUS_INVALID_PARAMETER);
    if (refusal != 0) return fail(refusal, STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}

NTSTATUS TxUpdate::readImage(ULONG failureResult) {
    // The previous image is dropped, so a verification compares against a fresh read.
    if (image_ != nullptr) {
        ExFreePoolWithTag(image_, kFirmwareBufferTag);
        image_ = nullptr;
    }
    imageSize_ = 0;
    BOOLEAN answeredWithId5 = FALSE;
    NTSTATUS status = ReadLumoDeviceMemorySpace(device_, processor_, FALSE, FALSE, &image_, &imageSize_, nullptr,
                                                &answeredWithId5);
    // A device found to have 64 KB changed its record during the read.
    view_ = FlashViewFor(fdo_, processor_);
    if (!NT_SUCCESS(status)) return fail(failureResult, status);
    if (image_ == nullptr || answeredWithId5) return fail(failureResult, STATUS_UNSUCCESSFUL);
    // Example: flash 0 to 0x3FFFF with an upper region of 0x800 expects 0x40800 bytes.
    ULONG expected = view_.flashEndAddress - view_.flashStartAddress + 1 + view_.upperRegionSize;
    // A code 6 device that returns 64 KB accepts only a bootloader-only image. It then expects
    // 0x10000 minus the flash start, for example 0x10000 from address 0.
    if (fdo_->caps.productCode == 6 && imageSize_ == kSmallDeviceImage) {
        if (imageType_ != kImageBootloaderOnly) return fail(tx_result::kSmallDeviceNeedsBootloaderImage, STATUS_UNSUCCESSFUL);
        expected = kSmallDeviceImage - view_.flashStartAddress;
    }
    if (imageSize_ != expected) return fail(failureResult, STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}

NTSTATUS TxUpdate::restartAt(ULONG dataAddress) {
    // The budget is checked first, so the fourth restart or verification failure ends the update.
    if (++retries_ > kRetryBudget) return fail(tx_result::kEchoStillDiffers, STATUS_UNSUCCESSFUL);
    // From the start of the block that holds the mismatch: the device
    // programs whole blocks.
    const ULONG imageStart = header_.startAddress;
    // The offset is clamped to the payload, then rounded down to a block. Example: start 0x8000,
    // mismatch at 0x9234, block 0x800 gives offset 0x1234, then 0x1000, so the pass resumes at
    // 0x9000.
    const ULONG offset = std::min(dataAddress - imageStart, payloadLength_);
    offset_ = offset - offset % view_.flashBlockSize;
    address_ = imageStart + offset_;
    // Queued echoes are discarded so none from before the restart is compared with the resent
    // data.
    FlushPartialCheckQueue(device_);
    return STATUS_SUCCESS;
}

NTSTATUS TxUpdate::sendRun(const BLOCK_RUN& run) {
    // Compare-only counts what would be written and sends nothing.
    if (compareOnly_) {
        bytesWritten_ += run.length;
        return STATUS_SUCCESS;
    }
    // A run ending in a partial block: refused before the device is asked
    // to open a run.
    if (ULONGLONG(run.startOffset) + run.length > payloadLength_) {
        // Refused before the set-address request, so no run is left open on the device.
        return fail(tx_result::kRunPastPayload, STATUS_INVALID_PARAMETER);
    }
    const BOOLEAN wide = view_.streamLength32 || view_.addressExtensionByte;
    NTSTATUS status = FirmwareSendVendorRequest(device_, 0, kVendorFlashRunStart, USHORT(run.startAddress),
                                                HighAddressWord(run.startAddress, wide), kSetAddressTimeoutMs,
                                                nullptr, 0);
    if (!NT_SUCCESS(status)) return fail(tx_result::kSetAddressFailed, status);
    // Example: 0x1000 bytes in 64-byte packets at 35 ms each give a 2240 ms timeout.
    const ULONG timeoutMs = (run.length / view_.bulkOutMaxPacket) * view_.packetTimeoutMs;
    ULONG sent = 0;
    status = FirmwareSendBulk(device_, payload() + run.startOffset, run.length, timeoutMs, 1, &sent);
    if (!NT_SUCCESS(status)) return fail(tx_result::kRunSendFailed, status);
    // A run the device took short is a failed run: not counted as written
    // and not committed, as a failed transfer.
    if (sent != run.length) return fail(tx_result::kRunSendFailed, STATUS_UNSUCCESSFUL);
    pause(kCommitPauseMs);
    // Counted once the full run was sent, before the commit; a failed commit still fails the
    // update.
    bytesWritten_ += run.length;
    status = FirmwareSendVendorRequest(device_, 0, kVendorFlashRunEnd, 0, 0, kRequestTimeoutMs, nullptr, 0);
    if (!NT_SUCCESS(status)) return fail(tx_result::kCommitFailed, status);
    return STATUS_SUCCESS;
}

ULONG TxUpdate::checkEchoes() {
    // Unlike the block write, this passes the payload, so the echoes are compared with it as they
    // are counted.
    return RunningPartialCheck(device_, processor_, imageType_, payload(), payloadLength_, &echoes_);
}

NTSTATUS TxUpdate::scanNextRun(BLOCK_RUN* run) {
    // Any scan failure is reported as the compare-out-of-range result.
    if (!NT_SUCCESS(ScanNextRun(device_, scan_, &address_, &offset_, run))) {
        return fail(tx_result::kCompareOutOfRange, STATUS_UNSUCCESSFUL);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TxUpdate::writePass() {
    // The capture runs for the whole pass and is stopped and flushed whatever status the pass
    // returns.
    StartCapture(fdo_, view_.captureId4, 0);
    address_ = header_.startAddress;
    offset_ = 0;
    scan_ = {};
    scan_.image = image_;
    scan_.imageSize = imageSize_;
    scan_.imageBase = view_.flashStartAddress;
    scan_.payload = payload();
    scan_.payloadLength = payloadLength_;
    scan_.blockSize = view_.flashBlockSize;
    // The compare window reaches past the flash's end by the allowance the version rules gave.
    scan_.lastComparedAddress = view_.flashEndAddress + extraAllowance_;
    scan_.extraLength = extraAllowance_;
    echoes_ = 0;
    const NTSTATUS status = RunWritePass(*this);
    StopCapture(fdo_);
    FlushPartialCheckQueue(device_);
    return status;
}

// Only the bytes both hold: an image shorter than the payload's reach (the
// allowance past the flash's end) is compared as far as it goes.
bool TxUpdate::imageMatchesPayload() const {
    // A payload starting beyond the image has nothing to compare, which counts as a match.
    const ULONG imageOffset = header_.startAddress - view_.flashStartAddress;
    if (imageOffset >= imageSize_) return true;
    // Example: image 0x40000 bytes and payload at offset 0x3F000 with 0x2000 bytes compares 0x1000
    // bytes.
    const ULONG length = std::min(payloadLength_, imageSize_ - imageOffset);
    return std::memcmp(image_ + imageOffset, payload(), length) == 0;
}

NTSTATUS TxUpdate::run() {
    view_ = FlashViewFor(fdo_, processor_);
    // A product without a block size is refused before the file is read. The result is then preset
    // to 0 for compare-only, else to success.
    if (view_.flashBlockSize == 0) return fail(tx_result::kNoBlockSize, STATUS_INVALID_DEVICE_REQUEST);
    *result_ = compareOnly_ ? 0 : tx_result::kSuccess;
    NTSTATUS status = checkFile();
    if (!NT_SUCCESS(status)) return status;

    // extendedCaps was checked non-null by the caller. Compare-only skips the finish-command
    // handling.
    if (fdo_->caps.extendedCaps->finishCommandSupported && !compareOnly_) {
        const BOOLEAN eepromFlag = fdo_->caps.eepromUpdateFlag;
        // A finish-only request sends the finish only when the EEPROM flag is clear, ignores its
        // status and succeeds without reading or writing flash.
        if (request_.finishOnly == 1) {
            if (!eepromFlag) {
                FirmwareSendVendorRequest(device_, 0, kVendorFinish, 0, 0, kRequestTimeoutMs, nullptr, 0);
            }
            finishedOnly_ = true;
            return STATUS_SUCCESS;
        }
        if (!eepromFlag) return fail(tx_result::kFinishWithoutEepromFlag, STATUS_UNSUCCESSFUL);
        finishDue_ = true;
    }

    // The first image is the baseline against which the first pass picks what to write.
    status = readImage(tx_result::kMemoryReadFailed);
    if (!NT_SUCCESS(status)) return status;
    for (;;) {
        status = writePass();
        // Stops after a failed pass, a compare-only pass, or a pass that wrote nothing because the
        // device already matched.
        if (!NT_SUCCESS(status) || compareOnly_ || bytesWritten_ == 0) return status;
        status = readImage(tx_result::kVerifyReadFailed);
        if (!NT_SUCCESS(status)) return status;
        if (imageMatchesPayload()) break;
        // A verification that still differs runs another full pass from the start, drawing on the
        // same budget as echo restarts.
        if (++retries_ > kRetryBudget) return fail(tx_result::kVerifyStillDiffers, STATUS_UNSUCCESSFUL);
    }
    // Processor 0's version goes into the top-level field. With extra processors the processor's
    // own entry is updated too.
    if (processor_ == 0) fdo_->caps.firmwareVersion = header_.imageVersion;
    if (fdo_->caps.extraMcuCount != 0 && processor_ < kMcuCapsEntries) {
        fdo_->caps.extendedCaps->mcu[processor_].firmwareVersion = header_.imageVersion;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS UpdateDeviceFirmwareTX(WDFDEVICE device, const UPDATE_REQUEST* request, ULONG processor, PULONG result) {
    PFDO_DATA fdo = FdoGetData(device);
    // A second-family update reads the extended record throughout; a device
    // whose start never built it cannot be updated.
    if (fdo->caps.extendedCaps == nullptr) {
        *result = tx_result::kWrongFamily;
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        ULONG mode = 0;
        // A failed mode read or a mode other than 0 leaves the counter un-raised, so these early
        // returns do not lower it.
        const NTSTATUS status = RaiseFirmwareOperationsInBulkModeZero(device, &mode);
        if (!NT_SUCCESS(status) || mode != 0) {
            *result = NT_SUCCESS(status) ? tx_result::kNotInBulkMode0 : tx_result::kBulkModeQueryFailed;
            return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_STATE : status;
        }
    }
    // The unlock request is sent before the stream hold is taken.
    if (!DidReceiveDeviceUnlockCode(device)) SendDeviceUnlockRequest(device);

    NTSTATUS status;
    bool finishDue = false;
    bool compareOnly = false;
    ULONG bytesWritten = 0;
    {
        StreamHold stream(fdo);
        // Declared after the stream hold, so its buffers are freed before the stream mutex is
        // released.
        TxUpdate update(device, *request, processor, result);
        UCHAR previous = kNoProcessor;
        bool selected = false;
        if (fdo->caps.extraMcuCount != 0) {
            // Indices up to extraMcuCount inclusive are accepted.
            if (processor > fdo->caps.extraMcuCount) {
                *result = tx_result::kProcessorOutOfRange;
                status = STATUS_INVALID_PARAMETER;
            } else {
                status = SetCurrentMCUAndAddRef(device, UCHAR(processor), &previous);
                selected = NT_SUCCESS(status);
                if (selected) {
                    // Copies the processor's entry into the top-level fields so code reading caps
                    // sees this processor.
                    loadProcessorFields(fdo, processor);
                } else {
                    *result = previous != kNoProcessor ? tx_result::kSelectFailedAfterPrevious
                                                       : tx_result::kSelectFailed;
                }
            }
        } else {
            status = STATUS_SUCCESS;
        }
        // Runs only when no selection was needed or the selection succeeded.
        if (NT_SUCCESS(status)) status = update.run();
        finishDue = update.finishDue();
        compareOnly = update.compareOnly();
        bytesWritten = update.bytesWritten();

        // Done on every path, including a pass that failed part way through.
        StopCapture(fdo);
        FlushPartialCheckQueue(device);
        if (selected) {
            BOOLEAN switchedBack = FALSE;
            UCHAR current = kNoProcessor;
            ReleaseCurrentMCU(device, UCHAR(processor), TRUE, &switchedBack, &current);
            // The previous processor's fields are restored; with no previous processor reported,
            // the top level keeps this processor's fields.
            if (previous != kNoProcessor) loadProcessorFields(fdo, previous);
        }
    }

    // Sent after the stream hold is released, and only for a successful, non-compare update that
    // asked for it and is not told to skip it.
    if (NT_SUCCESS(status) && finishDue && !compareOnly && !fdo->caps.extendedCaps->noFinishAfterUpdate) {
        FirmwareSendVendorRequest(device, 0, kVendorFinish, 0, 0, kRequestTimeoutMs, nullptr, 0);
    }
    // Failures are logged with their result. A write that succeeded sets the result to success, is
    // counted and logged. Compare-only returns the byte count it would write, without a log entry
    // or a count.
    if (!NT_SUCCESS(status)) {
        LogFirmwareUpdateEvent(device, *result, status);
    } else if (!compareOnly) {
        *result = tx_result::kSuccess;
        CountSuccessfulUpdate(fdo);
        LogFirmwareUpdateEvent(device, *result, status);
    } else {
        *result = bytesWritten;
    }
    // Every path that raised the counter reaches this line.
    LowerFirmwareOperationsUnderModeMutex(fdo);
    return status;
}

}  // namespace kx7bulk
