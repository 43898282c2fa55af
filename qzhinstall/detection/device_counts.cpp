// Counting device nodes and driver interfaces, and opening HID devices by
// hardware ID, through the device enumeration.
#include <fmt/format.h>

#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/core/trace.h"
#include "platform/kernel/files.h"
#include "platform/win32/hid_api.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/synch_api.h"
#include "qzhinstall/detection/detection_tables.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/service_identity.h"

namespace {

void trace(const std::string& text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "qzHInstall", "{}", text); }

// Closes a device information set on every way out.
class InfoSet {
public:
    explicit InfoSet(HDEVINFO set) : set_(set) {}
    ~InfoSet() {
        if (valid()) SetupDiDestroyDeviceInfoList(set_);
    }
    InfoSet(const InfoSet&) = delete;
    InfoSet& operator=(const InfoSet&) = delete;
    bool valid() const { return set_ != INVALID_DEVICE_INFO_SET && set_ != nullptr; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// The node's hardware IDs (a multi-string); empty when they cannot be read.
std::vector<std::string> hardwareIdsOf(HDEVINFO set, SP_DEVINFO_DATA& info) {
    DWORD needed = 0;
    SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<BYTE> buffer(needed + 2, 0);  // terminated even if the data is not
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, buffer.data(), needed, nullptr)) {
        return {};
    }
    std::vector<std::string> ids;
    for (const char* id = reinterpret_cast<const char*>(buffer.data()); *id != 0; id += std::strlen(id) + 1) {
        ids.emplace_back(id);
    }
    return ids;
}

bool carries(const std::vector<std::string>& ids, const char* hardwareId) {
    for (const std::string& id : ids) {
        if (strcasecmp(id.c_str(), hardwareId) == 0) return true;
    }
    return false;
}

// The path of the set's interface, and its node.
bool interfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, std::string& path, SP_DEVINFO_DATA& node) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
    if (needed < kInterfaceDetailFixedSize) return false;
    std::vector<std::uint64_t> storage((needed + 7) / 8 + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = kInterfaceDetailFixedSize;
    node = SP_DEVINFO_DATA{};
    node.cbSize = sizeof node;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, &node)) return false;
    path = detail->DevicePath;
    return true;
}

// Counts the interfaces of the class, those on nodes that pass `keep`.
template <typename Keep>
BOOL countInterfaces(const GUID& interfaceClass, DWORD* count, Keep keep) {
    if (count == nullptr) return FALSE;
    *count = 0;
    InfoSet set(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) {
        trace(fmt::format("SetupDiGetClassDevs failed: {}", GetLastError()));
        return FALSE;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, i, &data); ++i) {
        std::string path;
        SP_DEVINFO_DATA node{};
        if (!interfaceDetail(set.get(), data, path, node)) continue;
        if (keep(set.get(), node)) ++*count;
    }
    return TRUE;
}

}  // namespace

BOOL DetectInstalledProduct(const GUID& interfaceClass, DWORD* count) {
    return countInterfaces(interfaceClass, count, [](HDEVINFO, SP_DEVINFO_DATA&) { return true; });
}

BOOL DetectInstalledDfuDevices(DWORD* count) {
    // The shared class is registered by other drivers too (the HID filter's
    // raw children, the bus parents, one bulk product): only the interfaces
    // on bootloader nodes say a chip has its driver.
    return countInterfaces(kDriversInterfaceGuid, count, [](HDEVINFO set, SP_DEVINFO_DATA& node) {
        return carries(hardwareIdsOf(set, node), kDfuHardwareId);
    });
}

BOOL DetectAllProducts(const char* hardwareId, DWORD* count) {
    if (count == nullptr || hardwareId == nullptr) return FALSE;
    *count = 0;
    InfoSet set(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES));
    if (!set.valid()) {
        trace(fmt::format("SetupDiGetClassDevs failed: {}", GetLastError()));
        return FALSE;
    }
    SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &node); ++i) {
        for (const std::string& id : hardwareIdsOf(set.get(), node)) {
            if (strcasecmp(id.c_str(), hardwareId) == 0) ++*count;
        }
    }
    return TRUE;
}

HANDLE OpenPresentHIDDeviceByHWPID(const char* hardwareId, DWORD index) {
    if (hardwareId == nullptr) return INVALID_HANDLE_VALUE;
    InfoSet set(SetupDiGetClassDevsA(&kHidInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) {
        trace(fmt::format("SetupDiGetClassDevs failed: {}", GetLastError()));
        return INVALID_HANDLE_VALUE;
    }
    // The index counts matching devices across nodes (a HID collection node
    // has one HID interface), so 0, 1, ... visit every device of the model.
    DWORD matched = 0;
    SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    for (DWORD n = 0; SetupDiEnumDeviceInfo(set.get(), n, &node); ++n) {
        if (!carries(hardwareIdsOf(set.get(), node), hardwareId)) continue;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set.get(), &node, &kHidInterfaceGuid, 0, &data)) continue;
        std::string path;
        SP_DEVINFO_DATA owner{};
        if (!interfaceDetail(set.get(), data, path, owner)) continue;
        HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            trace(fmt::format("{} cannot be opened: {}", path, GetLastError()));
            continue;
        }
        if (matched++ == index) return device;
        CloseHandle(device);
    }
    return INVALID_HANDLE_VALUE;
}
