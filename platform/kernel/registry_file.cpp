// Saving the registry to a JSON file and loading it again. The format:
//
//   {"format": "fsim-registry", "version": 1,
//    "root": {"name": "REGISTRY",
//             "values": [{"name": "Start", "type": 4, "data": "03000000"}],
//             "subkeys": [{"name": "MACHINE", ...}, ...]}}
//
// Data is the value's bytes in hexadecimal, exactly as stored. A name that
// UTF-8 cannot carry (an unpaired surrogate) is written as "nameUtf16", the
// hexadecimal of its UTF-16LE units, so every name round-trips too.
// A file is checked completely before anything is replaced.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/core/unicode.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/registry_node.h"

namespace km {
namespace {

using json = nlohmann::ordered_json;  // keeps "name" first, for people reading the file

// read refuses any file whose "format" or "version" differs from these.
constexpr std::string_view kFormat = "fsim-registry";
constexpr int kVersion = 1;

// Two lowercase digits per byte, high nibble first. For example, the bytes 03 00 00 00 become
// "03000000".
std::string toHex(std::span<const UCHAR> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (UCHAR b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Accepts both cases of hex digit and returns -1 for anything else.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(std::string_view text, std::vector<UCHAR>& bytes) {
    // An odd number of digits cannot form whole bytes, for example "030". `bytes` may be left
    // partly filled on failure.
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(UCHAR(high << 4 | low));
    }
    return true;
}

void putName(json& record, std::u16string_view name) {
    std::string utf8 = core::toUtf8(name);
    // The name is written as UTF-8 only when converting it there and back reproduces it exactly.
    // Otherwise it is written as hex.
    if (core::toUtf16(utf8) == name) {
        record["name"] = std::move(utf8);
        return;
    }
    std::vector<UCHAR> units;
    for (char16_t unit : name) {
        // Low byte first (UTF-16LE); for example, the unit 0xD800 becomes "00d8".
        units.push_back(UCHAR(unit & 0xFF));
        units.push_back(UCHAR(unit >> 8));
    }
    record["nameUtf16"] = toHex(units);
}

// Recurses once per level of subkeys. toJson calls it while holding the registry's lock. Values
// keep their stored order and subkeys follow the order of the subkeys container.
json keyToJson(const RegistryKeyNode& key) {
    json record = json::object();
    putName(record, key.name);
    json values = json::array();
    for (const auto& value : key.values) {
        json entry = json::object();
        putName(entry, value.name);
        entry["type"] = value.type;
        entry["data"] = toHex(value.data);
        values.push_back(std::move(entry));
    }
    record["values"] = std::move(values);
    json subkeys = json::array();
    for (const auto& entry : key.subkeys) subkeys.push_back(keyToJson(*entry.second));
    record["subkeys"] = std::move(subkeys);
    return record;
}

[[noreturn]] void refuse(const std::string& where, const std::string& what) {
    // An empty `where` gives just the message, used for faults in the document's top level.
    throw RegistryFileError(where.empty() ? what : where + ": " + what);
}

// Builds a tree from a parsed document, refusing anything malformed with a
// message naming the key or value at fault.
class TreeReader {
public:
    RegistryKeyPtr read(const json& document) {
        if (!document.is_object()) refuse("", "the top level is not an object");
        auto format = document.find("format");
        if (format == document.end() || !format->is_string() || format->get<std::string>() != kFormat) {
            refuse("", "\"format\" is not \"" + std::string(kFormat) + "\"");
        }
        auto version = document.find("version");
        // Any integer type is accepted, but only the exact value 1.
        if (version == document.end() || !version->is_number_integer() || version->get<long long>() != kVersion) {
            refuse("", "unsupported \"version\" (this registry reads version " + std::to_string(kVersion) + ")");
        }
        auto rootRecord = document.find("root");
        if (rootRecord == document.end() || !rootRecord->is_object())
            refuse("", "\"root\" is missing or not an object");

        // The tree is built apart from the live registry, so a refusal partway through leaves
        // nothing changed.
        auto root = std::make_shared<RegistryKeyNode>();
        root->name = readName(*rootRecord, "the root key");
        // Compared ignoring case, but the file's own spelling is kept as the root's name.
        if (!core::equalsIgnoreCase(root->name, registry_names::kRootName)) {
            refuse("the root key", "its name is not \"REGISTRY\"");
        }
        // Error locations start as "\" plus the root name and grow into key paths as reading
        // descends.
        readContents(*rootRecord, *root, "\\" + core::toUtf8(root->name));
        // The hive keys exist in every registry, even one saved by hand without them.
        for (auto hive : {registry_names::kMachineName, registry_names::kUserName}) {
            // A missing hive is added empty; a hive present in the file keeps its contents.
            if (root->findSubkey(hive) == nullptr) root->addSubkey(std::u16string(hive));
        }
        return root;
    }

private:
    static std::u16string readName(const json& record, const std::string& where) {
        auto name = record.find("name");
        // "name" wins when both fields are present; "nameUtf16" is consulted only without it.
        if (name != record.end()) {
            if (!name->is_string()) refuse(where, "\"name\" is not a string");
            return core::toUtf16(name->get<std::string>());
        }
        auto wide = record.find("nameUtf16");
        if (wide == record.end()) refuse(where, "it has no \"name\"");
        std::vector<UCHAR> bytes;
        // Each unit needs four digits. For example, "41" gives one byte and is refused.
        if (!wide->is_string() || !fromHex(wide->get<std::string>(), bytes) || bytes.size() % 2 != 0) {
            refuse(where, "\"nameUtf16\" is not hexadecimal UTF-16");
        }
        std::u16string out;
        for (std::size_t i = 0; i < bytes.size(); i += 2) out.push_back(char16_t(bytes[i] | bytes[i + 1] << 8));
        return out;
    }

    static const json* optionalArray(const json& record, const char* field, const std::string& where) {
        auto it = record.find(field);
        // A missing array is read as empty, so a key record may omit its values or subkeys.
        if (it == record.end()) return nullptr;
        if (!it->is_array()) refuse(where, std::string("\"") + field + "\" is not an array");
        return &*it;
    }

    void readContents(const json& record, RegistryKeyNode& key, const std::string& where) {
        if (const json* values = optionalArray(record, "values", where)) {
            std::size_t index = 0;
            for (const auto& entry : *values) readValue(entry, key, where + ": value #" + std::to_string(index++));
        }
        if (const json* subkeys = optionalArray(record, "subkeys", where)) {
            std::size_t index = 0;
            for (const auto& entry : *subkeys) readSubkey(entry, key, where, index++);
        }
    }

    static void readValue(const json& entry, RegistryKeyNode& key, const std::string& where) {
        if (!entry.is_object()) refuse(where, "not an object");
        std::u16string name = readName(entry, where);
        std::string named = where + " (\"" + core::toUtf8(name) + "\")";
        // Two values that findValue matches as the same name are refused, so value names stay
        // unique within the key.
        if (key.findValue(name) != nullptr) refuse(named, "a second value of that name");
        auto type = entry.find("type");
        // Negative numbers fail is_number_unsigned. Anything above 0xFFFFFFFF cannot fit a ULONG
        // type.
        if (type == entry.end() || !type->is_number_unsigned() || type->get<unsigned long long>() > 0xFFFFFFFFull) {
            refuse(named, "\"type\" is missing or not a 32-bit unsigned number");
        }
        auto data = entry.find("data");
        std::vector<UCHAR> bytes;
        if (data == entry.end() || !data->is_string() || !fromHex(data->get<std::string>(), bytes)) {
            refuse(named, "\"data\" is missing or not a string of hexadecimal byte pairs");
        }
        // Appended in file order, which becomes the values' enumeration order.
        key.values.push_back(RegistryValue{std::move(name), ULONG(type->get<unsigned long long>()), std::move(bytes)});
    }

    void readSubkey(const json& entry, RegistryKeyNode& parent, const std::string& parentWhere, std::size_t index) {
        std::string where = parentWhere + ": subkey #" + std::to_string(index);
        if (!entry.is_object()) refuse(where, "not an object");
        std::u16string name = readName(entry, where);
        std::vector<std::u16string_view> components;
        // The name must split into exactly one valid component, so it cannot stand for a path of
        // several keys.
        if (!NT_SUCCESS(registry_names::split(name, components)) || components.size() != 1) {
            refuse(where, "\"" + core::toUtf8(name) + "\" is not a valid key name");
        }
        if (parent.findSubkey(name) != nullptr) refuse(where, "a second subkey named \"" + core::toUtf8(name) + "\"");
        // Refuses a tree deeper than Registry::kMaxDepth, which the registry itself also refuses.
        if (parent.depth + 1 > Registry::kMaxDepth) refuse(where, "keys nested deeper than the registry allows");
        RegistryKeyNode& key = parent.addSubkey(name);
        // The location for the child's contents is the parent path plus "\" and the child's name.
        readContents(entry, key, parentWhere + "\\" + core::toUtf8(name));
    }
};

// Both stages turn library exceptions into RegistryFileError, so callers handle a single exception
// type.
RegistryKeyPtr parseTree(std::string_view text) {
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        throw RegistryFileError(std::string("not valid JSON (") + e.what() + ")");
    }
    try {
        // RegistryFileError from refuse is not a json::exception, so it passes straight through.
        // Type errors from get are rewrapped.
        return TreeReader().read(document);
    } catch (const json::exception& e) {
        throw RegistryFileError(std::string("unexpected content (") + e.what() + ")");
    }
}

}  // namespace

std::string Registry::toJson() const {
    json document = json::object();
    document["format"] = kFormat;
    document["version"] = kVersion;
    {
        // The lock covers only the tree walk. Formatting the text happens after it is released.
        std::lock_guard lk(mutex_);
        document["root"] = keyToJson(*root_);
    }
    return document.dump(1);
}

void Registry::fromJson(std::string_view text) {
    RegistryKeyPtr fresh;
    try {
        // Parsed without the lock, and a refused text throws before root_ is touched.
        fresh = parseTree(text);
    } catch (const RegistryFileError& e) {
        throw RegistryFileError(std::string("registry data refused: ") + e.what());
    }
    // Declared outside the locked block, so the old tree is destroyed after the lock is released.
    RegistryKeyPtr old;
    {
        std::lock_guard lk(mutex_);
        old = std::exchange(root_, std::move(fresh));
        // Nodes still held by open handles now answer STATUS_KEY_DELETED.
        registry_names::markDeleted(*old);
    }
}

void Registry::save(const std::filesystem::path& file) const {
    // toJson takes the lock itself, so the file work below runs without holding it.
    std::string text = toJson();
    std::filesystem::path temporary = file;
    // "registry.json" becomes "registry.json.tmp" beside it, so the rename stays in one directory.
    temporary += ".tmp";
    std::error_code ec;
    // A failure to create the directories is ignored here and shows up when the temporary file
    // cannot be opened.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), std::streamsize(text.size()));
        if (out) out.flush();
        if (!out) {
            // A partly written temporary file is removed, so a failed save leaves only the
            // previous file in place.
            std::filesystem::remove(temporary, ec);
            throw RegistryFileError("cannot write registry file '" + temporary.string() + "'");
        }
    }
    // The old file is replaced only once the new text has been written in full.
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw RegistryFileError("cannot replace registry file '" + file.string() + "': " + ec.message());
    }
}

void Registry::load(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw RegistryFileError("registry file '" + file.string() + "' does not exist or is not a regular file");
    }
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() counts as a read failure. The failbit set on reaching the end is normal.
    if (in.bad()) throw RegistryFileError("cannot read registry file '" + file.string() + "'");
    RegistryKeyPtr fresh;
    try {
        fresh = parseTree(text);
    } catch (const RegistryFileError& e) {
        throw RegistryFileError("registry file '" + file.string() + "' refused: " + e.what());
    }
    RegistryKeyPtr old;
    {
        std::lock_guard lk(mutex_);
        // Swapped in as in fromJson, after the whole file has been checked.
        old = std::exchange(root_, std::move(fresh));
        registry_names::markDeleted(*old);
    }
}

}  // namespace km
