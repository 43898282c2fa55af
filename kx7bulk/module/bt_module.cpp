#include "kx7bulk/module/bt_module.h"

#include <cstring>

#include "driverutils/device_context.h"
#include "driverutils/usb_control.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"

namespace {

constexpr UCHAR kGetReport = 0x01;
constexpr USHORT kFeatureReportF2 = 0x03F2;  // report type Feature, report ID 0xF2
constexpr ULONG kReportBytes = 64;
constexpr ULONG kTimeoutMs = 500;
// Firmware before this version always carries the module; later firmware
// says in bit 0 of byte 19 that it has none.
constexpr USHORT kFirstVersionWithModuleFlag = 0x0142;

}  // namespace

NTSTATUS DoesDeviceHaveBTModuleAttached(WDFDEVICE Device, BOOLEAN* Present) {
    if (Present == nullptr) return STATUS_INVALID_PARAMETER;
    *Present = FALSE;
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(Device);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    switch (context->productCode) {
        case 18:
            *Present = TRUE;
            return STATUS_SUCCESS;
        case 29:
        case 30:
            break;
        default:
            return STATUS_SUCCESS;
    }
    // Zeroed first: a short report reads zeros, never what was here before.
    UCHAR report[kReportBytes] = {};
    report[0] = 0xF2;
    ULONG transferred = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = driverutils::ControlVendorOrClassRequest(
        Device, URB_FUNCTION_CLASS_INTERFACE, kGetReport, kFeatureReportF2, 0,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, report, nullptr, kReportBytes, &transferred, kTimeoutMs,
        &usbd, FALSE);
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(usbd)) {
        FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kx7bulk::kTraceUsb, "qzhbulk",
                   "module report failed: {:#x} / USB {:#x}", ULONG(status), ULONG(usbd));
        return STATUS_SUCCESS;
    }
    const USHORT version = USHORT(report[6] | (report[7] << 8));
    *Present = version < kFirstVersionWithModuleFlag || (report[19] & 0x01) == 0 ? TRUE : FALSE;
    return STATUS_SUCCESS;
}
