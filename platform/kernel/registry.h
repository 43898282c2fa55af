// The machine's registry: a tree of keys under "\REGISTRY" holding typed
// values, with "\REGISTRY\MACHINE" and "\REGISTRY\USER" present from the
// start. Key and value names compare case-insensitively and keep the case
// they were created with; the empty value name is the key's default value.
// Value data is kept exactly as written, whatever its type says.
//
// Two ways in:
//  - by path (UTF-8, absolute: "\REGISTRY\MACHINE\SYSTEM\..."), for tests,
//    the machine's setup and later layers; these never see injected failures;
//  - by key node, for the platform calls in registry_api.cpp (a key handle's
//    object holds the node); these honour injected failures and answer
//    STATUS_KEY_DELETED for a key deleted while open.
//
// The whole registry can be saved to a JSON file and loaded again, so a lab
// keeps its state between runs. Every member is thread-safe.
#pragma once

#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/ntstatus.h"
#include "platform/kernel/object.h"
#include "platform/kernel/registry_types.h"

namespace km {

// What a platform call does to a key or value, for failure injection.
// ZwOpenKey is Open; ZwCreateKey is Create (also when the key exists);
// ZwQueryValueKey, ZwEnumerateValueKey, ZwQueryKey and ZwEnumerateKey are
// Query; ZwSetValueKey is Set; ZwDeleteValueKey and ZwDeleteKey are Delete.
enum class RegistryOperation { Open, Create, Query, Set, Delete, Any };
const char* toString(RegistryOperation operation);

struct RegistryValue {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
    bool operator==(const RegistryValue&) const = default;
};

// What ZwQueryKey and ZwEnumerateKey report about a key.
struct RegistryKeyInfo {
    std::u16string name;      // the key's own name as created
    std::u16string fullName;  // "\REGISTRY\MACHINE\..."
    ULONG subKeys = 0;
    ULONG values = 0;
    ULONG maxSubKeyNameBytes = 0;
    ULONG maxValueNameBytes = 0;
    ULONG maxValueDataBytes = 0;
};

// A registry file that cannot be read, parsed or written; the message says
// which file and what was wrong with it.
class RegistryFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One key of the tree; its fields belong to the Registry's lock.
struct RegistryKeyNode;
using RegistryKeyPtr = std::shared_ptr<RegistryKeyNode>;

// The object behind a key handle: it keeps the key node alive, so a key
// deleted while open is still there for the handle to answer
// STATUS_KEY_DELETED.
class KeyObject : public Object {
public:
    explicit KeyObject(RegistryKeyPtr key) : key_(std::move(key)) {}
    const char* typeName() const override { return "key"; }
    const RegistryKeyPtr& key() const { return key_; }

private:
    RegistryKeyPtr key_;
};

class Registry {
public:
    // For injectFailure: the failure never wears off.
    static constexpr unsigned kAlways = std::numeric_limits<unsigned>::max();
    // The deepest tree the registry keeps; deeper keys are refused.
    static constexpr std::size_t kMaxDepth = 512;

    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // ---- By path ----------------------------------------------------------
    // A path that is not absolute, names no key under \REGISTRY, or has an
    // empty component gets STATUS_OBJECT_PATH_SYNTAX_BAD,
    // STATUS_OBJECT_NAME_NOT_FOUND or STATUS_OBJECT_NAME_INVALID.

    // Creates every missing component.
    NTSTATUS createKey(std::string_view path);
    bool keyExists(std::string_view path) const;
    // The key's full object name with each component as created.
    std::optional<std::string> fullName(std::string_view path) const;

    // The setters create the key path when it is missing.
    NTSTATUS setValue(std::string_view path, std::string_view valueName, ULONG type, std::span<const UCHAR> data);
    NTSTATUS setDword(std::string_view path, std::string_view valueName, ULONG value);
    NTSTATUS setQword(std::string_view path, std::string_view valueName, ULONG64 value);
    // Stored as UTF-16 with its terminating NUL, as a platform writer would.
    NTSTATUS setString(std::string_view path, std::string_view valueName, std::string_view value,
                       ULONG type = REG_SZ);
    NTSTATUS setMultiSz(std::string_view path, std::string_view valueName, const std::vector<std::string>& strings);

    std::optional<RegistryValue> getValue(std::string_view path, std::string_view valueName) const;
    // Only a REG_DWORD of exactly four bytes.
    std::optional<ULONG> getDword(std::string_view path, std::string_view valueName) const;
    // Only a REG_QWORD of exactly eight bytes.
    std::optional<ULONG64> getQword(std::string_view path, std::string_view valueName) const;
    // A REG_SZ or REG_EXPAND_SZ up to its first NUL (or its end).
    std::optional<std::string> getString(std::string_view path, std::string_view valueName) const;
    // Only a REG_MULTI_SZ.
    std::optional<std::vector<std::string>> getMultiSz(std::string_view path, std::string_view valueName) const;

    // STATUS_OBJECT_NAME_NOT_FOUND when the key or the value is missing.
    NTSTATUS deleteValue(std::string_view path, std::string_view valueName);
    // Deletes the key with everything under it. The root and the two hive
    // keys cannot be deleted (STATUS_CANNOT_DELETE).
    NTSTATUS deleteKeyTree(std::string_view path);

    // In the order ZwEnumerateKey / ZwEnumerateValueKey give them; empty for
    // a missing key.
    std::vector<std::string> subkeyNames(std::string_view path) const;
    std::vector<RegistryValue> values(std::string_view path) const;

    // ---- Saving and loading -------------------------------------------------
    std::string toJson() const;
    // Replaces the whole registry with the one described, or throws
    // RegistryFileError and leaves it untouched. Keys open through handles
    // belong to the replaced tree and answer STATUS_KEY_DELETED from then on.
    void fromJson(std::string_view text);
    // Written to a temporary file beside `file`, then renamed over it.
    void save(const std::filesystem::path& file) const;
    void load(const std::filesystem::path& file);

    // ---- Failure injection ---------------------------------------------------
    // The next `count` platform calls doing `operation` on the key named
    // `keyPath` (any case; "\REGISTRY\..."), or only on its value
    // `valueName` when given, fail with `status` without doing anything.
    // A key-wide injection also fails the value operations on that key.
    // The first matching injection, in the order injected, fires.
    void injectFailure(std::string_view keyPath, std::optional<std::string_view> valueName,
                       RegistryOperation operation, NTSTATUS status, unsigned count = 1);
    void clearInjectedFailures();

    // ---- By key node, for the platform calls --------------------------------
    // `name` is relative to `base`, or absolute when `base` is null; an empty
    // relative name is `base` itself.
    NTSTATUS openKey(const RegistryKeyPtr& base, std::u16string_view name, RegistryKeyPtr& key);
    // Creates only the last component; a missing intermediate key is
    // STATUS_OBJECT_NAME_NOT_FOUND.
    NTSTATUS createKey(const RegistryKeyPtr& base, std::u16string_view name, RegistryKeyPtr& key, bool& created);
    NTSTATUS queryValue(const RegistryKeyPtr& key, std::u16string_view valueName, RegistryValue& value);
    // STATUS_NO_MORE_ENTRIES past the last value.
    NTSTATUS enumerateValue(const RegistryKeyPtr& key, ULONG index, RegistryValue& value);
    NTSTATUS setValue(const RegistryKeyPtr& key, std::u16string_view valueName, ULONG type,
                      std::span<const UCHAR> data);
    NTSTATUS deleteValue(const RegistryKeyPtr& key, std::u16string_view valueName);
    // STATUS_CANNOT_DELETE for a key with subkeys or one of the fixed keys.
    NTSTATUS deleteKey(const RegistryKeyPtr& key);
    NTSTATUS queryKey(const RegistryKeyPtr& key, RegistryKeyInfo& info);
    // The subkey at `index`; STATUS_NO_MORE_ENTRIES past the last one.
    NTSTATUS enumerateKey(const RegistryKeyPtr& key, ULONG index, RegistryKeyInfo& info);
    // STATUS_KEY_DELETED for a deleted key, else success (ZwFlushKey).
    NTSTATUS checkKey(const RegistryKeyPtr& key);

private:
    NTSTATUS resolveStart(const RegistryKeyPtr& base, std::u16string_view name,
                          std::vector<std::u16string_view>& components, RegistryKeyNode*& start) const;
    struct InjectedFailure {
        std::u16string keyPath;
        std::optional<std::u16string> valueName;
        RegistryOperation operation;
        NTSTATUS status;
        unsigned remaining;
    };

    std::optional<NTSTATUS> takeInjectedLocked(std::u16string_view keyPath, const std::u16string_view* valueName,
                                               RegistryOperation operation);
    NTSTATUS findLocked(std::string_view path, RegistryKeyNode*& node) const;
    NTSTATUS createPathLocked(std::string_view path, RegistryKeyNode*& node);

    mutable std::mutex mutex_;
    RegistryKeyPtr root_;
    std::vector<InjectedFailure> failures_;
};

}  // namespace km
