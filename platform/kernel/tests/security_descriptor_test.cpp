// The SDDL the drivers give their devices: the rights each caller's groups
// get, and text outside the form refused.
#include <gtest/gtest.h>

#include <vector>

#include "platform/kernel/files.h"
#include "platform/kernel/security_descriptor.h"

namespace {

// Four ACEs, one per group: SY gets GA, BA gets read, write and execute, WD gets read and write,
// and RC gets read only.
constexpr std::u16string_view kRawChild = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

ACCESS_MASK allowedFor(std::u16string_view sddl, std::vector<std::u16string_view> groups) {
    // Starts non-zero, so a call that never writes the output fails the checks.
    ACCESS_MASK allowed = 0xDEAD;
    EXPECT_EQ(km::SddlAllowedAccess(sddl, groups, &allowed), STATUS_SUCCESS);
    return allowed;
}

TEST(SecurityDescriptor, RightsPerGroup) {
    EXPECT_EQ(allowedFor(kRawChild, {u"WD"}), FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    // The rights from each matching group's ACE are combined, so WD plus BA adds execute to read
    // and write.
    EXPECT_EQ(allowedFor(kRawChild, {u"WD", u"BA"}), FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE);
    EXPECT_EQ(allowedFor(kRawChild, {u"WD", u"BA", u"SY"}), FILE_ALL_ACCESS);
    EXPECT_EQ(allowedFor(kRawChild, {u"RC"}), FILE_GENERIC_READ);
    // With no groups, no ACE matches and the result is 0.
    EXPECT_EQ(allowedFor(kRawChild, {}), 0u);
    // A hex mask is used exactly as given.
    EXPECT_EQ(allowedFor(u"D:(A;;0x1;;;WD)", {u"WD"}), 0x1u);
}

TEST(SecurityDescriptor, TextOutsideTheFormIsRefused) {
    for (std::u16string_view bad : {u"", u"O:BA", u"D:P(A;;GA;;;SY", u"D:P(D;;GA;;;WD)", u"D:P(A;;GZ;;;WD)",
                                    u"D:P(A;;GA;;;)", u"D:P(A;CI;GA;;;WD)", u"D:Q(A;;GA;;;WD)"}) {
        ACCESS_MASK allowed = 0xDEAD;
        std::vector<std::u16string_view> groups = {u"WD"};
        EXPECT_EQ(km::SddlAllowedAccess(bad, groups, &allowed), STATUS_INVALID_SECURITY_DESCR);
        // On refusal the output is cleared to 0 rather than left at its starting value.
        EXPECT_EQ(allowed, 0u);
    }
}

}  // namespace
