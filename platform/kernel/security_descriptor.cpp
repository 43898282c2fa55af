#include "platform/kernel/security_descriptor.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/kernel/files.h"

namespace km {
namespace {

// Two forms: "0x" plus hex digits, each digit shifting the mask left four bits ("0x1F" gives 0x1,
// then 0x1F), or two-letter generic rights ORed together ("GRGW" gives GENERIC_READ |
// GENERIC_WRITE). A bare "0x" fails the size test here, then fails as letters.
std::optional<ACCESS_MASK> parseRights(std::u16string_view text) {
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        ACCESS_MASK mask = 0;
        for (char16_t c : text.substr(2)) {
            int digit;
            if (c >= u'0' && c <= u'9') digit = c - u'0';
            else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
            else return std::nullopt;
            mask = (mask << 4) | ACCESS_MASK(digit);
        }
        return mask;
    }
    // An empty or odd-length text cannot split into two-letter rights.
    if (text.empty() || text.size() % 2 != 0) return std::nullopt;
    ACCESS_MASK mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::u16string_view right = text.substr(i, 2);
        if (right == u"GA") mask |= GENERIC_ALL;
        else if (right == u"GR") mask |= GENERIC_READ;
        else if (right == u"GW") mask |= GENERIC_WRITE;
        else if (right == u"GX") mask |= GENERIC_EXECUTE;
        else return std::nullopt;
    }
    return mask;
}

}  // namespace

ACCESS_MASK MapGenericFileRights(ACCESS_MASK desired) {
    // Specific rights pass through unchanged. Each generic bit and MAXIMUM_ALLOWED is cleared here
    // and replaced by the file rights it stands for below.
    ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (desired & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (desired & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

NTSTATUS SddlAllowedAccess(std::u16string_view sddl, std::span<const std::u16string_view> groups,
                           ACCESS_MASK* allowed) {
    *allowed = 0;
    if (sddl.substr(0, 2) != u"D:") return STATUS_INVALID_SECURITY_DESCR;
    std::u16string_view rest = sddl.substr(2);
    while (!rest.empty() && rest.front() != u'(') {
        if (rest.front() != u'P' && rest.front() != u'A' && rest.front() != u'I') return STATUS_INVALID_SECURITY_DESCR;
        rest.remove_prefix(1);  // the DACL's flags
    }
    ACCESS_MASK mask = 0;
    while (!rest.empty()) {
        if (rest.front() != u'(') return STATUS_INVALID_SECURITY_DESCR;
        const std::size_t close = rest.find(u')');
        if (close == std::u16string_view::npos) return STATUS_INVALID_SECURITY_DESCR;
        std::u16string_view entry = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        // type;flags;rights;object;inherited object;SID
        std::u16string_view fields[6];
        // The last field takes whatever remains, so "A;;GA;;;SY" gives A, "", GA, "", "", SY. A
        // sixth semicolon would end up inside the SID.
        for (int i = 0; i < 6; ++i) {
            const std::size_t semicolon = entry.find(u';');
            if (i < 5 && semicolon == std::u16string_view::npos) return STATUS_INVALID_SECURITY_DESCR;
            fields[i] = i < 5 ? entry.substr(0, semicolon) : entry;
            if (i < 5) entry.remove_prefix(semicolon + 1);
        }
        if (fields[0] != u"A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty()) {
            return STATUS_INVALID_SECURITY_DESCR;
        }
        const std::optional<ACCESS_MASK> rights = parseRights(fields[2]);
        if (!rights || fields[5].empty()) return STATUS_INVALID_SECURITY_DESCR;
        // Entries for other SIDs are still checked above, so any malformed entry fails the
        // descriptor even when it names none of the caller's groups.
        if (std::find(groups.begin(), groups.end(), fields[5]) != groups.end()) mask |= MapGenericFileRights(*rights);
    }
    *allowed = mask;
    return STATUS_SUCCESS;
}

}  // namespace km
