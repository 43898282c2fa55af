/*
 * Reads input reports from one HID handle without blocking the caller. StartPolling starts a
 * thread that sends one ReadFileEx per slot and then sleeps in an alertable wait, where
 * CompletedReadRoutine runs for each finished read: it copies a good report into the first free
 * ring entry, calls the callback and sends that slot's read again. GetBufferedReadData drains the
 * ring from other threads under the same mutex. StopPolling signals the thread, which cancels the
 * reads and waits out each one before it returns. Feature reports go straight through
 * HidD_GetFeature and HidD_SetFeature using a padded local buffer.
 */
#include "qzhinstall/axis_modes/hid_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/hid_api.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/axis_modes/axis_mode_registry.h"

namespace {

// A read that ended this way is not sent again: the request was cancelled
// (the reader stops, the handle closed) or the device is gone.
bool readsEnded(DWORD error) {
    // Any other error, or a success, lets the completion routine send the slot's read again.
    return error == ERROR_OPERATION_ABORTED || error == ERROR_DEVICE_NOT_CONNECTED ||
           error == ERROR_INVALID_HANDLE || error == ERROR_NOT_FOUND;
}

}  // namespace

HIDDevice::HIDDevice() {
    // The static completion routine receives only the OVERLAPPED pointer, so each slot records its
    // owner and index for the routine to find the device and trace the slot.
    for (int i = 0; i < kReadSlots; ++i) {
        slots_[i].index = i;
        slots_[i].owner = this;
    }
}

HIDDevice::~HIDDevice() { UnInitialize(); }

bool HIDDevice::Initialize(HANDLE device, const HIDP_CAPS& caps, const HIDD_ATTRIBUTES& attributes) {
    // Re-initialising first stops any running thread, so slot buffers are never resized while
    // reads into them are out.
    UnInitialize();
    if (device == INVALID_HANDLE_VALUE || device == nullptr) return false;
    device_ = device;
    caps_ = caps;
    attributes_ = attributes;
    for (ReadSlot& slot : slots_) slot.buffer.assign(caps_.InputReportByteLength, 0);
    initialized_ = true;
    return true;
}

void HIDDevice::UnInitialize() {
    StopPolling();
    initialized_ = false;
    CloseDevice();
}

void HIDDevice::CloseDevice() { device_ = INVALID_HANDLE_VALUE; }

bool HIDDevice::StartPolling(ReportCallback callback, void* userData) {
    if (!initialized_) return false;
    StopPolling();
    callback_ = callback;
    userData_ = userData;
    // The started event is manual reset, so it stays signalled once the thread has sent its first
    // reads and the wait below cannot miss it.
    stopEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    startedEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard lk(mutex_);
        // The ring and counters are cleared before the thread exists, so reports from an earlier
        // run are never handed out.
        pending_ = buffered_ = dropped_ = 0;
        stopping_ = false;
        ringFull_.fill(false);
        for (ReadSlot& slot : slots_) {
            slot.active = true;
            slot.issued = false;
        }
    }
    if (stopEvent_ != nullptr && startedEvent_ != nullptr) {
        thread_ = CreateThread(nullptr, 0, &HIDDevice::PollingThread, this, 0, nullptr);
    }
    // If either event failed, thread_ stays null and StopPolling closes whichever event was made.
    if (thread_ == nullptr) {
        StopPolling();
        return false;
    }
    // Returns only after PollingThread has tried every slot's first read; reads that were refused
    // have already marked their slots inactive.
    WaitForSingleObject(startedEvent_, INFINITE);
    return true;
}

void HIDDevice::StopPolling() {
    if (thread_ != nullptr) {
        {
            std::lock_guard lk(mutex_);
            // stopping_ is set before the wake, so a completion routine run during the wait's last
            // round does not send its read again.
            stopping_ = true;
        }
        SetEvent(stopEvent_);
        // The thread is joined before the events are closed, so it never waits on a closed handle.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    for (HANDLE* event : {&stopEvent_, &startedEvent_}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
}

bool HIDDevice::issueRead(ReadSlot& slot) {
    // A refused read marks only this slot inactive; it is not retried and the other slots keep
    // polling.
    if (!ReadFileEx(device_, slot.buffer.data(), DWORD(slot.buffer.size()), &slot.overlapped,
                    &HIDDevice::CompletedReadRoutine)) {
        axisModeTrace(fmt::format("read slot {}: not sent ({})", slot.index, GetLastError()));
        std::lock_guard lk(mutex_);
        slot.active = false;
        return false;
    }
    std::lock_guard lk(mutex_);
    // Completion routines run only in this thread's alertable wait, so the routine for this read
    // cannot run before issued and pending_ are set.
    slot.issued = true;
    ++pending_;
    return true;
}

DWORD HIDDevice::PollingThread(LPVOID parameter) {
    auto* self = static_cast<HIDDevice*>(parameter);
    // The first reads are sent from the polling thread because completion routines are queued to
    // the thread that issued the read.
    for (ReadSlot& slot : self->slots_) self->issueRead(slot);
    SetEvent(self->startedEvent_);
    // Completion routines run here, in this wait.
    while (WaitForSingleObjectEx(self->stopEvent_, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
    }
    // CancelIo cancels I/O issued by the calling thread, which is every read here.
    CancelIo(self->device_);
    // Every read still out ends before its buffer goes away.
    for (ReadSlot& slot : self->slots_) {
        if (!slot.issued) continue;
        DWORD bytes = 0;
        // No alertable wait follows, so these slots' routines never run; each result is waited for
        // and the counters are settled here instead.
        GetOverlappedResult(self->device_, &slot.overlapped, &bytes, TRUE);
        std::lock_guard lk(self->mutex_);
        slot.issued = false;
        slot.active = false;
        --self->pending_;
    }
    return 0;
}

void HIDDevice::CompletedReadRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    // The cast relies on overlapped being the slot's first member.
    auto* slot = reinterpret_cast<ReadSlot*>(overlapped);
    HIDDevice* self = slot->owner;
    // A zero-byte success is not buffered or passed to the callback, but the read is still sent
    // again.
    bool good = error == ERROR_SUCCESS && bytes != 0;
    bool again = false;
    ReportCallback callback = nullptr;
    {
        std::lock_guard lk(self->mutex_);
        --self->pending_;
        // The result is collected: the slot is free for the next read.
        DWORD collected = 0;
        GetOverlappedResult(self->device_, overlapped, &collected, FALSE);
        slot->issued = false;
        if (good) {
            // The report goes to the lowest free entry: with entries 0 and 1 full and 2 free it
            // lands in 2. With all 32 full it is only counted as dropped.
            auto free = std::find(self->ringFull_.begin(), self->ringFull_.end(), false);
            if (free == self->ringFull_.end()) {
                ++self->dropped_;
            } else {
                size_t at = size_t(free - self->ringFull_.begin());
                // A report longer than 128 bytes is cut to 128 in the ring, while the callback
                // still receives every byte the read returned.
                DWORD kept = std::min(bytes, kRingEntryBytes);
                std::memcpy(self->ring_[at].data(), slot->buffer.data(), kept);
                self->ringLength_[at] = kept;
                *free = true;
                ++self->buffered_;
            }
            // The callback is taken under the lock but called after it is released, so the
            // callback can call GetBufferedReadData without locking the non-recursive mutex twice.
            callback = self->callback_;
        }
        again = !self->stopping_ && !readsEnded(error);
        if (!again) slot->active = false;
    }
    if (!good && error != ERROR_SUCCESS) axisModeTrace(fmt::format("read slot {} ended: {}", slot->index, error));
    if (callback != nullptr) callback(slot->buffer.data(), bytes, self->userData_);
    if (again) self->issueRead(*slot);
}

bool HIDDevice::GetBufferedReadData(UCHAR* buffer, DWORD length) {
    if (buffer == nullptr || length < caps_.InputReportByteLength) return false;
    std::lock_guard lk(mutex_);
    // The lowest full entry is taken: with entries 0 and 3 full, entry 0 is returned and freed.
    auto full = std::find(ringFull_.begin(), ringFull_.end(), true);
    if (full == ringFull_.end()) return false;
    size_t at = size_t(full - ringFull_.begin());
    std::memset(buffer, 0, caps_.InputReportByteLength);
    // The copy is the smallest of the stored length, the caller's length and 128 bytes; the rest
    // of the input-report length stays zero.
    std::memcpy(buffer, ring_[at].data(), std::min<DWORD>(ringLength_[at], std::min<DWORD>(length, kRingEntryBytes)));
    *full = false;
    --buffered_;
    return true;
}

bool HIDDevice::GetFeature(UCHAR* buffer, DWORD length) {
    const USHORT full = caps_.FeatureReportByteLength;
    // The requested length must be nonzero and at most the device's feature length, and that
    // length must itself fit the 64-byte buffer.
    if (!initialized_ || buffer == nullptr || length == 0 || length > full || full > kFeatureBufferBytes) return false;
    UCHAR report[kFeatureBufferBytes] = {};
    // Byte 0 carries the report id. For example, length 1 with a 24-byte feature report sends the
    // id plus 23 zeros, reads 24 bytes and copies only byte 0 back.
    std::memcpy(report, buffer, length);
    if (!HidD_GetFeature(device_, report, full)) return false;
    std::memcpy(buffer, report, length);
    return true;
}

bool HIDDevice::SetFeature(const UCHAR* data, DWORD length) {
    const USHORT full = caps_.FeatureReportByteLength;
    if (!initialized_ || data == nullptr || length == 0 || length > full || full > kFeatureBufferBytes) return false;
    UCHAR report[kFeatureBufferBytes] = {};
    std::memcpy(report, data, length);
    // Sent with the device's full feature length, padded with zeros after the caller's bytes.
    return HidD_SetFeature(device_, report, full);
}

// The counters are read under the mutex because completion routines on the polling thread change
// them.
LONG HIDDevice::pendingReads() const {
    std::lock_guard lk(mutex_);
    return pending_;
}

LONG HIDDevice::bufferedReports() const {
    std::lock_guard lk(mutex_);
    return buffered_;
}

LONG HIDDevice::droppedReports() const {
    std::lock_guard lk(mutex_);
    return dropped_;
}
