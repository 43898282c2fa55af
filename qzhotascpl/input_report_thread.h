// The input-report reader of the button box (0x0412): a thread of the
// process that reads the collection's input reports and keeps whether the
// device's virtual buttons are on (report 1, bits 1 and 2 of byte 14 both
// set). It looks at its stop event every 10 ms and is joined when stopped.
#pragma once

#include <atomic>
#include <string>

#include "platform/win32/types.h"

class InputReportThread {
public:
    InputReportThread() = default;
    ~InputReportThread() { Stop(); }
    InputReportThread(const InputReportThread&) = delete;
    InputReportThread& operator=(const InputReportThread&) = delete;

    bool Start(const std::u16string& path);
    // Sets the stop event and waits for the thread's end.
    void Stop();
    bool running() const { return thread_ != nullptr; }
    bool virtualButtons() const { return virtualButtons_.load(); }

private:
    static DWORD body(LPVOID self);
    void run();

    std::string path_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    std::atomic<bool> virtualButtons_{false};
};
