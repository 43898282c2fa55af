// The three callback objects across a device's life: a start whose object
// cannot be opened, or whose callback is refused, fails at its step with
// the status and holds no reference and no registration; a started device
// holds one reference to each object and one registration, which its
// release gives back; the objects stay (they are permanent).
#include "kx7bulk/lifecycle/device_lifecycle.h"
#include "kx7bulk/lifecycle/lifecycle_events.h"
#include "kx7bulk/tests/companion_fixture.h"

namespace companion_scenario {
namespace {

const WCHAR* const kObjects[] = {driverutils::kStmDfuNotificationObject, driverutils::kXusbGamepadNotificationObject,
                                 driverutils::kNxpBulkNotificationObject};

class CallbackObjectScenario : public CompanionScenario {
protected:
    // The references the object's holders have (the open that reads them
    // not counted); the object is created when missing.
    static long referencesOf(const WCHAR* name) {
        PCALLBACK_OBJECT object = nullptr;
        EXPECT_EQ(driverutils::OpenCompanionNotificationObject(name, &object), STATUS_SUCCESS);
        if (object == nullptr) return -1;
        const long references = object->references() - 1;
        ObDereferenceObject(object);
        return references;
    }
    std::vector<long> references() {
        std::vector<long> counts;
        for (const WCHAR* name : kObjects) counts.push_back(referencesOf(name));
        return counts;
    }
    std::size_t registrations() {
        return machine.kernel().callbacks().registrations(driverutils::kNxpBulkNotificationObject);
    }
};

struct ObjectFailure {
    const char* what;
    const WCHAR* object;
    bool refuseRegistration;  // otherwise the object's open fails
    NTSTATUS status;
};

TEST_F(CallbackObjectScenario, AnObjectNotOpenedOrACallbackRefusedFailsTheStartAtItsStepHoldingNothing) {
    const std::vector<long> idle = references();
    const ObjectFailure cases[] = {
        {"the DFU class driver's object", driverutils::kStmDfuNotificationObject, false,
         STATUS_INSUFFICIENT_RESOURCES},
        {"the gamepad driver's object", driverutils::kXusbGamepadNotificationObject, false, STATUS_ACCESS_DENIED},
        {"the bulk driver's object", driverutils::kNxpBulkNotificationObject, false, STATUS_OBJECT_NAME_COLLISION},
        {"the callback refused", driverutils::kNxpBulkNotificationObject, true, STATUS_INVALID_DEVICE_STATE},
    };
    km::CallbackDirectory& directory = machine.kernel().callbacks();
    for (const ObjectFailure& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refuseRegistration)
            directory.failRegistrations(c.object, true);
        else
            directory.failNextCreate(c.object, c.status);
        lifecycle_scenario::ControllerSetup setup;
        setup.productId = 0xB663;
        const std::size_t firstEvent = eventCount();
        EXPECT_EQ(plug(lifecycle_scenario::makeController(setup)), nullptr);
        directory.failRegistrations(c.object, false);
        EXPECT_EQ(lastStatus, c.status);
        const std::vector<Event> logged = events(firstEvent);
        ASSERT_GE(logged.size(), 3u);
        EXPECT_EQ(logged[2], (Event{kx7bulk::kEventStartFailed,
                                    fmt::format("Code:{} status:{:x}", ULONG(kx7bulk::kPrepareStepNotifications),
                                                ULONG(c.status))}));
        EXPECT_EQ(references(), idle);
        EXPECT_EQ(registrations(), 0u);
        unplugAll();
    }

    // Two started devices: a reference to each object and a registration
    // each (which holds the bulk driver's object too), given back as they
    // leave.
    const Plugged first = plugBehind(*hubA, 1, product(0xB663));
    const Plugged second = plugBehind(*hubB, 1, product(0xB663));
    ASSERT_NE(first.device, nullptr);
    ASSERT_NE(second.device, nullptr);
    EXPECT_EQ(registrations(), 2u);
    EXPECT_EQ(references(), (std::vector<long>{idle[0] + 2, idle[1] + 2, idle[2] + 4}));
    unplug(first);
    EXPECT_EQ(registrations(), 1u);
    unplug(second);
    EXPECT_EQ(registrations(), 0u);
    EXPECT_EQ(references(), idle);
    for (const WCHAR* name : kObjects) EXPECT_TRUE(directory.exists(name)) << "permanent";
}

}  // namespace
}  // namespace companion_scenario
