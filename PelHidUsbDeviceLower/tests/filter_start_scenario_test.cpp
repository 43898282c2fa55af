// The filter on a device from plug to unplug: the product lookup refusing
// unknown devices, the preparation (descriptors, strings, serial number,
// capability record), the registry parameters that change it, release and
// the interface it registered.
#include "PelHidUsbDeviceLower/tests/filter_fixture.h"

#include "PelHidUsbDeviceLower/identity/identification_table.h"
#include "PelHidUsbDeviceLower/identification/identification_reads.h"
#include "PelHidUsbDeviceLower/identification/wheel_type.h"
#include "PelHidUsbDeviceLower/lifecycle/filter_lifecycle.h"

namespace filter_scenario {
namespace {

TEST_F(FilterScenario, KnownProductStartsPreparedWithItsRecordAndInterfaces) {
    auto model = std::make_shared<HidController>(ControllerSetup{});
    model->features[0xF2] = identificationReport(
        0xF2, {{3, 0x01}, {6, 0x34}, {7, 0x12}, {8, 0x11}, {9, 0x22}, {10, 0x33}, {11, 0x44}, {12, 0x55},
               {13, 0x66}, {14, 0x77}, {15, 0x88}});
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(startStatus, STATUS_SUCCESS);
    ASSERT_NE(upperDevice(), nullptr);  // the stack above started
    pelhid::PDEVICE_EXTENSION e = extension();
    EXPECT_EQ(e->productCode, 4u);
    EXPECT_EQ(flag(&e->prepared), 1);
    EXPECT_EQ(flag(&e->present), 1);
    EXPECT_EQ(flag(&e->capsValid), 1);
    EXPECT_EQ(e->highSpeedCapable, 1);
    EXPECT_EQ(std::u16string(e->productString), u"Test Stick");
    EXPECT_EQ(std::u16string(e->manufacturerString), u"Orvane");
    EXPECT_EQ(caps().productCode, 4u);
    EXPECT_EQ(caps().idProduct, 0xB371);
    EXPECT_EQ(std::u16string(caps().productName), u"Test Stick");
    // R1: the serial from byte 8, the flag from byte 3, the version from 6-7.
    EXPECT_EQ(e->currentSerial, 0x8877665544332211ull);
    EXPECT_EQ(e->serialAsRead, 0x8877665544332211ull);
    EXPECT_EQ(caps().serialNumber, 0x8877665544332211ull);
    EXPECT_EQ(capsAt(3336, 4), 4u);
    EXPECT_EQ(capsAt(3340, 4), 1u);
    EXPECT_EQ(capsAt(3152, 4), 0x1234u);
    EXPECT_EQ(capsAt(3236, 4), 1u);
    EXPECT_EQ(capsAt(3240, 4), 0x1234u);
    EXPECT_EQ(e->deviceId.valid, 1);
    EXPECT_EQ(e->deviceId.record.idType, 0u);
    EXPECT_EQ(e->deviceId.record.dataLength, 8u);
    EXPECT_EQ(e->deviceId.record.data[0], 0x11);
    EXPECT_EQ(e->deviceId.record.data[7], 0x88);
    const pelhid::IdentificationRow* row = pelhid::IdentificationFor(4, 0xB371);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(interfacesOf(row->interfaceA), 1u);
    EXPECT_EQ(interfacesOf(row->interfaceB), 1u);
    EXPECT_EQ(flag(&e->interfaceEnabled), 1);
    EXPECT_NE(e->instanceString, nullptr);

    unplug();
    EXPECT_EQ(interfacesOf(row->interfaceB), 0u);
}

TEST_F(FilterScenario, UnknownProductIsRefusedWithNothingAttached) {
    ControllerSetup setup;
    setup.productId = 0x0409;  // not in the filter's table
    usb::PlugOptions options;
    options.hardwareIds = std::vector<std::string>{"USB\\VID_3A9C&PID_0409&REV_0100", "USB\\VID_3A9C&PID_0409"};
    // The binding names the function driver with the filter below it; the
    // filter refuses the device at add.
    pnp::Binding binding;
    binding.id = "USB\\VID_3A9C&PID_0409";
    binding.service = ut::kService;
    binding.lowerFilters = {pelhid::kFilterServiceName};
    machine.pnp().addBinding(binding);
    WDFDEVICE device = plug(std::make_shared<HidController>(setup), options);
    EXPECT_EQ(device, nullptr);
    EXPECT_FALSE(NT_SUCCESS(startStatus));
    EXPECT_EQ(upperDevice(), nullptr);
}

TEST_F(FilterScenario, RevisionRowsAndRimRefinementByBcdDevice) {
    struct Case {
        USHORT bcdDevice;
        ULONG code;
        const char16_t* name;
    };
    for (Case c : {Case{0x2000, 31, u"QZ Wheel rim"}, Case{0x2001, 34, u"QZ Wheel rim"},
                   Case{0x2003, 33, u"Unknown HID USB rim"}}) {
        SCOPED_TRACE(c.bcdDevice);
        ControllerSetup setup;
        setup.productId = 0xB6FF;
        setup.bcdDevice = c.bcdDevice;
        ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
        EXPECT_EQ(extension()->productCode, c.code);
        EXPECT_EQ(std::u16string(caps().productName), c.name);
        unplug();
    }
    // Revision 2003 in the hardware ID, bcdDevice 0x2001 in the descriptor:
    // code 33 from the table, 34 after the refinement.
    ControllerSetup setup;
    setup.productId = 0xB6FF;
    setup.bcdDevice = 0x2001;
    usb::PlugOptions options;
    options.hardwareIds = std::vector<std::string>{"USB\\VID_3A9C&PID_B6FF&REV_2003", "USB\\VID_3A9C&PID_B6FF"};
    ASSERT_NE(plug(std::make_shared<HidController>(setup), options), nullptr);
    EXPECT_EQ(extension()->productCode, 34u);
    EXPECT_EQ(capsAt(1780, 4), 0x2001B6FFu);
}

// "REV_0405" matches row 5 (code 8) before anything else; a device whose
// descriptor then names neither product of code 8 gets no record: the
// product string is cleared and the device is not prepared, yet starts.
TEST_F(FilterScenario, TwoProductCodeWithAnotherProductIdIsNotPrepared) {
    ControllerSetup setup;
    setup.productId = 0xB6FF;
    setup.bcdDevice = 0x0405;
    ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
    EXPECT_EQ(extension()->productCode, 8u);
    EXPECT_EQ(flag(&extension()->prepared), 0);
    EXPECT_EQ(flag(&extension()->capsValid), 0);
    EXPECT_EQ(extension()->productString[0], 0);
    EXPECT_NE(upperDevice(), nullptr);
}

TEST_F(FilterScenario, ForceSuccessLeavesCapabilitiesInvalidWhilePrepared) {
    setParameter("ForceSuccessPrepareHW", 1);
    WDFDEVICE device = plug(std::make_shared<HidController>(ControllerSetup{}));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(flag(&extension()->prepared), 1);
    EXPECT_EQ(flag(&extension()->capsValid), 0);
    EXPECT_EQ(extension()->usbDevice, nullptr);
    EXPECT_NE(upperDevice(), nullptr);
}

// Without a USB target (ForceSuccessPrepareHW skips its creation) the
// control transfers still go to the lower stack, taken at add; what needs
// the descriptor or the record reports the missing state.
TEST_F(FilterScenario, WithoutUsbTargetTransfersStillReachTheDevice) {
    setParameter("ForceSuccessPrepareHW", 1);
    ControllerSetup setup;
    setup.productId = 0xB696;
    auto model = std::make_shared<HidController>(setup);
    model->wheelType = std::vector<UCHAR>(16, 9);
    ASSERT_NE(plug(model), nullptr);
    UCHAR answer[16] = {};
    EXPECT_EQ(pelhid::GetDeviceSupportedExFFBWheel(filterDevice(), 0, 1, 500, answer), STATUS_SUCCESS);
    EXPECT_EQ(answer[7], 9);
    EXPECT_EQ(pelhid::UpdateCapsBasedOnGetFeature(filterDevice()), STATUS_INVALID_DEVICE_REQUEST);  // code 12
    unplug();

    ControllerSetup stick;  // code 4 has a refresh, but no record was built
    ASSERT_NE(plug(std::make_shared<HidController>(stick)), nullptr);
    EXPECT_EQ(pelhid::UpdateCapsBasedOnGetFeature(filterDevice()), STATUS_INVALID_DEVICE_STATE);
}

// The record is valid from its construction until release.
TEST_F(FilterScenario, ReleaseMarksTheRecordInvalid) {
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    ASSERT_EQ(flag(&extension()->capsValid), 1);
    EXPECT_EQ(pelhid::FilterEvtReleaseHardware(filterDevice(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(flag(&extension()->capsValid), 0);
    EXPECT_EQ(extension()->instanceString, nullptr);
    EXPECT_EQ(extension()->instanceStringBytes, 0u);
}

TEST_F(FilterScenario, StringIndexZeroLeavesTheStringEmpty) {
    ControllerSetup setup;
    setup.productId = 0xB10A;  // code 10 keeps the device's own product string
    setup.product.clear();
    setup.manufacturer.clear();
    ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
    EXPECT_EQ(extension()->productString[0], 0);
    EXPECT_EQ(extension()->manufacturerString[0], 0);
    EXPECT_EQ(caps().productName[0], 0);
}

TEST_F(FilterScenario, SerialStringGivesTheSerialBeforeTheIdentificationRead) {
    struct Case {
        const char16_t* serial;
        ULONG64 expected;
    };
    for (Case c : {Case{u"12345678", 0x0000123400005678ull}, Case{u"1234", 0x000012340BADF00Dull},
                   Case{u"", 0}}) {
        ControllerSetup setup;
        setup.productId = 0x0418;  // code 38: its read changes no serial
        setup.serial = c.serial;
        ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
        EXPECT_EQ(extension()->currentSerial, c.expected) << std::string(c.serial, c.serial + 0);
        unplug();
    }
}

TEST_F(FilterScenario, QualifierOnlyForUsbTwo) {
    ControllerSetup setup;
    setup.bcdUSB = 0x0110;
    ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
    EXPECT_EQ(extension()->highSpeedCapable, 0);
}

TEST_F(FilterScenario, ReleaseDisablesInterfaceBOnce) {
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    pelhid::PDEVICE_EXTENSION e = extension();
    ASSERT_EQ(flag(&e->interfaceEnabled), 1);
    pelhid::CleanupParentResources(e);
    EXPECT_EQ(flag(&e->interfaceEnabled), 0);
    EXPECT_EQ(e->symbolicLink.Buffer, nullptr);
    pelhid::CleanupParentResources(e);  // a second call does nothing
    EXPECT_EQ(flag(&e->interfaceEnabled), 0);
}

}  // namespace
}  // namespace filter_scenario
