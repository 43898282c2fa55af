// The sequential queue: one request at a time per device, which is what
// keeps the bulk command exchanges, updates and memory reads from
// overlapping. Nothing is served before the start has built the extended
// capability record.
#include <cstring>

#include "driverutils/application_token.h"
#include "driverutils/registry.h"
#include "driverutils/usb_control.h"
#include "driverutils/usb_descriptors.h"
#include "driverutils/usb_send.h"
#include "kx7bulk/update/classic_erase.h"
#include "kx7bulk/memory/classic_memory_saves.h"
#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/control/request_buffers.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/update/firmware_file.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/lifecycle/device_queues.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/memory/memory_image_read.h"
#include "kx7bulk/module/module_control.h"
#include "kx7bulk/notifications/device_caps2_serial.h"
#include "kx7bulk/update/sector_write.h"
#include "kx7bulk/memory/stored_checksum_repair.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/urb.h"

namespace kx7bulk {

namespace {

using namespace control;

// Logged by the queue's entry when a request arrives before the extended capability record exists;
// that request then fails with STATUS_INVALID_DEVICE_STATE.
inline constexpr ULONG kEventCapsBadState = 0xC008000C;  // "Device caps for device %1 in bad state, Results:%2."
// Tag of the pool copy of the update request, which updateFirmware allocates and frees within the
// same call.
inline constexpr ULONG kUpdateRequestTag = MakeTag("se6a");
// Starting result of updateFirmware for devices in the TX update family or with the display
// module. Like 0, it lets the update go ahead once the file header has been read.
inline constexpr ULONG kSecondFamilySuccess = 0x400001;
// Vendor request codes sent with value and index 0: kFinishRequest goes OUT with no data, and
// kBridgeStatusRequest comes IN with a two-byte answer.
inline constexpr UCHAR kFinishRequest = 0x24;
inline constexpr UCHAR kBridgeStatusRequest = 0x4D;
// Timeout of both vendor control transfers made in this file.
inline constexpr ULONG kRequestTimeoutMs = 500;
// Cap on how many units instanceString scans for the terminator, whatever instanceStringBytes
// says.
inline constexpr ULONG kInstanceStringLimitUnits = 4096;
inline constexpr ULONG kTwoProcessorProduct = 23;

// One request's arguments as the queue callback received them, together with the device and its
// FDO data. Each handler completes call.request itself, through fail or a Complete helper, before
// returning.
struct Call {
    WDFDEVICE device;
    PFDO_DATA fdo;
    WDFREQUEST request;
    // The reported buffer lengths. inputLength is only passed to OptionalInputValue to tell
    // whether optional input was given, and serialNumber uses outputLength to choose a format.
    std::size_t outputLength;
    std::size_t inputLength;
    ULONG code;
};

// Product codes served by the companion handlers (versionTriple, deviceToken, companionRecord,
// deviceCaps2). The module codes are those moduleWord accepts; finishRequest accepts the same
// three plus 31 outside the TX family.
bool isCompanionProduct(ULONG productCode) { return productCode == 24 || productCode == 25 || productCode == 31; }
bool isModuleProduct(ULONG productCode) { return productCode == 18 || productCode == 29 || productCode == 30; }

// Completes with no information. It is also used for results that may be success: finishRequest,
// setBulkMode and the port codes pass the device call's status straight through, so STATUS_SUCCESS
// completes with zero bytes.
void fail(const Call& call, NTSTATUS status) { WdfRequestComplete(call.request, status); }

// The 4-byte output of the codes that return a word; without it the
// request is completed with the retrieval's status and false returned.
bool hasWordOutput(const Call& call) {
    PVOID output = nullptr;
    const NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) fail(call, status);
    return NT_SUCCESS(status);
}

void bootloaderVersion(const Call& call) {
    if (!hasWordOutput(call)) return;
    // The processor comes from optional input and stays 0 when none is given, so a call with no
    // input reads the basic caps. Processor 1 is accepted only on product code
    // kTwoProcessorProduct, where the value comes from the second MCU entry of the extended caps.
    // Any other processor, or processor 1 on any other product, fails with
    // STATUS_INVALID_PARAMETER.
    ULONG processor = 0;
    (void)OptionalInputValue(call.request, call.inputLength, &processor);
    ULONG version = 0;
    if (processor == 0)
        version = call.fdo->caps.bootloaderVersion;
    else if (processor == 1 && call.fdo->productCode == kTwoProcessorProduct)
        version = call.fdo->caps.extendedCaps->mcu[1].bootloaderVersion;
    else
        return fail(call, STATUS_INVALID_PARAMETER);
    CompleteWithValue(call.request, version);
}

// The update request is copied and its file name terminated once, here,
// before anything reads it.
void updateFirmware(const Call& call) {
    PVOID input = nullptr;
    PVOID output = nullptr;
    // The input must hold a whole UPDATE_REQUEST and the output a word before anything is
    // allocated, so these failures leave nothing to free.
    NTSTATUS status = InputOf(call.request, sizeof(UPDATE_REQUEST), &input);
    if (NT_SUCCESS(status)) status = OutputOf(call.request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) return fail(call, status);
    auto* copy = static_cast<UPDATE_REQUEST*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UPDATE_REQUEST), kUpdateRequestTag));
    if (copy == nullptr) return fail(call, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(copy, input, sizeof(UPDATE_REQUEST));
    copy->fileName[kUpdateFileNameTerminator] = 0;

    const BASIC_DEVICE_CAPS& caps = call.fdo->caps;
    // The result starts at kSecondFamilySuccess or 0, and GetMCUNumberFromFileHeader may change it
    // while choosing the processor. The update runs only if the result is still 0 or
    // kSecondFamilySuccess. For example, a TX-family device whose header leaves 0x400001 is
    // updated, while one left at any other value is not.
    ULONG result = caps.txUpdateFamily || caps.btDisplayModule ? kSecondFamilySuccess : 0;
    ULONG processor = 0;
    (void)GetMCUNumberFromFileHeader(&caps, copy->fileName, &processor, &result);
    if (result == 0 || result == kSecondFamilySuccess)
        (void)UpdateDeviceFirmware(call.device, copy, processor, &result);
    // The request succeeds with the 4-byte result even when the update did not run or failed. The
    // outcome is carried in the result, not in the completion status.
    ExFreePoolWithTag(copy, kUpdateRequestTag);
    std::memcpy(output, &result, sizeof(result));
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, sizeof(result));
}

// The instance string, NUL included, never more than the output holds.
void instanceString(const Call& call) {
    const PFDO_DATA fdo = call.fdo;
    if (fdo->instanceString == nullptr) return fail(call, STATUS_UNSUCCESSFUL);
    PVOID output = nullptr;
    std::size_t capacity = 0;
    // Asks for instanceStringBytes as the minimum output and learns the real capacity, which
    // decides the truncation below.
    NTSTATUS status = OutputOf(call.request, fdo->instanceStringBytes, &output, &capacity);
    if (!NT_SUCCESS(status)) return fail(call, status);
    ULONG units = 0;
    // The scan stops at the first NUL, at 4096 units, or at the stored byte count in units,
    // whichever comes first. For example, 20 stored bytes allow at most 10 units.
    const ULONG limit = ULONG(std::min<std::size_t>(kInstanceStringLimitUnits, fdo->instanceStringBytes / sizeof(WCHAR)));
    while (units < limit && fdo->instanceString[units] != 0) ++units;
    const std::size_t room = capacity / sizeof(WCHAR);
    if (room == 0) return fail(call, STATUS_BUFFER_TOO_SMALL);
    // Keeps room for the terminator. A capacity of 8 bytes gives room 4, so at most 3 units plus
    // the NUL are copied.
    if (units >= room) units = ULONG(room - 1);
    auto* to = static_cast<WCHAR*>(output);
    std::memcpy(to, fdo->instanceString, units * sizeof(WCHAR));
    to[units] = 0;
    // Two traced cases with 5 units: a capacity of 100 gives copied 12, zeroes byte 12 and reports
    // 13; a capacity of 12 writes no extra byte and reports min(13, 12) = 12.
    const std::size_t copied = (units + 1) * sizeof(WCHAR);
    // The count callers know is one byte more than the string; that byte is
    // written too, so no stale byte of the buffer goes back to them.
    if (copied < capacity) static_cast<UCHAR*>(output)[copied] = 0;
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, std::min(copied + 1, capacity));
}

// Served only once the bootloader reaches the extended caps' minBootloaderForSerial. For width 4,
// an output of exactly 4 bytes gets the word and an output of 8 or more gets it widened to 64
// bits. Widths 5 to 8 need at least 8 bytes and get the stored serial bytes. Any other combination
// fails, for example width 4 with a 6-byte output.
void serialNumber(const Call& call) {
    const PFDO_DATA fdo = call.fdo;
    if (!hasWordOutput(call)) return;
    if (fdo->caps.bootloaderVersion < fdo->caps.extendedCaps->minBootloaderForSerial)
        return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    const ULONG width = fdo->caps.serialNumberBytes;
    if (width == 4 && call.outputLength == sizeof(ULONG)) return CompleteWithValue(call.request, fdo->serialNumber);
    if (width == 4 && call.outputLength >= sizeof(ULONG64)) {
        const ULONG64 wide = fdo->serialNumber;
        return CompleteWithRecord(call.request, &wide, sizeof(wide));
    }
    if (width >= 5 && width <= 8 && call.outputLength >= sizeof(ULONG64))
        return CompleteWithRecord(call.request, fdo->serialNumberBytes, sizeof(fdo->serialNumberBytes));
    fail(call, STATUS_INVALID_PARAMETER);
}

// A memory image: exactly 4 bytes of output ask for its size, more receive
// as much of it as fits.
void memoryImage(const Call& call, bool withEeprom) {
    PVOID output = nullptr;
    std::size_t capacity = 0;
    NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output, &capacity);
    if (!NT_SUCCESS(status)) return fail(call, status);
    ULONG processor = 0;
    (void)OptionalInputValue(call.request, call.inputLength, &processor);
    // Only a capacity of exactly 4 means size-only; a capacity of 5 already receives image bytes.
    const bool sizeOnly = capacity == sizeof(ULONG);
    // Outside the TX family the save routine fills the caller's buffer directly. The information
    // returned is the byte count it reports storing, and the optional processor is not used on
    // this path.
    if (!call.fdo->caps.txUpdateFamily) {
        ULONG size = 0, result = 0, stored = 0;
        auto save = withEeprom ? &SaveFlashEEPROMMemorySpaces : &SaveFlashMemorySpace;
        save(call.device, sizeOnly ? nullptr : static_cast<PUCHAR>(output), sizeOnly ? 0 : ULONG(capacity), &size,
             &result, &stored);
        if (sizeOnly) return CompleteWithValue(call.request, size);
        WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, stored);
        return;
    }
    // In the TX family the read allocates the image, which is freed here under kMemoryImageTag,
    // and the copy is cut to capacity. For example, an image of 0x10000 bytes with a capacity of
    // 0x8000 returns 0x8000 bytes.
    PUCHAR image = nullptr;
    ULONG size = 0;
    status = ReadLumoDeviceMemorySpace(call.device, processor, FALSE, TRUE, sizeOnly ? nullptr : &image, &size,
                                       nullptr, nullptr);
    if (!NT_SUCCESS(status)) return fail(call, status);
    if (sizeOnly) return CompleteWithValue(call.request, size);
    const std::size_t copied = std::min<std::size_t>(size, capacity);
    std::memcpy(output, image, copied);
    ExFreePoolWithTag(image, kMemoryImageTag);
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, copied);
}

// Allowed for the TX family or product codes 18, 29, 30 and 31, otherwise STATUS_NOT_IMPLEMENTED.
// The request completes with the control transfer's own status.
void finishRequest(const Call& call) {
    const ULONG product = call.fdo->productCode;
    if (!call.fdo->caps.txUpdateFamily && product != 18 && product != 29 && product != 30 && product != 31)
        return fail(call, STATUS_NOT_IMPLEMENTED);
    fail(call, driverutils::ControlVendorOrClassRequest(call.device, URB_FUNCTION_VENDOR_DEVICE, kFinishRequest, 0,
                                                         0, USBD_TRANSFER_DIRECTION_OUT, nullptr, nullptr, 0,
                                                         nullptr, kRequestTimeoutMs, nullptr, 0));
}

void checksum(const Call& call) {
    if (!hasWordOutput(call)) return;
    ULONG value = 0;
    // The two families read the checksum through different device routines.
    const NTSTATUS status = call.fdo->caps.txUpdateFamily ? GetChecksumLumoDevice(call.device, &value)
                                                         : GetChecksum(call.device, &value);
    if (!NT_SUCCESS(status)) return fail(call, status);
    CompleteWithValue(call.request, value);
}

// A nonzero optional input word asks for the flag form of the erase, and no input means 0. The
// erase's status is ignored: the request succeeds with its result word.
void eraseUpperFlash(const Call& call) {
    if (!hasWordOutput(call)) return;
    ULONG flag = 0;
    (void)OptionalInputValue(call.request, call.inputLength, &flag);
    ULONG result = 0;
    (void)EraseUpperFlashMemorySpace(call.device, flag != 0, &result);
    CompleteWithValue(call.request, result);
}

void repairStoredChecksum(const Call& call) {
    if (!hasWordOutput(call)) return;
    ULONG result = 0;
    // As with the erase, success is reported with the result word whatever the write did.
    WriteEEPROMBasedOnCurrentFW(call.device, &result);
    CompleteWithValue(call.request, result);
}

void moduleWord(const Call& call, bool revision) {
    if (!hasWordOutput(call)) return;
    const ULONG product = call.fdo->productCode;
    // Product 19 may read only the hardware revision, while the module products may read both
    // words. Missing module caps give STATUS_INVALID_DEVICE_STATE.
    if (!isModuleProduct(product) && !(revision && product == 19)) return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    const BT_MODULE_CAPS* module = call.fdo->caps.btModuleCaps;
    if (module == nullptr) return fail(call, STATUS_INVALID_DEVICE_STATE);
    CompleteWithValue(call.request, revision ? module->moduleHardwareRevision : module->clockSelector);
}

void moduleBridgeStatus(const Call& call) {
    if (!hasWordOutput(call)) return;
    USHORT answer = 0;
    ULONG received = 0;
    // The IN transfer may come back short. Bytes it does not fill stay 0 from the initialiser, and
    // any set bit of the two-byte answer returns 1.
    const NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        call.device, URB_FUNCTION_VENDOR_DEVICE, kBridgeStatusRequest, 0, 0,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &answer, nullptr, sizeof(answer), &received,
        kRequestTimeoutMs, nullptr, 0);
    if (!NT_SUCCESS(status)) return fail(call, status);
    CompleteWithValue(call.request, answer != 0 ? 1 : 0);
}

void mcuEntries(const Call& call) {
    const ULONG extra = call.fdo->caps.extraMcuCount;
    // The count must be from 1 to kMcuCapsEntries - 1. Entries 0 through extra are returned, so an
    // extra count of 1 returns two entries.
    if (extra == 0 || extra >= kMcuCapsEntries) return fail(call, STATUS_INVALID_DEVICE_STATE);
    CompleteWithRecord(call.request, call.fdo->caps.extendedCaps->mcu, (extra + 1) * sizeof(MCU_CAPS_ENTRY));
}

void getBulkMode(const Call& call) {
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output);
    ULONG mode = 0;
    // The output is checked before the device is read, so a short buffer never reaches
    // GetBulkMode.
    if (NT_SUCCESS(status)) status = GetBulkMode(call.device, TRUE, &mode);
    if (!NT_SUCCESS(status)) return fail(call, status);
    CompleteWithValue(call.request, mode);
}

void setBulkMode(const Call& call) {
    PVOID input = nullptr;
    NTSTATUS status = InputOf(call.request, sizeof(ULONG), &input);
    if (!NT_SUCCESS(status)) return fail(call, status);
    ULONG mode = 0;
    std::memcpy(&mode, input, sizeof(mode));
    // The mode word is copied out of the input, and SetBulkMode's status becomes the completion
    // status.
    fail(call, SetBulkMode(call.device, mode));
}

// One flash sector; the short form means processor 0. The output is the
// bytes the device took, which a failed write keeps below a whole sector.
void writeSector(const Call& call) {
    PVOID input = nullptr;
    std::size_t inputLength = 0;
    NTSTATUS status = InputOf(call.request, kSectorWriteShortForm, &input, &inputLength);
    if (!NT_SUCCESS(status)) return fail(call, status);
    auto* record = static_cast<SECTOR_WRITE_RECORD*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SECTOR_WRITE_RECORD), kSectorRecordTag));
    if (record == nullptr) return fail(call, STATUS_INSUFFICIENT_RESOURCES);
    // Zeroing first means the short form leaves everything past kSectorWriteShortForm at 0. The
    // processor is taken from the record only when the input holds a whole record.
    std::memset(record, 0, sizeof(*record));
    const bool full = inputLength >= sizeof(SECTOR_WRITE_RECORD);
    std::memcpy(record, input, full ? sizeof(SECTOR_WRITE_RECORD) : kSectorWriteShortForm);
    const ULONG processor = full ? record->processor : 0;
    PVOID output = nullptr;
    // The output is checked only after the record is built, and the record is freed on both paths
    // before completing. WriteBulkSector's status is ignored; the written count carries the
    // outcome.
    status = OutputOf(call.request, sizeof(ULONG), &output);
    ULONG written = 0;
    if (NT_SUCCESS(status)) (void)WriteBulkSector(call.device, processor, kImageApplication, record, &written);
    ExFreePoolWithTag(record, kSectorRecordTag);
    if (!NT_SUCCESS(status)) return fail(call, status);
    CompleteWithValue(call.request, written);
}

void vendorRequest(const Call& call, UCHAR directionIn) {
    PVOID input = nullptr;
    // The caller's record is copied before use, and the IRP goes along so the pass-through can
    // reach the request's buffers. The information is reported only on success.
    NTSTATUS status = InputOf(call.request, sizeof(driverutils::VENDOR_OR_CLASS_REQUEST_RECORD), &input);
    if (!NT_SUCCESS(status)) return fail(call, status);
    driverutils::VENDOR_OR_CLASS_REQUEST_RECORD record;
    std::memcpy(&record, input, sizeof(record));
    ULONG64 information = 0;
    status = driverutils::IoctlClassOrVendorRequest(call.device, &record, WdfRequestWdmGetIrp(call.request),
                                                    directionIn, &information);
    WdfRequestCompleteWithInformation(call.request, status, NT_SUCCESS(status) ? ULONG_PTR(information) : 0);
}

void usbDescriptor(const Call& call) {
    PVOID input = nullptr;
    // The input must hold at least 12 bytes, while the output is optional. When it cannot be
    // retrieved, null is passed and the reported length is clipped to the capacity.
    NTSTATUS status = InputOf(call.request, 12, &input);
    if (!NT_SUCCESS(status)) return fail(call, status);
    PVOID output = nullptr;
    std::size_t capacity = 0;
    if (!NT_SUCCESS(OutputOf(call.request, 1, &output, &capacity))) output = nullptr;
    ULONG64 information = 0;
    status = driverutils::IoctlGetUsbDescriptor(call.device, input, output, ULONG(capacity), &information);
    WdfRequestCompleteWithInformation(call.request, status,
                                      NT_SUCCESS(status) ? ULONG_PTR(std::min<ULONG64>(information, capacity)) : 0);
}

void versionTriple(const Call& call) {
    if (!isCompanionProduct(call.fdo->productCode)) return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    // A fixed record; nothing is read from the device.
    const VERSION_TRIPLE_RECORD record{5, 6, 5, 6, 0};
    CompleteWithRecord(call.request, &record, sizeof(record));
}

void deviceToken(const Call& call) {
    if (!isCompanionProduct(call.fdo->productCode)) return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    const DEVICE_TOKEN_RECORD record{driverutils::qzutils_ApplicationTokenOf(&call.fdo->applicationToken), 0};
    CompleteWithRecord(call.request, &record, sizeof(record));
}

void companionRecord(const Call& call) {
    const PFDO_DATA fdo = call.fdo;
    if (!isCompanionProduct(fdo->productCode)) return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    COMPANION_RECORD record{};
    // The low half of companionId is the vendor and the high half the product, and each falls back
    // to the device descriptor when 0. For example, 0x00001234 gives vendor 0x1234 and the
    // descriptor's product.
    const USHORT vendor = USHORT(fdo->companionId);
    const USHORT product = USHORT(fdo->companionId >> 16);
    record.vendorId = vendor != 0 ? vendor : fdo->deviceDescriptor.idVendor;
    record.productId = product != 0 ? product : fdo->deviceDescriptor.idProduct;
    record.flags = (fdo->qualifierReadComplete ? kCompanionQualifierComplete : 0) |
                   (fdo->highSpeed ? kCompanionHighSpeed : 0);
    static_assert(sizeof(record.serial) == sizeof(fdo->serialString));
    std::memcpy(record.serial, fdo->serialString, sizeof(record.serial));
    std::memcpy(record.product, fdo->productString, sizeof(record.product));
    std::memcpy(record.manufacturer, fdo->manufacturerString, sizeof(record.manufacturer));
    // The whole string arrays are copied, and their last unit is forced to 0 so each field ends
    // terminated.
    record.serial[127] = record.product[127] = record.manufacturer[127] = 0;
    record.eepromUpdate = fdo->caps.eepromUpdateFlag == 1 ? 1 : 0;
    CompleteWithRecord(call.request, &record, sizeof(record));
}

void deviceCaps2(const Call& call) {
    const PFDO_DATA fdo = call.fdo;
    if (!isCompanionProduct(fdo->productCode)) return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    PVOID output = nullptr;
    NTSTATUS status = OutputOf(call.request, sizeof(DEVICE_CAPS2), &output);
    if (!NT_SUCCESS(status)) return fail(call, status);
    // Served only after the caps2 record is marked and carries a nonzero version.
    if (!fdo->deviceCaps2Marked || fdo->deviceCaps2.version == 0) return fail(call, STATUS_INVALID_DEVICE_STATE);
    CopyDeviceCaps2(fdo, output);
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, sizeof(DEVICE_CAPS2));
}

// The value name must end within its 128 units: nothing past the record is
// read as part of it.
void readDriverParameter(const Call& call) {
    PVOID input = nullptr;
    PVOID output = nullptr;
    NTSTATUS status = InputOf(call.request, sizeof(DRIVER_PARAMETER_QUERY), &input);
    if (NT_SUCCESS(status)) status = OutputOf(call.request, sizeof(ULONG), &output);
    if (!NT_SUCCESS(status)) return fail(call, status);
    DRIVER_PARAMETER_QUERY query;
    std::memcpy(&query, input, sizeof(query));
    bool terminated = false;
    // Every unit of the name is checked, not just up to the first NUL. The selector must also be
    // 1.
    for (WCHAR unit : query.valueName) terminated = terminated || unit == 0;
    if (!terminated || query.selector != 1) return fail(call, STATUS_INVALID_PARAMETER);
    ULONG value = 0;
    status = driverutils::ReadRegGlobalParameterDword(call.device, query.valueName, &value);
    if (!NT_SUCCESS(status)) return fail(call, status);
    CompleteWithValue(call.request, value);
}

void readValue(const Call& call, ULONG value) { CompleteWithValue(call.request, value); }

// Alias codes share a handler. The default case hands the code to DispatchModuleControl, which
// reports whether it took the request.
void dispatch(const Call& call) {
    const PFDO_DATA fdo = call.fdo;
    switch (call.code) {
    case kIoctlBasicCaps: {
        const BASIC_DEVICE_CAPS copy = BasicDeviceCapsForApplication(fdo->caps);
        return CompleteWithRecord(call.request, &copy, sizeof(copy));
    }
    case kIoctlProductCode: return readValue(call, fdo->productCode);
    case kIoctlBootloaderVersion: return bootloaderVersion(call);
    case kIoctlUpdateFirmware: return updateFirmware(call);
    // A compare-exchange of 0 with 0 reads the counter atomically and leaves it unchanged either
    // way.
    case kIoctlSuccessfulUpdates: return readValue(call, ULONG(InterlockedCompareExchange(&fdo->successfulUpdates, 0, 0)));
    case kIoctlInstanceStringLength: return readValue(call, fdo->instanceStringBytes);
    case kIoctlInstanceString: return instanceString(call);
    case kIoctlStatisticsOrSerial: return serialNumber(call);
    case kIoctlRepairStoredChecksum: return repairStoredChecksum(call);
    case kIoctlBootloaderPid: {
        PVOID output = nullptr;
        // The output is checked first, then the family: TX-family devices have no bootloader PID
        // to return.
        const NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output);
        if (!NT_SUCCESS(status)) return fail(call, status);
        if (fdo->caps.txUpdateFamily) return fail(call, STATUS_INVALID_DEVICE_REQUEST);
        return readValue(call, fdo->bootloaderPid);
    }
    case kIoctlSaveFlash:
    case kIoctlSaveFlashAlias: return memoryImage(call, false);
    case kIoctlSaveFlashAndEeprom: return memoryImage(call, true);
    case kIoctlFinishRequest: return finishRequest(call);
    case kIoctlChecksum: return checksum(call);
    case kIoctlEraseUpperFlash: return eraseUpperFlash(call);
    case kIoctlModuleClockWord: return moduleWord(call, false);
    case kIoctlModuleHardwareRevision: return moduleWord(call, true);
    case kIoctlModuleBridgeStatus: return moduleBridgeStatus(call);
    case kIoctlMcuEntries: return mcuEntries(call);
    case kIoctlGetBulkMode: return getBulkMode(call);
    case kIoctlSetBulkMode: return setBulkMode(call);
    case kIoctlWriteSector:
    case kIoctlWriteSectorAlias: return writeSector(call);
    // The extended caps pointer is non-null here, because the queue's entry refuses every request
    // until it is built.
    case kIoctlExtendedCaps: return CompleteWithRecord(call.request, fdo->caps.extendedCaps, sizeof(EXTENDED_DEVICE_CAPS));
    case kIoctlVersionTriple: return versionTriple(call);
    case kIoctlVendorRequestOut: return vendorRequest(call, 0);
    case kIoctlVendorRequestIn: return vendorRequest(call, 1);
    case kIoctlUsbDescriptor: return usbDescriptor(call);
    case kIoctlDeviceToken: return deviceToken(call);
    case kIoctlCompanionRecord: return companionRecord(call);
    case kIoctlDeviceCaps2: return deviceCaps2(call);
    case kIoctlReadDriverParameter: return readDriverParameter(call);
    case kIoctlCyclePort: return fail(call, driverutils::CyclePort(call.device));
    case kIoctlResetPort: return fail(call, driverutils::ResetPort(call.device));
    default:
        // The display module's codes; anything else is unknown.
        if (DispatchModuleControl(call.device, call.request, call.code)) return;
        return fail(call, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

void KX7BulkDeviceEvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                               std::size_t inputLength, ULONG code) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    PFDO_DATA fdo = FdoGetData(device);
    // This check comes before dispatch, so no handler runs without the extended caps, several of
    // which read through that pointer.
    if (fdo->caps.extendedCaps == nullptr) {
        LogStepResult(fdo->wdmDevice, kEventCapsBadState, 0, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    dispatch(Call{device, fdo, request, outputLength, inputLength, code});
}

}  // namespace kx7bulk
