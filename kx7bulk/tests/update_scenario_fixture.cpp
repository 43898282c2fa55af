/*
 * Runs the update fixture. SetUp keeps the transport fixture's start, then installs the
 * caps-derived prepare hook and updateControl as the sequential control handler. A test plugs a
 * classic product, stores a firmware file and calls update or erase. send opens the driver's
 * interface from an application process, issues the control code and returns three things: the
 * request status, the result word from the output buffer, and the routine's own status from
 * gLastOperationStatus. pattern and firmwareFile build the bytes that go in.
 */
#include "kx7bulk/tests/update_scenario_fixture.h"

#include <cstring>

#include "driverutils/file_dump.h"
#include "kx7bulk/update/classic_erase.h"
#include "kx7bulk/update/firmware_update.h"
#include "kx7bulk/tests/caps_derived_settings.h"
#include "platform/app/process.h"
#include "platform/wdf/request.h"

namespace update_scenario {

namespace {

// What the driver's routine returned for the last request (the request
// itself completes with success, as the control interface does).
std::atomic<NTSTATUS> gLastOperationStatus{STATUS_PENDING};

// The update and erase control codes as the control interface serves them:
// the request copied, the result code preset by family, the outcome in the
// 4-byte output with a success status.
void updateControl(WDFQUEUE queue, WDFREQUEST request, std::size_t, std::size_t inputLength, ULONG code) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    const BASIC_DEVICE_CAPS& caps = kx7bulk::FdoGetData(device)->caps;
    PVOID output = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &output, nullptr);
    if (!NT_SUCCESS(status) || (code != kIoctlUpdate && code != kIoctlErase)) {
        WdfRequestComplete(request, NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_REQUEST : status);
        return;
    }
    PVOID input = nullptr;
    ULONG result = 0;
    if (code == kIoctlUpdate) {
        // The input must hold a whole UPDATE_REQUEST. The routine gets a local copy, not the user
        // buffer itself.
        status = WdfRequestRetrieveInputBuffer(request, sizeof(kx7bulk::UPDATE_REQUEST), &input, nullptr);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            return;
        }
        kx7bulk::UPDATE_REQUEST copy;
        std::memcpy(&copy, input, sizeof(copy));
        // The preset depends only on the two capability flags. The routine receives it through
        // &result and may overwrite it.
        result = caps.txUpdateFamily || caps.btDisplayModule ? 0x400001 : 0;
        status = kx7bulk::UpdateDeviceFirmware(device, &copy, 0, &result);
    } else {
        // The erase input is optional: if it is missing, shorter than a ULONG or unreadable,
        // includeUpper stays FALSE, and any nonzero value sets it.
        BOOLEAN includeUpper = FALSE;
        if (inputLength >= sizeof(ULONG) &&
            NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &input, nullptr))) {
            includeUpper = *static_cast<const ULONG*>(input) != 0;
        }
        status = kx7bulk::EraseUpperFlashMemorySpace(device, includeUpper, &result);
    }
    // This is written on the driver's side and read by send after deviceIoControl returns.
    gLastOperationStatus = status;
    std::memcpy(output, &result, sizeof(result));
    // The request succeeds with 4 bytes even when the routine failed. A failure is therefore seen
    // only in the result word and in gLastOperationStatus.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(result));
}

}  // namespace

// The result is deterministic: the same length and seed always give the same bytes. Each byte is
// bits 16 to 23 of the state after one linear congruential step. Seed 0, for example, starts x at
// 1; the step gives 1103527590, shifted right by 16 that is 16838, and the byte is 16838 mod 256 =
// 198.
Bytes pattern(size_t length, ULONG seed) {
    Bytes bytes(length);
    ULONG x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = UCHAR(x >> 16);
    }
    return bytes;
}

// The file is zero-filled to header size plus payload size. A null tag leaves processorTag zeroed.
// writeBalance runs last, on the finished header and payload.
Bytes firmwareFile(const FileIdentity& identity, ULONG storedChecksum, const Bytes& payload) {
    Bytes file(firmware::kHeaderBytes + payload.size(), 0);
    firmware::FIRMWARE_FILE_HEADER header{};
    std::memcpy(header.magic, firmware::kPlainMagic, 4);
    header.family = identity.family;
    header.variant = identity.variant;
    header.storedChecksum = storedChecksum;
    if (identity.tag != nullptr) std::memcpy(header.processorTag, identity.tag, 4);
    std::memcpy(file.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), file.begin() + firmware::kHeaderBytes);
    firmware::writeBalance(file);
    return file;
}

void UpdateScenario::SetUp() {
    TransportScenario::SetUp();
    // The prepare hook builds the driver's settings from the product's capability record, as the
    // device's start does.
    bt::settings().prepareHook = &bt::DeriveSettingsFromCaps;
    bt::settings().sequentialControl = &updateControl;
    // This turns off the packet recording that the transport fixture's SetUp turned on.
    bt::settings().recordPackets = false;
}

void UpdateScenario::TearDown() {
    TransportScenario::TearDown();
    // Resetting after the transport checks keeps this fixture's hook and control handler out of
    // the next test.
    bt::reset();
}

void UpdateScenario::plugClassicProduct(ULONG productCode, devices::ClassicBootloaderOptions options) {
    // The product code is set before the plug so the prepare hook sees it. The assertion then
    // confirms that the record was built for that code.
    bt::settings().capsProductCode = productCode;
    options.bus.vendorId = transport_scenario::kVendor;
    options.bus.productId = transport_scenario::kProduct;
    classic = std::make_shared<devices::ClassicBootloaderDevice>(options);
    port = machine.usb().plug(classic, 1);
    machine.settle();
    device = bt::lastDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(fdo()->caps.productCode, productCode);
}

void UpdateScenario::storeFirmware(const Bytes& file) {
    // Writes into the machine's file system, not the host's. A failed write stops the test.
    ASSERT_EQ(driverutils::WriteDataToFile(reinterpret_cast<PCWSTR>(kFirmwarePath), file.data(), ULONG(file.size())),
              STATUS_SUCCESS);
}

size_t UpdateScenario::countOf(UCHAR command) {
    size_t n = 0;
    for (UCHAR c : commands()) n += c == command;
    return n;
}

std::vector<km::EventLogEntry> UpdateScenario::updateEvents() {
    std::vector<km::EventLogEntry> found;
    for (auto& entry : machine.kernel().eventLog().entries()) {
        if (entry.messageId == kx7bulk::kEventUpdateSucceeded || entry.messageId == kx7bulk::kEventUpdateFailed) {
            found.push_back(entry);
        }
    }
    return found;
}

Outcome UpdateScenario::update(std::u16string path) {
    Bytes input(sizeof(kx7bulk::UPDATE_REQUEST), 0);
    // UTF-16 takes 2 bytes a character, and the copy is capped at 508 bytes (254 characters) at
    // the start of the zeroed request. The bytes after it stay zero.
    std::memcpy(input.data(), path.c_str(), std::min(path.size() * 2, size_t(508)));
    return send(kIoctlUpdate, input);
}

Outcome UpdateScenario::erase(bool includeUpper) {
    Bytes input(sizeof(ULONG), 0);
    // Only the first byte is set. The handler reads the input as a ULONG compared with zero, so 1
    // here means includeUpper.
    input[0] = includeUpper ? 1 : 0;
    return send(kIoctlErase, input);
}

Outcome UpdateScenario::send(ULONG code, const Bytes& input) {
    // The preset makes a request that never reached a routine visible in operationStatus.
    gLastOperationStatus = STATUS_PENDING;
    app::Process process{"updater"};
    // Opens the first registered instance of the driver's interface. at(0) throws if the driver
    // registered none.
    app::OpenResult opened = process.createFile(machine.pnp().interfaces().list(bt::kInterface).at(0).userLink);
    EXPECT_TRUE(opened.ok());
    app::UserBuffer in = process.allocate(input.size());
    std::copy(input.begin(), input.end(), in.bytes.begin());
    app::UserBuffer out = process.allocate(sizeof(ULONG));
    Outcome outcome;
    const app::IoResult io =
        process.deviceIoControl(opened.handle, code, in.address, ULONG(input.size()), out.address, sizeof(ULONG));
    outcome.requestStatus = io.status;
    outcome.operationStatus = gLastOperationStatus;
    std::memcpy(&outcome.result, out.bytes.data(), sizeof(ULONG));
    // The handle is closed before returning. A pending removal that waits for the handle can then
    // go ahead.
    process.closeHandle(opened.handle);
    return outcome;
}

}  // namespace update_scenario
