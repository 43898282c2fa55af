// A failure at each step of the start that can fail: the start stops there
// with "StartDevice failure" carrying the step code and the status, the
// device does not start, and the release that follows leaves nothing behind
// (the verifier checks the device's and the driver's pool as they go, and
// the machine's pool is empty once the device is unplugged).
#include <functional>

#include "devices/malformed_configuration.h"
#include "driverutils/instance_string.h"
#include "kx7bulk/transport/bulk_buffers.h"
#include "kx7bulk/identity/device_caps.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/identity/product_identification.h"
#include "kx7bulk/reader/reader_element.h"
#include "kx7bulk/tests/lifecycle_fixture.h"
#include "kx7bulk/transport/vendor_requests.h"

namespace lifecycle_scenario {
namespace {

using devices::Fault;
using devices::Match;
using devices::Occurrence;

struct FailureCase {
    const char* what;
    USHORT productId;
    // Sets the failure up on the machine or on the controller before it is
    // plugged in.
    std::function<void(sim::Machine&, devices::GenericBulkDevice&)> inject;
    ULONG step;
    std::optional<NTSTATUS> status;  // none: whatever the failing command reports
};

// The device's configuration descriptor with the endpoint addresses
// changed as `addresses` says (old address, new address): an IN endpoint
// turned OUT, or the other way round.
void readdressEndpoints(devices::GenericBulkDevice& device, std::map<UCHAR, UCHAR> addresses) {
    std::vector<UCHAR> bytes = device.configurationDescriptor();
    for (std::size_t offset : devices::descriptorOffsets(bytes)) {
        if (bytes[offset + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        auto it = addresses.find(bytes[offset + 2]);
        if (it != addresses.end()) bytes[offset + 2] = it->second;
    }
    device.setConfigurationBytes(std::move(bytes));
}

class StartFailureScenario : public LifecycleScenario {
protected:
    // Frames a classic controller of `productId` is sent before its
    // enter-bootloader frame in a start that succeeds.
    std::uint64_t framesBeforeEnteringBootloader(USHORT productId) {
        ControllerSetup setup;
        setup.productId = productId;
        auto model = std::static_pointer_cast<devices::ClassicBootloaderDevice>(makeController(setup));
        EXPECT_NE(plug(model), nullptr);
        const std::vector<UCHAR> commands = model->commands();
        unplugAll();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (commands[i] == kClassicBootloaderFrame) return i;
        }
        ADD_FAILURE() << "no enter-bootloader frame";
        return 0;
    }
};

TEST_F(StartFailureScenario, EachFailingStepStopsTheStartWithItsCodeAndLeavesNothingBehind) {
    const std::uint64_t beforeEnter = framesBeforeEnteringBootloader(0x0403);
    const std::vector<FailureCase> cases = {
        {"the configuration descriptor's memory", 0xB663,
         [](sim::Machine& m, devices::GenericBulkDevice&) { m.kernel().pool().failNth(MakeTag("bulk"), 1); },
         kx7bulk::kPrepareStepDescriptors, STATUS_INSUFFICIENT_RESOURCES},
        {"the capability records", 0xB663,
         [](sim::Machine& m, devices::GenericBulkDevice&) { m.kernel().pool().failAlways(kExtendedCapsTag); },
         kx7bulk::kPrepareStepCapabilities, STATUS_INSUFFICIENT_RESOURCES},
        {"no bulk IN pipe: both IN endpoints turned OUT", 0xB663,
         [](sim::Machine&, devices::GenericBulkDevice& d) { readdressEndpoints(d, {{0x81, 0x01}, {0x83, 0x03}}); },
         kx7bulk::kPrepareStepUsbdiOrBulkIn, STATUS_INVALID_DEVICE_STATE},
        {"no bulk OUT pipe: both OUT endpoints turned IN", 0xB663,
         [](sim::Machine&, devices::GenericBulkDevice& d) { readdressEndpoints(d, {{0x02, 0x82}, {0x04, 0x84}}); },
         kx7bulk::kPrepareStepBulkOut, STATUS_INVALID_DEVICE_STATE},
        {"the reader's elements", 0xB663,
         [](sim::Machine& m, devices::GenericBulkDevice&) {
             m.kernel().pool().failNth(kx7bulk::kReaderElementTag, 3);
         },
         kx7bulk::kPrepareStepReaderConfig, STATUS_INSUFFICIENT_RESOURCES},
        {"the reader's answer buffer", 0xB663,
         [](sim::Machine& m, devices::GenericBulkDevice&) { m.kernel().pool().failNth(kx7bulk::kAnswerBufferTag, 2); },
         kx7bulk::kPrepareStepReaderStart, STATUS_INSUFFICIENT_RESOURCES},
        {"the classic versions", 0x0401,
         [](sim::Machine&, devices::GenericBulkDevice& d) {
             d.addFault(Match::endpointAddress(devices::GenericBulkDevice::kBulkOut), Fault::stall());
         },
         kx7bulk::kPrepareStepVersions, std::nullopt},
        {"the long serial number", 0xB68B,
         [](sim::Machine&, devices::GenericBulkDevice& d) {
             d.addFault(Match::vendor(kx7bulk::kVendorSerialBytes), Fault::stall());
         },
         kx7bulk::kPrepareStepSerialRead, std::nullopt},
        {"entering the bootloader", 0x0403,
         [beforeEnter](sim::Machine&, devices::GenericBulkDevice& d) {
             d.addFault(Match::endpointAddress(devices::GenericBulkDevice::kBulkOut), Fault::stall(),
                        Occurrence::fromNth(beforeEnter + 1));
         },
         kx7bulk::kPrepareStepBootloader, std::nullopt},
        {"the versions after the bulk mode", 0xB36F,
         [](sim::Machine&, devices::GenericBulkDevice& d) {
             d.addFault(Match::vendor(kx7bulk::kVendorBootloaderVersion), Fault::stall());
         },
         kx7bulk::kPrepareStepVersionsAfterMode, std::nullopt},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ControllerSetup setup;
        setup.productId = c.productId;
        auto model = makeController(setup);
        c.inject(machine, *model);
        const std::size_t firstEvent = eventCount();
        EXPECT_EQ(plug(model), nullptr);
        machine.kernel().pool().clearFaults();
        ASSERT_TRUE(NT_ERROR(lastStatus));
        if (c.status) {
            EXPECT_EQ(lastStatus, *c.status);
        }

        const std::vector<Event> logged = events(firstEvent);
        ASSERT_GE(logged.size(), 3u);
        EXPECT_EQ(logged[2], (Event{kx7bulk::kEventStartFailed,
                                    fmt::format("Code:{} status:{:x}", c.step, ULONG(lastStatus))}));
        EXPECT_EQ(logged.back().id, 0x4008000Du) << "the release's statistics come last";
        EXPECT_EQ(majorFunctions(firstEvent), std::vector<int>(logged.size(), 0));
        const USB_DEVICE_DESCRIPTOR descriptor = model->deviceDescriptor();
        EXPECT_TRUE(interfaces(*kx7bulk::InterfaceGuidFor(kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor)))
                        .empty());

        unplugAll();
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
    }
}

TEST_F(StartFailureScenario, AddFailuresNameTheirStepAsTheDriversOrTheDevicesEntry) {
    struct AddCase {
        const char* what;
        ULONG failingTag;
        std::vector<Event> expected;
    };
    const std::vector<AddCase> cases = {
        // Before the device object exists the entry is the driver's.
        {"the hardware IDs", MakeTag("djut"), {{kx7bulk::kEventAddFailedForDriver, "Code:2 status:c000009a"}}},
        {"the instance string", driverutils::kInstanceStringTag,
         {{kx7bulk::kEventAddProductCode, "6"}, {kx7bulk::kEventAddFailedForDevice, "Code:6 status:c000009a"}}},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.what);
        ControllerSetup setup;
        setup.productId = 0xB663;
        auto model = makeController(setup);
        machine.kernel().pool().failAlways(c.failingTag);
        const std::size_t firstEvent = eventCount();
        EXPECT_EQ(plug(model), nullptr);
        machine.kernel().pool().clearFaults();
        EXPECT_EQ(lastStatus, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(events(firstEvent), c.expected);
        EXPECT_EQ(majorFunctions(firstEvent), std::vector<int>(c.expected.size(), 0));
        unplugAll();
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
}

// No product's profile gives a serial width outside 1 to 8 bytes, so the
// start's serial step is driven on its own: such a width stops the start at
// its step code before the device is asked anything.
TEST_F(StartFailureScenario, ASerialWidthOutsideOneToEightStopsAtItsStepCode) {
    ControllerSetup setup;
    setup.productId = 0xB68B;  // code 17: a 6-byte serial
    auto model = makeController(setup);
    WDFDEVICE device = plug(model);
    ASSERT_NE(device, nullptr);
    kx7bulk::PFDO_DATA data = fdo(device);
    for (ULONG width : {0u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(width);
        data->caps.serialNumberBytes = width;
        model->clearRecord();
        ULONG step = 0;
        EXPECT_EQ(kx7bulk::ReadStartSerialNumber(device, &step), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(step, ULONG(kx7bulk::kPrepareStepSerialWidth));
        EXPECT_EQ(model->count(Match::vendor(kx7bulk::kVendorSerialBytes)), 0u);
    }
    // The product's own width reads the serial again.
    data->caps.serialNumberBytes = 6;
    model->clearRecord();
    ULONG step = 0;
    EXPECT_EQ(kx7bulk::ReadStartSerialNumber(device, &step), STATUS_SUCCESS);
    EXPECT_EQ(step, ULONG(kx7bulk::kPrepareStepSerialRead));
    EXPECT_EQ(model->count(Match::vendor(kx7bulk::kVendorSerialBytes)), 1u);
}

}  // namespace
}  // namespace lifecycle_scenario
