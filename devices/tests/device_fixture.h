// A device model attached to a fake port, and a shorthand for sending one
// transfer and taking its answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devices/generic_bulk_device.h"
#include "devices/tests/fake_host_port.h"

namespace devices::testing {

template <typename Device = GenericBulkDevice>
class DeviceFixture : public ::testing::Test {
protected:
    template <typename... Args>
    void make(Args&&... args) {
        if (device) device->detached();
        device = std::make_shared<Device>(std::forward<Args>(args)...);
        device->attached(port);
    }

    void SetUp() override { make(); }
    void TearDown() override {
        if (device) device->detached();
    }

    // Submits and returns the answer, if the device gave one at once.
    std::optional<FakeHostPort::Completion> send(const usb::Transfer& t) {
        device->submit(t);
        return port.completionOf(t.id);
    }
    void configure() {
        auto answer = send(setConfiguration(nextId(), 1));
        ASSERT_TRUE(answer && USBD_SUCCESS(answer->result.status));
    }
    usb::TransferId nextId() { return ++lastId_; }

    FakeHostPort port;
    std::shared_ptr<Device> device;

private:
    usb::TransferId lastId_ = 1000;
};

inline std::vector<UCHAR> inData(const std::optional<FakeHostPort::Completion>& c) {
    return c ? c->result.in : std::vector<UCHAR>{};
}
inline bool stalled(const std::optional<FakeHostPort::Completion>& c) {
    return c && c->result.status == USBD_STATUS_STALL_PID;
}
inline bool succeeded(const std::optional<FakeHostPort::Completion>& c) { return c && USBD_SUCCESS(c->result.status); }

}  // namespace devices::testing
