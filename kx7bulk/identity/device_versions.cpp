/*
 * Reads the bootloader and firmware versions of the main processor, and of any extra processors,
 * into a DEVICE_VERSIONS record; the main bootloader version is also kept in the FDO data.
 */
#include "kx7bulk/identity/device_versions.h"

#include <algorithm>

#include "kx7bulk/commands/device_information.h"

using namespace kx7bulk;

NTSTATUS kx7utils_GetDeviceVersions(WDFDEVICE device, DEVICE_VERSIONS* versions) {
    PFDO_DATA fdo = FdoGetData(device);
    USHORT bootloader = 0;
    NTSTATUS status = GetBootloaderVersion(device, 0, &bootloader);
    if (!NT_SUCCESS(status)) return status;
    versions->bootloaderVersion = bootloader;
    // The FDO copy is stored before the firmware read, so it stays even when that read fails.
    fdo->bootloaderVersion = bootloader;
    ULONG firmware = 0;
    status = GetFirmwareVersion(device, 0, &firmware);
    if (!NT_SUCCESS(status)) return status;
    versions->firmwareVersion = firmware;

    const ULONG extra = fdo->commands.extraMcuCount;
    if (extra == 0) return STATUS_SUCCESS;
    versions->mcu[0].bootloaderVersion = bootloader;
    versions->mcu[0].firmwareVersion = firmware;
    // Entry n is processor n; the array ends at entry 9.
    const ULONG last = std::min<ULONG>(extra, kMcuEntries - 1);
    for (ULONG n = 1; n <= last; ++n) {
        MCU_VERSION_ENTRY& entry = versions->mcu[n];
        // Only entries whose valid flags are already set are read; the others keep what the record
        // held. For example, extraMcuCount 12 reads processors 1 to 9.
        if (entry.bootloaderValid) {
            USHORT value = 0;
            status = GetBootloaderVersion(device, UCHAR(n), &value);
            if (!NT_SUCCESS(status)) return status;
            entry.bootloaderVersion = value;
        }
        if (entry.firmwareValid) {
            ULONG value = 0;
            status = GetFirmwareVersion(device, UCHAR(n), &value);
            if (!NT_SUCCESS(status)) return status;
            entry.firmwareVersion = value;
        }
    }
    return STATUS_SUCCESS;
}
