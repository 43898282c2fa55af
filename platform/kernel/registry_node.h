// Inside the registry: one key of the tree and the name rules every way in
// shares. Used by registry.cpp and registry_file.cpp only; every field
// belongs to the owning Registry's lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/registry.h"

namespace km {

struct RegistryKeyNode : std::enable_shared_from_this<RegistryKeyNode> {
    std::u16string name;  // as created
    // Null for the root and for a deleted key.
    RegistryKeyNode* parent = nullptr;
    // Keyed by the upper-cased name, which is also the enumeration order.
    std::map<std::u16string, RegistryKeyPtr> subkeys;
    // In the order first set.
    std::vector<RegistryValue> values;
    std::size_t depth = 0;  // the root's is 0
    bool deleted = false;

    RegistryKeyNode* findSubkey(std::u16string_view subkeyName) const;
    RegistryValue* findValue(std::u16string_view valueName);
    // The caller has checked that no subkey of that name exists.
    RegistryKeyNode& addSubkey(std::u16string subkeyName);
};

namespace registry_names {

// The longest key name component the platform accepts, in characters.
inline constexpr std::size_t kMaxKeyNameLength = 255;

inline constexpr std::u16string_view kRootName = u"REGISTRY";
inline constexpr std::u16string_view kMachineName = u"MACHINE";
inline constexpr std::u16string_view kUserName = u"USER";

// Splits a relative key path at backslashes. An empty component (doubled,
// leading or trailing backslash) or one longer than kMaxKeyNameLength is
// STATUS_OBJECT_NAME_INVALID. An empty path gives no components.
NTSTATUS split(std::u16string_view path, std::vector<std::u16string_view>& components);

// "\REGISTRY\MACHINE\..." with each component as created.
std::u16string fullName(const RegistryKeyNode& key);

// Whether `key` is the root or one of the hive keys right under it.
bool isFixedKey(const RegistryKeyNode& key);

// Marks `key` and everything under it deleted and detaches them from the
// tree, dropping their contents: handles still holding them see a deleted
// key and nothing else.
void markDeleted(RegistryKeyNode& key);

// A fresh tree: the root with its two hive keys.
RegistryKeyPtr makeEmptyTree();

}  // namespace registry_names

}  // namespace km
