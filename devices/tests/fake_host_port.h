// A port for driving a device model directly: it keeps every answer with
// its delay, and every departure, instead of running a bus.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/device_model.h"

namespace devices::testing {

class FakeHostPort : public usb::HostPort {
public:
    struct Completion {
        usb::TransferId id = 0;
        usb::TransferResult result;
        sim::Duration delay{0};
    };

    // Runs inside complete(), as a bus completing inline would run the
    // driver's completion routine.
    std::function<void(const Completion&)> onComplete;
    // Answers to the transfers it names are refused, as a bus refuses the
    // answer to a transfer it gave up (cancelled or aborted meanwhile).
    std::function<bool(usb::TransferId)> refuse;

    bool complete(usb::TransferId id, usb::TransferResult result, sim::Duration delay) override {
        if (refuse && refuse(id)) return false;
        Completion c{id, std::move(result), delay};
        {
            std::lock_guard lock(mutex_);
            completions_.push_back(c);
        }
        if (onComplete) onComplete(c);
        return true;
    }
    void disconnect() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
    }
    void reenumerate(std::shared_ptr<usb::DeviceModel> replacement) override {
        std::lock_guard lock(mutex_);
        reenumerations_.push_back(std::move(replacement));
    }
    sim::Time now() const override { return time; }

    std::vector<Completion> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    // The answer to `id`; fails the test when there were several.
    std::optional<Completion> completionOf(usb::TransferId id) const;
    size_t answersTo(usb::TransferId id) const;
    int disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    std::vector<std::shared_ptr<usb::DeviceModel>> reenumerations() const {
        std::lock_guard lock(mutex_);
        return reenumerations_;
    }

    sim::Time time{0};

private:
    mutable std::mutex mutex_;
    std::vector<Completion> completions_;
    int disconnects_ = 0;
    std::vector<std::shared_ptr<usb::DeviceModel>> reenumerations_;
};

// Transfers as the bus would hand them over.
usb::Transfer controlIn(usb::TransferId id, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                        USHORT wLength);
usb::Transfer controlOut(usb::TransferId id, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                         std::vector<UCHAR> data = {});
usb::Transfer getDescriptor(usb::TransferId id, UCHAR type, UCHAR index, USHORT wLength, USHORT wIndex = 0);
usb::Transfer setConfiguration(usb::TransferId id, UCHAR value);
usb::Transfer dataIn(usb::TransferId id, UCHAR endpoint, ULONG length,
                     usb::EndpointType type = usb::EndpointType::Bulk);
usb::Transfer dataOut(usb::TransferId id, UCHAR endpoint, std::vector<UCHAR> data,
                      usb::EndpointType type = usb::EndpointType::Bulk);

}  // namespace devices::testing
