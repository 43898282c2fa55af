// The start's serial-number step: the serial number as the product keeps
// it (a 32-bit value, or a byte string of 5 to 8 bytes), or the fill-byte
// serial of a product that has none to read, and the device key named
// after it.
#include <cstring>

#include "driverutils/device_context.h"
#include "driverutils/registry.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/device/trace_flags.h"
#include "platform/core/le.h"
#include "platform/core/trace.h"

namespace kx7bulk {

namespace {

// Logs a step's status in hex at warning level; it is used for steps whose failure does not fail
// the start.
void trace(const char* what, NTSTATUS status) {
    FSIM_TRACE(core::trace::TRACE_LEVEL_WARNING, kTracePnp, "qzhbulk", "start: {} {:#x}", what, ULONG(status));
}

}  // namespace

NTSTATUS ReadStartSerialNumber(WDFDEVICE device, PULONG step) {
    PFDO_DATA fdo = FdoGetData(device);
    PUTILS_DEVICE_CONTEXT utils = driverutils::ContextOf(device);
    const BASIC_DEVICE_CAPS& caps = fdo->caps;
    utils->serialNumberReadable = caps.serialNumberReadable;
    utils->serialNumberBytes = caps.serialNumberBytes;
    // The fill byte is repeated in all four bytes: 0xA5 gives 0xA5A5A5A5.
    utils->fillByteSerial = ULONG(caps.serialFillByte) * 0x01010101u;
    // A product with no readable serial only gets its driver registry keys. A failure to make them
    // is traced, and the start goes on.
    if (!caps.serialNumberReadable) {
        fdo->serialNumber = utils->fillByteSerial;
        NTSTATUS status = driverutils::kx7utils_CreateDriverRegistryKeys(WdfDeviceWdmGetPhysicalDevice(device),
                                                                        &utils->serialKeyHandle);
        if (!NT_SUCCESS(status)) trace("driver registry keys", status);
        fdo->serialNumber = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    // The bytes are cleared first, so any byte the read leaves unwritten is zero in the 64-bit
    // value below.
    std::memset(fdo->serialNumberBytes, 0, sizeof fdo->serialNumberBytes);
    // The byte count picks the read: 1 to 4 bytes use the 32-bit read, and 5 to 8 bytes use the
    // byte-string read. Any other width, 0 included, fails the start with *step naming the width
    // check.
    if (caps.serialNumberBytes >= 1 && caps.serialNumberBytes <= 4) {
        *step = kPrepareStepSerialRead;
        status = GetSerialNumber(device, &fdo->serialNumber);
        utils->serialNumber32 = fdo->serialNumber;
    } else if (caps.serialNumberBytes >= 5 && caps.serialNumberBytes <= 8) {
        *step = kPrepareStepSerialRead;
        status = GetSerialNumberLongLong(device, fdo->serialNumberBytes);
        // The bytes are taken as little-endian: byte 0 is the lowest byte of the value.
        utils->serialNumber64 = core::loadLe<ULONG64>(fdo->serialNumberBytes);
    } else {
        *step = kPrepareStepSerialWidth;
        status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) return status;
    // The device parameter key is made only after a successful read. A failure to make it is
    // traced, not returned.
    const NTSTATUS keyStatus = driverutils::kx7utils_CreateDeviceParamRegistryKeyEx(device, FALSE);
    if (!NT_SUCCESS(keyStatus)) trace("device parameter key", keyStatus);
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
