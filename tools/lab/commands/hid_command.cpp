// hid: a HID controller as an application uses it, through its collection:
//   hid N read [--count K] [--timeout MS] [--period MS] [--still]
//   hid N:PID read [--count K] [--timeout MS] [--still]   (one unit of a
//     composite flight controller, by its product ID: hid 1:0x04FD read)
//   hid N feature get ID [--len L]
//   hid N feature set ID BYTES
// `read` prints the input reports as the controller sends them, on the
// machine's clock: the controller is moved for the read (a report every
// --period ms) unless --still, which shows a read that times out.
#include <fmt/format.h>

#include "platform/core/ntstatus.h"
#include "devices/fsim_controller.h"
#include "tools/lab/child_units.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/hid_collection.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// The device's answer was a failure, or it did not answer in time.
constexpr int kExitDeviceFailed = 2;
// Upper bounds for the checked arguments: at most 10000 reads, timeouts and periods of up to one
// hour of machine time (3600 × 1000 ms), and feature lengths of up to 4096 bytes.
constexpr ULONG kLargestCount = 10000;
constexpr ULONG kLongestTimeoutMs = 3600 * 1000;
constexpr ULONG kLargestFeatureLength = 4096;

// One set of fields for every hid subcommand, filled by whichever one parses. Numbers stay text so
// numberArgument can check their range and name the option in its error. The defaults are 10
// reports, a 1000 ms timeout and a 10 ms period.
struct Arguments {
    std::string device;
    std::string count = "10";
    std::string timeout = "1000";
    std::string period = "10";
    bool still = false;
    std::string reportId;
    std::string length;
    std::string bytes;
};

// Finds by number or serial number, and refuses anything that is not a HID controller, pointing to
// "devices".
PluggedDevice& findHid(LabSession& session, const std::string& reference) {
    PluggedDevice& device = session.find(reference);
    if (!device.hid) {
        throw LabError(fmt::format("device {} is not a HID controller: \"hid\" talks to HID controllers (\"fsim-lab "
                                   "devices\" lists the devices with their kind)",
                                   device.record.id));
    }
    return device;
}

// One unit of a composite controller: the lab sends the controller's packet
// (a count in every unit's first bytes) before each read, unless --still.
int runUnitRead(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    // Only called when the reference has a colon: "1:0x04FD" splits into device "1" and unit
    // product ID 0x04FD.
    const std::size_t colon = arguments.device.find(':');
    const std::string reference = arguments.device.substr(0, colon);
    // The unit's product ID must be 1 to 0xFFFF, and the count and timeout are checked before the
    // session opens.
    const USHORT productId = USHORT(numberArgument("the unit's product ID", arguments.device.substr(colon + 1), 1, 0xFFFF));
    const ULONG count = numberArgument("--count", arguments.count, 1, kLargestCount);
    const ULONG timeoutMs = numberArgument("--timeout", arguments.timeout, 1, kLongestTimeoutMs);
    LabSession session(options, "hid read");
    PluggedDevice& device = session.find(reference);
    // An empty pointer means the device has no composite model.
    const std::shared_ptr<devices::FsimController> model = compositeModel(device);
    if (!model) {
        throw LabError(fmt::format("device {} is not a composite flight controller: a unit (N:PID) is one of its "
                                   "units",
                                   device.record.id));
    }
    const std::optional<ChildUnit> unit = findChildUnit(session, device, productId);
    if (!unit) {
        throw LabError(fmt::format("device {} has no unit with product 0x{:04X} (\"fsim-lab show {}\" lists its "
                                   "units)",
                                   device.record.id, productId, device.record.id));
    }
    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    output.result()["unit"] = childUnitsJson({*unit}).at(0);
    // The collection is opened on the unit's own instance ID, not on the composite parent's.
    HidCollection collection(session, unit->instanceId, device.record.id);
    output.text() << fmt::format("reading {} input reports of {} bytes from unit {} (0x{:04X})\n", count,
                                 collection.caps().InputReportByteLength, unit->unit, productId);
    // Report times count from here, after the collection is open.
    const sim::Time start = session.machine().now();
    nlohmann::json reports = nlohmann::json::array();
    int status = 0;
    // The offsets where the units' reports begin in the packet.
    constexpr std::size_t kUnitStarts[] = {1, 14, 17, 33};
    for (ULONG i = 0; i < count; ++i) {
        if (!arguments.still) {
            // Each unit's first two bytes get the read index, low byte first, so read 300 writes
            // 0x2C, 0x01 and the report can be matched to its read.
            for (std::size_t at : kUnitStarts) model->setBody(at, {UCHAR(i & 0xFF), UCHAR(i >> 8)});
            model->sendPacket();
        }
        app::IoResult io;
        // Waits up to the timeout on the machine's clock; with no report, io.status holds the
        // reason.
        const std::optional<std::vector<UCHAR>> report = collection.readInput(std::chrono::milliseconds(timeoutMs), io);
        if (!report) {
            // STATUS_CANCELLED is shown as a timeout and any other status as a failed read. Both
            // stop the loop and give exit status 2; this path records the status name even on a
            // timeout.
            output.text() << (io.status == STATUS_CANCELLED
                                  ? fmt::format("no input report within {} ms\n", timeoutMs)
                                  : fmt::format("the read failed: {}\n", core::statusName(io.status)));
            output.result()["timedOut"] = io.status == STATUS_CANCELLED;
            output.result()["readStatusName"] = core::statusName(io.status);
            status = kExitDeviceFailed;
            break;
        }
        // Milliseconds from start, printed with three decimals; the JSON keeps the same span in
        // nanoseconds.
        const double atMs = std::chrono::duration<double, std::milli>(session.machine().now() - start).count();
        output.text() << fmt::format("{:>10.3f} ms  {}\n", atMs, formatHex(*report));
        reports.push_back({{"timeNs", (session.machine().now() - start).count()}, {"bytes", formatHex(*report)}});
    }
    output.result()["reports"] = std::move(reports);
    // "timedOut" is false only when every read returned a report, and on a failure it was already
    // set in the loop.
    if (status == 0) output.result()["timedOut"] = false;
    reportCapture(session, output);
    session.save();
    return output.finish(status);
}

int runRead(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    // A colon in the reference means one unit of a composite controller, which has its own path
    // and takes no --period.
    if (arguments.device.find(':') != std::string::npos) return runUnitRead(arguments, options, output);
    const ULONG count = numberArgument("--count", arguments.count, 1, kLargestCount);
    const ULONG timeoutMs = numberArgument("--timeout", arguments.timeout, 1, kLongestTimeoutMs);
    const ULONG periodMs = numberArgument("--period", arguments.period, 1, kLongestTimeoutMs);
    LabSession session(options, "hid read");
    PluggedDevice& device = findHid(session, arguments.device);
    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    HidCollection collection(session, device);
    output.text() << fmt::format("reading {} input reports of {} bytes ({}; at most {} ms for each)\n", count,
                                 collection.caps().InputReportByteLength,
                                 arguments.still ? "the controller kept still"
                                                 : fmt::format("the controller moved, a report every {} ms", periodMs),
                                 timeoutMs);

    // Motion starts before the start time is taken, so reports arrive every period from the first
    // read.
    if (!arguments.still) device.hid->startMotion(std::chrono::milliseconds(periodMs));
    const sim::Time start = session.machine().now();
    nlohmann::json reports = nlohmann::json::array();
    int status = 0;
    for (ULONG i = 0; i < count; ++i) {
        app::IoResult io;
        const std::optional<std::vector<UCHAR>> report = collection.readInput(std::chrono::milliseconds(timeoutMs), io);
        // Taken before the result is checked, but used only for a report that arrived.
        const double atMs = std::chrono::duration<double, std::milli>(session.machine().now() - start).count();
        if (!report) {
            if (io.status == STATUS_CANCELLED) {
                output.text() << fmt::format("no input report within {} ms\n", timeoutMs);
                // A timeout records only "timedOut", while any other failure records the status
                // number and name and leaves "timedOut" unset.
                output.result()["timedOut"] = true;
            } else {
                output.text() << fmt::format("the read failed: {}\n", core::statusName(io.status));
                output.result()["readStatus"] = ULONG(io.status);
                output.result()["readStatusName"] = core::statusName(io.status);
            }
            status = kExitDeviceFailed;
            break;
        }
        output.text() << fmt::format("{:>10.3f} ms  {}\n", atMs, formatHex(*report));
        reports.push_back({{"timeNs", (session.machine().now() - start).count()}, {"bytes", formatHex(*report)}});
    }
    // Motion is stopped after the loop, whether every read finished or one broke it off.
    device.hid->stopMotion();
    output.result()["reports"] = std::move(reports);
    if (status == 0) output.result()["timedOut"] = false;
    reportCapture(session, output);
    session.save();
    return output.finish(status);
}

// The report's bytes with its ID first, as HidD_GetFeature and
// HidD_SetFeature take them.
int runFeatureGet(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    // The ID may be 0 to 0xFF; 0 is for a device without report IDs.
    const UCHAR id = UCHAR(numberArgument("ID", arguments.reportId, 0, 0xFF));
    std::optional<ULONG> length;
    if (!arguments.length.empty()) length = numberArgument("--len", arguments.length, 1, kLargestFeatureLength);
    LabSession session(options, "hid feature get");
    PluggedDevice& device = findHid(session, arguments.device);
    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    HidCollection collection(session, device);
    // The buffer length is --len if given, otherwise the collection's feature report length but at
    // least 1 so the ID byte fits: a length of 0 gives a one-byte buffer holding only the ID.
    std::vector<UCHAR> report(length.value_or(std::max<ULONG>(collection.caps().FeatureReportByteLength, 1)), 0);
    report[0] = id;
    // getFeature fills the buffer in place, and its bytes are printed and recorded only when the
    // status is a success.
    const app::IoResult io = collection.getFeature(report);
    output.text() << fmt::format("feature report 0x{:02X}, {} bytes: {}\n", id, report.size(),
                                 io.ok() ? std::string("read") : core::statusName(io.status));
    nlohmann::json json = {{"operation", "get"},   {"reportId", id}, {"length", report.size()},
                           {"status", ULONG(io.status)}, {"statusName", core::statusName(io.status)}};
    if (io.ok()) {
        output.text() << hexDump(report, "  ");
        json["bytes"] = formatHex(report);
    }
    output.result()["feature"] = std::move(json);
    reportCapture(session, output);
    session.save();
    return output.finish(io.ok() ? 0 : kExitDeviceFailed);
}

int runFeatureSet(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    const UCHAR id = UCHAR(numberArgument("ID", arguments.reportId, 0, 0xFF));
    const std::optional<std::vector<UCHAR>> data = parseHex(arguments.bytes);
    // Bytes that are empty or not hexadecimal are refused before the session opens, so the machine
    // is not touched.
    if (!data || data->empty()) {
        throw LabError(fmt::format("\"{}\" is not bytes in hexadecimal (two digits a byte, spaces between bytes "
                                   "allowed)",
                                   arguments.bytes));
    }
    LabSession session(options, "hid feature set");
    PluggedDevice& device = findHid(session, arguments.device);
    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    HidCollection collection(session, device);
    // The ID, the bytes given, zeros to the collection's feature report length.
    const std::size_t length = collection.caps().FeatureReportByteLength;
    // The ID plus the bytes must fit the report: a length of 9 takes 8 bytes. With a length of 0
    // the message says at most 0 instead of computing length - 1.
    if (data->size() + 1 > length) {
        throw LabError(fmt::format("{} bytes do not fit the device's feature reports: at most {} after the ID",
                                   data->size(), length > 0 ? length - 1 : 0));
    }
    // Zeros pad the report to the collection's length after the ID and the given bytes.
    std::vector<UCHAR> report(length, 0);
    report[0] = id;
    std::copy(data->begin(), data->end(), report.begin() + 1);
    const app::IoResult io = collection.setFeature(report);
    output.text() << fmt::format("feature report 0x{:02X}, {} bytes: {}\n", id, report.size(),
                                 io.ok() ? std::string("sent") : core::statusName(io.status));
    output.result()["feature"] = {{"operation", "set"},        {"reportId", id},
                                  {"length", report.size()},   {"bytes", formatHex(report)},
                                  {"status", ULONG(io.status)}, {"statusName", core::statusName(io.status)}};
    reportCapture(session, output);
    session.save();
    return output.finish(io.ok() ? 0 : kExitDeviceFailed);
}

}  // namespace

Command addHidCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("hid", "read input reports and get or set feature reports of a HID controller");
    // Exactly one of read or feature must follow; fallthrough hands options the subcommand does
    // not know back to this command.
    app->require_subcommand(1);
    app->fallthrough();
    // Shared with the run lambda, which reads the parsed values after parsing has ended.
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device,
                   "the device's number or serial number (N:PID for a unit of a composite controller)")
        ->required();
    CLI::App* read = app->add_subcommand("read", "print input reports as the controller sends them");
    read->fallthrough();
    read->add_option("--count", arguments->count, "reports to read")->capture_default_str();
    read->add_option("--timeout", arguments->timeout, "ms of machine time to wait for each report")
        ->capture_default_str();
    read->add_option("--period", arguments->period, "ms between the moving controller's reports")
        ->capture_default_str();
    read->add_flag("--still", arguments->still, "the controller is not moved: it sends nothing");
    CLI::App* feature = app->add_subcommand("feature", "get or set a feature report");
    feature->require_subcommand(1);
    feature->fallthrough();
    CLI::App* get = feature->add_subcommand("get", "read feature report ID (its bytes, ID first)");
    get->fallthrough();
    get->add_option("id", arguments->reportId, "the report ID (0 for a device without IDs)")->required();
    get->add_option("--len", arguments->length, "bytes to read, the ID included (default: the report length)");
    CLI::App* set = feature->add_subcommand("set", "send feature report ID with BYTES (zeros to its length)");
    set->fallthrough();
    set->add_option("id", arguments->reportId, "the report ID (0 for a device without IDs)")->required();
    set->add_option("bytes", arguments->bytes, "the bytes after the ID, in hexadecimal (\"9C 3A\")")->required();
    // A parsed read goes to runRead and a parsed get to runFeatureGet. Otherwise set must have
    // been parsed, since hid requires one subcommand and feature requires one of get or set.
    return Command{app, [&options, arguments, read, get](CommandOutput& output) {
        if (read->parsed()) return runRead(*arguments, options, output);
        if (get->parsed()) return runFeatureGet(*arguments, options, output);
        return runFeatureSet(*arguments, options, output);
    }};
}

}  // namespace lab
