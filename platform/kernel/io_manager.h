// The I/O manager of one machine: the drivers loaded, the device objects
// they create and stack, and the life of every IRP. It charges each device's
// allocations to a pool owner of its own (a child of its driver's), checks
// for leaks when a device is deleted or a driver unloaded, and keeps the
// verifier's account of IRPs: completed once, never freed while a driver
// below still holds them, none left when the machine stops.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/irp.h"
#include "platform/kernel/spinlock.h"

namespace km {

class World;

class IoManager {
public:
    explicit IoManager(World& world);
    ~IoManager();

    // Loads a driver: creates "\Driver\<service>", its pool owner and its
    // registry path (the service's key under
    // "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services"), and calls
    // `entry` there. On failure the driver is gone
    // again (and must have left nothing behind).
    NTSTATUS loadDriver(const std::string& service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
    // Calls the driver's unload routine, then checks that it left no device
    // and no pool behind (verifier findings otherwise).
    void unloadDriver(PDRIVER_OBJECT driver);
    PDRIVER_OBJECT findDriver(const std::string& service);

    // The device object named `name` ("\Device\..."), or null.
    PDEVICE_OBJECT findDevice(std::u16string_view name);

    // Symbolic links ("\??\Name" leading to "\Device\Name"), as
    // IoCreateSymbolicLink makes them; device interfaces are links too.
    NTSTATUS createSymbolicLink(std::u16string_view link, std::u16string_view target);
    NTSTATUS deleteSymbolicLink(std::u16string_view link);
    // The device a name leads to: a device name, or a link to one, possibly
    // followed by a remainder after a backslash ("\??\Name\rest").
    PDEVICE_OBJECT resolve(std::u16string_view name);

    // Open handles: the side that opens devices counts the file objects open
    // on each (DEVICE_OBJECT::openHandles) through these, and whoever waits
    // for a device's last handle to close (the removal of a device that
    // went away) is told.
    void handleOpened(PDEVICE_OBJECT device);
    void handleClosed(PDEVICE_OBJECT device);
    void setLastHandleClosedHook(std::function<void(PDEVICE_OBJECT)> hook);

    // IRPs allocated and not yet freed, for leak reports.
    std::size_t liveIrps();
    std::vector<std::string> describeLiveIrps();

    // Failure injection: the next `count` MDL mappings fail.
    void failMdlMappings(int count);
    bool takeMdlMappingFailure();
    // Failure injection: the next `count` IRP allocations (IoAllocateIrp and
    // the builders that use it) return null.
    void failIrpAllocations(int count);
    // Fails only the n-th injectable IRP allocation from now on (n >= 1;
    // 0 clears the rule).
    void failNthIrpAllocation(std::uint64_t n);
    bool takeIrpAllocationFailure();
    // Injectable IRP allocations asked for so far, refused ones included.
    std::uint64_t irpAllocationsAsked();

    // Internal bookkeeping used by the platform calls.
    void trackIrp(PIRP irp);
    void untrackIrp(PIRP irp);
    bool isLiveIrp(PIRP irp);
    std::u16string nextAutomaticName();
    void registerDevice(PDEVICE_OBJECT device);
    void unregisterDevice(PDEVICE_OBJECT device);
    KSPIN_LOCK& cancelSpinLock() { return cancelSpinLock_; }
    World& world() { return world_; }

private:
    World& world_;
    std::mutex mutex_;
    std::map<std::string, PDRIVER_OBJECT> drivers_;
    std::set<PDEVICE_OBJECT> devices_;
    std::set<PIRP> irps_;
    std::map<std::u16string, std::u16string> links_;  // upper-case link -> target
    std::function<void(PDEVICE_OBJECT)> lastHandleClosed_;
    int mdlMappingFailures_ = 0;
    int irpAllocationFailures_ = 0;
    std::uint64_t irpAllocationCountdown_ = 0;  // 0: no n-th rule
    std::uint64_t irpAllocationsAsked_ = 0;
    ULONG autoNameCounter_ = 0;
    KSPIN_LOCK cancelSpinLock_ = 0;
};

IoManager& ioManager();

// An IRP for the system's own requests (the Plug and Play manager's), which
// the allocation failures injected for drivers do not touch.
PIRP allocateIrp(CHAR stackSize, bool injectable);

}  // namespace km

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// Deletes the device once its last reference goes (a device still attached
// above holds one); checks the device's pool for leaks now (a verifier
// finding names tag, count and bytes).
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches `SourceDevice` on top of the stack `TargetDevice` belongs to;
// returns the device it was attached to (the previous top), or null.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The top of the stack `DeviceObject` belongs to, with a reference.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
