/*
 * Implements the ANSI registry calls over the machine's kernel registry. Each call resolves its
 * HKEY through baseOf, which maps the two predefined keys to registry paths and treats any other
 * value as a key object in the process's handle table. Names go from ANSI to UTF-16 for the
 * kernel, and NTSTATUS results come back as Win32 codes. String data is stored as UTF-16 and
 * converted at each crossing. Opened and created keys get new process handles, which RegCloseKey
 * closes.
 */
#include "platform/win32/registry_api.h"

#include <cstring>

#include "platform/core/unicode.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/ansi.h"
#include "platform/win32/system.h"

namespace {

// A call from a thread of no process throws instead of returning an error code.
win32::Process& process() {
    win32::Process* p = win32::Process::current();
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

km::Registry& registry() { return process().system().machine().kernel().registry(); }

// Only these three types are converted between ANSI and UTF-16; every other type passes through as
// raw bytes.
bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The key node a handle or predefined key names; null when neither.
km::RegistryKeyPtr baseOf(HKEY key, LSTATUS& error) {
    std::string path;
    if (key == HKEY_LOCAL_MACHINE) path = "\\REGISTRY\\MACHINE";
    else if (key == HKEY_CURRENT_USER) path = process().options().userKey;
    if (!path.empty()) {
        // The predefined root is created on demand, so opening it does not fail on a machine where
        // the key does not yet exist.
        registry().createKey(path);
        km::RegistryKeyPtr node;
        NTSTATUS status = registry().openKey(nullptr, core::toUtf16(path), node);
        error = LSTATUS(NT_SUCCESS(status) ? ERROR_SUCCESS : app::win32ErrorFrom(status));
        return NT_SUCCESS(status) ? node : nullptr;
    }
    km::ObjectRef<km::KeyObject> object = process().reference<km::KeyObject>(key);
    // A handle that does not name a key object gives ERROR_INVALID_HANDLE.
    error = object ? LSTATUS(ERROR_SUCCESS) : LSTATUS(ERROR_INVALID_HANDLE);
    return object ? object->key() : nullptr;
}

HKEY handleFor(km::RegistryKeyPtr node) {
    auto* object = new km::KeyObject(std::move(node));
    HANDLE handle = process().insert(object);
    // The creation reference is dropped once the handle is inserted, so the handle's reference
    // keeps the object alive until it is closed.
    object->dereference();
    return static_cast<HKEY>(handle);
}

LSTATUS fromStatus(NTSTATUS status) {
    if (NT_SUCCESS(status)) return ERROR_SUCCESS;
    // Not-found gets its own mapping; every other failure goes through the general
    // NTSTATUS-to-Win32 table.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    return LSTATUS(app::win32ErrorFrom(status));
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    LSTATUS error = ERROR_SUCCESS;
    km::RegistryKeyPtr base = baseOf(key, error);
    if (!base) return error;
    km::RegistryKeyPtr node;
    // A null subKey is passed to the kernel as an empty name.
    NTSTATUS status = registry().openKey(base, core::toUtf16(win32::ansiToUtf8(subKey ? subKey : "")), node);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    *result = handleFor(std::move(node));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                        LPDWORD disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    LSTATUS error = ERROR_SUCCESS;
    km::RegistryKeyPtr node = baseOf(key, error);
    if (!node) return error;
    // Every missing component is created, one by one.
    std::string path = win32::ansiToUtf8(subKey ? subKey : "");
    bool createdLast = false;
    std::size_t start = 0;
    // The path is split on backslashes, skipping empty components from leading, trailing or
    // doubled separators. For example, "A\\B\" opens or creates A and then B, and the disposition
    // reflects only whether B was new.
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            km::RegistryKeyPtr next;
            bool created = false;
            NTSTATUS status = registry().createKey(node, core::toUtf16(path.substr(start, end - start)), next, created);
            if (!NT_SUCCESS(status)) return fromStatus(status);
            node = std::move(next);
            createdLast = created;
        }
        start = end + 1;
    }
    *result = handleFor(std::move(node));
    // With an empty subKey no component is visited, so the base itself gets a new handle and the
    // disposition reads opened-existing.
    if (disposition) *disposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, BYTE* data, LPDWORD size) {
    LSTATUS error = ERROR_SUCCESS;
    km::RegistryKeyPtr node = baseOf(key, error);
    if (!node) return error;
    km::RegistryValue value;
    NTSTATUS status =
        registry().queryValue(node, core::toUtf16(win32::ansiToUtf8(valueName ? valueName : "")), value);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    std::vector<UCHAR> bytes = value.data;
    if (isStringType(value.type)) {
        // The stored bytes are read as UTF-16 code units; an odd trailing byte is dropped.
        std::u16string wide(bytes.size() / 2, u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
        std::string ansi = win32::utf8ToAnsi(core::toUtf8(wide));
        bytes.assign(ansi.begin(), ansi.end());
    }
    if (type) *type = value.type;
    // Without a size pointer only a type query succeeds; asking for data without a size is
    // invalid.
    if (size == nullptr) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD available = *size;
    *size = DWORD(bytes.size());
    if (data == nullptr) return ERROR_SUCCESS;
    if (bytes.size() > available) return ERROR_MORE_DATA;
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    LSTATUS error = ERROR_SUCCESS;
    km::RegistryKeyPtr node = baseOf(key, error);
    if (!node) return error;
    // Null data with size zero stores an empty value.
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::vector<UCHAR> bytes(data, data + size);
    if (isStringType(type)) {
        // String data is stored as UTF-16, so "hi" with its terminator (3 ANSI bytes) is stored as
        // 6 bytes.
        std::u16string wide = core::toUtf16(win32::ansiToUtf8(std::string_view(reinterpret_cast<const char*>(data), size)));
        bytes.resize(wide.size() * 2);
        std::memcpy(bytes.data(), wide.data(), bytes.size());
    }
    return fromStatus(
        registry().setValue(node, core::toUtf16(win32::ansiToUtf8(valueName ? valueName : "")), type, bytes));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    LSTATUS error = ERROR_SUCCESS;
    km::RegistryKeyPtr node = baseOf(key, error);
    if (!node) return error;
    return fromStatus(registry().deleteValue(node, core::toUtf16(win32::ansiToUtf8(valueName ? valueName : ""))));
}

LSTATUS RegCloseKey(HKEY key) {
    // Predefined keys have no handle, so closing them succeeds and does nothing.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    return process().close(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD, LPSTR, LPDWORD, void*) {
    if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
    LSTATUS error = ERROR_SUCCESS;
    km::RegistryKeyPtr node = baseOf(key, error);
    if (!node) return error;
    km::RegistryKeyInfo info;
    NTSTATUS status = registry().enumerateKey(node, index, info);
    // The end of enumeration is mapped here to ERROR_NO_MORE_ITEMS instead of going through
    // fromStatus.
    if (status == STATUS_NO_MORE_ENTRIES) return ERROR_NO_MORE_ITEMS;
    if (!NT_SUCCESS(status)) return fromStatus(status);
    std::string text = win32::utf8ToAnsi(core::toUtf8(info.name));
    // A 5-character name needs *nameLength of at least 6; with less, the call returns
    // ERROR_MORE_DATA and leaves *nameLength unchanged.
    if (text.size() + 1 > *nameLength) return ERROR_MORE_DATA;
    std::memcpy(name, text.c_str(), text.size() + 1);
    *nameLength = DWORD(text.size());
    return ERROR_SUCCESS;
}
