// The DFU 1.1 vocabulary: class requests, state and status codes with the
// names the driver writes into its traces, and the DFU_GETSTATUS answer.
#pragma once

#include "platform/core/types.h"

namespace peldfu {

enum DfuRequest : UCHAR {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6,
};

enum DfuState : UCHAR {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

enum DfuStatus : UCHAR {
    DFU_STATUS_OK = 0x00,
    errTARGET = 0x01,
    errFILE = 0x02,
    errWRITE = 0x03,
    errERASE = 0x04,
    errCHECK_ERASED = 0x05,
    errPROG = 0x06,
    errVERIFY = 0x07,
    errADDRESS = 0x08,
    errNOTDONE = 0x09,
    errFIRMWARE = 0x0A,
    errVENDOR = 0x0B,
    errUSBR = 0x0C,
    errPOR = 0x0D,
    errUNKNOWN = 0x0E,
    errSTALLEDPKT = 0x0F,
};

// "dfuIDLE", ..., "unknown" for a value outside 0..10.
const char* DfuStateName(UCHAR state);
// "dfu_OK", "errTARGET", ..., "unknown" for a value above 0x0F.
const char* DfuStatusName(UCHAR status);

inline constexpr ULONG kDfuStatusAnswerBytes = 6;

// The six bytes of a DFU_GETSTATUS answer.
struct DFU_STATUS_ANSWER {
    UCHAR bStatus;
    UCHAR bwPollTimeout[3];  // little-endian milliseconds
    UCHAR bState;
    UCHAR iString;
};
static_assert(sizeof(DFU_STATUS_ANSWER) == kDfuStatusAnswerBytes);

// bwPollTimeout as the device sent it: byte 1 + byte 2 x 256 + byte 3 x 65536.
inline ULONG DfuPollTimeoutOf(const DFU_STATUS_ANSWER& answer) {
    return ULONG(answer.bwPollTimeout[0]) | ULONG(answer.bwPollTimeout[1]) << 8 |
           ULONG(answer.bwPollTimeout[2]) << 16;
}

}  // namespace peldfu
