// What the HID class driver asks of the transport below it (the USB
// miniport today; a bus driver's virtual children later): configure the
// device and hand over its report descriptor, keep reads pending on its
// input and pass each report up, and exchange single reports and strings.
// The class logic (collections, application files, report rings) sits above
// this interface and knows nothing of the transport.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_types.h"
#include "platform/kernel/io_objects.h"

namespace hid {

struct DeviceAttributes {
    USHORT vendorId = 0;
    USHORT productId = 0;
    USHORT versionNumber = 0;
};

// Where a miniport delivers input reports: as the device sent them (the
// report ID byte first when the device uses IDs), at up to DISPATCH_LEVEL.
class InputSink {
public:
    virtual void inputReport(std::span<const UCHAR> report) = 0;

protected:
    ~InputSink() = default;
};

enum class StringKind { Manufacturer, Product, SerialNumber };

class Miniport {
public:
    virtual ~Miniport() = default;

    // PASSIVE_LEVEL, when the device starts: configures it and reads its
    // identity and report descriptor.
    virtual NTSTATUS start(DeviceAttributes& attributes, std::vector<UCHAR>& reportDescriptor) = 0;
    // Keeps reads pending on the device's input; each report goes to `sink`
    // until stopReading.
    virtual NTSTATUS startReading(InputSink& sink) = 0;
    // PASSIVE_LEVEL: ends the reads and returns once every one is back.
    virtual void stopReading() = 0;

    // PASSIVE_LEVEL, synchronous. `report` is the report as it travels on the
    // device's wire: with its ID byte first when the device uses IDs.
    virtual NTSTATUS getReport(ReportType type, UCHAR id, std::span<UCHAR> report, ULONG& transferred) = 0;
    virtual NTSTATUS setReport(ReportType type, UCHAR id, std::span<const UCHAR> report) = 0;
    // An output report: on the device's output pipe when it has one.
    virtual NTSTATUS writeOutput(UCHAR id, std::span<const UCHAR> report) = 0;
    // The device's string in language 0x0409; STATUS_NOT_FOUND when the
    // device names none.
    virtual NTSTATUS getString(StringKind kind, std::u16string& text) = 0;
};

// Makes the miniport of one device: `fdo` is the class driver's device,
// `lower` the device it sends its requests to.
using MiniportFactory = std::unique_ptr<Miniport> (*)(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower);

// Called by a HID minidriver's DriverEntry: the class driver takes over the
// driver object's dispatch table, AddDevice and unload, and makes a
// miniport with `factory` for each device added.
NTSTATUS registerMinidriver(PDRIVER_OBJECT driver, MiniportFactory factory);

}  // namespace hid
