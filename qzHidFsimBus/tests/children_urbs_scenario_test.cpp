// What a child answers the URBs of its HID stack, sent straight to the
// child: descriptors, configuration selection, interrupt transfers, and
// the requests it passes to the device (the Corvel feature rewrite, the
// quadrant's EEPROM read through feature 0xF3).
#include <map>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/usb/usbd_config.h"
#include "qzHidFsimBus/tests/children_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

// Packet offsets of the status bytes that `sendWith` sets: the yoke's two connector bytes and the
// sidestick's one status byte. They are the same offsets the routing test uses.
constexpr std::size_t kConnector1 = 16;
constexpr std::size_t kConnector2 = 32;
constexpr std::size_t kSidestickStatus = 13;

// Builds the descriptor request by value. `TransferBuffer` points into `buffer`'s storage, so the
// buffer must not be reassigned or resized while the URB is in use; that is why every step below
// reassigns the buffer first and then builds a fresh URB.
URB descriptorUrb(USHORT function, UCHAR type, UCHAR index, USHORT language, Bytes& buffer) {
    URB urb{};
    auto& r = urb.UrbControlDescriptorRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = function;
    r.DescriptorType = type;
    r.Index = index;
    r.LanguageId = language;
    // An empty buffer gives a null pointer and length 0. The last case of the descriptor test
    // relies on this to be refused.
    r.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
    r.TransferBufferLength = ULONG(buffer.size());
    return urb;
}

// An independent reading of a report descriptor: the byte length of each
// (kind, report ID) from the global report size and count of each main item.
std::map<std::pair<UCHAR, UCHAR>, ULONG> reportLengths(const UCHAR* bytes, std::size_t length) {
    // Bits are summed per (kind, report ID) first and turned into bytes only at the end, so
    // several main items of one report add up.
    std::map<std::pair<UCHAR, UCHAR>, ULONG> bits;
    ULONG size = 0, count = 0;
    UCHAR id = 0;
    for (std::size_t at = 0; at < length;) {
        const UCHAR prefix = bytes[at];
        // The low two bits of a short item's prefix give its data size: 0, 1 or 2 bytes, with 3
        // meaning 4 bytes. Example: prefix 0x75 followed by 0x08 has one data byte, so value is 8.
        const std::size_t dataBytes = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        ULONG value = 0;
        for (std::size_t i = 0; i < dataBytes; ++i) value |= ULONG(bytes[at + 1 + i]) << (8 * i);
        // Masking with 0xFC drops the size bits, so 0x75 and 0x76 both match report size 0x74.
        // Local items and unknown tags are skipped by their length alone.
        switch (prefix & 0xFC) {
            case 0x74: size = value; break;           // report size
            case 0x94: count = value; break;          // report count
            case 0x84: id = UCHAR(value); break;      // report ID
            // Each main item adds the current global size times count. An input item seen before
            // any report ID is counted under ID 0, and the test's check of three entries would
            // then fail.
            case 0x80: bits[{'I', id}] += size * count; break;  // input
            case 0xB0: bits[{'F', id}] += size * count; break;  // feature
            default: break;
        }
        at += 1 + dataBytes;
    }
    // Example: 15 fields of 8 bits give 120 bits, so 120 / 8 + 1 = 16 bytes. That is the yoke's
    // input length including its ID byte.
    for (auto& [key, value] : bits) value = value / 8 + 1;  // with the ID byte
    return bits;
}

class ChildUrbs : public ChildScenario {
protected:
    // A yoke with both quadrants, or a sidestick with its quadrant.
    WDFDEVICE plugWithQuadrants(FsimProduct product) {
        // Three packets are sent because the first after a parent's creation is only remembered
        // and each later one plugs at most one quadrant. On the yoke, 0x01 plugs quadrant 1&2 on
        // the second packet, and 0x03 plugs 3&4 on the third, once 1&2 is present. The sidestick
        // gets 0x06 rather than 0x04 so that a status field is 3, which the Corvel feature rewrite
        // test needs.
        auto model = controller(product);
        WDFDEVICE parent = plug(model, 1);
        // If the plug fails, nothing is sent; callers assert on the null.
        if (parent == nullptr) return nullptr;
        for (int i = 0; i < 3; ++i) {
            if (product == FsimProduct::Yoke) {
                sendWith(1, {{kConnector1, 0x01}, {kConnector2, 0x03}});
            } else {
                sendWith(1, {{kSidestickStatus, 0x06}});
            }
        }
        return parent;
    }

    // An interrupt transfer sent to a child without waiting for it.
    struct PendingTransfer {
        URB urb{};
        Bytes buffer;
        KEVENT done;
        NTSTATUS status = STATUS_PENDING;
        bool finished = false;
    };
    // The IRP is freed here. Returning `STATUS_MORE_PROCESSING_REQUIRED` stops the I/O manager
    // from touching it after this routine.
    static NTSTATUS transferBack(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* pending = static_cast<PendingTransfer*>(context);
        pending->status = irp->IoStatus.Status;
        pending->finished = true;
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The machine is settled before returning, so a transfer the child completes at once is
    // already finished here. One the child keeps waiting stays at `STATUS_PENDING`, as in the
    // too-short case.
    void sendTransfer(WDFDEVICE device, PendingTransfer& pending, USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags) {
        pending.buffer.assign(length, 0);
        auto& t = pending.urb.UrbBulkOrInterruptTransfer;
        t.Hdr.Length = sizeof(t);
        t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t.PipeHandle = pipe;
        t.TransferFlags = flags;
        // A zero length gives a null buffer; this is the refused "no length" case.
        t.TransferBuffer = pending.buffer.empty() ? nullptr : pending.buffer.data();
        t.TransferBufferLength = length;
        PDEVICE_OBJECT target = WdfDeviceWdmGetDeviceObject(device);
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &pending.urb;
        IoSetCompletionRoutine(irp, &transferBack, &pending, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp);
        machine.settle();
    }
};

TEST_F(ChildUrbs, DescriptorsAnsweredByTheChildAsATable) {
    WDFDEVICE parent = plugWithQuadrants(FsimProduct::Yoke);
    ASSERT_NE(parent, nullptr);
    // The child's device descriptor must match this byte for byte except `idProduct`.
    const USB_DEVICE_DESCRIPTOR& parentDevice = fdo(parent)->deviceDescriptor;
    struct Unit {
        ULONG type;
        USHORT productId;
        std::size_t reportDescriptorLength;
        ULONG inputLength;
    };
    // Types 2, 3 and 4 are the yoke, quadrant 1&2 and quadrant 3&4. Their input lengths 16, 16 and
    // 10 are the slice lengths the routing test reads.
    for (const Unit& unit : {Unit{2, 0x0409, 107, 16}, Unit{3, 0x04FD, 84, 16}, Unit{4, 0x04FE, 78, 10}}) {
        SCOPED_TRACE(unit.type);
        WDFDEVICE device = child(1, unit.type);
        ASSERT_NE(device, nullptr);

        // Device: 18 bytes, the parent's but for the product, reported as the control transfer.
        Bytes buffer(64, 0xEE);
        // The buffer is filled with 0xEE first. After the call, byte 18 still being 0xEE shows
        // exactly 18 bytes were written, even though 64 were offered. The child also rewrites the
        // URB's function and setup packet as a control transfer would carry them.
        URB urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer);
        ASSERT_EQ(submit(device, urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbControlTransfer.TransferBufferLength, 18u);
        EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_CONTROL_TRANSFER);
        EXPECT_EQ(Bytes(urb.UrbControlTransfer.SetupPacket, urb.UrbControlTransfer.SetupPacket + 8),
                  (Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0x00}));
        USB_DEVICE_DESCRIPTOR expected = parentDevice;
        expected.idProduct = unit.productId;
        EXPECT_EQ(std::memcmp(buffer.data(), &expected, 18), 0);
        EXPECT_EQ(buffer[18], 0xEE);

        // Configuration with a 9-byte buffer: the header, total length 34.
        buffer.assign(9, 0);
        // With only 9 bytes offered, the header alone comes back, and it still names the full
        // total length.
        urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer);
        ASSERT_EQ(submit(device, urb), STATUS_SUCCESS);
        EXPECT_EQ(buffer, (Bytes{0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0xFA}));
        // Whole: the HID descriptor names the report descriptor's length.
        buffer.assign(255, 0);
        urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer);
        ASSERT_EQ(submit(device, urb), STATUS_SUCCESS);
        // The returned length shrinks from the 255 offered to the 34 the configuration really has.
        ASSERT_EQ(urb.UrbControlTransfer.TransferBufferLength, 34u);
        buffer.resize(34);
        // Only one byte differs between units: the report descriptor length (107, 84 or 78), each
        // small enough for a `UCHAR`.
        EXPECT_EQ(buffer, (Bytes{0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0xFA, 0x09, 0x04, 0x00,
                                 0x00, 0x01, 0x03, 0x00, 0x00, 0x02, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01,
                                 0x22, UCHAR(unit.reportDescriptorLength), 0x00, 0x07, 0x05, 0x84, 0x03, 0x40,
                                 0x00, 0x02}));

        // The report descriptor: its input report is the unit's slice, its
        // two vendor features 64 bytes.
        buffer.assign(512, 0);
        // Type 0x22 is the report descriptor, asked of the interface. The child answers it from
        // its own table.
        urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0x22, 0, 0, buffer);
        ASSERT_EQ(submit(device, urb), STATUS_SUCCESS);
        const ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
        ASSERT_EQ(got, unit.reportDescriptorLength);
        auto lengths = reportLengths(buffer.data(), got);
        // Exactly three reports are expected: input ID 1 and vendor features 0xF2 and 0xF3.
        EXPECT_EQ(lengths.size(), 3u);
        EXPECT_EQ((lengths[{'I', 0x01}]), unit.inputLength);
        EXPECT_EQ((lengths[{'F', 0xF2}]), 64u);
        EXPECT_EQ((lengths[{'F', 0xF3}]), 64u);

        // The HID descriptor is not answered: counted, invalid.
        const LONG unsupported = fdo(parent)->statistics.unsupportedDescriptorRequests;
        buffer.assign(9, 0);
        urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 0x21, 0, 0, buffer);
        EXPECT_EQ(submit(device, urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(fdo(parent)->statistics.unsupportedDescriptorRequests, unsupported + 1);

        // No buffer at all.
        buffer.clear();
        // The empty buffer gives a null pointer and zero length, which the child refuses rather
        // than passing on.
        urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer);
        EXPECT_EQ(submit(device, urb), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(ChildUrbs, StringRequestsAsATable) {
    WDFDEVICE parent = plugWithQuadrants(FsimProduct::Yoke);
    ASSERT_NE(parent, nullptr);
    // `iProduct` must be non-zero because index 0 would ask for the language table instead of a
    // name.
    const UCHAR iProduct = fdo(parent)->deviceDescriptor.iProduct;
    const UCHAR iManufacturer = fdo(parent)->deviceDescriptor.iManufacturer;
    ASSERT_NE(iProduct, 0);
    // Builds a string descriptor: length byte 2 + 2n, type 3, then UTF-16 code units low byte
    // first. For example, u"AB" gives {6, 3, 'A', 0, 'B', 0}.
    auto stringBytes = [](const std::u16string& text) {
        Bytes bytes{UCHAR(2 + 2 * text.size()), 0x03};
        for (char16_t c : text) {
            bytes.push_back(UCHAR(c & 0xFF));
            bytes.push_back(UCHAR(c >> 8));
        }
        return bytes;
    };
    // The quadrant names and the product string are read from the parent's data as null-terminated
    // UTF-16 text.
    const std::u16string firstName(reinterpret_cast<const char16_t*>(fdo(parent)->quadrantNames[0]));
    const std::u16string secondName(reinterpret_cast<const char16_t*>(fdo(parent)->quadrantNames[1]));
    const std::u16string product(reinterpret_cast<const char16_t*>(fdo(parent)->productString));
    // This is what the device itself answers for its product string, used where the child passes a
    // request on.
    const Bytes deviceProduct = stringBytes(devices::FsimController::productName(FsimProduct::Yoke));
    ASSERT_FALSE(firstName.empty());
    struct Case {
        ULONG type;
        UCHAR index;
        std::size_t buffer;
        Bytes expected;
    };
    // Quadrant children answer `iProduct` with their own names and the yoke child with the
    // parent's product string. With buffers of 2 or 3 bytes the child truncates but keeps the full
    // length byte. A 1-byte buffer is passed to the device, so its first byte comes from the
    // device's descriptor. The manufacturer string always comes from the device.
    const Case cases[] = {
        {3, iProduct, 255, stringBytes(firstName)},
        {4, iProduct, 255, stringBytes(secondName)},
        {2, iProduct, 255, stringBytes(product)},
        {3, iProduct, 2, {stringBytes(firstName)[0], 0x03}},
        {3, iProduct, 3, {stringBytes(firstName)[0], 0x03, 0x00}},
        {3, iProduct, 1, {deviceProduct[0]}},  // too short to be answered here: the device's
        {2, 0, 255, {0x04, 0x03, 0x09, 0x04}},  // the language table, never a name
        {2, iManufacturer, 255, stringBytes(u"QPA Flight")},  // from the device
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("type {} index {} buffer {}", c.type, c.index, c.buffer));
        Bytes buffer(c.buffer, 0xEE);
        URB urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE, c.index,
                                c.index == 0 ? 0 : 0x0409, buffer);
        ASSERT_EQ(submit(child(1, c.type), urb), STATUS_SUCCESS);
        const ULONG got = urb.UrbControlDescriptorRequest.TransferBufferLength;
        // Only the returned bytes are compared, so the 0xEE filler beyond `got` is not checked.
        ASSERT_LE(got, buffer.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), c.expected);
    }
}

// A product name longer than a string descriptor can carry is cut to 126
// characters, so the length byte matches the bytes returned.
TEST_F(ChildUrbs, AnOverlongProductNameIsCutToWhatALengthByteCanSay) {
    devices::FsimControllerOptions options;
    // 200 characters would need a length byte of 402, which is more than a byte can hold.
    options.product = std::u16string(200, u'n');
    WDFDEVICE parent = plug(controller(FsimProduct::Yoke, options), 1);
    ASSERT_NE(parent, nullptr);
    Bytes buffer(1024, 0);
    URB urb = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_STRING_DESCRIPTOR_TYPE,
                            fdo(parent)->deviceDescriptor.iProduct, 0x0409, buffer);
    ASSERT_EQ(submit(child(1, fsimbus::kChildYoke), urb), STATUS_SUCCESS);
    // 2 + 2 × 126 = 254. Keeping 127 characters would need 256, which no length byte can say.
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 254u);
    EXPECT_EQ(buffer[0], 254);
    EXPECT_EQ(buffer[1], 0x03);
}

TEST_F(ChildUrbs, SelectConfigurationChecksAsATableAndItsAnswer) {
    WDFDEVICE parent = plugWithQuadrants(FsimProduct::Yoke);
    ASSERT_NE(parent, nullptr);
    WDFDEVICE device = child(1, fsimbus::kChildVardenQuadrant12);
    ASSERT_NE(device, nullptr);
    // The whole 34-byte configuration is fetched from the child so that each select URB below is
    // built from what the child itself reports.
    Bytes configuration(34, 0);
    URB get = descriptorUrb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                            configuration);
    ASSERT_EQ(submit(device, get), STATUS_SUCCESS);

    // `None` comes last so the successful selection follows every refused one. Each round rebuilds
    // its URB from a fresh copy of the descriptor.
    enum class Flaw { None, ShortInterface, InterfaceOne, ConfigurationTwo, TwoPipes, ShortUrb };
    for (Flaw flaw : {Flaw::ShortInterface, Flaw::InterfaceOne, Flaw::ConfigurationTwo, Flaw::TwoPipes, Flaw::ShortUrb,
                      Flaw::None}) {
        SCOPED_TRACE(int(flaw));
        Bytes descriptor = configuration;
        // Byte 5 of a standard configuration descriptor is its configuration value, so this round
        // asks for configuration 2.
        if (flaw == Flaw::ConfigurationTwo) descriptor[5] = 2;
        auto* header = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(descriptor.data());
        // The -1 wildcards take the first interface. The list ends with a null entry, as
        // `USBD_CreateConfigurationRequestEx` expects.
        USBD_INTERFACE_LIST_ENTRY list[2] = {
            {USBD_ParseConfigurationDescriptorEx(header, header, -1, -1, -1, -1, -1), nullptr}, {nullptr, nullptr}};
        ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
        // The request is pool memory allocated per round and freed at the end of the round,
        // whatever the outcome.
        PURB select = USBD_CreateConfigurationRequestEx(header, list);
        ASSERT_NE(select, nullptr);
        auto& s = select->UrbSelectConfiguration;
        if (flaw == Flaw::ShortInterface) s.Interface.Length = 40;
        if (flaw == Flaw::InterfaceOne) s.Interface.InterfaceNumber = 1;
        if (flaw == Flaw::TwoPipes) s.Interface.NumberOfPipes = 2;
        // This is the length the unconfigure URB below uses, with no room for interface
        // information. With a configuration descriptor present, it is refused.
        if (flaw == Flaw::ShortUrb) s.Hdr.Length = USHORT(sizeof(_URB_HEADER) + 16);
        const NTSTATUS status = submit(device, *select);
        if (flaw != Flaw::None) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(s.Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(reinterpret_cast<ULONG64>(s.ConfigurationHandle) >> 48, 0xFFFFu);
            EXPECT_EQ(s.Interface.Class, 0x03);
            ASSERT_EQ(s.Interface.NumberOfPipes, 1u);
            const USBD_PIPE_INFORMATION& pipe = s.Interface.Pipes[0];
            // Every child hands out the parent's one interrupt IN pipe handle rather than a pipe
            // of its own.
            EXPECT_EQ(pipe.PipeHandle, fdo(parent)->inPipeHandle);
            EXPECT_EQ(pipe.EndpointAddress, 0x84);
            EXPECT_EQ(pipe.Interval, 2);
            EXPECT_EQ(pipe.MaximumPacketSize, 64);
            EXPECT_EQ(pipe.PipeType, UsbdPipeTypeInterrupt);
        }
        ExFreePool(select);
    }
    // Unconfiguring: no descriptor, a URB without interface information.
    URB unconfigure{};
    unconfigure.UrbSelectConfiguration.Hdr.Length = USHORT(sizeof(_URB_HEADER) + 16);
    unconfigure.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(submit(device, unconfigure), STATUS_SUCCESS);
    EXPECT_EQ(unconfigure.UrbHeader.Status, USBD_STATUS_SUCCESS);
    URB selectInterface{};
    selectInterface.UrbSelectInterface.Hdr.Length = sizeof(_URB_SELECT_INTERFACE);
    selectInterface.UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    // Selecting an interface is refused outright, even though the URB's header is well formed.
    EXPECT_EQ(submit(device, selectInterface), STATUS_INVALID_PARAMETER);
}

TEST_F(ChildUrbs, InterruptTransfersThatAreRefusedAndOneTooShortForItsReport) {
    WDFDEVICE parent = plug(controller(FsimProduct::Yoke), 1);
    ASSERT_NE(parent, nullptr);
    WDFDEVICE device = child(1, fsimbus::kChildYoke);
    ASSERT_NE(device, nullptr);
    // This is the only pipe handle the child accepts for transfers.
    USBD_PIPE_HANDLE pipe = fdo(parent)->inPipeHandle;
    const ULONG in = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    struct Case {
        const char* name;
        bool wrongPipe;
        ULONG length;
        ULONG flags;
        LONG foreignPipes;  // statistics word 28 grows by
    };
    // Only a wrong pipe handle counts as a foreign-pipe transfer. A wrong direction and a zero
    // length are refused without counting.
    const Case refused[] = {
        {"another pipe", true, 64, in, 1},
        {"host to device", false, 64, USBD_TRANSFER_DIRECTION_OUT, 0},
        {"no length", false, 0, in, 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const LONG before = fdo(parent)->statistics.foreignPipeTransfers;
        PendingTransfer transfer;
        sendTransfer(device, transfer, c.wrongPipe ? reinterpret_cast<USBD_PIPE_HANDLE>(0x1234) : pipe, c.length,
                     c.flags);
        // Refused transfers complete within `sendTransfer`, before it returns.
        ASSERT_TRUE(transfer.finished);
        EXPECT_EQ(transfer.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(transfer.urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        // A refused transfer reports zero bytes moved.
        EXPECT_EQ(transfer.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        EXPECT_EQ(fdo(parent)->statistics.foreignPipeTransfers - before, c.foreignPipes);
    }

    // 8 bytes for a 16-byte report: waits behind the HID stack's reads, then
    // overruns with the packet that reaches it.
    PendingTransfer tooShort;
    sendTransfer(device, tooShort, pipe, 8, in);
    EXPECT_FALSE(tooShort.finished);
    // Up to 8 packets are sent, stopping as soon as the transfer finishes. The bound keeps the
    // test from looping if the transfer were never reached.
    for (int i = 0; i < 8 && !tooShort.finished; ++i) sendWith(1, {});
    ASSERT_TRUE(tooShort.finished);
    EXPECT_EQ(tooShort.status, STATUS_UNSUCCESSFUL);
    // The URB status is compared as a raw value next to the IRP's `STATUS_UNSUCCESSFUL`.
    EXPECT_EQ(tooShort.urb.UrbHeader.Status, LONG(0xC0000008));
    EXPECT_EQ(tooShort.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
}

// The Corvel quadrant's feature 0xF2 travels to the device as 0xF4 while a
// status field of the stick is 3, and comes back as 0xF2; otherwise, and
// for its feature 0xF3, the request is refused.
TEST_F(ChildUrbs, CorvelQuadrantFeatureRewrittenBothWaysAndRefused) {
    // The sidestick is plugged with status 0x06, so a field is 3 and the rewrite applies from the
    // start.
    ASSERT_NE(plugWithQuadrants(FsimProduct::PilotSidestick), nullptr);
    auto model = models[1];
    // 0x04FC is the pilot sidestick's quadrant, child type 10.
    HANDLE handle = openUnit(0x04FC);
    ASSERT_NE(handle, nullptr);
    // Every byte is its own offset and the first byte is the report ID, so any byte moved or
    // changed would show.
    Bytes sent(64);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = UCHAR(i);
    sent[0] = 0xF2;
    ASSERT_TRUE(hid::HidD_SetFeature(process, handle, sent).ok());
    // The device keeps the report under ID 0xF4, identical to what was sent except for that first
    // byte.
    auto stored = model->report(devices::HidReportType::Feature, 0xF4);
    ASSERT_TRUE(stored.has_value());
    Bytes expected = sent;
    expected[0] = 0xF4;
    EXPECT_EQ(*stored, expected);

    Bytes got(64, 0);
    got[0] = 0xF2;
    // Reading 0xF2 back fetches 0xF4 from the device and restores the ID. The result equals
    // exactly what was sent.
    ASSERT_TRUE(hid::HidD_GetFeature(process, handle, got).ok());
    EXPECT_EQ(got, sent);

    // Field A = 3 no more (0x04: A = 2, the quadrant stays): refused.
    sendWith(1, {{kSidestickStatus, 0x04}});
    got.assign(64, 0);
    got[0] = 0xF2;
    EXPECT_FALSE(hid::HidD_GetFeature(process, handle, got).ok());
    // Feature 0xF3 of a Corvel quadrant is never passed on.
    got.assign(64, 0);
    got[0] = 0xF3;
    EXPECT_FALSE(hid::HidD_GetFeature(process, handle, got).ok());
}

// The Varden quadrant 1&2's GET_REPORT of feature 0xF3 reads the EEPROM:
// the item, offset and count in the report, the answer in it.
TEST_F(ChildUrbs, QuadrantEepromReadThroughFeatureF3AndItsRefusals) {
    ASSERT_NE(plugWithQuadrants(FsimProduct::Yoke), nullptr);
    auto model = models[1];
    Bytes item(256);
    // Each byte differs from its neighbours: offset 0x10 holds 0xEF, so the expected answer is EF
    // EE ED EC.
    for (std::size_t i = 0; i < item.size(); ++i) item[i] = UCHAR(0xFF - i);
    model->setEepromItem(5, item);
    HANDLE handle = openUnit(0x04FD);
    ASSERT_NE(handle, nullptr);
    // The request carries the item, a little-endian offset across bytes 2 and 3, and the count.
    // The rest of the buffer is filled with 0xEE.
    auto readReport = [&](UCHAR count, Bytes& report) {
        report.assign(64, 0xEE);
        report[0] = 0xF3;
        report[1] = 5;     // item
        report[2] = 0x10;  // offset 0x0010
        report[3] = 0x00;
        report[4] = count;
        return hid::HidD_GetFeature(process, handle, report);
    };
    Bytes report;
    ASSERT_TRUE(readReport(4, report).ok());
    // The answer is the ID, the count, and then the bytes themselves. Everything after them comes
    // back as zero rather than the 0xEE sent, so the child clears the remainder.
    Bytes expected(64, 0);
    expected[0] = 0xF3;
    expected[1] = 4;
    for (int i = 0; i < 4; ++i) expected[2 + i] = item[0x10 + i];
    EXPECT_EQ(report, expected);

    // The device claims more than fits: 62 bytes are given.
    model->setVendorReadCount(200);
    ASSERT_TRUE(readReport(62, report).ok());
    EXPECT_EQ(report[1], 62);
    // The override is cleared so that later requests read real counts again.
    model->setVendorReadCount(std::nullopt);
    // Counts outside 1 to 62 never reach the device.
    EXPECT_FALSE(readReport(0, report).ok());
    EXPECT_FALSE(readReport(63, report).ok());
    // A device that stalls: its failure.
    model->addFault(devices::Match::vendor(0x52), devices::Fault::stall());
    EXPECT_FALSE(readReport(4, report).ok());
}

}  // namespace
}  // namespace bus_scenario

namespace bus_scenario {
namespace {

// The bus interface a child exports: its own, referenced by the framework
// once for the query and let go by the caller; IsDeviceHighSpeed says yes
// when "TreatAsHighSpeed" is set, whatever the parent's bus says.
TEST_F(ChildUrbs, BusInterfaceReferencesBalanceAndTreatAsHighSpeed) {
    WDFDEVICE parent = plug(controller(FsimProduct::Yoke), 1);
    ASSERT_NE(parent, nullptr);
    WDFDEVICE device = child(1, fsimbus::kChildYoke);
    ASSERT_NE(device, nullptr);
    fsimbus::PDO_DEVICE_DATA* data = fsimbus::PdoGetData(device);
    // The reference count is read before the query so the test can check that the query and the
    // release balance exactly.
    const LONG referencesBefore = data->interfaceReferences;

    PDEVICE_OBJECT pdo = WdfDeviceWdmGetDeviceObject(device);
    USB_BUS_INTERFACE_USBDI_V1 answer{};
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    // A PnP IRP must start as `STATUS_NOT_SUPPORTED`; a status left unchanged would mean no one
    // answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(answer);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&answer);
    // `callAndWait` returns the IRP to the caller, so the status is read before the IRP is freed.
    const NTSTATUS status = callAndWait(pdo, irp);
    IoFreeIrp(irp);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(answer.Size, 72);
    EXPECT_EQ(answer.Version, 1);
    // The context handed out is the child's own device, not the parent's.
    EXPECT_EQ(answer.BusContext, device);
    EXPECT_EQ(data->interfaceReferences, referencesBefore + 1);

    // The answer is taken with the flag as it was, to compare once the flag is cleared again.
    const BOOLEAN parentSays = answer.IsDeviceHighSpeed(answer.BusContext);
    // The flag is read on each call, so setting it in the child's data changes the very next
    // answer.
    data->treatAsHighSpeed = 1;
    EXPECT_EQ(answer.IsDeviceHighSpeed(answer.BusContext), TRUE);
    data->treatAsHighSpeed = 0;
    EXPECT_EQ(answer.IsDeviceHighSpeed(answer.BusContext), parentSays);
    USBD_VERSION_INFORMATION version{};
    answer.GetUSBDIVersion(answer.BusContext, &version, nullptr);  // no capabilities pointer: none written
    EXPECT_NE(version.USBDI_Version, 0u);

    // The caller's release undoes the query's one reference. Without it the child's count would
    // stay raised.
    answer.InterfaceDereference(answer.BusContext);
    EXPECT_EQ(data->interfaceReferences, referencesBefore);
}

}  // namespace
}  // namespace bus_scenario

namespace bus_scenario {
namespace {

// A unit's HID stack resetting or cycling "its" port would reset the one
// device every unit lives on: the child completes these itself, refuses
// idle notifications, and the other units never notice.
TEST_F(ChildUrbs, PortResetCycleAndIdleStayWithTheChild) {
    WDFDEVICE parent = plugWithQuadrants(FsimProduct::Yoke);
    ASSERT_NE(parent, nullptr);
    WDFDEVICE device = child(1, fsimbus::kChildVardenQuadrant12);
    ASSERT_NE(device, nullptr);
    // The port reset count and the number of children are snapshotted here to prove that nothing
    // below reaches the device or the children.
    const int resets = ports[1]->portResets();
    const std::size_t childrenBefore = children(1).size();
    struct Case {
        ULONG code;
        NTSTATUS expected;
    };
    // Reset and cycle succeed without touching the port. The third control code is refused as not
    // supported.
    for (const Case& c : {Case{IOCTL_INTERNAL_USB_RESET_PORT, STATUS_SUCCESS},
                          Case{IOCTL_INTERNAL_USB_CYCLE_PORT, STATUS_SUCCESS}, Case{0x00220027, STATUS_NOT_SUPPORTED}}) {
        SCOPED_TRACE(fmt::format("code {:#x}", c.code));
        PDEVICE_OBJECT pdo = WdfDeviceWdmGetDeviceObject(device);
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = c.code;
        // These requests carry no buffers; only the completion status is checked.
        EXPECT_EQ(callAndWait(pdo, irp), c.expected);
        IoFreeIrp(irp);
        // Settling lets any work the requests might have queued run before the counts are
        // compared.
        machine.settle();
    }
    EXPECT_EQ(ports[1]->portResets(), resets);
    EXPECT_EQ(children(1).size(), childrenBefore);
    // The parent's reader keeps running, so the other units keep receiving.
    EXPECT_EQ(fsimbus::ReadFlag(&fdo(parent)->reader.running), 1);
}

}  // namespace
}  // namespace bus_scenario
