// An overlapped request of an application: issued, and finished whenever
// the driver completes it. The application polls it, waits for it on the
// machine's clock (with or without a time-out) or cancels it. Dropping the
// object does not cancel the request; it runs to its end regardless.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/app/io_result.h"

namespace app {

namespace detail {
class IoOperation;
}

class PendingIo {
public:
    explicit PendingIo(std::shared_ptr<detail::IoOperation> operation);

    // What the call answered at once: STATUS_PENDING when a driver kept the
    // request (ERROR_IO_PENDING), else its final status.
    NTSTATUS issueStatus() const;
    bool done() const;
    // The final result, once done.
    std::optional<IoResult> result() const;
    // Waits for the end; the calling thread must take part in the machine.
    IoResult wait();
    // Nothing when `timeout` of virtual time passes first.
    std::optional<IoResult> waitFor(std::chrono::nanoseconds timeout);
    // Cancels this request (IoCancelIrp) if it is still in flight; false
    // when it has ended already. Its end follows through the driver.
    bool cancel();
    // `call` runs once with the final result: in the completing thread
    // before waiters wake, or at once when the request has ended already.
    // It may only record and queue (it can run inside a driver's completion).
    void onDone(std::function<void(const IoResult&)> call);

private:
    std::shared_ptr<detail::IoOperation> operation_;
};

}  // namespace app
