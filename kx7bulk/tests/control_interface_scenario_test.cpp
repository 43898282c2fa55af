// The control interface as applications see it on a started device: the
// buffer minima of every code and the queue that serves it, the output
// formats and information counts, the notification registrations, the two
// vendor-request intercepts, and the refusals that keep kernel addresses
// and unterminated names away.
#include <set>

#include "driverutils/device_context.h"
#include "kx7bulk/control/vendor_request_intercepts.h"
#include "kx7bulk/commands/device_information.h"
#include "kx7bulk/identity/product_table.h"
#include "kx7bulk/tests/control_fixture.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/interlocked.h"

namespace control_scenario {
namespace {

using namespace kx7bulk::control;

constexpr USHORT kCompanionProduct = 0xDFFF;  // code 24, the DFU ROM companion
constexpr USHORT kGamepadCompanion = 0xD011;  // code 25

// Builds a controller whose companion query answers kx7bulk::kDfuRomCompanionId, so the started
// driver finds a companion. The product ID defaults to code 24.
ControllerSetup companionSetup(USHORT productId = kCompanionProduct) {
    ControllerSetup setup;
    setup.productId = productId;
    setup.companionAnswer = kx7bulk::kDfuRomCompanionId;
    return setup;
}

// Plugs one emulated controller, opens its interface in the fixture's application process and
// keeps the model, the WDF device and the handle for the tests below.
class ControlInterfaceScenario : public ControlScenario {
protected:
    // Each step asserts, and a failed ASSERT only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test. Unlike the other control fixture, the device's
    // transfer record is not cleared here, so tests that count transfers call clearRecord
    // themselves.
    void start(USHORT productId = kCompanionProduct) {
        model = makeController(companionSetup(productId));
        device = plug(model);
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
    }

    std::shared_ptr<devices::GenericBulkDevice> model;
    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

// Which queue serves a code. The buffer test tells the three apart by how a call fails once the
// extended record is taken away.
enum class Served { CallerContext, Parallel, Sequential };

// One code's buffer minima and queue. A zero minimum means that side is not checked.
struct BufferCase {
    ULONG code;
    ULONG input;   // minimum input; kBulkOutPacket: the device's bulk OUT packet
    ULONG output;  // minimum output
    Served queue;
};
// Stands in for the input minimum of the bulk OUT write, which is the device's own bulk OUT packet
// size and is only known once the device has started.
constexpr ULONG kBulkOutPacket = ~0u;

// Every code with a minimum, as the started code-24 device serves it.
const BufferCase kBufferCases[] = {
    {kIoctlWaitForNotification, 0, 540, Served::Parallel},
    {kIoctlWriteBulkOut, kBulkOutPacket, 4, Served::Parallel},
    {kIoctlModuleBusy, 0, 4, Served::Parallel},
    {kIoctlQueueSectorWrite, 0x4038, 0x18, Served::Parallel},
    {kIoctlRepeatConfigurationRead, 4, 0, Served::Parallel},
    {kIoctlRepeatConfigurationReadAlias, 4, 0, Served::Parallel},
    {kIoctlSectorStatistics, 0, 480, Served::Parallel},
    {kIoctlQueueSectorRead, 0x38, 0x4018, Served::Parallel},
    {kIoctlReaderState, 0, 4, Served::Parallel},
    {kIoctlBasicCaps, 0, 848, Served::Sequential},
    {kIoctlProductCode, 0, 4, Served::Sequential},
    {kIoctlBootloaderVersion, 0, 4, Served::Sequential},
    {kIoctlUpdateFirmware, 560, 4, Served::Sequential},
    {kIoctlSuccessfulUpdates, 0, 4, Served::Sequential},
    {kIoctlInstanceStringLength, 0, 4, Served::Sequential},
    {kIoctlStatisticsOrSerial, 0, 4, Served::Sequential},
    {kIoctlRepairStoredChecksum, 0, 4, Served::Sequential},
    {kIoctlBootloaderPid, 0, 4, Served::Sequential},
    {kIoctlSaveFlash, 0, 4, Served::Sequential},
    {kIoctlSaveFlashAlias, 0, 4, Served::Sequential},
    {kIoctlSaveFlashAndEeprom, 0, 4, Served::Sequential},
    {kIoctlChecksum, 0, 4, Served::Sequential},
    {kIoctlEraseUpperFlash, 0, 4, Served::Sequential},
    {kIoctlModuleClockWord, 0, 4, Served::Sequential},
    {kIoctlModuleHardwareRevision, 0, 4, Served::Sequential},
    {kIoctlModuleBridgeStatus, 0, 4, Served::Sequential},
    {kIoctlGetBulkMode, 0, 4, Served::Sequential},
    {kIoctlSetBulkMode, 4, 0, Served::Sequential},
    {kIoctlWriteSector, 0x1008, 4, Served::Sequential},
    {kIoctlWriteSectorAlias, 0x1008, 4, Served::Sequential},
    {kIoctlExtendedCaps, 0, 2504, Served::Sequential},
    {kIoctlVersionTriple, 0, 24, Served::Sequential},
    {kIoctlVendorRequestOut, 24, 0, Served::Sequential},
    {kIoctlVendorRequestIn, 24, 0, Served::Sequential},
    {kIoctlUsbDescriptor, 12, 0, Served::Sequential},
    {kIoctlDeviceToken, 0, 16, Served::Sequential},
    {kIoctlCompanionRecord, 0, 1040, Served::Sequential},
    {kIoctlDeviceCaps2, 0, 3592, Served::Sequential},
    {kIoctlReadDriverParameter, 260, 4, Served::Sequential},
    {kIoctlWriteBlocks, 24, 4, Served::CallerContext},
    {kIoctlWriteBlocksAlias, 24, 4, Served::CallerContext},
    // Codes without buffers: only their queue is told.
    {kIoctlFinishRequest, 0, 0, Served::Sequential},
    {kIoctlModuleStoreFirst, 0, 0, Served::Sequential},
    {kIoctlModuleStoreLast, 0, 0, Served::Sequential},
    {kIoctlModuleLinkStress, 0, 0, Served::Sequential},
    {kIoctlModuleRedetect, 0, 0, Served::Sequential},
    {kIoctlMcuEntries, 0, 0, Served::Sequential},
    {kIoctlCompanionVendorRequest, 0, 0, Served::Parallel},
    {kIoctlLogSectorStatistics, 0, 0, Served::Parallel},
    {kIoctlResetStatistics, 0, 0, Served::Parallel},
    {kIoctlStartReader, 0, 0, Served::Parallel},
    {kIoctlStopReader, 0, 0, Served::Parallel},
    {kIoctlRegisterNotifications, 0, 0, Served::Parallel},
    {kIoctlUnregisterNotifications, 0, 0, Served::Parallel},
};

// For each code: an input one byte short, then an output one byte short, must both be refused
// without a transfer or an event. A call with exact sizes and no extended record then shows which
// queue served it.
TEST_F(ControlInterfaceScenario, ShortBuffersAreRefusedBeforeAnythingIsDoneAndEachCodeHasItsQueue) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Read once from the started device, because the bulk OUT write's minimum depends on the
    // endpoint.
    const ULONG packet = fdo(device)->bulkOutMaxPacket;
    for (const BufferCase& c : kBufferCases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code);
        // Swaps the sentinel for the real packet size. Every other minimum is used as listed.
        const ULONG input = c.input == kBulkOutPacket ? packet : c.input;
        // Cleared for each case, so the checks at 538 and 539 see only this code's transfers and
        // events.
        model->clearRecord();
        const std::size_t eventsBefore = eventCount();
        if (input != 0) {
            // The output is at least its minimum, and never below 8 bytes, so only the short input
            // can cause the refusal. For example, the set-bulk-mode code gets 3 input bytes and 8
            // output bytes.
            const Reply reply = call(handle, c.code, Bytes(input - 1, 0), std::max<ULONG>(c.output, 8));
            EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(reply.information, 0u);
        }
        if (c.output != 0) {
            // The input is exact and the output is one byte short. Every output byte must still
            // hold kUntouched, which proves the refusal comes before anything is written.
            const Reply reply = call(handle, c.code, Bytes(input, 0), c.output - 1);
            EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(reply.information, 0u);
            EXPECT_EQ(std::count(reply.output.begin(), reply.output.end(), kUntouched), c.output - 1);
        }
        // Only codes that have a minimum are checked here. Codes without buffers sent nothing in
        // the steps above.
        if (input != 0 || c.output != 0) {
            EXPECT_EQ(model->count(devices::Match::control()), 0u) << "nothing reaches the device";
            EXPECT_EQ(eventCount(), eventsBefore);
        }

        // Without the extended record only the sequential queue refuses
        // (with its event): that tells the queues apart.
        kx7bulk::PFDO_DATA data = fdo(device);
        // The record is restored right after the call, so later cases and the teardown see the
        // driver's own pointer.
        EXTENDED_DEVICE_CAPS* extended = data->caps.extendedCaps;
        data->caps.extendedCaps = nullptr;
        const Reply reply = call(handle, c.code, Bytes(input, 0), c.output);
        data->caps.extendedCaps = extended;
        // The sequential queue refuses with STATUS_INVALID_DEVICE_STATE and logs exactly one
        // bad-state event. The caller-context codes fail without that event. For the parallel
        // queue only the absence of the event is checked, not the status.
        if (c.queue == Served::Sequential) {
            EXPECT_EQ(reply.status, STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(badStateEvents(eventsBefore), 1u);
        } else if (c.queue == Served::CallerContext) {
            EXPECT_FALSE(NT_SUCCESS(reply.status));
            EXPECT_EQ(badStateEvents(eventsBefore), 0u);
        } else {
            EXPECT_EQ(badStateEvents(eventsBefore), 0u);
        }
    }
    const std::vector<Event> all = events();
    // At least one bad-state event in the whole run carries this exact text.
    EXPECT_NE(std::find(all.begin(), all.end(), Event{kEventCapsBadState, "Code:0 status:0"}), all.end());
    // majorFunctions() must be a vector of zeros exactly as long as the event list.
    EXPECT_EQ(majorFunctions(), std::vector<int>(all.size(), 0));
}

TEST_F(ControlInterfaceScenario, OutputsAndInformationCounts) {
    ASSERT_NO_FATAL_FAILURE(start());
    kx7bulk::PFDO_DATA data = fdo(device);

    // The buffer is 900 bytes but the count is 848, so the record's size sets the information, not
    // the buffer. The two quads at 832 and 840 must be zero so that no kernel address reaches the
    // application.
    Reply caps = call(handle, kIoctlBasicCaps, {}, 900);
    EXPECT_EQ(caps.status, STATUS_SUCCESS);
    EXPECT_EQ(caps.information, 848u);
    EXPECT_EQ(caps.word(8), 24u) << "the product code of the record";
    EXPECT_EQ(caps.quad(832), 0u) << "no kernel address";
    EXPECT_EQ(caps.quad(840), 0u);

    struct WordCase {
        ULONG code;
        ULONG expected;
    };
    // Expected values come from the driver's own fields where the emulation does not fix them: the
    // bootloader version and the instance string's byte count.
    const WordCase words[] = {
        {kIoctlProductCode, 24},
        {kIoctlBootloaderVersion, data->caps.bootloaderVersion},
        {kIoctlSuccessfulUpdates, 0},
        {kIoctlInstanceStringLength, data->instanceStringBytes},
    };
    for (const WordCase& w : words) {
        const Reply reply = call(handle, w.code, {}, 4);
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << std::hex << w.code;
        EXPECT_EQ(reply.information, 4u);
        EXPECT_EQ(reply.word(0), w.expected) << std::hex << w.code;
    }

    // A 2100-byte output selects the statistics form. The whole buffer is reported, with 1 in word
    // 0 and the length, 2100, in word 4.
    const Reply statistics = call(handle, kIoctlStatisticsOrSerial, {}, 2100);
    EXPECT_EQ(statistics.status, STATUS_SUCCESS);
    EXPECT_EQ(statistics.information, 2100u);
    EXPECT_EQ(statistics.word(0), 1u);
    EXPECT_EQ(statistics.word(4), 2100u);

    const Reply extended = call(handle, kIoctlExtendedCaps, {}, 2504);
    EXPECT_EQ(extended.information, 2504u);
    // The extended record is copied byte for byte from the driver's own, all 2504 bytes.
    EXPECT_EQ(std::memcmp(extended.output.data(), data->caps.extendedCaps, 2504), 0);

    // The 24 bytes are laid out as three words at 0, 4 and 8, a quad at 12 and a word at 20:
    // 4+4+4+8+4.
    const Reply triple = call(handle, kIoctlVersionTriple, {}, 24);
    EXPECT_EQ(triple.information, 24u);
    EXPECT_EQ(triple.word(0), 5u);
    EXPECT_EQ(triple.word(4), 6u);
    EXPECT_EQ(triple.word(8), 5u);
    EXPECT_EQ(triple.quad(12), 6u);
    EXPECT_EQ(triple.word(20), 0u);

    const Reply companion = call(handle, kIoctlCompanionRecord, {}, 1040);
    EXPECT_EQ(companion.information, 1040u);
    // The companion ID holds the vendor in its low half and the product in its high half. Each
    // half falls back on its own to the device descriptor's ID when it is zero.
    const USHORT companionVendor = USHORT(data->companionId), companionProduct = USHORT(data->companionId >> 16);
    EXPECT_EQ(companion.word(0) & 0xFFFF, companionVendor != 0 ? companionVendor : data->deviceDescriptor.idVendor);
    EXPECT_EQ(companion.word(4) & 0xFFFF, companionProduct != 0 ? companionProduct : data->deviceDescriptor.idProduct);
    // The first 256 bytes of the driver's serial string are copied at offset 12.
    EXPECT_EQ(std::memcmp(companion.output.data() + 12, data->serialString, 256), 0);
    EXPECT_EQ(companion.output[1039], 0) << "zero-filled";

    const Reply caps2 = call(handle, kIoctlDeviceCaps2, {}, 3592);
    EXPECT_EQ(caps2.status, STATUS_SUCCESS);
    EXPECT_EQ(caps2.information, 3592u);
    EXPECT_EQ(caps2.word(4), 24u);

    const Reply reader = call(handle, kIoctlReaderState, {}, 4);
    EXPECT_EQ(reader.status, STATUS_SUCCESS);
    EXPECT_EQ(reader.information, 4u);

    // A code the driver does not know, and a module code on this code-24 device, are both refused
    // as invalid device requests.
    EXPECT_EQ(call(handle, 0x222FFC, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST) << "an unknown code";
    EXPECT_EQ(call(handle, kIoctlModuleStoreFirst, {}, 64).status, STATUS_INVALID_DEVICE_REQUEST);
}

// A code-4 bootloader reports its PID with its version: the record
// applications read carries it, as does the bootloader-PID code.
TEST_F(ControlInterfaceScenario, TheRecordCarriesThePidTheBootloaderReports) {
    // A code-4 controller whose bootloader reports a PID that differs from its own product ID.
    ControllerSetup setup;
    setup.productId = 0xB65F;  // code 4
    setup.bootloaderPid = 0xB65E;
    model = makeController(setup);
    device = plug(model);
    ASSERT_NE(device, nullptr);
    handle = open(device);
    ASSERT_NE(handle, nullptr);

    const Reply caps = call(handle, kIoctlBasicCaps, {}, 848);
    ASSERT_EQ(caps.status, STATUS_SUCCESS);
    EXPECT_EQ(caps.word(8), 4u);
    // The basic record carries the bootloader PID at offset 764, and the bootloader-PID code
    // returns the same value.
    EXPECT_EQ(caps.word(764), 0xB65Eu) << "bootloaderPid";
    const Reply pid = call(handle, kIoctlBootloaderPid, {}, 4);
    ASSERT_EQ(pid.status, STATUS_SUCCESS);
    EXPECT_EQ(pid.word(0), 0xB65Eu);
}

// The display module's busy word is the module record's: what 0x222094
// reports is what refuses a bulk-mode switch.
TEST_F(ControlInterfaceScenario, TheModuleBusyWordApplicationsReadRefusesAModeSwitch) {
    ControllerSetup setup;
    setup.productId = 0xB371;  // code 29, its module present
    model = makeController(setup);
    device = plug(model);
    ASSERT_NE(device, nullptr);
    handle = open(device);
    ASSERT_NE(handle, nullptr);
    // Setting moduleConnected by hand stands in for the module service. The bulk-mode switch reads
    // the same field, so no other path is needed.
    BT_MODULE_CAPS* module = fdo(device)->caps.btModuleCaps;
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(fdo(device)->capabilities.bulkModeSupported);

    // The module service marks the module busy.
    InterlockedExchange(&module->moduleConnected, 1);
    // Cleared only once. The count at 676 therefore covers both halves: none while the module is
    // busy, one after it is released.
    model->clearRecord();
    EXPECT_EQ(call(handle, kIoctlModuleBusy, {}, 4).word(0), 1u);
    EXPECT_EQ(call(handle, kIoctlSetBulkMode, wordBytes({1})).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(model->count(devices::Match::vendor(kx7bulk::kVendorSetBulkMode)), 0u);

    InterlockedExchange(&module->moduleConnected, 0);
    EXPECT_EQ(call(handle, kIoctlModuleBusy, {}, 4).word(0), 0u);
    EXPECT_EQ(call(handle, kIoctlSetBulkMode, wordBytes({1})).status, STATUS_SUCCESS);
    EXPECT_EQ(model->count(devices::Match::vendor(kx7bulk::kVendorSetBulkMode)), 1u);
}

TEST_F(ControlInterfaceScenario, TheCompanionCodesAnswerOnlyForTheirProducts) {
    // A code-6 controller with no companion setup. The handle is not asserted, so a failed open
    // shows up as failed calls.
    model = makeController([] {
        ControllerSetup setup;
        setup.productId = 0xB663;  // code 6
        return setup;
    }());
    device = plug(model);
    ASSERT_NE(device, nullptr);
    handle = open(device);
    for (ULONG code : {kIoctlVersionTriple, kIoctlDeviceToken, kIoctlCompanionRecord, kIoctlDeviceCaps2}) {
        // Even a 4096-byte output is refused with no information: on this product these codes do
        // not exist.
        const Reply reply = call(handle, code, {}, 4096);
        EXPECT_EQ(reply.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        EXPECT_EQ(reply.information, 0u);
    }
}

TEST_F(ControlInterfaceScenario, TheDeviceTokenIsOpaqueStableAndUnique) {
    ASSERT_NO_FATAL_FAILURE(start());
    ControllerSetup other = companionSetup();
    other.serialString = u"Z9Y8X7W6";
    // A second companion controller on port 2 with a different serial, so the two tokens can be
    // compared.
    WDFDEVICE second = plug(makeController(other), 2);
    ASSERT_NE(second, nullptr);
    HANDLE otherHandle = open(second);
    const Reply a1 = call(handle, kIoctlDeviceToken, {}, 16);
    const Reply a2 = call(handle, kIoctlDeviceToken, {}, 16);
    const Reply b = call(otherHandle, kIoctlDeviceToken, {}, 16);
    ASSERT_EQ(a1.status, STATUS_SUCCESS);
    EXPECT_EQ(a1.information, 16u);
    // The token takes the first 8 bytes and the other 8 stay zero. It must match across two calls
    // on one device, differ between the two devices, and equal neither the WDM device object's
    // address nor the WDF handle's.
    EXPECT_NE(a1.quad(0), 0u);
    EXPECT_EQ(a1.quad(8), 0u);
    EXPECT_EQ(a1.quad(0), a2.quad(0)) << "stable for the device object's life";
    EXPECT_NE(a1.quad(0), b.quad(0));
    EXPECT_NE(a1.quad(0), ULONG64(reinterpret_cast<ULONG_PTR>(fdo(device)->wdmDevice)));
    EXPECT_NE(a1.quad(0), ULONG64(reinterpret_cast<ULONG_PTR>(device)));
}

TEST_F(ControlInterfaceScenario, TheSerialOrTheStatisticsByOutputSize) {
    // Code 17 has a six-byte serial. The output size alone chooses the answer: 2100 bytes gives
    // the statistics, 8 gives the serial bytes, and 4 is refused.
    ASSERT_NO_FATAL_FAILURE(start(0xB68B));  // code 17: a six-byte serial
    kx7bulk::PFDO_DATA data = fdo(device);
    const Reply statistics = call(handle, kIoctlStatisticsOrSerial, {}, 2100);
    EXPECT_EQ(statistics.information, 2100u);
    const Reply serial = call(handle, kIoctlStatisticsOrSerial, {}, 8);
    ASSERT_EQ(serial.status, STATUS_SUCCESS);
    EXPECT_EQ(serial.information, 8u);
    EXPECT_EQ(std::memcmp(serial.output.data(), data->serialNumberBytes, 8), 0);
    EXPECT_EQ(call(handle, kIoctlStatisticsOrSerial, {}, 4).status, STATUS_INVALID_PARAMETER);
}

TEST_F(ControlInterfaceScenario, TheInstanceStringNeverReportsMoreThanTheOutputHolds) {
    ASSERT_NO_FATAL_FAILURE(start());
    const ULONG bytes = fdo(device)->instanceStringBytes;
    // The output is exactly the driver's byte count. The information must never exceed it.
    const Reply reply = call(handle, kIoctlInstanceString, {}, bytes);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_LE(reply.information, bytes);
    std::u16string text;
    // The output is decoded as little-endian UTF-16 up to the first NUL and compared with the
    // driver's own string.
    for (std::size_t i = 0; i + 1 < reply.output.size(); i += 2) {
        const char16_t unit = char16_t(reply.output[i] | reply.output[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    EXPECT_EQ(text, std::u16string(reinterpret_cast<const char16_t*>(fdo(device)->instanceString)));

    // With room to spare, the count is the string, its NUL and one byte
    // more, and that byte is the driver's zero, not what the buffer held.
    const Reply roomy = call(handle, kIoctlInstanceString, {}, bytes + 16);
    ASSERT_EQ(roomy.status, STATUS_SUCCESS);
    // For a 20-unit string, copied is 42. The information must then be 43, and output[42] must be
    // zero rather than kUntouched.
    const std::size_t copied = (text.size() + 1) * 2;
    ASSERT_EQ(roomy.information, copied + 1);
    EXPECT_EQ(roomy.output[copied], 0);
}

TEST_F(ControlInterfaceScenario, ADriverParameterNameMustEndWithinItsRecord) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(machine.kernel().registry().setDword(kParametersKey, "ControlProbe", 0x1234), STATUS_SUCCESS);
    // The query is 260 bytes: a UTF-16 name in the first 256, then a selector word at byte 256.
    // Only selector 1 reads the value written to the parameters key above.
    Bytes query(260, 0);
    const std::u16string name = u"ControlProbe";
    std::memcpy(query.data(), name.data(), name.size() * 2);
    query[256] = 1;
    const Reply found = call(handle, kIoctlReadDriverParameter, query, 4);
    EXPECT_EQ(found.status, STATUS_SUCCESS);
    EXPECT_EQ(found.word(0), 0x1234u);

    Bytes selector2 = query;
    selector2[256] = 2;
    EXPECT_EQ(call(handle, kIoctlReadDriverParameter, selector2, 4).status, STATUS_INVALID_PARAMETER);

    // 256 nonzero name bytes leave no NUL inside the name field. The selector is valid, so only
    // the missing terminator can cause the refusal.
    Bytes unterminated(260, 0x41);
    unterminated[256] = 1;
    unterminated[257] = unterminated[258] = unterminated[259] = 0;
    const Reply refused = call(handle, kIoctlReadDriverParameter, unterminated, 4);
    EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(refused.information, 0u);
}

// Notifications: a file registers, parks a request, and unregistering (or
// closing the handle) completes it with the record, state word 1.
TEST_F(ControlInterfaceScenario, NotificationRegistrationWaitAndUnregistration) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Waiting before registering fails, and so does a second registration on the same handle.
    EXPECT_EQ(call(handle, kIoctlWaitForNotification, {}, 540).status, STATUS_UNSUCCESSFUL) << "not registered";
    EXPECT_EQ(call(handle, kIoctlRegisterNotifications).status, STATUS_SUCCESS);
    EXPECT_EQ(call(handle, kIoctlRegisterNotifications).status, STATUS_UNSUCCESSFUL) << "a second registration";

    app::UserBuffer out = process.allocate(540);
    // An overlapped wait stays parked after the machine settles. Only the unregistration completes
    // it.
    app::PendingIo waiting =
        process.deviceIoControlOverlapped(handle, kIoctlWaitForNotification, nullptr, 0, out.address, 540);
    machine.settle();
    EXPECT_FALSE(waiting.done());
    EXPECT_EQ(call(handle, kIoctlUnregisterNotifications).status, STATUS_SUCCESS);
    machine.settle();
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.result()->status, STATUS_SUCCESS);
    EXPECT_EQ(waiting.result()->information, 540u);
    ULONG header[3];
    std::memcpy(header, out.bytes.data(), sizeof(header));
    // The completed record starts with its size (540), then 1 and 1. Byte 28 is the low byte of
    // the first unit of the driver's instance string.
    EXPECT_EQ(header[0], 540u);
    EXPECT_EQ(header[1], 1u);
    EXPECT_EQ(header[2], 1u);
    EXPECT_EQ(out.bytes[28], UCHAR(fdo(device)->instanceString[0]));
    // After unregistering, a new wait is refused just as before registering.
    EXPECT_EQ(call(handle, kIoctlWaitForNotification, {}, 540).status, STATUS_UNSUCCESSFUL) << "unregistered";
}

TEST_F(ControlInterfaceScenario, ClosingARegisteredHandleCompletesItsWaitingRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(call(handle, kIoctlRegisterNotifications).status, STATUS_SUCCESS);
    app::UserBuffer out = process.allocate(540);
    app::PendingIo waiting =
        process.deviceIoControlOverlapped(handle, kIoctlWaitForNotification, nullptr, 0, out.address, 540);
    machine.settle();
    ASSERT_FALSE(waiting.done());
    // A second handle registers on its own.
    HANDLE other = open(device);
    EXPECT_EQ(call(other, kIoctlRegisterNotifications).status, STATUS_SUCCESS);
    // Closing the first handle must complete its parked wait, with any status except pending.
    process.closeHandle(handle);
    machine.settle();
    ASSERT_TRUE(waiting.done());
    EXPECT_NE(waiting.result()->status, STATUS_PENDING);
    // The second handle keeps its registration after the first closes, so registering it again
    // fails.
    EXPECT_EQ(call(other, kIoctlRegisterNotifications).status, STATUS_UNSUCCESSFUL) << "still registered";
}

// Code 24's firmware-version request is answered by the driver itself.
TEST_F(ControlInterfaceScenario, Code24FirmwareVersionRequestIsAnsweredWithoutBeingSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    ULONG version = 0;
    // The driver's own firmware version, read before the call, is what the intercept must return.
    ASSERT_EQ(kx7bulk::GetFirmwareVersion(device, 0, &version), STATUS_SUCCESS);
    model->clearRecord();
    // Vendor, device, bRequest 2; the two data bytes come back in the output.
    const Bytes record = wordBytes({0, 0, 0, 2, 0, 0});
    const Reply reply = call(handle, kIoctlVendorRequestIn, record, 2);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 2u);
    EXPECT_EQ(reply.output[0] | reply.output[1] << 8, int(version & 0xFFFF));
    EXPECT_EQ(model->count(devices::Match::vendor(2)), 0u);
    // Three bytes are not the version request: it goes to the device.
    (void)call(handle, kIoctlVendorRequestIn, record, 3);
    EXPECT_EQ(model->count(devices::Match::vendor(2)), 1u);
}

// The count of notifier calls and the last request value passed. Both are reset before each
// measured call.
std::atomic<int> gGamepadNotifications{0};
std::atomic<ULONG> gGamepadRequest{0};
// Always reports success, so a notification never stops the vendor request.
NTSTATUS countGamepadNotification(WDFDEVICE, ULONG request) {
    ++gGamepadNotifications;
    gGamepadRequest = request;
    return STATUS_SUCCESS;
}

// Code 25's companion request tells the gamepad driver, waits 50 ms and is
// then sent. With no gamepad driver loaded nobody answers the notification
// and the request still goes.
TEST_F(ControlInterfaceScenario, Code25CompanionRequestNotifiesTheGamepadDriverFirst) {
    ASSERT_NO_FATAL_FAILURE(start(kGamepadCompanion));
    model->clearRecord();
    // The fifth word's upper half is 0xD011, code 25's own product ID, which makes this the
    // companion request. The test at 869 changes only that half.
    const Bytes record = wordBytes({0, 0, 0, 0xF2, 0xD0110000, 100});
    (void)call(handle, kIoctlVendorRequestOut, record);
    EXPECT_EQ(model->count(devices::Match::vendor(0xF2)), 1u) << "no gamepad driver: the request still goes";

    gGamepadNotifications = 0;
    // The notifier is installed only around the measured call.
    kx7bulk::SetGamepadNotifier(&countGamepadNotification);
    model->clearRecord();
    const sim::Time before = machine.scheduler().now();
    (void)call(handle, kIoctlVendorRequestOut, record);
    const auto sent = model->transfers(devices::Match::vendor(0xF2));
    // Removed before any ASSERT, so an early return cannot leave it installed for later tests.
    kx7bulk::SetGamepadNotifier(nullptr);
    EXPECT_EQ(gGamepadNotifications.load(), 1);
    EXPECT_EQ(gGamepadRequest.load(), kx7bulk::kGamepadCompanionNotification);
    ASSERT_EQ(sent.size(), 1u);
    // The transfer time is measured against the time before the call, so it includes the 50 ms
    // pause after the notification.
    EXPECT_GE(sent[0].at - before, std::chrono::milliseconds(50));

    // Another index is not the companion request.
    gGamepadNotifications = 0;
    kx7bulk::SetGamepadNotifier(&countGamepadNotification);
    (void)call(handle, kIoctlVendorRequestOut, wordBytes({0, 0, 0, 0xF2, 0xD0120000, 100}));
    kx7bulk::SetGamepadNotifier(nullptr);
    EXPECT_EQ(gGamepadNotifications.load(), 0);
}

// Without the gamepad driver's object (not opened, or already let go by a
// release) nobody can be told: the companion request goes at once.
TEST_F(ControlInterfaceScenario, Code25CompanionRequestGoesAtOnceWithoutTheGamepadObject) {
    ASSERT_NO_FATAL_FAILURE(start(kGamepadCompanion));
    // Swapped out atomically to simulate a gamepad object that was never opened or was already
    // released. It is put back at 889 so the device's release still lets it go.
    auto* slot = reinterpret_cast<PVOID volatile*>(&driverutils::ContextOf(device)->gamepadCallbackObject);
    PVOID object = InterlockedExchangePointer(slot, nullptr);
    ASSERT_NE(object, nullptr) << "the start opened it";

    gGamepadNotifications = 0;
    kx7bulk::SetGamepadNotifier(&countGamepadNotification);
    model->clearRecord();
    const sim::Time before = machine.scheduler().now();
    (void)call(handle, kIoctlVendorRequestOut, wordBytes({0, 0, 0, 0xF2, 0xD0110000, 100}));
    const auto sent = model->transfers(devices::Match::vendor(0xF2));
    kx7bulk::SetGamepadNotifier(nullptr);
    InterlockedExchangePointer(slot, object);  // the release lets it go

    EXPECT_EQ(gGamepadNotifications.load(), 0);
    ASSERT_EQ(sent.size(), 1u);
    // With no object there is no notification, and so no 50 ms pause before the transfer.
    EXPECT_LT(sent[0].at - before, std::chrono::milliseconds(50)) << "no pause for a notification not made";
}

// The repeat loop waits on the stop signal: a surprise removal in a long
// pause ends it at once.
TEST_F(ControlInterfaceScenario, TheConfigurationReadLoopEndsPromptlyWhenTheDeviceStops) {
    ASSERT_NO_FATAL_FAILURE(start());
    app::UserBuffer in = process.allocate(8);
    // Two input words: a count of 1000 reads and a 10-second pause between them, far longer than
    // the test runs.
    const ULONG values[2] = {1000, 10'000};  // a thousand reads ten seconds apart
    std::memcpy(in.bytes.data(), values, sizeof(values));
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    // The queue serves the request on the caller's thread: an updater's own.
    machine.spawn("updater", [&] {
        status = process.deviceIoControl(handle, kIoctlRepeatConfigurationRead, in.address, 8, nullptr, 0).status;
        done = true;
    });
    pass(std::chrono::seconds(25));
    EXPECT_FALSE(done.load());
    // 25 seconds leaves room for reads at about 0, 10 and 20 seconds, hence at least three
    // descriptor requests.
    EXPECT_GE(model->count(devices::Match::standard(0x06)), 3u) << "descriptor reads every pause";
    const sim::Time removedAt = machine.scheduler().now();
    // Unplugging the controller's port signals the stop. The loop must end within 100 ms of
    // virtual time, not at its next 10-second pause, and still report success.
    machine.usb().unplug(ports[1]);
    pass(std::chrono::milliseconds(100));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_LT(machine.scheduler().now() - removedAt, std::chrono::milliseconds(1000));
    // Settled so the removal finishes before the teardown closes handles.
    machine.settle();
}

}  // namespace
}  // namespace control_scenario
