// module: the display module of a controller that has one (product codes
// 18, 29 and 30), through the bulk driver's module control codes as an
// application sends them. `module N` shows the module's link values and its
// data store decoded by tag; `module N read [--out FILE]` reads the whole
// store; `module N tag read|write|erase TAG [DATA]` works on one entry.
// The requests leave the link values 0, so the driver uses the ones its
// detection found, with its default retries. Exit status 0 when the driver
// reports success, 2 when it fails the request or reports another module
// result, 1 for bad input (checked before the machine starts where the
// command line alone tells).
#include <fmt/format.h>

#include <cstring>

#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/module/module_store_records.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/output_file.h"
#include "tools/lab/module_results.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using namespace kx7bulk::nvds;
using kx7bulk::control::kIoctlModuleStoreFirst;

// Runs the module command's three forms against one plugged bulk device whose product code has a
// display module. Each form parses and checks its arguments first, then starts a LabSession, sends
// the module control codes through DeviceControl and saves the session. Only then does it print
// the device line, the driver status or module result, and the decoded fields, so the output
// reflects the saved state. Show and read share runShowOrRead, which always reads the whole store;
// tag operations go through runTag. The exit value 2 covers both a failed request and a module
// result other than success.
constexpr int kExitDriverFailed = 2;

// The store's control codes the lab sends (every fourth from the first).
constexpr ULONG kIoctlTagWrite = kIoctlModuleStoreFirst + 0x08;     // NVDS_TAG_WRITE_REQUEST -> NVDS_WRITE_RESULT
constexpr ULONG kIoctlTagErase = kIoctlModuleStoreFirst + 0x0C;     // NVDS_TAG_ERASE_REQUEST -> module code
constexpr ULONG kIoctlStoreRead = kIoctlModuleStoreFirst + 0x18;    // NVDS_READ_REQUEST -> NVDS_READ_RESULT
constexpr ULONG kIoctlTagReadLong = kIoctlModuleStoreFirst + 0x1C;  // NVDS_TAG_READ_REQUEST -> NVDS_TAG_READ_RESULT

// Tags that show decodes: tag 100 as a two-byte firmware value, tag 1 as a six-byte address.
constexpr UCHAR kVersionTag = 100;
constexpr UCHAR kAddressTag = 1;

// Chosen by which subcommand CLI11 parsed; Show is what remains when neither read nor tag was
// given.
enum class Operation { Show, Read, TagRead, TagWrite, TagErase };

// One instance is filled by the parent command and both subcommands; the fields stay raw text
// until the run functions parse them.
struct Arguments {
    std::string device;
    fs::path out;           // read: --out
    std::string operation;  // tag: read, write or erase
    std::string tag;
    std::string data;
};

// The checked form of a tag command: data is empty except for a write, where it holds 1 to
// kTagDataBytes bytes.
struct Parsed {
    Operation operation = Operation::Show;
    UCHAR tag = 0;
    std::vector<UCHAR> data;
};

// Takes whatever parseNumber accepts but only up to 0xFF, so "255" passes and "256" or "x" throws.
UCHAR parseTag(const std::string& text) {
    const std::optional<ULONG> tag = parseNumber(text);
    if (!tag || *tag > 0xFF) throw LabError(fmt::format("tag {} is not a number from 0 to 255", text));
    return UCHAR(*tag);
}

// Throws LabError, which means exit 1, before any session starts, so a bad tag command never
// touches the machine.
Parsed parseTagArguments(const Arguments& arguments) {
    Parsed parsed;
    if (arguments.operation == "read") {
        parsed.operation = Operation::TagRead;
    } else if (arguments.operation == "write") {
        parsed.operation = Operation::TagWrite;
    } else if (arguments.operation == "erase") {
        parsed.operation = Operation::TagErase;
    } else {
        throw LabError(fmt::format("tag operation \"{}\" is not read, write or erase", arguments.operation));
    }
    parsed.tag = parseTag(arguments.tag);
    // Read and erase take no data, so any data given to them is an error rather than silently
    // ignored.
    if (parsed.operation != Operation::TagWrite) {
        if (!arguments.data.empty()) throw LabError(fmt::format("tag {} takes no data", arguments.operation));
        return parsed;
    }
    std::optional<std::vector<UCHAR>> data = parseHex(arguments.data);
    // An empty or unparsable data string is refused, so every write sends at least one byte.
    if (!data || data->empty()) {
        throw LabError(fmt::format("tag write needs its data as bytes in hexadecimal (\"01 02 03\" or \"010203\"), "
                                   "not \"{}\"",
                                   arguments.data));
    }
    // This bound keeps the later copy into the request's data field within that field.
    if (data->size() > kTagDataBytes) {
        throw LabError(fmt::format("tag write data of {} bytes; an entry holds at most {}", data->size(),
                                   kTagDataBytes));
    }
    parsed.data = std::move(*data);
    return parsed;
}

// The device must have a module: the bulk driver serves the codes only there.
void checkDevice(const PluggedDevice& device) {
    // Only these three product codes pass; any other product code stops the command with exit 1.
    const ULONG code = device.record.productCode;
    if (code != 18 && code != 29 && code != 30) {
        throw LabError(fmt::format("device {} is product code {}, which has no display module (codes 18, 29 and 30 "
                                   "have one)",
                                   device.record.id, code));
    }
}

// The record the driver returned, when it completed with success and at
// least `minimum` bytes (the rest of the record zero). A request that
// fails brings no output back to the application, whatever the driver
// wrote: only its status.
template <typename Record>
std::optional<Record> recordOf(const ControlReply& reply, std::size_t minimum = sizeof(Record)) {
    // A failed status discards the output even when bytes came back, and a success shorter than
    // minimum counts as no record.
    if (!NT_SUCCESS(reply.status) || reply.returned().size() < minimum) return std::nullopt;
    // Zero-initialised so that, when minimum is below sizeof(Record), the fields past the returned
    // bytes read as 0.
    Record record{};
    std::memcpy(&record, reply.output.data(), std::min(sizeof(Record), reply.output.size()));
    return record;
}

// Sends one control code and waits no longer than kControlWaitLimit; the reply is returned
// whatever its status, so callers can still report it.
ControlReply send(DeviceControl& control, ULONG code, std::span<const UCHAR> input, ULONG outputLength) {
    bool cancelled = false;
    ControlReply reply = control.callWithin(code, input, outputLength, kControlWaitLimit, cancelled);
    return reply;
}

// Writes the NT status, its symbolic name and the driver's information byte count both as text and
// into the JSON object.
void reportStatus(CommandOutput& output, nlohmann::json& json, const ControlReply& reply) {
    output.text() << fmt::format("status       0x{:08X} {}, {} bytes\n", ULONG(reply.status),
                                 statusSymbol(reply.status), reply.information);
    json["status"] = ULONG(reply.status);
    json["statusName"] = statusSymbol(reply.status);
    json["information"] = reply.information;
}

// A module result is printed as six hex digits together with the meaning that moduleResultMeaning
// gives it.
void reportResult(CommandOutput& output, nlohmann::json& json, ULONG result) {
    output.text() << fmt::format("result       0x{:06X} {}\n", result, moduleResultMeaning(result));
    json["result"] = result;
    json["resultMeaning"] = moduleResultMeaning(result);
}

// Shows at most the first 16 data bytes and adds "..." when there are more; for example, a 20-byte
// entry shows 16 bytes and then the dots.
std::string entryText(const ModuleStoreEntryView& entry) {
    std::string text = fmt::format("  tag {:3}  kind {:3}  {:3} bytes at {:4}  ", entry.tag, entry.kind,
                                   entry.storedLength, entry.position);
    // The JSON form built by entryJson carries all the bytes, while this text form is cut to 16.
    const std::size_t shown = std::min<std::size_t>(entry.data.size(), 16);
    for (std::size_t i = 0; i < shown; ++i) text += fmt::format("{:02x} ", entry.data[i]);
    if (entry.data.size() > shown) text += "...";
    return text;
}

nlohmann::json entryJson(const ModuleStoreEntryView& entry) {
    return {{"tag", entry.tag},
            {"kind", entry.kind},
            {"length", entry.storedLength},
            {"position", entry.position},
            {"data", formatHex(entry.data)}};
}

// Returns the first entry with the tag, or null; the pointer stays valid only while view lives.
const ModuleStoreEntryView* findEntry(const ModuleStoreView& view, UCHAR tag) {
    for (const ModuleStoreEntryView& entry : view.entries)
        if (entry.tag == tag) return &entry;
    return nullptr;
}

NVDS_READ_REQUEST detectedLinkRead() {
    // All link values 0: the driver takes the detected ones and its defaults.
    return NVDS_READ_REQUEST{};
}

// The store as the driver reads it: the result record, when it returned one.
std::optional<NVDS_READ_RESULT> readStore(DeviceControl& control, ControlReply& reply) {
    // The reply is written through the out parameter so the caller can report the driver status
    // when no record comes back.
    reply = send(control, kIoctlStoreRead, recordBytes(detectedLinkRead()), sizeof(NVDS_READ_RESULT));
    return recordOf<NVDS_READ_RESULT>(reply);
}

// One word of the module that the driver serves, or nothing.
std::optional<ULONG> readWord(DeviceControl& control, ULONG code) {
    // A code the driver does not serve, or a reply shorter than a ULONG, gives nullopt, which show
    // prints as "(not served)".
    const ControlReply reply = control.call(code, {}, sizeof(ULONG));
    if (!NT_SUCCESS(reply.status) || reply.returned().size() < sizeof(ULONG)) return std::nullopt;
    ULONG value = 0;
    std::memcpy(&value, reply.output.data(), sizeof(value));
    return value;
}

int runShowOrRead(const Arguments& arguments, Operation operation, const LabOptions& options,
                  CommandOutput& output) {
    // Checks the --out path before the session starts, so a bad file path fails with exit 1 before
    // the machine runs.
    checkOutputFile(arguments.out);
    LabSession session(options, operation == Operation::Show ? "module" : "module read");
    const PluggedDevice& device = session.findBulk(arguments.device, "module");
    checkDevice(device);
    DeviceControl control(session, device);

    nlohmann::json json = nlohmann::json::object();
    int status = 0;
    // These four values stay empty for read, since only show asks for the link values.
    std::optional<ULONG> clock, revision, bridge, busy;
    if (operation == Operation::Show) {
        using namespace kx7bulk::control;
        clock = readWord(control, kIoctlModuleClockWord);
        revision = readWord(control, kIoctlModuleHardwareRevision);
        bridge = readWord(control, kIoctlModuleBridgeStatus);
        busy = readWord(control, kIoctlModuleBusy);
    }
    ControlReply reply;
    // The store is read in both forms; show needs it to decode the entries.
    const std::optional<NVDS_READ_RESULT> result = readStore(control, reply);
    std::span<const UCHAR> image;
    // Limits the image to bytesCopied but never past kImageBytes; with no record the image stays
    // empty.
    if (result) image = std::span<const UCHAR>(result->image).first(std::min<ULONG>(result->bytesCopied, kImageBytes));
    const bool readGood = result && result->moduleResult == kResultSuccess;
    // The file is written only when the module reports success, so a failed read never creates or
    // overwrites it.
    if (readGood && !arguments.out.empty()) {
        writeOutputFile(arguments.out, image);
    }
    // Saves the session before any output is produced, so the result reflects the saved state.
    session.save();

    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    if (operation == Operation::Show) {
        auto word = [](const std::optional<ULONG>& value) {
            return value ? fmt::format("{}", *value) : std::string("(not served)");
        };
        output.text() << fmt::format("link         clock selector {}, hardware revision {}, module behind the bridge "
                                     "{}, connected {}\n",
                                     word(clock), word(revision), word(bridge), word(busy));
        if (clock) json["clockSelector"] = *clock;
        if (revision) json["hardwareRevision"] = *revision;
        if (bridge) json["bridgeReportsModule"] = *bridge;
        if (busy) json["connected"] = *busy;
    }
    output.text() << fmt::format("store read   {}\n", formatControlCode(kIoctlStoreRead));
    // Without a record only the driver status is available to report; with a record, the module
    // result is reported in its place.
    if (!result) {
        reportStatus(output, json, reply);
        status = kExitDriverFailed;
    } else {
        reportResult(output, json, result->moduleResult);
        output.text() << fmt::format("image        {} bytes, CRC-16 0x{:04X}, {}\n", result->bytesCopied,
                                     result->imageCrc, result->imageValid != 0 ? "valid" : "not valid");
        json["bytes"] = result->bytesCopied;
        json["crc"] = result->imageCrc;
        json["valid"] = result->imageValid != 0;
        // A record whose module result is not success still prints its image facts but exits with
        // 2.
        if (!readGood) status = kExitDriverFailed;
    }
    if (readGood && operation == Operation::Read) {
        if (!arguments.out.empty()) {
            output.text() << fmt::format("written to {} ({} bytes)\n", arguments.out.string(), image.size());
            json["out"] = arguments.out.string();
        } else {
            output.text() << hexDump(image, "  ");
            json["image"] = formatHex(image);
        }
    }
    if (readGood && operation == Operation::Show) {
        const ModuleStoreView view = decodeModuleStore(image);
        if (const ModuleStoreEntryView* version = findEntry(view, kVersionTag); version && version->data.size() >= 2) {
            // Treats the two bytes as little-endian; for example, data 34 12 gives 0x1234.
            const ULONG value = ULONG(version->data[0]) | ULONG(version->data[1]) << 8;
            output.text() << fmt::format("firmware     0x{:04X} (tag {})\n", value, kVersionTag);
            json["firmwareVersion"] = value;
        }
        if (const ModuleStoreEntryView* address = findEntry(view, kAddressTag); address && address->data.size() >= 6) {
            const auto& a = address->data;
            // Prints the six bytes in reverse; for example, stored bytes 01 02 03 04 05 06 show as
            // 06:05:04:03:02:01.
            const std::string text =
                fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[5], a[4], a[3], a[2], a[1], a[0]);
            output.text() << fmt::format("address      {} (tag {})\n", text, kAddressTag);
            json["address"] = text;
        }
        output.text() << fmt::format("entries      {}, free space from {}\n", view.entries.size(), view.tail);
        nlohmann::json entries = nlohmann::json::array();
        for (const ModuleStoreEntryView& entry : view.entries) {
            output.text() << entryText(entry) << "\n";
            entries.push_back(entryJson(entry));
        }
        json["entries"] = std::move(entries);
        json["freeFrom"] = view.tail;
        if (view.damage) {
            output.text() << fmt::format("damage       {}\n", *view.damage);
            json["damage"] = *view.damage;
        }
    }
    output.result()["module"] = std::move(json);
    reportCapture(session, output);
    return output.finish(status);
}

int runTag(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    // Parsing comes before the session, so bad input exits with 1 without starting the machine.
    const Parsed parsed = parseTagArguments(arguments);
    LabSession session(options, "module tag " + arguments.operation);
    const PluggedDevice& device = session.findBulk(arguments.device, "module");
    checkDevice(device);
    DeviceControl control(session, device);

    nlohmann::json json = {{"operation", arguments.operation}, {"tag", parsed.tag}};
    int status = 0;
    ControlReply reply;
    std::optional<ULONG> moduleResult;
    std::string detail;
    ULONG code = 0;
    switch (parsed.operation) {
        case Operation::TagRead: {
            code = kIoctlTagReadLong;
            NVDS_TAG_READ_REQUEST request{};
            request.read = detectedLinkRead();
            request.tag = parsed.tag;
            reply = send(control, code, recordBytes(request), sizeof(NVDS_TAG_READ_RESULT));
            // The minimum is kTagReadResultShortBytes, so a shorter result record is accepted, and
            // the tail of the record is left at zero.
            if (const auto result = recordOf<NVDS_TAG_READ_RESULT>(reply, kTagReadResultShortBytes)) {
                moduleResult = result->moduleResult;
                if (result->moduleResult == kResultSuccess) {
                    // The stored length is capped at kImageBytes before it selects how much of
                    // data to dump.
                    const ULONG stored = std::min<ULONG>(result->storedLength, kImageBytes);
                    const std::span<const UCHAR> data = std::span<const UCHAR>(result->data).first(stored);
                    detail = fmt::format("entry        {} bytes ({} with padding), image CRC-16 0x{:04X}\n{}", stored,
                                         result->bytesCopied, result->imageCrc, hexDump(data, "  "));
                    json["length"] = stored;
                    json["paddedLength"] = result->bytesCopied;
                    json["imageCrc"] = result->imageCrc;
                    json["data"] = formatHex(data);
                }
            }
            break;
        }
        case Operation::TagWrite: {
            code = kIoctlTagWrite;
            NVDS_TAG_WRITE_REQUEST request{};
            request.read = detectedLinkRead();
            request.tag = parsed.tag;
            // Copies only the parsed bytes; the rest of request.data stays zero from the
            // value-initialisation.
            std::memcpy(request.data, parsed.data.data(), parsed.data.size());
            request.dataLength = USHORT(parsed.data.size());
            reply = send(control, code, recordBytes(request), sizeof(NVDS_WRITE_RESULT));
            if (const auto result = recordOf<NVDS_WRITE_RESULT>(reply)) {
                moduleResult = result->moduleResult;
                detail = fmt::format("written      {} bytes, new image CRC-16 0x{:04X}\n", result->bytesWritten,
                                     result->imageCrc);
                json["bytesWritten"] = result->bytesWritten;
                json["imageCrc"] = result->imageCrc;
            }
            json["data"] = formatHex(parsed.data);
            break;
        }
        case Operation::TagErase: {
            code = kIoctlTagErase;
            NVDS_TAG_ERASE_REQUEST request{};
            request.tagRead.read = detectedLinkRead();
            request.tagRead.tag = parsed.tag;
            reply = send(control, code, recordBytes(request), sizeof(ULONG));
            // An erase answers with a bare ULONG, which is the module result itself.
            if (const auto result = recordOf<ULONG>(reply)) moduleResult = *result;
            break;
        }
        default:
            break;
    }
    session.save();

    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    output.text() << fmt::format("tag {:<8} tag {} ({})\n", arguments.operation, parsed.tag, formatControlCode(code));
    reportStatus(output, json, reply);
    // The status line is always printed; the exit is 0 only when a module result came back and it
    // is success.
    if (moduleResult) {
        reportResult(output, json, *moduleResult);
        output.text() << detail;
        if (*moduleResult != kResultSuccess) status = kExitDriverFailed;
    } else {
        status = kExitDriverFailed;
    }
    output.result()["module"] = std::move(json);
    reportCapture(session, output);
    return output.finish(status);
}

}  // namespace

Command addModuleCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand(
        "module", "the display module of a device that has one: its link and data store, or (read, tag) its store");
    // fallthrough lets options that a subcommand does not know be matched by its parent.
    app->fallthrough();
    // Shared by the lambda, so the parsed values outlive this function; options is captured by
    // reference and must outlive the Command.
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device, "the device's number or serial number")->required();
    CLI::App* read = app->add_subcommand("read", "read the whole data store: a hex dump, or --out FILE");
    read->fallthrough();
    read->add_option("--out", arguments->out, "write the store image to this file instead of the hex dump");
    CLI::App* tag = app->add_subcommand("tag", "read, write or erase one tagged entry of the data store");
    tag->fallthrough();
    tag->add_option("operation", arguments->operation, "read, write or erase")->required();
    tag->add_option("tag", arguments->tag, "the entry's tag (0 to 255)")->required();
    tag->add_option("data", arguments->data, "write: the entry's data in hexadecimal (1 to 256 bytes)");
    // Checks read first, then tag; when neither subcommand was parsed, the command runs show.
    return Command{app, [&options, read, tag, arguments](CommandOutput& output) {
        if (read->parsed()) return runShowOrRead(*arguments, Operation::Read, options, output);
        if (tag->parsed()) return runTag(*arguments, options, output);
        return runShowOrRead(*arguments, Operation::Show, options, output);
    }};
}

}  // namespace lab
