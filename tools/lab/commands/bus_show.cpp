/*
 * Reads three bus driver records through DeviceControl, each with a fixed output length, decodes
 * them by byte offset from the raw reply, prints them and returns their JSON. Decoding never reads
 * past the reply: a short reply gives zero fields and shorter text. A failed read carries only its
 * status. showBusParent skips the records when the device has no driver interface, but lists the
 * children either way.
 */
#include "tools/lab/commands/bus_show.h"

#include <fmt/format.h>

#include <cstring>

#include "driverutils/device_id_record.h"
#include "platform/core/ntstatus.h"
#include "platform/core/unicode.h"
#include "platform/pnp/device_node.h"
#include "platform/pnp/pnp_manager.h"
#include "qzHidFsimBus/control/control_codes.h"
#include "tools/lab/child_units.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"

namespace lab {
namespace {

// Output buffer lengths asked for on the capability and statistics reads.
constexpr ULONG kCapabilityBytes = 3592;
constexpr ULONG kStatisticsBytes = 2100;

// Reads a T at `offset` in the machine's byte order; one that would run past the end gives a
// zeroed value, so a ULONG64 at 3280 of a 100-byte reply is 0.
template <typename T>
T at(const std::vector<UCHAR>& bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The UTF-16 text at `offset`, at most `units` long, to its terminator.
std::string textAt(const std::vector<UCHAR>& bytes, std::size_t offset, std::size_t units) {
    std::u16string text;
    // Stops at `units`, at the end of the bytes (both bytes of a unit must be present), or at a
    // zero unit. Offset 8 with 127 units reads at most 254 bytes.
    for (std::size_t i = 0; i < units && offset + 2 * i + 1 < bytes.size(); ++i) {
        const char16_t unit = at<char16_t>(bytes, offset + 2 * i);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return core::toUtf8(text);
}

void printRead(std::ostream& out, const char* title, ULONG code, const ControlReply& reply) {
    out << fmt::format("{} ({})\n  {}, {} bytes\n", title, formatControlCode(code), statusSymbol(reply.status),
                       reply.information);
}

nlohmann::json capabilityRecord(std::ostream& out, const ControlReply& reply) {
    printRead(out, "Capability record", fsimbus::IOCTL_BUS_GET_CAPABILITIES, reply);
    // Only the status is returned for a failed read; no field is decoded from its buffer.
    if (!NT_SUCCESS(reply.status)) return {{"status", ULONG(reply.status)}};
    const std::vector<UCHAR>& b = reply.output;
    // The product name is at most 128 UTF-16 units from byte 646, and is read once for both the
    // text and the JSON.
    const std::string product = textAt(b, 646, 128);
    out << fmt::format("  version {}  productCode {}  appProductId 0x{:04X}  serialNumber 0x{:016X}\n"
                       "  product \"{}\"  instance \"{}\"\n",
                       at<ULONG>(b, 0), at<ULONG>(b, 4), at<ULONG>(b, 1780), at<ULONG64>(b, 3280), product,
                       textAt(b, 8, 127));
    return {{"status", ULONG(reply.status)}, {"version", at<ULONG>(b, 0)}, {"productCode", at<ULONG>(b, 4)},
            {"appProductId", at<ULONG>(b, 1780)}, {"serialNumber", at<ULONG64>(b, 3280)}, {"product", product},
            {"instance", textAt(b, 8, 127)}};
}

nlohmann::json deviceIdRecord(std::ostream& out, const ControlReply& reply) {
    printRead(out, "Device-ID record", fsimbus::IOCTL_BUS_GET_DEVICE_ID_RECORD, reply);
    if (!NT_SUCCESS(reply.status)) return {{"status", ULONG(reply.status)}};
    const std::vector<UCHAR>& b = reply.output;
    // The data length at byte 12 is capped at kDeviceIdDataBytes, then at the bytes present after
    // the 16-byte header. A 20-byte reply shows at most 4 data bytes, whatever its length field
    // says.
    const ULONG length = std::min<ULONG>(at<ULONG>(b, 12), driverutils::kDeviceIdDataBytes);
    const std::span<const UCHAR> data =
        std::span<const UCHAR>(b).subspan(16, std::min<std::size_t>(length, b.size() > 16 ? b.size() - 16 : 0));
    out << fmt::format("  signature 0x{:08X}  type {}  ID bytes {}  data {}\n", at<ULONG>(b, 0), at<ULONG>(b, 4),
                       formatHex(std::span<const UCHAR>(b).subspan(8, 4)), formatHex(data));
    return {{"status", ULONG(reply.status)}, {"signature", at<ULONG>(b, 0)}, {"type", at<ULONG>(b, 4)},
            {"data", formatHex(data)}};
}

nlohmann::json statistics(std::ostream& out, const ControlReply& reply) {
    printRead(out, "Statistics", fsimbus::IOCTL_BUS_GET_STATS, reply);
    if (!NT_SUCCESS(reply.status)) return {{"status", ULONG(reply.status)}};
    const std::vector<UCHAR>& b = reply.output;
    struct Counter {
        std::size_t offset;
        const char* name;
    };
    // Each counter is a ULONG at its offset in the statistics block; its name is also its JSON
    // key.
    static constexpr Counter kCounters[] = {
        {8, "missed child reports"},        {20, "unsupported descriptor requests"},
        {24, "foreign queued requests"},    {28, "foreign pipe handles"},
        {60, "out-of-order packets"},       {64, "packets without a slot"},
        {68, "slots still filled"},         {72, "deliveries stopped"},
        {76, "completions inside a send"},  {80, "of those, lock held"},
    };
    out << fmt::format("  version {}  size {}\n", at<ULONG>(b, 0), at<ULONG>(b, 4));
    nlohmann::json counters = nlohmann::json::object();
    for (const Counter& c : kCounters) {
        out << fmt::format("  {:<34} {}\n", c.name, at<ULONG>(b, c.offset));
        counters[c.name] = at<ULONG>(b, c.offset);
    }
    return {{"status", ULONG(reply.status)}, {"version", at<ULONG>(b, 0)}, {"size", at<ULONG>(b, 4)},
            {"counters", counters}};
}

}  // namespace

void showBusParent(LabSession& session, const PluggedDevice& device, CommandOutput& output) {
    std::ostream& out = output.text();
    nlohmann::json& result = output.result();
    // The interface DeviceControl opens (the name speaks of the bulk driver's; it finds each driver's).
    if (!hasBulkDriverInterface(session, device)) {
        out << "Bus driver\n  not started on the device: no records\n";
        result["busDriver"] = {{"started", false}};
    } else {
        // The three reads go through one DeviceControl, each with no input.
        DeviceControl control(session, device);
        nlohmann::json records;
        records["capability"] =
            capabilityRecord(out, control.call(fsimbus::IOCTL_BUS_GET_CAPABILITIES, {}, kCapabilityBytes));
        records["deviceId"] = deviceIdRecord(
            out, control.call(fsimbus::IOCTL_BUS_GET_DEVICE_ID_RECORD, {}, sizeof(driverutils::DEVICE_ID_RECORD)));
        records["statistics"] = statistics(out, control.call(fsimbus::IOCTL_BUS_GET_STATS, {}, kStatisticsBytes));
        records["started"] = true;
        result["busDriver"] = std::move(records);
    }
    // The children come from the Plug and Play nodes, not the driver, so they are listed even when
    // the driver is not started.
    const std::vector<ChildUnit> units = childUnits(session, device);
    out << fmt::format("Children ({})\n", units.size()) << childUnitsText(units);
    result["children"] = childUnitsJson(units);
}

}  // namespace lab
