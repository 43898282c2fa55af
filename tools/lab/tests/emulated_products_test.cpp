// The devices the lab plugs: a person's product names resolve to the right
// product, every pluggable product makes a device the driver identifies as
// that product, the serial number lands where the driver reads it, and the
// memory a device holds survives the round trip through memory runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "devices/classic_bootloader_device.h"
#include "devices/second_family_device.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/identity/product_identification.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/lab_error.h"

namespace {

using devices::ClassicBootloaderDevice;
using devices::SecondFamilyDevice;

// Tests the lab's product catalogue and device factory against the driver's own identification
// code. resolveProduct turns typed text into a ProductChoice, and newDeviceRecord builds a
// DeviceRecord from that choice with a device number, a placement and an optional serial.
// makeDevice builds the emulated device model from a record. memoryChanges and memoryRegions
// reduce a model's memory to the spans a record keeps, and makeDevice replays those spans. After
// each test, the LabDevices fixture checks that the simulated kernel pool holds no live
// allocation, so each device made and dropped must have returned its pool records.
TEST(LabProducts, NamesResolveToProductsAndBadOnesSayWhy) {
    struct Case {
        const char* text;
        ULONG code;
        USHORT productId;
    };
    // Short decimal text is read as a product code, and text of four hex digits, with or without
    // 0x and in either case, is read as a product ID. So "1000" resolves to the product with ID
    // 0x1000 (code 18), not to code 1000. Code 11 is reached through either of its two IDs.
    const Case good[] = {
        {"3", 3, 0xB363},     {"0xB363", 3, 0xB363}, {"0xb363", 3, 0xB363}, {"B363", 3, 0xB363},
        {"11", 11, 0xB67A},   {"B682", 11, 0xB682},  {"1000", 18, 0x1000},  {"31", 31, 0x1002},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        const lab::ProductChoice choice = lab::resolveProduct(c.text);
        EXPECT_EQ(choice.productCode, c.code);
        EXPECT_EQ(choice.facts->productId, c.productId);
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // Codes 13 and 26 exist but have no product ID, and 0 and 32 fall outside the codes.
    // "0x123456" is too wide for a product ID. "12345", "-3", letters and empty text fit neither
    // form.
    const Bad bad[] = {
        {"13", "product code 13 has no product ID"}, {"26", "product code 26 has no product ID"},
        {"0", "product code 0 is not one"},          {"32", "product code 32 is not one"},
        {"0x1234", "no product has product ID 0x1234"}, {"0x123456", "no product has product ID"},
        {"zz", "neither a product code"},            {"", "neither a product code"},
        {"12345", "neither a product code"},         {"-3", "neither a product code"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        // If resolveProduct returns, ADD_FAILURE records that the text was wrongly resolved. An
        // exception other than LabError leaves the test and fails it.
        try {
            lab::resolveProduct(b.text);
            ADD_FAILURE() << "resolved";
        } catch (const lab::LabError& error) {
            EXPECT_NE(std::string(error.what()).find(b.message), std::string::npos) << error.what();
        }
    }
}

class LabDevices : public ::testing::Test {
protected:
    // Every pool allocation made while building or dropping devices must have been freed by the
    // time the test ends.
    void TearDown() override { EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u); }

    lab::DeviceRecord record(const char* product, ULONG serial) {
        // Every device made through this helper has device number 1 and an explicit serial, so
        // peek results do not depend on the default serial.
        return lab::newDeviceRecord(lab::resolveProduct(product), 1, lab::Placement{1, {}, 1}, serial);
    }

    sim::Machine machine{kt::seeded()};
};

TEST_F(LabDevices, EveryPluggableProductMakesADeviceTheDriverIdentifies) {
    // Each catalogued product is resolved by its ID formatted as "0x%04X", made with device number
    // 7 and given no serial, so the default serial is used.
    for (const devices::ProductDeviceFacts& facts : devices::productCatalogue()) {
        SCOPED_TRACE(::testing::Message() << "PID 0x" << std::hex << facts.productId);
        const lab::DeviceRecord device =
            lab::newDeviceRecord(lab::resolveProduct(fmt::format("0x{:04X}", facts.productId)), 7, lab::Placement{1, {}, 2}, std::nullopt);
        // The default serial puts the product ID in the high 16 bits and the device number in the
        // low 16 bits. PID 0xB363 with number 7 gives 0xB3630007.
        EXPECT_EQ(device.serial, ULONG(facts.productId) << 16 | 7);
        auto model = lab::makeDevice(device);
        const USB_DEVICE_DESCRIPTOR descriptor = model->deviceDescriptor();
        // The driver's own mapping from descriptor to code must land on the code the record was
        // made for, so the descriptor carries the product faithfully.
        EXPECT_EQ(kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor), device.productCode);
        EXPECT_EQ(model->options().serial, lab::serialString(device.serial));
        // Classic-family products must yield a ClassicBootloaderDevice and never a
        // SecondFamilyDevice. Every other product must yield the reverse.
        const bool classic = dynamic_cast<ClassicBootloaderDevice*>(model.get()) != nullptr;
        EXPECT_EQ(classic, lab::familyOf(facts) == lab::DeviceFamily::Classic);
        EXPECT_EQ(classic, dynamic_cast<SecondFamilyDevice*>(model.get()) == nullptr);
        // A device made afresh has nothing to keep.
        EXPECT_TRUE(lab::memoryChanges(device, *model).empty());
    }
}

TEST_F(LabDevices, TheSerialNumberLiesWhereTheDriverReadsIt) {
    auto classic = std::dynamic_pointer_cast<ClassicBootloaderDevice>(lab::makeDevice(record("3", 0x12345678)));
    ASSERT_NE(classic, nullptr);
    EXPECT_EQ(classic->peek(0x8003, 4), (std::vector<UCHAR>{0x78, 0x56, 0x34, 0x12}));  // EEPROM, little-endian
    EXPECT_EQ(classic->peek(0x1012, 2), (std::vector<UCHAR>{0x01, 0x00}));  // firmware 0x0100, byte-swapped

    // Code 6 keeps it as three words in memory: the low word, then a byte each.
    auto family = std::dynamic_pointer_cast<SecondFamilyDevice>(lab::makeDevice(record("6", 0x12345678)));
    ASSERT_NE(family, nullptr);
    // Each word is little-endian. For serial 0x12345678, 0x5678 becomes 78 56, 0x34 becomes 34 00
    // and 0x12 becomes 12 00.
    EXPECT_EQ(family->peek(0, 0x1FC00, 6), (std::vector<UCHAR>{0x78, 0x56, 0x34, 0x00, 0x12, 0x00}));
    // The serial bytes are eight long: the 32-bit serial little-endian, then four zero bytes.
    EXPECT_EQ(family->familyOptions().serialBytes,
              (std::vector<UCHAR>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));
}

// A memory stream sends what the lab keeps: each processor's flash with its
// upper region.
TEST_F(LabDevices, MemoryStreamsCoverEachProcessorsMemory) {
    struct Case {
        const char* product;
        // Maps each processor to the first and last byte streamed, both inclusive. Code 6 streams
        // 0 to 0x1FFFF, which is 128 KiB on processor 0.
        std::map<UCHAR, std::pair<ULONG, ULONG>> streamed;
        bool addressByte;
    };
    const Case cases[] = {
        {"6", {{0, {0, 0x1FFFF}}}, true},
        {"23", {{0, {0, 0x103FF}}, {1, {0, 0x3FFF}}}, false},
        {"24", {{0, {0x14000000, 0x140FFFFF}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        auto family = std::dynamic_pointer_cast<SecondFamilyDevice>(lab::makeDevice(record(c.product, 1)));
        ASSERT_NE(family, nullptr);
        std::map<UCHAR, std::pair<ULONG, ULONG>> streamed;
        // Copied into plain pairs so the whole map can be compared with one EXPECT_EQ.
        for (const auto& [processor, range] : family->familyOptions().streamedMemory) {
            streamed[processor] = {range.first, range.last};
        }
        EXPECT_EQ(streamed, c.streamed);
        // Of these three products, only code 6 puts an address byte after the payload.
        EXPECT_EQ(family->familyOptions().addressByteAfterPayload, c.addressByte);
    }
}

TEST_F(LabDevices, MemoryChangesComeBackOnADeviceMadeFromThem) {
    struct Change {
        UCHAR processor;
        ULONG address;
        std::vector<UCHAR> bytes;
    };
    // The pattern i*13+1 repeats only every 256 bytes, so a copy that is shifted or cut short
    // within those 256 bytes differs from the original.
    std::vector<UCHAR> image(5000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = UCHAR(i * 13 + 1);
    const std::vector<UCHAR> small = {0x00, 0x11, 0x22};
    struct Case {
        const char* product;
        std::vector<Change> changes;
    };
    // Each change sits apart from the others, so the record is expected to keep one span per
    // change, neither merged nor split.
    const Case cases[] = {
        // Classic: the application area, the EEPROM's last bytes, the map's top.
        {"3", {{0, 0x1000, image}, {0, 0x803E, small}, {0, 0xFFFE, {0xAB, 0xCD}}}},
        // Code 23's two processors; the second one's flash ends at 0x3FFF.
        {"23", {{0, 0x2000, image}, {0, 0xFFF0, small}, {1, 0x3FF0, small}, {1, 0x0000, {0x01}}}},
        // 32-bit addresses at 0x14000000.
        {"24", {{0, 0x14000000, small}, {0, 0x140FFFFD, small}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        lab::DeviceRecord device = record(c.product, 0x01020304);
        auto model = lab::makeDevice(device);
        // A classic device has one processor and a 16-bit map, so the processor is ignored there
        // and the address is cut to 16 bits.
        auto poke = [&](const Change& change) {
            if (auto* classic = dynamic_cast<ClassicBootloaderDevice*>(model.get())) {
                classic->poke(USHORT(change.address), change.bytes);
            } else {
                dynamic_cast<SecondFamilyDevice&>(*model).poke(change.processor, change.address, change.bytes);
            }
        };
        for (const Change& change : c.changes) poke(change);
        // The record's memory becomes whatever the poked model now differs in, ready to be
        // replayed by makeDevice.
        device.memory = lab::memoryChanges(device, *model);
        EXPECT_EQ(device.memory.size(), c.changes.size());

        // A device rebuilt from the record alone must hold the same bytes in every region.
        auto again = lab::makeDevice(device);
        for (const lab::MemoryRegion& region : lab::memoryRegions(device)) {
            if (auto* classic = dynamic_cast<ClassicBootloaderDevice*>(model.get())) {
                // For a classic device, the whole 64 KiB map, 0 to 0xFFFF, is compared, whatever
                // the region.
                EXPECT_EQ(dynamic_cast<ClassicBootloaderDevice&>(*again).peek(0, 0x10000), classic->peek(0, 0x10000));
            } else {
                auto& before = dynamic_cast<SecondFamilyDevice&>(*model);
                auto& after = dynamic_cast<SecondFamilyDevice&>(*again);
                EXPECT_EQ(after.peek(region.processor, region.first, region.length),
                          before.peek(region.processor, region.first, region.length));
            }
        }
        // Computing the spans again from the rebuilt device must give the saved ones back, so a
        // save-and-restore cycle leaves the record unchanged.
        EXPECT_EQ(lab::memoryChanges(device, *again), device.memory);
    }
}

// The records a device is made from come from the pool: a refused
// allocation is a clear error, and what was taken is given back.
TEST_F(LabDevices, ARefusedRecordAllocationIsAClearErrorAndLeavesNothing) {
    // failNth(tag, 1) refuses the first allocation with that tag. Both record tags are tried on a
    // classic product and on a second-family product.
    for (ULONG tag : {kExtendedCapsTag, kModuleCapsTag}) {
        for (const char* product : {"3", "23"}) {
            SCOPED_TRACE(product);
            machine.kernel().pool().failNth(tag, 1);
            try {
                lab::makeDevice(record(product, 1));
                ADD_FAILURE() << "made";
            } catch (const lab::LabError& error) {
                // The refusal must reach the user as a LabError whose text names the kernel
                // status.
                EXPECT_NE(std::string(error.what()).find("STATUS_INSUFFICIENT_RESOURCES"), std::string::npos)
                    << error.what();
            }
            // A device abandoned halfway through building must leave no allocation behind.
            EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
        }
    }
    // Each injected failure was used up by its own attempt, so a plain make succeeds afterwards.
    EXPECT_NO_THROW(lab::makeDevice(record("23", 1)));
}

TEST_F(LabDevices, SavedMemoryOutsideTheDeviceIsRefused) {
    struct Case {
        const char* product;
        lab::MemorySpan span;
    };
    const Case cases[] = {
        {"3", {0, 0x10000, {1}}},         // past the 16-bit map
        {"3", {0, 0xFFFF, {1, 2}}},       // runs past it
        {"3", {1, 0x1000, {1}}},          // a classic device has one processor
        {"24", {0, 0x13FFFFFF, {1, 2}}},  // starts below the flash
        {"23", {1, 0x4000, {1}}},         // past the second processor's flash
        {"6", {2, 0x2000, {1}}},          // a processor code 6 lacks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        lab::DeviceRecord device = record(c.product, 1);
        // The record keeps only this one span, so nothing but the span itself can cause the
        // refusal.
        device.memory = {c.span};
        EXPECT_THROW(lab::makeDevice(device), lab::StateFileError);
    }
    lab::DeviceRecord unknown = record("3", 1);
    // A product ID no product has is refused when the device is made, not only when the record is
    // resolved.
    unknown.productId = 0x1234;
    EXPECT_THROW(lab::makeDevice(unknown), lab::StateFileError);
    unknown = record("3", 1);
    // A record whose code disagrees with its product ID is refused rather than trusting either
    // one.
    unknown.productCode = 4;  // the ID says 3
    EXPECT_THROW(lab::makeDevice(unknown), lab::StateFileError);
}

}  // namespace
