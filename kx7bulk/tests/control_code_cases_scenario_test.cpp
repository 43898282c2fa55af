// The control codes whose answer depends on the product or on the device's
// own answer: the companion record of the companion products, field by
// field against what the controller is; the companion vendor request,
// which succeeds whatever the device does with it; the bootloader version
// of a second processor; the processor entries and their bounds; the
// finish request and the products that have it.
#include "kx7bulk/tests/control_fixture.h"

namespace control_scenario {
namespace {

using namespace kx7bulk::control;
using namespace std::chrono_literals;

constexpr UCHAR kCompanionRequest = 0xF2;
constexpr UCHAR kFinishRequest = 0x24;
constexpr USHORT kQualifierDescriptor = 0x0600;  // GET_DESCRIPTOR(DEVICE_QUALIFIER, 0)
constexpr ULONG kMcuEntryBytes = 224;

std::u16string textAt(const Bytes& bytes, std::size_t offset, std::size_t units) {
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = char16_t(bytes[offset + 2 * i] | bytes[offset + 2 * i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

class ControlCodeCases : public ControlScenario {
protected:
    void start(const ControllerSetup& setup, const std::function<void(devices::GenericBulkDevice&)>& before = {}) {
        model = makeController(setup);
        if (before) before(*model);
        device = plug(model);
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
        model->clearRecord();
    }
    void start(USHORT productId) {
        ControllerSetup setup;
        setup.productId = productId;
        start(setup);
    }

    // The application lets go of the controller, which is then unplugged.
    void unplug() {
        (void)process.closeHandle(handle);
        std::erase_if(opened, [&](const auto& entry) { return entry.second == handle; });
        handle = nullptr;
        device = nullptr;
        unplugAll();
    }

    std::shared_ptr<devices::GenericBulkDevice> model;
    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

// The record reports the companion's IDs where there is one and the
// device's own otherwise, the qualifier and speed flags, the three strings,
// and byte 784 from the profile's EEPROM-update flag (1 for code 24, 0 for
// 25 and 31); everything else is zero.
TEST_F(ControlCodeCases, TheCompanionRecordSaysWhatTheControllerIs) {
    struct Case {
        const char* what;
        USHORT productId;
        ULONG companionAnswer;
        bool qualifierCutShort;
        USHORT vendor;
        USHORT product;
        ULONG flags;
        UCHAR eepromUpdate;
    };
    const Case cases[] = {
        {"code 24 with its DFU ROM companion", 0xDFFF, 0xD0103A9C, false, 0x3A9C, 0xD011, 0x3, 1},
        {"code 24 whose companion does not answer", 0xDFFF, 0, false, 0x3A9C, 0xDFFF, 0x3, 1},
        {"code 24 answering another companion", 0xDFFF, 0xD0203A9C, false, 0x3A9C, 0xDFFF, 0x3, 1},
        {"code 25, its qualifier cut short", 0xD011, 0, true, 0x3A9C, 0xD011, 0x2, 0},
        {"code 31 at full speed", 0x1002, 0, false, 0x3A9C, 0x1002, 0x0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControllerSetup setup;
        setup.productId = c.productId;
        setup.companionAnswer = c.companionAnswer;
        setup.serialString = u"S/N 0042";
        setup.productString = u"Flight Yoke";
        setup.manufacturerString = u"Maker";
        ASSERT_NO_FATAL_FAILURE(start(setup, [&](devices::GenericBulkDevice& m) {
            if (c.qualifierCutShort)
                m.addFault(devices::Match::standard(0x06).withValue(kQualifierDescriptor),
                           devices::Fault::shortAnswer(5));
        }));

        const Reply reply = call(handle, kIoctlCompanionRecord, {}, 1100);
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        ASSERT_EQ(reply.information, 1040u);
        EXPECT_EQ(reply.word(0), c.vendor) << "the vendor ID, bytes 2 and 3 zero";
        EXPECT_EQ(reply.word(4), c.product) << "the product ID, bytes 6 and 7 zero";
        EXPECT_EQ(reply.word(8), c.flags);
        EXPECT_EQ(textAt(reply.output, 12, 128), u"S/N 0042");
        EXPECT_EQ(textAt(reply.output, 268, 128), u"Flight Yoke");
        EXPECT_EQ(textAt(reply.output, 524, 128), u"Maker");
        EXPECT_EQ(reply.output[784], c.eepromUpdate);
        // Zero-filled: after each string's NUL, around byte 784, to the end.
        EXPECT_EQ(std::count(reply.output.begin() + 12 + 2 * 8, reply.output.begin() + 268, 0), 256 - 16);
        EXPECT_EQ(std::count(reply.output.begin() + 268 + 2 * 11, reply.output.begin() + 524, 0), 256 - 22);
        EXPECT_EQ(std::count(reply.output.begin() + 524 + 2 * 5, reply.output.begin() + 780, 0), 256 - 10);
        EXPECT_EQ(std::count(reply.output.begin() + 780, reply.output.begin() + 784, 0), 4);
        EXPECT_EQ(std::count(reply.output.begin() + 785, reply.output.begin() + 1040, 0), 1040 - 785);
        EXPECT_EQ(std::count(reply.output.begin() + 1040, reply.output.end(), kUntouched), 1100 - 1040)
            << "nothing past the record";
        unplug();
    }
}

// The companion vendor request goes out once, OUT, wValue 0, wIndex the
// companion's product ID, no data; whatever the device does with it, the
// code completes with success and no information.
TEST_F(ControlCodeCases, TheCompanionVendorRequestSucceedsWhateverTheDeviceAnswers) {
    enum class Answer { Accepts, Stalls, NeverAnswers, Fails };
    struct Case {
        const char* what;
        ULONG companionAnswer;
        Answer answer;
        USHORT wIndex;
    };
    const Case cases[] = {
        {"accepted, companion found", 0xD0103A9C, Answer::Accepts, 0xD011},
        {"stalled, companion found", 0xD0103A9C, Answer::Stalls, 0xD011},
        {"failed with a device status", 0xD0103A9C, Answer::Fails, 0xD011},
        {"never answered", 0xD0103A9C, Answer::NeverAnswers, 0xD011},
        {"stalled, no companion: the device's own product ID", 0, Answer::Stalls, 0xDFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControllerSetup setup;
        setup.productId = 0xDFFF;
        setup.companionAnswer = c.companionAnswer;
        ASSERT_NO_FATAL_FAILURE(start(setup));
        const devices::Match request = devices::Match::vendor(kCompanionRequest);
        switch (c.answer) {
        case Answer::Accepts:
            model->handle(devices::RequestType::Vendor, devices::Recipient::Device, kCompanionRequest,
                          [](const usb::Transfer&) { return devices::Reply::ok(); });
            break;
        case Answer::Stalls: model->addFault(request, devices::Fault::stall()); break;
        case Answer::Fails: model->addFault(request, devices::Fault::withStatus(USBD_STATUS_DEV_NOT_RESPONDING)); break;
        case Answer::NeverAnswers: model->addFault(request, devices::Fault::neverAnswer()); break;
        }

        const sim::Time before = machine.scheduler().now();
        const Reply reply = call(handle, kIoctlCompanionVendorRequest, {}, 8);
        const sim::Duration took = machine.scheduler().now() - before;
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 0u);
        EXPECT_EQ(std::count(reply.output.begin(), reply.output.end(), kUntouched), 8);
        const auto sent = model->transfers(request);
        ASSERT_EQ(sent.size(), 1u);
        const USB_SETUP_PACKET& packet = sent[0].transfer.setup;
        EXPECT_EQ(packet.bmRequestType, 0x40) << "vendor, device, host to device";
        EXPECT_EQ(packet.wValue, 0);
        EXPECT_EQ(packet.wIndex, c.wIndex);
        EXPECT_EQ(packet.wLength, 0);
        if (c.answer == Answer::NeverAnswers) {
            EXPECT_GE(took, 500ms) << "the request's time-out";
            EXPECT_LT(took, 1s);
        }
        unplug();
    }
}

// Processor 0 (or no input) is the device's bootloader version; processor
// 1 is the second processor's on code 23, its only two-processor product,
// and refused everywhere else, as is any other processor.
TEST_F(ControlCodeCases, TheBootloaderVersionOfAProcessor) {
    struct Case {
        USHORT productId;
        Bytes input;
        NTSTATUS status;
        ULONG version;
    };
    // The emulated controllers answer 0x0102 for processor 0 and 0x0105
    // for processor 1.
    const Case cases[] = {
        {0xB36F, {}, STATUS_SUCCESS, 0x0102},
        {0xB36F, wordBytes({0}), STATUS_SUCCESS, 0x0102},
        {0xB36F, wordBytes({1}), STATUS_SUCCESS, 0x0105},
        {0xB36F, wordBytes({2}), STATUS_INVALID_PARAMETER, 0},
        {0xB36F, wordBytes({0xFFFFFFFF}), STATUS_INVALID_PARAMETER, 0},
        {0xD011, wordBytes({1}), STATUS_INVALID_PARAMETER, 0},  // code 25
        {0xB663, wordBytes({1}), STATUS_INVALID_PARAMETER, 0},  // code 6
    };
    USHORT plugged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "product 0x" << c.productId << ", input of "
                                          << c.input.size() << " bytes, processor "
                                          << (c.input.empty() ? 0 : int(c.input[0])));
        if (plugged != c.productId) {
            if (plugged != 0) unplug();
            ASSERT_NO_FATAL_FAILURE(start(c.productId));
            plugged = c.productId;
        }
        const Reply reply = call(handle, kIoctlBootloaderVersion, c.input, 4);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(reply.information, 4u);
            EXPECT_EQ(reply.word(0), c.version);
        } else {
            EXPECT_EQ(reply.information, 0u);
            EXPECT_EQ(std::count(reply.output.begin(), reply.output.end(), kUntouched), 4);
        }
    }
}

// The processor entries: (extra processors + 1) entries of 224 bytes, for
// one to nine extra processors; none or ten and more is a record in a bad
// state.
TEST_F(ControlCodeCases, TheProcessorEntriesAndTheirBounds) {
    ASSERT_NO_FATAL_FAILURE(start(0xB36F));  // code 23: one extra processor
    BASIC_DEVICE_CAPS& caps = fdo(device)->caps;
    ASSERT_EQ(caps.extraMcuCount, 1u);

    Reply reply = call(handle, kIoctlMcuEntries, {}, 447);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply.information, 0u);
    reply = call(handle, kIoctlMcuEntries, {}, 1000);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 448u);
    EXPECT_EQ(reply.word(kMcuEntryBytes + 44), 0x0105u) << "entry 1's bootloader version";
    EXPECT_EQ(std::count(reply.output.begin() + 448, reply.output.end(), kUntouched), 1000 - 448);

    struct Bound {
        ULONG extra;
        NTSTATUS status;
        ULONG_PTR information;
    };
    const Bound bounds[] = {
        {0, STATUS_INVALID_DEVICE_STATE, 0},
        {9, STATUS_SUCCESS, 2240},
        {10, STATUS_INVALID_DEVICE_STATE, 0},
        {0xFFFFFFFF, STATUS_INVALID_DEVICE_STATE, 0},
    };
    const ULONG saved = caps.extraMcuCount;
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.extra);
        caps.extraMcuCount = b.extra;
        reply = call(handle, kIoctlMcuEntries, {}, 2504);
        caps.extraMcuCount = saved;
        EXPECT_EQ(reply.status, b.status);
        EXPECT_EQ(reply.information, b.information);
    }
}

// The finish request goes to the second family and to codes 18, 29, 30
// and 31; the classic products do not have it. The code returns the
// request's own status.
TEST_F(ControlCodeCases, TheFinishRequestOnlyWhereTheProductHasIt) {
    struct Case {
        const char* what;
        USHORT productId;
        bool acknowledges;
        std::optional<NTSTATUS> status;  // none: the failure a stall gives
        std::size_t sent;
    };
    const Case cases[] = {
        {"code 6, second family", 0xB663, true, STATUS_SUCCESS, 1},
        {"code 6, the device stalls it", 0xB663, false, std::nullopt, 1},
        {"code 18, the display module's", 0x1000, true, STATUS_SUCCESS, 1},
        {"code 29", 0xB371, true, STATUS_SUCCESS, 1},
        {"code 31", 0x1002, true, STATUS_SUCCESS, 1},
        {"code 1, classic", 0x0401, true, STATUS_NOT_IMPLEMENTED, 0},
        {"code 9, classic", 0xB672, true, STATUS_NOT_IMPLEMENTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start(c.productId));
        if (c.acknowledges)
            model->handle(devices::RequestType::Vendor, devices::Recipient::Device, kFinishRequest,
                          [](const usb::Transfer&) { return devices::Reply::ok(); });
        const Reply reply = call(handle, kIoctlFinishRequest);
        if (c.status) {
            EXPECT_EQ(reply.status, *c.status);
        } else {
            EXPECT_FALSE(NT_SUCCESS(reply.status)) << "the stall's status";
        }
        EXPECT_EQ(reply.information, 0u);
        const auto sent = model->transfers(devices::Match::vendor(kFinishRequest));
        ASSERT_EQ(sent.size(), c.sent);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].transfer.setup.bmRequestType, 0x40);
            EXPECT_EQ(sent[0].transfer.setup.wValue, 0);
            EXPECT_EQ(sent[0].transfer.setup.wIndex, 0);
            EXPECT_EQ(sent[0].transfer.setup.wLength, 0);
        }
        unplug();
    }
}

}  // namespace
}  // namespace control_scenario
