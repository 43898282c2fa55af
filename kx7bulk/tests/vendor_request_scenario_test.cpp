// Vendor requests against an emulated second-family controller: the word
// order of 2-byte answers, the alignment refusals made before anything is
// sent, the unlock handshake and the bulk-mode switch with its refusals.
#include "kx7bulk/tests/transport_fixture.h"
#include "kx7bulk/transport/vendor_requests.h"
#include "platform/kernel/irql.h"

namespace {

using namespace transport_scenario;
using kx7bulk::FirmwareSendVendorRequest;
using kx7bulk::kVendorDirectionIn;

// Adds a counter over the transfers the emulated second-family controller has recorded, so each
// case can check whether a request reached the wire.
class VendorRequestScenario : public TransportScenario {
protected:
    // Counts recorded transfers whose setup packet carries this vendor bRequest; it includes
    // earlier cases unless the record is cleared first.
    size_t sent(UCHAR bRequest) { return family->count(devices::Match::vendor(bRequest)); }
};

// One read case: the capability flags written into the FDO, how many bytes are read, and the bytes
// expected back in the caller's buffer.
struct WordOrderCase {
    const char* name;
    BOOLEAN extendedRecord;
    BOOLEAN wordOrder;
    ULONG length;
    std::vector<UCHAR> expected;
};

// Only a 2-byte read with an extended record and word order 0 comes back swapped (12 34 becomes 34
// 12); word order 1, a missing extended record, or a 4-byte read leaves the device's byte order as
// stored.
TEST_F(VendorRequestScenario, TwoByteAnswersAreSwappedOnlyWhenTheExtendedRecordSaysSo) {
    const WordOrderCase cases[] = {
        {"word order 0", TRUE, FALSE, 2, {0x34, 0x12}},
        {"word order 1", TRUE, TRUE, 2, {0x12, 0x34}},
        {"no extended record", FALSE, FALSE, 2, {0x12, 0x34}},
        {"four bytes, word order 0", TRUE, FALSE, 4, {0x12, 0x34, 0x56, 0x78}},
    };
    plugSecondFamily();
    // The read below names this address with wIndex 0x0001 as the high word and wValue 0x0010 as
    // the low word.
    family->poke(0, 0x00010010, std::vector<UCHAR>{0x12, 0x34, 0x56, 0x78});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags stay on the FDO from case to case, so each case sets both rather than relying
        // on the previous one.
        fdo()->capabilities.hasExtendedRecord = c.extendedRecord;
        fdo()->capabilities.vendorWordOrder = c.wordOrder;
        std::vector<UCHAR> buffer(c.length);
        ASSERT_EQ(FirmwareSendVendorRequest(device, kVendorDirectionIn, kx7bulk::kVendorReadMemory, 0x0010, 0x0001,
                                            500, buffer.data(), c.length),
                  STATUS_SUCCESS);
        EXPECT_EQ(buffer, c.expected);
    }
}

// accessWidth is the alignment the memory requests must keep; refused means the call must fail
// with nothing recorded on the wire.
struct AlignmentCase {
    const char* name;
    ULONG accessWidth;
    UCHAR bRequest;
    USHORT wValue, wIndex;
    bool refused;
};

// Request 0x35 is checked on wValue and 0x47 on wIndex: with width 4, 0x1002 or 0x0002 is refused
// and 0x1004 or 0x0004 passes, with width 2, 0x1002 passes, and 0x02 is never checked even with
// odd values.
TEST_F(VendorRequestScenario, MisalignedMemoryRequestsAreRefusedBeforeAnythingIsSent) {
    const AlignmentCase cases[] = {
        {"0x35, wValue 0x1002, width 4", 4, 0x35, 0x1002, 0, true},
        {"0x35, wValue 0x1004, width 4", 4, 0x35, 0x1004, 0x0002, false},
        {"0x35, wValue 0x1002, width 2", 2, 0x35, 0x1002, 0, false},
        {"0x47, wIndex 0x0002, width 4", 4, 0x47, 0x20, 0x0002, true},
        {"0x47, wIndex 0x0004, width 4", 4, 0x47, 0x20, 0x0004, false},
        {"0x02 is not a memory request", 4, 0x02, 0x0001, 0x0003, false},
    };
    plugSecondFamily();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fdo()->capabilities.vendorAccessWidth = c.accessWidth;
        // Emptying the record makes sent() count only this case's request, so a refusal shows as
        // zero.
        family->clearRecord();
        UCHAR buffer[4] = {};
        // 0x47 goes out host-to-device with no buffer and length 0; every other request reads 2
        // bytes into the local buffer.
        const bool in = c.bRequest != 0x47;
        const NTSTATUS status = FirmwareSendVendorRequest(device, in ? kVendorDirectionIn : 0, c.bRequest, c.wValue,
                                                          c.wIndex, 500, in ? buffer : nullptr, in ? 2 : 0);
        if (c.refused) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(sent(c.bRequest), 0u);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(sent(c.bRequest), 1u);
        }
    }
    machine.settle();  // the 0x47 streams went to the reader
}

// A stalled request only has to fail, while an unanswered one must return STATUS_IO_TIMEOUT no
// sooner than its 500 ms timeout and within 100 ms after it, measured in simulated time.
TEST_F(VendorRequestScenario, AStalledRequestFailsAndAnUnansweredOneTimesOutAfterItsTimeOut) {
    plugSecondFamily();
    family->addFault(devices::Match::vendor(0x02), devices::Fault::stall(), devices::Occurrence::once());
    family->addFault(devices::Match::vendor(0x03), devices::Fault::neverAnswer(), devices::Occurrence::once());
    UCHAR buffer[2] = {};
    EXPECT_FALSE(NT_SUCCESS(FirmwareSendVendorRequest(device, kVendorDirectionIn, 0x02, 0, 0, 500, buffer, 2)));
    // Taken after the stalled request so the window measures only the unanswered one.
    const sim::Time start = machine.now();
    EXPECT_EQ(FirmwareSendVendorRequest(device, kVendorDirectionIn, 0x03, 0, 0, 500, buffer, 2), STATUS_IO_TIMEOUT);
    EXPECT_GE(msSince(start), 500.0);
    EXPECT_LT(msSince(start), 600.0);
}

// requests is how many 0x0A requests one unlock call sends; the test calls twice, so 2 * requests
// are expected.
struct UnlockCase {
    const char* name;
    USHORT answer;
    BOOLEAN productHandshake;  // unlockHandshake of the product
    BOOLEAN handshakeEnabled;  // not switched off by "NoUpdateHandshake"
    bool stall;
    size_t requests;
    BOOLEAN unlocked;  // what DidReceiveDeviceUnlockCode says after
};

// Answer 0xDBDB unlocks, 0xDBDA or a stall does not, a switched-off handshake sends nothing and
// stays locked, and a product without the handshake sends nothing yet counts as unlocked.
TEST_F(VendorRequestScenario, TheUnlockHandshakeUnlocksOnlyOn0xDBDB) {
    const UnlockCase cases[] = {
        {"0xDBDB", 0xDBDB, TRUE, TRUE, false, 1, TRUE},
        {"0xDBDA", 0xDBDA, TRUE, TRUE, false, 1, FALSE},
        {"stalled", 0xDBDB, TRUE, TRUE, true, 1, FALSE},
        {"switched off", 0xDBDB, TRUE, FALSE, false, 0, FALSE},
        {"no handshake on the product", 0xDBDA, FALSE, TRUE, false, 0, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices::SecondFamilyOptions options;
        options.unlockAnswer = c.answer;
        // Set before plugging so the product capabilities read at plug time carry it;
        // handshakeEnabled is set on the FDO after the plug instead.
        bt::settings().capabilities.unlockHandshake = c.productHandshake;
        plugSecondFamily(options);
        fdo()->handshakeEnabled = c.handshakeEnabled;
        if (c.stall) family->addFault(devices::Match::vendor(0x0A), devices::Fault::stall());
        // With a product handshake the device must not count as unlocked before any request is
        // sent.
        EXPECT_FALSE(kx7bulk::DidReceiveDeviceUnlockCode(device) && c.productHandshake);
        kx7bulk::SendDeviceUnlockRequest(device);
        // A second call still sends its request after a successful unlock, as the 2 * requests
        // count shows.
        kx7bulk::SendDeviceUnlockRequest(device);
        EXPECT_EQ(sent(0x0A), 2 * c.requests);
        EXPECT_EQ(kx7bulk::DidReceiveDeviceUnlockCode(device), c.unlocked);
        if (c.requests != 0) {
            const auto request = family->transfers(devices::Match::vendor(0x0A)).at(0).transfer.setup;
            // 0xC0 is a vendor, device-to-host request to the device, carrying a 2-byte answer.
            EXPECT_EQ(request.bmRequestType, 0xC0);
            EXPECT_EQ(request.wLength, 2);
        }
        // Each case plugs a fresh device, so the previous one is removed and settled before the
        // next plug.
        machine.usb().unplug(port);
        machine.settle();
        device = nullptr;
    }
}

struct ModeRefusalCase {
    const char* name;
    BOOLEAN supported;
    ULONG mode;
    LONG firmwareOperations;
    LONG moduleBusy;
    bool atDispatch;
    NTSTATUS status;
};

// Each refusal must happen before request 0x51 is sent and leave the FDO's bulkMode at 0:
// unsupported, mode other than 1, firmware operation running, module busy, or called at
// DISPATCH_LEVEL.
TEST_F(VendorRequestScenario, SetBulkModeRefusesWithoutSendingAnything) {
    const ModeRefusalCase cases[] = {
        {"not supported", FALSE, 1, 0, 0, false, STATUS_INVALID_DEVICE_REQUEST},
        {"mode 2", TRUE, 2, 0, 0, false, STATUS_INVALID_PARAMETER},
        {"firmware operation in progress", TRUE, 1, 1, 0, false, STATUS_INVALID_DEVICE_REQUEST},
        {"module busy", TRUE, 1, 0, 1, false, STATUS_INVALID_DEVICE_REQUEST},
        {"dispatch level", TRUE, 1, 0, 0, true, STATUS_INVALID_DEVICE_REQUEST},
    };
    plugSecondFamily();
    // The busy word is the module record's, where the module service sets it.
    BT_MODULE_CAPS module{};
    // Points at a local record, so the pointer is cleared at the end of the test before the record
    // goes out of scope.
    fdo()->caps.btModuleCaps = &module;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fdo()->capabilities.bulkModeSupported = c.supported;
        fdo()->firmwareOperations = c.firmwareOperations;
        module.moduleConnected = c.moduleBusy;
        KIRQL old = PASSIVE_LEVEL;
        // The IRQL is raised only around the call and lowered straight after, so the checks run at
        // PASSIVE_LEVEL.
        if (c.atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
        const NTSTATUS status = kx7bulk::SetBulkMode(device, c.mode);
        if (c.atDispatch) KeLowerIrql(old);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(sent(0x51), 0u);
        EXPECT_EQ(fdo()->bulkMode, 0);
    }
    fdo()->firmwareOperations = 0;
    fdo()->caps.btModuleCaps = nullptr;
}

// Switching to mode 1 sends 0x51 host-to-device (0x40) with wValue 1 and no data, then waits 50 to
// 60 ms of simulated time; reading back with FALSE returns the stored mode without sending 0x50.
TEST_F(VendorRequestScenario, SetBulkModeSwitchesTheDeviceAndPausesFiftyMilliseconds) {
    // Set before the plug so the device is created with bulk mode supported.
    bt::settings().capabilities.bulkModeSupported = TRUE;
    plugSecondFamily();
    const sim::Time start = machine.now();
    ASSERT_EQ(kx7bulk::SetBulkMode(device, 1), STATUS_SUCCESS);
    EXPECT_GE(msSince(start), 50.0);
    EXPECT_LT(msSince(start), 60.0);
    EXPECT_EQ(family->bulkMode(), 1u);
    const auto request = family->transfers(devices::Match::vendor(0x51)).at(0).transfer.setup;
    EXPECT_EQ(request.bmRequestType, 0x40);
    EXPECT_EQ(request.wValue, 1);
    EXPECT_EQ(request.wLength, 0);
    // Starts at 7 so a success that left mode unwritten would show.
    ULONG mode = 7;
    EXPECT_EQ(kx7bulk::GetBulkMode(device, FALSE, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(sent(0x50), 0u);
}

struct GetModeCase {
    const char* name;
    BOOLEAN supported;
    std::optional<USHORT> deviceAnswer;  // the device's mode answer (its mode when unset)
    bool atDispatch;
    NTSTATUS status;
    ULONG mode;
    size_t requests;
};

// Asking the device (TRUE) yields 0 when unsupported, takes a device answer of 0, ignores 5 and
// keeps 1, and at DISPATCH_LEVEL refuses without sending yet still writes the last known mode.
TEST_F(VendorRequestScenario, GetBulkModeNeverHandsBackAnUnsetMode) {
    // The last known mode is 1 throughout.
    const GetModeCase cases[] = {
        {"not supported", FALSE, std::nullopt, false, STATUS_SUCCESS, 0, 0},
        {"device says 0", TRUE, 0, false, STATUS_SUCCESS, 0, 1},
        {"device says 5: ignored", TRUE, 5, false, STATUS_SUCCESS, 1, 1},
        {"dispatch level", TRUE, std::nullopt, true, STATUS_INVALID_DEVICE_REQUEST, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices::SecondFamilyOptions options;
        options.bulkModeAnswer = c.deviceAnswer;
        plugSecondFamily(options);
        fdo()->capabilities.bulkModeSupported = c.supported;
        fdo()->bulkMode = 1;
        // A value no case expects, so any case that left mode unwritten would fail.
        ULONG mode = 0xCDCDCDCD;
        KIRQL old = PASSIVE_LEVEL;
        if (c.atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
        const NTSTATUS status = kx7bulk::GetBulkMode(device, TRUE, &mode);
        if (c.atDispatch) KeLowerIrql(old);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(sent(0x50), c.requests);
        machine.usb().unplug(port);
        machine.settle();
        device = nullptr;
    }
}

}  // namespace
