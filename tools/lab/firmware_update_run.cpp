/*
 * Runs one firmware update against an emulated device. runFirmwareUpdate first refuses files over
 * the lab's limit and writes the file to the machine's disk under the kernel path that
 * machineFileName helps build. It then sends the update control request naming that path through
 * DeviceControl. While the request is pending, callWatching invokes a sampler every period; the
 * sampler reads the model's programmed bytes, echoed bytes and answered transfers as differences
 * from values taken before the request, and the progress callback receives them. After the reply
 * the sampler runs once more, the 32-bit result code is copied out when the reply is long enough,
 * and the event-log entries added during the run are kept.
 */
#include "tools/lab/firmware_update_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "driverutils/file_dump.h"
#include "kx7bulk/update/classic_update.h"
#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/module/module_update_rules.h"
#include "kx7bulk/update/update_records.h"
#include "platform/core/ntstatus.h"
#include "tools/lab/device_control.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/profile_records.h"
#include "tools/lab/update_results.h"

namespace lab {
namespace {

// The update request carries the kernel path "\??\C:\<name>" in 254
// characters and a NUL.
constexpr std::size_t kPathPrefixLength = 7;
// Names up to this length keep the whole kernel path, prefix included, within the request's
// file-name characters, with the terminator slot left over.
constexpr std::size_t kLongestName = kx7bulk::kUpdateFileNameTerminator - kPathPrefixLength;

// The request is value-initialized, so every character past the path stays zero. Each path
// character is widened to WCHAR, and copying stops before kUpdateFileNameTerminator, so a longer
// path is cut there. The struct's raw bytes become the request's input buffer.
std::vector<UCHAR> updateRequest(const std::string& kernelPath) {
    kx7bulk::UPDATE_REQUEST request{};
    for (std::size_t i = 0; i < kernelPath.size() && i < kx7bulk::kUpdateFileNameTerminator; ++i) {
        request.fileName[i] = WCHAR(kernelPath[i]);
    }
    std::vector<UCHAR> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    return bytes;
}

// A classic product that pads its image programs its whole application
// area; a display module the payload without its trailing fill (in whole
// words; a scrambled file's payload is counted whole); the others program
// the payload (a second-family device only the blocks that differ).
ULONG bytesToProgram(const PluggedDevice& device, std::span<const UCHAR> file) {
    // The image is what follows the header; a file no longer than the header gives 0, which also
    // keeps the unsigned subtraction from wrapping.
    const ULONG payload = file.size() > firmware::kHeaderBytes ? ULONG(file.size() - firmware::kHeaderBytes) : 0;
    const ProfileRecords profile(device.record.productCode, device.model->deviceDescriptor(), 64, 64);
    if (profile.module().moduleServiceEnabled != 0) {
        // Testing payload first means the four-byte magic comparison only runs on a file longer
        // than the header; any other file counts its payload whole.
        const bool plain = payload != 0 && std::memcmp(file.data(), firmware::kPlainMagic, 4) == 0;
        const ULONG fill = profile.module().fillByte;
        return plain ? kx7bulk::module_update::ModuleImageLength(file.data() + firmware::kHeaderBytes, payload,
                                                                 UCHAR(fill))
                     : payload;
    }
    // Devices outside the classic family, and module devices handled above, never take the
    // padded-area path below.
    if (familyOf(factsFor(device.record)) != DeviceFamily::Classic) return payload;
    const BASIC_DEVICE_CAPS& caps = profile.basic();
    return caps.padImage ? ULONG(kx7bulk::ClassicApplicationAreaBytes(caps)) : payload;
}

}  // namespace

double virtualSeconds(sim::Duration duration) { return std::chrono::duration<double>(duration).count(); }

// All three must hold: the request succeeded, a result code came back, and updateSucceeded accepts
// that code; a reply too short to carry a code is a failure.
bool UpdateRun::succeeded() const {
    return NT_SUCCESS(requestStatus) && resultCode && updateSucceeded(*resultCode);
}

// Only characters above space and below DEL are accepted, minus backslash, slash and colon, so the
// name stays one component of "C:\". For example, "fw1.bin" is kept, while "fw 1.bin", "a/b.bin",
// an empty name or one longer than kLongestName become "update.bin".
std::string machineFileName(const std::string& hostName) {
    const bool plain = !hostName.empty() && hostName.size() <= kLongestName &&
                       std::all_of(hostName.begin(), hostName.end(), [](char c) {
                           return c > ' ' && c < 0x7F && c != '\\' && c != '/' && c != ':';
                       });
    return plain ? hostName : "update.bin";
}

UpdateRun runFirmwareUpdate(LabSession& session, PluggedDevice& device, std::span<const UCHAR> file,
                            const std::string& fileName, sim::Duration period,
                            const std::function<void(const UpdateProgress&)>& progress) {
    // The size is checked before anything touches the machine, which also keeps the ULONG casts of
    // the size below from truncating.
    if (file.size() > kLargestFirmwareFile) {
        throw LabError(fmt::format("the firmware file has {} bytes; the lab takes files up to {} bytes", file.size(),
                                   kLargestFirmwareFile));
    }
    UpdateRun run;
    run.kernelPath = "\\??\\C:\\" + machineFileName(fileName);
    // The path is widened char by char; this is enough because the prefix and the name from
    // machineFileName are plain ASCII.
    const std::u16string path(run.kernelPath.begin(), run.kernelPath.end());
    const NTSTATUS stored = driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(path.c_str()), file.data(),
                                                        ULONG(file.size()));
    if (!NT_SUCCESS(stored)) {
        throw LabError(fmt::format("the firmware file cannot be put on the machine's disk as {}: {}", run.kernelPath,
                                   core::statusName(stored)));
    }

    DeviceControl control(session, device);
    km::EventLog& log = session.machine().kernel().eventLog();
    // Counts and byte totals are taken before the request, so the run reports only what this
    // update added, even on a model that earlier runs already used.
    const std::size_t eventsBefore = log.entries().size();
    const ULONG programmedBefore = programmedBytes(*device.model);
    const std::optional<ULONG> echoedBefore = echoedBytes(*device.model);
    const std::uint64_t transfersBefore = device.model->counters().answered;
    const sim::Time start = session.machine().now();
    // The same payload rule as bytesToProgram, kept so progress lines can compare the programmed
    // bytes with the image size.
    run.last.payload = file.size() > firmware::kHeaderBytes ? ULONG(file.size() - firmware::kHeaderBytes) : 0;
    run.last.toProgram = bytesToProgram(device, file);
    // The sampler captures by reference and writes into run.last, so the progress callback and the
    // final result share one record.
    auto sample = [&] {
        run.last.programmed = programmedBytes(*device.model) - programmedBefore;
        // echoesBack is set only for models that reported an echo count before the request. A
        // later missing count falls back to the earlier value, and a count below the baseline
        // gives 0: with a baseline of 100, a reading of 4196 gives 4096, while a reading of 50
        // gives 0.
        if (echoedBefore) {
            run.last.echoesBack = true;
            const ULONG echoed = echoedBytes(*device.model).value_or(*echoedBefore);
            run.last.echoed = echoed > *echoedBefore ? echoed - *echoedBefore : 0;
        }
        run.last.busTransfers = device.model->counters().answered - transfersBefore;
        run.last.elapsed = session.machine().now() - start;
    };

    const std::vector<UCHAR> request = updateRequest(run.kernelPath);
    // The output buffer is sized for the one ULONG result code; the watcher samples and reports
    // once per period of virtual time until the request completes.
    const ControlReply reply = control.callWatching(kx7bulk::control::kIoctlUpdateFirmware, request, sizeof(ULONG),
                                                    period, [&] {
                                                        sample();
                                                        progress(run.last);
                                                    });
    sample();
    // After the final sample, elapsed is replaced by the reply's completion time rather than the
    // machine's current time.
    run.last.elapsed = reply.completedAt - start;
    run.requestStatus = reply.status;
    run.information = reply.information;
    // The code is copied only when the request succeeded and returned at least four bytes;
    // otherwise resultCode stays empty.
    if (NT_SUCCESS(reply.status) && reply.information >= sizeof(ULONG)) {
        ULONG code = 0;
        std::memcpy(&code, reply.output.data(), sizeof(code));
        run.resultCode = code;
    }
    const std::vector<km::EventLogEntry> entries = log.entries();
    // Only entries past the earlier count are kept. The min guards against a log now shorter than
    // that count: with 10 entries before and 6 now, the start is the end and nothing is copied.
    run.events.assign(entries.begin() + std::ptrdiff_t(std::min(eventsBefore, entries.size())), entries.end());
    return run;
}

}  // namespace lab
