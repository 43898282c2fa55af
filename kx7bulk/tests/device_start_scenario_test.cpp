// A full start of one product of each kind against its emulated controller:
// the add and start events in order, the life flags, the capability
// record as the start completes it, the device's registry key and its
// device interfaces. Then the product ID mismatch.
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/pnp/irp_sender.h"
#include "kx7bulk/tests/lifecycle_fixture.h"

namespace lifecycle_scenario {
namespace {

using kx7bulk::FDO_FLAG_DEVICE_REACHABLE;
constexpr LONG kStarted = kStartedFlags;

struct StartCase {
    const char* what;
    ControllerSetup setup;
    ULONG code;
    // The second device interface the device is published under, if any.
    std::optional<GUID> secondInterface;
    ULONG bootloaderVersion;
    // The device key: under the service's parameters, named by the serial
    // number; the empty name: the hardware key's "Parameters" subkey.
    std::string serialKeyName;
    bool moduleService = false;
    // bootloaderPid of the record once started: the profile's, or for a
    // bootloader that reports its PID, what it reported.
    ULONG bootloaderPid = 0;
};

ControllerSetup setupFor(USHORT productId) {
    ControllerSetup setup;
    setup.productId = productId;
    return setup;
}

std::vector<StartCase> startCases() {
    std::vector<StartCase> cases;
    // Classic: versions and the serial number over bulk frames. Their
    // bootloaders report a PID too; only code 4's record takes it.
    StartCase classic{"code 1, classic", setupFor(0x0401), 1, std::nullopt, 0x0105, "C0FFEE"};
    classic.bootloaderPid = 0x0402;
    cases.push_back(classic);
    StartCase atStart{"code 2, bootloader at start", setupFor(0x0403), 2, std::nullopt, 0x0105, "C0FFEE"};
    atStart.bootloaderPid = 0x0404;
    cases.push_back(atStart);
    // Its serial address in the emulated EEPROM is blank.
    StartCase reportsPid{"code 4, the bootloader reports its PID", setupFor(0xB65F), 4, std::nullopt, 0x0105,
                         "FFFFFFFF"};
    reportsPid.setup.bootloaderPid = 0xB65E;
    reportsPid.bootloaderPid = 0xB65E;
    cases.push_back(reportsPid);
    // Unlock, and the bootloader version from a streamed packet.
    cases.push_back({"code 6, unlock and streamed version", setupFor(0xB663), 6, std::nullopt, 9, "FFFFFFFF"});
    // The long serial: six bytes from the device.
    cases.push_back({"code 17, long serial", setupFor(0xB68B), 17, std::nullopt, 0x0102, "665544332211"});
    StartCase bulkMode{"code 23, bulk mode 1", setupFor(0xB36F), 23, std::nullopt, 0x0102, "665544332211"};
    bulkMode.setup.bulkModeAnswer = 1;
    cases.push_back(bulkMode);
    StartCase companion{"code 24, DFU ROM companion", setupFor(0xDFFF), 24, kx7bulk::kDfuRomCompanionInterfaceGuid,
                        0x0102, ""};
    companion.setup.companionAnswer = kx7bulk::kDfuRomCompanionId;
    cases.push_back(companion);
    StartCase present{"code 29, module present", setupFor(0xB371), 29, std::nullopt, 0x0102, ""};
    present.moduleService = true;
    cases.push_back(present);
    StartCase absent{"code 29, module absent", setupFor(0xB371), 29, std::nullopt, 0x0102, ""};
    absent.setup.moduleReportFlags = 0x01;
    cases.push_back(absent);
    cases.push_back({"code 31, shared interface", setupFor(0x1002), 31, kx7bulk::kSharedInterfaceGuid, 0x0100, ""});
    return cases;
}

TEST_F(LifecycleScenario, EachKindOfProductStartsWithItsEventsFlagsRecordsKeysAndInterfaces) {
    const USHORT portNumber = 1;
    for (const StartCase& c : startCases()) {
        SCOPED_TRACE(c.what);
        const std::size_t firstEvent = eventCount();
        auto model = makeController(c.setup);
        WDFDEVICE device = plug(model, portNumber);
        ASSERT_EQ(lastStatus, STATUS_SUCCESS);
        ASSERT_NE(device, nullptr);

        EXPECT_EQ(events(firstEvent), (std::vector<Event>{{kx7bulk::kEventAddProductCode, std::to_string(c.code)},
                                                          {kx7bulk::kEventAddSucceeded, "Code:0 status:0"},
                                                          {kx7bulk::kEventStartSucceeded, "Code:0 status:0"}}));
        EXPECT_EQ(majorFunctions(firstEvent), std::vector<int>(3, 0));
        EXPECT_EQ(flags(device) & kStarted, kStarted);
        if (c.code == 2) {
            EXPECT_TRUE(std::static_pointer_cast<devices::ClassicBootloaderDevice>(model)->inBootloader())
                << "a product that starts in its bootloader";
        }

        const BASIC_DEVICE_CAPS& caps = fdo(device)->caps;
        EXPECT_EQ(ULONG(caps.productCode), c.code);
        EXPECT_EQ(ULONG(caps.bootloaderVersion), c.bootloaderVersion);
        EXPECT_EQ(ULONG(caps.bootloaderPid), c.bootloaderPid);
        ASSERT_NE(caps.btModuleCaps, nullptr);
        EXPECT_EQ(caps.btModuleCaps->moduleServiceEnabled != 0, c.moduleService);
        // The views the transport and the commands read follow the record.
        EXPECT_EQ(fdo(device)->capabilities.bulkBootloader, UCHAR(caps.bulkBootloader));
        EXPECT_EQ(fdo(device)->commands.extraMcuCount, ULONG(caps.extraMcuCount));

        DEVICE_CAPABILITIES capabilities{};
        capabilities.Size = sizeof capabilities;
        DEVICE_CAPABILITIES* answer = &capabilities;
        ASSERT_TRUE(NT_SUCCESS(pnp::sendPnpIrp(ports[portNumber]->pdo(), IRP_MN_QUERY_CAPABILITIES,
                                               [answer](PIO_STACK_LOCATION l) {
                                                   l->Parameters.DeviceCapabilities.Capabilities = answer;
                                               })
                                    .status));
        EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);

        PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
        EXPECT_NE(utils->serialKeyHandle, nullptr);
        if (!c.serialKeyName.empty()) {
            EXPECT_TRUE(machine.kernel().registry().keyExists(kParametersKey + "\\" + c.serialKeyName))
                << ::testing::PrintToString(machine.kernel().registry().subkeyNames(kParametersKey));
        }

        const GUID primary = *kx7bulk::InterfaceGuidFor(c.code);
        EXPECT_EQ(interfaces(primary).size(), 1u);
        if (c.secondInterface) {
            auto second = interfaces(*c.secondInterface);
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].instanceId, instanceAt(portNumber));
        }
        unplugAll();
    }
}

TEST_F(LifecycleScenario, TheStartCompletesTheRecordsAsEachProductNeeds) {
    // Code 23 in bulk mode 1 hides its extra processors.
    ControllerSetup bulkMode = setupFor(0xB36F);
    bulkMode.bulkModeAnswer = 1;
    WDFDEVICE code23 = plug(makeController(bulkMode), 1);
    ASSERT_NE(code23, nullptr);
    EXPECT_EQ(ULONG(fdo(code23)->caps.extraMcuCount), 0u);
    for (const MCU_CAPS_ENTRY& entry : fdo(code23)->caps.extendedCaps->mcu) EXPECT_EQ(UCHAR(entry.present), 0);

    // Code 24 with its companion: the companion's application ID.
    ControllerSetup companion = setupFor(0xDFFF);
    companion.companionAnswer = kx7bulk::kDfuRomCompanionId;
    WDFDEVICE code24 = plug(makeController(companion), 2);
    ASSERT_NE(code24, nullptr);
    EXPECT_EQ(fdo(code24)->companionId, 0xD0113A9Cu);
    EXPECT_EQ(ULONG(fdo(code24)->deviceCaps2.appProductId), 0xD011u);
    EXPECT_EQ(ULONGLONG(fdo(code24)->deviceCaps2.productIndex.value), 1u);
    EXPECT_EQ(fdo(code24)->manufacturingSerial, ~ULONG64(0));

    // Code 6 with a bootloader before version 8 has no upper region.
    ControllerSetup early = setupFor(0xB663);
    early.streamedBootloaderVersion = 7;
    WDFDEVICE code6 = plug(makeController(early), 3);
    ASSERT_NE(code6, nullptr);
    EXPECT_EQ(ULONG(fdo(code6)->caps.flashEndAddress), 0x1FFFFu);
    EXPECT_EQ(ULONG(fdo(code6)->caps.extendedCaps->upperRegionPresent), 0u);
    EXPECT_EQ(ULONG(fdo(code6)->caps.extendedCaps->upperRegionPages), 0u);

    // Code 1 runs on 16-byte packets whatever its endpoints say.
    WDFDEVICE code1 = plug(makeController(setupFor(0x0401)), 4);
    ASSERT_NE(code1, nullptr);
    EXPECT_EQ(fdo(code1)->bulkInMaxPacket, 16u);
    EXPECT_EQ(fdo(code1)->bulkOutMaxPacket, 16u);
}

// The start asks a USB 2.0 device for its qualifier and the host controller
// for the bus speed, and keeps both answers for the companion record.
TEST_F(LifecycleScenario, TheStartRecordsTheQualifierAndTheBusSpeed) {
    struct SpeedCase {
        const char* what;
        USHORT productId;
        // The qualifier the device answers with, when not its own.
        std::optional<std::vector<UCHAR>> qualifier;
        std::size_t qualifierRequests;
        BOOLEAN qualifierReadComplete;
        BOOLEAN highSpeed;
    };
    const SpeedCase cases[] = {
        {"full speed, USB 1.1: no qualifier asked", 0xB663, std::nullopt, 0, FALSE, FALSE},
        {"high speed: the whole qualifier", 0xDFFF, std::nullopt, 1, TRUE, TRUE},
        {"high speed, a qualifier cut short", 0xDFFF, std::vector<UCHAR>{0x0A, 0x06, 0x00, 0x02, 0xFF}, 1, FALSE,
         TRUE},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = makeController(setupFor(c.productId));
        if (c.qualifier) model->setDescriptorBytes(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, *c.qualifier);
        WDFDEVICE device = plug(model);
        ASSERT_NE(device, nullptr);
        const auto requests =
            model->transfers(devices::Match::standard(USB_REQUEST_GET_DESCRIPTOR)
                                 .withValue(USHORT(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE << 8)));
        EXPECT_EQ(requests.size(), c.qualifierRequests);
        for (const auto& request : requests) EXPECT_EQ(request.transfer.setup.wLength, 10);
        EXPECT_EQ(fdo(device)->qualifierReadComplete, c.qualifierReadComplete);
        EXPECT_EQ(fdo(device)->highSpeed, c.highSpeed);
        unplugAll();
    }
}

TEST_F(LifecycleScenario, TheDriverParametersShapeTheStart) {
    // The unlock handshake is on by default and "NoUpdateHandshake" = 0
    // switches it off.
    auto unlocked = makeController(setupFor(0xB663));
    ASSERT_NE(plug(unlocked, 1), nullptr);
    EXPECT_GE(unlocked->count(devices::Match::vendor(kx7bulk::kVendorUnlock)), 1u);
    unplugAll();

    km::Registry& registry = machine.kernel().registry();
    ASSERT_EQ(registry.createKey(kParametersKey), STATUS_SUCCESS);
    ASSERT_EQ(registry.setDword(kParametersKey, "NoUpdateHandshake", 0), STATUS_SUCCESS);
    auto locked = makeController(setupFor(0xB663));
    WDFDEVICE device = plug(locked, 1);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(locked->count(devices::Match::vendor(kx7bulk::kVendorUnlock)), 0u);
    EXPECT_EQ(fdo(device)->parameters.noUpdateHandshake, 0u);
}

TEST_F(LifecycleScenario, AProductIdMismatchFailsTheStartWithItsEventAndNoInterface) {
    usb::PlugOptions options;
    options.hardwareIds = std::vector<std::string>{"USB\\VID_3A9C&PID_B363&REV_0100", "USB\\VID_3A9C&PID_B363"};
    WDFDEVICE device = plug(makeController(setupFor(0xB65F)), 1, options);
    EXPECT_EQ(lastStatus, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device, nullptr);
    const std::vector<Event> logged = events();
    ASSERT_GE(logged.size(), 4u);
    EXPECT_EQ(logged[2], (Event{kx7bulk::kEventProductIdMismatch, "Initial:3, DeviceDesc:4 descVid:3a9c, DescPid:b65f"}));
    EXPECT_EQ(logged[3], (Event{kx7bulk::kEventStartFailed, "Code:3 status:c0000184"}));
    EXPECT_EQ(majorFunctions(), std::vector<int>(logged.size(), 0));
    EXPECT_NE(eventTexts()[2].find("had product ID mismatch:Initial:3"), std::string::npos) << eventTexts()[2];
    EXPECT_TRUE(interfaces(*kx7bulk::InterfaceGuidFor(3)).empty());
    EXPECT_TRUE(interfaces(*kx7bulk::InterfaceGuidFor(4)).empty());
}

}  // namespace
}  // namespace lifecycle_scenario
