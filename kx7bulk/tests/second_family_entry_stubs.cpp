// Stand-ins for the second family's update and erase, linked into the tests
// only while the driver has none (kx7bulk/tests/CMakeLists.txt checks):
// they refuse without touching the device, so the dispatch can be tested.
#include "kx7bulk/update_tx.h"

namespace kx7bulk {

#ifdef FSIM_STUB_UPDATE_TX
NTSTATUS UpdateDeviceFirmwareTX(WDFDEVICE, const UPDATE_REQUEST*, ULONG, PULONG result) {
    *result = 0x40000F;
    return STATUS_NOT_IMPLEMENTED;
}
#endif

#ifdef FSIM_STUB_STELLARIS_ERASE
NTSTATUS EraseUpperFlashMemorySpaceStellaris(WDFDEVICE, BOOLEAN, PULONG result) {
    *result = 0x40000F;
    return STATUS_NOT_IMPLEMENTED;
}
#endif

}  // namespace kx7bulk
