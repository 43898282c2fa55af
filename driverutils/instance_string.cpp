#include "driverutils/instance_string.h"

#include <cstring>

#include "driverutils/wide_text.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/registry_api.h"
#include "platform/pnp/pnp_api.h"

namespace driverutils {
namespace {

const ULONG kObjectNameTag = MakeTag("objn");
// Longer than any instance string a device node can have.
constexpr std::size_t kMaxCopyChars = 0x7FFF;

// The position of the last `unit` before `end`, or npos.
std::size_t lastBefore(std::u16string_view text, std::size_t end, char16_t unit) {
    for (std::size_t i = end; i-- > 0;) {
        if (text[i] == unit) return i;
    }
    return std::u16string_view::npos;
}

PWSTR queryInstanceString(PDEVICE_OBJECT physicalDevice, bool wholeLastSegment, PULONG byteSize) {
    if (byteSize != nullptr) *byteSize = 0;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return nullptr;
    std::optional<std::u16string> name = KeyFullName(key);
    ZwClose(key);
    if (!name) return nullptr;
    std::optional<std::u16string> instance = InstanceStringFromKeyName(*name, wholeLastSegment);
    if (!instance) return nullptr;
    return AllocateInstanceStringCopy(instance->c_str(), byteSize);
}

}  // namespace

std::optional<std::u16string> KeyFullName(HANDLE key) {
    ULONG needed = 0;
    NTSTATUS status = ZwQueryKey(key, KeyNameInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return std::nullopt;
    ULONG bytes = needed + 4;
    auto* info = static_cast<PKEY_NAME_INFORMATION>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kObjectNameTag));
    if (info == nullptr) return std::nullopt;
    std::optional<std::u16string> name;
    status = ZwQueryKey(key, KeyNameInformation, info, bytes, &needed);
    if (NT_SUCCESS(status) && info->NameLength <= bytes - offsetof(KEY_NAME_INFORMATION, Name)) {
        name = std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
    }
    ExFreePoolWithTag(info, kObjectNameTag);
    return name;
}

std::optional<std::u16string> InstanceStringFromKeyName(std::u16string_view keyName, bool wholeLastSegment) {
    // Working backwards, each search ends the name where it found its mark;
    // one that reaches the start of the name finds no instance string.
    std::size_t end = lastBefore(keyName, keyName.size(), u'\\');  // drops "\Device Parameters"
    if (end == std::u16string_view::npos || end == 0) return std::nullopt;
    std::size_t start = lastBefore(keyName, end, u'\\');
    if (start == std::u16string_view::npos) return std::nullopt;
    // The last two "&" parts are dropped only when the instance ID has them:
    // an instance ID made of the device's serial number has no "&", and a
    // search past its start would cut into the device ID. Such an ID is the
    // instance string whole.
    if (!wholeLastSegment) {
        std::size_t cut = end;
        for (int part = 0; part < 2 && cut != std::u16string_view::npos; ++part) {
            cut = lastBefore(keyName, cut, u'&');
        }
        if (cut != std::u16string_view::npos && cut > start) end = cut;
    }
    return std::u16string(keyName.substr(start + 1, end - start - 1));
}

PWSTR kx7utils_QueryInstanceString(PDEVICE_OBJECT physicalDevice, PULONG byteSize) {
    return queryInstanceString(physicalDevice, false, byteSize);
}

PWSTR QueryInstanceString(WDFDEVICE device, PDEVICE_OBJECT physicalDevice, PULONG byteSize) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    bool whole = context != nullptr && context->options != nullptr &&
                 context->options->wholeInstanceIdWhenSerialString && context->deviceDescriptor != nullptr &&
                 context->deviceDescriptor->iSerialNumber != 0;
    return queryInstanceString(physicalDevice, whole, byteSize);
}

PWSTR AllocateInstanceStringCopy(PCWSTR string, PULONG byteSize) {
    if (byteSize != nullptr) *byteSize = 0;
    if (string == nullptr) return nullptr;
    std::size_t count = text::BoundedLength(string, kMaxCopyChars + 1);
    if (count > kMaxCopyChars) return nullptr;
    ULONG bytes = ULONG(2 * count + 8);
    auto* copy = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kInstanceStringTag));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, string, count * sizeof(WCHAR));  // the rest stays zero: the string is terminated
    if (byteSize != nullptr) *byteSize = bytes;
    return copy;
}

void FreeInstanceString(PWSTR string) {
    if (string != nullptr) ExFreePoolWithTag(string, kInstanceStringTag);
}

NTSTATUS ParseSubString(PCWSTR string, PCWSTR pattern) {
    std::u16string_view haystack = text::View(string);
    std::u16string_view needle = text::View(pattern);
    return haystack.find(needle) != std::u16string_view::npos ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS GetDeviceObjectPropertyWchar(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property,
                                      PWSTR* buffer) {
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    ULONG needed = 0;
    NTSTATUS status = IoGetDeviceProperty(physicalDevice, property, 0, nullptr, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    ULONG bytes = needed + 4;
    auto* value = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kDevicePropertyTag));
    if (value == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = IoGetDeviceProperty(physicalDevice, property, needed, value, &needed);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(value, kDevicePropertyTag);
        return status;
    }
    *buffer = value;
    return status;
}

}  // namespace driverutils
