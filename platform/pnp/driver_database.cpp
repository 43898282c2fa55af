/*
 * Keeps services and bindings under one mutex, comparing names and IDs in upper case so lookups
 * ignore case. bestMatch scans the hardware IDs, then the compatible IDs, each in the caller's
 * order, and for each ID walks the bindings in the order added, returning a copy of the first
 * whose ID matches.
 */
#include "platform/pnp/driver_database.h"

#include "platform/core/unicode.h"

namespace pnp {
namespace {

std::string upper(const std::string& text) { return core::toUtf8(core::toUpper(core::toUtf16(text))); }

}  // namespace

bool DriverDatabase::registerService(const std::string& name, PDRIVER_INITIALIZE entry) {
    std::lock_guard lk(mutex_);
    auto [it, inserted] = services_.emplace(upper(name), entry);
    // Registering a name again with the same entry succeeds; a different entry leaves the first in
    // place and returns false.
    return inserted || it->second == entry;
}

PDRIVER_INITIALIZE DriverDatabase::entryOf(const std::string& name) const {
    std::lock_guard lk(mutex_);
    auto it = services_.find(upper(name));
    return it == services_.end() ? nullptr : it->second;
}

void DriverDatabase::addBinding(Binding binding) {
    std::lock_guard lk(mutex_);
    bindings_.push_back(std::move(binding));
}

std::optional<Binding> DriverDatabase::bestMatch(const std::vector<std::string>& hardwareIds,
                                                 const std::vector<std::string>& compatibleIds) const {
    std::lock_guard lk(mutex_);
    for (const auto* ids : {&hardwareIds, &compatibleIds}) {
        for (const std::string& id : *ids) {
            std::string wanted = upper(id);
            for (const Binding& binding : bindings_) {
                if (upper(binding.id) == wanted) return binding;
            }
        }
    }
    return std::nullopt;
}

}  // namespace pnp
