// Interfaces a device exports to the drivers above it
// (WdfDeviceAddQueryInterface): the framework answers IRP_MN_QUERY_INTERFACE
// for the interface's GUID with a copy of the interface the driver gave,
// lets the driver's callback change the copy, and then references it
// through its own InterfaceReference, as the caller will dereference it.
#pragma once

#include <memory>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/irp.h"
#include "platform/wdf/types.h"

using PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST = NTSTATUS (*)(WDFDEVICE Device, const GUID* InterfaceType,
                                                                    PINTERFACE ExposedInterface,
                                                                    PVOID ExposedInterfaceSpecificData);

struct WDF_QUERY_INTERFACE_CONFIG {
    ULONG Size;
    PINTERFACE Interface;
    const GUID* InterfaceType;
    BOOLEAN SendQueryToParentStack;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest;
    BOOLEAN ImportInterface;
};
using PWDF_QUERY_INTERFACE_CONFIG = WDF_QUERY_INTERFACE_CONFIG*;

inline void WDF_QUERY_INTERFACE_CONFIG_INIT(PWDF_QUERY_INTERFACE_CONFIG config, PINTERFACE interface,
                                            const GUID* interfaceType,
                                            PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback) {
    *config = WDF_QUERY_INTERFACE_CONFIG{};
    config->Size = sizeof(WDF_QUERY_INTERFACE_CONFIG);
    config->Interface = interface;
    config->InterfaceType = interfaceType;
    config->EvtDeviceProcessQueryInterfaceRequest = callback;
}

namespace wdf {

// One exported interface: its GUID, a copy of the driver's interface.
struct ExportedInterface {
    GUID type;
    std::vector<UCHAR> bytes;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback;
};

// The answer of `device` to a query interface IRP for one of its exported
// interfaces; false when it exports none of that GUID (the IRP is the
// caller's to finish then).
bool answerQueryInterface(WDFDEVICE device, const std::vector<ExportedInterface>& exported, PIRP irp,
                          NTSTATUS& status);

}  // namespace wdf

// STATUS_INVALID_PARAMETER without an interface or GUID, or with an
// interface smaller than its header.
NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig);
