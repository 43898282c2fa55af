// Named callback objects between drivers.
#include <gtest/gtest.h>

#include "platform/kernel/callback_object.h"
#include "platform/kernel/event.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/thread.h"

using namespace std::chrono_literals;
using kt::relative;

namespace {

// Creates or opens a named callback object; OBJ_PERMANENT keeps the name alive after the last
// dereference. Returns nullptr on any failure, and writes the status only when the caller passes a
// place for it.
PCALLBACK_OBJECT createCallback(const char* name, bool create, bool allowMultiple, NTSTATUS* status = nullptr) {
    core::OwnedUnicodeString text(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, text.get(), OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    NTSTATUS result = ExCreateCallback(&object, &attributes, create, allowMultiple);
    if (status) *status = result;
    return NT_SUCCESS(result) ? object : nullptr;
}

struct Calls {
    std::vector<std::tuple<int, PVOID, PVOID, std::string>> seen;
};

// The context is a (log, registration number) pair, so one function serves several registrations;
// the thread name is '?' when called outside a scheduled participant.
void record(PVOID context, PVOID argument1, PVOID argument2) {
    auto* pair = static_cast<std::pair<Calls*, int>*>(context);
    sim::Participant* me = sim::Scheduler::current();
    pair->first->seen.emplace_back(pair->second, argument1, argument2, me ? me->name() : "?");
}

}  // namespace

TEST(KernelCallback, OpenedByAnyCaseAndEveryRegistrationRunsInTheNotifiersThread) {
    sim::Machine machine(kt::seeded());
    NTSTATUS status;
    // Opening with create=false before the object exists fails rather than creating it.
    EXPECT_EQ(createCallback("\\Callback\\QzTestNot", false, true, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    PCALLBACK_OBJECT created = createCallback("\\Callback\\QzTestNot", true, true);
    // A differently cased name with allowMultiple=false still opens the same object, because the
    // attributes ask for a case-insensitive lookup.
    PCALLBACK_OBJECT opened = createCallback("\\CALLBACK\\qztestnot", false, false);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created, opened);

    Calls calls;
    std::pair<Calls*, int> first{&calls, 1}, second{&calls, 2};
    PVOID r1 = ExRegisterCallback(created, &record, &first);
    PVOID r2 = ExRegisterCallback(opened, &record, &second);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    int a = 0, b = 0;
    machine.spawn("notifier", [&] { ExNotifyCallback(created, &a, &b); });
    // settle() lets the spawned notifier run to completion, so both callbacks have run, in
    // registration order, on the notifier's thread.
    machine.settle();
    ASSERT_EQ(calls.seen.size(), 2u);
    EXPECT_EQ(calls.seen[0], std::make_tuple(1, PVOID(&a), PVOID(&b), std::string("notifier")));
    EXPECT_EQ(calls.seen[1], std::make_tuple(2, PVOID(&a), PVOID(&b), std::string("notifier")));

    ExUnregisterCallback(r1);
    // Notified from the host after r1 is gone, only registration 2 runs, which brings the count
    // from 2 to 3.
    ExNotifyCallback(created, nullptr, nullptr);
    EXPECT_EQ(calls.seen.size(), 3u);
    ExUnregisterCallback(r2);
    ObDereferenceObject(created);
    ObDereferenceObject(opened);
    // Permanent: still there with no references left.
    EXPECT_TRUE(machine.kernel().callbacks().exists(u"\\Callback\\QzTestNot"));
}

TEST(KernelCallback, SingleCallbackObjectRefusesASecondAndInjectedFailuresShow) {
    sim::Machine machine(kt::seeded());
    PCALLBACK_OBJECT object = createCallback("\\Callback\\Single", true, false);
    Calls calls;
    std::pair<Calls*, int> context{&calls, 1};
    PVOID first = ExRegisterCallback(object, &record, &context);
    EXPECT_NE(first, nullptr);
    // The object was created with allowMultiple=false, so a second registration is refused while
    // the first stands.
    EXPECT_EQ(ExRegisterCallback(object, &record, &context), nullptr);
    ExUnregisterCallback(first);

    auto& directory = machine.kernel().callbacks();
    // The lower-case name reaches the same object; registrations fail until the switch is turned
    // off again.
    directory.failRegistrations(u"\\callback\\single", true);
    EXPECT_EQ(ExRegisterCallback(object, &record, &context), nullptr);
    directory.failRegistrations(u"\\callback\\single", false);
    // The injected failure applies even though an object of that name already exists.
    directory.failNextCreate(u"\\Callback\\Single", STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status;
    EXPECT_EQ(createCallback("\\Callback\\Single", true, false, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    ObDereferenceObject(object);
}

// Unregistering waits until the running calls of that callback return.
TEST(KernelCallback, UnregisterWaitsForARunningCall) {
    sim::Machine machine(kt::seeded());
    PCALLBACK_OBJECT object = createCallback("\\Callback\\Slow", true, true);
    struct Slow {
        sim::Machine* machine;
        sim::Time returnedAt{};
    } slow{&machine};
    PVOID registration = ExRegisterCallback(
        object,
        [](PVOID context, PVOID, PVOID) {
            LARGE_INTEGER work = relative(30ms);
            KeDelayExecutionThread(KernelMode, FALSE, &work);
            static_cast<Slow*>(context)->returnedAt = static_cast<Slow*>(context)->machine->now();
        },
        &slow);
    machine.spawn("notifier", [&] { ExNotifyCallback(object, nullptr, nullptr); });
    LARGE_INTEGER moment = relative(1ms);
    // After 1 ms the notifier is inside the 30 ms callback, so the unregister below must block
    // until it returns at 30 ms; equal returnedAt and now show the host resumed exactly then.
    KeDelayExecutionThread(KernelMode, FALSE, &moment);
    ExUnregisterCallback(registration);
    EXPECT_EQ(slow.returnedAt, 30ms);
    EXPECT_EQ(machine.now(), 30ms);
    EXPECT_EQ(machine.kernel().callbacks().registrations(u"\\Callback\\Slow"), 0u);
    ObDereferenceObject(object);
}
