/*
 * Builds a second-family flash device from catalogue facts. The catalogue's stream and echo
 * framing are copied over the options the caller passed, and the streamed range of processor 0 is
 * widened to whole 64 KB banks.
 */
#include "devices/catalogue_flash_device.h"

namespace devices {

void ApplyCatalogueStream(SecondFamilyOptions& family, const ProductDeviceFacts& facts) {
    family.captureId = facts.memoryPacketId;
    family.echoPayloadLength = facts.echoPayloadLength;
    // An echo payload offset of 8 selects the 32-bit address layout here and in the flash options.
    family.streamLength32 = facts.echoPayloadOffset == 8;
    family.addressByteAfterPayload = facts.addressByteAfterPayload;
}

FlashProgrammingOptions CatalogueFlashOptions(const ProductDeviceFacts& facts, FlashProgrammingOptions flash) {
    flash.echoId = facts.echoPacketId;
    flash.echoPayloadLength = facts.echoPayloadLength;
    flash.address32 = facts.echoPayloadOffset == 8;
    flash.addressByteAfterPayload = facts.addressByteAfterPayload;
    // Either an address byte after the payload or 32-bit addresses make the set-address command
    // wide.
    flash.wideSetAddress = facts.addressByteAfterPayload || flash.address32;
    flash.echoAddressOffset = flash.address32 ? 0x200 : 0x100;
    flash.outMaxPacket = facts.bulkOutMaxPacket;
    flash.highSpeed = facts.speed == UsbSpeed::High;
    return flash;
}

std::shared_ptr<SecondFamilyFlashDevice> MakeCatalogueFlashDevice(const ProductDeviceFacts& facts, USHORT vendorId,
                                                                  USHORT productId, SecondFamilyOptions family,
                                                                  FlashProgrammingOptions flash) {
    // The caller's bus options in `family` are replaced by the catalogue's; only the IDs come from
    // the arguments.
    family.bus = GenericOptionsFor(facts);
    family.bus.vendorId = vendorId;
    family.bus.productId = productId;
    ApplyCatalogueStream(family, facts);
    ULONG last = facts.flash.last;
    // Example: last 0x17FFF gives (0x27FFF & ~0xFFFF) - 1 = 0x1FFFF, the top of the second bank;
    // 0xFFFF and 0x1FFFF stay as they are.
    if (last >= 0x10000 && (last + 1) % 0x10000 != 0) last = ((last + 0x10000) & ~0xFFFFu) - 1;
    family.streamedMemory[0] = AddressRange{facts.flash.first, last};
    return std::make_shared<SecondFamilyFlashDevice>(family, CatalogueFlashOptions(facts, flash));
}

}  // namespace devices
