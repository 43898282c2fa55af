// The manufacturing serial number in the application's emulated EEPROM.
#include <algorithm>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/dfuse/bootloader_commands.h"
#include "PelDFUDevice_VST/dfuse/poll_wait.h"
#include "PelDFUDevice_VST/dfuse/segments.h"
#include "PelDFUDevice_VST/memory/eeprom_records.h"
#include "PelDFUDevice_VST/memory/memory_access.h"
#include "PelDFUDevice_VST/memory/memory_readers.h"
#include "PelDFUDevice_VST/protocol/dfu_requests.h"
#include "driverutils/kernel_mutex_hold.h"
#include "platform/kernel/pool_api.h"

namespace peldfu {
namespace {

// Reads the manufacturing serial from one emulated-EEPROM page. After its checks it positions the
// chip at the page under the internal-flash setting and uploads the page once, in transfer-size
// blocks, into a non-paged buffer. It then looks up every serial byte in that copy, using the
// record format that the application identity selects. The device-operation mutex is held from
// positioning to the end, and the buffer is freed on every path after its allocation.
constexpr USHORT kFormat1Product = 0xD00E;
constexpr ULONG kLastFormat1Firmware = 0x030A;
// Format 1 always assembles 8 bytes; version 2 assembles serialByteCount of them.
constexpr ULONG kSerialBytes = 8;

// Looks the serial bytes and the ID byte up in a page read whole.
void lookUpSerial(const DEVICE_CAPS2& caps, bool format1, const UCHAR* page, ULONG pageSize, ULONG64* serial,
                  BOOLEAN wantIdByte, PUCHAR idByte) {
    // The serial bytes come from IDs first onward and the ID byte from ID first − 1. Lookup
    // statuses are ignored, so an ID that is not found contributes the fill byte.
    const ULONG first = caps.serialFirstId;
    const UCHAR fill = caps.eepromFillByte;
    ULONG64 value = 0;
    if (format1) {
        for (ULONG j = 0; j < kSerialBytes; ++j) {
            UCHAR byte;
            (void)ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(page, pageSize, pageSize, fill,
                                                                           static_cast<UCHAR>(first + j), &byte);
            // Byte j lands at bits 8j: IDs holding 0x11 then 0x22 give 0x2211.
            value |= ULONG64{byte} << (8 * j);
        }
        if (wantIdByte && idByte != nullptr) {
            (void)ST32DFUReadByteFromRawEEPROMDataVersionHelperFormat1Byte(page, pageSize, pageSize, fill,
                                                                           static_cast<UCHAR>(first - 1), idByte);
        }
    } else {
        UCHAR record[kEepromRecordBytes];
        // serialByteCount is 1 to 8 here, as checked by the caller, so the high bytes that are not
        // read stay 0.
        for (ULONG j = 0; j < caps.serialByteCount; ++j) {
            UCHAR byte;
            (void)ST32DFUReadOneByteFromRawEEPROMDataVersion2(page, pageSize, pageSize, fill,
                                                              static_cast<USHORT>(first + j), &byte, record);
            value |= ULONG64{byte} << (8 * j);
        }
        if (wantIdByte && idByte != nullptr) {
            (void)ST32DFUReadOneByteFromRawEEPROMDataVersion2(page, pageSize, pageSize, fill,
                                                              static_cast<USHORT>(first - 1), idByte, record);
        }
    }
    *serial = value;
}

}  // namespace

// firstId only appears in the trace; the lookups use the capability record's first ID.
NTSTATUS ST32DFUReadManuSerialNumberInDeviceMemorySpace(WDFDEVICE device, ULONG pageAddress, ULONG firstId,
                                                        ULONG64* serial, BOOLEAN wantIdByte, PUCHAR idByte) {
    *serial = 0;
    if (idByte != nullptr) *idByte = 0;
    PFDO_DATA data = DfuDataOf(device);
    if (data == nullptr || !HasDfuDescriptors(device)) return STATUS_INVALID_DEVICE_STATE;
    const DEVICE_CAPS2& caps = data->caps;
    if (caps.eepromPresent.asUlong == 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (caps.serialByteCount < 1 || caps.serialByteCount > kSerialBytes) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG transferSize = DfuTransferSize(device);
    const ULONG pageSize = caps.eepromPageSize;
    if (transferSize == 0 || pageSize == 0 || pageSize % transferSize != 0) return STATUS_INVALID_DEVICE_STATE;
    // Keeps the highest block number, block count − 1 plus kDfuSeFirstMemoryBlock, within a
    // USHORT.
    if (pageSize / transferSize > 0xFFFFu - kDfuSeFirstMemoryBlock) return STATUS_INVALID_DEVICE_STATE;

    driverutils::KernelMutexHold hold(&data->deviceOperationMutex);
    const ULONGLONG started = DfuNowMs();
    NTSTATUS status = PositionAt(device, caps.alternateSettings[kSegmentInternalFlash - 1], pageAddress);
    if (!NT_SUCCESS(status)) return status;
    auto* page = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, pageSize, MakeTag("dtha")));
    if (page == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed first, so a short upload leaves zeros in the part that was not received.
    std::fill(page, page + pageSize, UCHAR{0});
    // The page is read once, in transfer-size blocks, and every ID is looked
    // up in the copy.
    for (ULONG block = 0; block < pageSize / transferSize && NT_SUCCESS(status); ++block) {
        ULONG received = 0;
        status = DfuUpload(device, page + block * transferSize, transferSize,
                           static_cast<USHORT>(block + kDfuSeFirstMemoryBlock), &received);
    }
    if (NT_SUCCESS(status)) {
        // Format 1 applies only to product 0xD00E up to firmware 0x030A: firmware 0x030A uses it,
        // 0x030B does not.
        const bool format1 = data->identity.appProductId == kFormat1Product &&
                             caps.firmwareVersion <= kLastFormat1Firmware;
        // The outputs are set only when every block was uploaded.
        lookUpSerial(caps, format1, page, pageSize, serial, wantIdByte, idByte);
    }
    ExFreePoolWithTag(page, MakeTag("dtha"));
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceMemoryReads,
              "serial read at 0x{:08X} (first ID {}) 0x{:08X}: 0x{:016X} in {} ms", pageAddress, firstId,
              static_cast<ULONG>(status), *serial, DfuNowMs() - started);
    return status;
}

}  // namespace peldfu
