// A lower filter for tests of the HID stack, written on the driver framework
// as the maker's filter is: its default queue takes internal device control
// requests, records each URB on its way down (function, setup fields,
// direction) and on its way back (status, length), and forwards every one
// unchanged to the device below with a completion routine.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/core/types.h"
#include "platform/kernel/io_objects.h"

namespace ht {

inline constexpr const char* kFilterService = "HidTestLowerFilter";

struct SeenUrb {
    ULONG ioctl = 0;
    USHORT function = 0;
    bool in = false;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    UCHAR descriptorType = 0;  // GET_DESCRIPTOR requests
    ULONG length = 0;          // asked for
    // Filled when the request comes back through the filter.
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG transferred = 0;
};

struct FilterRecord {
    std::mutex mutex;
    std::vector<SeenUrb> urbs;
    int devicesAdded = 0;
    void reset();
    std::vector<SeenUrb> snapshot();
};
FilterRecord& filterRecord();

NTSTATUS passthroughFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace ht
