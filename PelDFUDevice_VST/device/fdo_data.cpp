#include "PelDFUDevice_VST/device/fdo_data.h"

namespace peldfu {

void InitializeDfuFdoData(PFDO_DATA data) {
    data->busyWaitIterations = kDefaultBusyWaitIterations;
    static constexpr UCHAR kAlternates[kSegmentCount] = {0, 2, 1, 3};
    for (ULONG i = 0; i < kSegmentCount; ++i) data->segmentAlternateSetting[i] = kAlternates[i];
    KeInitializeMutex(&data->dfuOwnershipMutex, 0);
    KeInitializeMutex(&data->deviceOperationMutex, 0);
    KeInitializeMutex(&data->optionByteMutex, 0);
}

}  // namespace peldfu
