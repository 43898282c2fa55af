/*
 * Builds a subcommand that sends one control code, chosen by the user, to a device and prints the
 * driver's answer. Each caller supplies a ControlCodeCommand: name, example code, a check on the
 * device, whether DFU chips are searched, and an optional namer for codes. Arguments are parsed
 * and bounded before the session opens, so bad input fails without starting the machine. The call
 * has a wait limit past which it is cancelled. The session is saved before any output, then the
 * reply goes out as text and JSON.
 */
#include "tools/lab/commands/control_code_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "tools/lab/commands/device_summary.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// A request larger than this is a typing error, not a test.
constexpr ULONG kBufferLimit = 1u << 20;
// Kept apart from status 1, which the lab's own errors give, so a script can tell a driver failure
// from a command that never ran.
constexpr int kExitDriverFailed = 2;

// The command line's strings as given, parsed only when the command runs.
struct Arguments {
    std::string device;
    std::string code;
    std::string input;
    std::string outputLength;
};

// The checked request: a 32-bit code, input bytes, and an output length of at most kBufferLimit.
struct Request {
    ULONG code = 0;
    std::vector<UCHAR> input;
    ULONG outputLength = 0;
};

// Everything the command line gives is checked before the machine starts.
Request parseRequest(const Arguments& arguments) {
    Request request;
    const std::optional<ULONG> code = parseNumber(arguments.code);
    if (!code) {
        throw LabError(fmt::format("control code {} is not a 32-bit number (decimal, or hexadecimal with 0x)",
                                   arguments.code));
    }
    request.code = *code;
    std::optional<std::vector<UCHAR>> input = parseHex(arguments.input);
    if (!input) {
        throw LabError(fmt::format("--in \"{}\" is not bytes in hexadecimal (two digits a byte, spaces between "
                                   "bytes allowed: \"01 00 00 00\" or \"01000000\")",
                                   arguments.input));
    }
    if (input->size() > kBufferLimit)
        throw LabError(fmt::format("--in gives {} bytes; at most {} can be sent", input->size(), kBufferLimit));
    request.input = std::move(*input);
    // Without --out the output length stays 0, so the driver gets no output buffer.
    if (!arguments.outputLength.empty()) {
        const std::optional<ULONG> length = parseNumber(arguments.outputLength);
        if (!length) throw LabError(fmt::format("--out {} is not a number of bytes", arguments.outputLength));
        if (*length > kBufferLimit) {
            throw LabError(fmt::format("--out {} is above the largest output the lab gives, {} bytes", *length,
                                       kBufferLimit));
        }
        request.outputLength = *length;
    }
    return request;
}

// The buffer's bytes past what the driver reported: a driver that reports
// fewer bytes than it wrote leaves them non-zero (the buffer starts zeroed).
std::span<const UCHAR> unreported(const ControlReply& reply) {
    const std::span<const UCHAR> all(reply.output);
    // The tail starts right after the bytes the information count reports.
    const std::span<const UCHAR> tail = all.subspan(reply.returned().size());
    const auto last = std::find_if(tail.rbegin(), tail.rend(), [](UCHAR b) { return b != 0; });
    // Trailing zeros are trimmed. With tail bytes 00 00 05 00 00 00, the last non-zero byte is
    // third, so the first three are kept; an all-zero tail gives an empty span.
    return tail.first(std::size_t(tail.rend() - last));
}

void printReply(CommandOutput& output, const Request& request, std::optional<std::string_view> codeName,
                const ControlReply& reply, bool cancelled) {
    std::ostream& out = output.text();
    out << fmt::format("code         0x{:X}{}\n", request.code, codeName ? fmt::format(" ({})", *codeName) : "");
    out << fmt::format("input        {} bytes\n", request.input.size());
    // The note appears only when the wait limit ran out and the call was cancelled.
    const std::string note =
        cancelled ? fmt::format(" (still pending after {} s of machine time: cancelled)", kControlWaitLimit.count())
                  : std::string();
    out << fmt::format("status       0x{:08X} {}{}\n", ULONG(reply.status), statusSymbol(reply.status), note);
    out << fmt::format("information  {}\n", reply.information);
    const std::span<const UCHAR> returned = reply.returned();
    out << fmt::format("output       {} of {} bytes\n", returned.size(), reply.output.size());
    out << hexDump(returned, "  ");
    // An information count larger than the buffer is noted, since the dump above cannot show bytes
    // past the buffer.
    if (reply.information > reply.output.size()) {
        out << fmt::format("  the information count is past the end of the {}-byte output buffer\n",
                           reply.output.size());
    }
    const std::span<const UCHAR> more = unreported(reply);
    if (!more.empty()) {
        out << fmt::format("the buffer holds {} more bytes that the information count leaves out:\n", more.size());
        out << hexDump(more, "  ");
    }

    nlohmann::json& result = output.result();
    result["code"] = request.code;
    if (codeName) result["codeName"] = *codeName;
    result["inputLength"] = request.input.size();
    result["outputLength"] = reply.output.size();
    // The driver's answer has an object of its own: "status" is the
    // command's, as for every command.
    nlohmann::json answer = {{"status", ULONG(reply.status)},
                             {"statusName", statusSymbol(reply.status)},
                             {"information", reply.information},
                             {"output", formatHex(returned)}};
    // Present only when the buffer holds non-zero bytes past the reported ones.
    if (!more.empty()) answer["unreportedOutput"] = formatHex(more);
    if (cancelled) answer["cancelled"] = true;
    result["reply"] = std::move(answer);
}

}  // namespace

Command addControlCodeCommand(CLI::App& lab, const LabOptions& options, ControlCodeCommand command) {
    CLI::App* app = lab.add_subcommand(command.name, command.description);
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device, "the device's number or serial number")->required();
    app->add_option("code", arguments->code, fmt::format("the control code ({}, or decimal)", command.codeExample))
        ->required();
    app->add_option("--in", arguments->input, "input bytes in hexadecimal (\"01 00 00 00\")");
    app->add_option("--out", arguments->outputLength, "output buffer length in bytes (default 0)");
    return Command{app, [&options, arguments, command](CommandOutput& output) {
        const Request request = parseRequest(*arguments);
        LabSession session(options, command.name);
        // findsDfuChips decides whether DFU chips can match the device argument.
        const PluggedDevice& device = session.find(arguments->device, command.findsDfuChips);
        // The check throws for a device of the wrong kind, before any code is sent.
        command.check(device);
        // Summaries are taken before the call, so they show the device as it was before the code
        // was sent.
        const std::string summary = deviceSummaryLine(session, device);
        nlohmann::json summaryJson = deviceSummaryJson(session, device);
        bool cancelled = false;
        ControlReply reply;
        {
            DeviceControl control(session, device);
            reply = control.callWithin(request.code, request.input, request.outputLength, kControlWaitLimit,
                                       cancelled);
        }
        // Saved before anything is printed: a state that cannot be saved
        // fails the command with its own message alone.
        session.save();
        output.text() << summary << "\n";
        output.result()["device"] = std::move(summaryJson);
        const std::optional<std::string_view> name =
            command.codeName ? command.codeName(request.code) : std::optional<std::string_view>();
        printReply(output, request, name, reply, cancelled);
        reportCapture(session, output);
        // Success and informational statuses give exit 0; warning and error statuses give 2.
        return output.finish(NT_SUCCESS(reply.status) ? 0 : kExitDriverFailed);
    }};
}

}  // namespace lab
