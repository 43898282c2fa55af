// What the drivers read from a device as it arrives: a configuration
// descriptor of any shape given to the bulk driver, the HID filter (below
// the system's HID stack) and the flight-sim bus driver, and an ST
// bootloader's DFU functional descriptor and segment strings given to the
// DFU driver. One machine for the run (the lab's, with each driver's stack
// installed); each input plugs one device, lets its drivers start (or
// refuse it), unplugs it, and checks that the machine has not failed and
// that no pool block or IRP is left behind.
//
// An input: the kind (1 byte: 0 bulk, 1 HID controller, 2 composite
// controller, 3 DFU chip), then for kinds 0 to 2 the configuration
// descriptor's bytes; for a DFU chip the functional descriptor's length
// (1 byte), its bytes, then the segment strings as UTF-16 units, separated
// by a unit 0x000A.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/dfuse_bootloader_device.h"
#include "devices/fsim_controller.h"
#include "devices/hid_controller.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/lab_machine.h"
#include "platform/usb/usb_bus.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/lab_session.h"

namespace {

constexpr USHORT kFuzzPort = usb::Bus::kDefaultRootPorts;

std::shared_ptr<devices::UsbDevice> makeDevice(const std::uint8_t* data, std::size_t size,
                                               usb::PlugOptions& plugOptions) {
    const std::vector<UCHAR> rest(data + 1, data + size);
    switch (data[0] % 4) {
    case 0: {
        const lab::DeviceRecord record = lab::newDeviceRecord(lab::resolveProduct("23"), 99, lab::Placement{1, {}, kFuzzPort}, 0x5A5A5A5A);
        std::shared_ptr<devices::UsbDevice> device = lab::makeDevice(record);
        device->setConfigurationBytes(rest);
        return device;
    }
    case 1: {
        auto device = std::make_shared<devices::HidController>(*lab::resolveProduct("hid:24").hidFacts);
        device->setConfigurationBytes(rest);
        return device;
    }
    case 2: {
        auto device = std::make_shared<devices::FsimController>(devices::FsimProduct::PilotSidestick);
        device->setConfigurationBytes(rest);
        plugOptions.compositeInterface = 0;
        return device;
    }
    default: {
        devices::DfuSeBootloaderOptions options;
        std::size_t at = 0;
        if (!rest.empty()) {
            const std::size_t functionalBytes = std::min<std::size_t>(rest[0] % 16, rest.size() - 1);
            options.rawFunctional = std::vector<UCHAR>(rest.begin() + 1, rest.begin() + 1 + functionalBytes);
            at = 1 + functionalBytes;
        }
        std::array<std::u16string, 4> strings;
        std::size_t segment = 0;
        for (; at + 1 < rest.size() && segment < strings.size(); at += 2) {
            const char16_t unit = char16_t(rest[at] | (rest[at + 1] << 8));
            if (unit == u'\n') {
                ++segment;
            } else {
                strings[segment].push_back(unit);
            }
        }
        options.segmentStrings = strings;
        return std::make_shared<devices::DfuSeBootloaderDevice>(options);
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A HID controller and a composite controller install the HID stack
    // with the filter below it and the bus driver; they stay plugged.
    fuzz::LabMachine& lab = fuzz::labMachine({"hid:24", "fsim:yoke"});
    lab.renewWhenOld();
    sim::Machine& machine = lab.machine();
    const fuzz::Balance balance(machine);
    usb::PlugOptions plugOptions;
    std::shared_ptr<devices::UsbDevice> device = makeDevice(data, size, plugOptions);
    auto port = machine.usb().plug(device, kFuzzPort, plugOptions);
    machine.settle();
    machine.usb().unplug(port);
    machine.settle();
    balance.check("a device's arrival and departure left pool or an IRP behind, or the machine failed");
    return 0;
}
