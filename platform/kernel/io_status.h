// The final status of an I/O call and its call-specific answer (bytes
// transferred, or what a create did), as the platform returns them to the
// caller's block.
#pragma once

#include <cstddef>

#include "platform/core/ntstatus.h"
#include "platform/core/types.h"

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(offsetof(IO_STATUS_BLOCK, Status) == 0);
static_assert(offsetof(IO_STATUS_BLOCK, Information) == 8);
