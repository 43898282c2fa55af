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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/event.h"
#include "platform/kernel/irp.h"
#include "platform/wdf/callbacks.h"
#include "platform/wdf/object.h"
#include "platform/wdf/query_interface.h"

struct WDF_CHILD_LIST_CONFIG;
struct WDF_POWER_POLICY_EVENT_CALLBACKS;
struct WDF_DEVICE_POWER_CAPABILITIES;
struct PNP_BUS_INFORMATION;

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
class ChildList;
class PowerPolicy;
struct PdoSettings;
struct WdmIrpPreprocess;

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
    // A bus driver's device: the configuration of its default child list.
    std::shared_ptr<WDF_CHILD_LIST_CONFIG> childListConfig;
    // A child device (pdo.h): its identity and parent. `pdo` is then the
    // child's own device object once it is created.
    std::shared_ptr<PdoSettings> pdoSettings;
    // Allocated by WdfPdoInitAllocate: the framework frees it at creation,
    // the driver with WdfDeviceInitFree when it made no device of it.
    bool allocatedForStaticChild = false;
    // The security descriptor of the device object (SDDL), when assigned.
    std::u16string sddl;
    // The power policy's callbacks (power_policy.h) and whether the driver
    // owns the policy (WdfUseDefault: a function driver does, a filter not).
    std::shared_ptr<WDF_POWER_POLICY_EVENT_CALLBACKS> powerPolicyCallbacks;
    WDF_TRI_STATE powerPolicyOwner = WdfUseDefault;
    // The driver's WDM pre-processing callbacks (wdm_preprocess.h), if any.
    std::shared_ptr<WdmIrpPreprocess> wdmPreprocess;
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
    // A child device the framework is the bus of: one a child list made, or
    // a static child its parent added itself.
    bool isPdo() const { return init_.pdoSettings != nullptr; }
    Device* parentDevice() const;
    bool mayForwardToParent() const;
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

    // Bus drivers (child_list.cpp, pdo.cpp): the default child list, made
    // with the device when its init configured one; what a child answers.
    ChildList* childList() const { return childList_; }
    void setChildList(ChildList* list) { childList_ = list; }
    void setPowerCapabilities(const WDF_DEVICE_POWER_CAPABILITIES& capabilities);
    void setBusInformationForChildren(const PNP_BUS_INFORMATION& information);
    // A child its bus reported missing: removal deletes it (markReportedMissing),
    // and the list deletes it once removed with nothing attached (deletable).
    void markReportedMissing();
    bool deletable() const;
    // The parent's removal takes the children still there with it.
    void removeAsChild();
    // Interfaces answered to IRP_MN_QUERY_INTERFACE (query_interface.*).
    void addExportedInterface(ExportedInterface entry);

    // The power policy (power_policy.h): made when the driver first assigns
    // idle or wake settings; null for a device whose driver never does.
    PowerPolicy* powerPolicy() const { return powerPolicy_.load(); }
    PowerPolicy* makePowerPolicy();
    bool powerPolicyOwner() const;
    // No power-managed queue holds or has delivered a request.
    bool powerManagedQueuesIdle();
    // For tests: a stack below that cannot suspend selectively (idle with
    // USB selective suspend is then refused).
    void setSelectiveSuspendSupported(bool supported) { selectiveSuspend_ = supported; }
    bool selectiveSuspendSupported() const { return selectiveSuspend_.load(); }

    // Finishes a request the framework built for an IRP: completes the IRP.
    static NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

protected:
    void teardown() override;

private:
    NTSTATUS start();
    // The bus relations: the list of the drivers above, the child list's
    // children and the static children.
    NTSTATUS answerBusRelations(PIRP irp);
    // Leaves the working state: suspend, power-managed queues drained, D0
    // exit with `target`, and release unless only sleeping.
    void leaveWorkingState(WDF_POWER_DEVICE_STATE target, bool release);
    NTSTATUS enterD0(WDF_POWER_DEVICE_STATE previous);
    void remove();
    Queue* queueFor(UCHAR majorFunction);
    // A child's own answers to Plug and Play and power IRPs (pdo.cpp).
    NTSTATUS dispatchPdoPnp(PIRP irp);
    NTSTATUS dispatchPdoPower(PIRP irp);
    void answerPdoCapabilities(DEVICE_CAPABILITIES& answer);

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
    ChildList* childList_ = nullptr;
    // A child's state as its bus sees it (under capabilitiesMutex_).
    std::shared_ptr<WDF_DEVICE_POWER_CAPABILITIES> powerCapabilities_;
    std::shared_ptr<PNP_BUS_INFORMATION> busInformationForChildren_;
    std::shared_ptr<PowerPolicy> powerPolicyOwned_;
    std::atomic<PowerPolicy*> powerPolicy_{nullptr};
    std::atomic<bool> selectiveSuspend_{true};
    std::atomic<bool> reportedMissing_{false};
    std::atomic<bool> removedAsChild_{false};
    std::mutex exportedMutex_;
    std::vector<ExportedInterface> exported_;
};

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
