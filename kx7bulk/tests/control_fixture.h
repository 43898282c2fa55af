// The fixture of the control-interface scenarios: the real bulk driver on
// emulated controllers (the lifecycle's fixture), an application process
// that opens a device's interface and sends control codes with buffers in
// its own memory, and what comes back: status, information count and the
// output buffer's bytes.
#pragma once

#include <cstring>
#include <vector>

#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/tests/lifecycle_fixture.h"
#include "kx7bulk/tests/second_family_flash_setup.h"
#include "platform/app/process.h"
#include "platform/app/testing/control_call.h"
#include "platform/kernel/dispatcher.h"

namespace control_scenario {

using namespace lifecycle_scenario;
using app_testing::Bytes;
using app_testing::kUntouched;
inline constexpr ULONG kEventCapsBadState = 0xC008000C;

using app_testing::Reply;
using app_testing::wordBytes;

// A second-family controller that programs its flash, with what the
// device's start asks of it (the unlock answer, the streamed bootloader
// version: below 8, the whole flash without an upper region).
inline std::shared_ptr<devices::SecondFamilyFlashDevice> makeFlashController(
    ULONG code, devices::FlashProgrammingOptions flash = {}) {
    const devices::ProductDeviceFacts* facts = flash_setup::factsFor(code);
    if (facts == nullptr) throw std::invalid_argument("no device for the code");
    const devices::GenericBulkOptions bus = devices::GenericOptionsFor(*facts);
    devices::SecondFamilyOptions family;
    family.unlockAnswer = facts->unlockAnswer.value_or(0);
    family.registers[kVersionRegister] = 7;
    family.firmwareVersions = {0x0203, 0x0304};
    family.bootloaderVersions = {0x0102, 0x0105};
    auto device = devices::MakeCatalogueFlashDevice(*facts, bus.vendorId, bus.productId, family, flash);
    return device;
}

class ControlScenario : public LifecycleScenario {
protected:
    // The application's handles are closed before the devices go, so what
    // they hold is released before the pool is checked.
    void TearDown() override {
        if (!machine.scheduler().failed()) {
            for (auto& [from, handle] : opened) (void)from->closeHandle(handle);
            machine.settle();
        }
        LifecycleScenario::TearDown();
    }

    HANDLE open(WDFDEVICE device, app::Process& from) {
        std::string instance;
        for (auto& [port, plugged] : ports)
            if (plugged && deviceAt(port) == device) instance = instanceAt(port);
        std::string link;
        for (const pnp::InterfaceInfo& info : interfaces(*kx7bulk::InterfaceGuidFor(fdo(device)->productCode)))
            if (info.instanceId == instance) link = info.userLink;
        if (link.empty()) return nullptr;
        app::OpenResult opened = from.createFile(link);
        if (!opened.ok()) return nullptr;
        if (&from == &process) this->opened.emplace_back(&from, opened.handle);
        return opened.handle;
    }
    HANDLE open(WDFDEVICE device) { return open(device, process); }

    // One control request; `outputLength` bytes of output, preset to
    // kUntouched.
    Reply call(HANDLE handle, ULONG code, const Bytes& input, ULONG outputLength, app::Process& from) {
        return app_testing::callControl(from, handle, code, input, outputLength);
    }
    Reply call(HANDLE handle, ULONG code, const Bytes& input = {}, ULONG outputLength = 0) {
        return call(handle, code, input, outputLength, process);
    }

    // Lets `duration` of virtual time pass on the test's thread.
    static void pass(std::chrono::nanoseconds duration) {
        LARGE_INTEGER pause = kt::relative(duration);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }

    std::size_t badStateEvents(std::size_t first = 0) {
        std::size_t n = 0;
        for (ULONG id : eventIds(first)) n += id == kEventCapsBadState;
        return n;
    }

    app::Process process{"updater"};
    std::vector<std::pair<app::Process*, HANDLE>> opened;
};

}  // namespace control_scenario
