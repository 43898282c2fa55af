// Erasing a section of the application's emulated EEPROM.
#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/alternate_setting.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/memory/memory_access.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "PelDFUDevice_VST/protocol/dfu_recovery.h"
#include "driverutils/kernel_mutex_hold.h"

namespace peldfu {

// Erases one emulated-EEPROM section: section 0 is one page at the section-0 base, section 1 uses
// its own base and length, and any other section is STATUS_INVALID_PARAMETER. Before any request
// it needs a nonzero base and length, the DFU descriptors, the EEPROM flag, a serial byte count of
// 1 to 8 and a length that is a whole number of transfer-size steps. Holding the device-operation
// mutex, it selects the internal-flash setting and erases at base + step × transferSize; a failed
// DfuSetIdle or erase stops the loop and is returned. Example: length 2048 with transfer size 1024
// erases at base and at base + 1024.
NTSTATUS ST32DFUEraseEEPROMSectionInDeviceMemorySpace(WDFDEVICE device, ULONG section) {
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const DEVICE_CAPS2& caps = data->caps;
    ULONG base;
    ULONG length;
    if (section == 0) {
        base = caps.eepromBase;
        length = caps.eepromPageSize;
    } else if (section == 1) {
        base = caps.eeprom1Base;
        length = caps.eeprom1Length;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (base == 0 || length == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (!HasDfuDescriptors(device)) return STATUS_INVALID_DEVICE_STATE;
    if (caps.eepromPresent.asUlong == 0 || caps.serialByteCount < 1 || caps.serialByteCount > 8) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG transferSize = DfuTransferSize(device);
    if (transferSize == 0 || length % transferSize != 0) return STATUS_INVALID_DEVICE_STATE;

    driverutils::KernelMutexHold hold(&data->deviceOperationMutex);
    const ULONGLONG started = DfuNowMs();
    NTSTATUS status = SetAlternateSetting(device, caps.alternateSettings[kSegmentInternalFlash - 1]);
    if (!NT_SUCCESS(status)) return status;
    (void)DfuSetIdle(device);
    for (ULONG step = 0; step < length / transferSize; ++step) {
        const ULONG address = base + step * transferSize;
        status = DfuSetIdle(device);
        if (!NT_SUCCESS(status)) break;
        (void)ST32DfuSetAddressPointer(device, address);
        status = ST32DfuEraseSector(device, address, 0);
        if (!NT_SUCCESS(status)) break;
    }
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceMemoryReads, "section {} erase 0x{:08X} in {} ms", section,
              static_cast<ULONG>(status), DfuNowMs() - started);
    return status;
}

}  // namespace peldfu
