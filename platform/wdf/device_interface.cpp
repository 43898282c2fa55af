// Device interfaces of framework devices: registered for the physical device
// when the driver creates them, enabled by the framework once the device has
// started, and disabled when it stops or goes away.
#include <fmt/format.h>

#include "platform/core/unicode.h"
#include "platform/kernel/verifier.h"
#include "platform/pnp/pnp_api.h"
#include "platform/wdf/device.h"

namespace wdf {

NTSTATUS Device::addInterface(const GUID& guid, PCUNICODE_STRING reference) {
    UNICODE_STRING link{};
    UNICODE_STRING referenceCopy{};
    if (reference != nullptr) referenceCopy = *reference;
    NTSTATUS status =
        IoRegisterDeviceInterface(pdo_, &guid, reference != nullptr ? &referenceCopy : nullptr, &link);
    if (!NT_SUCCESS(status)) return status;
    // The link is copied into an owned string so the returned buffer can be freed at once. Each
    // new entry starts disabled.
    interfaces_.push_back(Interface{guid, std::u16string(core::view(link)), false});
    RtlFreeUnicodeString(&link);
    // An interface created after the start is enabled at once.
    if (stage_ == Stage::Started) enableInterfaces(true);
    return STATUS_SUCCESS;
}

// Changes every entry with this GUID, whatever its reference string. Entries already in the asked
// state are skipped, so asking twice does nothing. The loop stops at the first failing call, and
// entries changed before it stay changed.
NTSTATUS Device::setInterfaceState(const GUID& guid, bool enabled) {
    for (Interface& entry : interfaces_) {
        if (entry.guid != guid || entry.enabled == enabled) continue;
        core::OwnedUnicodeString link(entry.link);
        NTSTATUS status = IoSetDeviceInterfaceState(link.get(), enabled ? TRUE : FALSE);
        if (!NT_SUCCESS(status)) return status;
        entry.enabled = enabled;
    }
    return STATUS_SUCCESS;
}

// Unlike setInterfaceState, a failed call does not stop the loop: that entry keeps its old flag,
// so the next call tries it again.
void Device::enableInterfaces(bool enabled) {
    for (Interface& entry : interfaces_) {
        if (entry.enabled == enabled) continue;
        core::OwnedUnicodeString link(entry.link);
        if (NT_SUCCESS(IoSetDeviceInterfaceState(link.get(), enabled ? TRUE : FALSE))) entry.enabled = enabled;
    }
}

}  // namespace wdf

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    km::verifier::requirePassive("WdfDeviceCreateDeviceInterface");
    if (Device == nullptr || InterfaceClassGUID == nullptr) return STATUS_INVALID_PARAMETER;
    return Device->addInterface(*InterfaceClassGUID, ReferenceString);
}

// The reference string is ignored, so every interface of the GUID changes. The status is dropped
// because this call returns nothing.
void WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID, PCUNICODE_STRING,
                                      BOOLEAN IsInterfaceEnabled) {
    km::verifier::requirePassive("WdfDeviceSetDeviceInterfaceState");
    Device->setInterfaceState(*InterfaceClassGUID, IsInterfaceEnabled != 0);
}
