// Where a utility object belongs: its parent (given, or the driver whose code
// creates it), the device above it, the driver at the root, and the pool tag
// the driver uses when it names none.
#pragma once

#include <string>

#include "platform/wdf/types.h"

namespace wdf {

class Device;
class Driver;

// The framework driver whose code the calling thread runs. Driver code runs
// charged to its driver's pool owner or to one of its devices' (DriverEntry,
// dispatch routines, deferred routines, work items), so the driver is the
// root of the calling thread's pool owner. Null outside driver code (a
// test's own thread, a thread of the machine).
Driver* callingDriver();

// The parent of an object a driver creates: the attributes' ParentObject,
// else the calling driver. Neither is a verifier finding naming `call`.
Object* parentFor(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call);

// `object` itself or its nearest ancestor that is a device; null if none.
Device* deviceOf(Object* object);
// The driver at the root of `object`'s tree; null if none.
Driver* driverOf(Object* object);

// The tag of a driver's allocations that name none: the driver's
// DriverPoolTag when it set one, else kFrameworkDefaultTag.
inline constexpr ULONG kFrameworkDefaultTag = MakeTag("WdfM");
ULONG defaultPoolTag(Driver* driver);

// "device 'X' of driver 'Y'" for verifier messages; "no device" when null.
std::string describeDevice(Device* device);

}  // namespace wdf
