/*
 * Runs one firmware update of the display module from an application's request. run holds the
 * module for the whole call, prepare checks the module record and allocates the buffers, and
 * checkFile reads and checks the file and builds the padded image. Each try then sets up the
 * loader, writes the image in blocks, records the image version in the store and sends the
 * finishing commands. Every step reports through fail(), so the caller's *result names the step
 * that stopped the update. The buffers, tag request, file and image belong to the ModuleUpdate
 * object and are freed when it goes out of scope, whichever step ended it.
 */
#include "kx7bulk/module/module_update.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driverutils/event_log.h"
#include "driverutils/registry.h"
#include "kx7bulk/control/timer_resolution.h"
#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/module/module_detection.h"
#include "kx7bulk/module/module_clock.h"
#include "kx7bulk/module/module_store_records.h"
#include "kx7bulk/module/module_update_rules.h"
#include "kx7bulk/module/nvds_tagged.h"
#include "kx7bulk/module/nvds_transfers.h"
#include "kx7bulk/update/firmware_file.h"
#include "kx7bulk/update/firmware_update.h"
#include "platform/core/trace.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"

namespace kx7bulk {

namespace {

using namespace module_update;

constexpr ULONG kTagRequestTag = MakeTag("an27");
constexpr ULONG kBridgeStatusNoModule = 0;
// Each block write, the pause after a failed block and each finishing command use 100 ms.
constexpr ULONG kBlockTimeoutMs = 100;
constexpr ULONG kFailedBlockWaitMs = 100;
constexpr ULONG kFinishTimeoutMs = 100;
constexpr UCHAR kVerifyImage = 0x47;
constexpr UCHAR kStartImage = 0x4A;
// The loader's serial-flash clock word and the flash's opcodes (read
// status, write enable, sector erase, 32-KB block erase, chip erase,
// deep power-down, release, write status), lowest byte first.
constexpr ULONG kFlashClockWord = 8000000;
constexpr ULONG64 kFlashOpcodes = 0x01ABB96052200605ULL;
constexpr UCHAR kVersionTag = 100;

// Defaults used when the registry has no value; readParameters overwrites them and raises both
// retry counts to at least 1.
struct UpdateParameters {
    ULONG numWriteRetry = 5;
    ULONG numRetry = 5;
    ULONG writeBlockWaitDelay = 10;
};

// The firmware-operation counter and the timer resolution, raised for the
// update's whole length.
class UpdateActivity {
public:
    // The counter is raised in the body, after the resolution member is held, and lowered before
    // that member is released, so its span lies inside the raised timer resolution.
    explicit UpdateActivity(PFDO_DATA fdo) : fdo_(fdo) { RaiseFirmwareOperations(fdo_); }
    ~UpdateActivity() { LowerFirmwareOperations(fdo_); }
    UpdateActivity(const UpdateActivity&) = delete;
    UpdateActivity& operator=(const UpdateActivity&) = delete;

private:
    TimerResolutionHold resolution_;
    PFDO_DATA fdo_;
};

class ModuleUpdate {
public:
    // The request is copied into request_, so the terminator written below never touches the
    // caller's buffer.
    ModuleUpdate(WDFDEVICE device, const UPDATE_REQUEST& request, PULONG result)
        : device_(device), fdo_(FdoGetData(device)), request_(request), result_(result) {
        // The name ends at byte 508 whatever the application sent: past it
        // lie the request's other fields.
        request_.fileName[kUpdateFileNameTerminator] = 0;
        compareOnly_ = request_.compareOnly != 0;
    }
    // Frees only what prepare and checkFile managed to allocate; buffers_ is released by the
    // optional's own destructor.
    ~ModuleUpdate() {
        if (image_ != nullptr) ExFreePoolWithTag(image_, kFirmwareBufferTag);
        if (file_ != nullptr) ExFreePoolWithTag(file_, kFirmwareBufferTag);
        if (tagRequest_ != nullptr) ExFreePoolWithTag(tagRequest_, kTagRequestTag);
    }
    ModuleUpdate(const ModuleUpdate&) = delete;
    ModuleUpdate& operator=(const ModuleUpdate&) = delete;

    void run();

private:
    // Every failure path goes through here as "return fail(code)", so *result_ names the step that
    // stopped the update.
    bool fail(ULONG result) {
        *result_ = result;
        return false;
    }
    bool prepare();
    bool checkFile();
    bool tryOnce(bool lowered);
    bool writeBlocks(bool lowered);
    bool resume(bool lowered, ULONG sectorIndex, ULONG sectorAddress, ULONG* position);
    bool writeVersionTag();
    bool finish();
    void readParameters();
    void logEvent() const;
    // Read from the module record on each call, so a target baud lowered by setUp or changed by
    // readParameters reaches the next block write.
    MODULE_LINK link() const {
        const BT_MODULE_CAPS& m = *fdo_->caps.btModuleCaps;
        return {m.clockSelector, m.initialBaud, m.targetBaud};
    }
    // Reconnect is always on, and lowered asks for the lowered speed. On failure
    // InitializeBTDisplayQNForUpdate has already set *result_, so callers return false without
    // fail().
    NTSTATUS setUp(bool lowered, ULONG eraseCount, ULONG eraseStart, ULONG writeStart) {
        return InitializeBTDisplayQNForUpdate(device_, TRUE, lowered ? TRUE : FALSE, eraseCount, eraseStart,
                                              kFlashClockWord, kFlashOpcodes, imageLength_, imageCrc_, writeStart,
                                              buffers_->buffers(), result_);
    }

    WDFDEVICE device_;
    PFDO_DATA fdo_;
    UPDATE_REQUEST request_;
    PULONG result_;
    // When set, the update stops after the file checks: nothing is written, and a good file ends
    // with kSuccess.
    bool compareOnly_ = false;
    UpdateParameters parameters_;

    std::optional<ModuleBuffers> buffers_;
    nvds::NVDS_TAG_WRITE_REQUEST* tagRequest_ = nullptr;
    PUCHAR file_ = nullptr;
    ULONG fileLength_ = 0;
    firmware::FIRMWARE_FILE_HEADER header_{};
    PUCHAR image_ = nullptr;
    ULONG imageLength_ = 0;
    ULONG imageCrc_ = 0;

    // Both go into the event-log text; bytesWritten_ also checks the total written at the end of
    // writeBlocks.
    ULONG tries_ = 0;
    ULONG bytesWritten_ = 0;
    // The target baud as it was before the first lowered try; run writes it back into the module
    // record at the end.
    std::optional<ULONG> rememberedTargetBaud_;
};

// The three link values are written straight into the device's module record, so they outlast this
// update and reach link() and the later steps. This runs after the detection in prepare.
void ModuleUpdate::readParameters() {
    BT_MODULE_CAPS& module = *fdo_->caps.btModuleCaps;
    // A value missing or shorter than four bytes leaves what is there.
    (void)driverutils::ReadRegGlobalParameterDword(device_, u"BTInitialConnectSpeed", &module.initialBaud);
    (void)driverutils::ReadRegGlobalParameterDword(device_, u"BTUpdateConnectSpeed", &module.targetBaud);
    (void)driverutils::ReadRegGlobalParameterDword(device_, u"uartfreq", &module.clockSelector);
    (void)driverutils::ReadRegGlobalParameterDword(device_, u"numWriteRetry", &parameters_.numWriteRetry);
    (void)driverutils::ReadRegGlobalParameterDword(device_, u"numRetry", &parameters_.numRetry);
    (void)driverutils::ReadRegGlobalParameterDword(device_, u"writeBlockWaitDelay", &parameters_.writeBlockWaitDelay);
    // No try at all would report an update that never ran as done.
    parameters_.numRetry = std::max<ULONG>(parameters_.numRetry, 1);
    parameters_.numWriteRetry = std::max<ULONG>(parameters_.numWriteRetry, 1);
}

// Steps up to the driver parameters: the module is there and its link known.
bool ModuleUpdate::prepare() {
    const BASIC_DEVICE_CAPS& caps = fdo_->caps;
    if (caps.btDisplayModule != 1 || caps.btModuleCaps == nullptr || caps.btModuleCaps->moduleServiceEnabled != 1)
        return fail(kNotForThisModule);
    // Starts non-zero so that a failed bridge-status read is not taken as no module; only a
    // successful read of 0 refuses.
    USHORT bridgeStatus = 1;
    if (NT_SUCCESS(ReadBridgeStatus(device_, &bridgeStatus)) && bridgeStatus == kBridgeStatusNoModule)
        return fail(kNoModuleBehindBridge);
    // One detection attempt when none has succeeded yet; its status is ignored and only
    // detectionDone decides.
    if (caps.btModuleCaps->detectionDone == 0) {
        (void)BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(device_);
        if (caps.btModuleCaps->detectionDone == 0) return fail(kLinkUnknown);
    }
    // Constructed in place; its status must be checked before the buffers are used.
    buffers_.emplace(device_);
    if (!NT_SUCCESS(buffers_->status())) return fail(kNoMemory);
    tagRequest_ = static_cast<nvds::NVDS_TAG_WRITE_REQUEST*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(nvds::NVDS_TAG_WRITE_REQUEST), kTagRequestTag));
    if (tagRequest_ == nullptr) return fail(kNoMemory);
    readParameters();
    // A zero store size or read chunk ends the update here, before any file is read.
    if (caps.btModuleCaps->storeSize == 0 || caps.btModuleCaps->readChunk == 0) return fail(kCannotResume);
    return true;
}

bool ModuleUpdate::checkFile() {
    const BASIC_DEVICE_CAPS& caps = fdo_->caps;
    const BT_MODULE_CAPS& module = *caps.btModuleCaps;
    // ReadBulkFile and ParseBulkFile set *result_ themselves on failure, so their failures return
    // without fail().
    if (!NT_SUCCESS(ReadBulkFile(&caps, request_.fileName, &file_, &fileLength_, result_))) return false;
    if (fileLength_ <= firmware::kHeaderBytes) return fail(kBadLength);
    BOOLEAN recognised = FALSE;
    if (!NT_SUCCESS(ParseBulkFile(&caps, file_, fileLength_, &header_, &recognised, result_))) return false;
    // The checksum is checked before the recognised flag, so a damaged file reports kChecksumWrong
    // rather than kNotForThisModule.
    if (!NT_SUCCESS(CheckFileCRC(file_, fileLength_))) return fail(kChecksumWrong);
    const ULONG payloadLength = fileLength_ - ULONG(firmware::kHeaderBytes);
    if (payloadLength == 0) return fail(kBadLength);
    if (!recognised) return fail(kNotForThisModule);
    // The clock selector comes from the module record, so a registry uartfreq value read in
    // prepare decides which processor tag the header must carry.
    const MODULE_FILE_TARGET target{caps.productCode, module.clockSelector, caps.appStartAddress, caps.flashEndAddress};
    if (const ULONG refusal = CheckModuleFileHeader(target, header_, payloadLength); refusal != 0) return fail(refusal);

    // The image in whole words: the bytes the rounding takes back past the
    // payload's end are fill bytes, as the stripped ones were.
    const PUCHAR payload = file_ + firmware::kHeaderBytes;
    const UCHAR fill = UCHAR(module.fillByte);
    // A 10-byte payload ending in three fill bytes keeps 7 bytes, rounded to 8; 8 are copied and
    // nothing is padded. A 5-byte payload with no fill also gives 8: 5 bytes are copied and 3 fill
    // bytes appended.
    imageLength_ = ModuleImageLength(payload, payloadLength, fill);
    if (imageLength_ == 0) return fail(kBadLength);
    image_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, imageLength_, kFirmwareBufferTag));
    if (image_ == nullptr) return fail(kNoMemory);
    const ULONG copied = std::min(imageLength_, payloadLength);
    std::memcpy(image_, payload, copied);
    std::memset(image_ + copied, fill, imageLength_ - copied);
    // The CRC covers the padded image, the same length the loader is told in setUp.
    imageCrc_ = ModuleCrc16(image_, imageLength_);
    return true;
}

// Runs the loader set-up again from the resume point, erasing from the failed block's sector
// upward. It hands back the image offset that belongs at that sector, so writeBlocks rewrites the
// whole sector.
bool ModuleUpdate::resume(bool lowered, ULONG sectorIndex, ULONG sectorAddress, ULONG* position) {
    const BT_MODULE_CAPS& module = *fdo_->caps.btModuleCaps;
    const MODULE_SECTOR_LAYOUT layout{module.firstSectorAddress, fdo_->caps.appStartAddress, module.sectorSize,
                                      module.writeBlock};
    MODULE_RESUME point{};
    if (!ModuleResumePoint(layout, sectorIndex, sectorAddress, &point)) return fail(kCannotResume);
    // An offset past the image's end has nothing left to write and ends the update.
    if (point.imageOffset > imageLength_) return fail(kCannotResume);
    if (!NT_SUCCESS(setUp(lowered, point.eraseCount, point.eraseStart, point.writeAddress))) return false;
    *position = point.imageOffset;
    // Bytes of the sector being rewritten no longer count as written.
    bytesWritten_ = point.imageOffset;
    return true;
}

// Writes the image one writeBlock at a time from appStartAddress. It tracks which sector the write
// address is in, so a failed block can resume from that sector's start.
bool ModuleUpdate::writeBlocks(bool lowered) {
    const BT_MODULE_CAPS& module = *fdo_->caps.btModuleCaps;
    const ULONG appStart = fdo_->caps.appStartAddress;
    const ULONG sectorSize = module.sectorSize;
    ULONG position = 0;
    ULONG address = appStart;
    ULONG sector = 0;
    ULONG sectorAddress = ModuleSectorAddress(appStart, sectorSize, 0);
    bytesWritten_ = 0;
    while (position < imageLength_) {
        // The last block may be shorter: an 8-byte rest of the image with 256-byte blocks sends 8
        // bytes.
        const ULONG length = std::min(module.writeBlock, imageLength_ - position);
        for (ULONG attempt = 1;; ++attempt) {
            ULONG written = 0;
            ULONG moduleResult = 0;
            const NTSTATUS status =
                BTDisplayQNWriteData(device_, link(), FALSE, FALSE, kBlockTimeoutMs, parameters_.writeBlockWaitDelay,
                                     image_ + position, length, &written, &moduleResult);
            if (NT_SUCCESS(status)) {
                // A block reported as done but shorter than asked is not retried.
                if (written != length) return fail(kWriteFailed);
                break;
            }
            ModuleSleep(kFailedBlockWaitMs);
            // With numWriteRetry 5, attempts 1 to 4 may fail and resume; a fifth failure ends this
            // try.
            if (attempt >= parameters_.numWriteRetry) return fail(kWriteFailed);
            // Again from the start of the sector the block is in, after
            // erasing it and the sectors above it.
            if (!resume(lowered, sector, sectorAddress, &position)) return false;
            // Sector 0's writing starts at appStart rather than at its sector boundary, so the
            // address must match where resume placed the loader.
            address = sector == 0 ? appStart : sectorAddress;
        }
        bytesWritten_ += length;
        position += length;
        address += length;
        // A new sector begins whenever the address reaches a multiple of sectorSize. With appStart
        // 0x1000, sectorSize 0x1000 and 0x100-byte blocks, the sixteenth block ends at 0x2000 and
        // sector becomes 1. A sectorSize of 0 never advances it.
        if (sectorSize != 0 && address % sectorSize == 0) {
            ++sector;
            sectorAddress = ModuleSectorAddress(appStart, sectorSize, sector);
        }
    }
    if (bytesWritten_ != imageLength_) return fail(kWriteFailed);
    return true;
}

// Records the new image version in the module's store under tag 100, then in the module record.
// Each failed attempt leaves its code in *result_: the module's own result when that names a
// failure, else kWriteFailed. After the last attempt the module is disconnected.
bool ModuleUpdate::writeVersionTag() {
    BT_MODULE_CAPS& module = *fdo_->caps.btModuleCaps;
    for (ULONG attempt = 0; attempt < parameters_.numWriteRetry; ++attempt) {
        // Built again for every write: the write pads the data in place.
        nvds::NVDS_TAG_WRITE_REQUEST& request = *tagRequest_;
        std::memset(&request, 0, sizeof(request));
        request.read.clockSelector = module.clockSelector;
        request.read.initialBaud = module.initialBaud;
        request.read.targetBaud = module.targetBaud;
        request.read.readAttempts = 10;
        request.read.readRetryDelayMs = 100;
        request.read.readSuccessDelayMs = 100;
        request.tag = kVersionTag;
        std::memcpy(request.data, &header_.imageVersion, sizeof(header_.imageVersion));
        request.dataLength = sizeof(header_.imageVersion);
        request.writeAttempts = 10;
        request.writeRetryDelayMs = 100;
        request.blockDelayMs = 0;
        request.postWriteDelayMs = 10;
        ULONG written = 0;
        ULONG moduleResult = 0;
        USHORT crc = 0;
        const NTSTATUS status =
            BTDisplayQNWriteTaggedDataToNVDS(device_, request, FALSE, FALSE, FALSE, FALSE, &written, &moduleResult, &crc);
        if (NT_SUCCESS(status) && moduleResult == kSuccess) {
            module.moduleFirmwareVersion = header_.imageVersion;
            return true;
        }
        *result_ = moduleResult != kSuccess && moduleResult != 0 ? moduleResult : kWriteFailed;
    }
    (void)BTDisplayQNDisconnectFromTopboard(device_);
    return false;
}

// The verify command must answer kAnswerAckDone and the start command kAnswerAck. Either failure
// disconnects the module and sets its own code.
bool ModuleUpdate::finish() {
    const MODULE_BUFFERS& buffers = buffers_->buffers();
    ULONG answerLength = 0;
    if (!NT_SUCCESS(BTDisplayQNSendCommandAndReadResponse(device_, kFinishTimeoutMs, kVerifyImage, nullptr, 0,
                                                          kAnswerAckDone, buffers, &answerLength))) {
        (void)BTDisplayQNDisconnectFromTopboard(device_);
        return fail(kVerifyFailed);
    }
    if (!NT_SUCCESS(BTDisplayQNSendCommandAndReadResponse(device_, kFinishTimeoutMs, kStartImage, nullptr, 0,
                                                          kAnswerAck, buffers, &answerLength))) {
        (void)BTDisplayQNDisconnectFromTopboard(device_);
        return fail(kStartFailed);
    }
    return true;
}

// One full pass. The set-up erases kErasedSectors sectors from firstSectorAddress and places the
// write position at appStartAddress; then come the blocks, the version tag and the finishing
// commands. Setting kSuccess at the end also clears a code left by an earlier failed version-tag
// attempt.
bool ModuleUpdate::tryOnce(bool lowered) {
    const ULONG firstSector = fdo_->caps.btModuleCaps->firstSectorAddress;
    if (!NT_SUCCESS(setUp(lowered, kErasedSectors, firstSector, fdo_->caps.appStartAddress))) return false;
    if (!writeBlocks(lowered)) return false;
    if (!writeVersionTag()) return false;
    if (!finish()) return false;
    *result_ = kSuccess;
    return true;
}

// Logs a success or failure event whose text carries the result code, the try index and the bytes
// written.
void ModuleUpdate::logEvent() const {
    // "Code:ffffffff status:ffffffff, iter:4294967295, numBytesWr:4294967295" and its NUL.
    char text[80] = {};
    std::snprintf(text, sizeof(text), "Code:%lx status:%lx, iter:%u, numBytesWr:%u", static_cast<unsigned long>(*result_),
                  0ul, unsigned(tries_), unsigned(bytesWritten_));
    // The text is ASCII, so widening each char converts it, and the zeroed rest of the array
    // terminates the wide text.
    WCHAR wide[sizeof(text)] = {};
    for (size_t i = 0; i < sizeof(text) && text[i] != 0; ++i) wide[i] = WCHAR(text[i]);
    driverutils::kx7utils_LogEvent(WdfDeviceWdmGetDeviceObject(device_),
                                   *result_ == kSuccess ? kEventUpdateSucceeded : kEventUpdateFailed, wide, 0);
}

void ModuleUpdate::run() {
    *result_ = kSuccess;
    // Constructed before the hold and destroyed after it, so both span the final disconnect below.
    UpdateActivity activity(fdo_);
    // No other module operation (a store control code, the detection) may
    // connect or disconnect the module while the update has it.
    ModuleOperationHold hold(fdo_);
    // checkFile runs only when prepare succeeded; in compare-only mode a good file ends here with
    // done true.
    bool done = prepare() && checkFile();
    if (done && !compareOnly_) {
        done = false;
        for (tries_ = 0; tries_ < parameters_.numRetry; ++tries_) {
            // With numRetry 5, tries 2, 3 and 4 are lowered; with fewer than five tries none is.
            const bool lowered = IsLoweredTry(parameters_.numRetry, tries_);
            // Captured once, before the first lowered setUp can change the record's target baud.
            if (lowered && !rememberedTargetBaud_) rememberedTargetBaud_ = fdo_->caps.btModuleCaps->targetBaud;
            done = tryOnce(lowered);
            if (done) break;
        }
    }
    // Never a failed update reported with the success code.
    if (!done && *result_ == kSuccess) *result_ = kWriteFailed;
    if (done && !compareOnly_) CountSuccessfulUpdate(fdo_);
    logEvent();
    BT_MODULE_CAPS* module = fdo_->caps.btModuleCaps;
    // Without a module record prepare failed at its first check, so there is nothing to disconnect
    // or restore.
    if (module == nullptr) return;
    (void)BTDisplayQNDisconnectFromTopboard(device_);
    // Puts back the target baud a lowered try may have changed, after the disconnect.
    if (rememberedTargetBaud_) module->targetBaud = *rememberedTargetBaud_;
}

}  // namespace

NTSTATUS BTDisplayQNUpdateDeviceFirmware(WDFDEVICE device, const UPDATE_REQUEST* request, PULONG result) {
    km::verifier::requirePassive("BTDisplayQNUpdateDeviceFirmware");
    // The ModuleUpdate is destroyed on return, which frees the file, image and tag request
    // whatever the outcome.
    ModuleUpdate update(device, *request, result);
    update.run();
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
