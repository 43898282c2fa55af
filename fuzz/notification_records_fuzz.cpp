// The records other drivers send through the named callback objects, as
// the drivers that answer them read them: the bulk driver on the NXP bulk
// object, the DFU driver on the ST DFU object, each with a started device on
// the lab's machine. Each input notifies one object with a request code and
// a record of any content (its serial output address is the harness's or
// null; the record is at least the 0x70 bytes every notifier builds, as the
// answering drivers rely on); the machine must not fail and no pool or IRP
// may be left.
//
// An input: the object (1 byte: even the bulk driver's, odd the DFU
// driver's; bit 1 set: the record's topology address is that of a plugged
// device, so the answering paths run; bit 2 set: no serial output), the
// request code (8 bytes, little-endian), then the record's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driverutils/companion_notification.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/lab_machine.h"
#include "platform/kernel/object.h"
#include "platform/usb/usb_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 9;
    if (size < kHeader) return 0;
    fuzz::LabMachine& lab = fuzz::labMachine({"23", "dfu:throttle-quadrant-1"});
    lab.renewWhenOld();
    sim::Machine& machine = lab.machine();

    const bool toDfu = (data[0] & 1) != 0;
    const bool atDevice = (data[0] & 2) != 0;
    const bool noOutput = (data[0] & 4) != 0;
    ULONG64 request = 0;
    std::memcpy(&request, data + 1, sizeof(request));
    // A heap block of exactly the record's length, so a read past it is seen.
    std::vector<UCHAR> bytes(std::max<std::size_t>(size - kHeader, driverutils::kCompanionNotificationSize), 0);
    std::copy(data + kHeader, data + size, bytes.begin());
    auto* record = reinterpret_cast<driverutils::COMPANION_NOTIFICATION_RECORD*>(bytes.data());
    ULONG64 serial = 0;
    record->serialNumberOutput = noOutput ? nullptr : &serial;
    if (atDevice) {
        const lab::PluggedDevice& device = *lab.devices()[toDfu ? 1 : 0];
        record->topologyAddress = device.port->topologyAddress();
    }

    const fuzz::Balance balance(machine);
    PCALLBACK_OBJECT object = nullptr;
    const WCHAR* name = toDfu ? driverutils::kStmDfuNotificationObject : driverutils::kNxpBulkNotificationObject;
    if (driverutils::OpenCompanionNotificationObject(name, &object) != STATUS_SUCCESS) {
        fuzz::finding("the callback object cannot be opened");
    }
    ExNotifyCallback(object, reinterpret_cast<PVOID>(ULONG_PTR(request)), record);
    ObDereferenceObject(object);
    balance.check("a notification left pool or an IRP behind, or the machine failed");
    return 0;
}
