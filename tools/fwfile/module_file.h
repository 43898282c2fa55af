// Firmware files for the display module of the module products (codes 18,
// 29 and 30): the header fields such a file carries, as the module update
// checks them. Family 8, the processor tag of the module's clock ("Q90A"
// for clock selector 16, "Q90B" for 32), the product's variant (2 for
// code 18, 7 for 29 and 30) and the application's start address from the
// product's capability profile (0x1100).
#pragma once

#include "tools/fwfile/firmware_file_tool.h"

namespace fwtool {

// The build options of a module file; an error for a product without a
// module or a clock selector other than 16 and 32.
Result<BuildOptions> moduleBuildOptions(unsigned productCode, unsigned clockSelector, std::uint32_t imageVersion);

}  // namespace fwtool
