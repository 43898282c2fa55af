/*
 * Reads USB descriptors by building get-descriptor URBs and sending them down the device stack
 * through SendUrbToUSB, which waits on the caller's thread. String reads go through fetchString,
 * which zeroes the caller's buffer and fetches the raw descriptor with a 500 ms limit. The
 * kx7utils_ form then strips the header in place with StripStringDescriptor. IoctlGetUsbDescriptor
 * answers the application's query in one of two ways, as the driver's options choose: from
 * descriptors already stored in the device context, or, for strings, through one of those two
 * readers.
 */
#include "driverutils/usb_descriptors.h"

#include <algorithm>
#include <cstring>

#include "driverutils/usb_send.h"
#include "platform/kernel/pool_api.h"

namespace driverutils {
namespace {

const ULONG kStringUrbTag = MakeTag("utsw");
constexpr ULONG kStringDescriptorHeaderBytes = 2;

// Sets only the fields a descriptor request needs; the rest of the URB stays as allocated, which
// is zeroed in both callers here (a value-initialized URB, or ExAllocatePool2, which zeroes by
// default).
void fillDescriptorRequest(_URB_CONTROL_DESCRIPTOR_REQUEST& block, USHORT function, UCHAR type, UCHAR index,
                           USHORT languageId, PVOID buffer, PMDL mdl, ULONG length) {
    block.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    block.Hdr.Function = function;
    block.TransferBufferLength = length;
    block.TransferBuffer = buffer;
    block.TransferBufferMDL = mdl;
    block.Index = index;
    block.DescriptorType = type;
    block.LanguageId = languageId;
}

// The raw fetch; *returned receives the transfer length on success.
NTSTATUS fetchString(UCHAR stringIndex, USHORT languageId, PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice,
                     PVOID buffer, ULONG byteCount, PULONG returned) {
    *returned = 0;
    // A null buffer is refused before allocating, and *returned stays 0.
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(URB), kStringUrbTag));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed before the transfer, so bytes the device does not fill read as 0.
    std::memset(buffer, 0, byteCount);
    fillDescriptorRequest(urb->UrbControlDescriptorRequest, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                          USB_STRING_DESCRIPTOR_TYPE, stringIndex, languageId, buffer, nullptr, byteCount);
    // Neither argument 4, argument 2 nor a user buffer is passed; the limit is
    // kStringDescriptorTimeoutMs.
    NTSTATUS status = SendUrbToUSB(ownDevice, lowerDevice, urb, nullptr, 0, nullptr, nullptr,
                                   kStringDescriptorTimeoutMs);
    // Only a successful send reports a length, taken from the URB field the lower stack wrote
    // back.
    if (NT_SUCCESS(status)) *returned = urb->UrbControlDescriptorRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, kStringUrbTag);
    return status;
}

// Copies a stored descriptor of `size` bytes to the output.
NTSTATUS returnStored(const void* descriptor, ULONG size, PVOID output, ULONG outputLength, ULONG64* information) {
    // A missing descriptor, a zero size or an output smaller than the descriptor all give
    // STATUS_INVALID_DEVICE_STATE with nothing copied and *information left at the caller's 0.
    if (descriptor == nullptr || size == 0 || outputLength < size) return STATUS_INVALID_DEVICE_STATE;
    std::memmove(output, descriptor, size);
    *information = size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetUSBDescriptorWithFunction(WDFDEVICE device, USHORT urbFunction, UCHAR descriptorType,
                                      UCHAR descriptorIndex, USHORT languageId, PVOID buffer, PMDL mdl,
                                      ULONG length, PULONG bytesReturned, ULONG timeoutMs,
                                      USBD_STATUS* usbdStatus) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (usbdStatus != nullptr) *usbdStatus = USBD_STATUS_SUCCESS;
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // Zero-initialized on the stack, so the header status reads 0 unless the lower stack writes
    // it.
    URB urb{};
    fillDescriptorRequest(urb.UrbControlDescriptorRequest, urbFunction, descriptorType, descriptorIndex, languageId,
                          buffer, mdl, length);
    NTSTATUS status = SendUrbToUSB(context->ownDeviceObject, context->lowerDeviceObject, &urb, nullptr, 0, nullptr,
                                   nullptr, timeoutMs);
    if (NT_SUCCESS(status) && bytesReturned != nullptr) {
        *bytesReturned = urb.UrbControlDescriptorRequest.TransferBufferLength;
    }
    // Set whether or not the send succeeded, from the URB header after the call; only the
    // null-context return leaves it at success.
    if (usbdStatus != nullptr) *usbdStatus = urb.UrbHeader.Status;
    return status;
}

NTSTATUS GetUSBDescriptor(WDFDEVICE device, UCHAR descriptorType, UCHAR descriptorIndex, USHORT languageId,
                          PVOID buffer, ULONG length, PULONG bytesReturned, ULONG timeoutMs,
                          USBD_STATUS* usbdStatus) {
    return GetUSBDescriptorWithFunction(device, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, descriptorType,
                                        descriptorIndex, languageId, buffer, nullptr, length, bytesReturned,
                                        timeoutMs, usbdStatus);
}

// The device descriptor argument is unused and the returned length is dropped, so callers see only
// the status and the raw bytes.
NTSTATUS GetStringDescString(const USB_DEVICE_DESCRIPTOR*, UCHAR stringIndex, USHORT languageId,
                             PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PVOID buffer, ULONG byteCount) {
    ULONG returned;
    return fetchString(stringIndex, languageId, ownDevice, lowerDevice, buffer, byteCount, &returned);
}

void StripStringDescriptor(PVOID buffer, ULONG byteCount, ULONG returnedBytes) {
    auto* units = static_cast<PWSTR>(buffer);
    // Example: byteCount 10 and returnedBytes 8 give count 3, so units 1..3 move to 0..2 and the
    // NUL lands at unit 3 (bytes 6-7). returnedBytes 20 is clamped to 10, giving count 4 and the
    // NUL in the last unit (bytes 8-9). An odd length such as 9 rounds count down to 3.
    ULONG length = std::min(returnedBytes, byteCount);
    if (length < kStringDescriptorHeaderBytes) {
        // No text: the header's bytes the device sent are not handed on,
        // even in a buffer too small for a whole NUL unit.
        std::memset(buffer, 0, std::min<ULONG>(byteCount, sizeof(WCHAR)));
        return;
    }
    // Units 1 .. count move down by one; the NUL goes right after them,
    // which is inside the buffer since 2 × (count + 1) <= length.
    ULONG count = (length - kStringDescriptorHeaderBytes) / sizeof(WCHAR);
    // memmove, since source and destination overlap in all but one unit.
    std::memmove(units, units + 1, count * sizeof(WCHAR));
    units[count] = 0;
}

NTSTATUS kx7utils_GetStringDescString(const USB_DEVICE_DESCRIPTOR*, UCHAR stringIndex, USHORT languageId,
                                      PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PVOID buffer,
                                      ULONG byteCount) {
    ULONG returned = 0;
    NTSTATUS status = fetchString(stringIndex, languageId, ownDevice, lowerDevice, buffer, byteCount, &returned);
    // A null buffer was already refused by fetchString, and nothing is stripped.
    if (buffer == nullptr) return status;
    // On failure the strip gets 0 bytes and writes an empty string, which covers the case where
    // the URB allocation failed before fetchString zeroed the buffer.
    StripStringDescriptor(buffer, byteCount, NT_SUCCESS(status) ? returned : 0);
    return status;
}

NTSTATUS IoctlGetUsbDescriptor(WDFDEVICE device, const void* record, PVOID output, ULONG outputLength,
                               ULONG64* information) {
    ULONG64 ignored;
    // A null information pointer is redirected to a local so the code below can write it
    // unconditionally.
    if (information == nullptr) information = &ignored;
    *information = 0;
    if (output == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // The record may be the output buffer itself: read it before anything
    // is written there.
    ULONG selector;
    std::memcpy(&selector, record, sizeof(selector));
    // The byte at offset 8 of the record; only the string selector uses it.
    UCHAR stringIndex = static_cast<const UCHAR*>(record)[8];
    // With no options the DFU selectors are enabled; otherwise the option decides, and when it is
    // off, selectors 0 and 1 are refused as invalid parameters.
    bool dfuSelectors = context->options == nullptr || context->options->dfuDescriptorSelectors;

    switch (selector) {
        case kSelectorDfuInterface:
            if (!dfuSelectors) return STATUS_INVALID_PARAMETER;
            return returnStored(context->dfuInterfaceDescriptor,
                                context->dfuInterfaceDescriptor ? context->dfuInterfaceDescriptor->bLength : 0, output,
                                outputLength, information);
        case kSelectorDfuFunctional:
            if (!dfuSelectors) return STATUS_INVALID_PARAMETER;
            // The functional descriptor is returned only while the interface descriptor is stored
            // as well.
            if (context->dfuInterfaceDescriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
            return returnStored(context->dfuFunctionalDescriptor,
                                context->dfuFunctionalDescriptor ? context->dfuFunctionalDescriptor->bLength : 0,
                                output, outputLength, information);
        case kSelectorConfiguration: {
            const USB_CONFIGURATION_DESCRIPTOR* configuration = context->configurationDescriptor;
            ULONG size = 0;
            // At least 4 stored bytes are needed before wTotalLength (bytes 2-3) is read. The size
            // is then the smaller of wTotalLength and the stored count, e.g. wTotalLength 41 with
            // 32 bytes stored returns 32.
            if (configuration != nullptr && context->configurationDescriptorBytes >= 4) {
                size = std::min<ULONG>(configuration->wTotalLength, context->configurationDescriptorBytes);
            }
            return returnStored(configuration, size, output, outputLength, information);
        }
        case kSelectorDevice: {
            const USB_DEVICE_DESCRIPTOR* descriptor = context->deviceDescriptor;
            ULONG size = 0;
            // bLength is byte 0, so one stored byte is enough to read it; the same clamp to the
            // stored count applies.
            if (descriptor != nullptr && context->deviceDescriptorBytes >= 1) {
                size = std::min<ULONG>(descriptor->bLength, context->deviceDescriptorBytes);
            }
            return returnStored(descriptor, size, output, outputLength, information);
        }
        case kSelectorString: {
            // Index 0 is refused before the output is zeroed, so the output is left untouched.
            if (stringIndex == 0) return STATUS_INVALID_PARAMETER;
            std::memset(output, 0, outputLength);
            if (context->options != nullptr && context->options->strippedStringSelector) {
                const NTSTATUS status =
                    kx7utils_GetStringDescString(context->deviceDescriptor, stringIndex, kEnglishLanguageId,
                                                 context->ownDeviceObject, context->lowerDeviceObject, output,
                                                 outputLength);
                // On success the whole output length is reported, not the string's length; the
                // rest of the buffer is zero from the memset.
                if (!NT_SUCCESS(status)) return status;
                *information = outputLength;
                return STATUS_SUCCESS;
            }
            // The raw descriptor, header included, is fetched into the first half of the output
            // only; the second half stays zero from the memset above, and the whole output length
            // is still reported.
            NTSTATUS status = GetStringDescString(context->deviceDescriptor, stringIndex, kEnglishLanguageId,
                                                  context->ownDeviceObject, context->lowerDeviceObject, output,
                                                  outputLength / 2);
            if (!NT_SUCCESS(status)) return status;
            *information = outputLength;
            return STATUS_SUCCESS;
        }
        default:
            // Any other selector is refused.
            return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace driverutils
