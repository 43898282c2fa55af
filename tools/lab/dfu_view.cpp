/*
 * Prints a DFU chip's details for the show command, both as text and as JSON in the command's
 * result. Six driver records are read through one DeviceControl, which is gone before the session
 * is saved and before any record is decoded. Each section is then printed only when its call
 * succeeded; failed calls for the capability record and the option bytes print their status
 * instead, and the other sections are left out. A chip whose bulk driver interface is not ready
 * gets only its summary line, a capture report and a save. The exit status is 0 in every case.
 */
#include "tools/lab/dfu_view.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "PelDFUDevice_VST/control/control_codes.h"
#include "PelDFUDevice_VST/device/fdo_data.h"
#include "driverutils/capability_records.h"
#include "driverutils/device_id_record.h"
#include "platform/core/ntstatus.h"
#include "tools/lab/commands/command.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/device_control.h"
#include "tools/lab/hex_text.h"

namespace lab {
namespace {

// Stops at the first zero unit or at `limit` units, and turns any unit of 0x80 or above into '?'.
std::string narrow(const char16_t* units, size_t limit) {
    std::string text;
    for (size_t i = 0; i < limit && units[i] != 0; ++i) text.push_back(units[i] < 0x80 ? char(units[i]) : '?');
    return text;
}

// Formats the GUID in braces as uppercase hex groups of 8-4-4-4-12 digits.
std::string guidText(const GUID& g) {
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1, g.Data2,
                       g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                       g.Data4[7]);
}

}  // namespace

int showDfuDevice(LabSession& session, const PluggedDevice& device, CommandOutput& output) {
    std::ostream& out = output.text();
    nlohmann::json& result = output.result();
    out << deviceSummaryLine(session, device) << "\n";
    result["device"] = deviceSummaryJson(session, device);
    // With no bulk driver interface there is nothing to ask the driver. The session is still saved
    // and the command still ends with status 0.
    if (!hasBulkDriverInterface(session, device)) {
        out << "the DFU driver has not prepared the chip: nothing to read\n";
        reportCapture(session, output);
        session.save();
        return output.finish(0);
    }
    // The replies are declared outside the block so they outlive the DeviceControl that makes
    // them.
    ControlReply info, caps, segments, options, idRecord, block;
    {
        DeviceControl control(session, device);
        info = control.call(peldfu::kIoctlDeviceInformation, {}, sizeof(peldfu::DFU_DEVICE_INFORMATION_RECORD));
        caps = control.call(peldfu::kIoctlCapabilityRecord, {}, sizeof(DEVICE_CAPS2));
        segments = control.call(peldfu::kIoctlSegmentStrings, {}, peldfu::kSegmentStringsRecordBytes);
        // The length asked for is the option-byte count, and returned() gives what actually came
        // back.
        options = control.call(peldfu::kIoctlReadOptionBytes, {}, peldfu::kOptionByteCount);
        idRecord = control.call(peldfu::kIoctlDeviceIdRecord, {}, sizeof(driverutils::DEVICE_ID_RECORD));
        block = control.call(peldfu::kIoctlOneTimeProgrammableBlock, {}, peldfu::kOneTimeProgrammableBlockBytes);
    }
    // Saved right after the reads, before any of the output is formatted.
    session.save();

    if (NT_SUCCESS(info.status)) {
        peldfu::DFU_DEVICE_INFORMATION_RECORD record;
        // The record is copied out of the reply's output buffer only when the call succeeded.
        std::memcpy(&record, info.output.data(), sizeof(record));
        // Each name is read as at most 128 UTF-16 units.
        out << fmt::format("Identity worked out\n  product        {} ({})\n  application    VID 0x{:04X} PID 0x{:04X} "
                           "revision 0x{:04X}\n  serial string  \"{}\"\n",
                           narrow(record.productName, 128), narrow(record.manufacturerName, 128), record.appVendorId,
                           record.appProductId, record.appRevision, narrow(record.serialString, 128));
        result["identity"] = {{"product", narrow(record.productName, 128)},
                              {"maker", narrow(record.manufacturerName, 128)},
                              {"appVendorId", record.appVendorId},
                              {"appProductId", record.appProductId},
                              {"appRevision", record.appRevision},
                              {"serialString", narrow(record.serialString, 128)}};
    }
    if (NT_SUCCESS(caps.status)) {
        DEVICE_CAPS2 record;
        std::memcpy(&record, caps.output.data(), sizeof(record));
        ULONG64 index = record.productIndex.value;
        out << fmt::format("Capability record\n  productCode {}  productIndex 0x{:016X}  appProductId 0x{:08X}\n"
                           "  identifiedByOptionBytes {}  otpPresent {}  interface {}\n",
                           record.productCode, index, record.appProductId, record.identifiedByOptionBytes,
                           record.otpPresent, guidText(record.interfaceGuid));
        out << fmt::format("Versions\n  firmwareVersion 0x{:08X}  words {} (0x{:04X}, 0x{:04X})  location {} at "
                           "0x{:08X} block {}\n",
                           record.firmwareVersion, record.versionCount, record.versionWord1, record.versionWord2,
                           record.versionLocationPresent, record.versionAddress, record.versionBlockOffset);
        // Widened to ULONG64 for the 16-digit hex format.
        out << fmt::format("Serial numbers\n  from the serial string 0x{:016X}\n", ULONG64(record.serialNumber));
        out << fmt::format("Emulated EEPROM\n  present {}  page {} at 0x{:08X}  first ID {}  section 1 0x{:08X} "
                           "({} bytes)\n",
                           record.eepromPresent.asUlong, record.eepromPageSize, record.eepromBase,
                           record.serialFirstId, record.eeprom1Base, record.eeprom1Length);
        out << fmt::format("Segments\n  flash 0x{:08X}  one-time-programmable 0x{:08X}  option bytes 0x{:08X}  "
                           "fourth 0x{:08X}\n",
                           record.flashBase, record.otpBase, record.optionBytesBase, record.segment4Base);
        // The JSON keeps fewer fields than the text does, and adds the record's returned bytes as
        // hex.
        result["capabilityRecord"] = {{"productCode", record.productCode},
                                      {"productIndex", index},
                                      {"appProductId", record.appProductId},
                                      {"identifiedByOptionBytes", record.identifiedByOptionBytes},
                                      {"firmwareVersion", record.firmwareVersion},
                                      {"versionCount", record.versionCount},
                                      {"versionWord1", record.versionWord1},
                                      {"versionWord2", record.versionWord2},
                                      {"serialNumber", ULONG64(record.serialNumber)},
                                      {"interfaceGuid", guidText(record.interfaceGuid)},
                                      {"bytes", formatHex(caps.returned())}};
    } else {
        // A failed call prints its NTSTATUS as eight hex digits.
        out << fmt::format("Capability record\n  not available: 0x{:08X}\n", ULONG(caps.status));
    }
    if (NT_SUCCESS(segments.status)) {
        nlohmann::json list = nlohmann::json::array();
        // The record holds four 256-byte slots, and each is read as at most 127 UTF-16 units from
        // its own offset.
        for (size_t i = 0; i < 4; ++i) {
            const auto* units = reinterpret_cast<const char16_t*>(segments.output.data() + 256 * i);
            out << fmt::format("  segment {}  \"{}\"\n", i + 1, narrow(units, 127));
            list.push_back(narrow(units, 127));
        }
        result["segmentStrings"] = std::move(list);
    }
    if (NT_SUCCESS(options.status)) {
        // Only the bytes the driver returned are dumped, not the whole requested length.
        out << "Option bytes\n" << hexDump(options.returned(), "  ");
        result["optionBytes"] = formatHex(options.returned());
    } else {
        out << fmt::format("Option bytes\n  not read: 0x{:08X}\n", ULONG(options.status));
    }
    if (NT_SUCCESS(idRecord.status)) {
        driverutils::DEVICE_ID_RECORD record;
        std::memcpy(&record, idRecord.output.data(), sizeof(record));
        ULONG64 serial = 0;
        // The first eight bytes of the record's data are taken as the manufacturing serial, in the
        // machine's byte order.
        std::memcpy(&serial, record.data, sizeof(serial));
        out << fmt::format("Device-ID record\n  type {}  ID byte 0x{:02X}  data {} bytes  manufacturing serial "
                           "0x{:016X}\n",
                           record.idType, record.idBytes[0], record.dataLength, serial);
        result["deviceIdRecord"] = {{"type", record.idType},
                                    {"idByte", record.idBytes[0]},
                                    {"dataLength", record.dataLength},
                                    {"manufacturingSerial", serial}};
    }
    // Unlike the option bytes, a failed one-time-programmable read prints nothing.
    if (NT_SUCCESS(block.status)) {
        out << "One-time-programmable block\n" << hexDump(block.returned(), "  ");
        result["oneTimeProgrammable"] = formatHex(block.returned());
    }
    reportCapture(session, output);
    // The capture report comes last, and the status is 0 even when some calls failed.
    return output.finish(0);
}

}  // namespace lab
