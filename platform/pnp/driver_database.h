// What an installed driver package tells the PnP manager, as an INF would:
// the services (each a driver with its entry point) and the bindings that say
// which service drives a device with a given hardware or compatible ID, with
// which filter services below and above it, in which setup class.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/kernel/io_objects.h"

namespace pnp {

// The setup class of devices whose binding names none.
inline const GUID kUnknownDeviceClass = core::guidLiteral("{4D36E97E-E325-11CE-BFC1-08002BE10318}");

struct Binding {
    std::string id;       // a hardware or compatible ID, matched case-insensitively
    std::string service;  // the function driver
    std::vector<std::string> lowerFilters;
    std::vector<std::string> upperFilters;
    GUID classGuid = kUnknownDeviceClass;
};

class DriverDatabase {
public:
    // False when the name is taken by another entry point.
    bool registerService(const std::string& name, PDRIVER_INITIALIZE entry);
    // Null for a service never registered.
    PDRIVER_INITIALIZE entryOf(const std::string& name) const;

    void addBinding(Binding binding);
    // The best binding for a device: the first of its hardware IDs (most
    // specific first) that has one, else the first of its compatible IDs;
    // among bindings for one ID, the first added.
    std::optional<Binding> bestMatch(const std::vector<std::string>& hardwareIds,
                                     const std::vector<std::string>& compatibleIds) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, PDRIVER_INITIALIZE> services_;  // by upper-case name
    std::vector<Binding> bindings_;
};

}  // namespace pnp
