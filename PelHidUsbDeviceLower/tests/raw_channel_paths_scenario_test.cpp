// The raw channel's paths that reach the device on the application's
// behalf (pipe resets, the vendor and class pass-through, the string
// descriptor query) and the raw child's creation when the framework refuses
// one of its allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "PelHidUsbDeviceLower/tests/raw_child_fixture.h"
#include "driverutils/usb_control.h"
#include "platform/kernel/pool.h"
#include "platform/wdf/allocation_faults.h"

namespace filter_scenario {
namespace {

class RawChannelPaths : public RawChildScenario {
protected:
    HANDLE plugAndOpen(const ControllerSetup& setup) {
        if (plug(std::make_shared<HidController>(setup)) == nullptr) return nullptr;
        HANDLE handle = openChild(kProduct4Interface);
        if (handle != nullptr) handles.push_back(handle);
        return handle;
    }
    static devices::Match haltCleared(UCHAR endpoint) {
        return devices::Match::standard(USB_REQUEST_CLEAR_FEATURE)
            .withRecipient(devices::Recipient::Endpoint)
            .withValue(0)
            .withIndex(endpoint);
    }
};

// Each pipe reset clears the halt of its own endpoint, once per handle the
// filter recorded for it (the framework pipe, the USBD handle); a pipe the
// device does not have is refused without a request.
TEST_F(RawChannelPaths, PipeResetsClearTheirOwnEndpoint) {
    setParameter("GetUsbPipes", 1);  // code 4 records its pipes only when asked
    ControllerSetup setup;
    setup.outEndpoint = false;
    HANDLE handle = plugAndOpen(setup);
    ASSERT_NE(handle, nullptr);
    const pelhid::FILTER_PIPE_SLOT& in = extension()->inPipe;
    ASSERT_TRUE(in.recorded);
    const std::size_t resets = (in.pipe != nullptr ? 1u : 0u) + (in.usbdHandle != nullptr ? 1u : 0u);
    ASSERT_GT(resets, 0u);

    app::IoResult r = control(handle, 0x80882524, {}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(controller->count(haltCleared(0x81)), resets);

    const std::size_t before = controller->count(devices::Match::control());
    EXPECT_EQ(control(handle, 0x80882528, {}, 0).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(controller->count(devices::Match::control()), before);

    // The endpoint feature clear goes to endpoint 0 with selector 0.
    EXPECT_EQ(control(handle, 0x80882558, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(controller->count(haltCleared(0x00)), 1u);
}

TEST_F(RawChannelPaths, OutPipeResetWhenTheDeviceHasOne) {
    setParameter("GetUsbPipes", 1);
    HANDLE handle = plugAndOpen(ControllerSetup{});
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(extension()->outPipe.recorded);
    EXPECT_EQ(control(handle, 0x80882528, {}, 0).status, STATUS_SUCCESS);
    EXPECT_GE(controller->count(haltCleared(0x02)), 1u);
    EXPECT_EQ(controller->count(haltCleared(0x81)), 0u);
}

Bytes requestRecord(ULONG type, ULONG recipient, UCHAR request, USHORT value, USHORT index) {
    driverutils::VENDOR_OR_CLASS_REQUEST_RECORD record{};
    record.requestType = type;
    record.recipient = recipient;
    record.request = request;
    record.value = value;
    record.index = index;
    Bytes bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// The pass-through sends the application's request as it stands: the
// device-to-host one reports what came back, the host-to-device one 0.
TEST_F(RawChannelPaths, VendorRequestsPassThroughBothWays) {
    HANDLE handle = plugAndOpen(ControllerSetup{});
    ASSERT_NE(handle, nullptr);
    controller->setVendorReadAnswer({0x11, 0x22, 0x33, 0x44, 0x55});

    Bytes out;
    app::IoResult r = control(handle, 0x80882086, requestRecord(0, 0, 0x52, 0x1234, 0x0007), 16, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 5u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
    auto reads = controller->vendorReads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].bmRequestType, 0xC0);
    EXPECT_EQ(reads[0].wValue, 0x1234);
    EXPECT_EQ(reads[0].wIndex, 0x0007);
    EXPECT_EQ(reads[0].wLength, 16);

    r = control(handle, 0x80882081, requestRecord(0, 0, 0x53, 0x0009, 0), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(controller->typesSet, (std::vector<USHORT>{0x0009}));

    // A recipient above "other" is refused before anything is sent.
    const std::size_t before = controller->count(devices::Match::control());
    EXPECT_EQ(control(handle, 0x80882086, requestRecord(1, 4, 0x01, 0, 0), 8).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(controller->count(devices::Match::control()), before);
}

Bytes descriptorRecord(ULONG selector, UCHAR stringIndex) {
    Bytes record(12, 0);
    std::memcpy(record.data(), &selector, 4);
    record[8] = stringIndex;
    return record;
}

// Selector 110: the string's text, the whole output zeroed first and
// nothing written outside it, whatever its length (the application's
// buffer is exactly the output length, so a write past it is caught).
TEST_F(RawChannelPaths, StringQueryFillsOnlyTheOutputAndLeavesNoStaleBytes) {
    ControllerSetup setup;
    setup.serial = u"12345678";
    HANDLE handle = plugAndOpen(setup);
    ASSERT_NE(handle, nullptr);
    Bytes text;
    for (char c : std::string("12345678")) {
        text.push_back(UCHAR(c));
        text.push_back(0);
    }
    for (ULONG length : {64u, 18u, 16u, 2u, 1u}) {
        SCOPED_TRACE(length);
        Bytes out;
        app::IoResult r = control(handle, 0x80882088, descriptorRecord(110, 3), length, &out);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, length);
        // As much of the text as fits before a terminating zero, zeros after.
        const std::size_t units = length >= 2 ? std::min<std::size_t>(length / 2 - 1, 8) : 0;
        Bytes expected(length, 0);
        std::copy(text.begin(), text.begin() + units * 2, expected.begin());
        EXPECT_EQ(out, expected);
    }
    EXPECT_EQ(control(handle, 0x80882088, descriptorRecord(110, 0), 16).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(control(handle, 0x80882088, descriptorRecord(110, 3), 0).status, STATUS_INVALID_PARAMETER);
}

// The framework refuses one allocation of the child's creation: the device
// starts without its child, and what the creation took is given back (the
// fixture checks the pool and the IRPs; the verifier watches the rest).
TEST_F(RawChannelPaths, RefusedFrameworkAllocationsLeaveNoChildAndNothingTaken) {
    struct Case {
        const char* what;
        ULONG tag;
        std::uint64_t nth;  // the filter device and its two queues come first
    };
    const Case cases[] = {
        {"device init", wdf::kDeviceInitAllocationTag, 1},
        {"child device", wdf::kDeviceAllocationTag, 2},
        {"child queue", wdf::kQueueAllocationTag, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        km::Pool& pool = machine.kernel().pool();
        const std::uint64_t failuresBefore = pool.counters(c.tag).failures;
        pool.failNth(c.tag, c.nth);
        ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
        pool.clearFaults(c.tag);
        EXPECT_EQ(pool.counters(c.tag).failures, failuresBefore + 1);
        EXPECT_EQ(rawChild(), nullptr);
        EXPECT_EQ(flag(&extension()->prepared), 1);
        EXPECT_NE(upperDevice(), nullptr);
        EXPECT_EQ(interfacesOf(kProduct4Interface), 0u);
        unplug();
        ASSERT_FALSE(machine.scheduler().failed());
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }
    // And the next device gets its child again.
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    EXPECT_NE(rawChild(), nullptr);
}

}  // namespace
}  // namespace filter_scenario
