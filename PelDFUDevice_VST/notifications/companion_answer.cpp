// The answer to the bulk driver's question for the manufacturing serial
// number of the DFU companion on its hub.
#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/identification/product_identification.h"
#include "driverutils/companion_notification.h"
#include "driverutils/device_context.h"
#include "driverutils/usb_topology.h"

namespace peldfu {
namespace {

// Answers the bulk driver's companion notification. The callback takes this device as context, the
// request code in argument1 and the record in argument2. A record passes only when it is well
// formed and addressed to this device's known hub position. It is then answered with a state or
// request error, or with the manufacturing serial after an optional switch of gamepad variant.
// Records that fail those first checks get no status at all.
constexpr USHORT kFirstGamepadVariant = 0xD00E;
constexpr USHORT kSecondVariantAskerA = 0xD00F;
constexpr USHORT kSecondVariantAskerB = 0xD00D;

void answer(driverutils::COMPANION_NOTIFICATION_RECORD* record, NTSTATUS status) {
    DFU_TRACE(core::trace::TRACE_LEVEL_INFORMATION, kTraceIdentification, "companion question answered 0x{:08X}",
              static_cast<ULONG>(status));
    driverutils::SetCompanionNotificationStatus(record, status);
}

bool topologyKnown(const USB_TOPOLOGY_ADDRESS& address) {
    // An all-zero topology address means this device never learned where it sits.
    const auto* bytes = reinterpret_cast<const UCHAR*>(&address);
    for (size_t i = 0; i < sizeof(address); ++i) {
        if (bytes[i] != 0) return true;
    }
    return false;
}

}  // namespace

void StmDfu32ClassDriverCallbackRoutine(PVOID context, PVOID argument1, PVOID argument2) {
    // The request code travels as the pointer value itself.
    const ULONG64 request = ULONG64(reinterpret_cast<ULONG_PTR>(argument1));
    auto device = static_cast<WDFDEVICE>(context);
    auto* record = static_cast<driverutils::COMPANION_NOTIFICATION_RECORD*>(argument2);
    if (device == nullptr || record == nullptr) return;
    PFDO_DATA data = DfuDataOf(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    if (data == nullptr || utils == nullptr || !driverutils::IsCompanionNotificationWellFormed(record)) return;

    // The address first: a record meant for another device is left alone
    // whatever this device's state, and a device that does not know where
    // it is answers nothing.
    if (!topologyKnown(utils->topologyAddress) ||
        !driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(device, &record->topologyAddress,
                                                                     &utils->topologyAddress)) {
        return;
    }
    // prepared is cleared by release, and present by surprise removal or by a failed suspend
    // probe.
    if (!DfuFlagSet(&data->prepared) || !DfuFlagSet(&data->present)) {
        answer(record, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    if (request != driverutils::kCompanionRequestManufacturingSerial &&
        request != driverutils::kCompanionRequestDfuManufacturingSerial) {
        answer(record, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    // Only a 0xD00E application asked by the maker's 0xD00F or 0xD00D companion is switched, and
    // the switch happens before the serial is read out.
    if (data->identity.appProductId == kFirstGamepadVariant && record->companionVendorId == kMakerVendorId &&
        (record->companionProductId == kSecondVariantAskerA || record->companionProductId == kSecondVariantAskerB)) {
        SwitchToSecondGamepadVariant(data);
    }
    // The output pointer is optional; success is answered without it.
    if (record->serialNumberOutput != nullptr) *record->serialNumberOutput = data->identity.manufacturingSerial;
    answer(record, STATUS_SUCCESS);
}

}  // namespace peldfu
