// The framework's default child list of a bus driver's device, in the
// machine: children added as present are created on the Plug and Play
// thread when the bus is enumerated (after the add returned), answer their
// IDs and text as the driver set them, go when marked missing or left out of
// a scan, and go with their parent; every description copy is cleaned up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/core/unicode.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/machine/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/wdf/child_list.h"
#include "platform/wdf/device.h"
#include "platform/wdf/driver.h"
#include "platform/wdf/pdo.h"

namespace {

// The header comes first, so the framework's header pointers can be cast back to the whole
// description.
struct ChildDescription {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    ULONG id;
    PWCHAR name;  // a pool copy made by the duplicate callback
};

// Shared with the framework callbacks, which run on the Plug and Play thread; the counters are
// atomic for that reason.
struct BusState {
    WDFDEVICE fdo = nullptr;
    std::atomic<int> duplicates{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> created{0};
    std::atomic<int> childReleases{0};
    // This is the id whose child creation fails. Every test uses nonzero ids, so the reset value
    // of 0 matches none.
    ULONG failCreateOf = 0;
} gBus;

// Pool tag for the name copies; TearDown's live pool count catches any copy that was not freed.
constexpr ULONG kTag = MakeTag("tCld");

// Makes the framework's own copy of a description: it copies the id and allocates a fresh zeroed
// name of 8 characters. Only successful copies are counted, so TearDown can match them against
// cleanups.
NTSTATUS duplicate(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER source,
                   PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER destination) {
    auto* from = reinterpret_cast<ChildDescription*>(source);
    auto* to = reinterpret_cast<ChildDescription*>(destination);
    to->id = from->id;
    to->name = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, 8 * sizeof(WCHAR), kTag));
    if (to->name == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(to->name, 0, 8 * sizeof(WCHAR));
    ++gBus.duplicates;
    return STATUS_SUCCESS;
}

// Identity is the id alone, so adding the same id twice collides, and the stack description in
// missing(id) finds the stored copy.
BOOLEAN compare(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER a,
                PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER b) {
    return reinterpret_cast<ChildDescription*>(a)->id == reinterpret_cast<ChildDescription*>(b)->id;
}

void cleanup(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description) {
    auto* d = reinterpret_cast<ChildDescription*>(description);
    // The name is freed and then nulled, so a description whose copy never got a name is also
    // cleaned up without a free.
    if (d->name != nullptr) ExFreePoolWithTag(d->name, kTag);
    d->name = nullptr;
    ++gBus.cleanups;
}

// Runs when a child releases its hardware; the tests count removed children by it.
NTSTATUS childRelease(WDFDEVICE, WDFCMRESLIST) {
    ++gBus.childReleases;
    return STATUS_SUCCESS;
}

NTSTATUS createChild(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description, PWDFDEVICE_INIT init) {
    const ULONG id = reinterpret_cast<ChildDescription*>(description)->id;
    // The chosen id fails before init is touched, and the framework then drops that child (see the
    // creation-failure test).
    if (id == gBus.failCreateOf) return STATUS_INSUFFICIENT_RESOURCES;
    core::OwnedUnicodeString deviceId(u"WCBUS\\CHILD");
    // The instance ID is the id in decimal; id 7 gives "7".
    core::OwnedUnicodeString instance(core::toUtf16(std::to_string(id)));
    core::OwnedUnicodeString text(u"Child device");
    core::OwnedUnicodeString location(u"Slot");
    EXPECT_EQ(WdfPdoInitAssignDeviceID(init, deviceId.get()), STATUS_SUCCESS);
    EXPECT_EQ(WdfPdoInitAddHardwareID(init, deviceId.get()), STATUS_SUCCESS);
    EXPECT_EQ(WdfPdoInitAssignInstanceID(init, instance.get()), STATUS_SUCCESS);
    EXPECT_EQ(WdfPdoInitAddDeviceText(init, text.get(), location.get(), 0x0409), STATUS_SUCCESS);
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceReleaseHardware = &childRelease;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDFDEVICE child = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &child);
    if (!NT_SUCCESS(status)) return status;
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.UniqueID = WdfFalse;
    WdfDeviceSetPnpCapabilities(child, &caps);
    ++gBus.created;
    return STATUS_SUCCESS;
}

NTSTATUS busAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_CHILD_LIST_CONFIG config;
    // The description size given here is what the wrong-size test is checked against.
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(ChildDescription), &createChild);
    config.EvtChildListIdentificationDescriptionDuplicate = &duplicate;
    config.EvtChildListIdentificationDescriptionCompare = &compare;
    config.EvtChildListIdentificationDescriptionCleanup = &cleanup;
    EXPECT_EQ(WdfFdoInitSetDefaultChildListConfig(init, &config, WDF_NO_OBJECT_ATTRIBUTES), STATUS_SUCCESS);
    WdfDeviceInitSetDeviceType(init, 0x2A);
    // The bus device is stored globally so the fixture can reach its default child list.
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &gBus.fdo);
    if (!NT_SUCCESS(status)) return status;
    PNP_BUS_INFORMATION information{GUID{0x11, 0x22, 0x33, {}}, PNPBus, 0};
    WdfDeviceSetBusInformationForChildren(gBus.fdo, &information);
    return STATUS_SUCCESS;
}

// The children's function driver: a plain framework device.
NTSTATUS childFunctionAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS childFunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &childFunctionAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

NTSTATUS busEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &busAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Value-initialisation leaves name null; the framework works from its duplicated copy, not from
// this stack value.
ChildDescription describe(ULONG id) {
    ChildDescription d{};
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&d.header, sizeof(ChildDescription));
    d.id = id;
    return d;
}

const std::string kBusId = "ROOT\\WCBUS\\0000";

class ChildListTest : public ::testing::Test {
protected:
    // gBus is global and shared across tests, so it is reset first. Then both services and their
    // bindings are registered, and the root bus is plugged. settle runs Plug and Play until busAdd
    // has stored the bus device.
    void SetUp() override {
        gBus.fdo = nullptr;
        gBus.duplicates = gBus.cleanups = gBus.created = gBus.childReleases = 0;
        gBus.failCreateOf = 0;
        ASSERT_TRUE(machine.pnp().registerService("wcbus", &busEntry));
        pnp::Binding binding;
        binding.id = "ROOT\\WCBUS";
        binding.service = "wcbus";
        machine.pnp().addBinding(binding);
        ASSERT_TRUE(machine.pnp().registerService("wcchild", &childFunctionEntry));
        binding.id = "WCBUS\\CHILD";
        binding.service = "wcchild";
        machine.pnp().addBinding(binding);
        pnp::DeviceDescription bus;
        bus.instanceId = kBusId;
        bus.hardwareIds = {"ROOT\\WCBUS"};
        machine.pnp().plug(bus);
        machine.settle();
        ASSERT_NE(gBus.fdo, nullptr);
    }

    // Unplugging the bus must remove every child, free every copy (duplicates equal cleanups),
    // unload both drivers and leave no pool allocation alive.
    void TearDown() override {
        machine.pnp().unplug(kBusId);
        machine.settle();
        EXPECT_EQ(gBus.duplicates.load(), gBus.cleanups.load());
        EXPECT_EQ(machine.kernel().io().findDriver("wcbus"), nullptr);
        EXPECT_EQ(machine.kernel().io().findDriver("wcchild"), nullptr);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    WDFCHILDLIST list() { return WdfFdoGetDefaultChildList(gBus.fdo); }
    NTSTATUS add(ULONG id) {
        auto d = describe(id);
        return WdfChildListAddOrUpdateChildDescriptionAsPresent(list(), &d.header, nullptr);
    }
    NTSTATUS missing(ULONG id) {
        auto d = describe(id);
        return WdfChildListUpdateChildDescriptionAsMissing(list(), &d.header);
    }
    std::vector<std::string> children() {
        auto node = machine.pnp().node(kBusId);
        // The node is gone once the bus is unplugged, so this returns an empty list instead.
        return node ? node->childIds : std::vector<std::string>{};
    }

    sim::Machine machine{kt::seeded()};
};

TEST_F(ChildListTest, APresentChildIsCreatedAtEnumerationAndAnswersItsIdentity) {
    ASSERT_EQ(add(7), STATUS_SUCCESS);
    // Not inside the add: Plug and Play makes it at its enumeration, which
    // may already be running on its own thread, so only the end is checked.
    machine.settle();
    // The child is created only after the add has returned, when Plug and Play enumerates the bus.
    EXPECT_EQ(gBus.created.load(), 1);
    ASSERT_EQ(children().size(), 1u);
    auto child = machine.pnp().node(children()[0]);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->hardwareIds, std::vector<std::string>{"WCBUS\\CHILD"});
    EXPECT_EQ(child->description, "Child device");
    EXPECT_EQ(child->location, "Slot");
    EXPECT_EQ(child->state, pnp::NodeState::Started);
    EXPECT_EQ(child->service, "wcchild");
    EXPECT_NE(child->instanceId.find("WCBUS\\CHILD\\"), std::string::npos);
    auto d = describe(7);
    EXPECT_NE(list()->deviceOf(&d.header), nullptr);
}

TEST_F(ChildListTest, AddingTheSameChildTwiceIsRefusedAndMissingOnlyOnce) {
    ASSERT_EQ(add(1), STATUS_SUCCESS);
    // Id 1 compares equal to the stored copy, so the second add is refused.
    EXPECT_EQ(add(1), STATUS_OBJECT_NAME_EXISTS);
    machine.settle();
    EXPECT_EQ(missing(1), STATUS_SUCCESS);
    // The first call already marked id 1 missing, and id 9 was never added; both give
    // STATUS_NO_SUCH_DEVICE.
    EXPECT_EQ(missing(1), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(missing(9), STATUS_NO_SUCH_DEVICE);
    machine.settle();
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(gBus.childReleases.load(), 1);
    // The same identity may come back once the old child has gone.
    EXPECT_EQ(add(1), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(children().size(), 1u);
}

TEST_F(ChildListTest, AScanReportsMissingEveryChildNotAddedInside) {
    for (ULONG id : {1u, 2u, 3u}) ASSERT_EQ(add(id), STATUS_SUCCESS);
    machine.settle();
    ASSERT_EQ(children().size(), 3u);
    WdfChildListBeginScan(list());
    // An add inside a scan that finds an existing id still returns STATUS_OBJECT_NAME_EXISTS, but
    // it marks the child as seen, so only 1 and 3 go at the end of the scan.
    EXPECT_EQ(add(2), STATUS_OBJECT_NAME_EXISTS);
    WdfChildListEndScan(list());
    machine.settle();
    EXPECT_EQ(children().size(), 1u);
    EXPECT_EQ(list()->presentCount(), 1u);
    // An empty scan reports the remaining child 2 missing, which makes three releases in all.
    WdfChildListBeginScan(list());
    WdfChildListEndScan(list());
    machine.settle();
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(gBus.childReleases.load(), 3);
}

TEST_F(ChildListTest, AChildThatCannotBeCreatedIsForgottenAndItsCopyCleanedUp) {
    gBus.failCreateOf = 5;
    ASSERT_EQ(add(5), STATUS_SUCCESS);
    ASSERT_EQ(add(6), STATUS_SUCCESS);
    machine.settle();
    // Only 6 is created; 5 is forgotten, and TearDown's count check shows its copy was cleaned up.
    EXPECT_EQ(children().size(), 1u);
    EXPECT_EQ(list()->presentCount(), 1u);
}

TEST_F(ChildListTest, ChildrenStillPresentGoWithTheirParent) {
    for (ULONG id : {1u, 2u}) ASSERT_EQ(add(id), STATUS_SUCCESS);
    machine.settle();
    ASSERT_EQ(children().size(), 2u);
    // Both children are still present and go only because their parent goes.
    machine.pnp().unplug(kBusId);
    machine.settle();
    EXPECT_EQ(gBus.childReleases.load(), 2);
    EXPECT_EQ(gBus.duplicates.load(), gBus.cleanups.load());
}

TEST_F(ChildListTest, AWrongDescriptionSizeIsRefused) {
    ChildDescription d = describe(1);
    // 8 differs from sizeof(ChildDescription), so both calls refuse the description before any
    // lookup.
    d.header.IdentificationDescriptionSize = 8;
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list(), &d.header, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list(), &d.header), STATUS_INVALID_PARAMETER);
}

}  // namespace
