// The device catalogue is consistent with itself and with the bus: one row a
// product ID, high speed exactly where bcdUSB says so with pipes to match,
// streamed packets that fit one bulk packet, memory maps in order; and a
// generic device built from a row presents that identity.
#include "devices/product_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using devices::ProductDeviceFacts;
using devices::UsbSpeed;

TEST(ProductCatalogue, RowsAreConsistentDeviceDescriptions) {
    std::set<USHORT> seen;
    for (const ProductDeviceFacts& facts : devices::productCatalogue()) {
        SCOPED_TRACE(::testing::Message() << "PID " << std::hex << facts.productId);
        EXPECT_TRUE(seen.insert(facts.productId).second) << "listed twice";
        EXPECT_EQ(facts.vendorId, 0x3A9C);
        EXPECT_EQ(facts.speed == UsbSpeed::High, facts.bcdUSB >= 0x0200);
        const USHORT packet = facts.speed == UsbSpeed::High ? 512 : 64;
        EXPECT_EQ(facts.bulkInMaxPacket, packet);
        EXPECT_EQ(facts.bulkOutMaxPacket, packet);

        EXPECT_LE(facts.flash.first, facts.applicationStart);
        EXPECT_LT(facts.applicationStart, facts.flash.last);
        if (facts.eeprom) {
            EXPECT_LT(facts.eeprom->first, facts.eeprom->last);
        }

        // A streamed packet is one bulk IN transfer of at most a packet.
        if (facts.echoPayloadLength != 0) {
            EXPECT_NE(facts.memoryPacketId, 0);
            EXPECT_NE(facts.echoPacketId, 0);
            EXPECT_TRUE(facts.echoPayloadOffset == 3 || facts.echoPayloadOffset == 8);
            EXPECT_LE(devices::StreamedPacketBytes(facts), facts.bulkInMaxPacket);
        }
        if (facts.unlockAnswer) {
            EXPECT_EQ(*facts.unlockAnswer, devices::kUnlockedAnswer);
        }
    }
}

// The 256-byte payload after an 8-byte header is why these two need
// high-speed pipes: it does not fit a full-speed packet.
TEST(ProductCatalogue, TheTwoDevicesWithLongPacketsRunAtHighSpeed) {
    for (USHORT pid : {0xDFFF, 0xD011}) {
        const ProductDeviceFacts* facts = devices::FindProductDevice(pid);
        ASSERT_NE(facts, nullptr);
        EXPECT_EQ(facts->speed, UsbSpeed::High);
        EXPECT_EQ(devices::StreamedPacketBytes(*facts), 0x108u);
        EXPECT_GT(devices::StreamedPacketBytes(*facts), 64u);
    }
    EXPECT_EQ(devices::FindProductDevice(0x1234), nullptr);
}

TEST(ProductCatalogue, AGenericDeviceTakesTheRowsIdentityAndPipes) {
    for (USHORT pid : {0xDFFF, 0xB663}) {
        const ProductDeviceFacts& facts = *devices::FindProductDevice(pid);
        devices::GenericBulkDevice device(devices::GenericOptionsFor(facts));
        const USB_DEVICE_DESCRIPTOR& d = device.deviceDescriptor();
        EXPECT_EQ(d.idVendor, facts.vendorId);
        EXPECT_EQ(d.idProduct, facts.productId);
        EXPECT_EQ(d.bcdUSB, facts.bcdUSB);
        EXPECT_EQ(d.bcdDevice, facts.bcdDevice);
        EXPECT_EQ(device.highSpeed(), facts.speed == UsbSpeed::High);
    }
}

}  // namespace
