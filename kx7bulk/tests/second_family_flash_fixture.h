// The fixture of the second family's flash scenarios: the update scenarios'
// test driver (the product's capability record built at prepare, the
// transport, commands and reader configured from it, the update control
// code on a sequential queue) bound to an emulated second-family controller
// that programs its flash, described by the device catalogue's row for the
// product.
#pragma once

#include <memory>

#include "kx7bulk/tests/second_family_flash_setup.h"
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

class SecondFamilyFlashScenario : public update_scenario::UpdateScenario {
protected:
    // Plugs the device the driver identifies as `code`, described by its
    // catalogue row (`flash` brings the timing and the faults); the test
    // driver builds the product's record at prepare.
    void plugProduct(ULONG code, FlashProgrammingOptions flash = {},
                     devices::SecondFamilyOptions familyOptions = {}) {
        facts = flash_setup::factsFor(code);
        ASSERT_NE(facts, nullptr) << "no device for code " << code;
        bt::settings().capsProductCode = code;
        flashDevice = devices::MakeCatalogueFlashDevice(*facts, kVendor, kProduct, familyOptions, flash);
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
