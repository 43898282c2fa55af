// Product identification: the hardware-ID match (its order, its spellings,
// where the walk ends), the descriptor match, and the product table itself.
#include "kx7bulk/identity/product_identification.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kx7bulk/identity/product_table.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"

namespace {

class HardwareIdTest : public ::testing::Test {
protected:
    // A device node (no driver binds) with these hardware IDs; its PDO.
    PDEVICE_OBJECT plug(std::vector<std::string> hardwareIds) {
        pnp::DeviceDescription description;
        // The counter gives every plug its own instance ID, so each case in a loop gets a fresh
        // node with only that case's hardware IDs.
        description.instanceId = "USB\\VID_3A9C&PID_0000\\5&1A2B3C&0&" + std::to_string(++plugged_);
        description.hardwareIds = std::move(hardwareIds);
        auto operation = machine.pnp().plug(description);
        // The plug is only queued; settling runs it to completion so the node lookup below can
        // find it.
        machine.settle();
        auto node = machine.pnp().node(description.instanceId);
        // Null when no node was created; every caller asserts on it before use.
        return node ? node->pdo : nullptr;
    }

    sim::Machine machine{kt::seeded()};
    int plugged_ = 0;
};

struct HardwareIdCase {
    const char* what;
    std::vector<std::string> ids;
    NTSTATUS status;
    ULONG code;
};

// Table order decides, not the ID's own product. "USB\\VID_3A9C&PID_B699&REV_1000" gives 18
// because an earlier row whose digit PID appears inside "REV_1000" matches as a substring first.
// Case is part of the spelling: an all-lower or all-upper ID matches, but a lower-case vendor with
// an upper-case letter PID does not.
TEST_F(HardwareIdTest, MatchesInTableOrderBySubstring) {
    const HardwareIdCase cases[] = {
        {"second PID of code 11", {"USB\\VID_3A9C&PID_B682&REV_0100", "USB\\VID_3A9C&PID_B682"}, STATUS_SUCCESS, 11},
        {"lower-case vendor and product", {"USB\\VID_3a9c&PID_b363"}, STATUS_SUCCESS, 3},
        {"mixed case matches no letter PID", {"USB\\VID_3a9c&PID_B363"}, STATUS_UNSUCCESSFUL, 0},
        {"another vendor", {"USB\\VID_1234&PID_B363&REV_0100"}, STATUS_UNSUCCESSFUL, 0},
        {"digit PID inside a revision wins by order", {"USB\\VID_3A9C&PID_B699&REV_1000"}, STATUS_SUCCESS, 18},
        {"digit PID with the lower-case vendor", {"USB\\VID_3a9c&PID_1002"}, STATUS_SUCCESS, 31},
        {"row order, not code order", {"USB\\VID_3A9C&PID_B698"}, STATUS_SUCCESS, 27},
        {"the first matching string decides", {"USB\\VID_3A9C&PID_B363", "USB\\VID_3A9C&PID_0401"}, STATUS_SUCCESS, 3},
        {"later strings are tried", {"USB\\VID_1234&PID_0001", "USB\\VID_3A9C&PID_D011"}, STATUS_SUCCESS, 25},
        {"a one-character string ends the list", {"X", "USB\\VID_3A9C&PID_B363"}, STATUS_UNSUCCESSFUL, 0},
    };
    for (const HardwareIdCase& c : cases) {
        PDEVICE_OBJECT pdo = plug(c.ids);
        ASSERT_NE(pdo, nullptr) << c.what;
        // The 99 sentinel shows that the call writes the code on failure too, to 0.
        ULONG code = 99;
        EXPECT_EQ(KX7utils_determineProductType(pdo, &code), c.status) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
    // No pool allocation outlives a call, whether it succeeded or failed.
    EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
}

// Only the first allocation with this tag fails. The code is still reset to 0, and the next call
// succeeds with 3, so the failure leaves nothing behind.
TEST_F(HardwareIdTest, AllocationFailureIsReportedAndNothingIsKept) {
    PDEVICE_OBJECT pdo = plug({"USB\\VID_3A9C&PID_B363"});
    machine.kernel().pool().failNth(MakeTag("djut"), 1);
    ULONG code = 99;
    EXPECT_EQ(KX7utils_determineProductType(pdo, &code), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(KX7utils_determineProductType(pdo, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 3u);
}

// The system's buffer is walked only as far as it goes, whether its list
// ends with the empty string or not (exact-size buffers: the address
// sanitizer sees any read past them).
TEST(HardwareIdWalk, EndsAtTheEndOfTheBufferWithoutTheFinalEmptyString) {
    // The IDs are copied into a vector of exactly their length, and the length is passed in bytes.
    // Any read past the last unit lands outside the allocation.
    auto walk = [](const std::u16string& units) {
        const std::vector<WCHAR> exact(units.begin(), units.end());
        ULONG code = 99;
        NTSTATUS status = kx7bulk::ProductCodeFromHardwareIds(exact.data(), ULONG(exact.size() * sizeof(WCHAR)), &code);
        return std::pair(status, code);
    };
    // The IDs joined by single NULs, with no NUL after the last.
    auto ids = [](std::initializer_list<std::u16string> list) {
        std::u16string joined;
        for (const auto& id : list) {
            // A NUL goes only between IDs, so the last ID ends at the buffer's end with no
            // terminator.
            if (!joined.empty()) joined.push_back(u'\0');
            joined += id;
        }
        return joined;
    };
    using Result = std::pair<NTSTATUS, ULONG>;
    EXPECT_EQ(walk(ids({u"USB\\VID_1234&PID_0001", u"USB\\VID_3A9C&PID_B363"})), Result(STATUS_SUCCESS, 3));
    EXPECT_EQ(walk(ids({u"USB\\VID_1234&PID_0001", u"USB\\VID_1234"})), Result(STATUS_UNSUCCESSFUL, 0));
    // Empty strings after the match leave trailing NULs; the first ID has already decided.
    EXPECT_EQ(walk(ids({u"USB\\VID_3A9C&PID_B363", u"", u""})), Result(STATUS_SUCCESS, 3));
    // A single unit with no terminator, and an empty buffer of length 0, both end with no match
    // and code 0.
    EXPECT_EQ(walk(u"U"), Result(STATUS_UNSUCCESSFUL, 0));
    EXPECT_EQ(walk(u""), Result(STATUS_UNSUCCESSFUL, 0));
}

TEST(DescriptorIdentification, VendorAndProductTable) {
    struct Case {
        USHORT vendor, product;
        ULONG code;
    };
    // The same product ID gives 3 under either listed vendor and 0 under another. A known vendor
    // with an unlisted product also gives 0.
    const Case cases[] = {
        {0x3A9C, 0xB363, 3}, {0x5B21, 0xB363, 3}, {0x1234, 0xB363, 0}, {0x3A9C, 0xB682, 11},
        {0x3A9C, 0xB67A, 11}, {0x3A9C, 0x1000, 18}, {0x3A9C, 0xBEEF, 0}, {0x5B21, 0x0000, 0},
    };
    for (const Case& c : cases) {
        USB_DEVICE_DESCRIPTOR descriptor{};
        descriptor.idVendor = c.vendor;
        descriptor.idProduct = c.product;
        EXPECT_EQ(kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor), c.code)
            << std::hex << c.vendor << ":" << c.product;
    }
    // A null descriptor gives code 0 instead of being dereferenced.
    EXPECT_EQ(kx7utils_GetProductCodeBasedOnDeviceDescriptor(nullptr), 0u);
}

TEST(ProductTable, EveryCodeHasOneGuidAndTheSecondInterfacesFollowTheirRules) {
    std::set<ULONG> codes;
    // The set collapses rows that share a code; code 11, for example, has two product IDs.
    for (const kx7bulk::ProductRow& row : kx7bulk::productTable()) codes.insert(row.productCode);
    // With 31 distinct codes running from 1 to 31, the codes are contiguous.
    EXPECT_EQ(codes.size(), 31u);  // 1 to 31
    EXPECT_EQ(*codes.begin(), 1u);
    EXPECT_EQ(*codes.rbegin(), 31u);
    EXPECT_EQ(kx7bulk::InterfaceGuidFor(13), core::guid("{2C95DAFF-0E4E-ED1F-27D0-5EF7A85DD668}"));
    EXPECT_EQ(kx7bulk::InterfaceGuidFor(11), core::guid("{72499E50-11FA-0F7C-B1DE-C06FD973EC23}"));
    EXPECT_FALSE(kx7bulk::InterfaceGuidFor(0).has_value());
    EXPECT_FALSE(kx7bulk::InterfaceGuidFor(32).has_value());

    // Code 25's second GUID is code 24's main one, and code 31's is the shared GUID. Code 20 has
    // one only when the companion flag is set and the ID matches; either condition alone gives
    // none.
    EXPECT_EQ(kx7bulk::SecondInterfaceGuidFor(25, false, 0), kx7bulk::InterfaceGuidFor(24));
    EXPECT_EQ(kx7bulk::SecondInterfaceGuidFor(31, false, 0), kx7bulk::kSharedInterfaceGuid);
    EXPECT_EQ(kx7bulk::SecondInterfaceGuidFor(20, true, kx7bulk::kDfuRomCompanionId),
              kx7bulk::kDfuRomCompanionInterfaceGuid);
    EXPECT_FALSE(kx7bulk::SecondInterfaceGuidFor(20, true, 0x12345678).has_value());
    EXPECT_FALSE(kx7bulk::SecondInterfaceGuidFor(20, false, kx7bulk::kDfuRomCompanionId).has_value());
    EXPECT_FALSE(kx7bulk::SecondInterfaceGuidFor(3, false, 0).has_value());
}

}  // namespace
