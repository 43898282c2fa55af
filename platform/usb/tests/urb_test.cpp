// The URB layouts are checked where they are defined; here, that the
// records a driver fills survive as bytes the way the stack reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/usb/urb.h"

TEST(UrbLayout, AVendorRequestLandsWhereTheStackReadsIt) {
    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    urb.UrbControlVendorClassRequest.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb.UrbControlVendorClassRequest.Request = 0x46;
    urb.UrbControlVendorClassRequest.Value = 0x1234;
    urb.UrbControlVendorClassRequest.Index = 0xBEEF;
    UCHAR bytes[sizeof(URB)];
    std::memcpy(bytes, &urb, sizeof urb);
    EXPECT_EQ(bytes[0], 0x88);
    EXPECT_EQ(bytes[2], 0x17);
    EXPECT_EQ(bytes[32], 0x03);
    EXPECT_EQ(bytes[129], 0x46);
    EXPECT_EQ(bytes[130], 0x34);
    EXPECT_EQ(bytes[131], 0x12);
    EXPECT_EQ(bytes[132], 0xEF);
    EXPECT_EQ(bytes[133], 0xBE);
}
