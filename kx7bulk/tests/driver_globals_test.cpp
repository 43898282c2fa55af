// The driver-wide state made at driver entry: the pool type chosen from the
// system's version, the registry path copies with their release on every
// failure, and the timer-resolution request shared by all devices.
#include <gtest/gtest.h>

#include "kx7bulk/device/driver_globals.h"
#include "kx7bulk/control/timer_resolution.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/time.h"

namespace {

using kx7bulk::kRegistryPathTag;

const std::u16string kService = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzhbulk";

std::u16string text(PCUNICODE_STRING string) { return std::u16string(core::view(*string)); }

TEST(DriverGlobals, PoolTypeFromTheSystemVersion) {
    struct Case {
        ULONG major, minor;
        POOL_TYPE type;
    };
    const Case cases[] = {
        {5, 1, NonPagedPool}, {6, 0, NonPagedPool}, {6, 1, NonPagedPool}, {6, 2, NonPagedPoolNx},
        {6, 3, NonPagedPoolNx}, {7, 0, NonPagedPoolNx}, {10, 0, NonPagedPoolNx},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx7bulk::PoolTypeForOsVersion(c.major, c.minor), c.type) << c.major << "." << c.minor;
        sim::Machine machine(kt::seeded());
        machine.kernel().setOsVersion({c.major, c.minor, 1});
        core::OwnedUnicodeString path(kService);
        ASSERT_EQ(kx7bulk::InitializeDriverGlobals(nullptr, path.get()), STATUS_SUCCESS);
        EXPECT_EQ(kx7bulk::DriverPoolType(), c.type) << c.major << "." << c.minor;
        kx7bulk::FreeDriverGlobals();
    }
}

TEST(DriverGlobals, RegistryPathCopies) {
    sim::Machine machine(kt::seeded());
    core::OwnedUnicodeString path(kService);
    ASSERT_EQ(kx7bulk::InitializeDriverGlobals(nullptr, path.get()), STATUS_SUCCESS);
    EXPECT_EQ(text(kx7bulk::DriverRegistryPath()), kService);
    EXPECT_EQ(text(kx7bulk::DriverParametersPath()), kService + u"\\Parameters");
    EXPECT_EQ(kx7bulk::DriverGlobalRecord()->globalParametersPath.Buffer,
              kx7bulk::DriverParametersPath()->Buffer);
    EXPECT_EQ(machine.kernel().pool().counters(kRegistryPathTag).liveCount, 2u);
    kx7bulk::FreeDriverGlobals();
    EXPECT_EQ(machine.kernel().pool().counters(kRegistryPathTag).liveCount, 0u);
    EXPECT_EQ(kx7bulk::DriverRegistryPath()->Buffer, nullptr);
}

// Either copy failing gives STATUS_INSUFFICIENT_RESOURCES with nothing left.
TEST(DriverGlobals, AFailedCopyLeavesNothing) {
    for (std::uint64_t n : {1u, 2u}) {
        sim::Machine machine(kt::seeded());
        machine.kernel().pool().failNth(kRegistryPathTag, n);
        core::OwnedUnicodeString path(kService);
        EXPECT_EQ(kx7bulk::InitializeDriverGlobals(nullptr, path.get()), STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_EQ(machine.kernel().pool().counters(kRegistryPathTag).liveCount, 0u) << n;
        EXPECT_EQ(kx7bulk::DriverRegistryPath()->Buffer, nullptr) << n;
        kx7bulk::FreeDriverGlobals();
        kx7bulk::FreeDriverGlobals();  // a second clean-up does nothing
    }
    sim::Machine machine(kt::seeded());
    EXPECT_EQ(kx7bulk::InitializeDriverGlobals(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    kx7bulk::FreeDriverGlobals();
}

// The request is made by the first open and released by the last close,
// once each however the opens and closes interleave; closes beyond the
// opens and the driver's clean-up release nothing more.
TEST(TimerResolution, FirstOpenRequestsLastCloseReleases) {
    sim::Machine machine(kt::seeded());
    core::OwnedUnicodeString path(kService);
    ASSERT_EQ(kx7bulk::InitializeDriverGlobals(nullptr, path.get()), STATUS_SUCCESS);
    auto requests = [&] { return machine.kernel().time().resolutionRequests(); };

    kx7bulk::RaiseTimerResolutionForOpenFile();
    kx7bulk::RaiseTimerResolutionForOpenFile();
    EXPECT_EQ(requests().sets, 1u);
    kx7bulk::LowerTimerResolutionForClosedFile();
    EXPECT_EQ(requests().clears, 0u);
    EXPECT_TRUE(kx7bulk::TimerResolutionRequested());
    kx7bulk::LowerTimerResolutionForClosedFile();
    EXPECT_EQ(requests().clears, 1u);
    EXPECT_EQ(requests().outstanding, 0);
    kx7bulk::LowerTimerResolutionForClosedFile();
    EXPECT_EQ(requests().clears, 1u);
    EXPECT_EQ(kx7bulk::OpenFileObjectsOverAllDevices(), 0);

    // Open again after the last close: a new request.
    kx7bulk::RaiseTimerResolutionForOpenFile();
    EXPECT_EQ(requests().sets, 2u);
    // Clean-up with a file still counted releases the request once.
    kx7bulk::FreeDriverGlobals();
    EXPECT_EQ(requests().clears, 2u);
    EXPECT_EQ(requests().outstanding, 0);
}

}  // namespace
