#include "tools/lab/demo_firmware.h"

#include <fmt/format.h>

#include <variant>

#include "kx7bulk/update/classic_update.h"
#include "tools/fwfile/firmware_file_tool.h"
#include "tools/fwfile/module_file.h"
#include "tools/lab/commands/device_summary.h"
#include "tools/lab/emulated_products.h"
#include "tools/lab/lab_error.h"
#include "tools/lab/profile_records.h"

namespace lab {
namespace {

// Family 2 with a variant no product claims for itself: any classic
// product takes it.
constexpr std::uint32_t kOpenClassicFamily = 2;
constexpr std::uint32_t kOpenClassicVariant = 0x10;
constexpr std::uint32_t kClassicImageBytes = 2048;
// Product code 6's files: processor "LM4F", family 4, variant 2, an image
// version its bootloader takes for an application.
constexpr std::uint32_t kCode6Family = 4;
constexpr std::uint32_t kCode6Variant = 2;
constexpr std::uint32_t kCode6ImageVersion = 50;
constexpr std::uint32_t kSecondFamilyImageBytes = 16 * 1024;
constexpr ULONG kPacketBytes = 64;
// A display module's files: for the clock selector the lab's modules run
// at, 12 KB ending in 0xFF fill that the update strips.
constexpr unsigned kDemoModuleClock = 16;
constexpr std::uint32_t kDemoModuleVersion = 0x0101;
constexpr std::size_t kModuleImageBytes = 12 * 1024;
constexpr std::size_t kModuleFillBytes = 256;

std::vector<UCHAR> pattern(std::size_t length, std::uint32_t seed) {
    std::vector<UCHAR> bytes(length);
    std::uint32_t x = seed * 2654435761u + 1;
    for (UCHAR& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = UCHAR(x >> 16);
    }
    return bytes;
}

std::vector<UCHAR> built(const fwtool::Result<fwtool::Bytes>& result) {
    if (const auto* error = std::get_if<fwtool::Error>(&result)) {
        throw LabError("the demo's firmware file cannot be made: " + error->message);
    }
    return std::get<fwtool::Bytes>(result);
}

}  // namespace

std::vector<UCHAR> demoFirmwareFor(const PluggedDevice& device) {
    const ProfileRecords profile(device.record.productCode, device.model->deviceDescriptor(), 64, 64);
    const BASIC_DEVICE_CAPS& caps = profile.basic();
    if (familyOf(factsFor(device.record)) == DeviceFamily::Classic) {
        const ULONG64 area = kx7bulk::ClassicApplicationAreaBytes(caps);
        std::vector<UCHAR> image =
            pattern(std::size_t(std::min<ULONG64>(kClassicImageBytes, area)), device.record.productCode);
        // The new version where the driver reads it, when the image covers it.
        const USHORT version = USHORT(deviceVersions(device).firmware + 1);
        // Addresses count in the flash's address units.
        const ULONG at = (caps.firmwareVersionAddress - caps.appStartAddress) * std::max<ULONG>(caps.flashAddressUnit, 1);
        if (caps.firmwareVersionAddress >= caps.appStartAddress && at + 2 <= image.size()) {
            image[at] = UCHAR(caps.firmwareVersionLittleEndian ? version : version >> 8);
            image[at + 1] = UCHAR(caps.firmwareVersionLittleEndian ? version >> 8 : version);
        }
        fwtool::BuildOptions options;
        options.family = kOpenClassicFamily;
        options.variant = kOpenClassicVariant;
        options.storedChecksum = 0x00C0FFEE;
        return built(fwtool::build(image, options));
    }
    if (profile.module().moduleServiceEnabled != 0) {
        std::vector<UCHAR> image = pattern(kModuleImageBytes, device.record.productCode);
        std::fill(image.end() - kModuleFillBytes, image.end(), UCHAR(0xFF));
        const auto options = fwtool::moduleBuildOptions(device.record.productCode, kDemoModuleClock, kDemoModuleVersion);
        if (const auto* error = std::get_if<fwtool::Error>(&options)) {
            throw LabError("the demo's module file cannot be made: " + error->message);
        }
        return built(fwtool::build(image, std::get<fwtool::BuildOptions>(options)));
    }
    if (device.record.productCode != kDemoSecondFamilyCode) {
        throw LabError(fmt::format("the demo has firmware for classic products, the display-module products and "
                                   "product code {} only",
                                   kDemoSecondFamilyCode));
    }
    // The image runs from the application's start to the firmware version
    // near the flash's end, in whole 64-byte packets, with the version one
    // above the device's.
    std::vector<UCHAR> image = pattern(kSecondFamilyImageBytes, device.record.productCode);
    const std::optional<FirmwareVersionPlace> place = firmwareVersionPlace(device.record);
    if (place && place->address >= caps.appStartAddress) {
        const ULONG offset = place->address - caps.appStartAddress;
        const std::size_t length = (offset + place->bytes + kPacketBytes - 1) / kPacketBytes * kPacketBytes;
        image = pattern(length, device.record.productCode);
        const std::vector<UCHAR> version = place->encode(deviceVersions(device).firmware + 1u);
        std::copy(version.begin(), version.end(), image.begin() + offset);
    }
    fwtool::BuildOptions options;
    options.family = kCode6Family;
    options.variant = kCode6Variant;
    options.processor = "LM4F";
    options.imageVersion = kCode6ImageVersion;
    options.startAddress = caps.appStartAddress;
    return built(fwtool::build(image, options));
}

}  // namespace lab
