// Who may open a device: the security descriptor a driver gives its device
// object, in the text form drivers write (SDDL), checked when a caller opens
// it. The stand-in reads the part drivers use: a DACL ("D:", optionally
// protected "P") of allow entries "(A;;rights;;;SID)", rights as GA, GR, GW,
// GX (or a hexadecimal mask) and the well-known SIDs by their two letters
// (SY the system, BA administrators, WD everyone, RC restricted code).
#pragma once

#include <span>
#include <string_view>

#include "platform/core/ntstatus.h"
#include "platform/kernel/access_mask.h"

namespace km {

// The file rights the descriptor allows a caller in `groups` (generic
// rights mapped to the file rights). STATUS_INVALID_SECURITY_DESCR for text
// outside that form.
NTSTATUS SddlAllowedAccess(std::u16string_view sddl, std::span<const std::u16string_view> groups,
                           ACCESS_MASK* allowed);

// The generic rights of a mask as the file rights they stand for.
ACCESS_MASK MapGenericFileRights(ACCESS_MASK mask);

}  // namespace km
