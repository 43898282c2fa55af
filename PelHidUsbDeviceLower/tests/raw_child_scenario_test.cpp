// The raw child of the filter device: its identity per product and number,
// its creation on an expanded stack, and the channel an application opens on
// it (every control code with its minimum buffers, the records, the
// repetition test, the refusal above PASSIVE_LEVEL).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <random>

#include "PelHidUsbDeviceLower/raw/raw_channel.h"
#include "PelHidUsbDeviceLower/raw/raw_child.h"
#include "PelHidUsbDeviceLower/raw/raw_child_table.h"
#include "PelHidUsbDeviceLower/tests/raw_child_fixture.h"
#include "platform/app/process.h"
#include "platform/kernel/stack_expansion.h"
#include "platform/pnp/device_queries.h"
#include "platform/wdf/queue.h"

namespace filter_scenario {
namespace {

// One plugged controller per row: productId and bcdDevice select the model, and a null deviceId
// means the filter must create no raw child, in which case location is never read.
struct IdentityCase {
    USHORT productId;
    USHORT bcdDevice;
    const char* deviceId;  // null: no raw child
    const char* location;
};

// Rows are walked in order by IdentityPerProduct. The fourth and last rows share product 0xB6FF
// and differ only in revision, so the revision alone decides whether a child appears.
const IdentityCase kIdentities[] = {
    {0xB371, 0x0100, "{921C985D-B751-5975-E692-C5133795A950}\\PelHidUsbfilterID",
     "Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_location"},
    {0x0406, 0x0100, "{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_JOY_2_ID",
     "Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Dallum_location"},
    {0x040B, 0x0100, "{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_VARDEN_THRT_2_ID",
     "Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Varden_location"},
    {0xB6FF, 0x2001, "{6B0FE0E2-306A-9984-2A93-35EB2F596E9A}\\PelHidUsbfilter_BRANDHOLM_RIM",
     "Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_Brandholm_Rim_location"},
    {0x0418, 0x0100, "{BA51D2AA-608F-4C5B-6108-0348F9E478DE}\\PelHidUsbfilterKVS_KVS5_PC_ID",
     "Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_KVS5_PC_location"},
    {0xB6FF, 0x1234, nullptr, nullptr},  // code 33: no child, the device still works
};

// Each device is unplugged before the next, so the driver is loaded anew and
// numbers its child 1 again (TwoDevicesThenAReplugCountOn keeps it loaded).
TEST_F(RawChildScenario, IdentityPerProduct) {
    // Stays 1 because every device is unplugged before the next, so each child is the first one
    // numbered; it feeds the instance part "01", the description suffix "_01", Address and
    // UINumber.
    const int added = 1;
    for (const IdentityCase& c : kIdentities) {
        SCOPED_TRACE(fmt::format("{:04X} rev {:04X}", c.productId, c.bcdDevice));
        ControllerSetup setup;
        setup.productId = c.productId;
        setup.bcdDevice = c.bcdDevice;
        // ASSERT returns from the whole test, so a failed plug ends the loop instead of reading
        // the extension of a device that is not there.
        ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
        // Checked before the child branch, so the childless row must also reach the prepared
        // state.
        EXPECT_EQ(flag(&extension()->prepared), 1);
        EXPECT_NE(upperDevice(), nullptr);
        // The childless row unplugs here because continue skips the unplug at the bottom of the
        // loop, and the next row must start on an empty bus.
        if (c.deviceId == nullptr) {
            EXPECT_EQ(rawChild(), nullptr);
            unplug();
            continue;
        }
        ASSERT_NE(rawChild(), nullptr);
        pnp::DeviceIdentity identity = childIdentity();
        EXPECT_EQ(identity.deviceId, c.deviceId);
        // Two digits, zero padded: a child numbered 1 gives "01", and 12 would give "12".
        EXPECT_EQ(identity.instancePart, fmt::format("{:02d}", added));
        EXPECT_EQ(identity.description, fmt::format("Pel_Hid_Usb_Lower_Device_Filter_Raw_Pdo_{:02d}", added));
        EXPECT_EQ(identity.location, c.location);
        EXPECT_TRUE(identity.hardwareIds.empty());  // added only before Windows XP
        EXPECT_EQ(identity.capabilities.RawDeviceOK, 1u);
        EXPECT_EQ(identity.capabilities.Removable, 1u);
        EXPECT_EQ(identity.capabilities.SurpriseRemovalOK, 1u);
        EXPECT_EQ(identity.capabilities.NoDisplayInUI, 1u);
        EXPECT_EQ(identity.capabilities.Address, ULONG(added));
        EXPECT_EQ(identity.capabilities.UINumber, ULONG(added));
        // The descriptor is compared as stored on the child's device object;
        // OpenedOnlyForTheAccessItsDescriptorAllows checks what it allows from user mode.
        EXPECT_EQ(WdfDeviceWdmGetDeviceObject(rawChild())->securityDescriptor,
                  u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
        unplug();
    }
}

// Both devices settle together, so which one the filter numbers first is not fixed. The second
// stays plugged while the first is unplugged and replugged, so the driver stays loaded and the
// counter goes on to 3 rather than reusing 1.
TEST_F(RawChildScenario, TwoDevicesThenAReplugCountOn) {
    ControllerSetup setup;
    auto first = machine.usb().plug(std::make_shared<HidController>(setup), 1);
    auto second = machine.usb().plug(std::make_shared<HidController>(setup), 2);
    machine.settle();
    // Walks from the USB PDO to the device attached directly above it, taken as the filter, then
    // to its raw child, and returns that child's instance part.
    auto instanceOf = [](const std::shared_ptr<usb::UsbDevice>& plugged) {
        WDFDEVICE filter = wdf::Device::of(plugged->pdo()->AttachedDevice);
        return pnp::queryIdentity(WdfDeviceWdmGetDeviceObject(pelhid::RawChildOf(filter))).instancePart;
    };
    std::vector<std::string> instances = {instanceOf(first), instanceOf(second)};
    // Sorting removes the dependence on which device the filter numbered first.
    std::sort(instances.begin(), instances.end());
    EXPECT_EQ(instances, (std::vector<std::string>{"01", "02"}));
    machine.usb().unplug(first);
    machine.settle();
    first = machine.usb().plug(std::make_shared<HidController>(setup), 1);
    machine.settle();
    // "03" rather than "01": a number freed by the unplug is not handed out again while the driver
    // stays loaded.
    EXPECT_EQ(instanceOf(first), "03");
    // Both are unplugged and settled inside the test, because the fixture tracks only the device
    // plug() returned.
    machine.usb().unplug(first);
    machine.usb().unplug(second);
    machine.settle();
}

// failNext queues statuses that the next expansion requests return, one each. The first plug fails
// one request at 71680 bytes and succeeds at 0xC000, so the child and its interface exist. The
// second fails three in a row and ends with no child and no interface, while the filter device
// still prepares.
TEST_F(RawChildScenario, ExpandedStackRetriedThenGivenUp) {
    km::StackExpansion& stacks = machine.kernel().stackExpansion();
    stacks.failNext({STATUS_NO_MEMORY});
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    EXPECT_NE(rawChild(), nullptr);
    // requestedSizes accumulates over the test, so the second check below lists all five sizes,
    // the first plug's two and then the second's three.
    EXPECT_EQ(stacks.requestedSizes(), (std::vector<std::size_t>{71680, 0xC000}));
    EXPECT_EQ(interfacesOf(kProduct4Interface), 1u);
    unplug();

    stacks.failNext({STATUS_NO_MEMORY, STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES});
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    EXPECT_EQ(rawChild(), nullptr);
    EXPECT_EQ(flag(&extension()->prepared), 1);  // the device works without its child
    // The second plug adds 71680 and 0xC000 failing with NO_MEMORY, then a last 0xC000 failing
    // with INSUFFICIENT_RESOURCES, after which no further request is made.
    EXPECT_EQ(stacks.requestedSizes(),
              (std::vector<std::size_t>{71680, 0xC000, 71680, 0xC000, 0xC000}));
    EXPECT_EQ(interfacesOf(kProduct4Interface), 0u);
}

// Every code of the channel: one byte short of its minimum input or output
// fails with the buffer status and writes nothing; at the minimum it runs.
TEST_F(RawChildScenario, EveryCodeChecksItsMinimumBuffers) {
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    HANDLE handle = openChild(kProduct4Interface);
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
    // Each code here must have an entry in the minimum table; the ASSERT below stops the test on
    // the first that does not.
    const ULONG codes[] = {0x00222000, 0x00222004, 0x00222008, 0x002220AC, 0x002220B0, 0x80882004,
                           0x80882081, 0x80882086, 0x80882088, 0x808820C0, 0x808820C4, 0x80882454,
                           0x80882458, 0x80882464, 0x808824F4, 0x808824F8, 0x808824FC, 0x80882520,
                           0x80882524, 0x80882528, 0x80882548, 0x80882550, 0x80882558, 0x80882560};
    for (ULONG code : codes) {
        SCOPED_TRACE(fmt::format("{:#010x}", code));
        // The table gives each code's minimum input and output lengths; null marks a code it does
        // not know, as checked for 0x80882000 below.
        const pelhid::RawCodeMinimum* minimum = pelhid::RawCodeMinimumFor(code);
        ASSERT_NE(minimum, nullptr);
        ULONG output = minimum->output;
        // This code's output minimum depends on the device's own instance string, so its length
        // comes from the extension instead of the table.
        if (code == pelhid::IOCTL_RAW_INSTANCE_STRING) output = extension()->instanceStringBytes;
        // Input one byte short with output at its minimum: an input minimum of 260 sends 259 bytes
        // and must fail with BUFFER_TOO_SMALL and information 0.
        if (minimum->input > 0) {
            Bytes out;
            app::IoResult r = control(handle, code, Bytes(minimum->input - 1, 0), output, &out);
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(r.information, 0u);
        }
        // Output one byte short with input at its minimum; control() fills the output with 0xCC,
        // so finding it unchanged shows the driver wrote nothing before refusing.
        if (output > 0) {
            Bytes in(minimum->input, 0);
            if (!in.empty()) in[0] = 1;
            Bytes out;
            app::IoResult r = control(handle, code, in, output - 1, &out);
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(r.information, 0u);
            EXPECT_EQ(out, Bytes(output - 1, 0xCC));
        }
    }
    // An unknown code and a code sent with no buffers at all both answer NOT_IMPLEMENTED;
    // 0x00222004 is in the table above and still answers this way when called with none.
    EXPECT_EQ(pelhid::RawCodeMinimumFor(0x80882000), nullptr);
    EXPECT_EQ(control(handle, 0x80882000, {}, 0).status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(control(handle, 0x00222004, {}, 0).status, STATUS_NOT_IMPLEMENTED);
}

TEST_F(RawChildScenario, RecordsAndTheirInformationCounts) {
    ControllerSetup setup;
    // The serial set here is what the 1040-byte record below starts its first string with.
    setup.serial = u"12345678";
    ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
    HANDLE handle = openChild(kProduct4Interface);
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
    // memcpy reads a host-order ULONG at any byte offset without an aligned load.
    auto u32 = [](const Bytes& b, std::size_t at) {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    Bytes out;
    app::IoResult r = control(handle, 0x00222000, {}, 4, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(u32(out, 0), 4u);

    // 52 bytes: three words of 1, 2 and 5, then 40 bytes that must all be zero.
    r = control(handle, 0x002220AC, {}, 52, &out);
    EXPECT_EQ(r.information, 52u);
    EXPECT_EQ(u32(out, 0), 1u);
    EXPECT_EQ(u32(out, 4), 2u);
    EXPECT_EQ(u32(out, 8), 5u);
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(40, 0));

    r = control(handle, 0x80882004, {}, 24, &out);
    EXPECT_EQ(r.information, 24u);
    // The whole 24-byte record is compared byte for byte, so any change in its size or order fails
    // here.
    EXPECT_EQ(out, (Bytes{5, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

    // An opaque device token: non-zero, stable, not an address.
    r = control(handle, 0x808820C0, {}, 16, &out);
    EXPECT_EQ(r.information, 16u);
    ULONG64 token;
    std::memcpy(&token, out.data(), 8);
    EXPECT_NE(token, 0u);
    // Comparing with the extension's own device pointer checks that the token is not that address.
    EXPECT_NE(token, reinterpret_cast<ULONG64>(extension()->ownDevice));
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, 0));
    // Only the token of the repeated call is compared; its status is not checked.
    control(handle, 0x808820C0, {}, 16, &out);
    ULONG64 again;
    std::memcpy(&again, out.data(), 8);
    EXPECT_EQ(again, token);

    // 1040 bytes: three words at offsets 0, 4 and 8, then strings 256 bytes apart at 12, 268 and
    // 524, then a word at 780 (12 + 3 × 256).
    r = control(handle, 0x808820C4, {}, 1040, &out);
    EXPECT_EQ(r.information, 1040u);
    EXPECT_EQ(u32(out, 0), 0x3A9Cu);
    // 0xB371 and 0x0100 match the product and revision of the first identity row.
    EXPECT_EQ(u32(out, 4), 0xB371u);
    EXPECT_EQ(u32(out, 8), 0x0100u);
    EXPECT_EQ(out[12], '1');
    EXPECT_EQ(out[268], 'O');  // "Orvane"
    EXPECT_EQ(out[524], 'T');  // "Test Stick"
    EXPECT_EQ(u32(out, 780), 0u);

    // The first call reports the size the second needs, which must equal the extension's count.
    // For a size of 40, units is (40 - 8) / 2 = 16, and the second call's information is 16 × 2 +
    // 1 = 33.
    r = control(handle, 0x80882454, {}, 4, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    const ULONG size = u32(out, 0);
    EXPECT_EQ(size, extension()->instanceStringBytes);
    const ULONG units = (size - 8) / 2;
    r = control(handle, 0x80882458, {}, size, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, units * 2 + 1);  // the terminating zero's offset + 1

    r = control(handle, 0x80882464, {}, 3592, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 3592u);
    // The 3592 bytes must equal the extension's caps byte for byte.
    EXPECT_EQ(std::memcmp(out.data(), &extension()->caps, 3592), 0);

    r = control(handle, 0x80882548, {}, 144, &out);
    EXPECT_EQ(r.information, 144u);
    EXPECT_EQ(u32(out, 0), 0x53454546u);

    // The registry read: tag 1 and a terminated name.
    setParameter("RawChannelProbe", 0x1234);
    // Layout: a UTF-16 name in the first 256 bytes, zero-padded, so this 15-unit name (30 bytes)
    // is terminated, then the tag at byte 256, making 260 bytes.
    Bytes read(260, 0);
    const std::u16string name = u"RawChannelProbe";
    std::memcpy(read.data(), name.data(), name.size() * 2);
    read[256] = 1;
    // Tag 1 returns the DWORD set above in a 4-byte output.
    r = control(handle, 0x808824F4, read, 4, &out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(u32(out, 0), 0x1234u);
    // The same name with tag 2 is refused.
    read[256] = 2;
    EXPECT_EQ(control(handle, 0x808824F4, read, 4).status, STATUS_INVALID_PARAMETER);
    // 256 'A' bytes leave no zero unit in the name field, so the name is unterminated and refused
    // even with tag 1.
    Bytes unterminated(260, 'A');
    unterminated[256] = 1;
    unterminated[257] = unterminated[258] = unterminated[259] = 0;
    EXPECT_EQ(control(handle, 0x808824F4, unterminated, 4).status, STATUS_INVALID_PARAMETER);
    // A name whose first unit is zero is refused as well.
    Bytes empty(260, 0);
    empty[256] = 1;
    EXPECT_EQ(control(handle, 0x808824F4, empty, 4).status, STATUS_INVALID_PARAMETER);
}

// The input length picks what is repeated: 8 bytes repeat configuration descriptor reads, 16
// status reads, 24 sent to 0x80882520 device descriptor reads, and 32 the vendor probe. The first
// word is the count and the second a delay.
TEST_F(RawChildScenario, RepetitionTestProbesByInputLength) {
    auto model = std::make_shared<HidController>(ControllerSetup{});
    ASSERT_NE(plug(model), nullptr);
    HANDLE handle = openChild(kProduct4Interface);
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
    // Puts the count in bytes 0 to 3 and, when there is room, the delay in bytes 4 to 7; the
    // remaining bytes stay zero, so the length alone selects the variant.
    auto words = [](ULONG count, ULONG delay, std::size_t length) {
        Bytes in(length, 0);
        std::memcpy(in.data(), &count, 4);
        if (length >= 8) std::memcpy(in.data() + 4, &delay, 4);
        return in;
    };
    // Standard request 0x06 is GET_DESCRIPTOR, with value 0x0200 for the configuration descriptor
    // and 0x0100 for the device descriptor; request 0x00 is GET_STATUS.
    const auto configurationReads = devices::Match::standard(0x06).withValue(0x0200);
    const auto deviceReads = devices::Match::standard(0x06).withValue(0x0100);
    const auto statusReads = devices::Match::standard(0x00);
    const auto stallProbes = devices::Match::vendor(0xDB);

    // {3, 0}: three configuration reads and no waiting.
    std::size_t before = model->count(configurationReads);
    sim::Time start = machine.scheduler().now();
    app::IoResult r = control(handle, 0x002220B0, words(3, 0, 8), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    // The model counts over the whole test, so each check takes the difference from the count
    // saved just before the call.
    EXPECT_EQ(model->count(configurationReads) - before, 3u);
    (void)start;

    before = model->count(deviceReads);
    EXPECT_EQ(control(handle, 0x80882520, words(2, 1, 24), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(model->count(deviceReads) - before, 2u);

    before = model->count(statusReads);
    EXPECT_EQ(control(handle, 0x002220B0, words(2, 1, 16), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(model->count(statusReads) - before, 2u);

    // The stall probe passes when the device refuses it.
    EXPECT_EQ(control(handle, 0x002220B0, words(2, 0, 32), 0).status, STATUS_SUCCESS);
    // A total rather than a difference: no probe was sent before this call, so its two probes make
    // 2.
    EXPECT_EQ(model->count(stallProbes), 2u);

    // Count 0: done at once.
    before = model->count(devices::Match::control());
    // A count of 0 sends no control transfer at all, and the long delay is never waited.
    EXPECT_EQ(control(handle, 0x002220B0, words(0, 1000, 8), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(model->count(devices::Match::control()), before);

    // A device that takes request 0xDB fails the test after one probe.
    model->handle(devices::RequestType::Vendor, devices::Recipient::Device, 0xDB,
                  [](const usb::Transfer&) { return devices::Reply::data({}); });
    // Once the device answers the vendor request, the first probe fails the test: the total goes
    // from 2 to 3 although the count asked for 5.
    EXPECT_EQ(control(handle, 0x002220B0, words(5, 0, 32), 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(model->count(stallProbes), 3u);
}

// The child's descriptor: everyone reads and writes, only the system has all.
TEST_F(RawChildScenario, OpenedOnlyForTheAccessItsDescriptorAllows) {
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    auto list = machine.pnp().interfaces().list(kProduct4Interface);
    ASSERT_EQ(list.size(), 1u);
    const std::string path = list.front().userLink;
    // GENERIC_ALL and READ|EXECUTE are both refused to the ordinary process.
    EXPECT_EQ(process->createFile(path, GENERIC_ALL).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(process->createFile(path, GENERIC_READ | GENERIC_EXECUTE).status, STATUS_ACCESS_DENIED);
    app::OpenResult opened = process->createFile(path, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(opened.ok());
    handles.push_back(opened.handle);
    // A separate System-account process gets GENERIC_ALL; it closes its own handle because the
    // fixture closes only the handles of its own process.
    app::Process system(machine.kernel(), "service");
    system.setAccount(app::Account::System);
    app::OpenResult all = system.createFile(path, GENERIC_ALL);
    ASSERT_TRUE(all.ok());
    system.closeHandle(all.handle);
}

TEST_F(RawChildScenario, RefusedAbovePassiveLevel) {
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    HANDLE handle = openChild(kProduct4Interface);
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
    // With requests delivered at DISPATCH_LEVEL the call is refused with INVALID_DEVICE_STATE and
    // information 0.
    extension()->rawQueue->setDeliveryIrql(DISPATCH_LEVEL);
    Bytes out;
    app::IoResult r = control(handle, 0x00222000, {}, 4, &out);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(r.information, 0u);
    // Back at PASSIVE_LEVEL the same call succeeds, so the refusal does not last beyond the level
    // change.
    extension()->rawQueue->setDeliveryIrql(PASSIVE_LEVEL);
    EXPECT_EQ(control(handle, 0x00222000, {}, 4, &out).status, STATUS_SUCCESS);
}

TEST_F(RawChildScenario, RebootWithoutACommandStillSucceeds) {
    ControllerSetup setup;
    setup.productId = 0xB696;  // code 12: no reboot command
    ASSERT_NE(plug(std::make_shared<HidController>(setup)), nullptr);
    // Code 12 has its own interface GUID, so the child is opened through it and not through
    // kProduct4Interface.
    const GUID code12Interface = core::guid("{4F63E5C8-0628-657D-F7FC-63170C812A59}");
    HANDLE handle = openChild(code12Interface);
    ASSERT_NE(handle, nullptr);
    handles.push_back(handle);
    // The reboot code succeeds for the application although this product has no reboot command.
    EXPECT_EQ(control(handle, 0x00222008, {}, 0).status, STATUS_SUCCESS);
    // Its raw child reports the product the table overrides.
    Bytes out;
    control(handle, 0x808820C4, {}, 1040, &out);
    ULONG productId;
    std::memcpy(&productId, out.data() + 4, 4);
    EXPECT_EQ(productId, 0xB696u);
}

}  // namespace
}  // namespace filter_scenario

namespace filter_scenario {
namespace {

// The raw channel's codes with random lengths and contents from several
// application threads at once, and the device pulled out in the middle: no
// crash, hang, verifier finding or leak. FSIM_RAW_FUZZ_SEED sets the seed.
std::uint64_t rawFuzzSeed() {
    // The environment text is parsed as decimal; without the variable the fixed default makes runs
    // repeat. Text that strtoull cannot parse gives 0, which is used as the seed.
    const char* text = std::getenv("FSIM_RAW_FUZZ_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261213;
}

// Each call opens its own handle on the child and returns without any call if the open fails. It
// then makes `calls` requests with a random code and random lengths and contents, adds one to
// *succeeded for each success status, and closes the handle.
void fuzzCalls(app::Process& process, const std::string& path, std::uint64_t seed, int calls,
               std::atomic<int>* succeeded) {
    std::mt19937_64 random(seed);
    app::OpenResult opened = process.createFile(path);
    if (!opened.ok()) return;
    const ULONG codes[] = {0x00222000, 0x00222004, 0x00222008, 0x002220AC, 0x002220B0, 0x80882004, 0x80882081,
                           0x80882086, 0x80882088, 0x808820C0, 0x808820C4, 0x80882454, 0x80882458, 0x80882464,
                           0x808824F4, 0x808824FC, 0x80882520, 0x80882524, 0x80882528, 0x80882548,
                           0x80882550, 0x80882558, 0x80882560, 0x80882FFC, 0x00222FFC};
    // Boundary lengths from the other tests, among them 259/260 and 1039/1040, one byte short of
    // and exactly at the minimums of the registry read and the 1040-byte record.
    const ULONG lengths[] = {0, 1, 2, 3, 4, 8, 12, 16, 24, 32, 52, 144, 259, 260, 1039, 1040, 3592, 4096};
    for (int i = 0; i < calls; ++i) {
        const ULONG code = codes[random() % std::size(codes)];
        // One draw in four takes any length below 5000; the others pick a listed boundary length.
        const ULONG inLength = random() % 4 == 0 ? ULONG(random() % 5000) : lengths[random() % std::size(lengths)];
        const ULONG outLength = random() % 4 == 0 ? ULONG(random() % 5000) : lengths[random() % std::size(lengths)];
        // Buffers have at least one byte, as in control(), but a zero length is still passed with
        // a null pointer.
        app::UserBuffer in = process.allocate(std::max<ULONG>(inLength, 1));
        app::UserBuffer out = process.allocate(std::max<ULONG>(outLength, 1));
        for (auto& b : in.bytes) b = UCHAR(random());
        // The repetition codes take a count and a delay from the input: with 8 bytes or more they
        // get a count of 0 to 5 and a delay of 0 to 29; with 4 to 7 bytes bytes 1 to 3 are zeroed,
        // so the first word is at most 255.
        if (code == 0x002220B0 || code == 0x80882520) {
            // Any count and delay are the caller's right; a few keep it short.
            if (in.bytes.size() >= 8) {
                const ULONG count = ULONG(random() % 6), delay = ULONG(random() % 30);
                std::memcpy(in.bytes.data(), &count, 4);
                std::memcpy(in.bytes.data() + 4, &delay, 4);
            } else if (in.bytes.size() >= 4) {
                in.bytes[1] = in.bytes[2] = in.bytes[3] = 0;
            }
        }
        const app::IoResult result = process.deviceIoControl(
            opened.handle, code, inLength ? in.address : nullptr, inLength, outLength ? out.address : nullptr, outLength);
        if (NT_SUCCESS(result.status)) ++*succeeded;
    }
    process.closeHandle(opened.handle);
}

TEST_F(RawChildScenario, SeededFuzzFromSeveralThreadsWithASurpriseRemoval) {
    ASSERT_NE(plug(std::make_shared<HidController>(ControllerSetup{})), nullptr);
    auto list = machine.pnp().interfaces().list(kProduct4Interface);
    ASSERT_EQ(list.size(), 1u);
    const std::string path = list.front().userLink;
    const std::uint64_t seed = rawFuzzSeed();
    // The seed goes into every failure message, so a failing run can be repeated through
    // FSIM_RAW_FUZZ_SEED.
    SCOPED_TRACE(seed);
    machine.scheduler().setHorizon(machine.now() + std::chrono::seconds(600));
    constexpr int kThreads = 3;
    std::vector<std::unique_ptr<app::Process>> processes;
    for (int t = 0; t < kThreads; ++t) {
        processes.push_back(std::make_unique<app::Process>(machine.kernel(), fmt::format("fuzz{}", t)));
    }
    std::atomic<int> succeeded{0};
    for (int t = 0; t < kThreads; ++t) {
        app::Process* p = processes[t].get();
        // Each thread seeds with seed + t, so the three threads send different sequences from one
        // seed, and each makes 60 calls.
        machine.spawn(fmt::format("fuzz{}", t),
                      [p, path, seed, t, &succeeded] { fuzzCalls(*p, path, seed + t, 60, &succeeded); });
    }
    // The device leaves while the calls run.
    LARGE_INTEGER wait;
    // A negative value is a relative wait in 100 ns units: -10000 × 200 = -2,000,000, which is 200
    // ms.
    wait.QuadPart = -10000LL * 200;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    // The device is pulled while the threads may still be calling, and settle then runs them to
    // the end.
    unplug();
    machine.settle();
    ASSERT_FALSE(machine.scheduler().failed());
    // At least one call must have succeeded, showing the device was reached before it was removed.
    EXPECT_GT(succeeded.load(), 0);
    // The processes are destroyed only after settle, when no spawned thread still holds its raw
    // pointer.
    processes.clear();
}

}  // namespace
}  // namespace filter_scenario
