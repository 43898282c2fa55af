/*
 * Loads the device's driver parameters by walking a fixed table that pairs each registry value
 * name with the DRIVER_PARAMETERS field it fills. ReadDriverParameters checks the device's
 * utilities context and its driver record first. It then asks the registry helper for each name in
 * table order. A failed read leaves that field as the caller set it and is traced at verbose
 * level, never returned.
 */
#include "kx7bulk/device/driver_parameters.h"

#include "driverutils/registry.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/trace.h"

namespace kx7bulk {
namespace {

// One driver parameter: its value name and its field.
struct DRIVER_PARAMETER_VALUE {
    PCWSTR name;
    // A pointer to member: parameters->*field picks the ULONG to overwrite, so adding a parameter
    // takes only a new row in the table and a field in the struct.
    ULONG DRIVER_PARAMETERS::*field;
};

const DRIVER_PARAMETER_VALUE kDriverParameterValues[] = {
    {u"NoUpdateHandshake", &DRIVER_PARAMETERS::noUpdateHandshake},
    {u"SectorSize", &DRIVER_PARAMETERS::sectorSize},
    {u"SerialModeWorkaround", &DRIVER_PARAMETERS::serialModeWorkaround},
    {u"SerialModeWorkaroundTestLimit", &DRIVER_PARAMETERS::serialModeWorkaroundTestLimit},
    {u"SendAllPackets", &DRIVER_PARAMETERS::sendAllPackets},
    {u"FailSectorNoInput", &DRIVER_PARAMETERS::failSectorNoInput},
    {u"TimeoutWaitReadDeviceMemorySpace", &DRIVER_PARAMETERS::timeoutWaitReadDeviceMemorySpace},
    {u"SavePartialAddressDumpRequestsToFile", &DRIVER_PARAMETERS::savePartialAddressDumpRequestsToFile},
    {u"OutputVerboseContReaderCompletionStatusOnWpp",
     &DRIVER_PARAMETERS::outputVerboseContReaderCompletionStatusOnWpp},
    {u"OutputVerboseContReaderSeqDataOnWpp", &DRIVER_PARAMETERS::outputVerboseContReaderSeqDataOnWpp},
    {u"BulkFsDeviceWindexOverride", &DRIVER_PARAMETERS::bulkFsDeviceWindexOverride},
    {u"BulkFsDeviceWvalueOverride", &DRIVER_PARAMETERS::bulkFsDeviceWvalueOverride},
    {u"bulkFsWriteVerboseLogEvents", &DRIVER_PARAMETERS::bulkFsWriteVerboseLogEvents},
    {u"bulkFsReadVerboseLogEvents", &DRIVER_PARAMETERS::bulkFsReadVerboseLogEvents},
    {u"bulkFsWriteRetries", &DRIVER_PARAMETERS::bulkFsWriteRetries},
    {u"bulkFsReadRetries", &DRIVER_PARAMETERS::bulkFsReadRetries},
};

}  // namespace

NTSTATUS ReadDriverParameters(WDFDEVICE device, DRIVER_PARAMETERS* parameters) {
    PUTILS_DEVICE_CONTEXT context = driverutils::ContextOf(device);
    // Checked before any read, so a device without the utilities' driver record fails the whole
    // call with every field unchanged.
    if (parameters == nullptr || context == nullptr || context->driverRecord == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (const DRIVER_PARAMETER_VALUE& value : kDriverParameterValues) {
        // The registry helper writes the field only when the value holds at
        // least four bytes; anything else keeps the default.
        const NTSTATUS status = driverutils::ReadRegGlobalParameterDword(device, value.name, &(parameters->*value.field));
        // A failure is not passed on: the loop goes on with the next name, so one missing value
        // never stops the others from being read.
        if (!NT_SUCCESS(status)) {
            FSIM_TRACE(core::trace::TRACE_LEVEL_VERBOSE, kTracePnp, "kx7bulk", "parameter {} kept: {}",
                       core::toUtf8(value.name), core::statusName(status));
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
