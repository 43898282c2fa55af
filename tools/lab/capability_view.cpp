/*
 * Builds a CapabilityView for a plugged device. The view is first filled from the product's
 * profile records; if the bulk driver interface is present, the driver's answers to control codes
 * then replace them. DriverReader wraps DeviceControl and appends every code it sends, with its
 * status and returned byte count, to the view's reads list. The basic and extended records are
 * needed together. Only when both arrive whole does readOptionalRecords ask for caps2, the module
 * words, the product code, the version record and the serial number.
 */
#include "tools/lab/capability_view.h"

#include <fmt/format.h>

#include <cstring>

#include "tools/lab/control_code_text.h"
#include "tools/lab/device_control.h"
#include "tools/lab/profile_records.h"

namespace lab {
namespace {

using namespace kx7bulk::control;

// The driver's requests and their answers, each kept in the view's list.
class DriverReader {
public:
    DriverReader(LabSession& session, const PluggedDevice& device, std::vector<DriverRead>& reads)
        : control_(session, device), reads_(reads) {}

    // Each request is logged before it returns, whether it failed or not. readCapabilityView
    // relies on this to name the last code that failed.
    ControlReply send(ULONG code, ULONG outputLength) {
        bool cancelled = false;
        ControlReply reply = control_.callWithin(code, {}, outputLength, kControlWaitLimit, cancelled);
        reads_.push_back(DriverRead{code, reply.status, reply.information});
        return reply;
    }

    // A whole record: nothing unless the driver returned all its bytes.
    template <typename Record>
    std::optional<Record> record(ULONG code) {
        const ControlReply reply = send(code, sizeof(Record));
        // A successful status that returns fewer bytes than the record still counts as no record,
        // so a partial copy never reaches the view.
        if (!NT_SUCCESS(reply.status) || reply.returned().size() != sizeof(Record)) return std::nullopt;
        Record value;
        std::memcpy(&value, reply.output.data(), sizeof(Record));
        return value;
    }

    // A 32-bit answer into one field of the module record.
    template <typename Field>
    bool word(ULONG code, Field& field) {
        // The field must be exactly 32 bits, so copying the whole ULONG into it cannot write past
        // the member.
        static_assert(sizeof(Field) == sizeof(ULONG));
        if (const auto value = record<ULONG>(code)) {
            std::memcpy(&field, &*value, sizeof(field));
            return true;
        }
        return false;
    }

private:
    DeviceControl control_;
    std::vector<DriverRead>& reads_;
};

void readOptionalRecords(DriverReader& reader, CapabilityView& view) {
    // The driver's answer replaces the profile's caps2 outright: when the record does not come
    // back whole, caps2 ends up empty instead of keeping the profile's value.
    view.caps2 = reader.record<DEVICE_CAPS2>(kIoctlDeviceCaps2);

    struct ModuleWord {
        ULONG code;
        const char* name;
        ULONG BT_MODULE_CAPS::*field;
    };
    BT_MODULE_CAPS& module = view.module;
    // Each word that arrives overwrites the profile's value in the module record and adds its name
    // to the list; a word that fails leaves the profile's value in place.
    if (reader.word(kIoctlModuleBusy, module.moduleConnected)) view.moduleFieldsFromDriver.push_back("moduleConnected");
    for (const ModuleWord& word : {ModuleWord{kIoctlModuleClockWord, "clockSelector", &BT_MODULE_CAPS::clockSelector},
                                   ModuleWord{kIoctlModuleHardwareRevision, "moduleHardwareRevision",
                                              &BT_MODULE_CAPS::moduleHardwareRevision}}) {
        if (reader.word(word.code, module.*word.field)) view.moduleFieldsFromDriver.push_back(word.name);
    }

    view.productCode = reader.record<ULONG>(kIoctlProductCode);
    view.versionRecord = reader.record<VERSION_TRIPLE_RECORD>(kIoctlVersionTriple);
    // A short output asks for the serial number (a long one for the
    // statistics): 8 bytes for a serial read as a byte string.
    const ULONG serialLength = view.basic.serialNumberBytes > 4 ? 8 : 4;
    // view.basic already holds the driver's record here. With serialNumberBytes of 6 the request
    // asks for 8 bytes; with 4 or fewer it asks for 4. The answer is kept only if exactly that
    // many bytes return.
    const ControlReply serial = reader.send(kIoctlStatisticsOrSerial, serialLength);
    if (NT_SUCCESS(serial.status) && serial.returned().size() == serialLength) {
        const std::span<const UCHAR> bytes = serial.returned();
        view.serialNumber = std::vector<UCHAR>(bytes.begin(), bytes.end());
    }
}

}  // namespace

CapabilityView readCapabilityView(LabSession& session, const PluggedDevice& device,
                                  const USB_DEVICE_DESCRIPTOR& descriptor, ULONG bulkInMaxPacket,
                                  ULONG bulkOutMaxPacket) {
    // The profile is what the view falls back to, and where the module
    // words without a code of their own come from.
    const ProfileRecords profile(device.record.productCode, descriptor, bulkInMaxPacket, bulkOutMaxPacket);
    CapabilityView view;
    view.basic = BasicDeviceCapsForApplication(profile.basic());
    view.extended = profile.extended();
    view.module = profile.module();
    view.caps2 = profile.caps2();
    if (!hasBulkDriverInterface(session, device)) {
        view.profileReason = "the bulk driver is not started on the device";
        return view;
    }

    DriverReader reader(session, device, view.reads);
    const std::optional<BASIC_DEVICE_CAPS> basic = reader.record<BASIC_DEVICE_CAPS>(kIoctlBasicCaps);
    // Extended is asked for only after basic has arrived, so on failure the last entry in reads is
    // the code that failed.
    const std::optional<EXTENDED_DEVICE_CAPS> extended =
        basic ? reader.record<EXTENDED_DEVICE_CAPS>(kIoctlExtendedCaps) : std::nullopt;
    if (!basic || !extended) {
        // reads cannot be empty here, because the basic request was always sent and logged.
        const DriverRead& failed = view.reads.back();
        view.profileReason = fmt::format("the driver answered {} with {}, {} bytes", formatControlCode(failed.code),
                                         statusSymbol(failed.status), failed.information);
        return view;
    }
    // fromDriver is set only after both required records are in; the optional reads that follow
    // never clear it.
    view.fromDriver = true;
    view.basic = *basic;
    view.extended = *extended;
    readOptionalRecords(reader, view);
    return view;
}

}  // namespace lab
