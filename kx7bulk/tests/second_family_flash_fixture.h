// The fixture of the second family's flash scenarios: the update scenarios'
// test driver (the product's capability record built at prepare, the
// transport, commands and reader configured from it, the update control
// code on a sequential queue) bound to an emulated second-family controller
// that programs its flash, described by the device catalogue's row for the
// product.
#pragma once

#include <memory>

#include "devices/product_catalogue.h"
#include "devices/second_family_flash_programming.h"
#include "kx7bulk/product_identification.h"
#include "kx7bulk/tests/update_scenario_fixture.h"

namespace flash_scenario {

using namespace transport_scenario;
using devices::EchoFault;
using devices::FlashProgrammingOptions;
using devices::Match;
using devices::SecondFamilyFlashDevice;

inline constexpr UCHAR kSetAddress = 0x0D;
inline constexpr UCHAR kCommit = 0x01;
inline constexpr UCHAR kFinish = 0x24;

// The catalogue row of the device the driver identifies as `code`.
inline const devices::ProductDeviceFacts* factsFor(ULONG code) {
    for (const devices::ProductDeviceFacts& facts : devices::productCatalogue()) {
        devices::GenericBulkDevice probe(devices::GenericOptionsFor(facts));
        const USB_DEVICE_DESCRIPTOR descriptor = probe.deviceDescriptor();
        if (kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor) == code) return &facts;
    }
    return nullptr;
}

class SecondFamilyFlashScenario : public update_scenario::UpdateScenario {
protected:
    // Plugs the device the driver identifies as `code`, described by its
    // catalogue row (`flash` brings the timing and the faults); the test
    // driver builds the product's record at prepare.
    void plugProduct(ULONG code, FlashProgrammingOptions flash = {},
                     devices::SecondFamilyOptions familyOptions = {}) {
        facts = factsFor(code);
        ASSERT_NE(facts, nullptr) << "no device for code " << code;
        bt::settings().configuration.productCode = code;

        familyOptions.bus = devices::GenericOptionsFor(*facts);
        familyOptions.bus.vendorId = kVendor;
        familyOptions.bus.productId = kProduct;
        familyOptions.captureId = facts->memoryPacketId;
        familyOptions.echoPayloadLength = facts->echoPayloadLength;
        familyOptions.streamLength32 = facts->echoPayloadOffset == 8;
        familyOptions.addressByteAfterPayload = facts->addressByteAfterPayload;
        // Flash beyond 64 KB comes in whole 64 KB banks; the top of the last
        // one is the upper region.
        ULONG last = facts->flash.last;
        if (last >= 0x10000 && (last + 1) % 0x10000 != 0) last = ((last + 0x10000) & ~0xFFFFu) - 1;
        familyOptions.streamedMemory[0] = devices::AddressRange{facts->flash.first, last};
        flash.echoId = facts->echoPacketId;
        flash.echoPayloadLength = facts->echoPayloadLength;
        flash.address32 = facts->echoPayloadOffset == 8;
        flash.addressByteAfterPayload = facts->addressByteAfterPayload;
        flash.wideSetAddress = facts->addressByteAfterPayload || flash.address32;
        flash.echoAddressOffset = flash.address32 ? 0x200 : 0x100;
        flash.outMaxPacket = facts->bulkOutMaxPacket;
        flash.highSpeed = facts->speed == devices::UsbSpeed::High;
        flashDevice = std::make_shared<SecondFamilyFlashDevice>(familyOptions, flash);
        family = flashDevice;
        port = machine.usb().plug(flashDevice, 1);
        machine.settle();
        device = bt::lastDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(fdo()->caps.productCode, code);
        ASSERT_NE(fdo()->caps.extendedCaps, nullptr);
    }

    size_t sent(UCHAR bRequest) { return flashDevice->count(Match::vendor(bRequest)); }
    std::vector<devices::RecordedTransfer> requests(UCHAR bRequest) {
        return flashDevice->transfers(Match::vendor(bRequest));
    }
    size_t bulkOuts() { return flashDevice->count(Match::endpointAddress(kOut)); }

    const devices::ProductDeviceFacts* facts = nullptr;
    std::shared_ptr<SecondFamilyFlashDevice> flashDevice;
};

}  // namespace flash_scenario
