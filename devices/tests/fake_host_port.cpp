/*
 * Implements the FakeHostPort lookups over its recorded completions, and builds usb::Transfer
 * values the way the bus hands them to a device model. Each lookup scans the whole list under the
 * port's mutex, so a device completing from another thread cannot change it mid-scan.
 */
#include "devices/tests/fake_host_port.h"

#include <gtest/gtest.h>

namespace devices::testing {

// Scans every entry instead of stopping at the first, so a second answer to the same id fails the
// test; the copy returned is the last one found.
std::optional<FakeHostPort::Completion> FakeHostPort::completionOf(usb::TransferId id) const {
    std::lock_guard lock(mutex_);
    std::optional<Completion> found;
    for (const auto& c : completions_) {
        if (c.id != id) continue;
        EXPECT_FALSE(found) << "transfer " << id << " answered twice";
        found = c;
    }
    return found;
}

// Counts without failing, for tests that expect no answer or several; each comparison adds 0 or 1.
size_t FakeHostPort::answersTo(usb::TransferId id) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : completions_) n += c.id == id;
    return n;
}

usb::Transfer controlIn(usb::TransferId id, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                        USHORT wLength) {
    usb::Transfer t;
    t.id = id;
    t.type = usb::EndpointType::Control;
    // The direction bit is forced on in bmRequestType whatever the caller passes, so the setup
    // always reads as device-to-host, addressed to the IN side of the default pipe.
    t.endpoint = 0x80;
    t.setup = {UCHAR(bmRequestType | 0x80), bRequest, wValue, wIndex, wLength};
    t.inLength = wLength;
    return t;
}

usb::Transfer controlOut(usb::TransferId id, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                         std::vector<UCHAR> data) {
    usb::Transfer t;
    t.id = id;
    t.type = usb::EndpointType::Control;
    t.endpoint = 0x00;
    // The direction bit is cleared and wLength comes from the payload size, so an empty payload
    // gives a request with no data stage.
    t.setup = {UCHAR(bmRequestType & 0x7F), bRequest, wValue, wIndex, USHORT(data.size())};
    t.out = std::move(data);
    return t;
}

usb::Transfer getDescriptor(usb::TransferId id, UCHAR type, UCHAR index, USHORT wLength, USHORT wIndex) {
    // The descriptor type goes in the high byte of wValue and the index in the low byte: type 2,
    // index 0 gives 0x0200.
    return controlIn(id, 0x80, USB_REQUEST_GET_DESCRIPTOR, USHORT(type << 8 | index), wIndex, wLength);
}

usb::Transfer setConfiguration(usb::TransferId id, UCHAR value) {
    return controlOut(id, 0x00, USB_REQUEST_SET_CONFIGURATION, value, 0);
}

// Non-control transfers carry no setup packet; only the endpoint and type route them.
usb::Transfer dataIn(usb::TransferId id, UCHAR endpoint, ULONG length, usb::EndpointType type) {
    usb::Transfer t;
    t.id = id;
    t.type = type;
    t.endpoint = endpoint;
    t.inLength = length;
    return t;
}

usb::Transfer dataOut(usb::TransferId id, UCHAR endpoint, std::vector<UCHAR> data, usb::EndpointType type) {
    usb::Transfer t;
    t.id = id;
    t.type = type;
    t.endpoint = endpoint;
    t.out = std::move(data);
    return t;
}

}  // namespace devices::testing
