/*
 * Formats each lifecycle entry's insertion as narrow printf text, widens it into a fixed wide
 * buffer, and hands it to the driverutils event writer from either the device or the driver
 * object. The step-result entries of the device and the driver share one format, and no entry
 * names an IRP.
 */
#include "kx7bulk/lifecycle/lifecycle_events.h"

#include <cstdio>

#include "driverutils/event_log.h"

namespace kx7bulk {

namespace {

// The event writer may cut the string in its buffer, so every entry gets a
// scratch copy of its own.
struct Insertion {
    WCHAR text[96] = {};

    template <typename... Args>
    explicit Insertion(const char* format, Args... args) {
        char narrow[96];
        // snprintf returns the length the full text would have had, which can exceed the buffer,
        // and returns a negative value on error, which leaves the text empty.
        const int length = std::snprintf(narrow, sizeof narrow, format, args...);
        // The copy stops at 95 characters, so the last WCHAR keeps the zero from the initializer.
        // Each byte becomes one WCHAR of the same value.
        for (int i = 0; i < length && i < int(sizeof narrow) - 1; ++i) text[i] = WCHAR(UCHAR(narrow[i]));
    }
};

constexpr const char* kStepResult = "Code:%lu status:%lx";

// The entries name no IRP: their major function code is 0.
constexpr UCHAR kNoMajorFunction = 0;

}  // namespace

void LogStepResult(PDEVICE_OBJECT device, ULONG messageId, ULONG step, NTSTATUS status) {
    // The status goes through ULONG first: a failure such as 0xC0000001 then prints as c0000001,
    // rather than being sign-extended where unsigned long is 64 bits wide.
    Insertion insertion(kStepResult, static_cast<unsigned long>(step), static_cast<unsigned long>(ULONG(status)));
    driverutils::kx7utils_LogEvent(device, messageId, insertion.text, kNoMajorFunction);
}

void LogDriverStepResult(PDRIVER_OBJECT driver, ULONG messageId, ULONG step, NTSTATUS status) {
    Insertion insertion(kStepResult, static_cast<unsigned long>(step), static_cast<unsigned long>(ULONG(status)));
    driverutils::kx7utils_LogEventDriver(driver, messageId, insertion.text, kNoMajorFunction);
}

void LogAddProductCode(PDEVICE_OBJECT device, ULONG productCode) {
    Insertion insertion("%lu", static_cast<unsigned long>(productCode));
    driverutils::kx7utils_LogEvent(device, kEventAddProductCode, insertion.text, kNoMajorFunction);
}

void LogProductIdMismatch(PDEVICE_OBJECT device, ULONG initialCode, ULONG descriptorCode, USHORT vendorId,
                          USHORT productId) {
    Insertion insertion("Initial:%lu, DeviceDesc:%lu descVid:%x, DescPid:%x", static_cast<unsigned long>(initialCode),
                        static_cast<unsigned long>(descriptorCode), unsigned(vendorId), unsigned(productId));
    driverutils::kx7utils_LogEvent(device, kEventProductIdMismatch, insertion.text, kNoMajorFunction);
}

}  // namespace kx7bulk
