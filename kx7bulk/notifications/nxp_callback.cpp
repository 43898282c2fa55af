#include "kx7bulk/notifications/nxp_callback.h"

#include "driverutils/companion_notification.h"
#include "driverutils/device_context.h"
#include "driverutils/usb_topology.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/device/trace_flags.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/core/trace.h"
#include "platform/kernel/irql.h"

namespace kx7bulk {

namespace {

inline constexpr USHORT kCompanionRequestIndex = 0xD011;

void answer(driverutils::COMPANION_NOTIFICATION_RECORD* record, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceNotifications, "qzhbulk",
               "companion notification answered {:#x}", ULONG(status));
    driverutils::SetCompanionNotificationStatus(record, status);
}

}  // namespace

void NxpBulkDriverCallbackRoutine(PVOID context, PVOID argument1, PVOID argument2) {
    // The notifier passes the request code as the first argument; that is
    // what is answered (the record's copy of it is not consulted).
    const ULONG64 request = ULONG64(reinterpret_cast<ULONG_PTR>(argument1));
    auto device = static_cast<WDFDEVICE>(context);
    auto* record = static_cast<driverutils::COMPANION_NOTIFICATION_RECORD*>(argument2);
    if (device == nullptr || record == nullptr) return;
    PFDO_DATA fdo = FdoGetData(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    if (fdo == nullptr || utils == nullptr) return;
    if (!driverutils::IsCompanionNotificationWellFormed(record)) return;

    // The topology first: a device that is stopping must not write its
    // state into a record meant for another device.
    if (!driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(device, &record->topologyAddress,
                                                                     &utils->topologyAddress)) {
        return;
    }
    if (!FdoFlagSet(fdo, FDO_FLAG_HARDWARE_PREPARED) || !FdoFlagSet(fdo, FDO_FLAG_DEVICE_REACHABLE)) {
        answer(record, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    if (request != driverutils::kCompanionRequestVendorF2) {
        answer(record, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        answer(record, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    // Counted as I/O in progress, so that a release waits for the request
    // before it takes the device down.
    if (!BeginDeviceIo(fdo)) {
        answer(record, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    const NTSTATUS status = FirmwareSendVendorRequest(device, 0, kVendorCompanionRequest, 0, kCompanionRequestIndex,
                                                      kVendorTimeoutMs, nullptr, 0);
    EndDeviceIo(fdo);
    answer(record, status);
}

}  // namespace kx7bulk
