// HIDDevice: the overlapped input-report reader of one open HID collection.
// Its polling thread keeps 32 reads in flight (ReadFileEx) and runs their
// completion routines in its alertable wait: each good report goes into a
// ring of 32 and to the report callback, and the read is sent again. The
// device handle is the caller's: the reader never closes it.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "platform/hid/hid_types.h"
#include "platform/win32/file_api.h"
#include "platform/win32/types.h"

class HIDDevice {
public:
    static constexpr int kReadSlots = 32;
    static constexpr int kRingEntries = 32;
    static constexpr DWORD kRingEntryBytes = 128;
    // The feature-report buffer: longer feature reports are refused.
    static constexpr USHORT kFeatureBufferBytes = 64;

    using ReportCallback = void (*)(const UCHAR* report, DWORD length, void* userData);

    HIDDevice();
    ~HIDDevice();
    HIDDevice(const HIDDevice&) = delete;
    HIDDevice& operator=(const HIDDevice&) = delete;

    bool Initialize(HANDLE device, const HIDP_CAPS& caps, const HIDD_ATTRIBUTES& attributes);
    // Starts the polling thread and returns once its reads are out.
    bool StartPolling(ReportCallback callback, void* userData);
    void StopPolling();
    // The oldest buffered report (lowest ring entry) into `buffer`, which must
    // hold an input report; false when the ring is empty.
    bool GetBufferedReadData(UCHAR* buffer, DWORD length);
    // Feature reports of at most the feature-report length, sent or read with
    // the full length (zero-padded); GetFeature copies back `length` bytes.
    bool GetFeature(UCHAR* buffer, DWORD length);
    bool SetFeature(const UCHAR* data, DWORD length);
    // Forgets the handle (it is not closed).
    void CloseDevice();
    void UnInitialize();

    const HIDP_CAPS& caps() const { return caps_; }
    const HIDD_ATTRIBUTES& attributes() const { return attributes_; }
    LONG pendingReads() const;
    LONG bufferedReports() const;
    // Reports dropped because the ring was full.
    LONG droppedReports() const;

private:
    struct ReadSlot {
        OVERLAPPED overlapped{};  // first: the routine finds its slot from it
        int index = 0;
        HIDDevice* owner = nullptr;
        bool active = false;
        bool issued = false;  // a read went out whose result was not collected
        std::vector<UCHAR> buffer;
    };

    static DWORD PollingThread(LPVOID self);
    static void CompletedReadRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
    bool issueRead(ReadSlot& slot);

    HANDLE device_ = INVALID_HANDLE_VALUE;
    HIDD_ATTRIBUTES attributes_{};
    HIDP_CAPS caps_{};
    bool initialized_ = false;
    ReportCallback callback_ = nullptr;
    void* userData_ = nullptr;

    mutable std::mutex mutex_;  // the ring, the counters, the stopping flag
    HANDLE stopEvent_ = nullptr;     // auto reset
    HANDLE startedEvent_ = nullptr;  // manual reset
    HANDLE thread_ = nullptr;
    LONG pending_ = 0;
    LONG buffered_ = 0;
    LONG dropped_ = 0;
    bool stopping_ = false;
    std::array<ReadSlot, kReadSlots> slots_;
    std::array<std::array<UCHAR, kRingEntryBytes>, kRingEntries> ring_{};
    std::array<DWORD, kRingEntries> ringLength_{};
    std::array<bool, kRingEntries> ringFull_{};
};
