// Framework devices. WdfDeviceCreate makes the WDM device object, stacks it
// on the physical device object and from then on the framework answers the
// Plug and Play and power IRPs for the driver, calling its callbacks in the
// framework's order:
//   start:    prepare hardware, D0 entry, (queues run), self-managed I/O
//             init (first start) or restart
//   stop, sleep, surprise removal, removal:
//             self-managed I/O suspend, (power-managed queues stop, and the
//             requests they delivered finish), D0 exit, release hardware
//             (not when only sleeping)
//   removal:  then self-managed I/O flush and cleanup, the queues purged,
//             the device deleted (children first, then its own cleanup)
// Release hardware also follows a failed prepare hardware.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/event.h"
#include "platform/kernel/irp.h"
#include "platform/wdf/callbacks.h"
#include "platform/wdf/object.h"

// The Plug and Play capabilities a driver sets on its device: each one it
// does not leave at WdfUseDefault replaces what the bus reported when the
// stack is asked for its capabilities.
struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
using PWDF_DEVICE_PNP_CAPABILITIES = WDF_DEVICE_PNP_CAPABILITIES*;

inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES caps) {
    *caps = WDF_DEVICE_PNP_CAPABILITIES{};
    caps->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
    for (WDF_TRI_STATE* state : {&caps->LockSupported, &caps->EjectSupported, &caps->Removable, &caps->DockDevice,
                                 &caps->UniqueID, &caps->SilentInstall, &caps->SurpriseRemovalOK,
                                 &caps->HardwareDisabled, &caps->NoDisplayInUI}) {
        *state = WdfUseDefault;
    }
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
}

namespace wdf {

class Driver;

// What EvtDriverDeviceAdd fills in before WdfDeviceCreate.
struct DeviceInit {
    Driver* driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower{};
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool hasFileAttributes = false;
    PFN_WDF_IO_IN_CALLER_CONTEXT inCallerContext = nullptr;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    bool filter = false;
    ULONG deviceType = 0x22;
    ULONG characteristics = 0;
    bool exclusive = false;
    // A child device's init (WdfPdoInitAllocate): its parent, and what the
    // framework answers for it as its bus.
    Device* parentDevice = nullptr;
    struct ChildIdentity {
        std::u16string deviceId;
        std::vector<std::u16string> hardwareIds;
        std::u16string instanceId;
        std::u16string description;
        std::u16string location;
        bool raw = false;  // runs without a function driver
        GUID rawClass{};
        bool forwardToParent = false;
    } child;
    // The security descriptor of the device object (SDDL), when assigned.
    std::u16string sddl;
    // Set by WdfDeviceCreate, which takes the init over.
    bool consumed = false;
    class Device* created = nullptr;
};

class Device : public Object {
public:
    enum class Stage { Added, Started, Stopped, SurpriseRemoved, Removed, Failed };

    Device(Driver* driver, const DeviceInit& init, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower,
           const WDF_OBJECT_ATTRIBUTES* attributes);

    PDEVICE_OBJECT wdm() const { return fdo_; }
    PDEVICE_OBJECT lower() const { return lower_; }
    PDEVICE_OBJECT pdo() const { return pdo_; }
    Driver* driver() const { return driver_; }
    bool isFilter() const { return init_.filter; }
    // A child device the framework is the bus of (a static child).
    bool isChild() const { return init_.parentDevice != nullptr; }
    Device* parentDevice() const { return init_.parentDevice; }
    bool mayForwardToParent() const { return init_.child.forwardToParent; }
    const std::u16string& sddl() const { return init_.sddl; }

    // Static children, reported in the device's bus relations until deleted.
    NTSTATUS addStaticChild(Device* child);
    void forgetStaticChild(Device* child);
    std::vector<Device*> staticChildren();
    bool inD0() const { return inD0_.load(); }
    Stage stage() const { return stage_; }
    km::PoolOwner* poolOwner() const override;
    const DeviceInit& init() const { return init_; }

    // The framework device of a WDM device object it made (null otherwise).
    static Device* of(PDEVICE_OBJECT wdm);

    // IRP entry points (the driver object's dispatch table leads here).
    NTSTATUS dispatchPnp(PIRP irp);
    NTSTATUS dispatchPower(PIRP irp);
    NTSTATUS dispatchCreate(PIRP irp);
    NTSTATUS dispatchCleanupClose(PIRP irp);
    NTSTATUS dispatchIo(PIRP irp);

    // Puts a request into the queue for its type (after the in-caller-context
    // callback, or for WdfDeviceEnqueueRequest).
    NTSTATUS enqueue(Request* request);
    // Keeps the last completed requests in memory (each holds a reference)
    // so that a driver completing one again meets the verifier.
    void retire(Request* request);
    // A create request finished: a failed create forgets its file object.
    void createFinished(FileObject* file, NTSTATUS status);

    // Device interfaces: registered at creation, enabled once the device has
    // started and disabled when it stops or goes away.
    NTSTATUS addInterface(const GUID& guid, PCUNICODE_STRING reference);
    NTSTATUS setInterfaceState(const GUID& guid, bool enabled);

    // The target of the next-lower device, made on first use.
    IoTarget* defaultTarget();

    // The driver's Plug and Play capabilities, applied to the answer of
    // IRP_MN_QUERY_CAPABILITIES on its way up.
    void setPnpCapabilities(const WDF_DEVICE_PNP_CAPABILITIES& capabilities);

    // Queues: the default queue and the per-type ones (set by the queues).
    void addQueue(Queue* queue);
    void removeQueue(Queue* queue);
    void setDefaultQueue(Queue* queue) { defaultQueue_ = queue; }
    NTSTATUS setDispatchQueue(UCHAR majorFunction, Queue* queue);

    // Forwards the IRP to the lower device and waits for it to come back;
    // the caller then owns it again.
    NTSTATUS forwardAndWait(PIRP irp);
    // Passes the IRP on without waiting.
    NTSTATUS passDown(PIRP irp);

    // Finishes a request the framework built for an IRP: completes the IRP.
    static NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

protected:
    void teardown() override;

private:
    NTSTATUS start();
    NTSTATUS dispatchChildPnp(PIRP irp);
    NTSTATUS dispatchChildPower(PIRP irp);
    NTSTATUS answerBusRelations(PIRP irp);
    // Leaves the working state: suspend, power-managed queues drained, D0
    // exit with `target`, and release unless only sleeping.
    void leaveWorkingState(WDF_POWER_DEVICE_STATE target, bool release);
    NTSTATUS enterD0(WDF_POWER_DEVICE_STATE previous);
    void remove();
    Queue* queueFor(UCHAR majorFunction);

    Driver* driver_;
    DeviceInit init_;
    PDEVICE_OBJECT fdo_;
    PDEVICE_OBJECT lower_;
    PDEVICE_OBJECT pdo_;
    Stage stage_ = Stage::Added;
    // Read by queues on any thread (a file's clean-up retrieving requests)
    // while Plug and Play leaves D0.
    std::atomic<bool> inD0_{false};
    bool hardwarePrepared_ = false;
    bool selfManagedIoStarted_ = false;
    std::vector<Queue*> queues_;
    std::mutex retiredMutex_;
    std::deque<Request*> retired_;
    Queue* defaultQueue_ = nullptr;
    IoTarget* defaultTarget_ = nullptr;
    struct Interface {
        GUID guid;
        std::u16string link;
        bool enabled = false;
    };
    std::vector<Interface> interfaces_;
    void enableInterfaces(bool enabled);
    Queue* dispatchQueues_[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    std::mutex capabilitiesMutex_;
    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities_ = [] {
        WDF_DEVICE_PNP_CAPABILITIES caps;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
        return caps;
    }();
    void applyPnpCapabilities(DEVICE_CAPABILITIES& capabilities);
    std::mutex childrenMutex_;
    std::vector<Device*> staticChildren_;
};

// WdfDeviceCreate for an init of WdfPdoInitAllocate (pdo.cpp).
NTSTATUS createChildDevice(DeviceInit** init, WDF_OBJECT_ATTRIBUTES* attributes, Device** device);

}  // namespace wdf

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
void WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                               PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext);
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType);
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
void WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit);
void WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device);
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device);
PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit);
NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString);
void WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                      PCUNICODE_STRING ReferenceString, BOOLEAN IsInterfaceEnabled);
