/*
 * Finds the base address of each DfuSe memory segment. The FDO's segmentAlternateSetting entry
 * picks the DFU interface's descriptor for that alternate setting. Its iInterface string is
 * fetched in English, stored truncated in the FDO's segmentString, and parsed for the address
 * after "0x" between the first two slashes.
 */
#include "PelDFUDevice_VST/dfuse/segments.h"

#include <algorithm>
#include <cstring>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "driverutils/descriptor_walker.h"
#include "driverutils/usb_descriptors.h"

namespace peldfu {
namespace {

// 510 bytes hold 255 UTF-16 units.
constexpr ULONG kFetchUnits = kSegmentStringFetchBytes / sizeof(WCHAR);

// Returns -1 for a non-hex character, which ends the number.
int hexValue(WCHAR unit) {
    if (unit >= u'0' && unit <= u'9') return unit - u'0';
    if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
    return -1;
}

}  // namespace

ULONG ParseSegmentAddress(const WCHAR* units, ULONG unitCount) {
    if (units == nullptr) return 0;
    ULONG length = 0;
    while (length < unitCount && units[length] != 0) ++length;
    ULONG firstSlash = 0;
    while (firstSlash < length && units[firstSlash] != u'/') ++firstSlash;
    if (firstSlash == length) return 0;
    ULONG secondSlash = firstSlash + 1;
    while (secondSlash < length && units[secondSlash] != u'/') ++secondSlash;
    if (secondSlash == length) return 0;
    // The field between the two slashes.
    ULONG prefix = firstSlash + 1;
    while (prefix + 1 < secondSlash && !(units[prefix] == u'0' && units[prefix + 1] == u'x')) ++prefix;
    if (prefix + 1 >= secondSlash) return 0;
    ULONG value = 0;
    ULONG digits = 0;
    // For "/0x08000000/", the digits accumulate to 0x08000000. For "/0x1G/", parsing stops at G
    // and gives 1.
    for (ULONG i = prefix + 2; i < secondSlash; ++i) {
        int digit = hexValue(units[i]);
        if (digit < 0) break;
        // For example, nine digits "123456789" leave 0x23456789.
        value = value << 4 | ULONG(digit);  // more than 8 digits wrap, as 32-bit arithmetic does
        ++digits;
    }
    // A "0x" directly followed by a non-hex character gives 0.
    return digits != 0 ? value : 0;
}

ULONG GetSegmentBaseAddress(WDFDEVICE device, ULONG segment) {
    // Segments are numbered 1 to 4, and the arrays are indexed by segment - 1.
    if (segment < 1 || segment > kSegmentCount) return 0;
    PFDO_DATA data = DfuDataOf(device);
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    if (data == nullptr || context == nullptr || context->dfuInterfaceDescriptor == nullptr) return 0;
    const UCHAR alternate = data->segmentAlternateSetting[segment - 1];
    // The walker counts an interface descriptor only with its nine bytes, so
    // iInterface is never read past a short descriptor's end.
    USB_INTERFACE_DESCRIPTOR* descriptor = driverutils::FindInterfaceDescriptor(
        device, nullptr, context->dfuInterfaceDescriptor->bInterfaceNumber, alternate, driverutils::kAnyValue,
        driverutils::kAnyValue, driverutils::kAnyValue);
    if (descriptor == nullptr) return 0;

    // Zeroed so the buffer is terminated when the reader returns fewer units.
    WCHAR fetched[kFetchUnits] = {};
    NTSTATUS status = driverutils::kx7utils_GetStringDescString(
        context->deviceDescriptor, descriptor->iInterface, driverutils::kEnglishLanguageId, context->ownDeviceObject,
        context->lowerDeviceObject, fetched, sizeof(fetched));
    if (!NT_SUCCESS(status)) return 0;

    WCHAR* kept = data->segmentString[segment - 1];
    ULONG length = 0;
    while (length < kSegmentStringUnits - 1 && fetched[length] != 0) ++length;
    std::memcpy(kept, fetched, length * sizeof(WCHAR));
    kept[length] = 0;

    const ULONG base = ParseSegmentAddress(fetched, kFetchUnits);
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceSegments, "segment {} (alternate {}): base 0x{:08X}",
              segment, alternate, base);
    return base;
}

}  // namespace peldfu
