/*
 * Loads and saves the lab's persistent state: one JSON file in a folder, plus a memory subfolder
 * of binary files that hold the larger byte blocks. Reading goes through Reader, whose accessors
 * check each field's type and range and throw StateFileError naming the field's path. parseState
 * reads the devices, then the hubs, then checks that their placements form a consistent tree, then
 * reads the events. Writing serializes the same records and stores long byte blocks in new files
 * that carry a per-save random token and an FNV-1a checksum. It parses the result back before
 * committing, replaces the JSON through a temporary file and a rename, and only then deletes
 * memory files the new state no longer names.
 */
#include "tools/lab/state_file.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <span>
#include <system_error>

#include "tools/lab/hex_text.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reading: every access checks the type and the range, and an error names
// the field by its path in the file ("devices[1].serial").
class Reader {
public:
    // file_ is used only as the prefix of error messages.
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Every failure becomes "file: where: what", e.g. "…: devices[1].serial: expected a number
    // from 0". Because it is noreturn, callers carry on as if the check held.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw StateFileError(fmt::format("{}: {}: {}", file_, where, what));
    }

    // Also fails when the container is not an object, so callers can pass any JSON value without
    // testing its type first.
    const json& member(const json& object, const std::string& where, const char* key) const {
        if (!object.is_object()) fail(where, "expected an object");
        auto it = object.find(key);
        if (it == object.end()) fail(where, fmt::format("\"{}\" is missing", key));
        return *it;
    }

    // Accepts an unsigned integer, or a signed one that is not negative; floating-point values,
    // strings and booleans fail. max is inclusive, and callers narrow the result to a smaller type
    // only after this bound, so their casts never wrap.
    std::uint64_t number(const json& object, const std::string& where, const char* key, std::uint64_t max) const {
        const json& value = member(object, where, key);
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
            fail(where + "." + key, "expected a number from 0");
        }
        const std::uint64_t n = value.get<std::uint64_t>();
        if (n > max) fail(where + "." + key, fmt::format("{} is above the largest allowed, {}", n, max));
        return n;
    }

    // Unlike number, negative integers pass here; floating-point values still fail.
    std::int64_t signedNumber(const json& object, const std::string& where, const char* key) const {
        const json& value = member(object, where, key);
        if (!value.is_number_integer()) fail(where + "." + key, "expected a whole number");
        return value.get<std::int64_t>();
    }

    std::string text(const json& object, const std::string& where, const char* key) const {
        const json& value = member(object, where, key);
        if (!value.is_string()) fail(where + "." + key, "expected a string");
        return value.get<std::string>();
    }

    // Returns the array itself; each caller checks the element types.
    const json& array(const json& object, const std::string& where, const char* key) const {
        const json& value = member(object, where, key);
        if (!value.is_array()) fail(where + "." + key, "expected an array");
        return value;
    }

private:
    std::string file_;
};

// The checksum a memory file's entry carries ("fnv1a64", 16 hexadecimal
// digits): FNV-1a over its bytes. A file changed or damaged since it was
// written is then refused rather than taken as the device's flash. States
// written before the checksum have none and are read as they are.
constexpr const char* kChecksumKey = "fnv1a64";

// Uses the 64-bit FNV-1a offset basis and prime. The result is 16 lowercase, zero-padded hex
// digits, and readBytes compares it as a plain string, so the same digits written in upper case
// are refused.
std::string checksumOf(std::span<const UCHAR> bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (UCHAR b : bytes) {
        hash ^= b;
        hash *= 0x100000001B3ull;
    }
    return fmt::format("{:016x}", hash);
}

// A memory file name as this lab writes it: no folder part, nothing that
// could lead out of the memory folder.
bool isPlainBinaryName(const std::string& name) {
    // The name must be 5 to 100 characters long with a ".bin" suffix, so "a.bin" is the shortest
    // accepted; a leading dot is refused.
    if (name.size() < 5 || name.size() > 100 || !name.ends_with(".bin") || name.front() == '.') return false;
    // Only ASCII letters, digits, '-', '_' and '.' are allowed, so slashes, backslashes and drive
    // colons cannot appear.
    for (char c : name) {
        const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        if (!good) return false;
    }
    // "x..bin" passes the character test but is refused here, so no parent step can be formed.
    return name.find("..") == std::string::npos;
}

std::vector<UCHAR> readBinary(const Reader& reader, const fs::path& file, const std::string& where,
                              std::uint64_t length) {
    std::error_code error;
    // The size is checked through the file system before any read, so a file of the wrong length
    // is refused without loading it.
    const auto size = fs::file_size(file, error);
    if (error) reader.fail(where, fmt::format("its memory file {} cannot be read: {}", file.string(), error.message()));
    if (size != length) {
        reader.fail(where, fmt::format("its memory file {} holds {} bytes, not the {} the state names", file.string(),
                                       size, length));
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<UCHAR> bytes(std::istreambuf_iterator<char>(in), {});
    // eof is the normal end of the iterator loop; any other failure state means the read broke
    // off.
    if (!in.good() && !in.eof()) reader.fail(where, fmt::format("its memory file {} cannot be read", file.string()));
    // Checked against the earlier size, this catches a file that shrank or grew between the two
    // looks.
    if (bytes.size() != length) reader.fail(where, fmt::format("its memory file {} changed while read", file.string()));
    return bytes;
}

// The bytes of a memory run or a sector: "hex" in the JSON, or a binary
// file with its "length".
std::vector<UCHAR> readBytes(const Reader& reader, const fs::path& folder, const json& value,
                             const std::string& where) {
    // An inline "hex" value wins when present; "file", "length" and any checksum are then never
    // looked at.
    if (value.contains("hex")) {
        auto bytes = parseHex(reader.text(value, where, "hex"));
        if (!bytes) reader.fail(where + ".hex", "is not an even count of hexadecimal digits");
        return std::move(*bytes);
    }
    const std::string name = reader.text(value, where, "file");
    if (!isPlainBinaryName(name)) reader.fail(where + ".file", fmt::format("\"{}\" is not a memory file name", name));
    // The length is capped at 0x10000000 bytes (256 MiB) before anything is read.
    const std::uint64_t length = reader.number(value, where, "length", 0x10000000);
    std::vector<UCHAR> bytes = readBinary(reader, folder / kMemoryFolderName / name, where, length);
    // The checksum is checked only when the entry has one, and only file-backed bytes ever carry
    // one.
    if (value.contains(kChecksumKey)) {
        const std::string expected = reader.text(value, where, kChecksumKey);
        const std::string found = checksumOf(bytes);
        if (found != expected) {
            reader.fail(where, fmt::format("its memory file {} is damaged: checksum {}, the state names {}", name,
                                           found, expected));
        }
    }
    return bytes;
}

MemorySpan readSpan(const Reader& reader, const fs::path& folder, const json& value, const std::string& where) {
    MemorySpan span;
    // processor must be below kMaxProcessors.
    span.processor = UCHAR(reader.number(value, where, "processor", kMaxProcessors - 1));
    span.address = ULONG(reader.number(value, where, "address", 0xFFFFFFFF));
    span.bytes = readBytes(reader, folder, value, where);
    if (span.bytes.empty()) reader.fail(where, "holds no bytes");
    // Empty spans are refused first, so the -1 cannot underflow. The last byte must fit in 32
    // bits: address 0xFFFFFFF0 with 16 bytes ends at 0xFFFFFFFF and passes, while 17 bytes fail.
    if (std::uint64_t(span.address) + span.bytes.size() - 1 > 0xFFFFFFFF) reader.fail(where, "runs past 4 GB");
    return span;
}

SavedSector readSector(const Reader& reader, const fs::path& folder, const json& value, const std::string& where) {
    SavedSector sector;
    // Sector numbers span 0 to 0xFFFF; readDevice catches duplicates within a device.
    sector.number = USHORT(reader.number(value, where, "sector", 0xFFFF));
    sector.bytes = readBytes(reader, folder, value, where);
    if (sector.bytes.empty()) reader.fail(where, "holds no bytes");
    return sector;
}

SavedHidState readHidState(const Reader& reader, const json& value, const std::string& where) {
    SavedHidState hid;
    // This serial is kept at the full 64 bits, unlike the device record's 32-bit serial.
    hid.serial = reader.number(value, where, "serial", std::numeric_limits<std::uint64_t>::max());
    hid.idByte = UCHAR(reader.number(value, where, "idByte", 0xFF));
    hid.flags = UCHAR(reader.number(value, where, "flags", 0xFF));
    hid.w1 = USHORT(reader.number(value, where, "w1", 0xFFFF));
    hid.w4 = USHORT(reader.number(value, where, "w4", 0xFFFF));
    hid.w6 = USHORT(reader.number(value, where, "w6", 0xFFFF));
    hid.v1 = USHORT(reader.number(value, where, "v1", 0xFFFF));
    hid.v2 = USHORT(reader.number(value, where, "v2", 0xFFFF));
    // wheelType and axisMode stay unset when absent, and hidStateJson writes them only when set,
    // so their absence survives a round trip.
    if (value.contains("wheelType")) hid.wheelType = UCHAR(reader.number(value, where, "wheelType", 0xFF));
    if (value.contains("axisMode")) hid.axisMode = UCHAR(reader.number(value, where, "axisMode", 0xFF));
    return hid;
}

json hidStateJson(const SavedHidState& hid) {
    json object = {{"serial", hid.serial}, {"idByte", hid.idByte}, {"flags", hid.flags}, {"w1", hid.w1},
                   {"w4", hid.w4},         {"w6", hid.w6},         {"v1", hid.v1},       {"v2", hid.v2}};
    if (hid.wheelType) object["wheelType"] = *hid.wheelType;
    if (hid.axisMode) object["axisMode"] = *hid.axisMode;
    return object;
}

// "controller" and "hubPath" may be absent in older files: a root port of
// the first controller.
Placement readPlacement(const Reader& reader, const json& value, const std::string& where, std::size_t maxHubs) {
    Placement placement;
    if (value.contains("controller")) {
        // The bound is inclusive and 0 is refused, so controllers run from 1 to kMaxControllers;
        // when the key is absent, the Placement's default stays.
        placement.controller = unsigned(reader.number(value, where, "controller", kMaxControllers));
        if (placement.controller == 0) reader.fail(where + ".controller", "controllers are numbered from 1");
    }
    if (value.contains("hubPath")) {
        const json& path = reader.array(value, where, "hubPath");
        // maxHubs depends on the caller: kMaxHubTiers - 1 for a hub and kMaxHubTiers for a device,
        // so a device may sit one tier deeper than any hub.
        if (path.size() > maxHubs) {
            reader.fail(where + ".hubPath", fmt::format("{} hubs in a row, more than the {} allowed here", path.size(), maxHubs));
        }
        for (std::size_t i = 0; i < path.size(); ++i) {
            const std::string at = fmt::format("{}.hubPath[{}]", where, i);
            // The first entry is a root port (1..kRootPorts) and the later ones are hub ports
            // (1..kMaxHubPorts); negative, fractional or string entries fail is_number_unsigned.
            if (!path[i].is_number_unsigned() || path[i].get<std::uint64_t>() == 0 ||
                path[i].get<std::uint64_t>() > (i == 0 ? kRootPorts : kMaxHubPorts)) {
                reader.fail(at, "expected a port number");
            }
            placement.hubPath.push_back(path[i].get<USHORT>());
        }
    }
    // The port's bound depends on where it sits: a root port when hubPath is empty, a hub port
    // otherwise. Whether that port exists on the particular hub is left to checkTree.
    placement.port = USHORT(reader.number(value, where, "port", placement.hubPath.empty() ? kRootPorts : kMaxHubPorts));
    if (placement.port == 0) reader.fail(where + ".port", "0 is not a port");
    return placement;
}

HubRecord readHub(const Reader& reader, const json& value, const std::string& where) {
    HubRecord hub;
    // Hub ids share one set with device ids, and parseState checks that they are unique and below
    // nextDeviceId.
    hub.id = unsigned(reader.number(value, where, "id", std::numeric_limits<unsigned>::max()));
    hub.placement = readPlacement(reader, value, where, kMaxHubTiers - 1);
    hub.ports = USHORT(reader.number(value, where, "ports", kMaxHubPorts));
    if (hub.ports == 0) reader.fail(where + ".ports", "a hub has at least one port");
    return hub;
}

// Every hub and device on a port of a hub the state has, within its ports,
// and no port taken twice. `hubs` must list parents first.
void checkTree(const Reader& reader, const LabState& state) {
    // Keys are the controller plus a hub's full path (its hubPath with its own port appended),
    // which is exactly what a child lists as its hubPath. For example, a hub on root port 2 is
    // stored under (1, {2}), and a device with hubPath {2} and port 3 looks that up and passes if
    // the hub has at least 3 ports.
    std::map<std::pair<unsigned, std::vector<USHORT>>, USHORT> hubPorts;  // by controller and ports: its port count
    // taken is keyed by the same full path, so a hub and a device can never claim one port.
    std::set<std::pair<unsigned, std::vector<USHORT>>> taken;
    auto place = [&](const Placement& placement, const std::string& where) {
        // Root-port placements skip the lookup, since readPlacement has already bounded them by
        // kRootPorts.
        if (!placement.hubPath.empty()) {
            auto hub = hubPorts.find({placement.controller, placement.hubPath});
            if (hub == hubPorts.end()) {
                // For the message, the missing hub's own placement is rebuilt by splitting the
                // last port off hubPath.
                std::vector<USHORT> above = placement.hubPath;
                const USHORT last = above.back();
                above.pop_back();
                reader.fail(where + ".hubPath", fmt::format("no hub of the state is on {}",
                                                            Placement{placement.controller, above, last}.text()));
            }
            if (placement.port > hub->second) {
                reader.fail(where + ".port", fmt::format("the hub there has {} ports", hub->second));
            }
        }
        if (!taken.insert({placement.controller, placement.ports()}).second) {
            reader.fail(where + ".port", fmt::format("{} is taken by another device", placement.text()));
        }
    };
    // Each hub is placed before it is registered, so a hub can only hang under one listed earlier;
    // a child listed before its parent is reported as having no hub.
    for (std::size_t i = 0; i < state.hubs.size(); ++i) {
        const HubRecord& hub = state.hubs[i];
        place(hub.placement, fmt::format("hubs[{}]", i));
        hubPorts[{hub.placement.controller, hub.placement.ports()}] = hub.ports;
    }
    // Devices are placed after all the hubs are registered, so their order among themselves does
    // not matter.
    for (std::size_t i = 0; i < state.devices.size(); ++i) place(state.devices[i].placement, fmt::format("devices[{}]", i));
}

DeviceRecord readDevice(const Reader& reader, const fs::path& folder, const json& value, const std::string& where) {
    DeviceRecord device;
    device.id = unsigned(reader.number(value, where, "id", std::numeric_limits<unsigned>::max()));
    // Id 0 is refused for devices.
    if (device.id == 0) reader.fail(where + ".id", "0 is not a device number");
    // States written before the HID controllers have no "kind": bulk.
    if (value.is_object() && value.contains("kind")) {
        const std::string kind = reader.text(value, where, "kind");
        if (kind == toString(DeviceKind::Hid)) {
            device.kind = DeviceKind::Hid;
        } else if (kind == toString(DeviceKind::Dfu)) {
            device.kind = DeviceKind::Dfu;
        } else if (kind == toString(DeviceKind::Fsim)) {
            device.kind = DeviceKind::Fsim;
        } else if (kind != toString(DeviceKind::Bulk)) {
            reader.fail(where + ".kind",
                        fmt::format("\"{}\" is not a device kind (\"bulk\", \"hid\", \"dfu\" or \"fsim\")",
                                    kind));
        }
    }
    // productCode is read here because the quadrant check below depends on it.
    device.productCode = ULONG(reader.number(value, where, "productCode", 0xFFFFFFFF));
    device.productId = USHORT(reader.number(value, where, "productId", 0xFFFF));
    if (value.contains("revision")) device.revision = USHORT(reader.number(value, where, "revision", 0xFFFF));
    // The "hid" object is required for a HID device and ignored for every other kind.
    if (device.kind == DeviceKind::Hid) {
        device.hid = readHidState(reader, reader.member(value, where, "hid"), where + ".hid");
    }
    // Uniqueness of this serial across devices is checked by parseState.
    device.serial = ULONG(reader.number(value, where, "serial", 0xFFFFFFFF));
    device.placement = readPlacement(reader, value, where, kMaxHubTiers);
    device.bootloaderVersion = USHORT(reader.number(value, where, "bootloaderVersion", 0xFFFF));
    device.firmwareVersion = USHORT(reader.number(value, where, "firmwareVersion", 0xFFFF));
    const json& memory = reader.array(value, where, "memory");
    for (std::size_t i = 0; i < memory.size(); ++i) {
        device.memory.push_back(readSpan(reader, folder, memory[i], fmt::format("{}.memory[{}]", where, i)));
    }
    // States written before the sector storage have no "sectors".
    if (value.contains("sectors")) {
        const json& sectors = reader.array(value, where, "sectors");
        std::set<USHORT> numbers;
        for (std::size_t i = 0; i < sectors.size(); ++i) {
            const std::string at = fmt::format("{}.sectors[{}]", where, i);
            SavedSector sector = readSector(reader, folder, sectors[i], at);
            // Each sector number may appear once per device, in any order.
            if (!numbers.insert(sector.number).second) {
                reader.fail(at + ".sector", fmt::format("sector {} appears twice", sector.number));
            }
            device.sectors.push_back(std::move(sector));
        }
    }
    // States written before the display module have no "moduleFlash".
    if (value.contains("moduleFlash")) {
        const json& flash = reader.array(value, where, "moduleFlash");
        for (std::size_t i = 0; i < flash.size(); ++i) {
            MemorySpan span = readSpan(reader, folder, flash[i], fmt::format("{}.moduleFlash[{}]", where, i));
            // The processor of a module-flash span is still range-checked when read, but is then
            // forced to 0, which matches what writeState always writes.
            span.processor = 0;
            device.moduleFlash.push_back(std::move(span));
        }
    }
    // Only DFU chips have "dfuProduct", and they must have it.
    if (value.contains("dfuProduct")) device.dfuProduct = reader.text(value, where, "dfuProduct");
    // Taken together, the two checks make dfuProduct present exactly when the kind is DFU.
    if (device.kind == DeviceKind::Dfu && device.dfuProduct.empty()) {
        reader.fail(where + ".dfuProduct", "a DFU chip needs the DFU product it is plugged as");
    }
    if (device.kind != DeviceKind::Dfu && !device.dfuProduct.empty()) {
        reader.fail(where + ".dfuProduct", "only a DFU chip has a DFU product");
    }
    // States written before the reboot to DFU have no "dfuApplication".
    if (value.contains("dfuApplication")) {
        // A dfuApplication on a non-DFU device is refused before its fields are read; each field
        // is 16-bit.
        if (device.kind != DeviceKind::Dfu) reader.fail(where + ".dfuApplication", "only a DFU chip has one");
        const std::string at = where + ".dfuApplication";
        const json& application = reader.member(value, where, "dfuApplication");
        device.dfuApplication = SavedDfuApplication{USHORT(reader.number(application, at, "vendorId", 0xFFFF)),
                                                    USHORT(reader.number(application, at, "productId", 0xFFFF)),
                                                    USHORT(reader.number(application, at, "revision", 0xFFFF))};
    }
    // Only a composite controller has "quadrants": its connected connectors.
    if (value.contains("quadrants")) {
        if (device.kind != DeviceKind::Fsim) {
            reader.fail(where + ".quadrants", "only a composite flight controller has quadrant connectors");
        }
        const json& quadrants = reader.array(value, where, "quadrants");
        // The yoke (product code 7) has two connectors, a sidestick one.
        const std::uint64_t connectors = device.productCode == 7 ? 2 : 1;
        for (std::size_t i = 0; i < quadrants.size(); ++i) {
            const std::string at = fmt::format("{}.quadrants[{}]", where, i);
            if (!quadrants[i].is_number_unsigned() || quadrants[i].get<std::uint64_t>() < 1 ||
                quadrants[i].get<std::uint64_t>() > connectors) {
                reader.fail(at, fmt::format("expected a connector from 1 to {}", connectors));
            }
            const auto connector = UCHAR(quadrants[i].get<std::uint64_t>());
            // Each connector must be above the previous one, so duplicates and descending lists
            // both fail; with one connector, the list can only be empty or {1}.
            if (!device.quadrants.empty() && connector <= device.quadrants.back()) {
                reader.fail(at, "connectors are listed once each, ascending");
            }
            device.quadrants.push_back(connector);
        }
    }
    return device;
}

SavedEvent readEvent(const Reader& reader, const json& value, const std::string& where) {
    SavedEvent event;
    event.run = unsigned(reader.number(value, where, "run", std::numeric_limits<unsigned>::max()));
    event.command = reader.text(value, where, "command");
    // timeNs is the only signed field in the file.
    event.timeNs = reader.signedNumber(value, where, "timeNs");
    event.source = reader.text(value, where, "source");
    event.messageId = ULONG(reader.number(value, where, "messageId", 0xFFFFFFFF));
    event.text = reader.text(value, where, "text");
    return event;
}

LabState parseState(const fs::path& folder, const std::string& file, const std::string& text) {
    const Reader reader(file);
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error& error) {
        // A JSON syntax error becomes a StateFileError, so callers handle a single exception type.
        reader.fail("not JSON", error.what());
    }
    // Also fails on a root that is valid JSON but not an object, such as an array.
    if (!root.is_object() || !root.contains("format") || root["format"] != kStateFormat) {
        reader.fail("format", fmt::format("not a lab state file (no \"format\": \"{}\")", kStateFormat));
    }
    // The version must be exactly kStateVersion. A newer one gets its own message and an older one
    // falls to the generic message; no older layout is converted.
    const std::uint64_t version = reader.number(root, "state", "version", std::numeric_limits<std::uint32_t>::max());
    if (version > std::uint64_t(kStateVersion)) {
        reader.fail("version", fmt::format("written by a newer lab (version {}; this lab reads version {})", version,
                                           kStateVersion));
    }
    if (version != std::uint64_t(kStateVersion)) {
        reader.fail("version", fmt::format("version {} is not one this lab reads ({})", version, kStateVersion));
    }

    LabState state;
    state.runs = unsigned(reader.number(root, "state", "runs", std::numeric_limits<unsigned>::max()));
    state.nextDeviceId = unsigned(reader.number(root, "state", "nextDeviceId", std::numeric_limits<unsigned>::max()));
    const json& registry = reader.member(root, "state", "registry");
    // registry may be null, which leaves registryJson empty, or an object, which is kept as its
    // compact dump.
    if (!registry.is_null() && !registry.is_object()) reader.fail("registry", "expected an object");
    if (registry.is_object()) state.registryJson = registry.dump();

    // ids is shared by devices and hubs, so a hub cannot reuse a device's number.
    std::set<unsigned> ids;
    // The plug command gives no two controllers one serial number (an ST
    // bootloader chip has none of its own).
    std::set<ULONG> serials;
    const json& devices = reader.array(root, "state", "devices");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string where = fmt::format("devices[{}]", i);
        DeviceRecord device = readDevice(reader, folder, devices[i], where);
        if (!ids.insert(device.id).second) reader.fail(where + ".id", fmt::format("device {} appears twice", device.id));
        // Every id must be below nextDeviceId, so the next plugged item can take nextDeviceId
        // without a clash.
        if (device.id >= state.nextDeviceId) reader.fail(where + ".id", "is not below nextDeviceId");
        // DFU chips are kept out of the serial set, so any number of them may share a serial.
        if (device.kind != DeviceKind::Dfu && !serials.insert(device.serial).second) {
            reader.fail(where + ".serial", fmt::format("serial number 0x{:08X} is another device's", device.serial));
        }
        state.devices.push_back(std::move(device));
    }
    // States written before the lab plugged hubs have no "hubs".
    if (root.contains("hubs")) {
        const json& hubs = reader.array(root, "state", "hubs");
        for (std::size_t i = 0; i < hubs.size(); ++i) {
            const std::string where = fmt::format("hubs[{}]", i);
            HubRecord hub = readHub(reader, hubs[i], where);
            if (!ids.insert(hub.id).second) reader.fail(where + ".id", fmt::format("device {} appears twice", hub.id));
            if (hub.id >= state.nextDeviceId) reader.fail(where + ".id", "is not below nextDeviceId");
            state.hubs.push_back(std::move(hub));
        }
    }
    // Runs only after both lists are read, because devices refer to hubs by path.
    checkTree(reader, state);
    const json& events = reader.array(root, "state", "events");
    for (std::size_t i = 0; i < events.size(); ++i) {
        state.events.push_back(readEvent(reader, events[i], fmt::format("events[{}]", i)));
    }
    return state;
}

std::string randomToken() {
    std::random_device random;
    // 32 random bits as 8 hex digits. One token is shared by every memory file a single save
    // writes.
    return fmt::format("{:08x}", std::uint32_t(random()));
}

void writeWhole(const fs::path& file, const void* data, std::size_t size) {
    const fs::path temporary = file.string() + ".tmp";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.flush();
        // Checked after the flush, so a failure while writing buffered data is caught too.
        if (!out) throw StateFileError(fmt::format("{}: cannot be written", temporary.string()));
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error) {
        // A failed rename removes the temporary before throwing.
        fs::remove(temporary, error);
        throw StateFileError(fmt::format("{}: cannot be written: {}", file.string(), error.message()));
    }
}

// The bytes as the JSON keeps them: inline when short, else in a new
// binary file named `name`.
json bytesEntry(json entry, const fs::path& folder, const std::string& name, std::span<const UCHAR> bytes,
                std::set<std::string>& written) {
    // Blocks up to kInlineMemoryBytes go inline as hex. Longer ones get a file, a length and a
    // checksum, and their name goes into written for rollback and cleanup.
    if (bytes.size() <= kInlineMemoryBytes) {
        entry["hex"] = formatHex(bytes);
    } else {
        writeWhole(folder / kMemoryFolderName / name, bytes.data(), bytes.size());
        written.insert(name);
        entry["file"] = name;
        entry["length"] = bytes.size();
        entry[kChecksumKey] = checksumOf(bytes);
    }
    return entry;
}

}  // namespace

// The full path from the root port: hubPath {2} with port 3 gives {2, 3}, the key that checkTree
// uses.
std::vector<USHORT> Placement::ports() const {
    std::vector<USHORT> all = hubPath;
    all.push_back(port);
    return all;
}

// Gives, for example, "port 2.3" on controller 1 and "root port 4 of controller 2"; controller 1
// is never named.
std::string Placement::text() const {
    std::string text = hubPath.empty() ? "root port " : "port ";
    for (USHORT each : hubPath) text += fmt::format("{}.", each);
    text += std::to_string(port);
    if (controller != 1) text += fmt::format(" of controller {}", controller);
    return text;
}

// Bulk, and any value outside the listed ones, maps to "bulk"; these strings are the ones
// readDevice accepts.
const char* toString(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Hid: return "hid";
        case DeviceKind::Dfu: return "dfu";
        case DeviceKind::Fsim: return "fsim";
        case DeviceKind::Bulk: break;
    }
    return "bulk";
}

json toJson(const SavedEvent& event) {
    return {{"run", event.run},       {"command", event.command},     {"timeNs", event.timeNs},
            {"source", event.source}, {"messageId", event.messageId}, {"text", event.text}};
}

// A missing file gives nullopt. An error while testing for the file, a path that is not a regular
// file, or a file that cannot be opened all throw.
std::optional<LabState> readState(const fs::path& folder) {
    const fs::path file = folder / kStateFileName;
    std::error_code error;
    if (!fs::exists(file, error)) {
        if (error) throw StateFileError(fmt::format("{}: {}", file.string(), error.message()));
        return std::nullopt;
    }
    if (!fs::is_regular_file(file, error)) throw StateFileError(fmt::format("{}: not a file", file.string()));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw StateFileError(fmt::format("{}: cannot be read", file.string()));
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return parseState(folder, file.string(), text);
}

void writeState(const fs::path& folder, const LabState& state) {
    std::error_code error;
    // The memory subfolder is made first, because bytesEntry writes there before the JSON exists.
    fs::create_directories(folder / kMemoryFolderName, error);
    if (error) throw StateFileError(fmt::format("{}: cannot be made: {}", folder.string(), error.message()));

    // New memory files get names no earlier state uses, so the old state
    // stays whole until the JSON is renamed over it.
    const std::string token = randomToken();
    std::set<std::string> written;
    json devices = json::array();
    for (const DeviceRecord& device : state.devices) {
        json memory = json::array();
        for (const MemorySpan& span : device.memory) {
            // Names look like "d3-p0-00001000-<token>.bin"; every generated name passes
            // isPlainBinaryName, which the read-back below requires.
            memory.push_back(bytesEntry({{"processor", span.processor}, {"address", span.address}}, folder,
                                        fmt::format("d{}-p{}-{:08x}-{}.bin", device.id, span.processor,
                                                    span.address, token),
                                        span.bytes, written));
        }
        json sectors = json::array();
        for (const SavedSector& sector : device.sectors) {
            sectors.push_back(bytesEntry({{"sector", sector.number}}, folder,
                                         fmt::format("d{}-s{}-{}.bin", device.id, sector.number, token), sector.bytes,
                                         written));
        }
        json moduleFlash = json::array();
        for (const MemorySpan& span : device.moduleFlash) {
            moduleFlash.push_back(bytesEntry({{"processor", 0}, {"address", span.address}}, folder,
                                             fmt::format("d{}-module-{:08x}-{}.bin", device.id, span.address, token),
                                             span.bytes, written));
        }
        // Every key the reader treats as optional for older files is written here, apart from
        // those added below, so a saved file always has the current layout.
        json entry = {{"id", device.id},
                           {"kind", toString(device.kind)},
                           {"productCode", device.productCode},
                           {"productId", device.productId},
                           {"revision", device.revision},
                           {"serial", device.serial},
                           {"controller", device.placement.controller},
                           {"hubPath", device.placement.hubPath},
                           {"port", device.placement.port},
                           {"bootloaderVersion", device.bootloaderVersion},
                           {"firmwareVersion", device.firmwareVersion},
                           {"memory", std::move(memory)},
                           {"sectors", std::move(sectors)},
                           {"moduleFlash", std::move(moduleFlash)}};
        if (device.hid) entry["hid"] = hidStateJson(*device.hid);
        if (!device.dfuProduct.empty()) entry["dfuProduct"] = device.dfuProduct;
        // quadrants is written for every Fsim device, even when it is empty.
        if (device.kind == DeviceKind::Fsim) entry["quadrants"] = device.quadrants;
        if (device.dfuApplication) {
            entry["dfuApplication"] = {{"vendorId", device.dfuApplication->vendorId},
                                       {"productId", device.dfuApplication->productId},
                                       {"revision", device.dfuApplication->revision}};
        }
        devices.push_back(std::move(entry));
    }
    json events = json::array();
    // Only the newest kMaxSavedEvents events are kept: with five more than the limit, the first
    // five are dropped.
    const std::size_t first = state.events.size() > kMaxSavedEvents ? state.events.size() - kMaxSavedEvents : 0;
    for (std::size_t i = first; i < state.events.size(); ++i) {
        events.push_back(toJson(state.events[i]));
    }
    json hubs = json::array();
    for (const HubRecord& hub : state.hubs) {
        hubs.push_back({{"id", hub.id},
                        {"controller", hub.placement.controller},
                        {"hubPath", hub.placement.hubPath},
                        {"port", hub.placement.port},
                        {"ports", hub.ports}});
    }
    // The stored registry is parsed again so that it is embedded as a JSON object, not a quoted
    // string; an empty one becomes null, which the reader accepts.
    json registry = nullptr;
    if (!state.registryJson.empty()) {
        try {
            registry = json::parse(state.registryJson);
        } catch (const json::parse_error& parseError) {
            throw StateFileError(fmt::format("the registry to save is not JSON: {}", parseError.what()));
        }
    }
    const json root = {{"format", kStateFormat},   {"version", kStateVersion},
                       {"runs", state.runs},        {"nextDeviceId", state.nextDeviceId},
                       {"registry", registry},      {"devices", std::move(devices)},
                       {"hubs", std::move(hubs)},   {"events", std::move(events)}};
    // dump(1) indents by one space, and the file ends with a newline.
    const std::string text = root.dump(1) + "\n";
    // Never a state the next run cannot read (a counter at its limit, a
    // record the reader refuses): read back first, with the new memory
    // files, and the earlier state stays when it fails.
    try {
        // The read-back uses the new memory files already on disk, so their lengths and checksums
        // are verified as well.
        parseState(folder, (folder / kStateFileName).string(), text);
    } catch (const StateFileError& refused) {
        // Only the files this save wrote are removed; the existing state file and its memory files
        // are untouched.
        for (const std::string& name : written) fs::remove(folder / kMemoryFolderName / name, error);
        throw StateFileError(fmt::format("the state is not saved: it would not read back: {}", refused.what()));
    }
    // Only now, after the read-back passed, is the JSON replaced.
    writeWhole(folder / kStateFileName, text.data(), text.size());

    // The memory files the new state does not name are left-overs.
    for (const auto& entry : fs::directory_iterator(folder / kMemoryFolderName, error)) {
        const std::string name = entry.path().filename().string();
        // Only names this module could have written are deleted, so other files in the folder
        // stay.
        if (isPlainBinaryName(name) && !written.contains(name)) fs::remove(entry.path(), error);
    }
}

}  // namespace lab
