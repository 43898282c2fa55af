// Stand-ins for the drivers the bulk driver meets on its callback objects:
// a companion driver (the DFU class driver, the gamepad driver) registered
// on its object while it is loaded, answering only the records whose
// topology address names its own physical device, and an outside notifier
// of the bulk driver's object. Test code only; every call is made from a
// thread of the machine.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "driverutils/companion_notification.h"
#include "driverutils/usb_topology.h"
#include "platform/machine/machine.h"

namespace companion_scenario {

using driverutils::COMPANION_NOTIFICATION_RECORD;

// A function on the same hub as the device at `topology` (another port of
// its deepest hub): the same physical device.
inline USB_TOPOLOGY_ADDRESS siblingOf(USB_TOPOLOGY_ADDRESS topology) {
    for (int level = 5; level >= 1; --level) {
        if (topology.HubPortNumber[level - 1] != 0) {
            topology.HubPortNumber[level - 1] = topology.HubPortNumber[level - 1] == 4 ? 3 : 4;
            break;
        }
    }
    return topology;
}

class StandInCompanion {
public:
    // What one notification brought: the first argument, the record as it
    // arrived, and when.
    struct Heard {
        ULONG64 argument1;
        COMPANION_NOTIFICATION_RECORD record;
        sim::Time at;
    };

    StandInCompanion(sim::Machine& machine, const WCHAR* objectName, const USB_TOPOLOGY_ADDRESS& topology,
                     ULONG64 serial)
        : machine_(machine), objectName_(objectName), topology_(topology), serial_(serial) {}
    ~StandInCompanion() { unload(); }
    StandInCompanion(const StandInCompanion&) = delete;
    StandInCompanion& operator=(const StandInCompanion&) = delete;

    // Opens the object as every driver of the package does (creating it
    // when missing) and registers on it.
    void load() {
        if (registration_ != nullptr) return;
        ASSERT_EQ(driverutils::OpenCompanionNotificationObject(objectName_, &object_), STATUS_SUCCESS);
        registration_ = ExRegisterCallback(object_, &StandInCompanion::onNotification, this);
        ASSERT_NE(registration_, nullptr);
    }
    void unload() {
        if (registration_ == nullptr) return;
        ExUnregisterCallback(registration_);
        ObDereferenceObject(object_);
        registration_ = nullptr;
        object_ = nullptr;
    }

    // How it answers a serial request (0x1001, 0x1002): the attempts it
    // leaves unanswered first, the status it gives (a success writes the
    // serial), and whether it writes only the low 32 bits of the status.
    ULONG unansweredFirst = 0;
    NTSTATUS serialStatus = STATUS_SUCCESS;
    bool lowHalfOnly = false;
    // Its answer to the companion request (0x1003).
    NTSTATUS companionRequestStatus = STATUS_SUCCESS;

    std::vector<Heard> heard() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return heard_;
    }

private:
    static void onNotification(PVOID context, PVOID argument1, PVOID argument2) {
        auto* self = static_cast<StandInCompanion*>(context);
        auto* record = static_cast<COMPANION_NOTIFICATION_RECORD*>(argument2);
        if (record == nullptr) return;
        ULONG seen = 0;
        {
            std::lock_guard<std::mutex> hold(self->mutex_);
            self->heard_.push_back(Heard{ULONG64(ULONG_PTR(argument1)), *record, self->machine_.now()});
            seen = ULONG(self->answersAsked_);
            if (driverutils::DoPassedUsbTopologyAddressesReferToSameDevice(nullptr, &record->topologyAddress,
                                                                           &self->topology_)) {
                ++self->answersAsked_;
            } else {
                return;
            }
        }
        switch (record->request) {
        case driverutils::kCompanionRequestManufacturingSerial:
        case driverutils::kCompanionRequestDfuManufacturingSerial:
            if (seen < self->unansweredFirst) return;
            if (NT_SUCCESS(self->serialStatus) && record->serialNumberOutput != nullptr)
                *record->serialNumberOutput = self->serial_;
            self->answer(record, self->serialStatus);
            break;
        case driverutils::kCompanionRequestVendorF2:
            self->answer(record, self->companionRequestStatus);
            break;
        default:
            self->answer(record, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    void answer(COMPANION_NOTIFICATION_RECORD* record, NTSTATUS status) const {
        if (lowHalfOnly)
            record->status = LONG64((ULONG64(record->status) & 0xFFFFFFFF00000000ull) | ULONG(status));
        else
            driverutils::SetCompanionNotificationStatus(record, status);
    }

    sim::Machine& machine_;
    const WCHAR* objectName_;
    USB_TOPOLOGY_ADDRESS topology_;
    ULONG64 serial_;
    PCALLBACK_OBJECT object_ = nullptr;
    PVOID registration_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
    ULONG64 answersAsked_ = 0;  // notifications for its own device
};

// A driver outside the package notifying the bulk driver's object with
// `request` as the first argument (and, unless `recordRequest` says
// otherwise, in the record): the record as the callbacks left it.
inline COMPANION_NOTIFICATION_RECORD notifyBulkDriverObject(ULONG64 request, const USB_TOPOLOGY_ADDRESS& topology,
                                                           ULONG size = driverutils::kCompanionNotificationSize,
                                                           ULONG version = driverutils::kCompanionNotificationVersion,
                                                           std::optional<ULONG64> recordRequest = std::nullopt) {
    COMPANION_NOTIFICATION_RECORD record;
    driverutils::InitializeCompanionNotification(&record, recordRequest.value_or(request), topology);
    record.size = size;
    record.version = version;
    PCALLBACK_OBJECT object = nullptr;
    EXPECT_EQ(driverutils::OpenCompanionNotificationObject(driverutils::kNxpBulkNotificationObject, &object),
              STATUS_SUCCESS);
    if (object == nullptr) return record;
    ExNotifyCallback(object, reinterpret_cast<PVOID>(ULONG_PTR(request)), &record);
    ObDereferenceObject(object);
    return record;
}

}  // namespace companion_scenario
