/*
 * Reads and writes driver registry values. DWORDs and strings come from the global parameters key,
 * whose path is in the context's driver record. DWORDs and binary data come from the serial-named
 * device key, whose handle the context keeps. The device keys are created below the service key's
 * Parameters key, named by the hex text of the serial number or of the vendor and product IDs, and
 * their handles are stored in context slots that the read and write functions later use. Each
 * query allocates a tagged pool buffer and frees it with the same tag before returning.
 */
#include "driverutils/registry.h"

#include <algorithm>
#include <cstring>

#include "driverutils/wide_text.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/registry_api.h"
#include "platform/pnp/pnp_api.h"

namespace driverutils {
namespace {

const ULONG kDwordQueryTag = MakeTag("v73l");
const ULONG kBinaryQueryTag = MakeTag("sh4x");
const ULONG kKeyNameTag = MakeTag("SERN");
const ULONG kKeyPathTag = MakeTag("REGT");
const ULONG kSzQueryTag = MakeTag("v73s");

// The partial-information header takes 12 bytes, so 20 bytes leave room for 8 data bytes. A longer
// value makes the query fail with STATUS_BUFFER_OVERFLOW, and that status is returned.
constexpr ULONG kDwordQueryBytes = 20;
constexpr ULONG kPartialHeaderBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
// The registry's longest value name, in characters.
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::u16string_view kParametersPart = u"\\Parameters\\";

constexpr ULONG kOpenAttributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;

bool makeValueName(PCWSTR valueName, UNICODE_STRING* name) {
    if (valueName == nullptr) return false;
    // Counting up to one past the limit tells an over-long name apart; 16383 characters are 32766
    // bytes, which still fits the USHORT length.
    std::size_t length = text::BoundedLength(valueName, kMaxValueNameChars + 1);
    if (length > kMaxValueNameChars) return false;
    // Borrows the caller's buffer without copying it; the length excludes any NUL.
    name->Buffer = const_cast<PWSTR>(valueName);
    name->Length = USHORT(length * sizeof(WCHAR));
    name->MaximumLength = name->Length;
    return true;
}

NTSTATUS openKey(PUNICODE_STRING path, ACCESS_MASK access, PHANDLE key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, path, kOpenAttributes, nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS createKey(PUNICODE_STRING path, HANDLE root, PHANDLE key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, path, kOpenAttributes, root, nullptr);
    // ZwCreateKey also opens the key when it already exists, and the key is created non-volatile.
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// The context and its driver record with the global parameters path.
PUTILS_DEVICE_CONTEXT contextWithPaths(WDFDEVICE device) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    // A null path buffer yields null, which callers turn into STATUS_INVALID_PARAMETER.
    if (context == nullptr || context->driverRecord == nullptr ||
        context->driverRecord->globalParametersPath.Buffer == nullptr) {
        return nullptr;
    }
    return context;
}

// Queries `name` as partial information into a pool buffer of `bytes`
// bytes; the caller frees it with `tag`.
NTSTATUS queryPartial(HANDLE key, PUNICODE_STRING name, ULONG bytes, ULONG tag,
                      PKEY_VALUE_PARTIAL_INFORMATION* info, PULONG resultLength) {
    *info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, tag));
    // On allocation failure *info is null, and callers check info rather than the status to know
    // whether to free.
    if (*info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *resultLength = 0;
    return ZwQueryValueKey(key, name, KeyValuePartialInformation, *info, bytes, resultLength);
}

// The first four data bytes of a value of `key` whose whole record fits in
// the 20-byte query.
NTSTATUS readSmallValue(HANDLE key, PCWSTR valueName, bool anyType, PULONG value) {
    UNICODE_STRING name;
    if (!makeValueName(valueName, &name)) return STATUS_INVALID_PARAMETER;
    PKEY_VALUE_PARTIAL_INFORMATION info;
    ULONG resultLength;
    NTSTATUS status = queryPartial(key, &name, kDwordQueryBytes, kDwordQueryTag, &info, &resultLength);
    if (info == nullptr) return status;
    if (NT_SUCCESS(status)) {
        // With anyType set, as for the global key, any type is read; otherwise only REG_BINARY and
        // REG_DWORD are accepted.
        bool typeAccepted = anyType || info->Type == REG_BINARY || info->Type == REG_DWORD;
        if (info->DataLength >= sizeof(ULONG) && typeAccepted) {
            std::memcpy(value, info->Data, sizeof(ULONG));
        } else if (!anyType) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    ExFreePoolWithTag(info, kDwordQueryTag);
    return status;
}

}  // namespace

NTSTATUS ReadRegGlobalParameterDword(WDFDEVICE device, PCWSTR valueName, PULONG value) {
    PUTILS_DEVICE_CONTEXT context = contextWithPaths(device);
    if (context == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = openKey(&context->driverRecord->globalParametersPath, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = readSmallValue(key, valueName, true, value);
    ZwClose(key);
    return status;
}

NTSTATUS ReadRegistryDWORDValueInDeviceParameterKey(WDFDEVICE device, PCWSTR valueName, PULONG value) {
    // Reads the global parameters key, the same as ReadRegGlobalParameterDword.
    return ReadRegGlobalParameterDword(device, valueName, value);
}

NTSTATUS ReadDeviceKeyRegBinaryData(WDFDEVICE device, ULONG keySelector, PCWSTR valueName, PVOID buffer,
                                    ULONG length, PULONG dataLength, PULONG copiedLength) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr || buffer == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
    // Only the serial-named device key is served; any other selector gets STATUS_NOT_IMPLEMENTED.
    if (keySelector != kSerialNamedDeviceKey) return STATUS_NOT_IMPLEMENTED;
    if (context->serialKeyHandle == nullptr) return STATUS_INVALID_DEVICE_STATE;
    UNICODE_STRING name;
    if (!makeValueName(valueName, &name)) return STATUS_INVALID_PARAMETER;
    // Keeps length + 16 from wrapping: at most 0xFFFFFFFF - 16 is allowed.
    if (length > 0xFFFFFFFFu - kPartialHeaderBytes - 4) return STATUS_INVALID_PARAMETER;

    // Sixteen bytes cover the 12-byte header plus 4 spare, so the data room is length + 4. For
    // example, length 8 gives a 24-byte query with 12 data bytes.
    ULONG queryBytes = length + 16;
    PKEY_VALUE_PARTIAL_INFORMATION info;
    ULONG resultLength;
    NTSTATUS status = queryPartial(context->serialKeyHandle, &name, queryBytes, kBinaryQueryTag, &info, &resultLength);
    if (info == nullptr) return status;
    // An overflowing query still filled the header and as much data as
    // fitted: that is the partial read the caller asked for.
    bool partial = status == STATUS_BUFFER_OVERFLOW && resultLength >= kPartialHeaderBytes;
    if (NT_SUCCESS(status) || partial) {
        if (info->Type != REG_BINARY || info->DataLength == 0) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            ULONG inBuffer = queryBytes - kPartialHeaderBytes;
            // For example, length 8, DataLength 100 and room for 12 copy 8 bytes, set *dataLength
            // to 100, and return STATUS_BUFFER_OVERFLOW.
            ULONG copy = std::min({length, info->DataLength, inBuffer});
            std::memcpy(buffer, info->Data, copy);
            if (dataLength != nullptr) *dataLength = info->DataLength;
            if (copiedLength != nullptr) *copiedLength = copy;
            status = info->DataLength > length ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
        }
    }
    ExFreePoolWithTag(info, kBinaryQueryTag);
    return status;
}

NTSTATUS WriteDeviceKeyRegBinaryData(WDFDEVICE device, ULONG keySelector, PCWSTR valueName, PVOID data,
                                     ULONG length) {
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    if (keySelector != kSerialNamedDeviceKey) return STATUS_NOT_IMPLEMENTED;
    if (context->serialKeyHandle == nullptr) return STATUS_INVALID_DEVICE_STATE;
    UNICODE_STRING name;
    if (!makeValueName(valueName, &name)) return STATUS_INVALID_PARAMETER;
    // Replaces the value with `length` bytes as REG_BINARY, or creates it when it is absent.
    return ZwSetValueKey(context->serialKeyHandle, &name, 0, REG_BINARY, data, length);
}

namespace {

// Creates the global parameters key and "<it>\<number>" below, the handle
// of the latter into *slot (closing what the slot held).
NTSTATUS createNamedDeviceKey(PUTILS_DEVICE_CONTEXT context, ULONG64 number, bool longText, PHANDLE slot) {
    // Closes the handle a previous call left, so that recreating the key does not leak it; after
    // any later failure the slot stays null.
    if (*slot != nullptr) {
        ZwClose(*slot);
        *slot = nullptr;
    }
    // A number above 32 bits needs the long text whatever the caller said.
    ULONG textBytes = longText || number > 0xFFFFFFFFull ? 36 : 20;
    auto* number16 = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, textBytes, kKeyNameTag));
    if (number16 == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = text::Int64ToHex(number, number16, textBytes);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(number16, kKeyNameTag);
        return status;
    }

    const UNICODE_STRING& service = context->driverRecord->serviceKeyPath;
    // Counts the service path, the 12 characters of "\Parameters\" (24 bytes), the number's buffer
    // and one NUL. For example, a 100-byte service path with short text gives 100 + 24 + 20 + 2 =
    // 146 bytes.
    std::size_t pathBytes = service.Length + kParametersPart.size() * sizeof(WCHAR) + textBytes + sizeof(WCHAR);
    // UNICODE_STRING lengths are USHORT, so a longer path could not be described.
    if (pathBytes > 0xFFFF) {
        ExFreePoolWithTag(number16, kKeyNameTag);
        return STATUS_INVALID_PARAMETER;
    }
    auto* path = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, pathBytes, kKeyPathTag));
    if (path == nullptr) {
        ExFreePoolWithTag(number16, kKeyNameTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::size_t used = service.Length / sizeof(WCHAR);
    std::memcpy(path, service.Buffer, service.Length);
    std::memcpy(path + used, kParametersPart.data(), kParametersPart.size() * sizeof(WCHAR));
    used += kParametersPart.size();

    // The parameters key itself first (without the trailing backslash), so
    // that the device key has a parent.
    UNICODE_STRING pathString{USHORT((used - 1) * sizeof(WCHAR)), USHORT(pathBytes), path};
    HANDLE parameters = nullptr;
    status = createKey(&pathString, nullptr, &parameters);
    if (NT_SUCCESS(status)) {
        ZwClose(parameters);
        // Copies only the digits, then writes the NUL itself; the string length excludes it.
        std::size_t digits = text::BoundedLength(number16, textBytes / sizeof(WCHAR));
        std::memcpy(path + used, number16, digits * sizeof(WCHAR));
        used += digits;
        path[used] = 0;
        pathString.Length = USHORT(used * sizeof(WCHAR));
        HANDLE key = nullptr;
        // A null root makes the path absolute, and only this handle is kept in the slot.
        status = createKey(&pathString, nullptr, &key);
        *slot = NT_SUCCESS(status) ? key : nullptr;
    }
    ExFreePoolWithTag(path, kKeyPathTag);
    ExFreePoolWithTag(number16, kKeyNameTag);
    return status;
}

}  // namespace

NTSTATUS kx7utils_CreateDeviceParamRegistryKeyEx(WDFDEVICE device, BOOLEAN byVendorProduct) {
    PUTILS_DEVICE_CONTEXT context = contextWithPaths(device);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    if (byVendorProduct) {
        if (context->deviceDescriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
        // The vendor ID goes in the high half: vendor 0x1234 and product 0x5678 give 0x12345678,
        // which is always named with short text.
        ULONG number = ULONG(context->deviceDescriptor->idVendor) << 16 | context->deviceDescriptor->idProduct;
        return createNamedDeviceKey(context, number, false, &context->vendorProductKeyHandle);
    }
    ULONG64 number;
    // An unreadable serial uses the fill-byte value; 1 to 4 bytes use the 32-bit number, 5 to 8
    // bytes the 64-bit one, and any other count names the key 0.
    if (!context->serialNumberReadable) {
        number = context->fillByteSerial;
    } else if (context->serialNumberBytes >= 1 && context->serialNumberBytes <= 4) {
        number = context->serialNumber32;
    } else if (context->serialNumberBytes >= 5 && context->serialNumberBytes <= 8) {
        number = context->serialNumber64;
    } else {
        number = 0;
    }
    // Long text is used only for a readable serial of more than four bytes.
    bool longText = context->serialNumberReadable && context->serialNumberBytes > 4;
    return createNamedDeviceKey(context, number, longText, &context->serialKeyHandle);
}

NTSTATUS CreateDeviceParamRegistryKey(WDFDEVICE device, ULONG64 nameNumber, BOOLEAN byVendorProduct) {
    PUTILS_DEVICE_CONTEXT context = contextWithPaths(device);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    // The slot chosen here is the one that later reads and writes use when the serial slot is
    // picked.
    return createNamedDeviceKey(context, nameNumber, false,
                                byVendorProduct ? &context->vendorProductKeyHandle : &context->serialKeyHandle);
}

NTSTATUS kx7utils_CreateDriverRegistryKeys(PDEVICE_OBJECT physicalDevice, PHANDLE keyHandle) {
    if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // An already-set handle is returned as success without reopening, so the caller must clear it
    // to create the key anew.
    if (*keyHandle != nullptr) return STATUS_SUCCESS;
    HANDLE hardwareKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hardwareKey);
    if (!NT_SUCCESS(status)) return status;
    core::OwnedUnicodeString name(std::u16string(u"Parameters"));
    HANDLE key = nullptr;
    // The key is created relative to the device's hardware key. That parent is closed afterwards,
    // and the caller owns the Parameters handle.
    status = createKey(name.get(), hardwareKey, &key);
    *keyHandle = NT_SUCCESS(status) ? key : nullptr;
    ZwClose(hardwareKey);
    return status;
}

NTSTATUS ReadDeviceKeyRegDWORDValue(WDFDEVICE device, ULONG keySelector, PCWSTR valueName, PULONG value) {
    // Any selector other than the serial-named one reads the global key, unlike the binary reads,
    // which refuse such selectors.
    if (keySelector != kSerialNamedDeviceKey) return ReadRegGlobalParameterDword(device, valueName, value);
    PUTILS_DEVICE_CONTEXT context = ContextOf(device);
    if (context == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    if (context->serialKeyHandle == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return readSmallValue(context->serialKeyHandle, valueName, false, value);
}

NTSTATUS ReadRegGlobalParameterSZValue(WDFDEVICE device, PCWSTR valueName, PWSTR buffer, ULONG length,
                                       PULONG neededLength, PULONG copiedLength) {
    PUTILS_DEVICE_CONTEXT context = contextWithPaths(device);
    if (context == nullptr || buffer == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
    // The buffer and both outputs are cleared before any failure can return, so a failure leaves
    // them zero.
    std::memset(buffer, 0, length);
    if (neededLength != nullptr) *neededLength = 0;
    if (copiedLength != nullptr) *copiedLength = 0;
    UNICODE_STRING name;
    if (!makeValueName(valueName, &name)) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = openKey(&context->driverRecord->globalParametersPath, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    // The size first, then the whole value.
    KEY_VALUE_PARTIAL_INFORMATION probe{};
    ULONG resultLength = 0;
    // The probe is sized for the header, so a larger value fails with STATUS_BUFFER_OVERFLOW but
    // still reports its Type and DataLength.
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &probe, sizeof(probe), &resultLength);
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        if (probe.Type != REG_SZ) {
            status = STATUS_UNSUCCESSFUL;
        } else if (probe.DataLength > length) {
            if (neededLength != nullptr) *neededLength = probe.DataLength;
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            PKEY_VALUE_PARTIAL_INFORMATION info;
            // The second query is sized exactly to the size the probe reported; a value that grew
            // in between makes it fail, and that status is returned.
            status = queryPartial(key, &name, kPartialHeaderBytes + probe.DataLength, kSzQueryTag, &info,
                                  &resultLength);
            if (info != nullptr) {
                if (NT_SUCCESS(status)) {
                    ULONG copy = std::min(info->DataLength, length);
                    std::memcpy(buffer, info->Data, copy);
                    if (neededLength != nullptr) *neededLength = info->DataLength;
                    if (copiedLength != nullptr) *copiedLength = copy;
                }
                ExFreePoolWithTag(info, kSzQueryTag);
            }
        }
    }
    // The key is closed on every path after it opened, including the failure paths.
    ZwClose(key);
    return status;
}

}  // namespace driverutils
