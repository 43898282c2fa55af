/*
 * Runs a thread that opens the HID path by itself, keeps one overlapped 64-byte read pending and
 * updates an atomic flag from each completed report 1. Start first stops any earlier thread. It
 * then creates the manual-reset stop event before the thread, because run polls that event. Stop
 * and the destructor set the event and join, so run never outlives the object it reads.
 */
#include "qzhotascpl/input_report_thread.h"

#include <chrono>
#include <optional>

#include "platform/app/pending_io.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

bool InputReportThread::Start(const std::u16string& path) {
    Stop();
    path_.clear();
    for (char16_t c : path) path_.push_back(char(c));
    // Manual reset: once set, the event stays signalled, so every later poll in run sees it.
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr) return false;
    thread_ = CreateThread(nullptr, 0, &InputReportThread::body, this, 0, nullptr);
    // If the thread cannot start, the event is closed too, so running() stays false and Stop has
    // nothing left to do.
    if (thread_ == nullptr) {
        CloseHandle(stop_);
        stop_ = nullptr;
        return false;
    }
    return true;
}

void InputReportThread::Stop() {
    if (thread_ != nullptr) {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (stop_ != nullptr) {
        CloseHandle(stop_);
        stop_ = nullptr;
    }
}

DWORD InputReportThread::body(LPVOID self) {
    static_cast<InputReportThread*>(self)->run();
    return 0;
}

void InputReportThread::run() {
    app::Process& io = win32::Process::current()->io();
    app::OpenResult opened = io.createFile(path_);
    if (!opened.ok()) return;
    constexpr ULONG kLength = 64;
    app::UserBuffer buffer = io.allocate(kLength);
    std::optional<app::PendingIo> read;
    while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
        if (!read) read.emplace(io.readFileOverlapped(opened.handle, buffer.address, kLength));
        // The wait is bounded at 10 ms so the stop event is polled even when no report arrives. An
        // unfinished read is kept across loops rather than issued again.
        std::optional<app::IoResult> done = read->waitFor(std::chrono::milliseconds(10));
        if (!done) continue;
        read.reset();
        if (!done->ok()) break;  // the device is gone
        const size_t length = std::min<size_t>(done->information, buffer.bytes.size());
        // At least 15 bytes are needed to read byte 14. Example: 0x07 & 0x06 is 0x06, so the flag
        // is true; 0x04 gives false.
        if (length >= 15 && buffer.bytes[0] == 0x01) virtualButtons_ = (buffer.bytes[14] & 0x06) == 0x06;
    }
    // A read still pending at stop is cancelled and awaited before the handle is closed and the
    // buffer unmapped, so nothing completes into unmapped memory.
    if (read && !read->done()) {
        read->cancel();
        read->wait();
    }
    io.closeHandle(opened.handle);
    io.memory().unmap(buffer.address);
}
