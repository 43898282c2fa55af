/*
 * Keeps a mutex-guarded queue of test-injected failure statuses and a log of every size requested.
 * KeExpandKernelStackAndCalloutEx checks IRQL, callout and size, then takes one queued status, and
 * runs the callout on the current stack only when that status is success.
 */
#include "platform/kernel/stack_expansion.h"

#include "platform/kernel/irql.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

void StackExpansion::failNext(std::vector<NTSTATUS> statuses) {
    std::lock_guard lk(mutex_);
    // Replaces any failures still queued rather than adding to them.
    failures_.assign(statuses.begin(), statuses.end());
}

std::vector<std::size_t> StackExpansion::requestedSizes() const {
    std::lock_guard lk(mutex_);
    return requested_;
}

NTSTATUS StackExpansion::take(std::size_t size) {
    std::lock_guard lk(mutex_);
    requested_.push_back(size);
    if (failures_.empty()) return STATUS_SUCCESS;
    const NTSTATUS status = failures_.front();
    failures_.pop_front();
    return status;
}

}  // namespace km

NTSTATUS KeExpandKernelStackAndCalloutEx(PEXPAND_STACK_CALLOUT Callout, PVOID Parameter, std::size_t Size,
                                         BOOLEAN, PVOID) {
    if (KeGetCurrentIrql() > APC_LEVEL) km::verifier::fail("KeExpandKernelStackAndCalloutEx above APC_LEVEL");
    // Both checks come before take(), so a rejected call neither appears in requestedSizes() nor
    // uses up an injected failure.
    if (Callout == nullptr) return STATUS_INVALID_PARAMETER_1;
    if (Size > MAXIMUM_EXPANSION_SIZE) return STATUS_INVALID_PARAMETER_2;
    const NTSTATUS injected = km::world().stackExpansion().take(Size);
    if (!NT_SUCCESS(injected)) return injected;
    Callout(Parameter);
    return STATUS_SUCCESS;
}
