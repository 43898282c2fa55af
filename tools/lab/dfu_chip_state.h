// An ST bootloader chip kept across lab runs: made again each run as its
// product's chip (or the chip its controller rebooted into), with the runs of
// memory that differ from that chip written over it: what a firmware update,
// an option-byte write or an EEPROM erase left. Processor 0 is the flash
// (the emulated-EEPROM pages with it), 1 the option bytes, 2 the
// one-time-programmable area.
#pragma once

#include <memory>
#include <vector>

#include "devices/dfuse_bootloader_device.h"
#include "tools/lab/state_file.h"

namespace lab {

inline constexpr UCHAR kDfuFlashMemory = 0;
inline constexpr UCHAR kDfuOptionByteMemory = 1;
inline constexpr UCHAR kDfuOneTimeProgrammableMemory = 2;

// The chip of `record` (a DFU chip's) with its saved memory. Throws
// StateFileError for a product the lab does not know or a run outside the
// chip's memory of its kind.
std::shared_ptr<devices::DfuSeBootloaderDevice> makeDfuChip(const DeviceRecord& record);

// What differs in `chip` from the chip `record` names made afresh.
std::vector<MemorySpan> dfuChipChanges(const DeviceRecord& record, const devices::DfuSeBootloaderDevice& chip);

}  // namespace lab
