/*
 * Sets up the DFU device context when a device is added and restores its identity before each
 * identification. InitializeDfuFdoData writes the defaults, initialises the three mutexes and the
 * device-ID store, then calls ResetDfuIdentity. The store must be initialised before that reset
 * takes its lock. Slot 2's settings are written after the reset, which clears only slots 0 and 1.
 */
#include "PelDFUDevice_VST/device/fdo_data.h"

#include <cstring>

namespace peldfu {

void InitializeDfuFdoData(PFDO_DATA data) {
    data->busyWaitIterations = kDefaultBusyWaitIterations;
    // Segment i uses alternate setting kAlternates[i], so segment 2 maps to setting 2 and segment
    // 3 maps to setting 1.
    static constexpr UCHAR kAlternates[kSegmentCount] = {0, 2, 1, 3};
    for (ULONG i = 0; i < kSegmentCount; ++i) data->segmentAlternateSetting[i] = kAlternates[i];
    KeInitializeMutex(&data->dfuOwnershipMutex, 0);
    KeInitializeMutex(&data->deviceOperationMutex, 0);
    KeInitializeMutex(&data->optionByteMutex, 0);
    driverutils::InitializeDeviceIdStore(&data->deviceId);
    ResetDfuIdentity(data);
    data->mapFromOtpPid = kNoIdentityMapping;
    data->mapToOtpPid = kNoIdentityMapping;
    data->mapFromOtpVid = kNoIdentityMapping;
    data->mapToOtpVid = kNoIdentityMapping;
    // Both 32-bit halves get the same value as kNoIdentityMapping.
    data->stringSerial = (ULONG64{0x0BADF00D} << 32) | 0x0BADF00D;
    data->interfaceSlot[kSharedInterfaceSlot].registerWanted = TRUE;
    data->interfaceSlot[kSharedInterfaceSlot].guid = kSharedDfuInterfaceGuid;
}

void ResetDfuIdentity(PFDO_DATA data) {
    DFU_PRODUCT_IDENTITY& identity = data->identity;
    identity = DFU_PRODUCT_IDENTITY{};
    identity.productCode = kBootloaderProductCode;
    identity.optionByteSelector = kNoOptionByteSelector;
    // All ones until the identification reads the serial.
    identity.manufacturingSerial = ~ULONG64{0};
    for (ULONG slot = 0; slot < kSharedInterfaceSlot; ++slot) {
        data->interfaceSlot[slot].registerWanted = FALSE;
        data->interfaceSlot[slot].guid = GUID{};
    }
    // The lock is held to the end of the function, so the valid flag, the record and its signature
    // change together.
    driverutils::DeviceIdLock hold(&data->deviceId);
    data->deviceId.valid = 0;
    std::memset(&data->deviceId.record, 0, sizeof(data->deviceId.record));
    data->deviceId.record.signature = driverutils::kDeviceIdSignature;
}

}  // namespace peldfu
