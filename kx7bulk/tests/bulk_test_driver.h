// A framework driver that stands the continuous reader on the bulk device
// skeleton, as the device's start sequence will: at add it initialises the
// device context and makes the pending-read queue; at prepare it makes the
// USB target, selects the configuration, configures the reader and starts
// it; at release it stops it. Reads of the device go to the pending reads.
// The packets the reader delivers are recorded through the product hook.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/transport/transport_capabilities.h"
#include "platform/core/guid.h"
#include "platform/kernel/io_objects.h"

namespace bt {

inline constexpr const char* kService = "kx7bulktest";
inline constexpr GUID kInterface = core::guid("{6B2F0C41-6A3D-4F0E-9C1B-2D7E5A9B3C11}");
inline constexpr ULONG kAnswerLength = 12;
// Buffered control code: the input is written to the bulk OUT pipe without
// blocking; the first eight bytes of the output get the count written.
inline constexpr ULONG kIoctlAsyncBulkWrite = 0x222090;
// Buffered control code: registers the caller's file object for
// notifications (once) and parks the request, its output filled with the
// notification record, in the notification queue.
inline constexpr ULONG kIoctlWaitNotification = 0x222048;

// A test's addition to the driver: run at prepare once the configuration
// is selected and the capability records built, before the reader is
// configured (a failure fails the prepare).
using PrepareHook = NTSTATUS (*)(WDFDEVICE device);
// Control codes the default queue does not handle go to a sequential queue
// served by this handler, as the bulk driver's updates and erases are.
using SequentialControl = void (*)(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                   std::size_t inputLength, ULONG code);

struct Settings {
    kx7bulk::READER_CONFIGURATION configuration{};
    kx7bulk::TRANSPORT_CAPABILITIES capabilities{};
    kx7bulk::COMMAND_CAPABILITIES commands{};
    bool startReader = true;
    bool recordPackets = true;  // install the recording hook
    bool restartOnFailure = true;  // what the readers-failed callback answers
    // The driver's own file-object callbacks instead of the plain pending-read
    // ones (the hardware-prepared flag is set at each successful prepare and
    // cleared at release, unless markPrepared is off).
    bool driverFileCallbacks = false;
    bool markPrepared = true;
    // Non-zero: the capability records of this product code are built at
    // prepare (from the device's descriptor) and freed at release, as the
    // start sequence will.
    ULONG capsProductCode = 0;
    PrepareHook prepareHook = nullptr;
    SequentialControl sequentialControl = nullptr;
};

struct Recorded {
    std::mutex mutex;
    std::vector<std::vector<UCHAR>> packets;  // as delivered, in delivery order
    std::vector<WDFDEVICE> devices;           // prepared and not yet released
    std::vector<NTSTATUS> prepareStatuses;
    int readersFailedCalls = 0;
    // With the driver's file callbacks: right after each cleanup, the files
    // left in the pending-read and notification collections and the device's
    // open count.
    struct AfterCleanup {
        ULONG pendingReadFiles;
        ULONG notificationFiles;
        LONG openFiles;
        bool operator==(const AfterCleanup&) const = default;
    };
    std::vector<AfterCleanup> afterCleanup;
};

Settings& settings();
Recorded& recorded();
// Default settings (answer length 12, a reader, no capture) and an empty record.
void reset();

std::vector<std::vector<UCHAR>> packets();
WDFDEVICE lastDevice();

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace bt
