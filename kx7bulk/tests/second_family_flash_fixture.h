// The fixture of the second family's flash scenarios: a product's capability
// record built as the device's start builds it, the bulk test driver
// configured from it (reader, capture IDs, transport and commands), and an
// emulated second-family controller that programs its flash, described by
// the device catalogue's row for the product.
#pragma once

#include <memory>

#include "devices/product_catalogue.h"
#include "devices/second_family_flash_programming.h"
#include "kx7bulk/device_caps.h"
#include "kx7bulk/product_identification.h"
#include "kx7bulk/tests/transport_fixture.h"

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

class SecondFamilyFlashScenario : public TransportScenario {
protected:
    void TearDown() override {
        FreeDeviceCapsRecords(&caps);
        TransportScenario::TearDown();
    }

    // The record of `code` and the driver's settings from it; then the
    // device plugged, described by its catalogue row (`flash` brings the
    // timing and the faults).
    void plugProduct(ULONG code, FlashProgrammingOptions flash = {},
                     devices::SecondFamilyOptions familyOptions = {}) {
        facts = factsFor(code);
        ASSERT_NE(facts, nullptr) << "no device for code " << code;
        const USB_DEVICE_DESCRIPTOR descriptor =
            devices::GenericBulkDevice(devices::GenericOptionsFor(*facts)).deviceDescriptor();
        ASSERT_EQ(kx7utils_GetBasicDeviceCaps(nullptr, &descriptor, code, u"test", facts->bulkInMaxPacket,
                                              facts->bulkOutMaxPacket, &caps),
                  STATUS_SUCCESS);
        configureDriver();

        familyOptions.bus = devices::GenericOptionsFor(*facts);
        familyOptions.bus.vendorId = kVendor;
        familyOptions.bus.productId = kProduct;
        familyOptions.captureId = facts->memoryPacketId;
        familyOptions.echoPayloadLength = facts->echoPayloadLength;
        familyOptions.streamLength32 = facts->echoPayloadOffset == 8;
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
        // The context shares the record's sub-records; the fixture frees them.
        fdo()->caps = caps;
    }

    size_t sent(UCHAR bRequest) { return flashDevice->count(Match::vendor(bRequest)); }
    std::vector<devices::RecordedTransfer> requests(UCHAR bRequest) {
        return flashDevice->transfers(Match::vendor(bRequest));
    }
    size_t bulkOuts() { return flashDevice->count(Match::endpointAddress(kOut)); }

    BASIC_DEVICE_CAPS caps{};
    const devices::ProductDeviceFacts* facts = nullptr;
    std::shared_ptr<SecondFamilyFlashDevice> flashDevice;

private:
    void configureDriver() {
        const EXTENDED_DEVICE_CAPS& ext = *caps.extendedCaps;
        auto& s = bt::settings();
        s.configuration.productCode = caps.productCode;
        s.configuration.continuousReader = caps.continuousReader;
        s.configuration.answerLength = caps.answerLength;
        s.configuration.captureEnabled = ext.captureEnabled != 0;
        const ULONG ids[] = {ext.captureId1, ext.captureId2, ext.captureId3, ext.captureId4, ext.captureId5};
        for (size_t i = 0; i < 5; ++i) s.configuration.captureId[i] = UCHAR(ids[i]);
        s.capabilities = {};
        s.capabilities.vendorRequestProtocol = caps.vendorRequestProtocol;
        s.capabilities.unlockHandshake = ext.unlockHandshake != 0;
        s.capabilities.bulkModeSupported = caps.bulkModeSupported;
        s.capabilities.vendorAccessWidth = ext.vendorAccessWidth;
        s.capabilities.hasExtendedRecord = TRUE;
        s.capabilities.vendorWordOrder = ext.vendorWordOrder != 0;
        s.commands = {};
        s.commands.txUpdateFamily = caps.txUpdateFamily;
        s.commands.extraMcuCount = caps.extraMcuCount;
        s.commands.echoPayloadLength = ext.echoPayloadLength;
        s.commands.streamLength32 = ext.streamLength32;
    }
};

}  // namespace flash_scenario
