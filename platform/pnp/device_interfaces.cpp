/*
 * Keeps the device interfaces registered for PDOs, keyed by their link upper-cased, and enables
 * and disables them. Subscribers for a class GUID are told of each arrival and removal. Enabled
 * interfaces that share a base link (instance and class, without a reference string) share one
 * symbolic link to the PDO's name. A per-base counter creates that link for the first enabled
 * interface and deletes it with the last. Changes are gathered under mutex_ and handed to post_.
 * The posted work checks each subscription's active flag under the lock and calls the callback
 * only after releasing it.
 */
#include "platform/pnp/device_interfaces.h"

#include <algorithm>
#include <cctype>

#include "platform/core/unicode.h"
#include "platform/kernel/io_manager.h"

namespace pnp {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

DeviceInterfaces::DeviceInterfaces(Post post) : post_(std::move(post)) {}

std::string DeviceInterfaces::registerInterface(PDEVICE_OBJECT pdo, const std::string& instanceId,
                                                const GUID& classGuid, std::u16string_view referenceString) {
    std::string mangled = instanceId;
    std::replace(mangled.begin(), mangled.end(), '\\', '#');
    std::string base = "\\??\\" + mangled + "#" + lowerAscii(core::toString(classGuid));
    std::string link = base;
    if (!referenceString.empty()) link += "\\" + core::toUtf8(referenceString);

    std::lock_guard lk(mutex_);
    // The key is the upper-cased UTF-16 link, so setState finds a registration whatever the case
    // of the link it is given.
    std::u16string key = core::toUpper(core::toUtf16(link));
    auto [it, inserted] = registrations_.try_emplace(key);
    Registration& registration = it->second;
    // Only the first registration of a link fills in its info. A repeated one keeps the existing
    // info, including enabled, and returns the same link.
    if (inserted) {
        registration.info.classGuid = classGuid;
        registration.info.link = link;
        registration.info.userLink = "\\\\?\\" + lowerAscii(link.substr(4));
        registration.info.instanceId = instanceId;
        registration.baseLink = core::toUtf16(base);
    }
    // A device that came back registers its interfaces again with its new PDO.
    registration.pdo = pdo;
    return registration.info.link;
}

NTSTATUS DeviceInterfaces::setState(std::u16string_view link, bool enable) {
    std::lock_guard lk(mutex_);
    auto it = registrations_.find(core::toUpper(link));
    if (it == registrations_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    Registration& registration = it->second;
    if (!enable) {
        // Disabling an interface that is not enabled reports the same status as an unknown link.
        if (!registration.info.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
        disableLocked(registration);
        return STATUS_SUCCESS;
    }
    if (registration.info.enabled) return STATUS_OBJECT_NAME_EXISTS;
    if (registration.pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    // A PDO without a name gives the symbolic link nothing to point at.
    if (registration.pdo->name.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // nothing to link to
    // operator[] inserts a zero counter for a base seen for the first time. If creating the link
    // fails, that entry is erased so no zero counter stays behind.
    int& enabledOnBase = enabledPerBaseLink_[core::toUpper(registration.baseLink)];
    if (enabledOnBase == 0) {
        NTSTATUS status = km::ioManager().createSymbolicLink(registration.baseLink, registration.pdo->name);
        if (!NT_SUCCESS(status)) {
            enabledPerBaseLink_.erase(core::toUpper(registration.baseLink));
            return status;
        }
    }
    // Counts the enabled registrations on this base. Example: two reference strings on one device,
    // both enabled, give 2, and the shared link goes only when both are disabled.
    ++enabledOnBase;
    registration.info.enabled = true;
    notifyLocked(InterfaceChange{InterfaceChange::Kind::Arrival, registration.info});
    return STATUS_SUCCESS;
}

void DeviceInterfaces::disableLocked(Registration& registration) {
    std::u16string baseKey = core::toUpper(registration.baseLink);
    // The counter is erased and the shared symbolic link deleted when the last enabled
    // registration on the base is disabled.
    if (--enabledPerBaseLink_[baseKey] <= 0) {
        enabledPerBaseLink_.erase(baseKey);
        km::ioManager().deleteSymbolicLink(registration.baseLink);
    }
    registration.info.enabled = false;
    notifyLocked(InterfaceChange{InterfaceChange::Kind::Removal, registration.info});
}

void DeviceInterfaces::disableAll(const std::string& instanceId, bool forget) {
    std::lock_guard lk(mutex_);
    for (auto& [key, registration] : registrations_) {
        if (registration.info.instanceId != instanceId) continue;
        if (registration.info.enabled) disableLocked(registration);
        // forget drops the PDO, so a later enable returns STATUS_NO_SUCH_DEVICE until the device
        // registers its interfaces again.
        if (forget) registration.pdo = nullptr;
    }
}

std::vector<InterfaceInfo> DeviceInterfaces::list(const GUID& classGuid, bool enabledOnly) const {
    std::lock_guard lk(mutex_);
    std::vector<InterfaceInfo> out;
    for (const auto& [key, registration] : registrations_) {
        if (registration.info.classGuid != classGuid) continue;
        if (enabledOnly && !registration.info.enabled) continue;
        // Copies of the info are returned, so callers hold a snapshot taken under the lock.
        out.push_back(registration.info);
    }
    return out;
}

void DeviceInterfaces::notifyLocked(const InterfaceChange& change) {
    // Targets are captured as shared_ptr, so a subscription removed by unsubscribe stays alive
    // until the posted work has looked at it. The change is captured by value.
    std::vector<std::shared_ptr<Subscription>> targets;
    for (const auto& [id, subscription] : subscriptions_) {
        if (subscription->classGuid == change.interface.classGuid) targets.push_back(subscription);
    }
    if (targets.empty()) return;
    post_([this, change, targets] {
        for (const auto& subscription : targets) {
            {
                std::lock_guard lk(mutex_);
                // A subscription made inactive after the post is skipped, and the others are still
                // called.
                if (!subscription->active) continue;
            }
            subscription->callback(change);
        }
    });
}

int DeviceInterfaces::subscribe(const GUID& classGuid, InterfaceCallback callback, bool includeExisting) {
    std::lock_guard lk(mutex_);
    int id = nextSubscription_++;
    auto subscription = std::make_shared<Subscription>(Subscription{classGuid, std::move(callback), true});
    if (includeExisting) {
        std::vector<InterfaceChange> existing;
        for (const auto& [key, registration] : registrations_) {
            if (registration.info.classGuid == classGuid && registration.info.enabled) {
                existing.push_back(InterfaceChange{InterfaceChange::Kind::Arrival, registration.info});
            }
        }
        if (!existing.empty()) {
            // Arrivals for interfaces already enabled are gathered under the same lock as the
            // insertion below, and delivered through post_ like any other change.
            post_([this, subscription, existing] {
                for (const auto& change : existing) {
                    {
                        std::lock_guard inner(mutex_);
                        // Once this subscription is inactive, the rest of its existing list is
                        // dropped.
                        if (!subscription->active) return;
                    }
                    subscription->callback(change);
                }
            });
        }
    }
    subscriptions_[id] = std::move(subscription);
    return id;
}

void DeviceInterfaces::unsubscribe(int id) {
    std::lock_guard lk(mutex_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) return;
    // active is cleared under mutex_, so posted work that checks the flag afterwards skips this
    // subscription. A callback already running is not stopped.
    it->second->active = false;
    subscriptions_.erase(it);
}

}  // namespace pnp
