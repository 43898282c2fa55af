/*
 * Builds device information sets as snapshots of the Plug and Play manager's present nodes and
 * interfaces, and hands out each heap-allocated set itself as its HDEVINFO. Every other call first
 * checks the handle against liveSets, so it is refused once SetupDiDestroyDeviceInfoList has
 * deleted the set. The Reserved field of SP_DEVINFO_DATA carries a node's index into the set's
 * nodes, and the Reserved field of SP_DEVICE_INTERFACE_DATA carries an interface's index into its
 * interfaces. The enumeration calls write these indexes, and the detail and property calls read
 * them back. Sets hold copies, so later changes to the tree do not show in a set already made.
 */
#include "platform/win32/setupapi.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/app/win32_error.h"
#include "platform/kernel/registry_types.h"
#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

// A copy of the node fields the property queries answer from, taken when the set is made.
struct NodeEntry {
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string service;
};

// One interface in a set; `path` is the user-mode link that SetupDiGetDeviceInterfaceDetailA
// copies out.
struct InterfaceEntry {
    GUID classGuid{};
    std::string path;
    DWORD node = 0;  // index into the set's nodes
};

struct DeviceInfoSet {
    std::vector<NodeEntry> nodes;
    std::vector<InterfaceEntry> interfaces;
};

// The sets alive, so a stale or made-up handle is refused.
std::mutex setsMutex;
// The pointer itself is the handle, and membership here is the only test of validity; it is read
// and changed under setsMutex.
std::set<DeviceInfoSet*> liveSets;

// Yields null for any handle not currently in liveSets, including INVALID_DEVICE_INFO_SET and a
// set already destroyed.
DeviceInfoSet* lookup(HDEVINFO handle) {
    std::lock_guard lk(setsMutex);
    auto* set = static_cast<DeviceInfoSet*>(handle);
    return liveSets.count(set) ? set : nullptr;
}

// A node counts as present in every state except SurpriseRemoved; both kinds of set skip nodes
// that are not present.
bool present(const pnp::NodeInfo& node) { return node.state != pnp::NodeState::SurpriseRemoved; }

NodeEntry entryOf(const pnp::NodeInfo& node) {
    return NodeEntry{node.instanceId, node.hardwareIds, node.compatibleIds, node.description, node.service};
}

// Sets the last error and returns FALSE, so each failure path is a single return.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR, HWND, DWORD flags) {
    win32::System& system = win32::System::current();
    // A failure injected for this call is answered before any argument is checked, so it takes
    // precedence over ERROR_INVALID_PARAMETER.
    if (auto injected = system.takeInjectedFailure("SetupDiGetClassDevsA")) {
        SetLastError(*injected);
        return INVALID_DEVICE_INFO_SET;
    }
    const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    // Interface mode needs a class GUID; plain mode needs either a class GUID or DIGCF_ALLCLASSES.
    if ((interfaces && classGuid == nullptr) || (!interfaces && classGuid == nullptr && !(flags & DIGCF_ALLCLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_DEVICE_INFO_SET;
    }
    pnp::Manager& manager = system.machine().pnp();
    auto set = std::make_unique<DeviceInfoSet>();
    if (interfaces) {
        for (const pnp::InterfaceInfo& info : manager.interfaces().list(*classGuid)) {
            std::optional<pnp::NodeInfo> node = manager.node(info.instanceId);
            if (!node || !present(*node)) continue;
            // The linear search adds each node only once, so a node with several interfaces of the
            // class shares one index: interfaces A and B on node X and C on node Y give nodes [X,
            // Y] with node indexes 0, 0, 1.
            DWORD index = 0;
            while (index < set->nodes.size() && set->nodes[index].instanceId != node->instanceId) ++index;
            if (index == set->nodes.size()) set->nodes.push_back(entryOf(*node));
            set->interfaces.push_back(InterfaceEntry{info.classGuid, info.userLink, index});
        }
    } else {
        for (const std::string& id : manager.instanceIds()) {
            std::optional<pnp::NodeInfo> node = manager.node(id);
            // A node with no parent is the tree's root and is left out.
            if (!node || node->parentId.empty() || !present(*node)) continue;  // not the tree's root
            set->nodes.push_back(entryOf(*node));
        }
    }
    // The set is registered only once it is fully built; release then hands ownership to the
    // caller until it is destroyed.
    std::lock_guard lk(setsMutex);
    liveSets.insert(set.get());
    return set.release();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    std::lock_guard lk(setsMutex);
    auto* set = static_cast<DeviceInfoSet*>(handle);
    // Erasing under the lock means a second destroy of the same handle fails with
    // ERROR_INVALID_HANDLE instead of deleting again.
    if (liveSets.erase(set) == 0) return fail(ERROR_INVALID_HANDLE);
    delete set;
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA info) {
    DeviceInfoSet* set = lookup(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (index >= set->nodes.size()) return fail(ERROR_NO_MORE_ITEMS);
    info->ClassGuid = GUID{};
    // DevInst is the index plus one, so it is never 0, and Reserved keeps the index for later
    // calls: index 2 gives DevInst 3 and Reserved 2.
    info->DevInst = index + 1;
    info->Reserved = index;
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA info, const GUID* classGuid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
    DeviceInfoSet* set = lookup(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (classGuid == nullptr || interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    // A node cookie that points past the set's nodes is refused.
    if (info != nullptr && info->Reserved >= set->nodes.size()) return fail(ERROR_INVALID_PARAMETER);
    DWORD seen = 0;
    for (std::size_t i = 0; i < set->interfaces.size(); ++i) {
        const InterfaceEntry& entry = set->interfaces[i];
        if (!(entry.classGuid == *classGuid)) continue;
        if (info != nullptr && entry.node != info->Reserved) continue;
        // `seen` counts only matching entries, so `index` is relative to the filtered list: with
        // entries [G1 on node 0, G2 on node 0, G1 on node 1], index 1 for G1 selects entry 2.
        if (seen++ != index) continue;
        interfaceData->InterfaceClassGuid = entry.classGuid;
        interfaceData->Flags = SPINT_ACTIVE;
        // Reserved gets the position in the whole interface list (2 in that example), not the
        // filtered index.
        interfaceData->Reserved = i;
        return TRUE;
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA info) {
    DeviceInfoSet* set = lookup(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (interfaceData == nullptr || interfaceData->Reserved >= set->interfaces.size()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const InterfaceEntry& entry = set->interfaces[interfaceData->Reserved];
    // The fixed part up to DevicePath, then the path and its terminating NUL: with DevicePath at
    // offset 4 and a 20-character path, 25 bytes.
    const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + entry.path.size() + 1);
    // The size is written before the buffer check, so the first of the two calls learns it.
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    // cbSize is checked only once the buffer is large enough, so a sizing call with a null detail
    // does not need it.
    if (detail->cbSize != kInterfaceDetailFixedSize) return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, entry.path.c_str(), entry.path.size() + 1);
    // Fills `info` with the interface's node the same way SetupDiEnumDeviceInfo does, so a
    // property query can follow.
    if (info != nullptr) {
        if (info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
        info->ClassGuid = GUID{};
        info->DevInst = entry.node + 1;
        info->Reserved = entry.node;
    }
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA info, DWORD property, LPDWORD regType,
                                       BYTE* buffer, DWORD size, LPDWORD requiredSize) {
    DeviceInfoSet* set = lookup(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA) || info->Reserved >= set->nodes.size()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const NodeEntry& node = set->nodes[info->Reserved];
    std::string data;
    DWORD type = REG_SZ;
    // Each string is followed by a NUL, then one final NUL is added: {"A", "BC"} gives
    // "A\0BC\0\0", 6 bytes; an empty list gives a single NUL.
    auto multi = [&](const std::vector<std::string>& strings) {
        for (const std::string& s : strings) data += s + '\0';
        data += '\0';
        type = REG_MULTI_SZ;
    };
    switch (property) {
        case SPDRP_HARDWAREID: multi(node.hardwareIds); break;
        case SPDRP_COMPATIBLEIDS:
            // A node without compatible IDs, or without a service, is treated as lacking the
            // property.
            if (node.compatibleIds.empty()) return fail(ERROR_INVALID_DATA);
            multi(node.compatibleIds);
            break;
        case SPDRP_DEVICEDESC: data = node.description + '\0'; break;
        case SPDRP_SERVICE:
            if (node.service.empty()) return fail(ERROR_INVALID_DATA);
            data = node.service + '\0';
            break;
        default: return fail(ERROR_INVALID_DATA);
    }
    // This check runs after the switch, so an empty hardware-ID list fails instead of answering
    // the lone NUL.
    if (node.hardwareIds.empty() && property == SPDRP_HARDWAREID) return fail(ERROR_INVALID_DATA);
    if (regType != nullptr) *regType = type;
    // The size in bytes, terminators included, is reported even when the buffer then turns out too
    // small.
    if (requiredSize != nullptr) *requiredSize = DWORD(data.size());
    if (buffer == nullptr || size < data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, data.data(), data.size());
    return TRUE;
}
