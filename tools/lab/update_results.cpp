/*
 * Turns the numeric result code of a firmware update into a yes/no and a readable sentence. One
 * lookup table, built once, maps each known code to its meaning. updateSucceeded treats exactly
 * two codes as success: 0 from the classic range below 0x400000 and 0x400001 from the range above.
 * updateResultMeaning looks a code up in the same table, so callers may pass any ULONG.
 */
#include "tools/lab/update_results.h"

#include <map>

namespace lab {
namespace {

// Codes below 0x400000 are the classic family's (4 is also the second
// family's erase); the others the second family's and the display module's.
const std::map<ULONG, const char*>& meanings() {
    // A function-local static is built on first use, and its initialisation is thread-safe under
    // C++11. Both lookups then share this one map.
    static const std::map<ULONG, const char*> table = {
        {0, "success"},
        {2, "the firmware file cannot be opened"},
        {3, "the firmware file's size cannot be read"},
        {4, "memory allocation failed"},
        {5, "the firmware file cannot be read"},
        {6, "file too small, payload empty, or payload longer than the target area"},
        {7, "not a firmware file (magic or header word)"},
        {9, "no bulk bootloader, or a file of an unknown family"},
        {10, "family, variant, product code or processor tag do not match"},
        {11, "whole-file checksum wrong"},
        {12, "entering the bootloader failed"},
        {13, "a flash write frame failed"},
        {14, "a flash write frame wrote fewer bytes than sent"},
        {15, "storing the checksum failed"},
        {18, "the product's flash address unit or write size is 0"},
        {20, "the scrambled file cannot be unscrambled"},
        {21, "the unscrambled file has another length"},
        {0x400000, "vendor request 0x0D (set address) failed"},
        {0x400001, "success"},
        {0x400002, "vendor request 0x01 (commit) failed"},
        {0x400004, "the firmware file cannot be opened"},
        {0x400005, "the firmware file's size cannot be read"},
        {0x400006, "memory allocation failed"},
        {0x400007, "file too small, payload empty, or payload longer than the target area"},
        {0x400008, "the firmware file cannot be read"},
        {0x400009, "the bulk transfer of a run failed"},
        {0x40000B, "not a firmware file (magic or header word)"},
        {0x40000D, "wrong processor tag"},
        {0x40000F, "unknown or wrong family or variant, or no update rule for the product"},
        {0x400010, "whole-file checksum wrong"},
        {0x40001B, "application image older than the file's minimum version"},
        {0x40001D, "image start address is neither the flash start nor the application start"},
        {0x40001E, "this device needs a bootloader-only image"},
        {0x40001F, "payload length not a multiple of the bulk OUT packet size"},
        {0x400020, "flash block size not a multiple of the bulk OUT packet size"},
        {0x400021, "the device memory image could not be read"},
        {0x400022, "block comparison out of range"},
        {0x400023, "the device takes the finish command but has no EEPROM update flag"},
        {0x400024, "a run of differing blocks reaches past the end of the payload"},
        {0x400025, "the verification read failed"},
        {0x400026, "verification still differs after three retries"},
        {0x400027, "write echoes still differ after three retries"},
        {0x400028, "the scrambled file cannot be unscrambled"},
        {0x400029, "the unscrambled file has another length"},
        {0x40002C, "image type not allowed for this product or bootloader version"},
        {0x40002D, "application image version not allowed with this bootloader"},
        {0x40002E, "flash block size is 0"},
        {0x400030, "the product's flash address unit is 0"},
        {0x400031, "the product does not support firmware updates"},
        {0x40004F, "module hardware revision is neither 1 nor 2"},
        {0x400051, "selecting the processor failed"},
        {0x400052, "selecting the processor failed after a previous one was reported"},
        {0x400053, "processor index above the device's extra processors"},
        {0x400054, "the file is for the other processor"},
        {0x400055, "the bulk-mode query failed"},
        {0x400056, "the device is not in bulk mode 0"},
    };
    return table;
}

}  // namespace

// In the upper range 0x400000 itself is a failure (set address failed); success there is 0x400001.
// This check matches the two "success" entries of the table and does not consult it.
bool updateSucceeded(ULONG resultCode) { return resultCode == 0 || resultCode == 0x400001; }

// Codes with no entry, such as 1, 8 or 0x400003 in the gaps of the table, give "unknown result
// code" instead of failing. The text is copied into the returned string.
std::string updateResultMeaning(ULONG resultCode) {
    const auto it = meanings().find(resultCode);
    return it != meanings().end() ? it->second : "unknown result code";
}

}  // namespace lab
