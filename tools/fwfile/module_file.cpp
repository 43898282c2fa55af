/*
 * Turns a module product code and clock selector into the build options of a display-module
 * firmware file, taking the variant from the module update rules and the start address from the
 * product's flash profile.
 */
#include "tools/fwfile/module_file.h"

#include <fmt/format.h>

#include "kx7bulk/identity/capability_profiles.h"
#include "kx7bulk/module/module_update_rules.h"

namespace fwtool {

Result<BuildOptions> moduleBuildOptions(unsigned productCode, unsigned clockSelector, std::uint32_t imageVersion) {
    namespace rules = kx7bulk::module_update;
    const std::uint32_t variant = rules::ModuleFileVariant(productCode);
    const kx7bulk::FlashRow* flash = kx7bulk::RowFor(kx7bulk::flashProfiles(), productCode);
    // A zero variant or no flash row both mean the code has no display module, as for 19.
    if (variant == 0 || flash == nullptr) {
        return Error{fmt::format("product code {} has no display module (the module products are 18, 29 and 30)",
                                 productCode)};
    }
    const UCHAR* tag = nullptr;
    if (clockSelector == rules::kClockSelector16)
        tag = rules::kTagForClock16;
    else if (clockSelector == rules::kClockSelector32)
        tag = rules::kTagForClock32;
    else
        return Error{fmt::format("clock selector {} is neither 16 nor 32", clockSelector)};
    BuildOptions options;
    options.family = rules::kModuleFileFamily;
    // The tag is copied as exactly four bytes, with no terminator involved.
    options.processor.assign(reinterpret_cast<const char*>(tag), 4);
    options.variant = variant;
    options.imageVersion = imageVersion;
    options.startAddress = flash->appStartAddress;
    return options;
}

}  // namespace fwtool
