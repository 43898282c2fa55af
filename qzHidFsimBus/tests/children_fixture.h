// Scenarios of the bus driver's children: the machine's HID stack loads on
// each child as on a USB HID device, so applications read each unit's
// reports from its own HID collection. Also the child devices by type and
// URBs sent straight to a child, as its HID stack would send them.
#pragma once

#include <algorithm>
#include <set>

#include "platform/hid/hid_user.h"
#include "platform/usb/urb_sender.h"
#include "platform/wdf/child_list.h"
#include "qzHidFsimBus/children/child_context.h"
#include "qzHidFsimBus/identity/products.h"
#include "qzHidFsimBus/tests/bus_fixture.h"

namespace bus_scenario {

// Sends `irp` (its next stack location filled in) to `device` and waits for
// its completion; the IRP stays the caller's to read and free.
inline NTSTATUS callAndWait(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

inline sim::MachineOptions withHidStack() {
    sim::MachineOptions options = kt::seeded();
    options.hidStack = true;
    return options;
}

// The test packet: every byte its own offset, then the status bytes.
inline void fillFixturePacket(devices::FsimController& model) {
    Bytes body(devices::kFsimPacketLength);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = UCHAR(i);
    model.setBody(0, body);
}

class ChildScenario : public BusScenario {
protected:
    ChildScenario() : BusScenario(withHidStack()) {}

    // The child device of `type` under the parent at `port` (null: none made).
    WDFDEVICE child(USHORT port, ULONG type) {
        WDFDEVICE found = nullptr;
        forEachChild(port, [&](WDFDEVICE device) {
            if (fsimbus::PdoGetData(device)->childType == type) found = device;
        });
        return found;
    }
    std::set<ULONG> childTypes(USHORT port) {
        std::set<ULONG> types;
        forEachChild(port, [&](WDFDEVICE device) { types.insert(fsimbus::PdoGetData(device)->childType); });
        return types;
    }
    template <typename Visit>
    void forEachChild(USHORT port, Visit visit) {
        WDFDEVICE parent = deviceAt(port);
        if (parent == nullptr) return;
        WDFCHILDLIST list = WdfFdoGetDefaultChildList(parent);
        WDF_CHILD_LIST_ITERATOR iterator;
        WDF_CHILD_LIST_ITERATOR_INIT(&iterator, WdfRetrievePresentChildren);
        WdfChildListBeginIteration(list, &iterator);
        for (;;) {
            WDFDEVICE device = nullptr;
            WDF_CHILD_RETRIEVE_INFO info;
            WDF_CHILD_RETRIEVE_INFO_INIT(&info, nullptr);
            if (WdfChildListRetrieveNextDevice(list, &iterator, &device, &info) != STATUS_SUCCESS) break;
            if (device != nullptr) visit(device);
        }
        WdfChildListEndIteration(list, &iterator);
    }

    // One packet of the controller at `port` with these status bytes.
    void sendWith(USHORT port, std::initializer_list<std::pair<std::size_t, UCHAR>> statuses) {
        for (auto [offset, value] : statuses) models[port]->setStatusByte(offset, value);
        models[port]->sendPacket();
        machine.settle();
    }

    // An application's handle on the HID collection of the unit with this
    // product ID (null: none).
    HANDLE openUnit(USHORT productId) {
        for (const std::string& path : hid::hidDevicePaths(machine.pnp())) {
            app::OpenResult result = process.createFile(path);
            if (!result.ok()) continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof(attributes);
            if (hid::HidD_GetAttributes(process, result.handle, attributes).ok() && attributes.ProductID == productId) {
                opened.emplace_back(&process, result.handle);
                return result.handle;
            }
            (void)process.closeHandle(result.handle);
        }
        return nullptr;
    }

    // One URB straight to a child device (PASSIVE_LEVEL).
    NTSTATUS submit(WDFDEVICE device, URB& urb) { return usb::submitUrbAndWait(WdfDeviceWdmGetDeviceObject(device), &urb); }
};

}  // namespace bus_scenario
