/*
 * Reads a file's bytes from the machine's kernel file system, as a program opening it would, and
 * finds its version block by scanning for the UTF-16 key at offset 6 of a candidate and the
 * fixed-information signature at offset 40. GetFileVersionInfoSizeA and GetFileVersionInfoA each
 * read and search the file afresh. VerQueryValueA then works only on the block copied into the
 * caller's buffer. makeVersionedFile writes the layout findBlock looks for, setFileVersion stores
 * such a file on the machine, and every failure reports through the last error.
 */
#include "platform/win32/version_api.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/app/win32_error.h"
#include "platform/kernel/files.h"
#include "platform/machine/machine.h"
#include "platform/win32/files_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The block: length, value length, type, the key "VS_VERSION_INFO" in
// UTF-16 with its terminator, padding to 4 bytes, the fixed information.
constexpr std::size_t kKeyOffset = 6;
// The key is 15 characters plus its terminator: 16 UTF-16 units, or 32 bytes. 6 + 32 = 38, padded
// to 40, where the fixed information starts, so kBlockSize is 40 + 52 = 92.
constexpr std::size_t kFixedOffset = 40;
constexpr std::size_t kBlockSize = kFixedOffset + sizeof(VS_FIXEDFILEINFO);
constexpr char kKey[] = "VS_VERSION_INFO";

std::vector<std::uint8_t> keyBytes() {
    std::vector<std::uint8_t> bytes;
    // Each character becomes a little-endian UTF-16 unit (its byte, then 0). The terminator is
    // pushed before the loop stops, so the result is 32 bytes.
    for (const char* c = kKey;; ++c) {
        bytes.push_back(std::uint8_t(*c));
        bytes.push_back(0);
        if (*c == 0) break;
    }
    return bytes;
}

// The version block of the file's bytes, or none.
std::optional<std::vector<std::uint8_t>> findBlock(const std::vector<UCHAR>& file) {
    const std::vector<std::uint8_t> key = keyBytes();
    if (file.size() < kBlockSize) return std::nullopt;
    // Scanning from kKeyOffset keeps start = at - 6 from wrapping below zero. A key whose fixed
    // information lacks the signature is skipped, so payload bytes that merely contain the key
    // don't end the search.
    for (std::size_t at = kKeyOffset; at + key.size() <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, key.data(), key.size()) != 0) continue;
        std::size_t start = at - kKeyOffset;
        // Any later match would start even further out, so none could fit either.
        if (start + kBlockSize > file.size()) return std::nullopt;
        DWORD signature;
        std::memcpy(&signature, file.data() + start + kFixedOffset, sizeof signature);
        if (signature != kFixedFileInfoSignature) continue;
        return std::vector<std::uint8_t>(file.begin() + std::ptrdiff_t(start),
                                         file.begin() + std::ptrdiff_t(start + kBlockSize));
    }
    return std::nullopt;
}

// The file's bytes as a program opening it would get them; none with the
// last error set.
std::optional<std::vector<UCHAR>> readForVersion(LPCSTR path) {
    std::string name = win32::kernelFileName(path ? path : "");
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    km::FileSystem& files = win32::System::current().machine().kernel().files();
    km::ResolvedName resolved;
    // A name that resolves to a folder or anything else but a file also reports
    // ERROR_FILE_NOT_FOUND.
    if (!NT_SUCCESS(files.resolve(core::toUtf16(name), resolved)) || resolved.kind != km::ResolvedName::Kind::File) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    // A test can make the open fail: the injected status is consumed here and mapped to a Win32
    // error.
    if (auto injected = files.takeInjectedFailure(resolved.key, km::FileOperation::Open)) {
        SetLastError(app::win32ErrorFrom(*injected));
        return std::nullopt;
    }
    std::optional<std::vector<UCHAR>> bytes = files.readFile(name);
    if (!bytes) SetLastError(ERROR_FILE_NOT_FOUND);
    return bytes;
}

}  // namespace

namespace win32 {

std::vector<std::uint8_t> makeVersionedFile(FileVersion version, std::string_view payload) {
    std::vector<std::uint8_t> file;
    file.reserve(4 + payload.size() + 4 + kBlockSize);
    // The explicit length keeps the two NULs that a view built from the char pointer alone would
    // cut off.
    for (char c : std::string_view("MZ\0\0", 4)) file.push_back(std::uint8_t(c));
    for (char c : payload) file.push_back(std::uint8_t(c));
    while (file.size() % 4 != 0) file.push_back(0);
    std::vector<std::uint8_t> block(kBlockSize, 0);
    WORD header[3] = {WORD(kBlockSize), WORD(sizeof(VS_FIXEDFILEINFO)), 0};
    std::memcpy(block.data(), header, sizeof header);
    std::vector<std::uint8_t> key = keyBytes();
    std::memcpy(block.data() + kKeyOffset, key.data(), key.size());
    VS_FIXEDFILEINFO info{};
    info.dwSignature = kFixedFileInfoSignature;
    info.dwStrucVersion = 0x00010000;
    info.dwFileVersionMS = DWORD(version.major) << 16 | version.minor;
    info.dwFileVersionLS = DWORD(version.build) << 16 | version.revision;
    info.dwProductVersionMS = info.dwFileVersionMS;
    info.dwProductVersionLS = info.dwFileVersionLS;
    std::memcpy(block.data() + kFixedOffset, &info, sizeof info);
    for (std::uint8_t byte : block) file.push_back(byte);
    return file;
}

void setFileVersion(System& system, const std::string& path, WORD major, WORD minor, WORD build, WORD revision) {
    std::string name = kernelFileName(path);
    if (name.empty()) throw std::invalid_argument("setFileVersion: not an absolute path: " + path);
    system.machine().kernel().files().writeFile(name, makeVersionedFile(FileVersion{major, minor, build, revision}));
}

}  // namespace win32

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    const UINT length = UINT(std::strlen(win32::kSystemDirectory));
    // The directory is 19 characters. A null buffer or a size up to 19 returns 20, which includes
    // room for the terminator; a size of 20 or more copies 20 bytes and returns 19.
    if (buffer == nullptr || size <= length) return length + 1;
    std::memcpy(buffer, win32::kSystemDirectory, length + 1);
    return length;
}

DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
    if (handle != nullptr) *handle = 0;
    std::optional<std::vector<UCHAR>> bytes = readForVersion(path);
    if (!bytes) return 0;
    if (!findBlock(*bytes)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return DWORD(kBlockSize);
}

// The handle argument is ignored, and the file is read and searched again rather than reusing the
// size call's result.
BOOL GetFileVersionInfoA(LPCSTR path, DWORD, DWORD length, LPVOID data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::vector<UCHAR>> bytes = readForVersion(path);
    if (!bytes) return FALSE;
    std::optional<std::vector<std::uint8_t>> block = findBlock(*bytes);
    if (!block) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Any buffer of at least 92 bytes works; only the block is copied, never the rest of the file.
    if (length < block->size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block->data(), block->size());
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length) {
    // Fails without setting the last error, and only the root query is answered.
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr ||
        std::strcmp(subBlock, "\\") != 0) {
        return FALSE;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    DWORD signature;
    // Reads at offset 40, so `block` must hold a whole 92-byte block as GetFileVersionInfoA writes
    // it. The pointer handed back points into the caller's block.
    std::memcpy(&signature, bytes + kFixedOffset, sizeof signature);
    if (signature != kFixedFileInfoSignature) return FALSE;
    *buffer = const_cast<std::uint8_t*>(bytes + kFixedOffset);
    *length = UINT(sizeof(VS_FIXEDFILEINFO));
    return TRUE;
}
