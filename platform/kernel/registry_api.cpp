/*
 * Implements the registry's Zw calls on top of the node-based Registry methods. Each call first
 * asks the verifier for PASSIVE_LEVEL, then resolves its handle to a KeyObject through the world's
 * handle table, and only then checks output pointers, the information class and names, so a bad
 * handle is reported before a bad buffer. Create and open wrap the resulting node in a new
 * KeyObject and insert it as a handle. Query and enumerate calls build a Record (the fixed header
 * followed by the name or data) and deliver it under the platform's buffer-size rules.
 */
#include "platform/kernel/registry_api.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/core/unicode.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace {

using km::KeyObject;
using km::ObjectRef;
using km::RegistryKeyInfo;
using km::RegistryValue;

// A null handle is refused before the table lookup. dynamic_cast tells an open handle to some
// other object (STATUS_OBJECT_TYPE_MISMATCH) apart from a handle that is not open at all
// (STATUS_INVALID_HANDLE).
NTSTATUS referenceKey(HANDLE handle, ObjectRef<KeyObject>& key) {
    if (handle == nullptr) return STATUS_INVALID_HANDLE;
    ObjectRef<km::Object> object = km::world().handles().reference<km::Object>(handle);
    if (!object) return STATUS_INVALID_HANDLE;
    auto* typed = dynamic_cast<KeyObject*>(object.get());
    if (typed == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    key = ObjectRef<KeyObject>::share(typed);
    return STATUS_SUCCESS;
}

// The characters of a name parameter; a null string is the empty name.
NTSTATUS readName(PCUNICODE_STRING string, NTSTATUS malformed, std::u16string_view& name) {
    // Cleared first, so every failure path and a null string both leave an empty name.
    name = {};
    if (string == nullptr) return STATUS_SUCCESS;
    // Length counts bytes, so an odd count cannot be whole WCHARs; for example, Length 5 is
    // refused. The caller picks the status, because key names and value names report malformed
    // names differently.
    if (string->Length % sizeof(WCHAR) != 0 || string->Length > string->MaximumLength) return malformed;
    // A null Buffer is accepted only with Length 0, which is the empty name.
    if (string->Buffer == nullptr && string->Length != 0) return STATUS_ACCESS_VIOLATION;
    name = core::view(*string);
    return STATUS_SUCCESS;
}

NTSTATUS readKeyTarget(POBJECT_ATTRIBUTES attributes, ObjectRef<KeyObject>& base, std::u16string_view& name) {
    // Length must be exactly sizeof(OBJECT_ATTRIBUTES), so a partly filled or foreign structure is
    // refused.
    if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    // With a RootDirectory the name is relative to that key. A handle that is not a key fails
    // here, before the name is read.
    if (attributes->RootDirectory != nullptr) {
        if (NTSTATUS status = referenceKey(attributes->RootDirectory, base); !NT_SUCCESS(status)) return status;
    }
    return readName(attributes->ObjectName, STATUS_OBJECT_NAME_INVALID, name);
}

// Hands out a new handle to `key`.
HANDLE openHandle(km::RegistryKeyPtr key) {
    // The KeyObject holds the node, so the node outlives a deletion of its key while this handle
    // is open.
    auto object = ObjectRef<KeyObject>::adopt(new KeyObject(std::move(key)));
    return km::world().handles().insert(object.get());
}

// An information record as the caller's buffer receives it: the fixed part
// (the header structure up to its trailing array), then the variable part.
class Record {
public:
    // The fixed part starts as zeros and is filled in later by setHeader. Offsets returned by
    // append therefore count from the start of the record, which is what DataOffset and similar
    // fields expect.
    explicit Record(std::size_t fixedSize) : fixedSize_(fixedSize), bytes_(fixedSize, 0) {}

    // Appends the variable part in order; returns where it starts.
    std::size_t append(const void* data, std::size_t size) {
        std::size_t offset = bytes_.size();
        const auto* first = static_cast<const UCHAR*>(data);
        // Empty data may arrive with a null pointer, so nothing is inserted in that case.
        if (size != 0) bytes_.insert(bytes_.end(), first, first + size);
        return offset;
    }
    std::size_t append(std::u16string_view text) {
        // UTF-16 units are stored as the host (little-endian) holds them.
        return append(text.data(), text.size() * sizeof(WCHAR));
    }
    // Rounds the size up with zero padding. For example, size 13 with alignment 4 gives (13 + 3) /
    // 4 * 4 = 16.
    void alignTo(std::size_t alignment) { bytes_.resize((bytes_.size() + alignment - 1) / alignment * alignment, 0); }
    std::size_t size() const { return bytes_.size(); }

    // Fills in the fixed part once the variable part is known.
    template <typename Header>
    void setHeader(const Header& header) {
        static_assert(std::is_trivially_copyable_v<Header>);
        // Only the fixed part is copied. The header type's placeholder trailing array would
        // otherwise overwrite the name or data already appended after it.
        std::memcpy(bytes_.data(), &header, std::min(fixedSize_, sizeof(Header)));
    }

    NTSTATUS deliver(PVOID buffer, ULONG length, PULONG resultLength) const {
        // ResultLength is a ULONG, so a larger record cannot be reported at all.
        if (bytes_.size() > std::numeric_limits<ULONG>::max()) return STATUS_INSUFFICIENT_RESOURCES;
        *resultLength = ULONG(bytes_.size());
        // ResultLength is set even here, so a caller can probe with Length 0 and learn the size.
        if (length < fixedSize_) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(buffer, bytes_.data(), std::min<std::size_t>(length, bytes_.size()));
        // For example, a 40-byte record with Length 20 gets ResultLength 40, its first 20 bytes
        // written, and STATUS_BUFFER_OVERFLOW.
        return length < bytes_.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }

private:
    std::size_t fixedSize_;
    std::vector<UCHAR> bytes_;
};

ULONG byteLength(std::u16string_view text) { return ULONG(text.size() * sizeof(WCHAR)); }

bool isValueClassSupported(KEY_VALUE_INFORMATION_CLASS infoClass) {
    return infoClass == KeyValueBasicInformation || infoClass == KeyValueFullInformation ||
           infoClass == KeyValuePartialInformation;
}

// Callers check isValueClassSupported first, so the default branch serves only
// KeyValuePartialInformation.
Record valueRecord(const RegistryValue& value, KEY_VALUE_INFORMATION_CLASS infoClass) {
    switch (infoClass) {
        case KeyValueBasicInformation: {
            Record record(offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
            record.append(value.name);
            record.setHeader(KEY_VALUE_BASIC_INFORMATION{0, value.type, byteLength(value.name), {}});
            return record;
        }
        case KeyValueFullInformation: {
            Record record(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
            record.append(value.name);
            // The data starts on a ULONG boundary after the name.
            record.alignTo(sizeof(ULONG));
            // If the name ends at byte 26, the alignment makes DataOffset 28.
            std::size_t dataOffset = record.append(value.data.data(), value.data.size());
            record.setHeader(KEY_VALUE_FULL_INFORMATION{0, value.type, ULONG(dataOffset), ULONG(value.data.size()),
                                                        byteLength(value.name), {}});
            return record;
        }
        default: {
            // The partial record carries no name, only the type and the data.
            Record record(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
            record.append(value.data.data(), value.data.size());
            record.setHeader(KEY_VALUE_PARTIAL_INFORMATION{0, value.type, ULONG(value.data.size()), {}});
            return record;
        }
    }
}

// KeyNameInformation describes the handle's own key, so it is accepted for ZwQueryKey but not for
// ZwEnumerateKey.
bool isKeyClassSupported(KEY_INFORMATION_CLASS infoClass, bool enumerating) {
    return infoClass == KeyBasicInformation || infoClass == KeyNodeInformation || infoClass == KeyFullInformation ||
           (infoClass == KeyNameInformation && !enumerating);
}

// The default branch is KeyNameInformation, because the callers have already checked the class.
Record keyRecord(const RegistryKeyInfo& info, KEY_INFORMATION_CLASS infoClass) {
    switch (infoClass) {
        case KeyBasicInformation: {
            Record record(offsetof(KEY_BASIC_INFORMATION, Name));
            record.append(info.name);
            // LastWriteTime and TitleIndex stay zero because keys keep neither.
            record.setHeader(KEY_BASIC_INFORMATION{{}, 0, byteLength(info.name), {}});
            return record;
        }
        case KeyNodeInformation: {
            Record record(offsetof(KEY_NODE_INFORMATION, Name));
            record.append(info.name);
            // No class: the platform's "none" offset.
            record.setHeader(KEY_NODE_INFORMATION{{}, 0, 0xFFFFFFFF, 0, byteLength(info.name), {}});
            return record;
        }
        case KeyFullInformation: {
            // The record has no variable part. ClassOffset still points at where a class would
            // start, with ClassLength and MaxClassLen 0.
            Record record(offsetof(KEY_FULL_INFORMATION, Class));
            record.setHeader(KEY_FULL_INFORMATION{{},
                                                  0,
                                                  ULONG(offsetof(KEY_FULL_INFORMATION, Class)),
                                                  0,
                                                  info.subKeys,
                                                  info.maxSubKeyNameBytes,
                                                  0,
                                                  info.values,
                                                  info.maxValueNameBytes,
                                                  info.maxValueDataBytes,
                                                  {}});
            return record;
        }
        default: {
            Record record(offsetof(KEY_NAME_INFORMATION, Name));
            // The full object name, starting with \REGISTRY, not the key's own name.
            record.append(info.fullName);
            record.setHeader(KEY_NAME_INFORMATION{byteLength(info.fullName), {}});
            return record;
        }
    }
}

// The checks every query call makes of its output parameters.
NTSTATUS checkOutput(PVOID buffer, ULONG length, PULONG resultLength) {
    // A null buffer with Length 0 passes these checks, so a size probe gets
    // STATUS_BUFFER_TOO_SMALL with ResultLength filled in.
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    if (buffer == nullptr && length != 0) return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    // Raises a verifier finding naming the call when it runs above PASSIVE_LEVEL.
    km::verifier::requirePassive("ZwCreateKey");
    (void)DesiredAccess;
    (void)TitleIndex;
    (void)Class;
    // The handle is cleared before any other check, so every failure leaves *KeyHandle null.
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    // Volatile, create-link, backup-restore, open-link, don't-virtualize.
    if ((CreateOptions & ~ULONG(0x1F)) != 0) return STATUS_INVALID_PARAMETER;
    // Holds a reference to the RootDirectory key's object, keeping its node alive for the rest of
    // the call.
    ObjectRef<KeyObject> base;
    std::u16string_view name;
    if (NTSTATUS status = readKeyTarget(ObjectAttributes, base, name); !NT_SUCCESS(status)) return status;
    km::RegistryKeyPtr key;
    bool created = false;
    // A null base makes the registry treat the name as absolute. `created` tells a new key apart
    // from an existing one for Disposition.
    NTSTATUS status =
        km::world().registry().createKey(base ? base->key() : km::RegistryKeyPtr{}, name, key, created);
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = openHandle(std::move(key));
    // Disposition is optional, so it is written only when supplied.
    if (Disposition != nullptr) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    km::verifier::requirePassive("ZwOpenKey");
    (void)DesiredAccess;
    // As in ZwCreateKey, the output is cleared before validation so a failed open never leaves a
    // stale handle behind.
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    ObjectRef<KeyObject> base;
    std::u16string_view name;
    if (NTSTATUS status = readKeyTarget(ObjectAttributes, base, name); !NT_SUCCESS(status)) return status;
    km::RegistryKeyPtr key;
    NTSTATUS status = km::world().registry().openKey(base ? base->key() : km::RegistryKeyPtr{}, name, key);
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = openHandle(std::move(key));
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    km::verifier::requirePassive("ZwQueryValueKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    // Output checks come after the handle check, so a bad handle is reported before a bad buffer.
    if (NTSTATUS status = checkOutput(KeyValueInformation, Length, ResultLength); !NT_SUCCESS(status)) return status;
    if (!isValueClassSupported(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    // Value-name errors use STATUS_INVALID_PARAMETER, unlike key names. A null ValueName reads the
    // default value.
    if (NTSTATUS status = readName(ValueName, STATUS_INVALID_PARAMETER, name); !NT_SUCCESS(status)) return status;
    RegistryValue value;
    // The registry answers injected failures, STATUS_KEY_DELETED and missing values, so each of
    // these is passed back unchanged.
    if (NTSTATUS status = km::world().registry().queryValue(key->key(), name, value); !NT_SUCCESS(status)) {
        return status;
    }
    return valueRecord(value, KeyValueInformationClass).deliver(KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    km::verifier::requirePassive("ZwEnumerateValueKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    if (NTSTATUS status = checkOutput(KeyValueInformation, Length, ResultLength); !NT_SUCCESS(status)) return status;
    if (!isValueClassSupported(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
    RegistryValue value;
    // Index is passed through unchanged. An index past the last value comes back as
    // STATUS_NO_MORE_ENTRIES from the registry.
    if (NTSTATUS status = km::world().registry().enumerateValue(key->key(), Index, value); !NT_SUCCESS(status)) {
        return status;
    }
    return valueRecord(value, KeyValueInformationClass).deliver(KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    km::verifier::requirePassive("ZwSetValueKey");
    (void)TitleIndex;
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    std::u16string_view name;
    if (NTSTATUS status = readName(ValueName, STATUS_INVALID_PARAMETER, name); !NT_SUCCESS(status)) return status;
    // Null data is accepted only for an empty value.
    if (Data == nullptr && DataSize != 0) return STATUS_ACCESS_VIOLATION;
    std::span<const UCHAR> data;
    // With DataSize 0 the span stays empty whatever Data points to. The bytes are stored as given,
    // whatever Type claims.
    if (DataSize != 0) data = {static_cast<const UCHAR*>(Data), DataSize};
    return km::world().registry().setValue(key->key(), name, Type, data);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    km::verifier::requirePassive("ZwDeleteValueKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    std::u16string_view name;
    if (NTSTATUS status = readName(ValueName, STATUS_INVALID_PARAMETER, name); !NT_SUCCESS(status)) return status;
    // A missing value is reported by the registry, which also applies injected failures and
    // deleted-key checks.
    return km::world().registry().deleteValue(key->key(), name);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    km::verifier::requirePassive("ZwDeleteKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    // Only the node is deleted. The KeyObject keeps it, so later calls on this handle get
    // STATUS_KEY_DELETED until the handle is closed.
    return km::world().registry().deleteKey(key->key());
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength) {
    km::verifier::requirePassive("ZwQueryKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    if (NTSTATUS status = checkOutput(KeyInformation, Length, ResultLength); !NT_SUCCESS(status)) return status;
    // false: KeyNameInformation is allowed, because it describes this key.
    if (!isKeyClassSupported(KeyInformationClass, false)) return STATUS_INVALID_PARAMETER;
    RegistryKeyInfo info;
    if (NTSTATUS status = km::world().registry().queryKey(key->key(), info); !NT_SUCCESS(status)) return status;
    return keyRecord(info, KeyInformationClass).deliver(KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    km::verifier::requirePassive("ZwEnumerateKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    if (NTSTATUS status = checkOutput(KeyInformation, Length, ResultLength); !NT_SUCCESS(status)) return status;
    // true: KeyNameInformation is refused while enumerating.
    if (!isKeyClassSupported(KeyInformationClass, true)) return STATUS_INVALID_PARAMETER;
    RegistryKeyInfo info;
    if (NTSTATUS status = km::world().registry().enumerateKey(key->key(), Index, info); !NT_SUCCESS(status)) {
        return status;
    }
    // `info` describes the subkey at Index, so names in the record are the subkey's own.
    return keyRecord(info, KeyInformationClass).deliver(KeyInformation, Length, ResultLength);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    km::verifier::requirePassive("ZwFlushKey");
    ObjectRef<KeyObject> key;
    if (NTSTATUS status = referenceKey(KeyHandle, key); !NT_SUCCESS(status)) return status;
    // No data is written. The call only reports whether the key was deleted while open.
    return km::world().registry().checkKey(key->key());
}
