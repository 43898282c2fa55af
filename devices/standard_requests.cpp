// The standard requests every device answers on its default pipe.
#include <utility>

#include "devices/usb_device.h"

namespace devices {

namespace {

// The bmAttributes bit that GET_STATUS to the device reports as its bit 0.
constexpr UCHAR kSelfPowered = 0x40;
// SYNCH_FRAME's request code, listed only so that it falls through to a stall.
constexpr UCHAR kSynchFrame = 0x0C;

// Two-byte status: bit0 and bit1 in the low byte and a zero high byte; e.g. self-powered with
// remote wakeup gives {3, 0}.
std::vector<UCHAR> twoBytes(bool bit0, bool bit1 = false) { return {UCHAR((bit0 ? 1 : 0) | (bit1 ? 2 : 0)), 0}; }

}  // namespace

// Each standard request is checked for its direction, and some also for their recipient, before
// dispatch; a wrong direction stalls without reaching the helper. SET_ADDRESS succeeds without
// changing any state here.
Reply UsbDevice::standardRequest(const usb::Transfer& transfer) {
    const auto& setup = transfer.setup;
    bool in = transfer.isIn();
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            return in ? getDescriptor(transfer) : Reply::stall();
        case USB_REQUEST_GET_STATUS:
            return in ? getStatus(transfer) : Reply::stall();
        case USB_REQUEST_CLEAR_FEATURE:
            return in ? Reply::stall() : changeFeature(transfer, false);
        case USB_REQUEST_SET_FEATURE:
            return in ? Reply::stall() : changeFeature(transfer, true);
        case USB_REQUEST_SET_ADDRESS:
            return in ? Reply::stall() : Reply::ok();
        case USB_REQUEST_GET_CONFIGURATION: {
            if (!in || recipientOf(setup) != Recipient::Device) return Reply::stall();
            // The current configuration value is one byte, 0 while unconfigured.
            std::lock_guard lock(mutex_);
            return Reply::data({configuration_});
        }
        case USB_REQUEST_SET_CONFIGURATION:
            return in || recipientOf(setup) != Recipient::Device ? Reply::stall() : setConfiguration(transfer);
        case USB_REQUEST_GET_INTERFACE: {
            if (!in || recipientOf(setup) != Recipient::Interface) return Reply::stall();
            // Stalls when alternateSetting has no answer for the interface in wIndex's low byte.
            auto alternate = alternateSetting(UCHAR(setup.wIndex));
            return alternate ? Reply::data({*alternate}) : Reply::stall();
        }
        case USB_REQUEST_SET_INTERFACE:
            return in || recipientOf(setup) != Recipient::Interface ? Reply::stall() : setInterface(transfer);
        case USB_REQUEST_SET_DESCRIPTOR:
        case kSynchFrame:
        default:
            return Reply::stall();
    }
}

// wValue carries the descriptor type in its high byte and the index in its low byte; e.g. 0x0302
// asks for string descriptor 2.
Reply UsbDevice::getDescriptor(const usb::Transfer& transfer) {
    const auto& setup = transfer.setup;
    UCHAR type = UCHAR(setup.wValue >> 8);
    UCHAR index = UCHAR(setup.wValue);
    std::lock_guard lock(mutex_);
    // Requests addressed to an interface look only in interfaceDescriptors_, keyed by interface,
    // type and index.
    if (recipientOf(setup) == Recipient::Interface) {
        auto it = interfaceDescriptors_.find({UCHAR(setup.wIndex), type, index});
        return it == interfaceDescriptors_.end() ? Reply::stall() : Reply::data(it->second);
    }
    if (recipientOf(setup) != Recipient::Device) return Reply::stall();
    // An override for the type and index wins over every built descriptor, the device descriptor
    // included.
    if (auto it = descriptorOverrides_.find({type, index}); it != descriptorOverrides_.end()) return Reply::data(it->second);
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            return Reply::data(recordBytes(description_.device));
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            // One configuration; the host reads the first wLength bytes
            // (the 9-byte header first, then wTotalLength).
            if (index != 0) return Reply::stall();
            // A raw configuration, when one is set, is sent in place of the one built from the
            // description.
            return Reply::data(rawConfiguration_ ? *rawConfiguration_ : builtConfiguration_);
        case USB_STRING_DESCRIPTOR_TYPE: {
            // Index 0 is the language table; any other index stalls unless a string is defined for
            // it.
            if (index == 0) return Reply::data(buildLanguageTable(description_.languages));
            auto it = description_.strings.find(index);
            return it == description_.strings.end() ? Reply::stall() : Reply::data(buildStringDescriptor(it->second));
        }
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE:
            return description_.qualifier ? Reply::data(recordBytes(*description_.qualifier)) : Reply::stall();
        default:
            return Reply::stall();
    }
}

Reply UsbDevice::getStatus(const usb::Transfer& transfer) {
    const auto& setup = transfer.setup;
    std::lock_guard lock(mutex_);
    switch (recipientOf(setup)) {
        case Recipient::Device:
            return Reply::data(twoBytes((description_.configuration.bmAttributes & kSelfPowered) != 0, remoteWakeup_));
        case Recipient::Interface:
            // Stalls while unconfigured or for an interface the configuration lacks; otherwise
            // both bytes are zero.
            if (configuration_ == 0 || !description_.configuration.findInterface(UCHAR(setup.wIndex))) return Reply::stall();
            return Reply::data(twoBytes(false));
        case Recipient::Endpoint: {
            UCHAR endpoint = UCHAR(setup.wIndex);
            // Endpoints rejected by endpointActiveLocked stall; bit 0 is the halt flag, which is
            // false for an endpoint without an entry.
            if (!endpointActiveLocked(endpoint)) return Reply::stall();
            auto it = endpoints_.find(endpoint);
            return Reply::data(twoBytes(it != endpoints_.end() && it->second.halted));
        }
        default:
            return Reply::stall();
    }
}

// Completions are collected under mutex_ and handed to deliver only after the lock is released.
Reply UsbDevice::changeFeature(const usb::Transfer& transfer, bool set) {
    const auto& setup = transfer.setup;
    Completions completions;
    Reply reply = Reply::stall();
    {
        std::lock_guard lock(mutex_);
        switch (recipientOf(setup)) {
            case Recipient::Device:
                if (setup.wValue == kFeatureDeviceRemoteWakeup) {
                    remoteWakeup_ = set;
                    reply = Reply::ok();
                } else if (setup.wValue == kFeatureTestMode && set) {
                    reply = Reply::ok();
                }
                break;
            case Recipient::Endpoint: {
                UCHAR endpoint = UCHAR(setup.wIndex);
                // Only ENDPOINT_HALT on an active endpoint proceeds; anything else leaves the
                // reply as a stall.
                if (setup.wValue != kFeatureEndpointHalt || !endpointActiveLocked(endpoint)) break;
                // The default pipe cannot stay halted; its stall ends with
                // the next setup packet.
                if ((endpoint & 0x7F) != 0) {
                    // Setting goes through haltLocked, which fills completions for deliver;
                    // clearing only drops the flag.
                    if (set)
                        haltLocked(endpoint, completions);
                    else
                        endpoints_[endpoint].halted = false;
                }
                reply = Reply::ok();
                break;
            }
            default:
                break;
        }
    }
    deliver(completions);
    return reply;
}

Reply UsbDevice::setConfiguration(const usb::Transfer& transfer) {
    UCHAR value = UCHAR(transfer.setup.wValue);
    {
        std::lock_guard lock(mutex_);
        // Only 0 or the description's configurationValue is accepted; any other value stalls and
        // leaves the state unchanged.
        if (value != 0 && value != description_.configuration.configurationValue) return Reply::stall();
        // Selecting a configuration (even the current one) resets its
        // interfaces to alternate setting 0 and clears every halt.
        configuration_ = value;
        alternates_.clear();
        for (auto& [address, endpoint] : endpoints_) endpoint.halted = false;
    }
    // The hook runs outside the lock, after the new state is in place.
    onConfigurationChanged(value);
    return Reply::ok();
}

Reply UsbDevice::setInterface(const usb::Transfer& transfer) {
    UCHAR interface = UCHAR(transfer.setup.wIndex);
    UCHAR alternate = UCHAR(transfer.setup.wValue);
    {
        std::lock_guard lock(mutex_);
        if (configuration_ == 0) return Reply::stall();
        const auto* chosen = description_.configuration.findAlternate(interface, alternate);
        if (!chosen) return Reply::stall();
        // The endpoints of the interface start over, free of halts, in
        // the old setting and the new one alike.
        const auto* old = description_.configuration.findAlternate(interface, alternates_[interface]);
        for (const auto* setting : {old, chosen})
            if (setting)
                for (const auto& e : setting->endpoints) endpoints_[e.address].halted = false;
        alternates_[interface] = alternate;
    }
    // The hook is notified after the lock is released.
    onInterfaceChanged(interface, alternate);
    return Reply::ok();
}

}  // namespace devices
