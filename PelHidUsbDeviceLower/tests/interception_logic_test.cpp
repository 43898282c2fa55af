// The interception's pieces on URBs and reports built by hand: the 0xF3
// vendor-read convention, pipe recording and write-back, and the rim
// identification capture into the device-ID record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "PelHidUsbDeviceLower/interception/pipe_recording.h"
#include "PelHidUsbDeviceLower/interception/rim_capture.h"
#include "driverutils/device_id_record.h"
#include "driverutils/feature_vendor_read.h"

namespace {

using pelhid::FILTER_PIPE_SLOT;

// ---- 0xF3 ------------------------------------------------------------------

_URB_CONTROL_VENDOR_OR_CLASS_REQUEST featureRequest(UCHAR* buffer, ULONG length) {
    // A HID class GET_REPORT (request 1) to the interface. Value 0x03F3 means feature report type
    // 3, report ID 0xF3, with 64 bytes read into a plain buffer.
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST r{};
    r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
    r.Request = 1;
    r.Value = 0x03F3;
    return r;
}

TEST(VendorReadConvention, OnlyTheExactFeatureRequestIsTaken) {
    UCHAR buffer[64]{};
    // Only this exact form is taken. Each case below changes one field and must be refused: the
    // length, the direction, the report ID, the request (9 is SET_REPORT), the recipient, or the
    // buffer.
    EXPECT_TRUE(driverutils::IsVendorReadFeatureRequest(featureRequest(buffer, 64)));
    auto r = featureRequest(buffer, 32);
    EXPECT_FALSE(driverutils::IsVendorReadFeatureRequest(r));
    r = featureRequest(buffer, 64);
    r.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    EXPECT_FALSE(driverutils::IsVendorReadFeatureRequest(r));
    r = featureRequest(buffer, 64);
    r.Value = 0x03F2;
    EXPECT_FALSE(driverutils::IsVendorReadFeatureRequest(r));
    r = featureRequest(buffer, 64);
    r.Request = 9;
    EXPECT_FALSE(driverutils::IsVendorReadFeatureRequest(r));
    r = featureRequest(buffer, 64);
    r.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
    EXPECT_FALSE(driverutils::IsVendorReadFeatureRequest(r));
    r = featureRequest(nullptr, 64);  // an MDL-only transfer
    EXPECT_FALSE(driverutils::IsVendorReadFeatureRequest(r));
}

TEST(VendorReadConvention, CountMustBeOneToSixtyTwo) {
    // At most 62 data bytes fit in the 64-byte answer after the 0xF3 and count bytes. So 1 to 62
    // is accepted, and 0 and anything above 62 are refused.
    const std::pair<UCHAR, NTSTATUS> cases[] = {{0, STATUS_INVALID_DEVICE_REQUEST}, {1, STATUS_SUCCESS},
                                                {62, STATUS_SUCCESS}, {63, STATUS_INVALID_DEVICE_REQUEST},
                                                {255, STATUS_INVALID_DEVICE_REQUEST}};
    for (auto [count, status] : cases) {
        // Index 0x07 sits in byte 1, and value 0x1234 is stored little-endian in bytes 2 and 3.
        UCHAR buffer[64] = {0xF3, 0x07, 0x34, 0x12, count};
        driverutils::VendorReadParameters p{};
        EXPECT_EQ(driverutils::ParseVendorReadParameters(buffer, &p), status) << int(count);
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(p.index, 0x07);
            EXPECT_EQ(p.value, 0x1234);
            EXPECT_EQ(p.count, count);
        }
    }
}

TEST(VendorReadConvention, AnswerIsCountThenData) {
    struct Case {
        UCHAR count;
        ULONG arrived;  // answer bytes the device sent, count byte included
        UCHAR expectedCount;
    };
    // A count of 200 is cut to 62. A count of 10 with only 3 bytes arrived keeps 10 but yields
    // just two data bytes. A count of 0 writes no data.
    for (Case c : {Case{5, 6, 5}, Case{200, 63, 62}, Case{62, 63, 62}, Case{10, 3, 10}, Case{0, 1, 0}}) {
        std::array<UCHAR, driverutils::kVendorReadAnswerBytes> answer{};
        answer[0] = c.count;
        // Answer byte i is 0xA0 + i, so output data byte i (answer byte i + 1) is 0xA1 + i. Bytes
        // that never arrived stay zero from the value-initialised array.
        for (ULONG i = 1; i < c.arrived; ++i) answer[i] = UCHAR(0xA0 + i);
        UCHAR buffer[64];
        // The buffer starts as 0x5A, so every byte checked below must have been written by the
        // answer.
        std::memset(buffer, 0x5A, sizeof buffer);
        driverutils::WriteVendorReadAnswer(buffer, answer.data());
        EXPECT_EQ(buffer[0], 0xF3);
        EXPECT_EQ(buffer[1], c.expectedCount);
        for (ULONG i = 0; i < 62; ++i) {
            // A count larger than what arrived copies the zeros behind it.
            const UCHAR expected = (i < c.expectedCount && i + 1 < c.arrived) ? UCHAR(0xA1 + i) : 0;
            ASSERT_EQ(buffer[2 + i], expected) << "count " << int(c.count) << " byte " << i;
        }
    }
}

// ---- pipes -----------------------------------------------------------------

// An interface information with room for `capacity` pipes.
struct InterfaceBuffer {
    // The size is the header up to Pipes plus room for capacity pipe entries. Length records that
    // size, so a NumberOfPipes that does not fit can be detected.
    explicit InterfaceBuffer(ULONG capacity)
        : bytes(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + capacity * sizeof(USBD_PIPE_INFORMATION)) {
        info()->Length = USHORT(bytes.size());
    }
    USBD_INTERFACE_INFORMATION* info() { return reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes.data()); }
    USBD_PIPE_INFORMATION* pipes() { return info()->Pipes; }
    void add(UCHAR address, USBD_PIPE_TYPE type, USHORT maxPacket) {
        // Appends at the current pipe count and bumps the count.
        USBD_PIPE_INFORMATION& p = pipes()[info()->NumberOfPipes++];
        p.EndpointAddress = address;
        p.PipeType = type;
        p.MaximumPacketSize = maxPacket;
        // The handle encodes the endpoint address, so 0x1081 identifies the 0x81 pipe after
        // recording or write-back.
        p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1000 + address);
    }
    alignas(8) std::vector<unsigned char> bytes;
};

TEST(PipeRecording, OneTwoAndThreePipes) {
    {
        InterfaceBuffer one(4);
        one.add(0x81, UsbdPipeTypeInterrupt, 64);
        FILTER_PIPE_SLOT out{}, in{};
        // The return value is the number of pipes recorded. A lone IN pipe goes to the IN slot at
        // interface index 0, and the OUT slot stays unrecorded.
        EXPECT_EQ(pelhid::RecordPipesFromInterface(*one.info(), &out, &in), 1u);
        EXPECT_EQ(in.recorded, 1);
        EXPECT_EQ(in.index, 0);
        EXPECT_EQ(in.usbdHandle, reinterpret_cast<USBD_PIPE_HANDLE>(0x1081));
        EXPECT_EQ(in.maximumPacketSize, 64u);
        EXPECT_EQ(in.usbdInfo.EndpointAddress, 0x81);
        EXPECT_EQ(out.recorded, 0);
    }
    {
        InterfaceBuffer two(4);
        two.add(0x02, UsbdPipeTypeInterrupt, 32);
        two.add(0x81, UsbdPipeTypeBulk, 64);
        FILTER_PIPE_SLOT out{}, in{};
        // An OUT pipe at index 0 and an IN pipe at index 1 are both recorded, the bulk IN pipe
        // included.
        EXPECT_EQ(pelhid::RecordPipesFromInterface(*two.info(), &out, &in), 2u);
        EXPECT_EQ(out.index, 0);
        EXPECT_EQ(out.maximumPacketSize, 32u);
        EXPECT_EQ(in.index, 1);
        EXPECT_EQ(in.usbdHandle, reinterpret_cast<USBD_PIPE_HANDLE>(0x1081));
    }
    {
        InterfaceBuffer three(4);
        three.add(0x02, UsbdPipeTypeInterrupt, 32);
        three.add(0x81, UsbdPipeTypeInterrupt, 64);
        three.add(0x83, UsbdPipeTypeInterrupt, 64);
        FILTER_PIPE_SLOT out{}, in{};
        // With three pipes nothing is recorded, not even the first two.
        EXPECT_EQ(pelhid::RecordPipesFromInterface(*three.info(), &out, &in), 0u);
        EXPECT_EQ(out.recorded + in.recorded, 0);
    }
}

TEST(PipeRecording, ControlAndIsochronousPipesAndOverlongCountsAreSkipped) {
    InterfaceBuffer mixed(2);
    mixed.add(0x00, UsbdPipeTypeControl, 8);
    mixed.add(0x81, UsbdPipeTypeIsochronous, 64);
    FILTER_PIPE_SLOT out{}, in{};
    // Control and isochronous pipes are not recorded, so this interface yields no pipes.
    EXPECT_EQ(pelhid::RecordPipesFromInterface(*mixed.info(), &out, &in), 0u);
    // A count the interface's length cannot hold is not believed.
    InterfaceBuffer small(1);
    small.add(0x81, UsbdPipeTypeInterrupt, 64);
    small.info()->NumberOfPipes = 2;
    EXPECT_EQ(pelhid::RecordPipesFromInterface(*small.info(), &out, &in), 0u);
}

TEST(PipeWriteBack, OnlyRecordedPipesAtDistinctIndexes) {
    FILTER_PIPE_SLOT out{}, in{};
    InterfaceBuffer selected(4);
    selected.add(0x02, UsbdPipeTypeInterrupt, 32);
    selected.add(0x81, UsbdPipeTypeInterrupt, 64);
    ASSERT_EQ(pelhid::RecordPipesFromInterface(*selected.info(), &out, &in), 2u);

    InterfaceBuffer empty(4);
    // Each recorded slot is written back at its own index, and NumberOfPipes becomes the count
    // written.
    EXPECT_EQ(pelhid::WriteBackRecordedPipes(empty.info(), out, in), 2u);
    EXPECT_EQ(empty.info()->NumberOfPipes, 2u);
    EXPECT_EQ(empty.pipes()[0].EndpointAddress, 0x02);
    EXPECT_EQ(empty.pipes()[1].EndpointAddress, 0x81);

    // Only the IN pipe was ever recorded, at index 0: one pipe, and no
    // zeroed OUT entry written over it.
    FILTER_PIPE_SLOT noOut{}, onlyIn{};
    InterfaceBuffer inOnly(4);
    inOnly.add(0x81, UsbdPipeTypeInterrupt, 64);
    ASSERT_EQ(pelhid::RecordPipesFromInterface(*inOnly.info(), &noOut, &onlyIn), 1u);
    InterfaceBuffer target(4);
    EXPECT_EQ(pelhid::WriteBackRecordedPipes(target.info(), noOut, onlyIn), 1u);
    EXPECT_EQ(target.info()->NumberOfPipes, 1u);
    EXPECT_EQ(target.pipes()[0].PipeHandle, reinterpret_cast<USBD_PIPE_HANDLE>(0x1081));

    // Both slots claiming index 0: nothing is written.
    FILTER_PIPE_SLOT clashOut = out, clashIn = in;
    // Two slots at one index are refused outright, so neither overwrites the other.
    clashOut.index = clashIn.index = 0;
    InterfaceBuffer untouched(4);
    EXPECT_EQ(pelhid::WriteBackRecordedPipes(untouched.info(), clashOut, clashIn), 0u);
    EXPECT_EQ(untouched.info()->NumberOfPipes, 0u);
    EXPECT_EQ(untouched.pipes()[0].PipeHandle, nullptr);

    // An index the interface cannot hold is not written.
    InterfaceBuffer tiny(1);
    // The OUT slot at index 0 fits the one-entry interface, and the IN slot at index 1 does not.
    // Only one pipe is written.
    EXPECT_EQ(pelhid::WriteBackRecordedPipes(tiny.info(), out, in), 1u);
    EXPECT_EQ(tiny.info()->NumberOfPipes, 1u);
    EXPECT_EQ(tiny.pipes()[0].EndpointAddress, 0x02);

    // Nothing recorded: nothing written.
    FILTER_PIPE_SLOT none1{}, none2{};
    EXPECT_EQ(pelhid::WriteBackRecordedPipes(empty.info(), none1, none2), 0u);
}

// ---- rim capture -------------------------------------------------------------

std::vector<UCHAR> rimReport(UCHAR kind2, UCHAR kind3, ULONG length) {
    // The same 0x30 + i fill as the stack test's report. Here the two kind bytes and the length
    // are parameters.
    std::vector<UCHAR> r(length);
    for (ULONG i = 0; i < length; ++i) r[i] = UCHAR(0x30 + i);
    r[0] = 0x14;
    r[1] = 0x20;
    r[2] = kind2;
    r[3] = kind3;
    return r;
}

TEST(RimCapture, TheFourReportKindsOfFifteenBytesOrMore) {
    // Each accepted pair of bytes 2 and 3 is checked at exactly 15 bytes, which passes, and at 14
    // bytes, which is refused.
    for (auto [a, b] : {std::pair{0x90, 0x03}, {0x00, 0x20}, {0x00, 0x07}, {0x00, 0x21}}) {
        auto r = rimReport(UCHAR(a), UCHAR(b), 15);
        EXPECT_TRUE(pelhid::IsRimIdentificationReport(r.data(), 15));
        EXPECT_FALSE(pelhid::IsRimIdentificationReport(r.data(), 14));
    }
    // A fourth byte of 0x04 is not one of the accepted kinds, and byte 1 must be exactly 0x20.
    auto other = rimReport(0x90, 0x04, 64);
    EXPECT_FALSE(pelhid::IsRimIdentificationReport(other.data(), 64));
    other = rimReport(0x90, 0x03, 64);
    other[1] = 0x21;
    EXPECT_FALSE(pelhid::IsRimIdentificationReport(other.data(), 64));
}

TEST(RimCapture, SerialForms) {
    auto r = rimReport(0x90, 0x03, 64);
    // u64 at bytes 5..12
    EXPECT_EQ(pelhid::SerialFromRimReport(r.data(), 64, false, 0), 0x3C3B3A3938373635ull);
    // u32 at bytes 4..7 into the low half, the high half kept
    EXPECT_EQ(pelhid::SerialFromRimReport(r.data(), 64, true, 0xAABBCCDD11223344ull), 0xAABBCCDD37363534ull);
    // Too short for the form asked for: nothing.
    EXPECT_FALSE(pelhid::SerialFromRimReport(r.data(), 12, false, 0).has_value());
    // Thirteen bytes is exactly enough for the 64-bit form, whose last byte is byte 12. The 32-bit
    // form needs eight bytes, up to byte 7.
    EXPECT_TRUE(pelhid::SerialFromRimReport(r.data(), 13, false, 0).has_value());
    EXPECT_FALSE(pelhid::SerialFromRimReport(r.data(), 7, true, 0).has_value());
    EXPECT_TRUE(pelhid::SerialFromRimReport(r.data(), 8, true, 0).has_value());
}

class DeviceIdCapture : public ::testing::Test {
protected:
    void SetUp() override { driverutils::InitializeDeviceIdStore(&store); }
    driverutils::DEVICE_ID_STORE store{};
};

TEST_F(DeviceIdCapture, TypeOneLengthEightFromAFullReport) {
    auto r = rimReport(0x90, 0x03, 64);
    // ID type 1 takes one ID byte at report offset 4, and the data starts right after it at offset
    // 5.
    pelhid::CaptureDeviceIdFromReport(r.data(), 64, 1, 8, &store);
    EXPECT_EQ(store.valid, 1);
    EXPECT_EQ(store.record.signature, driverutils::kDeviceIdSignature);
    EXPECT_EQ(store.record.idType, 1u);
    EXPECT_EQ(store.record.idBytes[0], r[4]);
    EXPECT_EQ(store.record.idBytes[1], 0);
    EXPECT_EQ(store.record.dataLength, 8u);
    EXPECT_EQ(std::memcmp(store.record.data, r.data() + 5, 8), 0);
}

TEST_F(DeviceIdCapture, ShortTransferCopiesWhatItHoldsAndNeverANegativeLength) {
    auto r = rimReport(0x90, 0x03, 10);
    pelhid::CaptureDeviceIdFromReport(r.data(), 10, 1, 8, &store);
    // Only bytes 5 to 9 exist in a 10-byte report, so five are copied.
    EXPECT_EQ(store.record.dataLength, 5u);
    EXPECT_EQ(std::memcmp(store.record.data, r.data() + 5, 5), 0);
    // Three bytes end before the data offset 5, and the length clamps to 0 rather than going
    // negative.
    pelhid::CaptureDeviceIdFromReport(r.data(), 3, 1, 8, &store);
    EXPECT_EQ(store.record.dataLength, 0u);
}

TEST_F(DeviceIdCapture, TypeZeroLengthFourAndNothingConfigured) {
    auto r = rimReport(0x00, 0x20, 64);
    // A configured ID length of 0 leaves the store invalid. With type 0 there are no ID bytes, so
    // the data starts at offset 4.
    pelhid::CaptureDeviceIdFromReport(r.data(), 64, 0, 0, &store);
    EXPECT_EQ(store.valid, 0);
    pelhid::CaptureDeviceIdFromReport(r.data(), 64, 0, 4, &store);
    EXPECT_EQ(store.valid, 1);
    EXPECT_EQ(store.record.idType, 0u);
    EXPECT_EQ(store.record.dataLength, 4u);
    EXPECT_EQ(std::memcmp(store.record.data, r.data() + 4, 4), 0);
}

TEST_F(DeviceIdCapture, LongIdLengthIsCappedAt128) {
    auto r = rimReport(0x00, 0x07, 200);
    // Type 4 takes four ID bytes at offsets 4 to 7, and the data starts at 8. The requested length
    // of 500 is capped at 128, which the 200-byte report can supply.
    pelhid::CaptureDeviceIdFromReport(r.data(), 200, 4, 500, &store);
    EXPECT_EQ(store.record.idType, 4u);
    EXPECT_EQ(std::memcmp(store.record.idBytes, r.data() + 4, 4), 0);
    EXPECT_EQ(store.record.dataLength, 128u);
    EXPECT_EQ(std::memcmp(store.record.data, r.data() + 8, 128), 0);
}

TEST_F(DeviceIdCapture, SetAndCopyWholeRecord) {
    const UCHAR id[4] = {0x80, 1, 2, 3};
    const UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    driverutils::SetDeviceIdRecord(&store, 1, id, data, 8);
    driverutils::DEVICE_ID_RECORD copy{};
    UCHAR valid = 0;
    // The copy also reports whether the store held a valid record, through the third argument.
    driverutils::CopyDeviceIdRecord(&store, &copy, &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(copy.idType, 1u);
    EXPECT_EQ(copy.idBytes[0], 0x80);
    EXPECT_EQ(copy.idBytes[1], 0);  // only min(type, 4) ID bytes
    EXPECT_EQ(copy.dataLength, 8u);
    EXPECT_EQ(copy.data[7], 8);
}

}  // namespace
