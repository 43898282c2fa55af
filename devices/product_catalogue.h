// What the maker's bulk devices look like from the device side, one row a
// device (a product sold under two product IDs has two rows): identity,
// speed and pipe sizes, memory map, the first bytes of the packets they
// stream and echo, the streamed payload's length and position, and the
// answer to the unlock request. Emulated devices take their facts from
// here. The rows are the devices' own description, kept apart from the
// driver's tables on purpose: a test that checks the driver against an
// emulated device must not read the driver's answer back.
#pragma once

#include <optional>
#include <span>

#include "devices/generic_bulk_device.h"
#include "platform/core/types.h"

namespace devices {

enum class UsbSpeed : UCHAR { Full, High };

struct AddressRange {
    ULONG first;
    ULONG last;  // inclusive
};

struct ProductDeviceFacts {
    USHORT vendorId;
    USHORT productId;
    USHORT bcdUSB;
    USHORT bcdDevice;
    UsbSpeed speed;
    USHORT bulkInMaxPacket;
    USHORT bulkOutMaxPacket;

    // Memory: the flash the device reads back, where application firmware
    // starts, and the EEPROM it addresses (none: addressed by record, not
    // by address).
    AddressRange flash;
    ULONG applicationStart;
    std::optional<AddressRange> eeprom;

    // Streamed packets (none on devices that only answer bulk frames): the
    // first byte of memory packets and streamed answers (two kinds), of
    // write echoes, the payload bytes a packet carries and where the
    // payload starts (3 after a 16-bit address, 8 after a 32-bit one), and
    // whether the address's third byte follows the payload.
    UCHAR memoryPacketId;
    UCHAR answerPacketId;
    UCHAR echoPacketId;
    USHORT echoPayloadLength;
    UCHAR echoPayloadOffset;
    bool addressByteAfterPayload;

    // The answer to the unlock request (vendor request 0x0A); none on
    // devices that have no lock.
    std::optional<USHORT> unlockAnswer;
};

inline constexpr USHORT kUnlockedAnswer = 0xDBDB;

std::span<const ProductDeviceFacts> productCatalogue();
const ProductDeviceFacts* FindProductDevice(USHORT productId);

// The bytes a streamed packet occupies: its header, the payload and the
// address byte after it.
constexpr ULONG StreamedPacketBytes(const ProductDeviceFacts& facts) {
    return facts.echoPayloadLength == 0
               ? 0
               : ULONG(facts.echoPayloadOffset) + facts.echoPayloadLength + (facts.addressByteAfterPayload ? 1 : 0);
}

// A generic bulk device with this product's identity and pipe sizes.
GenericBulkOptions GenericOptionsFor(const ProductDeviceFacts& facts);

}  // namespace devices
