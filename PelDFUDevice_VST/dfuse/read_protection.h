// The read-protection test: with the option-byte alternate setting selected
// and the pointer command aborted before it runs, a 16-byte memory read
// leaves a protected chip in dfuERROR. PASSIVE_LEVEL; no lock of its own.
#pragma once

#include "platform/wdf/device.h"

namespace peldfu {

// The delay between selecting the option-byte setting and the test.
inline constexpr ULONG kProtectionTestSettleMs = 1000;
inline constexpr ULONG kProtectionTestReadBytes = 16;

// Runs the test; `tag` (0 the extra run, 1 the regular one) only marks the
// traces. *isProtected is FALSE unless the test succeeds and finds the chip
// protected. A functional descriptor missing (or shorter than 7 bytes) or
// without both download and upload capability gives
// STATUS_INVALID_DEVICE_STATE with nothing sent. Alternate setting 0 is
// selected again on every way out once setting 1 was selected.
NTSTATUS IsST32DeviceReadProtected(WDFDEVICE device, ULONG tag, BOOLEAN* isProtected);

// The functional descriptor when it is present with at least its first 7
// bytes (attributes, detach time-out, transfer size); null otherwise.
const UCHAR* DfuFunctionalDescriptorBytes(WDFDEVICE device);

// The preparation step: clears the read-protected mode, tests (twice with
// "TestReadProtectWithFlashAlso"), sets bit 0 when a test finds protection,
// unprotects a protected chip when "ReadUnProtectIfReadProtected" asks for
// it (event "READPROTECTED: pcode:%u" first), runs DfuSetIdle and reads the
// option-byte copy when the option-byte segment has a base. The caller holds
// the device-operation mutex.
void ST32DfuPrepareReadProtection(WDFDEVICE device);

}  // namespace peldfu
