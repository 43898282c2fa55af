// sector read / sector write: one sector of a device with the sector
// storage (product code 31), through the bulk driver's queued sector
// requests as an application sends them (0x2220BC, 0x2220AC with their
// request and result records), and the result code with its meaning.
// Exit status 0 when the driver reports the sector done, 2 when it reports
// another result or fails the request, 1 for bad input (checked before the
// machine starts where the command line alone tells).
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "kx7bulk/control/control_codes.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/output_file.h"
#include "tools/lab/sector_results.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using namespace kx7bulk::sector;

// The exit status when the driver completes without a result record, or its record names a result
// other than done.
constexpr int kExitDriverFailed = 2;

struct Arguments {
    std::string device;
    std::string sector;
    std::string length;
    // Each operation has its own Arguments, so a read's --out and a write's data file never share
    // a field.
    fs::path file;  // write: the data; read: --out
};

// Accepts whatever parseNumber accepts. Any sector value passes here, and the device alone judges
// the range.
ULONG parseSector(const std::string& text) {
    const std::optional<ULONG> sector = parseNumber(text);
    if (!sector) throw LabError(fmt::format("sector {} is not a number (decimal, or hexadecimal with 0x)", text));
    return *sector;
}

// Keeps the length within 1 to kSectorDataBytes before the machine starts. The device's own
// largest length is checked later, in checkDevice.
ULONG parseReadLength(const std::string& text) {
    const std::optional<ULONG> length = parseNumber(text);
    if (!length) throw LabError(fmt::format("length {} is not a number of bytes", text));
    if (*length == 0) throw LabError("length 0: a sector read needs at least one byte");
    if (*length > kSectorDataBytes) {
        throw LabError(fmt::format("length {} is above what a sector read returns, {} bytes", *length,
                                   kSectorDataBytes));
    }
    return *length;
}

std::vector<UCHAR> readDataFile(const fs::path& file) {
    std::error_code error;
    // An error from the query also yields false, so a missing path or one that cannot be inspected
    // gets the same message.
    if (!fs::is_regular_file(file, error)) throw LabError(fmt::format("{} is not a file that can be read", file.string()));
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) throw LabError(fmt::format("{} cannot be read: {}", file.string(), error.message()));
    // The size bounds match parseReadLength's: 1 to kSectorDataBytes bytes. They are checked
    // before reading, so an oversized file is never loaded.
    if (size == 0) throw LabError(fmt::format("{} is empty: a sector write needs at least one byte", file.string()));
    if (size > kSectorDataBytes) {
        throw LabError(fmt::format("{} has {} bytes; a sector write takes at most {}", file.string(), size,
                                   kSectorDataBytes));
    }
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses make this a vector built from the stream, not a function declaration.
    std::vector<UCHAR> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A short read, or a file whose size changed after file_size, fails here, since the byte count
    // must equal the size checked above.
    if (in.bad() || bytes.size() != size) throw LabError(fmt::format("{} cannot be read", file.string()));
    return bytes;
}

// The device's own limits, known once the machine has its state: a device
// without the sector storage, or a length above its largest, is bad input.
void checkDevice(const PluggedDevice& device, ULONG length) {
    // No limits means the record's product keeps no sectors.
    const std::optional<SectorStorageLimits> limits = sectorStorageLimits(device.record);
    if (!limits) {
        throw LabError(fmt::format("device {} is product code {}, which keeps no sectors (product code 31 does)",
                                   device.record.id, device.record.productCode));
    }
    // A length equal to largestLength is allowed. Only a larger one is bad input.
    if (length > limits->largestLength) {
        throw LabError(fmt::format("{} bytes is above device {}'s largest sector length, {} bytes", length,
                                   device.record.id, limits->largestLength));
    }
}

// The result record, when the driver completed the request with success and
// returned all of it.
template <typename Record>
std::optional<Record> resultOf(const ControlReply& reply) {
    // No record on a failing status or a short return. memcpy copies the bytes without needing the
    // output buffer to be aligned for Record.
    if (!NT_SUCCESS(reply.status) || reply.returned().size() < sizeof(Record)) return std::nullopt;
    Record record;
    std::memcpy(&record, reply.output.data(), sizeof(Record));
    return record;
}

// The reply, plus whether the wait limit ran out and the request was cancelled.
struct Sent {
    ControlReply reply;
    bool cancelled = false;
};

Sent send(LabSession& session, const PluggedDevice& device, ULONG code, std::span<const UCHAR> input,
          ULONG outputLength) {
    // The DeviceControl lives only for this call. callWithin waits up to kControlWaitLimit of
    // machine time and sets cancelled when it gives up.
    DeviceControl control(session, device);
    Sent sent;
    sent.reply = control.callWithin(code, input, outputLength, kControlWaitLimit, sent.cancelled);
    return sent;
}

// The driver's answer when it did not complete the request with a result
// record: its status, for a person and the JSON. Exit status 2.
int reportNoRecord(CommandOutput& output, nlohmann::json& json, const Sent& sent) {
    // The note appears only for a cancelled request. Otherwise the line shows just the status and
    // the information byte count.
    const std::string note =
        sent.cancelled ? fmt::format(" (still pending after {} s of machine time: cancelled)", kControlWaitLimit.count())
                       : std::string();
    output.text() << fmt::format("status       0x{:08X} {}{}, {} bytes: no result record\n", ULONG(sent.reply.status),
                                 statusSymbol(sent.reply.status), note, sent.reply.information);
    json["status"] = ULONG(sent.reply.status);
    json["statusName"] = statusSymbol(sent.reply.status);
    json["information"] = sent.reply.information;
    // "cancelled" is present only when true, so readers test for the member.
    if (sent.cancelled) json["cancelled"] = true;
    return kExitDriverFailed;
}

void reportResult(CommandOutput& output, nlohmann::json& json, ULONG result) {
    output.text() << fmt::format("result       0x{:04X} {}\n", result, sectorResultMeaning(result));
    // A record exists only after a successful completion (see resultOf), so the status reported
    // here is always success.
    json["status"] = ULONG(STATUS_SUCCESS);
    json["statusName"] = statusSymbol(STATUS_SUCCESS);
    json["result"] = result;
    json["resultMeaning"] = sectorResultMeaning(result);
}

// The command line is checked first (sector, length, output file), so bad input fails before the
// session starts the machine. Only then is the device checked against its limits.
int runRead(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    const ULONG sector = parseSector(arguments.sector);
    const ULONG length = parseReadLength(arguments.length);
    checkOutputFile(arguments.file);
    LabSession session(options, "sector read");
    const PluggedDevice& device = session.findBulk(arguments.device, "sector");
    checkDevice(device, length);

    SECTOR_READ_REQUEST request{};
    // The session's run value tags the request, so the record can be matched to it below.
    request.tag = session.run();
    request.sector = sector;
    request.length = length;
    const Sent sent = send(session, device, kx7bulk::control::kIoctlQueueSectorRead, recordBytes(request),
                           kReadResultBytes);
    const std::optional<SECTOR_READ_RESULT> result = resultOf<SECTOR_READ_RESULT>(sent.reply);
    // Done needs both a complete record and the done result. A record with any other result counts
    // as failed.
    const bool done = result && result->result == kResultDone;
    // The data a done read returned; what a failed one left is not data.
    std::span<const UCHAR> data;
    // received is capped at kSectorDataBytes. For example, a received count above that cap yields
    // only kSectorDataBytes bytes.
    if (done) data = std::span<const UCHAR>(result->data).first(std::min<ULONG>(result->received, kSectorDataBytes));
    // The output file is written only for a done read. A failed read leaves any existing file
    // untouched.
    if (done && !arguments.file.empty()) writeOutputFile(arguments.file, data);
    // Saved before anything is printed: a state that cannot be saved fails
    // the command with its own message alone.
    session.save();

    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    output.text() << fmt::format("sector read  sector {}, {} bytes ({}, tag {})\n", sector, length,
                                 formatControlCode(kx7bulk::control::kIoctlQueueSectorRead), request.tag);
    nlohmann::json json = {{"operation", "read"}, {"sector", sector}, {"length", length}, {"tag", request.tag}};
    int status = 0;
    // No record: the status is reported and the exit status is 2.
    if (!result) {
        status = reportNoRecord(output, json, sent);
    } else {
        reportResult(output, json, result->result);
        output.text() << fmt::format("received     {} of {} bytes\n", result->received, result->length);
        json["received"] = result->received;
        // A tag or sector mismatch is reported in both forms but does not change the exit status.
        if (result->tag != request.tag || result->sector != sector) {
            output.text() << fmt::format("  the record names tag {} and sector {}, not the request's\n", result->tag,
                                         result->sector);
            json["recordTag"] = result->tag;
            json["recordSector"] = result->sector;
        }
        // A done read either names the output file or prints a hex dump. A read that is not done
        // shows no data.
        if (!done) {
            status = kExitDriverFailed;
        } else if (!arguments.file.empty()) {
            output.text() << fmt::format("written to {} ({} bytes)\n", arguments.file.string(), data.size());
            json["out"] = arguments.file.string();
        } else {
            output.text() << hexDump(data, "  ");
            json["data"] = formatHex(data);
        }
    }
    output.result()["sector"] = std::move(json);
    reportCapture(session, output);
    return output.finish(status);
}

// Mirrors runRead. The data file is read and checked before the session starts, and the request
// length is the file's size.
int runWrite(const Arguments& arguments, const LabOptions& options, CommandOutput& output) {
    const ULONG sector = parseSector(arguments.sector);
    const std::vector<UCHAR> data = readDataFile(arguments.file);
    LabSession session(options, "sector write");
    const PluggedDevice& device = session.findBulk(arguments.device, "sector");
    checkDevice(device, ULONG(data.size()));

    SECTOR_WRITE_REQUEST request{};
    request.tag = session.run();
    request.sector = sector;
    request.length = ULONG(data.size());
    // Copies at most kSectorDataBytes bytes, the bound readDataFile enforces. The rest of
    // request.data stays zero from the value initialization.
    std::memcpy(request.data, data.data(), data.size());
    const Sent sent = send(session, device, kx7bulk::control::kIoctlQueueSectorWrite, recordBytes(request),
                           kWriteResultBytes);
    const std::optional<SECTOR_WRITE_RESULT> result = resultOf<SECTOR_WRITE_RESULT>(sent.reply);
    // As in runRead, the state is saved before any output, so a save failure alone fails the
    // command.
    session.save();

    output.text() << deviceSummaryLine(session, device) << "\n";
    output.result()["device"] = deviceSummaryJson(session, device);
    output.text() << fmt::format("sector write sector {}, {} bytes from {} ({}, tag {})\n", sector, data.size(),
                                 arguments.file.string(), formatControlCode(kx7bulk::control::kIoctlQueueSectorWrite),
                                 request.tag);
    nlohmann::json json = {{"operation", "write"}, {"sector", sector},      {"length", request.length},
                           {"tag", request.tag},   {"file", arguments.file.string()}};
    int status = 0;
    if (!result) {
        status = reportNoRecord(output, json, sent);
    } else {
        reportResult(output, json, result->result);
        output.text() << fmt::format("written      {} of {} bytes, device status {}\n", result->written,
                                     result->length, result->deviceStatus);
        json["written"] = result->written;
        json["deviceStatus"] = result->deviceStatus;
        // Unlike a read, a write's exit status depends only on the result code, not on the written
        // count.
        if (result->result != kResultDone) status = kExitDriverFailed;
    }
    output.result()["sector"] = std::move(json);
    reportCapture(session, output);
    return output.finish(status);
}

}  // namespace

Command addSectorCommand(CLI::App& lab, const LabOptions& options) {
    CLI::App* app = lab.add_subcommand("sector", "read or write one sector of a device with the sector storage");
    // Exactly one of read or write must be given. That is what lets the lambda treat "not read" as
    // write.
    app->require_subcommand(1);
    // The shared options may follow the operation's arguments.
    app->fallthrough();
    // Held in shared_ptrs, so the lambda keeps the parsed values alive after this function
    // returns.
    auto reading = std::make_shared<Arguments>();
    CLI::App* read = app->add_subcommand("read", "read a sector: a hex dump of its bytes, or --out FILE");
    // Each operation also falls through, so the lab's shared options are accepted after its own
    // arguments.
    read->fallthrough();
    read->add_option("device", reading->device, "the device's number or serial number")->required();
    read->add_option("sector", reading->sector, "the sector number (decimal, or hexadecimal with 0x)")->required();
    read->add_option("length", reading->length, "the bytes to read")->required();
    read->add_option("--out", reading->file, "write the bytes to this file instead of the hex dump");
    auto writing = std::make_shared<Arguments>();
    CLI::App* write = app->add_subcommand("write", "write a sector from a file");
    write->fallthrough();
    write->add_option("device", writing->device, "the device's number or serial number")->required();
    write->add_option("sector", writing->sector, "the sector number (decimal, or hexadecimal with 0x)")->required();
    write->add_option("file", writing->file, "the bytes to write (1 byte up to the device's sector length)")
        ->required();
    return Command{app, [&options, read, reading, writing](CommandOutput& output) {
        // read is captured as a pointer and tested after parsing. Any other case is the required
        // write.
        if (read->parsed()) return runRead(*reading, options, output);
        return runWrite(*writing, options, output);
    }};
}

}  // namespace lab
