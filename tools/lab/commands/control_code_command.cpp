#include "tools/lab/commands/control_code_command.h"

#include <fmt/format.h>

#include "tools/lab/commands/device_summary.h"
#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// A request larger than this is a typing error, not a test.
constexpr ULONG kBufferLimit = 1u << 20;
constexpr int kExitDriverFailed = 2;

struct Arguments {
    std::string device;
    std::string code;
    std::string input;
    std::string outputLength;
};

struct Request {
    ULONG code = 0;
    std::vector<UCHAR> input;
    ULONG outputLength = 0;
};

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
        throw LabError(fmt::format("--in \"{}\" is not bytes in hexadecimal (\"01 00 00 00\" or \"01000000\")",
                                   arguments.input));
    }
    if (input->size() > kBufferLimit)
        throw LabError(fmt::format("--in gives {} bytes; at most {} can be sent", input->size(), kBufferLimit));
    request.input = std::move(*input);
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

}  // namespace

Command addControlCodeCommand(CLI::App& lab, const LabOptions& options, ControlCodeCommand command) {
    CLI::App* app = lab.add_subcommand(command.name, command.description);
    auto arguments = std::make_shared<Arguments>();
    app->add_option("device", arguments->device, "the device number")->required();
    app->add_option("code", arguments->code, fmt::format("the control code ({}, or decimal)", command.codeExample))
        ->required();
    app->add_option("--in", arguments->input, "input bytes in hexadecimal (\"01 00 00 00\")");
    app->add_option("--out", arguments->outputLength, "output buffer length in bytes (default 0)");
    return Command{app, [&options, arguments, command](CommandOutput& output) {
        const Request request = parseRequest(*arguments);
        LabSession session(options, command.name);
        const PluggedDevice& device = session.find(arguments->device, command.findsDfuChips);
        command.check(device);
        const std::string summary = deviceSummaryLine(session, device);
        nlohmann::json summaryJson = deviceSummaryJson(session, device);
        bool cancelled = false;
        ControlReply reply;
        {
            DeviceControl control(session, device);
            reply = control.callWithin(request.code, request.input, request.outputLength, kControlWaitLimit,
                                       cancelled);
        }
        session.save();
        std::ostream& out = output.text();
        out << summary << "\n";
        out << fmt::format("code         0x{:08X}\n", request.code);
        out << fmt::format("input        {} bytes\n", request.input.size());
        out << fmt::format("status       0x{:08X} {}{}\n", ULONG(reply.status), statusSymbol(reply.status),
                           cancelled ? " (cancelled)" : "");
        out << fmt::format("information  {}\n", reply.information);
        out << fmt::format("output       {} of {} bytes\n", reply.returned().size(), reply.output.size());
        out << hexDump(reply.returned(), "  ");
        nlohmann::json& result = output.result();
        result["device"] = std::move(summaryJson);
        result["code"] = request.code;
        result["inputLength"] = request.input.size();
        result["outputLength"] = reply.output.size();
        nlohmann::json answer = {{"status", ULONG(reply.status)},
                                 {"statusName", statusSymbol(reply.status)},
                                 {"information", reply.information},
                                 {"output", formatHex(reply.returned())}};
        if (cancelled) answer["cancelled"] = true;
        result["reply"] = std::move(answer);
        reportCapture(session, output);
        return output.finish(NT_SUCCESS(reply.status) ? 0 : kExitDriverFailed);
    }};
}

}  // namespace lab
