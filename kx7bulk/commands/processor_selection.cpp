/*
 * Chooses which of a device's processors the vendor requests address, with a reference count so
 * that several users of the same processor share one selection. SetCurrentMCUAndAddRef either
 * joins the current selection or sends a select request and records the old processor, and
 * ReleaseCurrentMCU drops a reference, optionally selecting the previous processor again when the
 * last one goes. Both run under selectionMutex and update currentProcessor, previousProcessor and
 * selectionReferences in the device context, and a release must name the processor that was
 * selected.
 */
#include "kx7bulk/commands/processor_selection.h"

#include "driverutils/kernel_mutex_hold.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"

namespace kx7bulk {

namespace {

// Valid processors run from 0 to extraMcuCount inclusive; all checks come before the mutex wait,
// which needs an IRQL under DISPATCH_LEVEL.
NTSTATUS guards(PFDO_DATA fdo, UCHAR processor) {
    if (fdo->commands.extraMcuCount == 0) return STATUS_UNSUCCESSFUL;
    if (processor > fdo->commands.extraMcuCount) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_SUCCESS;
}

// A select request with no data stage; the processor number goes in wIndex.
NTSTATUS select(WDFDEVICE device, UCHAR processor) {
    return FirmwareSendVendorRequest(device, 0, kVendorSelectProcessor, 0, processor, kVendorTimeoutMs, nullptr, 0);
}

class SelectionHold : public driverutils::KernelMutexHold {
public:
    explicit SelectionHold(PFDO_DATA fdo) : driverutils::KernelMutexHold(&fdo->selectionMutex) {}
};

}  // namespace

NTSTATUS SetCurrentMCUAndAddRef(WDFDEVICE device, UCHAR processor, PUCHAR previous) {
    PFDO_DATA fdo = FdoGetData(device);
    *previous = kNoProcessor;
    NTSTATUS status = guards(fdo, processor);
    if (!NT_SUCCESS(status)) return status;
    SelectionHold hold(fdo);
    // A previous processor of kNoProcessor refuses the call before anything is sent.
    if (fdo->previousProcessor == kNoProcessor) return STATUS_INVALID_DEVICE_STATE;
    // While references are held only the same processor can join; another is refused rather than
    // switched under the current holders.
    if (fdo->selectionReferences > 0) {
        if (processor != fdo->currentProcessor) return STATUS_INVALID_DEVICE_STATE;
        ++fdo->selectionReferences;
        *previous = fdo->previousProcessor;
        return STATUS_SUCCESS;
    }
    status = select(device, processor);
    if (!NT_SUCCESS(status)) return status;
    // The old processor is recorded only after the device has accepted the new selection.
    fdo->previousProcessor = fdo->currentProcessor;
    fdo->currentProcessor = processor;
    ++fdo->selectionReferences;
    *previous = fdo->previousProcessor;
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseCurrentMCU(WDFDEVICE device, UCHAR processor, BOOLEAN restore, BOOLEAN* switchedBack,
                           PUCHAR current) {
    PFDO_DATA fdo = FdoGetData(device);
    *switchedBack = FALSE;
    NTSTATUS status = guards(fdo, processor);
    if (!NT_SUCCESS(status)) return status;
    SelectionHold hold(fdo);
    *current = fdo->currentProcessor;
    // A release for another processor leaves the count unchanged.
    if (processor != fdo->currentProcessor) return STATUS_INVALID_ACCOUNT_NAME;
    // With no references held the release does nothing and succeeds.
    if (fdo->selectionReferences < 1) {
        fdo->selectionReferences = 0;
        return STATUS_SUCCESS;
    }
    // before is the count prior to the decrement, so the switch back happens only when this
    // release takes it from 1 to 0; if that select fails, the reference is still gone and its
    // status is returned.
    const LONG before = fdo->selectionReferences--;
    if (restore && before == 1 && fdo->currentProcessor != fdo->previousProcessor) {
        status = select(device, fdo->previousProcessor);
        if (NT_SUCCESS(status)) {
            fdo->currentProcessor = fdo->previousProcessor;
            *switchedBack = TRUE;
        }
    }
    *current = fdo->currentProcessor;
    return status;
}

}  // namespace kx7bulk
