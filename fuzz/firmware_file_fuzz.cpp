// Firmware files, as the firmware-file tool reads them (inspect, verify,
// unscramble) and as the bulk driver reads them (the file read within the
// product's limit, the header checked, a scrambled payload unscrambled in
// place, the whole-file checksum, the processor a file is for), for a
// classic and a second-family device. No pool may be left after an input.
#include <cstring>
#include <string>
#include <vector>

#include "driverutils/file_dump.h"
#include "fuzz/fuzz_machine.h"
#include "kx7bulk/update/firmware_file.h"
#include "platform/kernel/pool_api.h"
#include "tools/fwfile/firmware_file_tool.h"

namespace {

BASIC_DEVICE_CAPS classicCaps() {
    BASIC_DEVICE_CAPS caps{};
    caps.productCode = 1;
    caps.flashAddressUnit = 1;
    caps.flashStartAddress = 0x1000;
    caps.flashEndAddress = 0x8FFF;
    return caps;
}

BASIC_DEVICE_CAPS secondFamilyCaps() {
    BASIC_DEVICE_CAPS caps = classicCaps();
    caps.productCode = 23;
    caps.txUpdateFamily = 1;
    caps.extraMcuCount = 1;
    return caps;
}

void tool(const fwtool::Bytes& file) {
    (void)fwtool::inspect(file, std::nullopt);
    (void)fwtool::inspect(file, 4096);
    (void)fwtool::verify(file, std::nullopt);
    (void)fwtool::unscramble(file);
}

// Each stage must give back the pool it took: the check after each names
// the stage that did not.
void driver(sim::Machine& machine, const BASIC_DEVICE_CAPS& caps, const std::vector<UCHAR>& input,
            PCWSTR fileName) {
    const fuzz::Balance balance(machine);
    std::vector<UCHAR> data(input);
    firmware::FIRMWARE_FILE_HEADER header{};
    BOOLEAN recognised = FALSE;
    ULONG result = 0;
    if (NT_SUCCESS(kx7bulk::ParseBulkFile(&caps, data.data(), ULONG(data.size()), &header, &recognised, &result))) {
        (void)kx7bulk::CheckFileCRC(data.data(), ULONG(data.size()));
        (void)kx7bulk::CheckCRC(data.data(), ULONG(data.size()));
    }
    balance.check("ParseBulkFile or the checksums left pool behind");
    PUCHAR buffer = nullptr;
    ULONG length = 0;
    if (NT_SUCCESS(kx7bulk::ReadBulkFile(&caps, fileName, &buffer, &length, &result))) {
        if (length != input.size() || (length != 0 && std::memcmp(buffer, input.data(), length) != 0)) {
            fuzz::finding("the driver read other bytes than the file holds");
        }
        ExFreePoolWithTag(buffer, kx7bulk::kFirmwareBufferTag);
    }
    balance.check("ReadBulkFile left pool behind");
    ULONG processor = 0;
    (void)kx7bulk::GetMCUNumberFromFileHeader(&caps, fileName, &processor, &result);
    balance.check("GetMCUNumberFromFileHeader left pool behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Machine& machine = fuzz::machine();
    tool(fwtool::Bytes(data, data + size));

    static const std::u16string path = u"\\??\\C:\\fuzz.fw";
    const auto* fileName = reinterpret_cast<PCWSTR>(path.c_str());
    const std::vector<UCHAR> input(data, data + size);
    const fuzz::Balance balance(machine);
    if (driverutils::WriteDataToFile(fileName, input.data(), ULONG(input.size())) != STATUS_SUCCESS) return 0;
    driver(machine, classicCaps(), input, fileName);
    driver(machine, secondFamilyCaps(), input, fileName);
    balance.check("a firmware file left pool behind");
    return 0;
}
