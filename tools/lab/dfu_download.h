// An image downloaded into an ST bootloader chip's internal flash as a DFU
// application does it, through the DFU driver: the driver's ownership
// taken (begin DFU on alternate setting 0), the flash's layout read from
// its segment string and the transfer size from the DFU functional
// descriptor the driver keeps; then, through the driver's class-request
// pass-through, the DfuSe commands (an erase for each page the image
// touches, the address pointer) and the image in DFU_DNLOAD blocks of the
// transfer size. After each download DFU_GETSTATUS runs it, and is asked
// again after the bwPollTimeout the chip answered, until the chip is idle:
// the only waits the download keeps. The chip ends in dfuIDLE (DFU_ABORT),
// still in its bootloader.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sim/time.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/lab_session.h"

namespace lab {

// The first region a DfuSe segment string describes
// ("@Internal Flash  /0x08000000/128*0002Kg": 128 sectors of 2 KB from
// 0x08000000, readable, erasable and writable).
struct DfuFlashLayout {
    struct Sector {
        ULONG address = 0;
        ULONG size = 0;
        bool erasable = false;
        bool writable = false;
    };
    std::vector<Sector> sectors;  // in address order, back to back

    ULONG base() const { return sectors.empty() ? 0 : sectors.front().address; }
    ULONG64 end() const { return sectors.empty() ? 0 : ULONG64(sectors.back().address) + sectors.back().size; }
};

// None for a string that does not describe a region.
std::optional<DfuFlashLayout> parseDfuSegment(std::string_view text);

// The chip refused a command or a block (the download ran, and stopped
// there): a LabError the command reports with its own exit status.
class DfuChipRefusal : public LabError {
public:
    using LabError::LabError;
};

struct DfuDownloadResult {
    ULONG address = 0;
    ULONG bytes = 0;
    ULONG transferSize = 0;
    ULONG pagesErased = 0;
    ULONG blocks = 0;
    ULONG statusRequests = 0;    // DFU_GETSTATUS requests sent
    sim::Duration pollWaits{0};  // what the chip asked to wait (bwPollTimeout), all kept
    sim::Duration elapsed{0};
};

// Downloads `image` to `address` (default: the flash's start). Throws
// LabError before anything is sent when the device has no DFU driver
// started, another application owns it, the image is empty or does not
// fit the flash the chip describes, or a page it touches cannot be erased
// and written; DfuChipRefusal when the chip refuses a step (its status and
// state named; the chip is cleared back to dfuIDLE).
DfuDownloadResult downloadToDfuChip(LabSession& session, PluggedDevice& device, std::span<const UCHAR> image,
                                    std::optional<ULONG> address);

}  // namespace lab
