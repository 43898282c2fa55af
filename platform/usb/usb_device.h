// One device on the emulated bus, as the USB stack sees it: the bus side of
// its port (HostPort, given to the device model) and the behaviour of its
// PDO on the machine's root bus, which takes the USB stack's requests:
//  - IOCTL_INTERNAL_USB_SUBMIT_URB: URBs become usb::Transfers handed to the
//    model; the IRP is pended with a cancel routine and completed once, from
//    the model's answer (through the bus's CompletionScheduler), a cancel, a
//    pipe abort or the device going away;
//  - SELECT_CONFIGURATION / SELECT_INTERFACE: the pipes of the interfaces
//    selected get bus-owned handles, valid until the next configuration,
//    unconfigure, port reset or removal; SET_CONFIGURATION / SET_INTERFACE
//    go to the model first and may stall;
//  - IOCTL_INTERNAL_USB_RESET_PORT, _CYCLE_PORT (the device re-enumerates),
//    _GET_TOPOLOGY_ADDRESS;
//  - IRP_MN_QUERY_INTERFACE for the USBDI bus interface, version 1.
// A USBD error maps to the IRP status the platform uses (STATUS_UNSUCCESSFUL
// for a stall and most errors, STATUS_CANCELLED, STATUS_NO_SUCH_DEVICE,
// STATUS_INVALID_PARAMETER for a malformed request); the URB keeps the USBD
// status.
//
// The object is also the handle tests and tools get from Bus::plug.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pnp/pnp_manager.h"
#include "platform/usb/completion_scheduler.h"
#include "platform/usb/configuration.h"
#include "platform/usb/device_model.h"
#include "platform/usb/urb.h"
#include "platform/usb/usbdi_interface.h"

namespace usb {

class Bus;
class Hub;
struct CapturedTransfer;

class UsbDevice final : public HostPort, public pnp::ChildBehaviour {
public:
    UsbDevice(Bus& bus, Hub& hub, USHORT port, USHORT address, std::shared_ptr<DeviceModel> model,
              USB_TOPOLOGY_ADDRESS topology, pnp::DeviceDescription description);
    ~UsbDevice() override;

    // ---- The handle --------------------------------------------------------
    const std::string& instanceId() const { return description_.instanceId; }
    const pnp::DeviceDescription& description() const { return description_; }
    const USB_TOPOLOGY_ADDRESS& topologyAddress() const { return topology_; }
    Hub& hub() const { return *hub_; }
    USHORT port() const { return port_; }
    // The device's address on its controller's bus (the capture's device
    // number), held while the device is connected.
    USHORT address() const { return address_; }
    // The plug sequence (null until the node is plugged: a re-enumerated
    // device with the same instance ID waits for its predecessor to go).
    pnp::OperationPtr operation() const;
    // The PDO (null until the root bus has created it).
    PDEVICE_OBJECT pdo() const;
    std::shared_ptr<DeviceModel> model() const { return model_; }
    bool connected() const;
    PipeKey pipe(UCHAR endpoint) const { return PipeKey{address_, endpoint, busNumber_}; }
    // URBs the bus has handed to the model and not completed yet.
    std::size_t pendingTransfers() const;

    // Completes IRPs with STATUS_SUCCESS when the device reports a USBD
    // error (the URB keeps it), for tests that show callers read it.
    void setIrpSuccessOnUsbdError(bool on);
    // A stack that holds transfers back: while on, a pipe abort succeeds but
    // leaves the pipe's transfers pending; they end with a later abort once
    // it is off, a cancel, or the device leaving.
    void setWithholdOnAbort(bool on);
    // Whether IRP_MN_QUERY_INTERFACE hands out the USBDI bus interface.
    void setUsbdiInterfaceOffered(bool on) { usbdiInterfaceOffered_ = on; }
    // When each pipe abort came, in order.
    std::vector<sim::Time> pipeAbortTimes() const;
    int portResets() const { return portResets_.load(); }
    int portCycles() const { return portCycles_.load(); }
    // References held on the USBDI interfaces handed out for this device.
    LONG interfaceReferences() const { return interfaceReferences_.load(); }

    // ---- HostPort ----------------------------------------------------------
    bool complete(TransferId id, TransferResult result, sim::Duration delay) override;
    void disconnect() override;
    void reenumerate(std::shared_ptr<DeviceModel> replacement) override;
    sim::Time now() const override;

    // ---- The PDO -----------------------------------------------------------
    void created(PDEVICE_OBJECT pdo) override;
    NTSTATUS internalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
    void queryInterface(PDEVICE_OBJECT pdo, PIRP irp) override;
    void surpriseRemoved(PDEVICE_OBJECT pdo) override;
    void removed(PDEVICE_OBJECT pdo, bool gone) override;

private:
    friend class Bus;

    struct Pipe {
        UCHAR endpoint = 0;
        EndpointType type = EndpointType::Bulk;
        USHORT maxPacketSize = 0;
        UCHAR interval = 0;
        UCHAR interfaceNumber = 0;
    };
    // A selection waiting for the device to accept SET_CONFIGURATION or
    // SET_INTERFACE; committed (handles valid, URB filled) when it does.
    struct Selection {
        bool wholeConfiguration = true;  // false: one interface's setting
        bool unconfigure = false;
        UCHAR interfaceNumber = 0;
        std::uintptr_t configurationHandle = 0;
        URB* urb = nullptr;  // the request, filled in when the device takes it
        ConfigurationInfo configuration;
        struct Interface {
            USBD_INTERFACE_INFORMATION* record;
            const InterfaceInfo* info;
            std::uintptr_t handle;
            std::vector<std::uintptr_t> pipeHandles;
        };
        std::vector<Interface> interfaces;
        std::map<std::uintptr_t, Pipe> pipes;
    };
    struct Pending {
        PIRP irp = nullptr;
        URB* urb = nullptr;
        Transfer transfer;
        UCHAR* buffer = nullptr;  // the caller's data buffer
        ULONG length = 0;
        bool reportsLength = true;  // a transfer URB: TransferBufferLength is set
        std::shared_ptr<Selection> selection;
        // Still inside the model's submit(): whoever ends it meanwhile leaves
        // the status here and the submitter completes it.
        bool submitting = true;
        std::optional<USBD_STATUS> endWith;
        // The device's answer, once it gave one (delivered after its delay,
        // or when the device leaves, whichever comes first).
        std::optional<TransferResult> answer;
    };

    // URBs (usb_device_urbs.cpp).
    NTSTATUS submitUrb(PIRP irp, URB* urb);
    NTSTATUS controlRequest(PIRP irp, URB* urb, USB_SETUP_PACKET setup, ULONG flags, PVOID buffer, PMDL mdl,
                            ULONG length);
    NTSTATUS bulkOrInterrupt(PIRP irp, URB* urb);
    NTSTATUS selectConfiguration(PIRP irp, URB* urb);
    NTSTATUS selectInterface(PIRP irp, URB* urb);
    NTSTATUS abortPipe(PIRP irp, URB* urb);
    NTSTATUS resetPipe(PIRP irp, URB* urb);
    NTSTATUS resetPipeHostSide(PIRP irp, URB* urb);
    NTSTATUS fillSelection(Selection& selection, USBD_INTERFACE_INFORMATION* record);
    void commitSelection(Selection& selection);

    // Transfers.
    NTSTATUS start(PIRP irp, Pending pending);
    void finish(TransferId id, const TransferResult& result);
    void cancelTransfer(TransferId id);
    static void cancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    // Takes the transfers `which` selects that the bus may end now; those
    // still in submit() are marked to end with `status`. Under mutex_.
    std::vector<Pending> takeLocked(const std::function<bool(const Pending&)>& which, USBD_STATUS status);
    void endAll(std::vector<Pending> taken, USBD_STATUS status, bool tellModel);
    void completeTransfer(Pending& pending, USBD_STATUS status, const std::vector<UCHAR>& in,
                          std::optional<ULONG> outAccepted);
    NTSTATUS completeUrb(PIRP irp, URB* urb, USBD_STATUS status);
    NTSTATUS irpStatusFor(USBD_STATUS status) const;
    void record(const Pending& pending, bool toHost, USBD_STATUS status, std::vector<UCHAR> data, bool dataStage);
    // Ends the configuration: handles invalid, transfers on them cancelled.
    void unconfigure();

    // Leaving the bus: transfers fail with USBD_STATUS_DEVICE_GONE, the model
    // is detached; `tellPnp`: the node is unplugged too (the unplug returned;
    // null when the device had left already or nothing was sent).
    pnp::OperationPtr goAway(bool tellPnp);
    void setOperation(pnp::OperationPtr operation);

    // USBDI (usb_device_usbdi.cpp).
    void fillUsbdi(USB_BUS_INTERFACE_USBDI_V1& usbdi);

    Bus* bus_;
    Hub* hub_;
    USHORT port_;
    USHORT address_;
    USHORT busNumber_;  // the capture's bus number: the controller's index + 1
    bool holdsAddress_ = true;  // under the bus's mutex: the address is not yet given back
    std::shared_ptr<DeviceModel> model_;
    USB_TOPOLOGY_ADDRESS topology_;
    pnp::DeviceDescription description_;
    std::atomic<int> portResets_{0};
    std::atomic<int> portCycles_{0};
    std::atomic<LONG> interfaceReferences_{0};

    mutable std::mutex mutex_;
    PDEVICE_OBJECT pdo_ = nullptr;
    pnp::OperationPtr operation_;
    bool attached_ = false;  // the model holds our port
    bool connected_ = true;
    bool gone_ = false;
    bool irpSuccessOnUsbdError_ = false;
    std::atomic<bool> usbdiInterfaceOffered_{true};
    bool withholdOnAbort_ = false;
    std::vector<sim::Time> abortTimes_;
    std::map<TransferId, Pending> pending_;
    std::map<std::uintptr_t, Pipe> pipes_;
    std::uintptr_t configurationHandle_ = 0;
    std::optional<ConfigurationInfo> configuration_;
};

}  // namespace usb
