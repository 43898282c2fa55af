/*
 * Runs a firmware update with a progress bar, then reports it twice: as text lines on the
 * command's output and as one JSON object returned to the caller. updateWithProgress gives
 * runFirmwareUpdate a callback that redraws the bar at each progress sample, taken every 100 ms of
 * virtual time, then finishes the bar with the run's last sample. reportUpdate prints, in order,
 * the event log, a note on bytes the device already held, the version line and finalLine's
 * summary. It builds the JSON from the same UpdateRun fields.
 */
#include "tools/lab/commands/update_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "platform/core/ntstatus.h"
#include "tools/lab/progress_bar.h"
#include "tools/lab/update_results.h"

namespace lab {
namespace {

// Progress is sampled this often, in virtual time.
constexpr sim::Duration kProgressPeriod = std::chrono::milliseconds(100);

}  // namespace

UpdateRun updateWithProgress(LabSession& session, PluggedDevice& device, std::span<const UCHAR> file,
                             const std::string& fileName, CommandOutput& output) {
    // Redrawn in place only on a terminal that shows the text.
    ProgressBar bar(output.text(), !output.json() && ::isatty(STDOUT_FILENO) == 1);
    // Every sample runFirmwareUpdate takes goes straight to the bar; the bar itself decides
    // whether to redraw or stay quiet.
    UpdateRun run = runFirmwareUpdate(session, device, file, fileName, kProgressPeriod,
                                      [&](const UpdateProgress& progress) { bar.show(progress); });
    // Finishes with run.last, the run's final numbers, which are also what the report prints.
    bar.finish(run.last);
    return run;
}

std::string finalLine(const UpdateRun& run) {
    const std::string counts = fmt::format("{} bytes programmed, {} USB transfers, {:.3f} s of virtual time",
                                           run.last.programmed, run.last.busTransfers, virtualSeconds(run.last.elapsed));
    // A failing request status, or a missing result code, gives the short form; only past this
    // check is *run.resultCode read.
    if (!NT_SUCCESS(run.requestStatus) || !run.resultCode) {
        return fmt::format("update request failed: status {}, no result code; {}", core::statusName(run.requestStatus),
                           counts);
    }
    // The word comes from succeeded(), not from the status alone; the code prints as unpadded
    // uppercase hex, as in "result 0x400001 (success)".
    return fmt::format("update {}: result 0x{:X} ({}), status {}; {}", run.succeeded() ? "succeeded" : "failed",
                       *run.resultCode, updateResultMeaning(*run.resultCode), core::statusName(run.requestStatus),
                       counts);
}

nlohmann::json reportUpdate(const UpdateRun& run, const DeviceVersions& before, const DeviceVersions& after,
                            CommandOutput& output) {
    nlohmann::json events = nlohmann::json::array();
    // The "events" heading appears only when the run logged at least one event.
    if (!run.events.empty()) output.text() << "events\n";
    for (const km::EventLogEntry& entry : run.events) {
        output.text() << fmt::format("  {:>12.6f} s  0x{:08X}  {}\n", virtualSeconds(entry.time),
                                     entry.messageId, entry.text);
        // JSON keeps the exact time as integer nanoseconds, while the text line shows seconds to
        // six decimals.
        events.push_back({{"timeNs", std::chrono::nanoseconds(entry.time).count()},
                          {"source", entry.source},
                          {"messageId", entry.messageId},
                          {"text", entry.text}});
    }
    // A second-family device programs only the blocks that differ.
    if (run.succeeded() && run.last.programmed < run.last.toProgram) {
        // For example, 16384 bytes to program with 12288 programmed prints "the other 4096 bytes".
        output.text() << fmt::format("the device already held the other {} bytes of the image\n",
                                     run.last.toProgram - run.last.programmed);
    }
    output.text() << fmt::format("firmware version 0x{:04X} before, 0x{:04X} after\n", before.firmware, after.firmware);
    output.text() << finalLine(run) << "\n";
    // Without a result code, "resultCode" is JSON null and "resultMeaning" an empty string, so
    // both keys are always present.
    nlohmann::json result = {
        {"machineFile", run.kernelPath},
        {"status", ULONG(run.requestStatus)},
        {"statusName", core::statusName(run.requestStatus)},
        {"resultCode", run.resultCode ? nlohmann::json(*run.resultCode) : nlohmann::json(nullptr)},
        {"resultMeaning", run.resultCode ? updateResultMeaning(*run.resultCode) : std::string()},
        {"succeeded", run.succeeded()},
        {"payloadBytes", run.last.payload},
        {"bytesToProgram", run.last.toProgram},
        {"programmedBytes", run.last.programmed},
        {"busTransfers", run.last.busTransfers},
        {"virtualNs", run.last.elapsed.count()},
        {"events", events},
        {"firmwareVersionBefore", before.firmware},
        {"firmwareVersionAfter", after.firmware},
    };
    // "echoedBytes" is added only for runs whose device echoes data back; otherwise the key is
    // absent.
    if (run.last.echoesBack) result["echoedBytes"] = run.last.echoed;
    return result;
}

}  // namespace lab
