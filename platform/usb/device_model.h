// What the emulated bus asks of a device, and what a device may ask of the
// bus. The device's port (usb_device.h) turns URBs into transfers and
// hands them to the device plugged into the port; the device answers each one
// through its port, at once or later in virtual time. Device-side models
// (devices/) implement DeviceModel; the bus never looks inside them.
//
// Threads: submit() and cancelled() are called on the submitting driver's
// thread, at PASSIVE_LEVEL or DISPATCH_LEVEL, with no lock of the bus held, so
// a device may answer from inside submit(). A device never blocks there: it
// keeps its state under its own (std) mutex and answers later through
// HostPort::complete with a delay, or when something it waits for happens
// (a packet it queues for a pending IN transfer). HostPort calls may come
// from any thread of the machine and from inside submit().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/types.h"
#include "platform/sim/time.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/urb.h"

namespace usb {

enum class EndpointType : UCHAR { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

using TransferId = std::uint64_t;

// One transfer as the device sees it.
struct Transfer {
    TransferId id = 0;  // unique on the bus; the capture's request identifier
    EndpointType type = EndpointType::Control;
    // Endpoint address, bit 7 for IN; 0 (or 0x80) for the default control pipe.
    UCHAR endpoint = 0;
    // Control transfers: the setup stage as the host sent it. Its wLength is
    // the data stage's length; bit 7 of bmRequestType gives the direction.
    USB_SETUP_PACKET setup{};
    // OUT data (the host's bytes), empty for IN transfers.
    std::vector<UCHAR> out;
    // IN transfers: how many bytes the host can take.
    ULONG inLength = 0;
    // IN transfers: a shorter answer than inLength ends the transfer
    // without an error (USBD_SHORT_TRANSFER_OK).
    bool shortOk = true;

    bool isIn() const {
        return type == EndpointType::Control ? (setup.bmRequestType & 0x80) != 0 : USB_ENDPOINT_DIRECTION_IN(endpoint);
    }
};

// The device's answer to a transfer.
struct TransferResult {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    // IN: the bytes sent to the host. More than inLength is a babble: the bus
    // delivers inLength bytes and fails the transfer with
    // USBD_STATUS_BUFFER_OVERRUN.
    std::vector<UCHAR> in;
    // OUT: the bytes the device took; every byte when not set.
    std::optional<ULONG> outAccepted;

    static TransferResult ok() { return {}; }
    static TransferResult data(std::vector<UCHAR> bytes) {
        TransferResult r;
        r.in = std::move(bytes);
        return r;
    }
    static TransferResult stall() {
        TransferResult r;
        r.status = USBD_STATUS_STALL_PID;
        return r;
    }
};

class DeviceModel;

// The bus side of a port, given to the device when it is attached.
class HostPort {
public:
    virtual ~HostPort() = default;

    // Answers transfer `id`, `delay` from now in virtual time. An answer to a
    // transfer the host no longer waits for (cancelled, aborted, or answered
    // already) is dropped and false returned: the data never left the
    // device. The device learns of cancels through DeviceModel::cancelled,
    // which may come before or after the answer it gave meanwhile.
    // Thread-safe; may be called inside submit().
    virtual bool complete(TransferId id, TransferResult result, sim::Duration delay = sim::Duration{0}) = 0;

    // The device leaves the bus (unplugged, or it stopped answering for
    // good): transfers in flight and every later one fail with
    // STATUS_NO_SUCH_DEVICE, and Plug and Play sees a surprise removal.
    virtual void disconnect() = 0;

    // The device leaves the bus and, on the same port, `replacement` arrives
    // (a reboot into a bootloader, a port cycle); null: the same device comes
    // back. The old device node is removed and a new one enumerated.
    virtual void reenumerate(std::shared_ptr<DeviceModel> replacement) = 0;

    // The machine's virtual time.
    virtual sim::Time now() const = 0;
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // What enumeration reads; the bus builds the device's Plug and Play IDs
    // from it (USB\VID_xxxx&PID_xxxx&REV_xxxx, USB\Class_xx...).
    virtual USB_DEVICE_DESCRIPTOR deviceDescriptor() const = 0;
    // The whole configuration descriptor (wTotalLength bytes): the bus reads
    // the interface class codes for the compatible IDs from it.
    virtual std::vector<UCHAR> configurationDescriptor() const = 0;
    // Runs at high speed (the USBDI interface's IsDeviceHighSpeed).
    virtual bool highSpeed() const { return deviceDescriptor().bcdUSB >= 0x0200; }

    // Plugged into a port (`port` stays valid until detached()).
    virtual void attached(HostPort& port) = 0;
    // Off the bus; no HostPort call after this returns.
    virtual void detached() = 0;

    // A new transfer; answered exactly once through HostPort::complete unless
    // cancelled first. Default-pipe requests include the standard ones
    // (GET_DESCRIPTOR, SET_CONFIGURATION, SET_INTERFACE, GET_STATUS,
    // CLEAR_FEATURE), which the bus sends when a driver selects a
    // configuration or resets a pipe.
    virtual void submit(const Transfer& transfer) = 0;
    // The host gave up waiting for `id` (cancel, pipe abort, removal).
    virtual void cancelled(TransferId id) = 0;
    // The port was reset (IOCTL_INTERNAL_USB_RESET_PORT): back to the
    // unconfigured state.
    virtual void portReset() = 0;
};

}  // namespace usb
