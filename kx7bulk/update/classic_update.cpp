#include "kx7bulk/update/classic_update.h"

#include <algorithm>
#include <cstring>

#include "kx7bulk/commands/classic_commands.h"
#include "kx7bulk/update/classic_flash_writer.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/update/firmware_file.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "platform/core/trace.h"
#include "platform/kernel/pool_api.h"

namespace kx7bulk {

namespace {

// The classic products' files: a listed family and variant must be for
// this product code (and, for family 5, carry this processor tag).
struct ClassicHeaderRule {
    ULONG family;
    ULONG variant;
    ULONG productCode;
    const char* tag;  // null: any
};

constexpr ClassicHeaderRule kHeaderRules[] = {
    {2, 1, 1, nullptr},  {2, 2, 2, nullptr}, {3, 1, 3, nullptr},  {4, 1, 4, nullptr},  {5, 1, 5, "PIC "},
    {5, 2, 9, "PIC "},   {5, 3, 22, "PIC "}, {5, 4, 27, "PICM"},  {5, 5, 28, "PICM"},
};
// Family 2 takes any other variant for any product; families 3 to 5 only
// their listed variants.
constexpr ULONG kOpenFamily = 2;
constexpr ULONG kFirstClassicFamily = 2;
constexpr ULONG kLastClassicFamily = 5;

// What the update holds; freed on every path.
struct ClassicUpdateState {
    PUCHAR file = nullptr;
    ULONG fileLength = 0;
    PUCHAR padded = nullptr;

    ~ClassicUpdateState() {
        if (padded != nullptr) ExFreePoolWithTag(padded, kFirmwareBufferTag);
        if (file != nullptr) ExFreePoolWithTag(file, kFirmwareBufferTag);
    }
};

// Stores the file's checksum word where the product keeps it and reads it
// back (the read only goes to the trace).
NTSTATUS storeChecksum(WDFDEVICE device, const firmware::FIRMWARE_FILE_HEADER& header, PULONG result) {
    const BASIC_DEVICE_CAPS& caps = FdoGetData(device)->caps;
    UCHAR bytes[4];
    std::memcpy(bytes, &header.storedChecksum, sizeof(bytes));
    const ULONG length = std::min<ULONG>(caps.checksumLength, sizeof(bytes));
    const USHORT address = USHORT(caps.checksumAddress);
    MEMORY_TRANSFER done{};
    NTSTATUS status = WriteData(device, caps.checksumMemorySpace, address, bytes, length, TRUE, &done);
    if (!NT_SUCCESS(status) || done.bytes != length) {
        *result = kClassicChecksumStoreFailed;
        // A checksum that did not go in whole is a failure, whatever the
        // frame's status said.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    UCHAR back[4] = {};
    MEMORY_TRANSFER read{};
    const NTSTATUS readStatus = ReadData(device, caps.checksumMemorySpace, address, back, length, TRUE, &read);
    const bool equal = NT_SUCCESS(readStatus) && std::memcmp(back, bytes, length) == 0;
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceUsb, "qzhbulk", "checksum read back: {:#x}, {}",
               ULONG(readStatus), equal ? "equal" : "differs");
    return STATUS_SUCCESS;
}

// Steps after the counter is raised; `state` keeps what must be freed.
NTSTATUS runClassicUpdate(WDFDEVICE device, const UPDATE_REQUEST* request, PULONG result, ClassicUpdateState& state) {
    PFDO_DATA fdo = FdoGetData(device);
    BASIC_DEVICE_CAPS& caps = fdo->caps;
    if (caps.flashAddressUnit == 0 || caps.flashMaxTransfer == 0) {
        *result = kClassicNoTransferSize;
        return STATUS_SUCCESS;
    }
    *result = kClassicUpdateSucceeded;

    // The request's name is used only up to its forced terminator.
    WCHAR name[kUpdateFileNameTerminator + 1];
    std::memcpy(name, request->fileName, sizeof(name) - sizeof(WCHAR));
    name[kUpdateFileNameTerminator] = 0;
    NTSTATUS status = ReadBulkFile(&caps, name, &state.file, &state.fileLength, result);
    if (!NT_SUCCESS(status)) return status;
    if (state.fileLength <= firmware::kHeaderBytes) {
        *result = kClassicBadPayloadSize;
        return STATUS_SUCCESS;
    }
    firmware::FIRMWARE_FILE_HEADER header{};
    BOOLEAN recognised = FALSE;
    status = ParseBulkFile(&caps, state.file, state.fileLength, &header, &recognised, result);
    if (!NT_SUCCESS(status)) return status;
    const ULONG match = MatchClassicFirmwareHeader(header, caps.productCode);
    if (match != kClassicUpdateSucceeded) {
        *result = match;
        return STATUS_SUCCESS;
    }
    const ULONG payloadLength = state.fileLength - ULONG(firmware::kHeaderBytes);
    const ULONG64 area = ClassicApplicationAreaBytes(caps);
    if (payloadLength > area) {
        *result = kClassicBadPayloadSize;
        return STATUS_SUCCESS;
    }
    status = CheckFileCRC(state.file, state.fileLength);
    // Any failure of the check is 11; one that is not a verdict on the file
    // (no memory for the check's copy) keeps its failing status.
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        *result = kClassicBadChecksum;
        return status;
    }
    if (!NT_SUCCESS(status)) {
        *result = kClassicBadChecksum;
        return STATUS_SUCCESS;
    }

    const UCHAR* image = state.file + firmware::kHeaderBytes;
    ULONG imageLength = payloadLength;
    if (caps.padImage) {
        // The whole area: the payload, then the fill byte to its end.
        imageLength = ULONG(area);
        state.padded = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, imageLength, kFirmwareBufferTag));
        if (state.padded == nullptr) {
            *result = kClassicNoMemory;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(state.padded, image, payloadLength);
        std::memset(state.padded + payloadLength, caps.flashFillByte, imageLength - payloadLength);
        image = state.padded;
    }

    if (!caps.bootloaderAtStart) {
        status = EnterBootloader(device);
        if (!NT_SUCCESS(status)) {
            *result = kClassicEnterFailed;
            return status;
        }
    }
    ULONG written = 0;
    status = WriteClassicFlashArea(device, image, imageLength, FlashSource::Advancing, result, &written);
    if (NT_SUCCESS(status)) {
        ULONG version = 0;
        if (NT_SUCCESS(GetFirmwareVersion(device, 0, &version))) caps.firmwareVersion = version;
        if (caps.checksumStored) status = storeChecksum(device, header, result);
        if (NT_SUCCESS(status)) CountSuccessfulUpdate(fdo);
    }
    // Every write loop that started ends with the device out of its
    // bootloader, also after a failure.
    ExitBootloader(device);
    return status;
}

}  // namespace

ULONG64 ClassicApplicationAreaBytes(const BASIC_DEVICE_CAPS& caps) {
    if (caps.flashEndAddress < caps.appStartAddress) return 0;
    return ULONG64(caps.flashAddressUnit) * (ULONG64(caps.flashEndAddress) - caps.appStartAddress + 1);
}

ULONG MatchClassicFirmwareHeader(const firmware::FIRMWARE_FILE_HEADER& header, ULONG productCode) {
    for (const ClassicHeaderRule& rule : kHeaderRules) {
        if (rule.family != header.family || rule.variant != header.variant) continue;
        const bool tagMatches = rule.tag == nullptr || std::memcmp(rule.tag, header.processorTag, 4) == 0;
        return rule.productCode == productCode && tagMatches ? kClassicUpdateSucceeded : kClassicWrongProduct;
    }
    if (header.family == kOpenFamily) return kClassicUpdateSucceeded;
    if (header.family >= kFirstClassicFamily && header.family <= kLastClassicFamily) return kClassicWrongProduct;
    return kClassicNoBulkBootloader;
}

NTSTATUS UpdateDeviceFirmwareClassic(WDFDEVICE device, const UPDATE_REQUEST* request, PULONG result) {
    PFDO_DATA fdo = FdoGetData(device);
    if (!fdo->caps.bulkBootloader) {
        *result = kClassicNoBulkBootloader;
        LogFirmwareUpdateEvent(device, *result, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    // Under the mode mutex, so that a bulk-mode change that has checked the
    // counter ends before the update starts.
    RaiseFirmwareOperationsUnderModeMutex(fdo);
    NTSTATUS status;
    {
        ClassicUpdateState state;
        status = runClassicUpdate(device, request, result, state);
        LogFirmwareUpdateEvent(device, *result, status);
    }
    LowerFirmwareOperationsUnderModeMutex(fdo);
    return status;
}

}  // namespace kx7bulk
