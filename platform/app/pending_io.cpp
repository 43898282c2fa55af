/*
 * Forwards each call to the shared IoOperation, which stays alive while this object or the
 * handle's list of tracked requests holds it.
 */
#include "platform/app/pending_io.h"

#include "platform/app/io_operation.h"

namespace app {

PendingIo::PendingIo(std::shared_ptr<detail::IoOperation> operation) : operation_(std::move(operation)) {}

NTSTATUS PendingIo::issueStatus() const { return operation_->issueStatus(); }

bool PendingIo::done() const { return operation_->done(); }

std::optional<IoResult> PendingIo::result() const { return operation_->result(); }

IoResult PendingIo::wait() { return *operation_->wait(nullptr); }

std::optional<IoResult> PendingIo::waitFor(std::chrono::nanoseconds timeout) {
    LARGE_INTEGER relative;
    // Example: 1 ms is 1,000,000 ns, or -10,000 in 100-ns units; a negative value makes the wait
    // relative.
    relative.QuadPart = -(timeout.count() / 100);
    return operation_->wait(&relative);
}

bool PendingIo::cancel() { return operation_->cancel(); }

void PendingIo::onDone(std::function<void(const IoResult&)> call) { operation_->whenDone(std::move(call)); }

}  // namespace app
