// The questions the PnP manager asks a device stack about itself, with the
// answers taken apart without trusting them: a string, multi-string or record
// a driver hands back must be a pool block of the right size (a verifier
// finding otherwise) and is freed here once read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/pnp/pnp_types.h"

namespace pnp {

// What a device reports about itself before any driver is loaded for it.
struct DeviceIdentity {
    std::string deviceId;      // "USB\VID_3A9C&PID_B363"
    std::string instancePart;  // "5&1A2B3C&0&1" (or "1", unique only under its parent)
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    DEVICE_CAPABILITIES capabilities{};
    std::optional<ULONG> busNumber;
};

// IRP_MN_QUERY_ID, _DEVICE_TEXT, _CAPABILITIES and _BUS_INFORMATION to the
// stack of `pdo`. A device that does not answer its device ID or instance ID
// is a verifier finding (its bus driver is broken).
DeviceIdentity queryIdentity(PDEVICE_OBJECT pdo);

// IRP_MN_QUERY_DEVICE_RELATIONS of `type` to the stack of `pdo`: the devices
// reported, each with the reference its reporter took (now the caller's), or
// nothing when the stack did not answer.
std::optional<std::vector<PDEVICE_OBJECT>> queryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);

}  // namespace pnp
