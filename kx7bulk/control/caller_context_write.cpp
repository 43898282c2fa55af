#include "kx7bulk/control/caller_context_write.h"

#include <cstring>

#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_flags.h"
#include "kx7bulk/sector/sector_storage.h"
#include "kx7bulk/update/sector_write.h"
#include "kx7bulk/update/tx_flash_view.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/user_memory.h"
#include "platform/wdf/request.h"

namespace kx7bulk {

namespace {

using namespace control;

bool isBlockWrite(const WDF_REQUEST_PARAMETERS& parameters) {
    if (parameters.Type != WdfRequestTypeDeviceControl) return false;
    const ULONG code = parameters.Parameters.DeviceIoControl.IoControlCode;
    return code == kIoctlWriteBlocks || code == kIoctlWriteBlocksAlias;
}

// The caller's data, copied and padded to whole blocks.
class CallerBlocks {
public:
    ~CallerBlocks() {
        if (copy_ != nullptr) ExFreePoolWithTag(copy_, kBlockWriteTag);
    }
    NTSTATUS take(const void* userData, ULONG length, ULONG paddedLength, bool fillPad, bool caller32Bit) {
        copy_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, paddedLength, kBlockWriteTag));
        if (copy_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(copy_ + length, fillPad ? 0xFF : 0x00, paddedLength - length);
        PUCHAR to = copy_;
        return km::guarded([&] {
            ProbeForRead(userData, length, caller32Bit ? 4 : 8);
            km::copyFromUser(to, userData, length);
        });
    }
    const UCHAR* data() const { return copy_; }

private:
    PUCHAR copy_ = nullptr;
};

// The write itself, on a device that accepts I/O; *written is the output.
NTSTATUS writeBlocks(WDFDEVICE device, WDFREQUEST request, const BLOCK_WRITE_INPUT& input, PULONG written) {
    PFDO_DATA fdo = FdoGetData(device);
    const bool caller32Bit = IoIs32bitProcess(WdfRequestWdmGetIrp(request)) != FALSE;
    // A 32-bit caller's pointer is its low half; what follows it is padding.
    const ULONG64 pointer = caller32Bit ? ULONG64(ULONG(input.data)) : input.data;
    if (pointer == 0 || input.length == 0) return STATUS_INVALID_PARAMETER;

    const EXTENDED_DEVICE_CAPS* extended = fdo->caps.extendedCaps;
    if (extended == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const TX_FLASH_VIEW view = FlashViewFor(fdo, 0);
    // A product without a usable block size has nothing to write with, and
    // the padding below would divide by zero.
    const ULONG64 block = view.flashBlockSize;
    if (block == 0 || block > kSectorDataBytes) return STATUS_INVALID_DEVICE_STATE;
    const bool strict = extended->byte87 == 1;
    ULONG64 padded = input.length;
    if (padded % block != 0) {
        if (strict && extended->bulkFsService == 0) return STATUS_INVALID_PARAMETER;
        padded += block - padded % block;
    }
    // The range in 64 bits before anything is allocated: nothing wraps and
    // no caller makes the driver allocate more than the flash holds.
    const ULONG64 end = ULONG64(view.flashEndAddress) + 1 + view.upperRegionSize;
    if (ULONG64(input.startAddress) + padded > end) return STATUS_INVALID_PARAMETER;
    if (extended->bulkFsService != 0 && strict && input.startAddress % block != 0) return STATUS_INVALID_PARAMETER;

    CallerBlocks blocks;
    NTSTATUS status = blocks.take(reinterpret_cast<const void*>(static_cast<ULONG_PTR>(pointer)), input.length,
                                  ULONG(padded), !strict, caller32Bit);
    if (!NT_SUCCESS(status)) return status;
    if (extended->bulkFsService == 0)
        return WriteBulkSectionData(device, 0, input.startAddress, blocks.data(), ULONG(padded), written);
    // The sector storage: each block one sector, numbered by its address.
    *written = 0;
    for (ULONG64 done = 0; done < padded; done += block) {
        ULONG sent = 0;
        const ULONG sectorNumber = ULONG((input.startAddress + done) / block);
        status = WriteDirectSector(device, sectorNumber, blocks.data() + done, ULONG(block), &sent);
        *written += sent;
        if (!NT_SUCCESS(status)) return status;
        if (sent != block) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void serveBlockWrite(WDFDEVICE device, WDFREQUEST request) {
    PVOID inputBuffer = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(BLOCK_WRITE_INPUT), &inputBuffer, nullptr);
    if (!NT_SUCCESS(status))
        status = WdfRequestRetrieveInputBuffer(request, kBlockWriteShortInput, &inputBuffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // The input and output share one buffer: read the input before the
    // output is written.
    BLOCK_WRITE_INPUT input{};
    std::memcpy(&input, inputBuffer, kBlockWriteShortInput);
    PVOID output = nullptr;
    status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &output, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    PFDO_DATA fdo = FdoGetData(device);
    // Outside the power-managed queues: only a prepared device that accepts
    // I/O is touched, and release waits for this write to end.
    if (!BeginDeviceIo(fdo)) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    ULONG written = 0;
    status = writeBlocks(device, request, input, &written);
    EndDeviceIo(fdo);
    std::memcpy(output, &written, sizeof(written));
    WdfRequestCompleteWithInformation(request, status, sizeof(ULONG));
}

}  // namespace

void KX7BulkEvtDeviceIoInCallerContext(WDFDEVICE device, WDFREQUEST request) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    if (isBlockWrite(parameters)) {
        serveBlockWrite(device, request);
        return;
    }
    const NTSTATUS status = WdfDeviceEnqueueRequest(device, request);
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
}

}  // namespace kx7bulk
