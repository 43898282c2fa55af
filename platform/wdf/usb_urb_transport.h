// How the framework's USB objects move URBs: synchronously through an I/O
// target, or formatted into a request that the driver sends itself. A
// formatted request keeps its URB (pool) until it is formatted again or
// deleted, and reports the URB's status and length in its completion
// parameters.
#pragma once

#include "platform/kernel/pool.h"
#include "platform/usb/urb.h"
#include "platform/wdf/io_target.h"
#include "platform/wdf/usb_types.h"

namespace wdf::usbdetail {

// Sends `urb` down `target` with IOCTL_INTERNAL_USB_SUBMIT_URB and waits
// (the options' time-out cancels it: STATUS_IO_TIMEOUT).
NTSTATUS sendUrbSynchronously(IoTarget* target, WDFREQUEST request, PURB urb,
                              const WDF_REQUEST_SEND_OPTIONS* options);

// The URB kept with a request formatted for a USB target.
class UrbFormat final : public RequestFormat {
public:
    // A zeroed URB of `size` bytes from the pool; `type` and `memory` go into
    // the completion parameters. Null `urb()` when the pool is exhausted.
    UrbFormat(std::size_t size, WDF_USB_REQUEST_TYPE type, WDFMEMORY memory, std::size_t offset);
    // A URB the driver owns (formatting for a driver's own URB).
    UrbFormat(PURB external, WDF_USB_REQUEST_TYPE type, WDFMEMORY memory);
    ~UrbFormat() override;

    PURB urb() const { return urb_; }
    void returned(Request& request, WDF_REQUEST_COMPLETION_PARAMS& params) override;

private:
    PURB urb_;
    bool owned_;
    // Where the URB came from: a request left over on a machine that failed
    // is freed after the machine's threads are gone.
    km::Pool* pool_ = nullptr;
    WDF_USB_REQUEST_COMPLETION_PARAMS usb_{};
};

// Points the request's next stack location at `urb` as an internal
// SUBMIT_URB control request.
void formatForUrb(Request* request, PURB urb);

}  // namespace wdf::usbdetail
