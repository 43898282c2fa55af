/*
 * Keeps an in-memory registry tree of shared RegistryKeyNode objects under one root. Subkeys are
 * found by their uppercased name, and values by a case-insensitive scan of a vector. Two
 * interfaces work on the tree. The path-based calls take UTF-8 absolute paths and create any
 * missing keys on the way. The node-based calls take key pointers and relative or absolute UTF-16
 * names, refuse deleted keys, and first consult a list of injected failures. A single mutex_
 * guards both the tree and the failure list; each public method takes it, and the *Locked helpers
 * expect it held. Deleting a key detaches it and flags it, so pointers still held later report
 * STATUS_KEY_DELETED.
 */
#include "platform/kernel/registry.h"

#include <algorithm>

#include "platform/core/le.h"
#include "platform/core/unicode.h"
#include "platform/kernel/registry_node.h"

namespace km {

// ---- Nodes and names --------------------------------------------------------

RegistryKeyNode* RegistryKeyNode::findSubkey(std::u16string_view subkeyName) const {
    // The subkey map is keyed by the uppercased name, which addSubkey also stores, so lookup
    // ignores case while each node keeps its original spelling.
    auto it = subkeys.find(core::toUpper(subkeyName));
    return it == subkeys.end() ? nullptr : it->second.get();
}

// The scan is linear. Values stay in insertion order, which is the order that enumerateValue
// indexes.
RegistryValue* RegistryKeyNode::findValue(std::u16string_view valueName) {
    for (auto& value : values) {
        if (core::equalsIgnoreCase(value.name, valueName)) return &value;
    }
    return nullptr;
}

// The callers here check findSubkey first, because emplace keeps any existing entry with the same
// uppercased name. The map owns the new node through a shared_ptr, which shared_from_this later
// relies on.
RegistryKeyNode& RegistryKeyNode::addSubkey(std::u16string subkeyName) {
    auto node = std::make_shared<RegistryKeyNode>();
    node->parent = this;
    node->depth = depth + 1;
    std::u16string upper = core::toUpper(subkeyName);
    node->name = std::move(subkeyName);
    // The reference is taken before the node is moved into the map, because node is empty after
    // the move.
    RegistryKeyNode& added = *node;
    subkeys.emplace(std::move(upper), std::move(node));
    return added;
}

namespace registry_names {

// Splits the path at backslashes. An empty path gives no components and succeeds. Any empty
// component (from a leading, trailing or doubled backslash) fails, as does one longer than
// kMaxKeyNameLength. For example, "A\B" gives {A, B}, while "A\" and "A\\B" give
// STATUS_OBJECT_NAME_INVALID.
NTSTATUS split(std::u16string_view path, std::vector<std::u16string_view>& components) {
    components.clear();
    if (path.empty()) return STATUS_SUCCESS;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find(u'\\', start);
        // When no backslash is left, end is npos and substr takes the rest of the path.
        std::u16string_view component = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (component.empty() || component.size() > kMaxKeyNameLength) return STATUS_OBJECT_NAME_INVALID;
        components.push_back(component);
        if (end == std::u16string_view::npos) return STATUS_SUCCESS;
        start = end + 1;
    }
}

// Collects the chain from key up to the node with no parent, then writes it from the top down with
// a backslash before each name. A root R with child M gives "\R\M". A deleted key has no parent,
// so it yields only "\" plus its own name.
std::u16string fullName(const RegistryKeyNode& key) {
    std::vector<const RegistryKeyNode*> chain;
    for (const RegistryKeyNode* node = &key; node != nullptr; node = node->parent) chain.push_back(node);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out.push_back(u'\\');
        out += (*it)->name;
    }
    return out;
}

// Any live key at depth 0 or 1 counts as fixed. This covers the root and every direct child of the
// root, including those made by makeEmptyTree.
bool isFixedKey(const RegistryKeyNode& key) { return !key.deleted && key.depth <= 1; }

void markDeleted(RegistryKeyNode& key) {
    // Descendants are marked first, so every node below a deleted key also reads as deleted to
    // anyone still holding it.
    for (auto& entry : key.subkeys) markDeleted(*entry.second);
    key.subkeys.clear();
    key.values.clear();
    // Clearing parent makes fullName stop at this node, and it lets the child nodes be freed
    // unless a handle still holds them.
    key.parent = nullptr;
    key.deleted = true;
}

RegistryKeyPtr makeEmptyTree() {
    auto root = std::make_shared<RegistryKeyNode>();
    root->name = std::u16string(kRootName);
    root->addSubkey(std::u16string(kMachineName));
    root->addSubkey(std::u16string(kUserName));
    return root;
}

}  // namespace registry_names

namespace {

using registry_names::split;

// An absolute path's components below \REGISTRY.
NTSTATUS splitAbsolute(std::u16string_view path, std::vector<std::u16string_view>& components) {
    // The path must start with a backslash, and its first component must equal kRootName, ignoring
    // case. A bare "\" splits into nothing and gives STATUS_OBJECT_NAME_INVALID.
    if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (NTSTATUS status = split(path.substr(1), components); !NT_SUCCESS(status)) return status;
    if (components.empty()) return STATUS_OBJECT_NAME_INVALID;
    // The registry keeps only its own corner of the object namespace.
    if (!core::equalsIgnoreCase(components.front(), registry_names::kRootName)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Dropping the root's own name leaves components relative to root_, which is where callers
    // start the walk.
    components.erase(components.begin());
    return STATUS_SUCCESS;
}

// Walks `components` down from `start`; null when one is missing.
RegistryKeyNode* walk(RegistryKeyNode* start, std::span<const std::u16string_view> components) {
    // An empty component list returns start itself.
    RegistryKeyNode* node = start;
    for (auto component : components) {
        node = node->findSubkey(component);
        if (node == nullptr) return nullptr;
    }
    return node;
}

// Replacing a value in place keeps its position in the vector, so enumeration indexes stay stable.
// Only new names are appended.
void storeValue(RegistryKeyNode& key, std::u16string_view valueName, ULONG type, std::span<const UCHAR> data) {
    if (RegistryValue* existing = key.findValue(valueName)) {
        // A value keeps the name it was first created with.
        existing->type = type;
        existing->data.assign(data.begin(), data.end());
        return;
    }
    key.values.push_back(RegistryValue{std::u16string(valueName), type, {data.begin(), data.end()}});
}

// Name maxima are in bytes, computed as the length in units times sizeof(WCHAR). Data is measured
// in raw bytes. For example, subkeys "Ab" and "Xyz" give 3 * sizeof(WCHAR).
RegistryKeyInfo describe(const RegistryKeyNode& key) {
    RegistryKeyInfo info;
    info.name = key.name;
    info.fullName = registry_names::fullName(key);
    info.subKeys = ULONG(key.subkeys.size());
    info.values = ULONG(key.values.size());
    for (const auto& entry : key.subkeys) {
        info.maxSubKeyNameBytes = std::max(info.maxSubKeyNameBytes, ULONG(entry.second->name.size() * sizeof(WCHAR)));
    }
    for (const auto& value : key.values) {
        info.maxValueNameBytes = std::max(info.maxValueNameBytes, ULONG(value.name.size() * sizeof(WCHAR)));
        info.maxValueDataBytes = std::max(info.maxValueDataBytes, ULONG(value.data.size()));
    }
    return info;
}

// The path a platform call names: the base key's full name and the relative
// part, or the absolute name as given. Only for matching injected failures.
std::u16string namedPath(const RegistryKeyPtr& base, std::u16string_view name) {
    // Without a base, the name is used exactly as the caller wrote it. An injected failure
    // therefore has to match that spelling, ignoring only case. With a base and an empty name, the
    // result is the base's own full name.
    if (!base) return std::u16string(name);
    std::u16string path = registry_names::fullName(*base);
    if (!name.empty()) {
        path.push_back(u'\\');
        path += name;
    }
    return path;
}

// Writes each code unit low byte first. For example, u'A' (0x0041) becomes 0x41, 0x00.
std::vector<UCHAR> utf16Bytes(std::u16string_view text) {
    std::vector<UCHAR> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(UCHAR(unit & 0xFF));
        bytes.push_back(UCHAR(unit >> 8));
    }
    return bytes;
}

// The UTF-16 units in `data`; an odd last byte is dropped.
std::u16string utf16Units(std::span<const UCHAR> data) {
    std::u16string text;
    text.reserve(data.size() / 2);
    // The i + 1 < size test drops an odd last byte. For example, 5 bytes give 2 units.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(char16_t(data[i] | data[i + 1] << 8));
    return text;
}

}  // namespace

const char* toString(RegistryOperation operation) {
    switch (operation) {
        case RegistryOperation::Open: return "open";
        case RegistryOperation::Create: return "create";
        case RegistryOperation::Query: return "query";
        case RegistryOperation::Set: return "set";
        case RegistryOperation::Delete: return "delete";
        // Any is the entry that takeInjectedLocked matches against every operation.
        case RegistryOperation::Any: return "any";
    }
    return "?";
}

// ---- The registry -------------------------------------------------------------

Registry::Registry() : root_(registry_names::makeEmptyTree()) {}

Registry::~Registry() {
    // Handles may outlive the registry (the handle table goes last); their
    // keys must not point into the freed tree.
    std::lock_guard lk(mutex_);
    // This runs under the lock, so no other registry call can walk the tree while it is being torn
    // down.
    registry_names::markDeleted(*root_);
}

// ---- By path --------------------------------------------------------------------

NTSTATUS Registry::findLocked(std::string_view path, RegistryKeyNode*& node) const {
    // The caller must hold mutex_. The path is converted from UTF-8 to UTF-16 and resolved from
    // root_, and a missing component gives STATUS_OBJECT_NAME_NOT_FOUND.
    std::u16string text = core::toUtf16(path);
    std::vector<std::u16string_view> components;
    if (NTSTATUS status = splitAbsolute(text, components); !NT_SUCCESS(status)) return status;
    node = walk(root_.get(), components);
    return node ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::createPathLocked(std::string_view path, RegistryKeyNode*& node) {
    std::u16string text = core::toUtf16(path);
    std::vector<std::u16string_view> components;
    if (NTSTATUS status = splitAbsolute(text, components); !NT_SUCCESS(status)) return status;
    // Depth is counted in components below the root. The check comes before any key is added, so a
    // path that is too deep adds nothing.
    if (components.size() > kMaxDepth) return STATUS_INVALID_PARAMETER;
    node = root_.get();
    for (auto component : components) {
        RegistryKeyNode* next = node->findSubkey(component);
        // Missing intermediate keys are created one by one, so "\R\A\B" adds both A and B when
        // neither exists.
        node = next ? next : &node->addSubkey(std::u16string(component));
    }
    return STATUS_SUCCESS;
}

NTSTATUS Registry::createKey(std::string_view path) {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    // This also succeeds when the key already exists.
    return createPathLocked(path, node);
}

bool Registry::keyExists(std::string_view path) const {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    return NT_SUCCESS(findLocked(path, node));
}

std::optional<std::string> Registry::fullName(std::string_view path) const {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    if (!NT_SUCCESS(findLocked(path, node))) return std::nullopt;
    return core::toUtf8(registry_names::fullName(*node));
}

NTSTATUS Registry::setValue(std::string_view path, std::string_view valueName, ULONG type,
                            std::span<const UCHAR> data) {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    // Setting a value creates the key path if it is missing, unlike deleteValue, which requires
    // the key to exist.
    if (NTSTATUS status = createPathLocked(path, node); !NT_SUCCESS(status)) return status;
    storeValue(*node, core::toUtf16(valueName), type, data);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::setDword(std::string_view path, std::string_view valueName, ULONG value) {
    UCHAR bytes[4];
    // getDword reads these bytes back with core::loadLe, and it accepts only REG_DWORD data of
    // exactly 4 bytes.
    core::storeLe(bytes, value);
    return setValue(path, valueName, REG_DWORD, bytes);
}

NTSTATUS Registry::setQword(std::string_view path, std::string_view valueName, ULONG64 value) {
    UCHAR bytes[8];
    core::storeLe(bytes, value);
    return setValue(path, valueName, REG_QWORD, bytes);
}

NTSTATUS Registry::setString(std::string_view path, std::string_view valueName, std::string_view value,
                             ULONG type) {
    std::u16string text = core::toUtf16(value);
    // The stored data includes a terminating null unit. For example, "ab" becomes 3 units, or 6
    // bytes.
    text.push_back(u'\0');
    return setValue(path, valueName, type, utf16Bytes(text));
}

NTSTATUS Registry::setMultiSz(std::string_view path, std::string_view valueName,
                              const std::vector<std::string>& strings) {
    std::vector<std::u16string> wide;
    for (const auto& s : strings) wide.push_back(core::toUtf16(s));
    return setValue(path, valueName, REG_MULTI_SZ, utf16Bytes(core::buildMultiSz(wide)));
}

std::optional<RegistryValue> Registry::getValue(std::string_view path, std::string_view valueName) const {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    if (!NT_SUCCESS(findLocked(path, node))) return std::nullopt;
    RegistryValue* value = node->findValue(core::toUtf16(valueName));
    if (value == nullptr) return std::nullopt;
    // Returns a copy, so the caller never holds a pointer into the tree once the lock is released.
    return *value;
}

std::optional<ULONG> Registry::getDword(std::string_view path, std::string_view valueName) const {
    auto value = getValue(path, valueName);
    // Both the type and the size must match. For example, a REG_DWORD holding 3 bytes gives
    // nullopt.
    if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
    return core::loadLe<ULONG>(value->data.data());
}

std::optional<ULONG64> Registry::getQword(std::string_view path, std::string_view valueName) const {
    auto value = getValue(path, valueName);
    if (!value || value->type != REG_QWORD || value->data.size() != 8) return std::nullopt;
    return core::loadLe<ULONG64>(value->data.data());
}

std::optional<std::string> Registry::getString(std::string_view path, std::string_view valueName) const {
    auto value = getValue(path, valueName);
    // Both REG_SZ and REG_EXPAND_SZ are read. The text is returned as stored, with nothing
    // expanded.
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text = utf16Units(value->data);
    // The text is cut at the first null unit. Data with no terminator keeps all its units.
    if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
    return core::toUtf8(text);
}

std::optional<std::vector<std::string>> Registry::getMultiSz(std::string_view path,
                                                             std::string_view valueName) const {
    auto value = getValue(path, valueName);
    if (!value || value->type != REG_MULTI_SZ) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& s : core::parseMultiSz(utf16Units(value->data))) out.push_back(core::toUtf8(s));
    return out;
}

NTSTATUS Registry::deleteValue(std::string_view path, std::string_view valueName) {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    if (NTSTATUS status = findLocked(path, node); !NT_SUCCESS(status)) return status;
    std::u16string name = core::toUtf16(valueName);
    // Removes every case-insensitive match. storeValue keeps at most one value per name, so this
    // is normally one.
    auto removed =
        std::erase_if(node->values, [&](const RegistryValue& v) { return core::equalsIgnoreCase(v.name, name); });
    return removed ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::deleteKeyTree(std::string_view path) {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    if (NTSTATUS status = findLocked(path, node); !NT_SUCCESS(status)) return status;
    // Fixed keys are refused. Unlike deleteKey, a key with subkeys is allowed here, and its whole
    // subtree goes.
    if (registry_names::isFixedKey(*node)) return STATUS_CANNOT_DELETE;
    // hold keeps the node alive after the parent's map drops its reference; without it,
    // markDeleted could run on a freed node when no handle holds the key.
    RegistryKeyPtr hold = node->shared_from_this();
    // parent is set here, because a live key that is not fixed sits at depth 2 or below.
    node->parent->subkeys.erase(core::toUpper(node->name));
    registry_names::markDeleted(*hold);
    return STATUS_SUCCESS;
}

std::vector<std::string> Registry::subkeyNames(std::string_view path) const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    RegistryKeyNode* node = nullptr;
    if (!NT_SUCCESS(findLocked(path, node))) return out;
    // Names come out in the subkey map's iteration order, the same order that enumerateKey
    // indexes.
    for (const auto& entry : node->subkeys) out.push_back(core::toUtf8(entry.second->name));
    return out;
}

std::vector<RegistryValue> Registry::values(std::string_view path) const {
    std::lock_guard lk(mutex_);
    RegistryKeyNode* node = nullptr;
    if (!NT_SUCCESS(findLocked(path, node))) return {};
    return node->values;
}

// ---- Failure injection ----------------------------------------------------------

void Registry::injectFailure(std::string_view keyPath, std::optional<std::string_view> valueName,
                             RegistryOperation operation, NTSTATUS status, unsigned count) {
    // A count of 0 adds nothing. A count of kAlways never runs out, as takeInjectedLocked shows.
    if (count == 0) return;
    std::optional<std::u16string> value;
    // A missing valueName leaves the entry with no value name, and such an entry matches calls
    // with or without a value name.
    if (valueName) value = core::toUtf16(*valueName);
    std::lock_guard lk(mutex_);
    failures_.push_back(InjectedFailure{core::toUtf16(keyPath), std::move(value), operation, status, count});
}

void Registry::clearInjectedFailures() {
    std::lock_guard lk(mutex_);
    failures_.clear();
}

// The first matching entry in insertion order wins. Its operation must be Any or equal, and its
// key path must match ignoring case. If the entry names a value, the call must name the same
// value, ignoring case. Each match uses up one count; for example, a count of 2 fails the next two
// matching calls and then lets the third through.
std::optional<NTSTATUS> Registry::takeInjectedLocked(std::u16string_view keyPath,
                                                     const std::u16string_view* valueName,
                                                     RegistryOperation operation) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->operation != RegistryOperation::Any && it->operation != operation) continue;
        if (!core::equalsIgnoreCase(it->keyPath, keyPath)) continue;
        if (it->valueName && (valueName == nullptr || !core::equalsIgnoreCase(*it->valueName, *valueName))) continue;
        NTSTATUS status = it->status;
        // The erase is followed at once by the return, so the invalidated iterator is never used
        // again.
        if (it->remaining != kAlways && --it->remaining == 0) failures_.erase(it);
        return status;
    }
    return std::nullopt;
}

// ---- By key node ---------------------------------------------------------------------

// Splits a name given relative to `base` (or absolute, without one) into its
// components and picks the key the walk starts from.
NTSTATUS Registry::resolveStart(const RegistryKeyPtr& base, std::u16string_view name,
                                std::vector<std::u16string_view>& components, RegistryKeyNode*& start) const {
    // With a base, the name must be relative, so a leading backslash is rejected, and an empty
    // name gives no components, meaning the base itself. Without a base, the name must be
    // absolute.
    if (base) {
        if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        start = base.get();
        return split(name, components);
    }
    start = root_.get();
    return splitAbsolute(name, components);
}

NTSTATUS Registry::openKey(const RegistryKeyPtr& base, std::u16string_view name, RegistryKeyPtr& key) {
    std::lock_guard lk(mutex_);
    // A deleted base is refused before any injected failure is consulted.
    if (base && base->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        // Injected failures are checked before the name is resolved, so they can fail names that
        // do not exist. Matching uses namedPath, which is the caller's spelling.
        if (auto injected = takeInjectedLocked(namedPath(base, name), nullptr, RegistryOperation::Open))
            return *injected;
    }
    std::vector<std::u16string_view> components;
    RegistryKeyNode* start = nullptr;
    if (NTSTATUS status = resolveStart(base, name, components, start); !NT_SUCCESS(status)) return status;
    RegistryKeyNode* node = walk(start, components);
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // shared_from_this requires the node to be owned by a shared_ptr, which addSubkey and
    // makeEmptyTree guarantee.
    key = node->shared_from_this();
    return STATUS_SUCCESS;
}

NTSTATUS Registry::createKey(const RegistryKeyPtr& base, std::u16string_view name, RegistryKeyPtr& key,
                             bool& created) {
    // created is reset first, so every error return reports false.
    created = false;
    std::lock_guard lk(mutex_);
    if (base && base->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        if (auto injected = takeInjectedLocked(namedPath(base, name), nullptr, RegistryOperation::Create)) {
            return *injected;
        }
    }
    std::vector<std::u16string_view> components;
    RegistryKeyNode* start = nullptr;
    if (NTSTATUS status = resolveStart(base, name, components, start); !NT_SUCCESS(status)) return status;
    // This is reached only with a base and an empty name, because an absolute name with no
    // components already failed in splitAbsolute.
    if (components.empty()) {
        key = start->shared_from_this();
        return STATUS_SUCCESS;
    }
    // Every component except the last must already exist. Unlike createPathLocked, this call does
    // not create intermediate keys.
    RegistryKeyNode* parent = walk(start, std::span(components).first(components.size() - 1));
    if (parent == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (RegistryKeyNode* existing = parent->findSubkey(components.back())) {
        key = existing->shared_from_this();
        return STATUS_SUCCESS;
    }
    // The depth limit applies only to a new key; an existing key at any depth is returned above.
    if (parent->depth + 1 > kMaxDepth) return STATUS_INVALID_PARAMETER;
    key = parent->addSubkey(std::u16string(components.back())).shared_from_this();
    created = true;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::queryValue(const RegistryKeyPtr& key, std::u16string_view valueName, RegistryValue& value) {
    std::lock_guard lk(mutex_);
    // key is dereferenced without a null check, so callers must pass a live pointer.
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        if (auto injected =
                takeInjectedLocked(registry_names::fullName(*key), &valueName, RegistryOperation::Query)) {
            return *injected;
        }
    }
    RegistryValue* found = key->findValue(valueName);
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    value = *found;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::enumerateValue(const RegistryKeyPtr& key, ULONG index, RegistryValue& value) {
    std::lock_guard lk(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    // An out-of-range index still consults the injected failures, but with no value name. Only
    // entries without a value name can then match.
    bool inRange = index < key->values.size();
    if (!failures_.empty()) {
        std::u16string_view valueName = inRange ? std::u16string_view(key->values[index].name) : u"";
        if (auto injected = takeInjectedLocked(registry_names::fullName(*key), inRange ? &valueName : nullptr,
                                               RegistryOperation::Query)) {
            return *injected;
        }
    }
    // STATUS_NO_MORE_ENTRIES is returned only after the injected failures have had their turn.
    if (!inRange) return STATUS_NO_MORE_ENTRIES;
    value = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS Registry::setValue(const RegistryKeyPtr& key, std::u16string_view valueName, ULONG type,
                            std::span<const UCHAR> data) {
    std::lock_guard lk(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        if (auto injected = takeInjectedLocked(registry_names::fullName(*key), &valueName, RegistryOperation::Set)) {
            return *injected;
        }
    }
    // Creates the value or replaces it in place, using the same rules as the path-based setValue.
    storeValue(*key, valueName, type, data);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::deleteValue(const RegistryKeyPtr& key, std::u16string_view valueName) {
    std::lock_guard lk(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        if (auto injected =
                takeInjectedLocked(registry_names::fullName(*key), &valueName, RegistryOperation::Delete)) {
            return *injected;
        }
    }
    auto removed =
        std::erase_if(key->values, [&](const RegistryValue& v) { return core::equalsIgnoreCase(v.name, valueName); });
    return removed ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::deleteKey(const RegistryKeyPtr& key) {
    std::lock_guard lk(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        if (auto injected = takeInjectedLocked(registry_names::fullName(*key), nullptr, RegistryOperation::Delete)) {
            return *injected;
        }
    }
    // Only leaf keys can be deleted. The caller's key pointer keeps the node alive while the
    // parent's map drops its reference.
    if (registry_names::isFixedKey(*key) || !key->subkeys.empty()) return STATUS_CANNOT_DELETE;
    key->parent->subkeys.erase(core::toUpper(key->name));
    registry_names::markDeleted(*key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::queryKey(const RegistryKeyPtr& key, RegistryKeyInfo& info) {
    std::lock_guard lk(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        if (auto injected = takeInjectedLocked(registry_names::fullName(*key), nullptr, RegistryOperation::Query)) {
            return *injected;
        }
    }
    info = describe(*key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::enumerateKey(const RegistryKeyPtr& key, ULONG index, RegistryKeyInfo& info) {
    std::lock_guard lk(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (!failures_.empty()) {
        // The injected failure is matched against the enumerated key's own name, using Query, and
        // not against the child being read.
        if (auto injected = takeInjectedLocked(registry_names::fullName(*key), nullptr, RegistryOperation::Query)) {
            return *injected;
        }
    }
    if (index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    // std::next walks the map linearly. Adding or deleting subkeys between calls can change which
    // child an index reaches.
    info = describe(*std::next(key->subkeys.begin(), index)->second);
    return STATUS_SUCCESS;
}

// Reports only whether the key is deleted; it does not consult injected failures.
NTSTATUS Registry::checkKey(const RegistryKeyPtr& key) {
    std::lock_guard lk(mutex_);
    return key->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

}  // namespace km
