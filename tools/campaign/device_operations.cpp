/*
 * Wraps each request the campaign sends a device into one call that returns an Outcome. send
 * routes a control code through lab::DeviceControl with the kRequestLimit time limit and records
 * whether the call was cancelled. Each operation builds its driver's request record, then judges
 * done from both the reply status and the record's own result field. pauseFor sleeps the calling
 * thread in virtual time, and updateFirmware delegates to the lab's firmware update run.
 */
#include "tools/campaign/device_operations.h"

#include <algorithm>
#include <cstring>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "driverutils/capability_records.h"
#include "driverutils/device_id_record.h"
#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/module/module_store_records.h"
#include "kx7bulk/sector/sector_records.h"
#include "platform/kernel/dispatcher.h"
#include "qzHidFsimBus/control/control_codes.h"
#include "tools/lab/demo_firmware.h"
#include "tools/lab/device_control.h"
#include "tools/lab/firmware_update_run.h"

namespace campaign {
namespace {

using namespace kx7bulk::sector;
using namespace kx7bulk::nvds;

// The raw channel's capability record.
constexpr ULONG kRawCapabilities = 0x80882464;
// Both codes are offsets from the driver's first module store code.
constexpr ULONG kTagWrite = kx7bulk::control::kIoctlModuleStoreFirst + 0x08;
constexpr ULONG kTagReadLong = kx7bulk::control::kIoctlModuleStoreFirst + 0x1C;

struct Sent {
    lab::ControlReply reply;
    bool cancelled = false;
};

Sent send(lab::LabSession& session, const lab::PluggedDevice& device, ULONG code, std::span<const UCHAR> input,
          ULONG outputLength) {
    lab::DeviceControl control(session, device);
    Sent sent;
    // callWithin sets sent.cancelled itself; the status and output come back in the reply.
    sent.reply = control.callWithin(code, input, outputLength, kRequestLimit, sent.cancelled);
    return sent;
}

template <typename Record>
std::optional<Record> resultOf(const lab::ControlReply& reply, std::size_t minimum = sizeof(Record)) {
    // A failed status or a reply shorter than minimum yields nothing. Otherwise the record starts
    // zeroed and takes the bytes copied, up to its own size.
    if (!NT_SUCCESS(reply.status) || reply.returned().size() < minimum) return std::nullopt;
    Record record{};
    std::memcpy(&record, reply.output.data(), std::min(sizeof(Record), reply.output.size()));
    return record;
}

// data starts empty; only readSector fills it.
Outcome outcomeOf(const Sent& sent, bool done) { return Outcome{sent.reply.status, done, sent.cancelled, {}}; }

}  // namespace

void pauseFor(sim::Duration duration) {
    LARGE_INTEGER interval;
    // Converts to 100 ns units and negates them, which makes the interval relative for
    // KeDelayExecutionThread. For example, 1 ms is 1,000,000 ns, giving 10,000 units and -10,000.
    // The floor of 1 keeps a zero or sub-100 ns pause from becoming an interval of zero.
    interval.QuadPart =
        -std::max<LONGLONG>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() / 100);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

Outcome probe(lab::LabSession& session, const lab::PluggedDevice& device) {
    ULONG code = kx7bulk::control::kIoctlProductCode;
    ULONG length = sizeof(ULONG);
    // The flags are tested in order, so a DFU chip takes precedence over hid and fsim. A device
    // with none of them is asked its product code.
    if (device.dfuChip) {
        code = peldfu::kIoctlDeviceInformation;
        length = sizeof(peldfu::DFU_DEVICE_INFORMATION_RECORD);
    } else if (device.hid) {
        code = kRawCapabilities;
        length = sizeof(DEVICE_CAPS2);
    } else if (device.fsim) {
        code = fsimbus::IOCTL_BUS_GET_DEVICE_ID_RECORD;
        length = sizeof(driverutils::DEVICE_ID_RECORD);
    }
    const Sent sent = send(session, device, code, {}, length);
    // Done here means only that the call succeeded; the returned record is not examined.
    return outcomeOf(sent, NT_SUCCESS(sent.reply.status));
}

Outcome writeSector(lab::LabSession& session, const lab::PluggedDevice& device, ULONG sector,
                    const std::vector<UCHAR>& data) {
    auto request = std::make_unique<SECTOR_WRITE_REQUEST>();
    // The tag repeats the sector number, so a reply names the sector it belongs to.
    request->tag = sector;
    request->sector = sector;
    request->length = ULONG(data.size());
    // The copy stops at kSectorDataBytes.
    std::memcpy(request->data, data.data(), std::min<std::size_t>(data.size(), kSectorDataBytes));
    const Sent sent = send(session, device, kx7bulk::control::kIoctlQueueSectorWrite, lab::recordBytes(*request),
                           kWriteResultBytes);
    const auto result = resultOf<SECTOR_WRITE_RESULT>(sent.reply);
    // A write counts as done only when a result record came back in full and its result is
    // kResultDone; a success status alone is not enough.
    return outcomeOf(sent, result && result->result == kResultDone);
}

Outcome readSector(lab::LabSession& session, const lab::PluggedDevice& device, ULONG sector, ULONG length) {
    SECTOR_READ_REQUEST request{};
    request.tag = sector;
    request.sector = sector;
    request.length = length;
    const Sent sent = send(session, device, kx7bulk::control::kIoctlQueueSectorRead, lab::recordBytes(request),
                           kReadResultBytes);
    // Only the result field is read in place, from its offset, once the reply holds at least
    // kReadResultBytes.
    const auto result = sent.reply.returned().size() >= kReadResultBytes
                            ? std::optional<ULONG>(*reinterpret_cast<const ULONG*>(
                                  sent.reply.output.data() + offsetof(SECTOR_READ_RESULT, result)))
                            : std::nullopt;
    Outcome outcome = outcomeOf(sent, NT_SUCCESS(sent.reply.status) && result && *result == kResultDone);
    if (outcome.done) {
        const UCHAR* data = sent.reply.output.data() + offsetof(SECTOR_READ_RESULT, data);
        // Data is kept only for a done read, clipped to the smaller of the asked length and
        // kSectorDataBytes.
        outcome.data.assign(data, data + std::min<ULONG>(length, kSectorDataBytes));
    }
    return outcome;
}

Outcome writeStoreTag(lab::LabSession& session, const lab::PluggedDevice& device, UCHAR tag,
                      const std::vector<UCHAR>& data) {
    NVDS_TAG_WRITE_REQUEST request{};
    request.tag = tag;
    // The copy is clipped to the request's buffer, while dataLength is data.size() cast to USHORT.
    std::memcpy(request.data, data.data(), std::min<std::size_t>(data.size(), sizeof(request.data)));
    request.dataLength = USHORT(data.size());
    const Sent sent = send(session, device, kTagWrite, lab::recordBytes(request), sizeof(NVDS_WRITE_RESULT));
    const auto result = resultOf<NVDS_WRITE_RESULT>(sent.reply);
    return outcomeOf(sent, result && result->moduleResult == kResultSuccess);
}

std::optional<std::vector<UCHAR>> readStoreTag(lab::LabSession& session, const lab::PluggedDevice& device, UCHAR tag) {
    NVDS_TAG_READ_REQUEST request{};
    request.tag = tag;
    const Sent sent = send(session, device, kTagReadLong, lab::recordBytes(request), sizeof(NVDS_TAG_READ_RESULT));
    const auto result = resultOf<NVDS_TAG_READ_RESULT>(sent.reply);
    if (!result || result->moduleResult != kResultSuccess) return std::nullopt;
    // The stored length is clipped to the data buffer, so a larger length in the reply cannot read
    // past it.
    const ULONG stored = std::min<ULONG>(result->storedLength, sizeof(result->data));
    return std::vector<UCHAR>(result->data, result->data + stored);
}

Outcome updateFirmware(lab::LabSession& session, lab::PluggedDevice& device) {
    const std::vector<UCHAR> file = lab::demoFirmwareFor(device);
    // The progress callback is empty, so the call's result is taken only from the returned run.
    const lab::UpdateRun run = lab::runFirmwareUpdate(session, device, file, "campaign.fw", std::chrono::seconds(1),
                                                      [](const lab::UpdateProgress&) {});
    // An update is never marked cancelled here, and its outcome carries no data.
    return Outcome{run.requestStatus, run.succeeded(), false, {}};
}

}  // namespace campaign
