/*
 * Turns DFU state and status bytes into the names the traces print by indexing fixed tables laid
 * out in enum order. Any byte past a table's end yields "unknown".
 */
#include "PelDFUDevice_VST/protocol/dfu_codes.h"

#include <iterator>

namespace peldfu {

const char* DfuStateName(UCHAR state) {
    static constexpr const char* kNames[] = {
        "appIDLE",          "appDETACH",   "dfuIDLE",
        "dfuDNLOAD_SYNC",   "dfuDNBUSY",   "dfuDNLOAD_IDLE",
        "dfuMANIFEST_SYNC", "dfuMANIFEST", "dfuMANIFEST_WAIT_RESET",
        "dfuUPLOAD_IDLE",   "dfuERROR",
    };
    // dfuERROR (10) is the last entry, so 11 and above fall to "unknown"; the status table
    // likewise stops at 0x0F.
    return state < std::size(kNames) ? kNames[state] : "unknown";
}

const char* DfuStatusName(UCHAR status) {
    static constexpr const char* kNames[] = {
        "dfu_OK",  "errTARGET",   "errFILE",    "errWRITE",  "errERASE",   "errCHECK_ERASED",
        "errPROG", "errVERIFY",   "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",      "errUNKNOWN", "errSTALLEDPKT",
    };
    return status < std::size(kNames) ? kNames[status] : "unknown";
}

}  // namespace peldfu
