// The lab's persisted machine: one versioned JSON file ("state.json") in the
// state folder with the registry, the plugged devices (product, serial,
// port, versions), what changed in their memory and the sectors a sector-
// storage device keeps, plus the event log of earlier runs. Memory runs and
// sectors longer than kInlineMemoryBytes go to binary files in the folder's
// "memory" subfolder, named in the JSON.
//
// Reading never trusts the file: a damaged, foreign or newer file is a
// StateFileError that names the file and what is wrong, and nothing is
// written over it. Writing is atomic: new binary files first, then the JSON
// renamed over the old one, then the binary files it no longer names go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/types.h"

namespace lab {

inline constexpr const char* kStateFormat = "fsim-lab-state";
inline constexpr int kStateVersion = 1;
inline constexpr const char* kStateFileName = "state.json";
inline constexpr const char* kMemoryFolderName = "memory";
// Longer memory runs are kept as binary files rather than hex in the JSON.
inline constexpr std::size_t kInlineMemoryBytes = 256;
// The event log keeps this many of the newest entries.
inline constexpr std::size_t kMaxSavedEvents = 1000;
// Root ports of each host controller the lab's machine has.
inline constexpr USHORT kRootPorts = 8;
// Host controllers the lab may give its machine (the first is the default).
inline constexpr unsigned kMaxControllers = 4;
// The most ports a hub the lab plugs may have.
inline constexpr USHORT kMaxHubPorts = 15;
// Hubs in a row below a root port, as the bus allows.
inline constexpr std::size_t kMaxHubTiers = 5;
// The most processors a device's memory is kept for (the capability
// record's processor entries).
inline constexpr UCHAR kMaxProcessors = 10;

class StateFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a device or hub is plugged: its host controller, the ports of the
// hubs on the way from the root hub and its port on the last of them.
struct Placement {
    unsigned controller = 1;      // from 1, as `devices` shows it
    std::vector<USHORT> hubPath;  // empty: a root port
    USHORT port = 0;
    // The ports from the root hub down to this one ("3.1.4").
    std::vector<USHORT> ports() const;
    std::string text() const;
    auto operator<=>(const Placement&) const = default;
};

// A hub the lab plugged (`plug hub[:PORTS]`, or one it added itself).
struct HubRecord {
    unsigned id = 0;  // numbered with the devices
    Placement placement;
    USHORT ports = 0;
    bool operator==(const HubRecord&) const = default;
};

// A run of device memory that differs from a freshly made device.
struct MemorySpan {
    UCHAR processor = 0;
    ULONG address = 0;
    std::vector<UCHAR> bytes;
    bool operator==(const MemorySpan&) const = default;
};

// A sector a sector-storage device keeps, up to its last non-zero byte (the
// rest of the sector is zeros).
struct SavedSector {
    USHORT number = 0;
    std::vector<UCHAR> bytes;
    bool operator==(const SavedSector&) const = default;
};

// Which driver a device is plugged for: the bulk driver's controllers, the
// HID controllers under the HID stack with the HID filter, the DFU chips, or
// the composite flight controllers under the flight-sim bus driver.
enum class DeviceKind { Bulk, Hid, Dfu, Fsim };
const char* toString(DeviceKind kind);

// What a HID controller answers that a person can change (the serial and ID
// byte a serial-number write sets, the wheel type a wheel base is told).
struct SavedHidState {
    std::uint64_t serial = 0;
    UCHAR idByte = 0;
    UCHAR flags = 0;
    USHORT w1 = 0, w4 = 0, w6 = 0;  // the identification report's version words
    USHORT v1 = 0, v2 = 0;          // a wheel base's version answer
    std::optional<UCHAR> wheelType;
    std::optional<UCHAR> axisMode;  // a controller with an axis mode: its switch
    bool operator==(const SavedHidState&) const = default;
};

// The application an ST bootloader chip was left by when a controller
// rebooted into it: the chip is made for that application each run.
struct SavedDfuApplication {
    USHORT vendorId = 0;
    USHORT productId = 0;
    USHORT revision = 0;
    bool operator==(const SavedDfuApplication&) const = default;
};

struct DeviceRecord {
    unsigned id = 0;  // the lab's name for the device, unique in the state
    // The bulk driver's product code, or for a HID controller the HID
    // filter's (its own numbering).
    ULONG productCode = 0;
    USHORT productId = 0;
    ULONG serial = 0;
    // Older files have only "port", a root port of the first controller.
    Placement placement;
    USHORT bootloaderVersion = 0;
    USHORT firmwareVersion = 0;
    std::vector<MemorySpan> memory;
    std::vector<SavedSector> sectors;  // only a device with the sector storage has any
    // Runs of the display module's serial flash (processor 0), only on a
    // device with a module.
    std::vector<MemorySpan> moduleFlash;
    // An ST bootloader chip plugged as this DFU product (devices/dfuse_products.h);
    // empty for a controller. Its "memory" holds what differs from the
    // product's chip (processor 0 the flash, 1 the option bytes, 2 the
    // one-time-programmable area).
    std::string dfuProduct;
    // A chip a controller rebooted into ("dfuApplication", only then).
    std::optional<SavedDfuApplication> dfuApplication = std::nullopt;
    DeviceKind kind = DeviceKind::Bulk;  // "kind" may be absent in older files: bulk
    USHORT revision = 0;  // a HID controller's bcdDevice (the wheel rims share a product ID)
    std::optional<SavedHidState> hid = std::nullopt;  // a HID controller's, and only its
    // A composite flight controller's quadrant connectors that have a
    // quadrant connected (1, 2; a sidestick has connector 1 only), ascending.
    std::vector<UCHAR> quadrants = {};
    bool operator==(const DeviceRecord&) const = default;
};

// One event-log entry of an earlier run, as it was rendered then.
struct SavedEvent {
    unsigned run = 0;
    std::string command;
    std::int64_t timeNs = 0;  // virtual time within its run
    std::string source;
    ULONG messageId = 0;
    std::string text;
    bool operator==(const SavedEvent&) const = default;
};

// An entry as the state file and the lab's JSON output give it.
nlohmann::json toJson(const SavedEvent& event);

struct LabState {
    unsigned runs = 0;  // runs that saved the state
    unsigned nextDeviceId = 1;
    std::string registryJson;  // the registry's own JSON; empty before the first save
    std::vector<DeviceRecord> devices;
    std::vector<HubRecord> hubs;  // parents before the hubs plugged into them
    std::vector<SavedEvent> events;
    bool operator==(const LabState&) const = default;
};

// The state kept in `folder`; nothing when the folder or its state file does
// not exist yet. Throws StateFileError for a file that cannot be read or is
// not a state file this lab writes.
std::optional<LabState> readState(const std::filesystem::path& folder);

// Writes `state` into `folder` (created when missing). Throws
// StateFileError when it cannot; the earlier state then stays whole.
void writeState(const std::filesystem::path& folder, const LabState& state);

}  // namespace lab
