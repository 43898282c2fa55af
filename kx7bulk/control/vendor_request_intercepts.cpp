/*
 * Looks at each vendor or class request for two product codes before the pass-through sends it.
 * For code 24, an IN request 2 of exactly two bytes with a buffer is answered from the device's
 * firmware version and marked handled. For code 25, the companion OUT request first notifies the
 * gamepad driver through a replaceable notifier, waits, and is then left unhandled for the
 * pass-through. Every other request returns success without being marked handled.
 */
#include "kx7bulk/control/vendor_request_intercepts.h"

#include <atomic>
#include <cstring>

#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/notifications/companion_notify.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/mdl.h"

namespace kx7bulk {

namespace {

inline constexpr ULONG kFirmwareVersionProduct = 24;
inline constexpr UCHAR kFirmwareVersionRequest = 2;
inline constexpr ULONG kGamepadCompanionProduct = 25;
inline constexpr UCHAR kCompanionRequest = 0xF2;
inline constexpr USHORT kCompanionIndex = 0xD011;

// Kept atomic so that a test's swap and a concurrent notification each see a whole pointer.
std::atomic<PFN_NOTIFY_GAMEPAD_DRIVER> gNotifier{&NotifyGamepadDriver};

NTSTATUS answerFirmwareVersion(WDFDEVICE device, const driverutils::VendorRequestInfo& info, ULONG64* information) {
    ULONG version = 0;
    NTSTATUS status = GetFirmwareVersion(device, 0, &version);
    if (!NT_SUCCESS(status)) return status;
    auto* data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(info.mdl, NormalPagePriority));
    if (data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Only the low 16 bits of the version fit the two-byte answer; for example, 0x00020105 answers
    // 0x0105.
    const USHORT low = USHORT(version);
    std::memcpy(data, &low, sizeof(low));
    *information = sizeof(low);
    return STATUS_SUCCESS;
}

}  // namespace

void SetGamepadNotifier(PFN_NOTIFY_GAMEPAD_DRIVER notifier) { gNotifier = notifier != nullptr ? notifier : &NotifyGamepadDriver; }

NTSTATUS NotifyGamepadDriverIfPresent(WDFDEVICE device, ULONG request) { return gNotifier.load()(device, request); }

NTSTATUS KX7BulkVendorRequestIntercept(WDFDEVICE device, PVOID, const driverutils::VendorRequestInfo& info, PIRP,
                                       BOOLEAN* handled, ULONG64* information) {
    const ULONG product = driverutils::ContextOf(device)->productCode;
    if (product == kFirmwareVersionProduct && info.request == kFirmwareVersionRequest && info.directionIn &&
        info.length == sizeof(USHORT) && info.mdl != nullptr) {
        *handled = TRUE;
        return answerFirmwareVersion(device, info, information);
    }
    if (product == kGamepadCompanionProduct && info.requestType == 0 && info.recipient == 0 &&
        info.request == kCompanionRequest && info.index == kCompanionIndex && !info.directionIn) {
        // The gamepad driver lets go of the device before the companion
        // request reaches it; the request goes whatever it answers. Without
        // the gamepad object there is nobody to tell and nothing to wait for.
        if (IsGamepadObjectOpen(device)) {
            (void)NotifyGamepadDriverIfPresent(device, kGamepadCompanionNotification);
            LARGE_INTEGER pause;
            // A negative interval means relative time in 100 ns units, so 50 ms becomes -500000.
            pause.QuadPart = -10'000LL * kGamepadNotificationPauseMs;
            (void)KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
