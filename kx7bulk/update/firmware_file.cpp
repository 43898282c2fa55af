/*
 * Reads firmware files through kernel file handles, checks their header and checksum, and maps
 * each failure to a result code for the device's update family. ReadBulkFile opens the named file,
 * bounds its size by FirmwareFileLimit, and returns a zero-filled pool buffer holding the whole
 * file. ParseBulkFile then checks the magic and unscrambles a scrambled file in place, after which
 * CheckFileCRC sums the whole file. failWith is where a FirmwareResult becomes a number, through
 * ResultCodeFor. GetMCUNumberFromFileHeader reads only the header, and only for the product with
 * two processors.
 */
#include "kx7bulk/update/firmware_file.h"

#include <algorithm>
#include <cstring>

#include "driverutils/wide_text.h"
#include "kx7bulk/identity/capability_profiles.h"
#include "kx7bulk/firmware_format/scrambler.h"
#include "platform/kernel/files.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/object_attributes.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"

namespace kx7bulk {
namespace {

// The processor choice of the one product with two processors.
constexpr ULONG kTwoProcessorProduct = 23;
// The file must have this family when the device has kTwoProcessorProduct; variant 3 then picks
// processor 0 and variant 4 picks processor 1.
constexpr ULONG kTwoProcessorFamily = 8;

// A file of the sandboxed file system, open for reading; closed on scope exit.
class ReadOnlyFile {
public:
    NTSTATUS open(PCWSTR name) {
        if (name == nullptr) return STATUS_INVALID_PARAMETER;
        // The length is bounded to 0x7FFF characters so its byte length, at most 0xFFFE, fits the
        // USHORT fields of UNICODE_STRING.
        const std::size_t chars = driverutils::text::BoundedLength(name, 0x7FFF);
        UNICODE_STRING path{USHORT(chars * sizeof(WCHAR)), USHORT(chars * sizeof(WCHAR)), const_cast<PWSTR>(name)};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT makes each ZwReadFile complete before it
        // returns, so read can check iosb.Information at once; FILE_OPEN fails when the file does
        // not exist.
        return ZwCreateFile(&handle_, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }
    NTSTATUS size(LONGLONG* bytes) {
        FILE_STANDARD_INFORMATION information{};
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status =
            ZwQueryInformationFile(handle_, &iosb, &information, sizeof(information), FileStandardInformation);
        *bytes = information.EndOfFile.QuadPart;
        return status;
    }
    // The whole `length` from the start, or a failure (a short read too).
    NTSTATUS read(PVOID buffer, ULONG length) {
        IO_STATUS_BLOCK iosb{};
        // The offset is zero, so every read starts at the file's beginning; a second read returns
        // the same bytes again.
        LARGE_INTEGER offset{};
        NTSTATUS status = ZwReadFile(handle_, nullptr, nullptr, nullptr, &iosb, buffer, length, &offset, nullptr);
        // A short read becomes a failure, so callers never take a partly filled buffer as success.
        if (NT_SUCCESS(status) && iosb.Information != length) status = STATUS_UNSUCCESSFUL;
        return status;
    }
    ~ReadOnlyFile() {
        if (handle_ != nullptr) ZwClose(handle_);
    }

private:
    HANDLE handle_ = nullptr;
};

NTSTATUS failWith(const BASIC_DEVICE_CAPS* caps, PULONG result, FirmwareResult code, NTSTATUS status) {
    // With a null result or caps, no code is written, but the status is still returned.
    if (result != nullptr && caps != nullptr) *result = ResultCodeFor(*caps, code);
    return status;
}

// The checksum over a zero-padded copy, as the file is checked on the
// device's side too; `noMemory` is what an allocation failure reports.
NTSTATUS checksum(const UCHAR* data, ULONG length, NTSTATUS noMemory) {
    if (length == 0 || data == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // The length is rounded up to whole 4-byte words: a length of 5 becomes 8, with the last three
    // bytes zero.
    const ULONG64 padded = (ULONG64(length) + 3) & ~ULONG64(3);
    auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(padded), kFirmwareBufferTag));
    if (copy == nullptr) return noMemory;
    std::memset(copy, 0, SIZE_T(padded));
    std::memcpy(copy, data, length);
    const ULONG sum = firmware::wordSum({copy, SIZE_T(padded)});
    ExFreePoolWithTag(copy, kFirmwareBufferTag);
    // The data passes only when its word sum comes to zero.
    return sum == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace

ULONG ResultCodeFor(const BASIC_DEVICE_CAPS& caps, FirmwareResult result) {
    // Either flag selects the second-family code: kResultOpenFailed gives 0x400004 on a
    // display-module device and 2 on a classic one.
    return caps.txUpdateFamily != 0 || caps.btDisplayModule != 0 ? result.second : result.classic;
}

ULONG64 FirmwareFileLimit(const BASIC_DEVICE_CAPS& caps) {
    // When the end address is below the start, the span is 0 and the limit is only the header
    // (plus any upper region).
    const ULONG64 span = caps.flashEndAddress >= caps.flashStartAddress
                             ? ULONG64(caps.flashEndAddress) - caps.flashStartAddress + 1
                             : 0;
    // For example, unit 2 with start 0x800 and end 0xFFFF gives a span of 0xF800, so the limit is
    // 0x1F000 bytes plus the header.
    ULONG64 limit = ULONG64(caps.flashAddressUnit) * span + firmware::kHeaderBytes;
    const EXTENDED_DEVICE_CAPS* extended = caps.extendedCaps;
    if (extended != nullptr && extended->upperRegionPresent != 0) {
        // The upper region adds its page count times its page size.
        limit += ULONG64(extended->upperPageSize) * extended->upperRegionPages;
    }
    return limit;
}

std::optional<ULONG64> FirmwareFileLimitForProduct(ULONG productCode) {
    const FlashRow* flash = RowFor(flashProfiles(), productCode);
    if (flash == nullptr) return std::nullopt;
    // Only the fields FirmwareFileLimit reads are filled; `extended` lives on the stack and is
    // pointed to only for this call.
    BASIC_DEVICE_CAPS caps{};
    caps.flashAddressUnit = flash->flashAddressUnit;
    caps.flashStartAddress = flash->flashStartAddress;
    caps.flashEndAddress = flash->flashEndAddress;
    EXTENDED_DEVICE_CAPS extended{};
    if (const ExtendedRegionRow* region = RowFor(extendedRegionProfiles(), productCode)) {
        extended.upperRegionPresent = region->upperRegionPresent;
        extended.upperRegionPages = region->upperRegionPages;
        extended.upperPageSize = region->upperPageSize;
        caps.extendedCaps = &extended;
    }
    return FirmwareFileLimit(caps);
}

NTSTATUS ReadBulkFile(const BASIC_DEVICE_CAPS* caps, PCWSTR fileName, PUCHAR* buffer, PULONG length, PULONG result) {
    km::verifier::requirePassive("ReadBulkFile");
    // The outputs are cleared after the null checks, so every later failure leaves a null buffer
    // and a length of 0.
    if (caps == nullptr || buffer == nullptr || length == nullptr) return STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    *length = 0;
    ReadOnlyFile file;
    NTSTATUS status = file.open(fileName);
    if (!NT_SUCCESS(status)) return failWith(caps, result, kResultOpenFailed, status);
    // With a zero unit the limit would shrink to the header plus any upper region, so the device
    // is refused here with its own code.
    if (caps->flashAddressUnit == 0) return failWith(caps, result, kResultNoAddressUnit, STATUS_INVALID_DEVICE_STATE);
    LONGLONG size = 0;
    status = file.size(&size);
    if (!NT_SUCCESS(status)) return failWith(caps, result, kResultQueryFailed, status);
    // The last comparison keeps the ULONG cast exact when the flash limit exceeds 32 bits.
    if (size < 0 || ULONG64(size) > FirmwareFileLimit(*caps) || ULONG64(size) > 0xFFFFFFFFull) {
        return failWith(caps, result, kResultTooLarge, STATUS_UNSUCCESSFUL);
    }
    const auto bytes = ULONG(size);
    // A zero-length file still gets a buffer, so that the caller's checks,
    // not an allocation, say what is wrong with it.
    auto* data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, std::max<ULONG>(bytes, 1), kFirmwareBufferTag));
    if (data == nullptr) return failWith(caps, result, kResultNoMemory, STATUS_INSUFFICIENT_RESOURCES);
    std::memset(data, 0, std::max<ULONG>(bytes, 1));
    // An empty file is not read; the caller gets one zero byte with a length of 0.
    if (bytes > 0) {
        status = file.read(data, bytes);
        if (!NT_SUCCESS(status)) {
            // The buffer is freed here because *buffer is not set yet, so the caller is left with
            // null.
            ExFreePoolWithTag(data, kFirmwareBufferTag);
            return failWith(caps, result, kResultReadFailed, status);
        }
    }
    *buffer = data;
    *length = bytes;
    return STATUS_SUCCESS;
}

NTSTATUS DecryptFirmwareData(const BASIC_DEVICE_CAPS* caps, PUCHAR data, ULONG length, PULONG result) {
    if (data == nullptr) return failWith(caps, result, kResultUnscrambleRefused, STATUS_UNSUCCESSFUL);
    // The copy is the unscrambler's input and `data` its output, so the two never overlap.
    const SIZE_T workBytes = SIZE_T(length) + 4096;
    auto* work = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, workBytes, kFirmwareBufferTag));
    if (work == nullptr) return failWith(caps, result, kResultNoMemory, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(work, data, length);
    const bool done = firmware::unscramble({work, length}, {data, length}, firmware::kFirmwareKey);
    ExFreePoolWithTag(work, kFirmwareBufferTag);
    if (!done) return failWith(caps, result, kResultUnscrambleRefused, STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}

NTSTATUS ParseBulkFile(const BASIC_DEVICE_CAPS* caps, PUCHAR data, ULONG length,
                       firmware::FIRMWARE_FILE_HEADER* header, BOOLEAN* recognised, PULONG result) {
    if (recognised != nullptr) *recognised = FALSE;
    if (data == nullptr || header == nullptr) return STATUS_INVALID_PARAMETER;
    // A file shorter than the header is a bad file; STATUS_INVALID_PARAMETER_3 points at the
    // length argument.
    if (length < firmware::kHeaderBytes) return failWith(caps, result, kResultBadFile, STATUS_INVALID_PARAMETER_3);
    std::memcpy(header, data, firmware::kHeaderBytes);
    const bool plain = std::memcmp(header->magic, firmware::kPlainMagic, 4) == 0;
    const bool scrambled = std::memcmp(header->magic, firmware::kScrambledMagic, 4) == 0;
    if ((!plain && !scrambled) || header->mustBeZero != 0) {
        return failWith(caps, result, kResultBadFile, STATUS_INVALID_PARAMETER);
    }
    // This is set once the magic matches, even if unscrambling then fails.
    if (recognised != nullptr) *recognised = TRUE;
    if (scrambled) {
        NTSTATUS status = DecryptFirmwareData(caps, data, length, result);
        if (!NT_SUCCESS(status)) return status;
        // The header is copied again because the first copy was taken from the scrambled bytes; it
        // must now carry the plain magic.
        std::memcpy(header, data, firmware::kHeaderBytes);
        if (std::memcmp(header->magic, firmware::kPlainMagic, 4) != 0) {
            return failWith(caps, result, kResultBadFile, STATUS_INVALID_PARAMETER);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckFileCRC(const UCHAR* data, ULONG length) {
    // An allocation failure reports STATUS_INSUFFICIENT_RESOURCES, which the classic update tells
    // apart from a checksum verdict.
    return checksum(data, length, STATUS_INSUFFICIENT_RESOURCES);
}

// Here an allocation failure reports STATUS_INSUFF_SERVER_RESOURCES instead.
NTSTATUS CheckCRC(const UCHAR* data, ULONG length) { return checksum(data, length, STATUS_INSUFF_SERVER_RESOURCES); }

NTSTATUS GetMCUNumberFromFileHeader(const BASIC_DEVICE_CAPS* caps, PCWSTR fileName, PULONG processor,
                                    PULONG result) {
    km::verifier::requirePassive("GetMCUNumberFromFileHeader");
    if (caps == nullptr || processor == nullptr) return STATUS_INVALID_PARAMETER;
    *processor = 0;
    // A device without extra processors answers processor 0 without opening the file.
    if (caps->extraMcuCount == 0) return STATUS_SUCCESS;
    ReadOnlyFile file;
    NTSTATUS status = file.open(fileName);
    if (!NT_SUCCESS(status)) return failWith(caps, result, kResultOpenFailed, status);
    LONGLONG size = 0;
    status = file.size(&size);
    if (!NT_SUCCESS(status)) return failWith(caps, result, kResultQueryFailed, status);
    if (size < LONGLONG(firmware::kHeaderBytes)) return failWith(caps, result, kResultTooLarge, STATUS_UNSUCCESSFUL);
    // The fields read here lie outside the scrambled part: the header as
    // stored will do.
    firmware::FIRMWARE_FILE_HEADER header{};
    // Reads only the header bytes from the start of the file.
    status = file.read(&header, sizeof(header));
    if (!NT_SUCCESS(status)) return failWith(caps, result, kResultReadFailed, status);
    // Both the device and the file must be the two-processor ones; anything else gets the
    // wrong-family code.
    if (caps->productCode != kTwoProcessorProduct || header.family != kTwoProcessorFamily) {
        return failWith(caps, result, kResultWrongProcessorFamily, STATUS_UNSUCCESSFUL);
    }
    switch (header.variant) {
        case 3: *processor = 0; return STATUS_SUCCESS;
        case 4: *processor = 1; return STATUS_SUCCESS;
        // A variant other than 3 or 4 gets the wrong-variant code, which shares its second-family
        // number with the wrong-family code.
        default: return failWith(caps, result, kResultWrongProcessorVariant, STATUS_UNSUCCESSFUL);
    }
}

}  // namespace kx7bulk
