/*
 * Keeps the machine's I/O registries (drivers by service name, device objects, live IRPs and
 * symbolic links) behind one mutex, and implements the platform calls that create, stack and
 * delete device objects. A driver is registered before its entry runs, so a failing entry is
 * undone through the normal unload path. Attaching takes a reference on the lower device and
 * detaching drops it, so a deleted device stays in memory while something is attached above it.
 * Counters set by the failure-injection calls make IRP allocations and MDL mappings fail on
 * demand, and the destructor frees whatever is still registered.
 */
#include "platform/kernel/io_manager.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/kernel/event_log.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"

namespace km {

IoManager::IoManager(World& world) : world_(world) {}

// Deletes straight from the registries with no reference counting, so objects still referenced or
// attached go too.
IoManager::~IoManager() {
    // The machine is going away: release what drivers left without more
    // checks (those ran when the machine shut down, or the machine failed).
    for (PIRP irp : irps_) delete irp;
    for (PDEVICE_OBJECT device : devices_) {
        ::operator delete(device->DeviceExtension);
        delete device;
    }
    for (auto& [name, driver] : drivers_) delete driver;
}

// Every platform call reaches the current world's I/O manager through this.
IoManager& ioManager() { return world().io(); }

NTSTATUS IoManager::loadDriver(const std::string& service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* out) {
    verifier::requirePassive("loading a driver");
    {
        std::lock_guard lk(mutex_);
        // A second load under a service name already present is refused before anything is
        // created.
        if (drivers_.count(service) != 0) return STATUS_OBJECT_NAME_COLLISION;
    }
    auto* driver = new DRIVER_OBJECT();
    driver->nameText = core::toUtf16("\\Driver\\" + service);
    // UNICODE_STRING lengths are in bytes, two per UTF-16 unit: "\Driver\beep" has 12 units,
    // giving 24.
    driver->DriverName = UNICODE_STRING{USHORT(driver->nameText.size() * 2), USHORT(driver->nameText.size() * 2),
                                        driver->nameText.data()};
    driver->serviceKeyText =
        core::toUtf16("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service);
    driver->extension.DriverObject = driver;
    driver->extension.ServiceKeyName = UNICODE_STRING{
        USHORT(service.size() * 2), USHORT(service.size() * 2), nullptr};  // filled below
    driver->DriverExtension = &driver->extension;
    // Allocations made while the entry or the unload routine runs are charged to this owner;
    // unloadDriver checks it for leaks and retires it.
    driver->poolOwner = &world_.pool().createOwner(fmt::format("driver '{}'", service));
    world_.eventLog().registerSource(driver, service, service);
    {
        std::lock_guard lk(mutex_);
        // Registered before the entry runs, so unloadDriver can find and erase it when the entry
        // fails.
        drivers_[service] = driver;
    }
    // The service name inside the registry path.
    std::size_t nameStart = driver->serviceKeyText.size() - service.size();
    driver->extension.ServiceKeyName.Buffer = driver->serviceKeyText.data() + nameStart;

    UNICODE_STRING registryPath{USHORT(driver->serviceKeyText.size() * 2),
                                USHORT(driver->serviceKeyText.size() * 2), driver->serviceKeyText.data()};
    NTSTATUS status;
    {
        PoolOwnerScope scope(*driver->poolOwner);
        status = entry(driver, &registryPath);
    }
    if (!NT_SUCCESS(status)) {
        // A driver whose entry fails is unloaded without its unload routine.
        driver->DriverUnload = nullptr;
        unloadDriver(driver);
        return status;
    }
    if (out != nullptr) *out = driver;
    return STATUS_SUCCESS;
}

void IoManager::unloadDriver(PDRIVER_OBJECT driver) {
    verifier::requirePassive("unloading a driver");
    if (driver->DriverUnload != nullptr) {
        PoolOwnerScope scope(*driver->poolOwner);
        driver->DriverUnload(driver);
    }
    // The service name is read back from the driver itself, giving the key it was stored under.
    std::string service = core::toUtf8(core::view(driver->extension.ServiceKeyName));
    // The checks first: a driver that fails them stays known to the I/O
    // manager, which frees it with the machine.
    if (driver->DeviceObject != nullptr) {
        verifier::fail(fmt::format("driver '{}' unloaded with device {} still present", service,
                                   core::toUtf8(driver->DeviceObject->name)));
    }
    world_.pool().verifyNoLeaks(*driver->poolOwner, "was unloaded");
    {
        std::lock_guard lk(mutex_);
        drivers_.erase(service);
    }
    world_.eventLog().unregisterSource(driver);
    world_.pool().retireOwner(*driver->poolOwner);
    // From here the object lives only as long as its remaining references.
    driver->dereference();
}

PDRIVER_OBJECT IoManager::findDriver(const std::string& service) {
    std::lock_guard lk(mutex_);
    auto it = drivers_.find(service);
    return it == drivers_.end() ? nullptr : it->second;
}

PDEVICE_OBJECT IoManager::findDevice(std::u16string_view name) {
    std::lock_guard lk(mutex_);
    for (PDEVICE_OBJECT device : devices_) {
        // Unnamed devices never match, and names compare ignoring case: "\Device\Beep" finds
        // "\DEVICE\BEEP".
        if (!device->name.empty() && core::equalsIgnoreCase(device->name, name)) return device;
    }
    return nullptr;
}

NTSTATUS IoManager::createSymbolicLink(std::u16string_view link, std::u16string_view target) {
    if (link.empty() || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard lk(mutex_);
    // Links are keyed in upper case, so a link differing only in case from an existing one is a
    // collision; the target is kept as given.
    auto [it, inserted] = links_.emplace(core::toUpper(link), std::u16string(target));
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoManager::deleteSymbolicLink(std::u16string_view link) {
    std::lock_guard lk(mutex_);
    return links_.erase(core::toUpper(link)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT IoManager::resolve(std::u16string_view name) {
    // A device name wins over a link with the same spelling.
    if (PDEVICE_OBJECT device = findDevice(name)) return device;
    std::u16string target;
    {
        std::lock_guard lk(mutex_);
        // A link the name starts with, followed by nothing or a backslash.
        std::u16string upper = core::toUpper(name);
        for (const auto& [link, linkTarget] : links_) {
            if (upper.compare(0, link.size(), link) == 0 &&
                (upper.size() == link.size() || upper[link.size()] == u'\\')) {
                target = linkTarget;
            }
        }
    }
    // The target is looked up as a whole device name; the remainder after the link plays no part.
    return target.empty() ? nullptr : findDevice(target);
}

void IoManager::handleOpened(PDEVICE_OBJECT device) { InterlockedIncrement(&device->openHandles); }

void IoManager::handleClosed(PDEVICE_OBJECT device) {
    // Only the decrement that reaches zero goes on to the hook.
    if (InterlockedDecrement(&device->openHandles) != 0) return;
    std::function<void(PDEVICE_OBJECT)> hook;
    {
        std::lock_guard lk(mutex_);
        // The hook is copied under the lock and called outside it, so it can call back into the
        // I/O manager without blocking on the same mutex.
        hook = lastHandleClosed_;
    }
    if (hook) hook(device);
}

void IoManager::setLastHandleClosedHook(std::function<void(PDEVICE_OBJECT)> hook) {
    std::lock_guard lk(mutex_);
    lastHandleClosed_ = std::move(hook);
}

void IoManager::trackIrp(PIRP irp) {
    std::lock_guard lk(mutex_);
    // allocateIrp adds every IRP here and IoFreeIrp removes it. requireLiveIrp tests membership,
    // and the destructor frees whatever is left.
    irps_.insert(irp);
}

void IoManager::untrackIrp(PIRP irp) {
    std::lock_guard lk(mutex_);
    irps_.erase(irp);
}

bool IoManager::isLiveIrp(PIRP irp) {
    std::lock_guard lk(mutex_);
    return irps_.count(irp) != 0;
}

std::size_t IoManager::liveIrps() {
    std::lock_guard lk(mutex_);
    return irps_.size();
}

std::vector<std::string> IoManager::describeLiveIrps() {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (PIRP irp : irps_) {
        // An IRP that is neither in flight nor completed is reported as held by its sender.
        out.push_back(fmt::format("IRP {} ({} stack locations, {})", static_cast<const void*>(irp),
                                  int(irp->StackCount),
                                  irp->state == IRP::State::InFlight ? "in flight"
                                  : irp->state == IRP::State::Completed ? "completed"
                                                                        : "held by its sender"));
    }
    return out;
}

void IoManager::registerDevice(PDEVICE_OBJECT device) {
    std::lock_guard lk(mutex_);
    devices_.insert(device);
}

void IoManager::unregisterDevice(PDEVICE_OBJECT device) {
    std::lock_guard lk(mutex_);
    devices_.erase(device);
}

void IoManager::failMdlMappings(int count) {
    std::lock_guard lk(mutex_);
    // Sets the remaining count rather than adding to it; zero or a negative count turns the rule
    // off.
    mdlMappingFailures_ = count;
}

void IoManager::failIrpAllocations(int count) {
    std::lock_guard lk(mutex_);
    irpAllocationFailures_ = count;
}

void IoManager::failNthIrpAllocation(std::uint64_t n) {
    std::lock_guard lk(mutex_);
    irpAllocationCountdown_ = n;
}

bool IoManager::takeIrpAllocationFailure() {
    std::lock_guard lk(mutex_);
    ++irpAllocationsAsked_;
    // The n-th rule is checked first and counts down only to zero. After failNthIrpAllocation(3),
    // the first two calls fall through to the count rule, and the third fails and leaves the
    // countdown at 0, which switches the rule off. The count rule fails calls while its counter is
    // positive.
    if (irpAllocationCountdown_ != 0 && --irpAllocationCountdown_ == 0) return true;
    if (irpAllocationFailures_ <= 0) return false;
    --irpAllocationFailures_;
    return true;
}

std::uint64_t IoManager::irpAllocationsAsked() {
    std::lock_guard lk(mutex_);
    return irpAllocationsAsked_;
}

bool IoManager::takeMdlMappingFailure() {
    std::lock_guard lk(mutex_);
    if (mdlMappingFailures_ <= 0) return false;
    --mdlMappingFailures_;
    return true;
}

std::u16string IoManager::nextAutomaticName() {
    std::lock_guard lk(mutex_);
    // The counter is bumped before formatting, so the first name is "\Device\00000001": eight
    // upper-case hex digits.
    return core::toUtf16(fmt::format("\\Device\\{:08X}", ++autoNameCounter_));
}

}  // namespace km

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    km::verifier::requirePassive("IoCreateDevice");
    if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    km::IoManager& io = km::ioManager();
    std::u16string name;
    // An explicit name is checked for collision, and an automatic one comes from the counter; with
    // neither, the device stays unnamed.
    if (DeviceName != nullptr) {
        name = std::u16string(core::view(*DeviceName));
        if (io.findDevice(name) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    } else if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        name = io.nextAutomaticName();
    }
    auto* device = new DEVICE_OBJECT();
    device->DriverObject = DriverObject;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    // New devices start with DO_DEVICE_INITIALIZING set and a stack size of 1, which
    // IoAttachDeviceToDeviceStack raises when the device goes on top of another.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->StackSize = 1;
    device->name = name;
    if (DeviceExtensionSize > 0) {
        device->DeviceExtension = ::operator new(DeviceExtensionSize);
        // The extension is zeroed; it is freed by IoDeleteDevice or with the machine.
        std::memset(device->DeviceExtension, 0, DeviceExtensionSize);
    }
    // An unnamed device is labelled by its address in pool and event-log messages.
    std::string label = name.empty() ? fmt::format("{}", static_cast<const void*>(device)) : core::toUtf8(name);
    // The device's owner is a child of its driver's, so allocations made while the device's
    // dispatch routines run are counted against the device and checked when it is deleted.
    device->poolOwner = &io.world().pool().createOwner(fmt::format("device '{}'", label), DriverObject->poolOwner);
    std::string service = core::toUtf8(core::view(DriverObject->extension.ServiceKeyName));
    io.world().eventLog().registerSource(device, label, service);
    // Newest first, as the platform keeps the driver's list.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    io.registerDevice(device);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// A device may be deleted while another is still attached to it (a bus
// driver deletes its physical device object when the removal passes down,
// before the function driver above has detached): the attached device holds a
// reference, so the object stays in memory, marked delete-pending, until
// IoDetachDevice lets go of it.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    km::verifier::requirePassive("IoDeleteDevice");
    km::IoManager& io = km::ioManager();
    // deletePending marks a device that is deleted but still in memory, so it also serves as the
    // second-deletion check.
    if (DeviceObject == nullptr || DeviceObject->deletePending) {
        km::verifier::fail(fmt::format("IoDeleteDevice given {} a second time or null",
                                       static_cast<const void*>(DeviceObject)));
    }
    if (DeviceObject->queuedWorkItems != 0) {
        km::verifier::fail(fmt::format("IoDeleteDevice of {} with {} work item(s) still queued",
                                       static_cast<const void*>(DeviceObject), DeviceObject->queuedWorkItems));
    }
    // The leak check first: a device that fails it stays known to the I/O
    // manager, which frees it with the machine.
    io.world().pool().verifyNoLeaks(*DeviceObject->poolOwner, "was deleted");
    DeviceObject->deletePending = true;
    // Unlink from the driver's list.
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != DeviceObject) link = &(*link)->NextDevice;
    if (*link == DeviceObject) *link = DeviceObject->NextDevice;
    DeviceObject->NextDevice = nullptr;
    io.unregisterDevice(DeviceObject);
    io.world().eventLog().unregisterSource(DeviceObject);
    io.world().pool().retireOwner(*DeviceObject->poolOwner);
    ::operator delete(DeviceObject->DeviceExtension);
    DeviceObject->DeviceExtension = nullptr;
    // Drops the creation reference; the memory goes only once any device attached above has
    // detached too.
    DeviceObject->dereference();
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    km::verifier::requirePassive("IoAttachDeviceToDeviceStack");
    if (SourceDevice == nullptr || TargetDevice == nullptr) return nullptr;
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // A delete-pending top takes no new device, and the caller gets null.
    if (top->deletePending) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->lowerDevice = top;
    // Each device up the stack needs one more location: bottom 1, first filter 2. An IRP sized for
    // the top device therefore has a location for every driver below it.
    SourceDevice->StackSize = CHAR(top->StackSize + 1);
    // The reference taken for the attachment is released by IoDetachDevice.
    top->reference();
    // An unnamed device's events name the device it serves: the stack's
    // named bottom device, as the event viewer shows them.
    PDEVICE_OBJECT bottom = top;
    while (bottom->lowerDevice != nullptr) bottom = bottom->lowerDevice;
    if (SourceDevice->name.empty() && !bottom->name.empty() && SourceDevice->DriverObject != nullptr) {
        km::ioManager().world().eventLog().registerSource(
            SourceDevice, core::toUtf8(bottom->name),
            core::toUtf8(core::view(SourceDevice->DriverObject->extension.ServiceKeyName)));
    }
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    km::verifier::requirePassive("IoDetachDevice");
    // TargetDevice is the lower device, the one IoAttachDeviceToDeviceStack returned, and its one
    // attached device is unhooked.
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == nullptr) {
        km::verifier::fail(fmt::format("IoDetachDevice of {}, which has nothing attached",
                                       static_cast<const void*>(TargetDevice)));
    }
    upper->lowerDevice = nullptr;
    TargetDevice->AttachedDevice = nullptr;
    // This may be the last reference to a device already deleted, which then releases it.
    TargetDevice->dereference();
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    km::verifier::requirePassive("IoCreateSymbolicLink");
    if (SymbolicLinkName == nullptr || DeviceName == nullptr) return STATUS_INVALID_PARAMETER;
    return km::ioManager().createSymbolicLink(core::view(*SymbolicLinkName), core::view(*DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    km::verifier::requirePassive("IoDeleteSymbolicLink");
    if (SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    return km::ioManager().deleteSymbolicLink(core::view(*SymbolicLinkName));
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->reference();
    return top;
}
