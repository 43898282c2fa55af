// What a HID controller tells the HID filter about itself as it starts: the
// feature reports its identification, versions and serial are read from
// (their bytes become the device-ID record, the serial and the capability
// values). One machine for the run (the lab's, with the HID stack and the
// filter installed); each input plugs a controller whose feature reports
// are the input's, lets the stack start on it, unplugs it, and checks that
// the machine has not failed and that no pool block or IRP is left.
//
// An input: the product (1 byte, modulo the list below), then feature
// reports, each a report ID (1 byte), a length (1 byte) and that many bytes
// (fewer at the input's end).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/hid_controller.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/lab_machine.h"
#include "platform/usb/usb_bus.h"
#include "tools/lab/emulated_products.h"

namespace {

constexpr USHORT kFuzzPort = usb::Bus::kDefaultRootPorts;
// Controllers of different identification kinds: a joystick, a wheel base
// with a rim, a throttle.
const std::array<const char*, 3> kProducts = {"hid:24", "hid:34", "hid:16"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::LabMachine& lab = fuzz::labMachine({"hid:24"});
    lab.renewWhenOld();
    sim::Machine& machine = lab.machine();

    const lab::ProductChoice product = lab::resolveProduct(kProducts[data[0] % kProducts.size()]);
    auto device = std::make_shared<devices::HidController>(*product.hidFacts);
    for (std::size_t at = 1; at + 2 <= size;) {
        const UCHAR id = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        device->setReport(devices::HidReportType::Feature, id,
                          std::vector<UCHAR>(data + at + 2, data + at + 2 + length));
        at += 2 + length;
    }

    const fuzz::Balance balance(machine);
    auto port = machine.usb().plug(device, kFuzzPort);
    machine.settle();
    machine.usb().unplug(port);
    balance.check("a controller's feature reports left pool or an IRP behind, or the machine failed");
    return 0;
}
