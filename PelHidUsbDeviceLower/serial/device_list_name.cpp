/*
 * Changes the device-list entry for the three wheel-rim product codes by writing a fixed
 * DeviceDesc into the device's instance key. The code reaches the instance key indirectly: it
 * opens the device's hardware key, reads its full registry path and drops the last path component.
 * Each failure along the way is traced as a warning and swallowed, so callers always see success.
 */
#include "PelHidUsbDeviceLower/serial/device_list_name.h"

#include <string>

#include "PelHidUsbDeviceLower/device/trace_flags.h"
#include "PelHidUsbDeviceLower/identity/product_names.h"
#include "driverutils/instance_string.h"
#include "platform/core/trace.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/object_attributes.h"
#include "platform/kernel/registry_api.h"
#include "platform/pnp/pnp_api.h"

namespace pelhid {

namespace {

void trace(std::string_view what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, kTraceComponent, "device-list name: {}: {:#x}", what,
               ULONG(status));
}

bool isRim(ULONG productCode) { return productCode == 30 || productCode == 31 || productCode == 34; }

}  // namespace

NTSTATUS AdjustDeviceManagerNameIfNecessary(PDEVICE_EXTENSION extension) {
    if (!isRim(extension->productCode)) return STATUS_SUCCESS;
    HANDLE deviceKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(extension->physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE, &deviceKey);
    if (!NT_SUCCESS(status)) {
        trace("device key not opened", status);
        return STATUS_SUCCESS;
    }
    std::optional<std::u16string> name = driverutils::KeyFullName(deviceKey);
    // The hardware-key handle is closed as soon as its name is known, so none of the early returns
    // below leaves it open.
    ZwClose(deviceKey);
    if (!name) {
        trace("device key has no name", STATUS_UNSUCCESSFUL);
        return STATUS_SUCCESS;
    }
    // The hardware key's parent is the device's instance key.
    const std::size_t cut = name->rfind(u'\\');
    // A cut at index 0 would leave an empty parent path, so a name whose only backslash leads it
    // is refused, just like a name with no backslash at all.
    if (cut == std::u16string::npos || cut == 0) {
        trace("device key name has no parent", STATUS_UNSUCCESSFUL);
        return STATUS_SUCCESS;
    }
    // For a path A\B\C the parent kept is A\B.
    core::OwnedUnicodeString parent(name->substr(0, cut));
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the current process's handle table, whatever
    // thread this runs on.
    InitializeObjectAttributes(&attributes, parent.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE instanceKey = nullptr;
    status = ZwOpenKey(&instanceKey, KEY_WRITE, &attributes);
    if (!NT_SUCCESS(status)) {
        trace("instance key not opened", status);
        return STATUS_SUCCESS;
    }
    core::OwnedUnicodeString valueName(std::u16string(u"DeviceDesc"));
    std::u16string text(kRimProductName);
    // The byte count includes the terminating null that std::u16string::data() provides, as REG_SZ
    // expects; a 10-character name writes 22 bytes.
    status = ZwSetValueKey(instanceKey, valueName.get(), 0, REG_SZ, text.data(),
                           ULONG((text.size() + 1) * sizeof(WCHAR)));
    if (!NT_SUCCESS(status)) trace("DeviceDesc not set", status);
    ZwClose(instanceKey);
    return STATUS_SUCCESS;
}

}  // namespace pelhid
