#include "driverutils/device_interface.h"

#include "platform/kernel/interlocked.h"
#include "platform/pnp/pnp_api.h"
#include "platform/wdf/device.h"

namespace driverutils {

NTSTATUS RegisterAndEnableGUID(WDFDEVICE device, const GUID* interfaceClass, PUNICODE_STRING symbolicLink,
                               volatile LONG* enabled) {
    if (device == nullptr || interfaceClass == nullptr || symbolicLink == nullptr) return STATUS_INVALID_PARAMETER;
    *symbolicLink = UNICODE_STRING{};
    NTSTATUS status =
        IoRegisterDeviceInterface(WdfDeviceWdmGetPhysicalDevice(device), interfaceClass, nullptr, symbolicLink);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(symbolicLink, TRUE);
    if (NT_SUCCESS(status)) {
        if (enabled != nullptr) InterlockedExchange(enabled, 1);
        return status;
    }
    if (symbolicLink->Buffer != nullptr) RtlFreeUnicodeString(symbolicLink);
    *symbolicLink = UNICODE_STRING{};
    if (enabled != nullptr) InterlockedExchange(enabled, 0);
    return status;
}

NTSTATUS DisableAndFreeInterfaceSymblink(WDFDEVICE, PUNICODE_STRING symbolicLink) {
    if (symbolicLink == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = IoSetDeviceInterfaceState(symbolicLink, FALSE);
    if (symbolicLink->Buffer != nullptr) RtlFreeUnicodeString(symbolicLink);
    *symbolicLink = UNICODE_STRING{};
    return status;
}

}  // namespace driverutils
