/*
 * Rebuilds an emulated DFU bootloader chip from a saved device record and finds what to save back.
 * A record names either an application or a known DFU product; freshChip makes an unmodified chip
 * from it. makeDfuChip then writes each saved memory run onto that chip. dfuChipChanges compares a
 * live chip's flash, option bytes and one-time-programmable memory with a fresh chip to get the
 * runs that differ. Saved runs therefore hold only differences from a fresh chip, and each must
 * fit inside the region its processor number selects.
 */
#include "tools/lab/dfu_chip_state.h"

#include <fmt/format.h>

#include "devices/dfuse_products.h"
#include "tools/lab/emulated_products.h"

namespace lab {
namespace {

// The chip's memory of each kind, by the processor number a run carries.
std::optional<devices::DfuSeRegion> regionOf(const devices::DfuSeBootloaderDevice& chip, UCHAR processor) {
    const devices::DfuSeBootloaderOptions& options = chip.options();
    switch (processor) {
        case kDfuFlashMemory: return options.flash;
        case kDfuOptionByteMemory: return options.optionBytes;
        case kDfuOneTimeProgrammableMemory: return options.oneTimeProgrammable;
        // Any other processor number has no region; makeDfuChip reports it as a state-file error.
        default: return std::nullopt;
    }
}

std::shared_ptr<devices::DfuSeBootloaderDevice> freshChip(const DeviceRecord& record) {
    // An application record takes precedence over the DFU product name.
    if (record.dfuApplication) {
        const SavedDfuApplication& app = *record.dfuApplication;
        return devices::MakeChipForApplication(app.vendorId, app.productId, app.revision);
    }
    const devices::DfuSeProduct* product = devices::FindDfuSeProduct(record.dfuProduct);
    // An unknown product name makes the state file unusable rather than giving a default chip.
    if (product == nullptr) {
        throw StateFileError(fmt::format("device {} is the DFU product \"{}\", which the lab does not know",
                                         record.id, record.dfuProduct));
    }
    return devices::MakeProductChip(*product);
}

}  // namespace

std::shared_ptr<devices::DfuSeBootloaderDevice> makeDfuChip(const DeviceRecord& record) {
    std::shared_ptr<devices::DfuSeBootloaderDevice> chip = freshChip(record);
    // Runs are written in the record's order, so where two runs overlap the later one's bytes
    // stay.
    for (const MemorySpan& span : record.memory) {
        const std::optional<devices::DfuSeRegion> region = regionOf(*chip, span.processor);
        if (!region) {
            throw StateFileError(fmt::format("device {}: a saved run of memory {} (a chip has 0 flash, 1 option bytes, "
                                             "2 one-time-programmable)",
                                             record.id, span.processor));
        }
        // Both the start and the full length must lie inside the region, so a run that crosses its
        // end is rejected.
        if (!region->contains(span.address, ULONG(span.bytes.size()))) {
            throw StateFileError(fmt::format("device {}: the saved run at 0x{:08X} ({} bytes) lies outside the chip's "
                                             "memory {} (0x{:08X}, {} bytes)",
                                             record.id, span.address, span.bytes.size(), span.processor, region->base,
                                             region->size));
        }
        chip->writeMemory(span.address, span.bytes);
    }
    return chip;
}

std::vector<MemorySpan> dfuChipChanges(const DeviceRecord& record, const devices::DfuSeBootloaderDevice& chip) {
    // A fresh chip from the same record is the baseline that the saved runs are differences from.
    const std::shared_ptr<devices::DfuSeBootloaderDevice> reference = freshChip(record);
    std::vector<MemorySpan> spans;
    for (UCHAR processor : {kDfuFlashMemory, kDfuOptionByteMemory, kDfuOneTimeProgrammableMemory}) {
        // Dereferenced unchecked: all three processor numbers in this loop are cases regionOf
        // handles.
        const devices::DfuSeRegion region = *regionOf(chip, processor);
        // Reads each whole region from both chips; differingRuns keeps only the runs where they
        // differ.
        std::vector<MemorySpan> runs = differingRuns(processor, region.base, chip.readMemory(region.base, region.size),
                                                     reference->readMemory(region.base, region.size));
        // Runs are appended in the order flash, option bytes, one-time-programmable.
        spans.insert(spans.end(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
    }
    return spans;
}

}  // namespace lab
