/*
 * Answers a query-interface IRP from a device's list of exported interfaces, and records new
 * entries in that list. answerQueryInterface walks the list in order and uses the first entry
 * whose GUID matches. It copies the stored bytes into the caller's buffer, lets the driver's
 * callback adjust that copy, and on success takes a reference through the copy's
 * InterfaceReference. WdfDeviceAddQueryInterface snapshots the driver's interface at its current
 * Size, so later changes the driver makes to its own structure are not seen.
 */
#include "platform/wdf/query_interface.h"

#include <cstring>

#include "platform/wdf/device.h"

namespace wdf {

// Returns true whenever a matching GUID is found, with status set; returns false and leaves status
// untouched when there is no GUID or no match.
bool answerQueryInterface(WDFDEVICE device, const std::vector<ExportedInterface>& exported, PIRP irp,
                          NTSTATUS& status) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& query = stack->Parameters.QueryInterface;
    if (query.InterfaceType == nullptr) return false;
    for (const ExportedInterface& entry : exported) {
        if (entry.type != *query.InterfaceType) continue;
        // The caller's buffer must hold the whole copy: a 40-byte stored interface queried with
        // Size 32 gives STATUS_INVALID_PARAMETER.
        if (query.Interface == nullptr || query.Size < entry.bytes.size()) {
            status = STATUS_INVALID_PARAMETER;
            return true;
        }
        std::memcpy(query.Interface, entry.bytes.data(), entry.bytes.size());
        status = STATUS_SUCCESS;
        if (entry.callback != nullptr) {
            status = entry.callback(device, query.InterfaceType, query.Interface, query.InterfaceSpecificData);
        }
        // References the interface only on success, and through the copy's InterfaceReference,
        // which the callback may have replaced.
        if (NT_SUCCESS(status) && query.Interface->InterfaceReference != nullptr) {
            query.Interface->InterfaceReference(query.Interface->Context);
        }
        return true;
    }
    return false;
}

}  // namespace wdf

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig) {
    // At least the INTERFACE header is required, because its Size, Context and InterfaceReference
    // are read back when the query is answered.
    if (Device == nullptr || InterfaceConfig == nullptr || InterfaceConfig->Interface == nullptr ||
        InterfaceConfig->InterfaceType == nullptr || InterfaceConfig->Interface->Size < sizeof(INTERFACE)) {
        return STATUS_INVALID_PARAMETER;
    }
    wdf::ExportedInterface entry;
    entry.type = *InterfaceConfig->InterfaceType;
    const auto* bytes = reinterpret_cast<const UCHAR*>(InterfaceConfig->Interface);
    entry.bytes.assign(bytes, bytes + InterfaceConfig->Interface->Size);
    entry.callback = InterfaceConfig->EvtDeviceProcessQueryInterfaceRequest;
    Device->addExportedInterface(std::move(entry));
    return STATUS_SUCCESS;
}
