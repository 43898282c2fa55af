// KeExpandKernelStackAndCalloutEx: a driver that needs more stack than a
// thread has left asks for a bigger one and runs a routine on it. The hosts'
// threads have room enough, so the stand-in calls the routine directly; what
// it adds is what can go wrong (the system could not get the stack), for
// tests to inject, and the sizes drivers asked for, for tests to read.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

using PEXPAND_STACK_CALLOUT = void (*)(PVOID Parameter);

inline constexpr std::size_t MAXIMUM_EXPANSION_SIZE = 0x3F000;  // the largest size the system grants

namespace km {

class StackExpansion {
public:
    // The next calls fail with these statuses, one each, in order.
    void failNext(std::vector<NTSTATUS> statuses);
    // The sizes asked for so far, failed calls included.
    std::vector<std::size_t> requestedSizes() const;

    // The injected failure of this call, or STATUS_SUCCESS.
    NTSTATUS take(std::size_t size);

private:
    mutable std::mutex mutex_;
    std::deque<NTSTATUS> failures_;
    std::vector<std::size_t> requested_;
};

}  // namespace km

// Passive or APC level only. A size above MAXIMUM_EXPANSION_SIZE is
// STATUS_INVALID_PARAMETER_2; an injected failure is returned as it is and
// the callout does not run.
NTSTATUS KeExpandKernelStackAndCalloutEx(PEXPAND_STACK_CALLOUT Callout, PVOID Parameter, std::size_t Size,
                                         BOOLEAN Wait, PVOID Context);
