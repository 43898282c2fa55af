/*
 * Holds the two fixed tables that the detection code looks up, exposed only as spans over arrays
 * with static storage. The helper rows are built by a macro so that each command line is a single
 * literal. Each install-check row pairs a hardware ID with the interface class its driver
 * registers and a flag for the filter's version check.
 */
#include "qzhinstall/detection/detection_tables.h"

namespace {

// The parts are joined as adjacent string literals, so every argument must be a literal. The first
// row's tail reads "\qzInstallHelperKVS.exe IDSTARTDBDB USB\VID_0483&PID_DF11 PelSTDFUDev.inf",
// and the ID appears both as the key and inside the command.
#define HELPER_ROW(id, keyword, inf) {id, "\\qzInstallHelperKVS.exe " keyword " " id " " inf}

// Seventeen rows; only the first uses the IDSTARTDBDB keyword. The rows naming the bus inf are the
// three MI_00 interfaces.
constexpr HelperCommandRow kHelperCommands[] = {
    HELPER_ROW("USB\\VID_0483&PID_DF11", "IDSTARTDBDB", "PelSTDFUDev.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0405", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0406", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0407", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0408", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_040A", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_040B", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0409&MI_00", "IDSTARTDB", "qzHidFsimBus.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_040E&MI_00", "IDSTARTDB", "qzHidFsimBus.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_040F&MI_00", "IDSTARTDB", "qzHidFsimBus.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_B10A", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0412", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0413", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0415", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0416", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0417", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
    HELPER_ROW("USB\\VID_3A9C&PID_0418&REV_0100", "IDSTARTDB", "PelHidUsbLowerDevKVS.inf"),
};

#undef HELPER_ROW

// Fourteen rows: the helper table's first row, its 0415 row and its 0418&REV_0100 row have no
// check here. filterCheck is false exactly on the three MI_00 rows, the ones whose helper row
// names the bus inf instead of the lower-filter inf.
const InstallCheckRow kInstallChecks[] = {
    {"USB\\VID_3A9C&PID_0405", core::guid("{60857BCB-B6D8-945D-BA0C-621FF6315063}"), true},
    {"USB\\VID_3A9C&PID_0406", core::guid("{4C1735B0-F4BB-FEE0-108A-236FD7AB27F7}"), true},
    {"USB\\VID_3A9C&PID_0407", core::guid("{69A43416-7D11-96CC-7913-278718F44412}"), true},
    {"USB\\VID_3A9C&PID_0408", core::guid("{4D35D497-FAEC-FFAF-6AA9-FB4108A57FEE}"), true},
    {"USB\\VID_3A9C&PID_040A", core::guid("{133B92D2-C70B-D86F-0BAD-ADEF178B3D67}"), true},
    {"USB\\VID_3A9C&PID_040B", core::guid("{1DD5BF7C-9CCD-B35E-EA50-E55FE80397C1}"), true},
    {"USB\\VID_3A9C&PID_0409&MI_00", core::guid("{5DAF430D-3E9B-4B39-8487-183C74565400}"), false},
    {"USB\\VID_3A9C&PID_040E&MI_00", core::guid("{C2CEADFF-6DE3-4866-805D-031C97807B6C}"), false},
    {"USB\\VID_3A9C&PID_040F&MI_00", core::guid("{02B40C78-BE51-420B-BC75-6601179CBA54}"), false},
    {"USB\\VID_3A9C&PID_0412", core::guid("{A2FD29C2-B0D8-0028-AE71-03DEDBD4156F}"), true},
    {"USB\\VID_3A9C&PID_0413", core::guid("{E397B346-0237-F2C8-93B1-0F1CB783982F}"), true},
    {"USB\\VID_3A9C&PID_0416", core::guid("{FA72EC5A-3F53-B4B9-5B31-4722F9E95816}"), true},
    {"USB\\VID_3A9C&PID_0417", core::guid("{678C6CBB-9AAC-9459-989A-AF74D3B95B1E}"), true},
    {"USB\\VID_3A9C&PID_B10A", core::guid("{7C93E996-2945-7798-D871-117D761D5556}"), true},
};

}  // namespace

// The span covers the whole array and stays valid for the life of the program.
std::span<const HelperCommandRow> helperCommandTable() { return kHelperCommands; }
std::span<const InstallCheckRow> installCheckTable() { return kInstallChecks; }
