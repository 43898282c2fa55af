/*
 * Gives drivers the kernel's device property, device registry key, relation invalidation and
 * device interface calls, each checking the caller's IRQL and arguments and handing the work to
 * the PnP manager or its device interfaces. It also frees counted strings such as the link names
 * IoRegisterDeviceInterface returns, which are pool blocks with a NUL beyond Length.
 */
#include "platform/pnp/pnp_api.h"

#include <cstring>

#include "platform/core/unicode.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"
#include "platform/pnp/pnp_manager.h"

namespace {

const ULONG kLinkTag = MakeTag("PnpL");

// The characters of a counted string a driver passed, or nothing when the
// string is malformed (odd length, longer than its buffer, no buffer).
bool readString(const UNICODE_STRING& string, std::u16string_view& text) {
    // An odd byte length, a length beyond the buffer, or text without a buffer is malformed; a
    // null buffer with zero length reads as an empty string.
    if (string.Length % 2 != 0 || string.Length > string.MaximumLength ||
        (string.Buffer == nullptr && string.Length != 0)) {
        return false;
    }
    text = core::view(string);
    return true;
}

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    km::verifier::requirePassive("IoGetDeviceProperty");
    return pnp::manager().deviceProperty(DeviceObject, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK,
                                 PHANDLE DeviceRegKey) {
    km::verifier::requirePassive("IoOpenDeviceRegistryKey");
    if (DeviceRegKey == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    // The out handle was cleared above before any lookup, so every failure path leaves it null.
    std::string path;
    if (NTSTATUS status = pnp::manager().deviceKeyPath(DeviceObject, DevInstKeyType, path); !NT_SUCCESS(status)) {
        return status;
    }
    km::Registry& registry = km::world().registry();
    // The key is created before it is opened, so opening succeeds even for a device whose key was
    // never written.
    if (NTSTATUS status = registry.createKey(path); !NT_SUCCESS(status)) return status;
    km::RegistryKeyPtr key;
    if (NTSTATUS status = registry.openKey(nullptr, core::toUtf16(path), key); !NT_SUCCESS(status)) return status;
    // The key object is adopted into a reference, and the driver receives the handle the table
    // insert gives for it.
    auto object = km::ObjectRef<km::KeyObject>::adopt(new km::KeyObject(std::move(key)));
    *DeviceRegKey = km::world().handles().insert(object.get());
    return STATUS_SUCCESS;
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    // Unlike the other calls here, this one accepts callers up to DISPATCH_LEVEL.
    km::verifier::requireAtMost(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    pnp::manager().invalidateDeviceRelations(DeviceObject, Type);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    km::verifier::requirePassive("IoRegisterDeviceInterface");
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string_view reference;
    // A null reference string means none; a malformed one is rejected before anything is
    // registered.
    if (ReferenceString != nullptr && !readString(*ReferenceString, reference)) return STATUS_INVALID_PARAMETER;
    std::string link;
    NTSTATUS status = pnp::manager().registerInterface(PhysicalDeviceObject, *InterfaceClassGuid, reference, link);
    if (!NT_SUCCESS(status)) return status;
    std::u16string units = core::toUtf16(link);
    // The link goes into a new pool block with a NUL after it: a 60-character link takes 120 bytes
    // for Length and 122 for MaximumLength.
    std::size_t bytes = units.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kLinkTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, units.data(), bytes);
    buffer[units.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = USHORT(bytes);
    SymbolicLinkName->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    km::verifier::requirePassive("IoSetDeviceInterfaceState");
    std::u16string_view link;
    // Any nonzero Enable counts as enabling; the result codes are those of the interface state
    // change.
    if (SymbolicLinkName == nullptr || !readString(*SymbolicLinkName, link)) return STATUS_INVALID_PARAMETER;
    return pnp::manager().interfaces().setState(link, Enable != FALSE);
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString == nullptr) return;
    // Only the buffer is freed; the fields are reset so a second call finds a null buffer and
    // frees nothing.
    if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
