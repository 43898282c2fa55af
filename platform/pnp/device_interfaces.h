// Device interfaces: the named entry points a driver registers for its device
// under an interface class GUID and enables while the device can serve them.
// An enabled interface is a symbolic link of the I/O manager leading to the
// device's PDO, so opening the link opens the device; the list per class and
// the arrival and removal notifications are what applications and services
// use to find devices.
//
// Names: the kernel link is "\??\<instance ID with '\' as '#'>#{guid}", the
// GUID in lower case, followed by "\<reference string>" when the driver gave
// one; the user-mode form is the same name in lower case after "\\?\". The
// I/O manager's link is made for the part before the reference string, once
// for every interface sharing it, and the reference string reaches the
// driver as the rest of the opened name.
//
// Notifications run on the PnP manager's thread, after the work that caused
// them (an interface enabled while its device starts is announced once the
// start has finished).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/io_objects.h"

namespace pnp {

struct InterfaceInfo {
    GUID classGuid{};
    std::string link;        // "\??\USB#VID_3A9C&PID_B363#5&1A2B3C&0&1#{...}"
    std::string userLink;    // "\\?\usb#vid_3a9c&pid_b363#5&1a2b3c&0&1#{...}"
    std::string instanceId;  // the device's instance ID
    bool enabled = false;
};

struct InterfaceChange {
    enum class Kind { Arrival, Removal };
    Kind kind = Kind::Arrival;
    InterfaceInfo interface;
};

using InterfaceCallback = std::function<void(const InterfaceChange&)>;

class DeviceInterfaces {
public:
    // `post` runs a task later on the PnP manager's thread.
    using Post = std::function<void(std::function<void()>)>;
    explicit DeviceInterfaces(Post post);

    // Registers (or finds again) the interface of `pdo`, the PDO of device
    // `instanceId`; returns its kernel link name.
    std::string registerInterface(PDEVICE_OBJECT pdo, const std::string& instanceId, const GUID& classGuid,
                                  std::u16string_view referenceString);
    // IoSetDeviceInterfaceState: STATUS_OBJECT_NAME_NOT_FOUND for a link
    // never registered or (disabling) one not enabled; STATUS_OBJECT_NAME_EXISTS
    // (informational) when enabling one already enabled; STATUS_NO_SUCH_DEVICE
    // when the device is gone.
    NTSTATUS setState(std::u16string_view link, bool enable);
    // Disables every interface of the device (it is going away or stopping
    // for good); with `forget`, the device's PDO is gone too.
    void disableAll(const std::string& instanceId, bool forget);

    std::vector<InterfaceInfo> list(const GUID& classGuid, bool enabledOnly = true) const;

    // Calls `callback` for each arrival and removal of an interface of the
    // class; with `includeExisting`, first for each interface enabled now.
    // No delivery starts after unsubscribe() returns.
    int subscribe(const GUID& classGuid, InterfaceCallback callback, bool includeExisting);
    void unsubscribe(int id);

private:
    struct Registration {
        InterfaceInfo info;
        std::u16string baseLink;  // the I/O manager's link (no reference string)
        PDEVICE_OBJECT pdo = nullptr;
    };
    struct Subscription {
        GUID classGuid{};
        InterfaceCallback callback;
        bool active = true;
    };

    // Queues the delivery of `change` to the subscribers of its class.
    void notifyLocked(const InterfaceChange& change);
    void disableLocked(Registration& registration);

    Post post_;
    mutable std::mutex mutex_;
    std::map<std::u16string, Registration> registrations_;  // by upper-case kernel link
    std::map<std::u16string, int> enabledPerBaseLink_;      // by upper-case base link
    std::map<int, std::shared_ptr<Subscription>> subscriptions_;
    int nextSubscription_ = 1;
};

}  // namespace pnp
