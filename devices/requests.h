// The vocabulary device models answer in: what kind of request a setup
// packet carries, and a model's reply to a transfer.
#pragma once

#include <memory>
#include <vector>

#include "platform/sim/time.h"
#include "platform/usb/device_model.h"

namespace devices {

// bmRequestType bits 6..5.
enum class RequestType : UCHAR { Standard = 0x00, Class = 0x20, Vendor = 0x40, Reserved = 0x60 };
// bmRequestType bits 4..0 (values above Other are reserved).
enum class Recipient : UCHAR { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };

// Feature selectors of SET_FEATURE and CLEAR_FEATURE.
inline constexpr USHORT kFeatureEndpointHalt = 0;
inline constexpr USHORT kFeatureDeviceRemoteWakeup = 1;
inline constexpr USHORT kFeatureTestMode = 2;

inline RequestType requestTypeOf(const USB_SETUP_PACKET& setup) { return RequestType(setup.bmRequestType & 0x60); }
inline Recipient recipientOf(const USB_SETUP_PACKET& setup) { return Recipient(setup.bmRequestType & 0x1F); }

// A model's reply to a control or OUT transfer.
struct Reply {
    enum class Kind {
        NotHandled,  // someone else's request; stalled when nobody takes it
        Answer,      // answered with `result`
        Deferred,    // the model answers later through UsbDevice::answer
    };

    Kind kind = Kind::NotHandled;
    usb::TransferResult result;
    // On top of the device's processing time for this kind of request.
    sim::Duration extraDelay{0};
    // What the device does once this answer has gone out: a chip that
    // resets after answering leaves the bus and comes back (`replacement`,
    // or itself when null), or just leaves.
    enum class Then { Stay, Reenumerate, Disconnect };
    Then then = Then::Stay;
    std::shared_ptr<usb::DeviceModel> replacement;

    Reply thenReenumerate(std::shared_ptr<usb::DeviceModel> arriving = nullptr) && {
        then = Then::Reenumerate;
        replacement = std::move(arriving);
        return std::move(*this);
    }
    Reply thenDisconnect() && {
        then = Then::Disconnect;
        return std::move(*this);
    }

    static Reply notHandled() { return {}; }
    static Reply deferred() {
        Reply reply;
        reply.kind = Kind::Deferred;
        return reply;
    }
    static Reply answer(usb::TransferResult result, sim::Duration extraDelay = sim::Duration{0}) {
        Reply reply;
        reply.kind = Kind::Answer;
        reply.result = std::move(result);
        reply.extraDelay = extraDelay;
        return reply;
    }
    static Reply ok() { return answer(usb::TransferResult::ok()); }
    static Reply data(std::vector<UCHAR> bytes) { return answer(usb::TransferResult::data(std::move(bytes))); }
    static Reply stall() { return answer(usb::TransferResult::stall()); }
    static Reply status(USBD_STATUS status) {
        usb::TransferResult result;
        result.status = status;
        return answer(std::move(result));
    }
    // OUT: the device took only the first `count` bytes.
    static Reply accepted(ULONG count) {
        usb::TransferResult result;
        result.outAccepted = count;
        return answer(std::move(result));
    }
};

}  // namespace devices
