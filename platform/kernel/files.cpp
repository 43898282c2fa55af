/*
 * Maps kernel DOS-devices names onto a host sandbox folder and serves the test helpers and failure
 * injection built on that mapping. parseKernelName strips a namespace prefix, takes an upper-case
 * drive letter and splits the rest into checked components. resolve then walks those components
 * under <sandbox>/<drive>, matching each against the host folder case-insensitively and refusing
 * links. canonicalKey gives every spelling of a name one upper-case key, which both
 * ResolvedName::key and the injection table use, so a failure injected under one spelling applies
 * to all. The injection map is only touched while mutex_ is held.
 */
#include "platform/kernel/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/core/unicode.h"

namespace km {
namespace {

namespace fs = std::filesystem;

// The longest name of one component, in UTF-16 units.
constexpr std::size_t kMaxComponentLength = 255;

// The prefixes of the DOS-devices namespace, where drive letters live.
constexpr std::u16string_view kNamespacePrefixes[] = {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"};

// Result of parseKernelName: the drive and the checked components below its root; an empty list
// names the drive's root folder.
struct ParsedName {
    char16_t drive = 0;  // upper case
    std::vector<std::u16string> components;
};

// Only the first prefix.size() units are compared, so a text shorter than the prefix never
// matches.
bool startsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && core::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Checks one component between backslashes: 1 to 255 units, not a dot entry, and no control unit
// or reserved character. A backslash cannot appear because the caller splits on it.
bool validComponent(std::u16string_view component) {
    if (component.empty() || component.size() > kMaxComponentLength) return false;
    if (component == u"." || component == u"..") return false;
    for (char16_t unit : component) {
        if (unit < 0x20) return false;
        // '/' would be a separator on the host; ':' names a stream here.
        if (std::u16string_view(u"/:*?\"<>|").find(unit) != std::u16string_view::npos) return false;
    }
    return true;
}

NTSTATUS parseKernelName(std::u16string_view name, ParsedName& out) {
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::u16string_view rest;
    bool inNamespace = false;
    for (auto prefix : kNamespacePrefixes) {
        if (startsWithIgnoreCase(name, prefix)) {
            rest = name.substr(prefix.size());
            inNamespace = true;
            break;
        }
    }
    // Relative names, host paths and other namespaces (\Device, \Registry).
    if (!inNamespace) return STATUS_OBJECT_PATH_SYNTAX_BAD;

    if (rest.size() < 2 || rest[1] != u':') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    char16_t drive = core::upcase(rest[0]);
    if (drive < u'A' || drive > u'Z') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    rest.remove_prefix(2);
    // "\??\C:" is the volume itself, which is not a file here.
    if (rest.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (rest.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    rest.remove_prefix(1);

    out.drive = drive;
    out.components.clear();
    if (rest.empty()) return STATUS_SUCCESS;  // the root folder of the drive
    while (true) {
        std::size_t separator = rest.find(u'\\');
        std::u16string_view component = rest.substr(0, separator);
        if (!validComponent(component)) return STATUS_OBJECT_NAME_INVALID;
        out.components.emplace_back(component);
        if (separator == std::u16string_view::npos) break;
        rest.remove_prefix(separator + 1);
    }
    return STATUS_SUCCESS;
}

// Types other than not-found, regular or directory, such as devices or sockets, become Other,
// which writeFile refuses.
ResolvedName::Kind kindOf(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::not_found: return ResolvedName::Kind::Missing;
        case fs::file_type::regular: return ResolvedName::Kind::File;
        case fs::file_type::directory: return ResolvedName::Kind::Directory;
        default: return ResolvedName::Kind::Other;
    }
}

// The entry of `folder` that `component` names: the exact spelling when it
// exists, else the first case-insensitive match in byte order (so that a
// host folder holding both "a" and "A" resolves the same way every time).
std::optional<std::string> findInFolder(const fs::path& folder, const std::u16string& component) {
    // The exact spelling is tried first with symlink_status. A hit of any type, links included,
    // returns that spelling without scanning the folder.
    std::string exact = core::toUtf8(component);
    std::error_code ec;
    if (fs::symlink_status(folder / exact, ec).type() != fs::file_type::not_found && !ec) return exact;
    std::optional<std::string> best;
    // The scan stops at the first iterator error and keeps whatever matched so far. Byte-wise
    // comparison picks the smallest match, so "A" wins over "a".
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string candidate = it->path().filename().string();
        if (!core::equalsIgnoreCase(core::toUtf16(candidate), component)) continue;
        if (!best || candidate < *best) best = candidate;
    }
    return best;
}

// Example: drive 'C' with {"fw", "image.bin"} gives "C:\FW\IMAGE.BIN"; with no components the key
// is "C:\".
std::string canonicalKey(const ParsedName& parsed) {
    std::string key;
    key.push_back(char(parsed.drive));
    key += ":\\";
    for (std::size_t i = 0; i < parsed.components.size(); ++i) {
        if (i > 0) key.push_back('\\');
        key += core::toUtf8(core::toUpper(parsed.components[i]));
    }
    return key;
}

}  // namespace

// An empty sandbox leaves sandbox_ empty, and resolve then answers STATUS_OBJECT_PATH_NOT_FOUND
// for every name it accepts. The path is made absolute and normalised when that works, and kept as
// given otherwise. The C folder is created up front, and an error doing so is ignored.
FileSystem::FileSystem(std::filesystem::path sandbox) {
    if (sandbox.empty()) return;
    std::error_code ec;
    sandbox_ = fs::absolute(sandbox, ec).lexically_normal();
    if (ec) sandbox_ = sandbox;
    fs::create_directories(sandbox_ / "C", ec);
}

FileSystem::~FileSystem() = default;

NTSTATUS FileSystem::resolve(std::u16string_view kernelName, ResolvedName& out) const {
    ParsedName parsed;
    NTSTATUS status = parseKernelName(kernelName, parsed);
    if (!NT_SUCCESS(status)) return status;
    // Parsing runs first, so a bad name reports its own status even on a machine without files.
    if (sandbox_.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;

    std::error_code ec;
    fs::path current = sandbox_ / std::string(1, char(parsed.drive));
    // Every drive letter exists; its folder appears when first named.
    fs::create_directory(current, ec);

    out = ResolvedName{};
    out.key = canonicalKey(parsed);
    // With no components the name is the drive root: a Directory whose parent counts as existing.
    out.kind = ResolvedName::Kind::Directory;
    out.parentExists = true;
    bool inExistingFolder = true;  // `current` is a folder on the host
    for (const std::u16string& component : parsed.components) {
        out.parentExists = inExistingFolder;
        std::optional<std::string> found;
        if (inExistingFolder) found = findInFolder(current, component);
        if (!found) {
            // This component and those below it are new: spelled as given.
            current /= core::toUtf8(component);
            out.kind = ResolvedName::Kind::Missing;
            inExistingFolder = false;
            continue;
        }
        current /= *found;
        fs::file_status onHost = fs::symlink_status(current, ec);
        // A link could lead anywhere on the host.
        if (onHost.type() == fs::file_type::symlink) return STATUS_OBJECT_NAME_INVALID;
        out.kind = kindOf(onHost);
        inExistingFolder = out.kind == ResolvedName::Kind::Directory;
    }
    out.host = current;
    return STATUS_SUCCESS;
}

// Converts the UTF-8 name to UTF-16 and turns a refused name into std::invalid_argument carrying
// the status name. Every helper below goes through it.
ResolvedName FileSystem::resolveOrThrow(std::string_view kernelName) const {
    ResolvedName resolved;
    NTSTATUS status = resolve(core::toUtf16(kernelName), resolved);
    if (!NT_SUCCESS(status)) {
        throw std::invalid_argument(fmt::format("file name '{}' refused: {}", kernelName, core::statusName(status)));
    }
    return resolved;
}

std::filesystem::path FileSystem::hostPath(std::string_view kernelName) const {
    return resolveOrThrow(kernelName).host;
}

// Only Missing and File get past the check. The folders are created, then the file is truncated
// and rewritten. The stream is checked after close, so a failed open, write or close all end in
// the same runtime_error.
void FileSystem::writeFile(std::string_view kernelName, std::span<const UCHAR> bytes) {
    ResolvedName resolved = resolveOrThrow(kernelName);
    if (resolved.kind == ResolvedName::Kind::Directory || resolved.kind == ResolvedName::Kind::Other) {
        throw std::runtime_error(fmt::format("'{}' is not a file", kernelName));
    }
    std::error_code ec;
    fs::create_directories(resolved.host.parent_path(), ec);
    if (ec) throw std::runtime_error(fmt::format("cannot create the folders of '{}': {}", kernelName, ec.message()));
    std::ofstream out(resolved.host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error(fmt::format("cannot write '{}'", kernelName));
}

void FileSystem::writeFile(std::string_view kernelName, std::string_view text) {
    // Passes the text's bytes unchanged, with no terminator added.
    writeFile(kernelName, std::span(reinterpret_cast<const UCHAR*>(text.data()), text.size()));
}

// Null for anything that is not an existing regular file, or that cannot be opened; a refused name
// still throws.
std::optional<std::vector<UCHAR>> FileSystem::readFile(std::string_view kernelName) const {
    ResolvedName resolved = resolveOrThrow(kernelName);
    if (resolved.kind != ResolvedName::Kind::File) return std::nullopt;
    std::ifstream in(resolved.host, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Folders and other host objects count as existing; only Missing does not.
bool FileSystem::exists(std::string_view kernelName) const {
    return resolveOrThrow(kernelName).kind != ResolvedName::Kind::Missing;
}

// The name is parsed but not resolved, so a rule can be set for a file that does not exist yet. A
// second rule for the same key and operation replaces the first.
void FileSystem::injectFailure(std::string_view kernelName, FileOperation operation, NTSTATUS status, Repeat repeat) {
    ParsedName parsed;
    NTSTATUS parse = parseKernelName(core::toUtf16(kernelName), parsed);
    if (!NT_SUCCESS(parse)) {
        throw std::invalid_argument(fmt::format("file name '{}' refused: {}", kernelName, core::statusName(parse)));
    }
    std::lock_guard lk(mutex_);
    injections_[{canonicalKey(parsed), operation}] = Injection{status, repeat};
}

void FileSystem::clearInjectedFailures() {
    std::lock_guard lk(mutex_);
    injections_.clear();
}

// A Once rule is erased on first use. An Always rule stays until clearInjectedFailures.
std::optional<NTSTATUS> FileSystem::takeInjectedFailure(const std::string& key, FileOperation operation) {
    std::lock_guard lk(mutex_);
    auto it = injections_.find({key, operation});
    if (it == injections_.end()) return std::nullopt;
    NTSTATUS status = it->second.status;
    if (it->second.repeat == Repeat::Once) injections_.erase(it);
    return status;
}

}  // namespace km
