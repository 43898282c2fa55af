// Writing serial numbers into the devices that report none (feature report
// 0xF2): a new random serial, read back to check the device kept it, or the
// invalid serial; and the policy the raw child's preparation applies with
// them. PASSIVE_LEVEL: the operations wait (10 ms between draws, 300 ms
// after each write) and send synchronously.
#pragma once

#include "PelHidUsbDeviceLower/device/filter_context.h"

namespace pelhid {

inline constexpr UCHAR kSerialReportId = 0xF2;
inline constexpr USHORT kSerialReportValue = 0x03F2;
inline constexpr ULONG kSerialAttempts = 5;
inline constexpr ULONG kSerialDraws = 10;
inline constexpr ULONG kSerialDrawWaitMs = 10;
inline constexpr ULONG kSerialWriteSettleMs = 300;
inline constexpr ULONG kSerialTransferTimeoutMs = 500;
inline constexpr UCHAR kDefaultSerialIdByte = 0x80;
// The write report's fields end at byte 12, the read-back's serial at 16.
inline constexpr ULONG kSerialReportMinimum = 17;

using SerialRandomSource = ULONG (*)(PULONG seed);
// The generator's draws come from RtlRandomEx unless a test sets another
// source (null: back to RtlRandomEx).
void SetSerialRandomSource(SerialRandomSource source);

// Up to five attempts: two draws (neither 0 nor all ones), the write report,
// 300 ms, the read-back. On success *serial and *idByte take what the device
// reports; after five failures the last status, and they are unchanged.
// `buffer` must hold at least 17 bytes; min(length, record's report size)
// bytes are transferred.
NTSTATUS GenerateNewULONGLONGSerialNumberForF2FeatureDevice(PDEVICE_EXTENSION extension, UCHAR* buffer,
                                                           ULONG length, ULONG64* serial, UCHAR* idByte);
// One attempt with the invalid serial (all ones); *serial := all ones when
// the device reports it back.
NTSTATUS SetSerialToInvalidForF2FeatureDevice(PDEVICE_EXTENSION extension, UCHAR* buffer, ULONG length,
                                              ULONG64* serial);

// The serial-number policy for the serial `serial` (with its ID byte) a
// device's identification report gave: reset to invalid when the registry
// asks, then (unless `resetOnly` or the registry forbids it) a new random
// serial in place of 0 or all ones (a failed generation leaves all ones).
// Writes the device-ID record (type 1), the serial fields and the record's
// serial; never fails.
void ApplySerialPolicy(PDEVICE_EXTENSION extension, UCHAR* buffer, ULONG length, ULONG64 serial, UCHAR idByte,
                       bool resetOnly);

}  // namespace pelhid
