// A small device model for the bus's tests: descriptors from a table, the
// standard requests, a bulk IN endpoint fed by the test, a bulk OUT endpoint
// that records, a vendor request that stalls, one that is never answered,
// and a record of what the bus told it.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "platform/usb/device_model.h"

namespace ut {

// Endpoint addresses carry the direction in bit 7, so 0x81 is endpoint 1 IN and 0x02 is endpoint 2
// OUT. Both appear again in the endpoint descriptors below, and submit routes bulk transfers by
// comparing against kBulkIn.
inline constexpr UCHAR kBulkIn = 0x81;
inline constexpr UCHAR kBulkOut = 0x02;
// These bRequest values count only in vendor requests, where bits 5 and 6 of bmRequestType give
// 0x40. A standard request with bRequest 0x01 or 0x02 goes to the switch in control() instead.
inline constexpr UCHAR kStallRequest = 0x01;
inline constexpr UCHAR kSilentRequest = 0x02;
inline constexpr UCHAR kReboot = 0x05;  // re-enumerates as the replacement, if any

class TestDevice : public usb::DeviceModel {
public:
    // The vendor ID, the product ID and the bcdDevice of 0x0100 are what the topology tests find
    // in the IDs, as in VID_3A9C&PID_B363&REV_0100.
    explicit TestDevice(USHORT productId = 0xB363, USHORT bcdUsb = 0x0200) {
        descriptor_ = USB_DEVICE_DESCRIPTOR{18, USB_DEVICE_DESCRIPTOR_TYPE, bcdUsb, 0, 0, 0, 64, 0x3A9C, productId,
                                            0x0100, 1, 2, 0, 1};
        // The four descriptors total 9 + 9 + 7 + 7 = 32 bytes, which is the wTotalLength written
        // little-endian as 32, 0. The interface's class 0x03, subclass 0 and protocol 0 become the
        // Class_03 compatible IDs, and the 0x02 in each endpoint marks it as bulk.
        configuration_ = {
            9, 2, 32, 0, 1, 1, 0, 0x80, 50,             // configuration 1, one interface
            9, 4, 0, 0, 2, 0x03, 0x00, 0x00, 0,         // interface 0: HID class, two endpoints
            7, 5, kBulkIn, 0x02, 64, 0, 0,              // bulk IN, 64 bytes
            7, 5, kBulkOut, 0x02, 64, 0, 0,             // bulk OUT, 64 bytes
        };
    }

    // What the device answers with, and after how long.
    sim::Duration delay{0};
    // Handed to the port when a vendor kReboot request arrives. If it is left empty, the port is
    // asked to re-enumerate with a null model.
    std::shared_ptr<usb::DeviceModel> replacement;

    USB_DEVICE_DESCRIPTOR deviceDescriptor() const override { return descriptor_; }
    std::vector<UCHAR> configurationDescriptor() const override { return configuration_; }

    void attached(usb::HostPort& port) override {
        std::lock_guard lk(mutex_);
        // The port is kept so that submit and queueIn can complete transfers later.
        port_ = &port;
        ++attaches;
    }
    void detached() override {
        std::lock_guard lk(mutex_);
        port_ = nullptr;
        ++detaches;
    }
    void portReset() override {
        std::lock_guard lk(mutex_);
        ++resets;
        // A port reset returns the model to unconfigured, so a later SET_CONFIGURATION must set
        // configurationValue again.
        configurationValue = 0;
    }

    // The answer is chosen under the lock, but the port is called only after unlocking, so a port
    // that calls back into this model does not block on mutex_. Control answers come from
    // control(). A bulk IN takes the oldest queued payload or, if there is none, parks its ID for
    // queueIn. Every other transfer is recorded in outData and succeeds.
    void submit(const usb::Transfer& t) override {
        std::unique_lock lk(mutex_);
        submitted.push_back(t);
        usb::HostPort* port = port_;
        std::optional<usb::TransferResult> answer;
        if (t.type == usb::EndpointType::Control) {
            answer = control(t);
        } else if (t.endpoint == kBulkIn) {
            if (!inData_.empty()) {
                answer = usb::TransferResult::data(std::move(inData_.front()));
                inData_.pop_front();
            } else {
                waitingIn_.push_back(t.id);
            }
        } else {
            outData.push_back(t.out);
            answer = usb::TransferResult::ok();
        }
        // control() gave no answer for kReboot, so nothing completes this transfer. The port
        // re-enumerates instead, and the tests see the request end as STATUS_NO_SUCH_DEVICE.
        if (t.type == usb::EndpointType::Control && t.setup.bRequest == kReboot && (t.setup.bmRequestType & 0x60) == 0x40) {
            auto next = replacement;
            lk.unlock();
            port->reenumerate(next);
            return;
        }
        sim::Duration wait = delay;
        lk.unlock();
        // With no answer (a silent request, or a bulk IN with no data) or with no port, the model
        // sends nothing.
        if (answer && port != nullptr) port->complete(t.id, std::move(*answer), wait);
    }

    void cancelled(usb::TransferId id) override {
        std::lock_guard lk(mutex_);
        cancelledIds.push_back(id);
        // Removing the ID keeps queueIn from completing a transfer the bus has already ended; its
        // bytes are queued instead.
        std::erase(waitingIn_, id);
    }

    // Data for the bulk IN endpoint: answers a waiting transfer, or waits for one.
    void queueIn(std::vector<UCHAR> bytes, sim::Duration after = sim::Duration{0}) {
        std::unique_lock lk(mutex_);
        // inData_ and waitingIn_ are never both non-empty: submit parks a transfer only when no
        // data is queued, and this queues data only when no transfer waits.
        if (waitingIn_.empty()) {
            inData_.push_back(std::move(bytes));
            return;
        }
        usb::TransferId id = waitingIn_.front();
        waitingIn_.pop_front();
        usb::HostPort* port = port_;
        lk.unlock();
        port->complete(id, usb::TransferResult::data(std::move(bytes)), after);
    }

    // Null from detached until the next attached.
    usb::HostPort* port() {
        std::lock_guard lk(mutex_);
        return port_;
    }

    // Read by tests once the machine is settled.
    std::vector<usb::Transfer> submitted;
    // One entry per non-control transfer not addressed to kBulkIn, in arrival order.
    std::vector<std::vector<UCHAR>> outData;
    std::vector<usb::TransferId> cancelledIds;
    int attaches = 0;
    int detaches = 0;
    int resets = 0;
    int configurationValue = 0;
    std::vector<std::pair<UCHAR, USHORT>> clearedFeatures;  // recipient, index

private:
    // Bits 5 and 6 of bmRequestType give the type. Only vendor (0x40) is handled apart, so class
    // requests are matched on bRequest like standard ones. Unknown vendor requests succeed with no
    // data.
    std::optional<usb::TransferResult> control(const usb::Transfer& t) {
        const USB_SETUP_PACKET& s = t.setup;
        if ((s.bmRequestType & 0x60) == 0x40) {  // vendor
            if (s.bRequest == kStallRequest) return usb::TransferResult::stall();
            if (s.bRequest == kSilentRequest || s.bRequest == kReboot) return std::nullopt;
            return usb::TransferResult::ok();
        }
        switch (s.bRequest) {
            case USB_REQUEST_GET_DESCRIPTOR: {
                // wValue holds the descriptor type in its high byte and the index, which is
                // ignored, in its low byte; 0x0200 asks for the configuration descriptor. The
                // whole descriptor is returned whatever length was asked for.
                const UCHAR type = UCHAR(s.wValue >> 8);
                if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
                    const auto* bytes = reinterpret_cast<const UCHAR*>(&descriptor_);
                    return usb::TransferResult::data({bytes, bytes + sizeof descriptor_});
                }
                if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) return usb::TransferResult::data(configuration_);
                return usb::TransferResult::stall();
            }
            case USB_REQUEST_SET_CONFIGURATION: configurationValue = s.wValue; return usb::TransferResult::ok();
            case USB_REQUEST_SET_INTERFACE: return usb::TransferResult::ok();
            case USB_REQUEST_CLEAR_FEATURE:
                // The low five bits of bmRequestType name the recipient (0 device, 1 interface, 2
                // endpoint) and wIndex names the target, for example endpoint 0x81 when a halt on
                // bulk IN is cleared.
                clearedFeatures.emplace_back(UCHAR(s.bmRequestType & 0x1F), s.wIndex);
                return usb::TransferResult::ok();
            case USB_REQUEST_GET_STATUS: return usb::TransferResult::data({0x00, 0x00});
            default: return usb::TransferResult::stall();
        }
    }

    std::mutex mutex_;
    usb::HostPort* port_ = nullptr;
    USB_DEVICE_DESCRIPTOR descriptor_;
    std::vector<UCHAR> configuration_;
    // Payloads given by queueIn before any bulk IN transfer asked for them.
    std::deque<std::vector<UCHAR>> inData_;
    // IDs of bulk IN transfers waiting for data, oldest first.
    std::deque<usb::TransferId> waitingIn_;
};

}  // namespace ut
