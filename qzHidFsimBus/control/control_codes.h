// The parent's control channel: the codes applications send through the
// parent's device interface or the shared interface, with the minimum
// buffer sizes each one retrieves (a shorter buffer completes the request
// with the retrieval's status and information 0). Outputs are zeroed before
// they are filled, so no count ever covers bytes the driver did not write.
#pragma once

#include <cstddef>

#include "platform/wdf/queue.h"

namespace fsimbus {

inline constexpr ULONG IOCTL_BUS_GET_PRODUCT_CODE = 0x00222000;
inline constexpr ULONG IOCTL_BUS_GET_FIRMWARE_VERSION = 0x00222004;
inline constexpr ULONG IOCTL_BUS_REBOOT_TO_DFU = 0x00222008;
inline constexpr ULONG IOCTL_BUS_GET_SERIAL_NUMBER = 0x00222010;
inline constexpr ULONG IOCTL_BUS_GET_TOPOLOGY_TYPE = 0x00222014;
inline constexpr ULONG IOCTL_BUS_GET_STATS = 0x00222020;
inline constexpr ULONG IOCTL_BUS_READ_EEPROM = 0x0022206C;
inline constexpr ULONG IOCTL_BUS_WRITE_EEPROM = 0x00222070;
inline constexpr ULONG IOCTL_BUS_GET_VERSION = 0x002220AC;
inline constexpr ULONG IOCTL_BUS_REPETITION_TEST = 0x002220B0;
inline constexpr ULONG IOCTL_BUS_START_READER = 0x002220C4;
inline constexpr ULONG IOCTL_BUS_STOP_READER = 0x002220C8;
inline constexpr ULONG IOCTL_BUS_READER_STATE = 0x002220D0;
inline constexpr ULONG IOCTL_BUS_RESET_STATS = 0x002220EC;
inline constexpr ULONG IOCTL_BUS_GET_INTERFACE_RECORD = 0x80882004;
inline constexpr ULONG IOCTL_BUS_VENDOR_REQUEST_OUT = 0x80882081;
inline constexpr ULONG IOCTL_BUS_VENDOR_REQUEST_IN = 0x80882086;
inline constexpr ULONG IOCTL_BUS_GET_DESCRIPTOR = 0x80882088;
inline constexpr ULONG IOCTL_BUS_GET_DEVICE_IDENTITY = 0x808820C0;
inline constexpr ULONG IOCTL_BUS_GET_DEVICE_INFORMATION = 0x808820C4;
inline constexpr ULONG IOCTL_BUS_GET_CAPABILITIES = 0x80882464;
inline constexpr ULONG IOCTL_BUS_READ_REGISTRY = 0x808824F4;
inline constexpr ULONG IOCTL_BUS_CYCLE_PORT = 0x808824F8;
inline constexpr ULONG IOCTL_BUS_REPETITION_TEST_2 = 0x80882520;
inline constexpr ULONG IOCTL_BUS_RESET_IN_PIPE = 0x80882524;
inline constexpr ULONG IOCTL_BUS_RESET_OUT_PIPE = 0x80882528;
inline constexpr ULONG IOCTL_BUS_GET_DEVICE_ID_RECORD = 0x80882548;

inline constexpr ULONG kVersionRecordBytes = 52;
inline constexpr ULONG kInterfaceRecordBytes = 24;
inline constexpr ULONG kDeviceInformationBytes = 1040;
inline constexpr ULONG kDeviceIdentityBytes = 16;
inline constexpr ULONG kRegistryReadBytes = 260;
inline constexpr ULONG kRegistryNameUnits = 128;

void BusEnumDeviceEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                     std::size_t inputLength, ULONG code);

}  // namespace fsimbus
