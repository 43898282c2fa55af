#include "kx7bulk/tests/second_family_flash_setup.h"

#include "kx7bulk/product_identification.h"

namespace flash_setup {

const devices::ProductDeviceFacts* factsFor(ULONG code) {
    for (const devices::ProductDeviceFacts& facts : devices::productCatalogue()) {
        devices::GenericBulkDevice probe(devices::GenericOptionsFor(facts));
        const USB_DEVICE_DESCRIPTOR descriptor = probe.deviceDescriptor();
        if (kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor) == code) return &facts;
    }
    return nullptr;
}

std::shared_ptr<devices::SecondFamilyFlashDevice> makeFlashDevice(const devices::ProductDeviceFacts& facts,
                                                                  USHORT vendorId, USHORT productId,
                                                                  devices::SecondFamilyOptions family,
                                                                  devices::FlashProgrammingOptions flash) {
    family.bus = devices::GenericOptionsFor(facts);
    family.bus.vendorId = vendorId;
    family.bus.productId = productId;
    family.captureId = facts.memoryPacketId;
    family.echoPayloadLength = facts.echoPayloadLength;
    family.streamLength32 = facts.echoPayloadOffset == 8;
    family.addressByteAfterPayload = facts.addressByteAfterPayload;
    // Flash beyond 64 KB comes in whole 64 KB banks; the top of the last one
    // is the upper region.
    ULONG last = facts.flash.last;
    if (last >= 0x10000 && (last + 1) % 0x10000 != 0) last = ((last + 0x10000) & ~0xFFFFu) - 1;
    family.streamedMemory[0] = devices::AddressRange{facts.flash.first, last};
    flash.echoId = facts.echoPacketId;
    flash.echoPayloadLength = facts.echoPayloadLength;
    flash.address32 = facts.echoPayloadOffset == 8;
    flash.addressByteAfterPayload = facts.addressByteAfterPayload;
    flash.wideSetAddress = facts.addressByteAfterPayload || flash.address32;
    flash.echoAddressOffset = flash.address32 ? 0x200 : 0x100;
    flash.outMaxPacket = facts.bulkOutMaxPacket;
    flash.highSpeed = facts.speed == devices::UsbSpeed::High;
    return std::make_shared<devices::SecondFamilyFlashDevice>(family, flash);
}

}  // namespace flash_setup
