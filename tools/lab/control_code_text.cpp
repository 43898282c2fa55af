/*
 * Names the bulk driver's control codes and NTSTATUS values for the lab's output. A fixed table
 * pairs each known code with a short name, with alias codes repeating their primary's name.
 * controlCodeName searches that table and then the module data-store range, and formatControlCode
 * wraps its answer in hex. statusSymbol keeps only the first word of core::statusName's text.
 */
#include "tools/lab/control_code_text.h"

#include <fmt/format.h>

#include "kx7bulk/control/control_codes.h"

namespace lab {
namespace {

using namespace kx7bulk::control;

// One row of the name table: a control code and its short description.
struct CodeName {
    ULONG code;
    std::string_view name;
};

// Searched front to back, so a code listed twice would take its first name; the string literals
// give the views static lifetime.
constexpr CodeName kCodeNames[] = {
    {kIoctlWriteBlocks, "write blocks"},
    {kIoctlWriteBlocksAlias, "write blocks"},
    {kIoctlCompanionVendorRequest, "companion vendor request"},
    {kIoctlStatisticsOrSerial, "statistics or serial number"},
    {kIoctlRegisterNotifications, "register for notifications"},
    {kIoctlUnregisterNotifications, "unregister notifications"},
    {kIoctlWaitForNotification, "wait for a notification"},
    {kIoctlReadBulkPacket, "read a bulk packet"},
    {kIoctlWriteBulkOut, "write to the bulk OUT pipe"},
    {kIoctlModuleBusy, "module busy flag"},
    {kIoctlQueueSectorWrite, "queue a sector write"},
    {kIoctlRepeatConfigurationRead, "repeat configuration reads"},
    {kIoctlRepeatConfigurationReadAlias, "repeat configuration reads"},
    {kIoctlSectorStatistics, "sector statistics"},
    {kIoctlLogSectorStatistics, "log the sector statistics"},
    {kIoctlQueueSectorRead, "queue a sector read"},
    {kIoctlStartReader, "start the reader"},
    {kIoctlStopReader, "stop the reader"},
    {kIoctlReaderState, "reader state"},
    {kIoctlResetStatistics, "reset the statistics"},
    {kIoctlBasicCaps, "basic capability record"},
    {kIoctlProductCode, "product code"},
    {kIoctlBootloaderVersion, "bootloader version"},
    {kIoctlUpdateFirmware, "firmware update"},
    {kIoctlSuccessfulUpdates, "successful updates"},
    {kIoctlInstanceStringLength, "instance string length"},
    {kIoctlInstanceString, "instance string"},
    {kIoctlRepairStoredChecksum, "repair the stored checksum"},
    {kIoctlBootloaderPid, "bootloader product ID"},
    {kIoctlSaveFlash, "flash memory image"},
    {kIoctlSaveFlashAlias, "flash memory image"},
    {kIoctlSaveFlashAndEeprom, "flash and EEPROM memory image"},
    {kIoctlFinishRequest, "finish command"},
    {kIoctlChecksum, "checksum"},
    {kIoctlEraseUpperFlash, "erase the upper flash"},
    {kIoctlModuleClockWord, "module clock word"},
    {kIoctlModuleHardwareRevision, "module hardware revision"},
    {kIoctlModuleBridgeStatus, "module bridge status"},
    {kIoctlMcuEntries, "processor entries"},
    {kIoctlGetBulkMode, "get the bulk mode"},
    {kIoctlSetBulkMode, "set the bulk mode"},
    {kIoctlModuleLinkStress, "module link stress test"},
    {kIoctlWriteSector, "write a flash sector"},
    {kIoctlWriteSectorAlias, "write a flash sector"},
    {kIoctlExtendedCaps, "extended capability record"},
    {kIoctlModuleRedetect, "module re-detection"},
    {kIoctlVersionTriple, "version record"},
    {kIoctlVendorRequestOut, "vendor or class request, host to device"},
    {kIoctlVendorRequestIn, "vendor or class request, device to host"},
    {kIoctlUsbDescriptor, "USB descriptor"},
    {kIoctlDeviceToken, "device token"},
    {kIoctlCompanionRecord, "companion record"},
    {kIoctlDeviceCaps2, "DEVICE_CAPS2 record"},
    {kIoctlReadDriverParameter, "driver parameter"},
    {kIoctlCyclePort, "cycle the USB port"},
    {kIoctlResetPort, "reset the USB port"},
};

}  // namespace

// The returned view points at a string literal, so it stays valid after the call.
std::optional<std::string_view> controlCodeName(ULONG code) {
    for (const CodeName& entry : kCodeNames) {
        // Table entries are checked before the range, so a table code inside the range keeps its
        // own name.
        if (entry.code == code) return entry.name;
    }
    // The display module's data-store codes: every fourth code of a range.
    if (code >= kIoctlModuleStoreFirst && code <= kIoctlModuleStoreLast && (code - kIoctlModuleStoreFirst) % 4 == 0)
        return "module data store";
    // For example, kIoctlModuleStoreFirst + 2 lies inside the range but off its every-fourth
    // stride, so it ends here with no name.
    return std::nullopt;
}

std::string formatControlCode(ULONG code) {
    const std::optional<std::string_view> name = controlCodeName(code);
    // Hex is uppercase and unpadded, as in "0x222004 (product code)".
    return name ? fmt::format("0x{:X} ({})", code, *name) : fmt::format("0x{:X}", code);
}

std::string statusSymbol(NTSTATUS status) {
    // statusName gives "NAME (0x...)" for a status it knows, the bare
    // hexadecimal value for another.
    const std::string text = core::statusName(status);
    // A bare hexadecimal value contains no space, so npos returns the whole text unchanged.
    const std::size_t space = text.find(' ');
    return space == std::string::npos ? text : text.substr(0, space);
}

}  // namespace lab
