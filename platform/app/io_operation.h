// One request of an application through the I/O manager: the IRP built for
// it the way the platform's I/O manager builds it (a system buffer for
// buffered transfers, an MDL over the locked user buffer for direct ones,
// the raw user pointers otherwise), sent to the top of the device's stack in
// the calling thread with its process current, and finished by the I/O
// manager's own step at the end of completion: buffered output copied back
// into the process, buffers released, the IRP freed and the requester
// woken.
//
// The final step hangs on a completion routine in the top driver's stack
// location (called with no device, after every driver's routine) that
// answers STATUS_MORE_PROCESSING_REQUIRED, so that the IRP is freed exactly
// once, by the I/O manager: by that routine, or by a cancel still under way
// in another thread, whichever comes last. A cancel therefore never touches
// a freed IRP.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/app/io_result.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/user_memory.h"

namespace app::detail {

class OpenFile;

// What the application asks for; buffers are addresses in its process.
// Reads name their buffer as the output, writes as the input.
struct RequestParameters {
    UCHAR majorFunction = IRP_MJ_DEVICE_CONTROL;
    ULONG ioControlCode = 0;
    PVOID input = nullptr;
    ULONG inputLength = 0;
    PVOID output = nullptr;
    ULONG outputLength = 0;
};

// Pool tag of the system buffers of buffered transfers.
inline constexpr ULONG kSystemBufferTag = MakeTag("IoSb");

class IoOperation : public std::enable_shared_from_this<IoOperation> {
public:
    // `tracked`: one of the handle's requests in flight, which cancelIo and
    // closing the handle cancel and which keeps the file object open.
    IoOperation(std::shared_ptr<OpenFile> file, KPROCESSOR_MODE requestorMode, bool tracked);
    ~IoOperation();
    IoOperation(const IoOperation&) = delete;
    IoOperation& operator=(const IoOperation&) = delete;

    // An operation that failed before it reached a driver (a bad handle).
    static std::shared_ptr<IoOperation> failed(NTSTATUS status);

    // Builds the IRP for `request` and sends it in the calling thread. Returns
    // what the dispatch routine returned, or the failure that kept the IRP
    // from being sent (bad user buffers, no pool), with which the operation
    // is then complete. Call once; the operation must be owned by a
    // shared_ptr.
    NTSTATUS start(const RequestParameters& request);

    NTSTATUS issueStatus() const;
    bool done() const;
    std::optional<IoResult> result() const;
    // Waits for the end in the machine; `timeout` as for
    // KeWaitForSingleObject (null: no limit). Nothing on a time-out.
    std::optional<IoResult> wait(const LARGE_INTEGER* timeout);
    // Cancels the IRP if it is still in flight; false when it is not.
    bool cancel();
    // `call` runs once with the result when the operation ends (at once, in
    // the calling thread, when it has ended already), before any waiter is
    // woken; it runs in the completing thread and may only record and queue.
    void whenDone(std::function<void(const IoResult&)> call);

private:
    struct Layout;
    static NTSTATUS onCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    Layout layoutFor(const RequestParameters& request, ULONG deviceFlags) const;
    NTSTATUS prepareBuffers(const Layout& layout);
    void releaseBuffers(PMDL chain);
    void complete(PIRP irp);
    void finishWithoutIrp(NTSTATUS status);

    std::shared_ptr<OpenFile> file_;
    const KPROCESSOR_MODE requestorMode_;
    const bool tracked_;
    KEVENT done_;

    // Set up by start(), read by completion.
    PVOID systemBuffer_ = nullptr;
    PMDL mdl_ = nullptr;
    PVOID copyBackTo_ = nullptr;
    ULONG copyBackLength_ = 0;

    mutable std::mutex mutex_;
    PIRP irp_ = nullptr;  // until freed
    bool completed_ = false;
    int cancelling_ = 0;  // cancels under way, each keeping the IRP
    NTSTATUS issueStatus_ = STATUS_PENDING;
    IoResult result_{};
    std::function<void(const IoResult&)> whenDone_;
};

}  // namespace app::detail
