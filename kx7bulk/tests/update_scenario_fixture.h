// The fixture of the update scenarios: the bulk test driver configured from
// a product's capability record (built at prepare as the device's start
// does), an update and an erase control code on its sequential queue, and
// an application that sends them, as an updater program does. Firmware
// files are stored in the machine's file system.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kx7bulk/firmware_format/firmware_header.h"
#include "kx7bulk/tests/transport_fixture.h"
#include "kx7bulk/update/update_records.h"
#include "platform/kernel/event_log.h"

namespace update_scenario {

using Bytes = std::vector<UCHAR>;

// The control codes the bulk driver's control interface gives the update
// and the erase (buffered; the output is the 32-bit result code).
inline constexpr ULONG kIoctlUpdate = 0x222010;
inline constexpr ULONG kIoctlErase = 0x22204C;
inline constexpr const char16_t* kFirmwarePath = u"\\??\\C:\\firmware.bin";

// The header fields a classic file is checked by.
struct FileIdentity {
    ULONG family;
    ULONG variant;
    const char* tag;  // four characters, or null
};

// A plain, balanced firmware file: header (identity, the checksum word to
// store) and payload.
Bytes firmwareFile(const FileIdentity& identity, ULONG storedChecksum, const Bytes& payload);
// `length` bytes of a fixed pseudo-random pattern.
Bytes pattern(size_t length, ULONG seed);

struct Outcome {
    NTSTATUS requestStatus = STATUS_PENDING;  // as the application saw it
    NTSTATUS operationStatus = STATUS_PENDING;  // what the driver's routine returned
    ULONG result = 0xFFFFFFFF;
};

class UpdateScenario : public transport_scenario::TransportScenario {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a classic controller and binds the test driver to it as product
    // `productCode`: its capability record, transport and commands.
    void plugClassicProduct(ULONG productCode, devices::ClassicBootloaderOptions options = {});

    // Stores `file` at kFirmwarePath.
    void storeFirmware(const Bytes& file);
    // Sends the update request naming `path` (the erase with `includeUpper`)
    // through an application handle and waits for it.
    Outcome update(std::u16string path = kFirmwarePath);
    Outcome erase(bool includeUpper = false);

    // The device's bytes [start, end].
    Bytes deviceBytes(ULONG start, ULONG end) { return classic->peek(USHORT(start), end - start + 1); }
    // The command codes of the frames sent since the test cleared the record.
    std::vector<UCHAR> commands() { return classic->commands(); }
    size_t countOf(UCHAR command);
    std::vector<km::EventLogEntry> updateEvents();

    const BASIC_DEVICE_CAPS& caps() { return fdo()->caps; }

private:
    Outcome send(ULONG code, const Bytes& input);
};

}  // namespace update_scenario
