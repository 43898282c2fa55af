// The DFU layers' test fixture: a machine with the DFU test driver bound to
// the ST bootloader's IDs, an emulated DfuSe chip plugged on demand, and
// readers of what the chip was sent.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/tests/dfu_test_driver.h"
#include "devices/dfuse_bootloader_device.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"

namespace dfut {

// One DFU request as the chip saw it.
struct SentRequest {
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
    std::vector<UCHAR> data;
};

class DfuFixture : public ::testing::Test {
protected:
    void SetUp() override {
        driver().reset();
        ASSERT_TRUE(machine.pnp().registerService(kService, &driverEntry));
        pnp::Binding binding;
        binding.id = "USB\\VID_0483&PID_DF11";
        binding.service = kService;
        machine.pnp().addBinding(binding);
    }

    void TearDown() override {
        if (machine.scheduler().failed()) return;
        unplugChip();
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    Settings& settings() { return driver().settings; }

    // Plugs a chip and returns the framework device the driver prepared
    // (null when it did not).
    WDFDEVICE plug(devices::DfuSeBootloaderOptions options = {}) {
        chip = std::make_shared<devices::DfuSeBootloaderDevice>(std::move(options));
        return plugModel(chip);
    }
    WDFDEVICE plugModel(std::shared_ptr<devices::DfuSeBootloaderDevice> model) {
        unplugChip();
        chip = std::move(model);
        machine.usb().plug(chip, machine.usb().rootHub(), 1);
        machine.settle();
        return currentDevice();
    }
    // Unplugs whatever is on the chip's port now (a chip that reset came
    // back as a new device there).
    void unplugChip() {
        if (auto present = machine.usb().rootHub().deviceAt(1)) machine.usb().unplug(present);
        machine.settle();
    }
    WDFDEVICE currentDevice() {
        std::lock_guard lk(driver().mutex);
        return driver().devices.empty() ? nullptr : driver().devices.back();
    }
    peldfu::PFDO_DATA fdo(WDFDEVICE device) { return peldfu::DfuDataOf(device); }

    // The DFU class requests the chip was sent since the record was cleared.
    std::vector<SentRequest> dfuRequests() const {
        std::vector<SentRequest> out;
        for (const auto& record : chip->transfers(devices::Match::control())) {
            const USB_SETUP_PACKET& setup = record.transfer.setup;
            if ((setup.bmRequestType & 0x60) != 0x20) continue;
            out.push_back({setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, record.transfer.out});
        }
        return out;
    }
    std::vector<UCHAR> dfuRequestCodes() const {
        std::vector<UCHAR> codes;
        for (const auto& request : dfuRequests()) codes.push_back(request.bRequest);
        return codes;
    }
    size_t countOf(UCHAR bRequest) const {
        size_t n = 0;
        for (const auto& request : dfuRequests()) n += request.bRequest == bRequest;
        return n;
    }
    // SET_INTERFACE requests, by alternate setting.
    std::vector<USHORT> alternateSelections() const {
        std::vector<USHORT> out;
        for (const auto& record : chip->transfers(devices::Match::standard(USB_REQUEST_SET_INTERFACE))) {
            out.push_back(record.transfer.setup.wValue);
        }
        return out;
    }
    double msSince(sim::Time start) {
        return std::chrono::duration<double, std::milli>(machine.now() - start).count();
    }
    std::vector<km::EventLogEntry> events() { return machine.kernel().eventLog().entries(); }

    sim::Machine machine{kt::seeded()};
    std::shared_ptr<devices::DfuSeBootloaderDevice> chip;
};

}  // namespace dfut
