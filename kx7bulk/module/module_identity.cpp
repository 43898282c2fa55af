/*
 * Reads the module's data store once at detection and copies two tagged values from it into the
 * device's records. It works only when the device has a display module and module caps. A read
 * request carries the module's link values and retry settings. The whole store is read into an
 * image, which must be exactly the module's store size. Tag 100 then sets the module firmware
 * version and tag 1 the device address; a missing tag is only traced and leaves the old value. The
 * image is freed on every path after the read.
 */
#include "kx7bulk/module/module_identity.h"

#include <cstring>

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/module/nvds_common.h"
#include "kx7bulk/module/nvds_tagged.h"
#include "kx7bulk/module/nvds_transfers.h"

namespace kx7bulk {
namespace {

using namespace nvds;

constexpr UCHAR kFirmwareVersionTag = 100;  // its first two data bytes
constexpr UCHAR kDeviceAddressTag = 1;      // its first six data bytes
constexpr ULONG kDeviceAddressBytes = 6;

}  // namespace

void ReadModuleIdentityAtDetection(WDFDEVICE device) {
    PFDO_DATA fdo = FdoGetData(device);
    // With the display-module flag at 0, nothing is read even when caps exist.
    BT_MODULE_CAPS* module = fdo->caps.btDisplayModule != 0 ? fdo->caps.btModuleCaps : nullptr;
    if (module == nullptr) return;
    auto* request = static_cast<NVDS_READ_REQUEST*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NVDS_READ_REQUEST), kDetectionRequestTag));
    if (request == nullptr) {
        NVDS_TRACE("module identity: no request");
        return;
    }
    std::memset(request, 0, sizeof(*request));
    request->clockSelector = module->clockSelector;
    request->initialBaud = module->initialBaud;
    request->targetBaud = module->targetBaud;
    // Five read attempts, 100 ms apart.
    request->readAttempts = 5;
    request->readRetryDelayMs = 100;

    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    const NTSTATUS status =
        BTDisplayQNReadNVDSWithRetryDelays(device, *request, FALSE, FALSE, &image, module->storeSize, &length, &code);
    ExFreePoolWithTag(request, kDetectionRequestTag);
    // Any one failure leaves every record unchanged: the status, the module code, a missing image,
    // or a length other than the store size.
    if (!NT_SUCCESS(status) || code != kResultSuccess || image == nullptr || length != module->storeSize) {
        NVDS_TRACE("module identity: store not read {:#x}, module code {:#x}, {} bytes", ULONG(status), code, length);
        FreeNvdsImage(image);
        return;
    }

    NVDS_TAG_READ_REQUEST lookup{};
    ULONG copied = 0;
    lookup.tag = kFirmwareVersionTag;
    // Zeroed so the bytes past what is copied stay 0 before the low 16 bits are kept.
    ULONG version = 0;
    (void)BTDisplayQNReadTaggedDataFromNVDSFile(device, image, length, lookup, reinterpret_cast<PUCHAR>(&version),
                                                sizeof(version), &copied, &code);
    // Only the module code decides, and the tagged read's status is ignored.
    if (code == kResultSuccess) {
        module->moduleFirmwareVersion = version & 0xFFFF;
    } else {
        NVDS_TRACE("module identity: no firmware version, module code {:#x}", code);
    }

    lookup.tag = kDeviceAddressTag;
    UCHAR address[sizeof(fdo->caps.moduleDeviceAddress)] = {};
    (void)BTDisplayQNReadTaggedDataFromNVDSFile(device, image, length, lookup, address, sizeof(address), &copied,
                                                &code);
    if (code == kResultSuccess) {
        // Bytes past the sixth are cleared, so the record holds six address bytes and zeros.
        std::memset(address + kDeviceAddressBytes, 0, sizeof(address) - kDeviceAddressBytes);
        std::memcpy(fdo->caps.moduleDeviceAddress, address, sizeof(address));
    } else {
        NVDS_TRACE("module identity: no device address, module code {:#x}", code);
    }
    FreeNvdsImage(image);
}

}  // namespace kx7bulk
