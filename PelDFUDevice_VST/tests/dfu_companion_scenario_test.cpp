// The bulk driver's question for the manufacturing serial, asked through
// the named notification object as the bulk driver asks it: answered by the
// DFU device on the asker's hub only, left alone by the others whatever
// their state, and the second variant of gamepad 1 switched in by its
// companion and undone by the next preparation.
#include "PelDFUDevice_VST/tests/dfu_driver_fixture.h"
#include "driverutils/companion_notification.h"
#include "platform/kernel/callback_object.h"

namespace {

using namespace dfud;
using driverutils::COMPANION_NOTIFICATION_RECORD;


class DfuCompanion : public DfuDriverScenario {
protected:
    void SetUp() override {
        DfuDriverScenario::SetUp();
        hubA = &machine.usb().rootHub().addHub(2, 4);
        hubB = &machine.usb().rootHub().addHub(3, 4);
    }
    void TearDown() override {
        if (object != nullptr) ObDereferenceObject(object);
        DfuDriverScenario::TearDown();
    }

    // Asks as the bulk driver does: one record, every subscriber called.
    struct Answer {
        NTSTATUS status;
        ULONG64 serial;
    };
    Answer ask(const USB_TOPOLOGY_ADDRESS& asker, ULONG64 request = 0x1001, USHORT vendor = 0x3A9C,
               USHORT product = 0xD011) {
        if (object == nullptr) {
            EXPECT_EQ(driverutils::OpenCompanionNotificationObject(driverutils::kStmDfuNotificationObject, &object),
                      STATUS_SUCCESS);
        }
        ULONG64 serial = 0x5A5A5A5A5A5A5A5Aull;
        COMPANION_NOTIFICATION_RECORD record;
        driverutils::InitializeCompanionNotification(&record, request, asker);
        record.serialNumberOutput = &serial;
        record.companionVendorId = vendor;
        record.companionProductId = product;
        ExNotifyCallback(object, reinterpret_cast<PVOID>(ULONG_PTR(request)), &record);
        return {driverutils::CompanionNotificationStatus(record), serial};
    }
    // An asker on `hub`'s port `hubPort` (a function beside the chip).
    USB_TOPOLOGY_ADDRESS askerOn(USHORT key) { return ports[key]->topologyAddress(); }

    usb::Hub* hubA = nullptr;
    usb::Hub* hubB = nullptr;
    PCALLBACK_OBJECT object = nullptr;
};

TEST_F(DfuCompanion, TheDeviceOnTheAskersHubAnswersWithItsManufacturingSerial) {
    ASSERT_NE(plugBehind(*hubA, 1, devices::MakeProductChip(*devices::FindDfuSeProduct("sidestick-1")), 10), nullptr);
    ASSERT_NE(plugBehind(*hubB, 1, devices::MakeProductChip(*devices::FindDfuSeProduct("throttle-quadrant-1")), 20),
              nullptr);
    const Answer a = ask(askerOn(10));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.serial, 0x0000001122334455ull);
    const Answer b = ask(askerOn(20), 0x1002);
    EXPECT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(b.serial, 0x00000000A1B2C3D4ull);
    const Answer c = ask(askerOn(10), 0x1003);
    EXPECT_EQ(c.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(c.serial, 0x5A5A5A5A5A5A5A5Aull);
}

TEST_F(DfuCompanion, AQuestionForAnotherHubIsLeftAloneWhateverTheDevicesState) {
    WDFDEVICE mine = plugBehind(*hubA, 1, devices::MakeProductChip(*devices::FindDfuSeProduct("sidestick-1")), 10);
    WDFDEVICE other =
        plugBehind(*hubB, 1, devices::MakeProductChip(*devices::FindDfuSeProduct("throttle-quadrant-1")), 20);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    // The other device is stopping: it must not spoil this hub's answer.
    peldfu::SetDfuFlag(&fdo(other)->prepared, false);
    const Answer a = ask(askerOn(10));
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.serial, 0x0000001122334455ull);
    // Asked on its own hub, the stopping device says so.
    const Answer b = ask(askerOn(20));
    EXPECT_EQ(b.status, STATUS_INVALID_DEVICE_STATE);
    // A hub with no DFU device: nobody answers.
    USB_TOPOLOGY_ADDRESS nowhere = askerOn(10);
    nowhere.RootHubPortNumber = 4;
    const Answer c = ask(nowhere);
    EXPECT_EQ(c.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.serial, 0x5A5A5A5A5A5A5A5Aull);
}

TEST_F(DfuCompanion, TheSecondVariantsCompanionSwitchesGamepadOneUntilTheNextPreparation) {
    WDFDEVICE device = plugBehind(*hubA, 1, devices::MakeProductChip(*devices::FindDfuSeProduct("gamepad-1")), 10);
    ASSERT_NE(device, nullptr);
    peldfu::PFDO_DATA data = fdo(device);
    ASSERT_EQ(data->identity.productCode, 27u);
    const ULONG64 serialBefore = data->caps.serialNumber;

    // An asker that is not the second variant changes nothing.
    EXPECT_EQ(ask(askerOn(10), 0x1001, 0x3A9C, 0xD011).status, STATUS_SUCCESS);
    EXPECT_EQ(data->identity.productCode, 27u);

    const Answer a = ask(askerOn(10), 0x1001, 0x3A9C, 0xD00F);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.serial, 0x1122334455667788ull);
    EXPECT_EQ(data->identity.productCode, 34u);
    EXPECT_EQ(data->caps.productCode, 34u);
    EXPECT_EQ(data->caps.appProductId, 0xD00Fu);
    EXPECT_EQ(data->identity.appProductId, 0xD00F);
    EXPECT_EQ(data->identity.appVendorId, 0x3A9C);
    EXPECT_EQ(data->caps.serialNumber, 0x1122334455667788ull);
    EXPECT_EQ(data->caps.versionLocationPresent, 1);
    EXPECT_EQ(data->caps.versionAddress, 0x0801F800u);
    EXPECT_EQ(data->caps.versionBlockOffset, 0);
    // Now 0xD00F: a second question (0xD00D) switches nothing more.
    EXPECT_EQ(ask(askerOn(10), 0x1001, 0x3A9C, 0xD00D).status, STATUS_SUCCESS);

    (void)machine.pnp().rebalance(ports[10]->instanceId());
    machine.settle();
    device = deviceAt(10);
    ASSERT_NE(device, nullptr);
    data = fdo(device);
    EXPECT_EQ(data->identity.productCode, 27u);
    EXPECT_EQ(data->caps.appProductId, 0xD00Eu);
    EXPECT_EQ(data->caps.serialNumber, serialBefore);
}

}  // namespace
