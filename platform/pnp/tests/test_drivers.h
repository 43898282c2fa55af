// Small WDM drivers for the PnP manager's tests: one generic driver that
// serves as function driver or filter under any service name (it attaches in
// AddDevice, records every PnP and power IRP it sees, and passes them down),
// and a bus driver ("tbus") whose function device reports child PDOs that the
// test adds and removes. What each service does differently is set in its
// Behaviour; what the drivers saw is in the shared log, in order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pnp/pnp_types.h"

namespace pt {

struct Behaviour {
    NTSTATUS startStatus = STATUS_SUCCESS;        // a failure completes START without passing it down
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;  // likewise for QUERY_REMOVE
    NTSTATUS queryStopStatus = STATUS_SUCCESS;    // and QUERY_STOP
    bool pendStart = false;                       // START finishes later, on the system work queue
    bool keepDeviceOnRemove = false;              // a broken driver: stays attached after REMOVE
    const GUID* interfaceClass = nullptr;         // registered in AddDevice, enabled once started
};

// Entries like "tfunc AddDevice", "tupper START", "tlower POWER S3", "tfunc unload".
void record(std::string entry);
std::vector<std::string> takeLog();
// The entries of `log` that start with `prefix` (a service name, "notify").
std::vector<std::string> only(const std::vector<std::string>& log, const std::string& prefix);

Behaviour& behaviour(const std::string& service);
void reset();

NTSTATUS genericDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS busDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The bus driver's children: add one (a new PDO, reported once the test
// invalidates the bus's relations) or take one away. The bus has room for
// four; `index` is the child's address. A child reports "TBUS\CHILD", or
// "TBUS\OTHER" (which the tests bind to nothing) with RawDeviceOK as `raw`
// says.
enum class ChildId { Child, Other };
PDEVICE_OBJECT busAddChild(ULONG index, ChildId id = ChildId::Child, bool raw = false);
void busRemoveChild(ULONG index);
// The PDO the bus driver's function device sits on, for IoInvalidateDeviceRelations.
PDEVICE_OBJECT busPdo();

}  // namespace pt
