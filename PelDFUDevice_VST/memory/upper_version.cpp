// The firmware version words at the top of the application's flash.
#include <algorithm>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/memory/memory_access.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"
#include "driverutils/kernel_mutex_hold.h"
#include "platform/kernel/pool_api.h"

namespace peldfu {
namespace {

// Reads the firmware version words at the top of the application's flash. The application's vendor
// and product pick a rule, and the rule fixes how many bytes at the block's end are read. One
// block is uploaded under the device-operation mutex, after positioning at the address, and is
// decoded by that rule. Every check runs before the mutex is taken.
constexpr USHORT kMakerVendorId = 0x3A9C;
constexpr USHORT kParentVendorId = 0x5B21;

constexpr USHORT kMakerTwoWordProducts[] = {0x0407, 0x0408, 0x0412, 0x0416, 0x0417, 0xB67F,
                                            0xB69A, 0xB69B, 0xB69C, 0xB69D, 0xB6A0};
constexpr USHORT kMakerOneWordProducts[] = {0x0405, 0x0406, 0x0409, 0x040A, 0x040B, 0x040E, 0x040F, 0x0413,
                                            0x0415, 0x0419, 0x1002, 0xB10A, 0xB678, 0xB679, 0xB6FF};

template <size_t N>
bool listed(const USHORT (&list)[N], USHORT productId) {
    return std::find(std::begin(list), std::end(list), productId) != std::end(list);
}

}  // namespace

VersionRule VersionRuleFor(USHORT vendorId, USHORT productId) {
    // Under the parent vendor only products 0xB12B and 0xB12E use two words; any vendor other than
    // the two named gets one word.
    if (vendorId == kParentVendorId && (productId == 0xB12B || productId == 0xB12E)) return VersionRule::TwoWords;
    if (vendorId != kMakerVendorId) return VersionRule::OneWord;
    if (listed(kMakerTwoWordProducts, productId)) return VersionRule::TwoWords;
    if (listed(kMakerOneWordProducts, productId)) return VersionRule::OneWord;
    // A maker product that is in neither list reads the last two bytes, high byte first.
    return VersionRule::HighByteFirst;
}

ULONG VersionTailBytes(VersionRule rule) {
    switch (rule) {
    case VersionRule::TwoWords: return 8;
    case VersionRule::OneWord: return 4;
    case VersionRule::HighByteFirst: return 2;
    }
    // Only reached by a value outside the enum; it answers with the widest tail.
    return 8;
}

void TakeVersionWords(VersionRule rule, const UCHAR* block, ULONG length, USHORT* firstWord, USHORT* secondWord) {
    // fromEnd(k): the byte k positions before the end (1 = the last byte).
    auto fromEnd = [&](ULONG k) -> USHORT { return block[length - k]; };
    USHORT first = 0;
    USHORT second = 0;
    switch (rule) {
    case VersionRule::TwoWords:
        first = static_cast<USHORT>(fromEnd(8) + 256 * fromEnd(7));
        second = static_cast<USHORT>(fromEnd(4) + 256 * fromEnd(3));
        break;
    case VersionRule::OneWord:
        first = static_cast<USHORT>(fromEnd(4) + 256 * fromEnd(3));
        break;
    case VersionRule::HighByteFirst:
        // A tail ending AB CD gives 0xABCD.
        first = static_cast<USHORT>(256 * fromEnd(2) + fromEnd(1));
        break;
    }
    *firstWord = first;
    // The second word is 0 unless the rule is TwoWords.
    if (secondWord != nullptr) *secondWord = second;
}

NTSTATUS ST32DFUReadUpperVersionInDeviceMemorySpace(WDFDEVICE device, ULONG address, ULONG blockOffset,
                                                    ULONG length, USHORT* firstWord, USHORT* secondWord) {
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr || !HasDfuDescriptors(device)) return STATUS_INVALID_DEVICE_STATE;
    if (data->caps.versionLocationPresent == 0) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG transferSize = DfuTransferSize(device);
    if (transferSize == 0) return STATUS_INVALID_DEVICE_STATE;
    // 0 asks for a whole transfer-size block: with transfer size 1024, length 0 uploads 1024
    // bytes.
    if (length == 0) length = transferSize;
    if (transferSize < length) return STATUS_NOT_IMPLEMENTED;
    const VersionRule rule = VersionRuleFor(data->identity.appVendorId, data->identity.appProductId);
    if (length < VersionTailBytes(rule)) return STATUS_INVALID_DEVICE_STATE;
    // Keeps blockOffset + kDfuSeFirstMemoryBlock within the USHORT block number.
    if (blockOffset > 0xFFFF - kDfuSeFirstMemoryBlock) return STATUS_INVALID_PARAMETER;

    driverutils::KernelMutexHold hold(&data->deviceOperationMutex);
    const ULONGLONG started = DfuNowMs();
    NTSTATUS status = PositionAt(device, data->caps.alternateSettings[kSegmentInternalFlash - 1], address);
    if (!NT_SUCCESS(status)) return status;
    auto* block = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, MakeTag("dtha")));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed so that a short upload decodes zeros.
    std::fill(block, block + length, UCHAR{0});
    ULONG received = 0;
    status = DfuUpload(device, block, length, static_cast<USHORT>(blockOffset + kDfuSeFirstMemoryBlock), &received);
    // On failure the output words are left as the caller set them.
    if (NT_SUCCESS(status)) {
        TakeVersionWords(rule, block, length, firstWord, secondWord);
    }
    ExFreePoolWithTag(block, MakeTag("dtha"));
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceMemoryReads, "version read 0x{:08X} in {} ms",
              static_cast<ULONG>(status), DfuNowMs() - started);
    return status;
}

}  // namespace peldfu
