// The emulated devices' own catalogue against the bulk driver's product and
// capability tables, where both describe the same fact: every product ID
// the driver knows has a device; the driver recognises each device's
// descriptor; and the record the driver builds for it (with the device's
// pipe sizes) names the device's memory map, streamed packet bytes, payload
// length and position, address byte and lock. Either side typed wrong shows
// here as a disagreement.
#include <gtest/gtest.h>

#include <set>

#include "devices/product_catalogue.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/identity/product_identification.h"
#include "kx7bulk/identity/product_table.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"

namespace {

using devices::ProductDeviceFacts;

TEST(ProductCatalogueCrossCheck, EveryProductIdOfTheDriverHasADeviceAndNoOther) {
    std::set<USHORT> driver, catalogue;
    for (const kx7bulk::ProductRow& row : kx7bulk::identifiableProducts()) driver.insert(row.productId);
    for (const ProductDeviceFacts& facts : devices::productCatalogue()) catalogue.insert(facts.productId);
    EXPECT_EQ(driver, catalogue);
}

TEST(ProductCatalogueCrossCheck, TheDriversRecordDescribesTheDevice) {
    sim::Machine machine{kt::seeded()};
    for (const ProductDeviceFacts& facts : devices::productCatalogue()) {
        SCOPED_TRACE(::testing::Message() << "PID 0x" << std::hex << facts.productId);
        devices::GenericBulkDevice device(devices::GenericOptionsFor(facts));
        const USB_DEVICE_DESCRIPTOR descriptor = device.deviceDescriptor();
        const ULONG code = kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor);
        ASSERT_NE(code, 0u) << "the driver does not recognise the device";

        BASIC_DEVICE_CAPS caps{};
        ASSERT_EQ(kx7utils_GetBasicDeviceCaps(nullptr, &descriptor, code, u"x", facts.bulkInMaxPacket,
                                              facts.bulkOutMaxPacket, &caps),
                  STATUS_SUCCESS);
        const EXTENDED_DEVICE_CAPS& ext = *caps.extendedCaps;

        EXPECT_EQ(caps.idProduct, facts.productId);
        EXPECT_EQ(caps.bcdUSB, facts.bcdUSB);
        EXPECT_EQ(caps.flashStartAddress, facts.flash.first);
        EXPECT_EQ(caps.appStartAddress, facts.applicationStart);
        EXPECT_EQ(caps.flashEndAddress, facts.flash.last);
        if (facts.eeprom) {
            EXPECT_EQ(caps.eepromStartAddress, facts.eeprom->first);
            EXPECT_EQ(caps.eepromEndAddress, facts.eeprom->last);
            EXPECT_EQ(caps.eepromSize, facts.eeprom->last - facts.eeprom->first + 1);
        } else {
            EXPECT_EQ(caps.eepromSize, 0u);
        }

        // Streamed packets: the driver captures the device's first bytes and
        // reads the payload where the device puts it.
        EXPECT_EQ(ext.captureEnabled != 0, facts.echoPayloadLength != 0);
        EXPECT_EQ(ext.echoPayloadLength, facts.echoPayloadLength);
        if (facts.echoPayloadLength != 0) {
            EXPECT_EQ(ext.captureId3, facts.memoryPacketId);
            EXPECT_EQ(ext.captureId5, facts.answerPacketId);
            EXPECT_EQ(ext.captureId4, facts.echoPacketId);
            EXPECT_EQ(ext.streamLength32 ? 8u : 3u, facts.echoPayloadOffset);
            EXPECT_EQ(ext.addressExtensionByte != 0, facts.addressByteAfterPayload);
            // What the driver copies out of a bulk answer holds a whole packet.
            EXPECT_GE(caps.answerLength, devices::StreamedPacketBytes(facts));
        }
        EXPECT_EQ(ext.unlockHandshake != 0, facts.unlockAnswer.has_value());

        FreeDeviceCapsRecords(&caps);
    }
    EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
}

}  // namespace
