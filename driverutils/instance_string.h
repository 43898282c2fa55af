// The device's instance string: the part of its instance ID that names the
// physical device, taken from the full name of its hardware key
// ("...\Enum\<bus>\<device ID>\<instance ID>\Device Parameters"). Strings
// come back in non-paged pool (tag "iinf") with their buffer size, and the
// caller frees them with FreeInstanceString.
#pragma once

#include <optional>
#include <string_view>

#include "driverutils/device_context.h"
#include "platform/pnp/pnp_types.h"

namespace driverutils {

inline constexpr ULONG kInstanceStringTag = MakeTag("iinf");

// The full object name of an open key ("\REGISTRY\MACHINE\..."); nothing
// when it cannot be had.
std::optional<std::u16string> KeyFullName(HANDLE key);

// The instance string within a hardware key's full name: the instance ID
// without its last two "&"-separated parts, or (`wholeLastSegment`) the
// whole instance ID. An instance ID with fewer than two "&" (the device's
// serial number, for one) is taken whole rather than cut into the device ID.
// Null when the name has no instance ID between backslashes.
std::optional<std::u16string> InstanceStringFromKeyName(std::u16string_view keyName, bool wholeLastSegment);

// The instance string of the device whose PDO is `physicalDevice`; null
// when there is none. *byteSize receives the buffer's size (2 × characters
// + 8), 0 with null.
PWSTR kx7utils_QueryInstanceString(PDEVICE_OBJECT physicalDevice, PULONG byteSize);
// The other drivers' form: when the stored device descriptor names a
// serial-number string and the driver's options say so, the whole instance ID.
PWSTR QueryInstanceString(WDFDEVICE device, PDEVICE_OBJECT physicalDevice, PULONG byteSize);

// A zero-filled pool copy (2 × characters + 8 bytes) of a NUL-terminated
// string; null for null input or no memory, with *byteSize 0.
PWSTR AllocateInstanceStringCopy(PCWSTR string, PULONG byteSize);
void FreeInstanceString(PWSTR string);

// STATUS_SUCCESS when `pattern` occurs in `string` (exact UTF-16 units; an
// empty pattern matches), else STATUS_UNSUCCESSFUL.
NTSTATUS ParseSubString(PCWSTR string, PCWSTR pattern);

// A device property as a NUL-terminated string in pool (tag "loci", size +
// 4 bytes, zeroed) into *buffer; on failure *buffer is null. The caller frees
// it with ExFreePoolWithTag.
inline constexpr ULONG kDevicePropertyTag = MakeTag("loci");
NTSTATUS GetDeviceObjectPropertyWchar(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property,
                                      PWSTR* buffer);

}  // namespace driverutils
