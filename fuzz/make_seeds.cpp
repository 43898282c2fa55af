// Writes the fuzz targets' seed corpora (corpus/<target>/) from the real
// records: the emulated devices' configuration and report descriptors, the
// DFU chips' segment strings, the display module's factory store, firmware
// files as the firmware-file tool builds them. Run by hand after a record
// changes: fuzz-make-seeds <corpus folder>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devices/class_descriptors.h"
#include "devices/dfuse_products.h"
#include "devices/fsim_controller.h"
#include "devices/generic_bulk_device.h"
#include "devices/hid_controller.h"
#include "devices/hid_product_catalogue.h"
#include "devices/module_store_image.h"
#include "tools/fwfile/firmware_file_tool.h"
#include "tools/fwfile/module_file.h"
#include "tools/lab/emulated_products.h"

namespace fs = std::filesystem;

namespace {

// The corpus folder from the command line; every seed goes under it.
fs::path root;

// Makes corpus/<target>/ if needed and writes the bytes as a binary file, replacing a file of the
// same name.
void write(const std::string& target, const std::string& name, const std::vector<UCHAR>& bytes) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A repeatable image of `length` bytes, so the seeds come out the same on each run.
std::vector<UCHAR> firmwareImage(std::size_t length) {
    std::vector<UCHAR> image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = UCHAR(i * 29 + 3);
    return image;
}

void firmwareFiles() {
    fwtool::BuildOptions classic;
    classic.family = 2;
    classic.processor = "PIC";
    fwtool::BuildOptions second;
    second.family = 4;
    second.processor = "LM4F";
    second.variant = 2;
    second.imageVersion = 50;
    second.startAddress = 0x1000;
    fwtool::BuildOptions scrambled = second;
    scrambled.scramble = true;
    scrambled.skip = 17;
    scrambled.rotationSeed = 300;
    // Each build result is a variant: only a successful one, holding bytes, is written; a refused
    // build leaves no seed and no message.
    const std::pair<const char*, fwtool::BuildOptions> files[] = {
        {"classic", classic}, {"second-family", second}, {"scrambled", scrambled}};
    for (const auto& [name, options] : files) {
        const auto built = fwtool::build(firmwareImage(96), options);
        if (const auto* bytes = std::get_if<fwtool::Bytes>(&built)) write("firmware_file_fuzz", name, *bytes);
    }
    // The module file's options come from moduleBuildOptions, also a variant; without options no
    // "module" seed is written.
    const auto module = fwtool::moduleBuildOptions(18, 16, 0x0106);
    if (const auto* options = std::get_if<fwtool::BuildOptions>(&module)) {
        const auto built = fwtool::build(firmwareImage(64), *options);
        if (const auto* bytes = std::get_if<fwtool::Bytes>(&built)) write("firmware_file_fuzz", "module", *bytes);
    }
}

// For the arrival target: the kind byte, then what it reads (see
// device_descriptors_fuzz.cpp).
void arrival(UCHAR kind, const std::string& name, const std::vector<UCHAR>& bytes) {
    // The kind byte picks what the target builds: 0 bulk, 1 HID, 2 flight-sim, 3 DFU, as the calls
    // below use them.
    std::vector<UCHAR> seed = {kind};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    write("device_descriptors_fuzz", name, seed);
}

void descriptors() {
    for (const devices::HidProductFacts& facts : devices::hidProducts()) {
        devices::HidController controller(facts);
        // Named by product ID in four hex digits, so a product ID of 0x24 gives "hid-0024"; the
        // same name is used in both corpora.
        const std::string name = fmt::format("hid-{:04x}", facts.productId);
        write("usb_configuration_fuzz", name, controller.configurationDescriptor());
        write("hid_report_descriptor_fuzz", name, controller.options().reportDescriptor);
    }
    for (auto product : {devices::FsimProduct::Yoke, devices::FsimProduct::PilotSidestick}) {
        devices::FsimController controller(product);
        const std::string name = fmt::format("fsim-{:04x}", USHORT(product));
        write("usb_configuration_fuzz", name, controller.configurationDescriptor());
        write("hid_report_descriptor_fuzz", name, controller.options().reportDescriptor);
    }
    // Only the first HID product and the first DFU product are used for the arrival seeds.
    arrival(0, "bulk", devices::GenericBulkDevice(devices::GenericBulkOptions{}).configurationDescriptor());
    arrival(1, "hid", devices::HidController(devices::hidProducts().front()).configurationDescriptor());
    arrival(2, "fsim", devices::FsimController(devices::FsimProduct::PilotSidestick).configurationDescriptor());
    const devices::DfuSeProduct& product = devices::DfuSeProducts().front();
    auto chip = devices::MakeProductChip(product);
    write("usb_configuration_fuzz", "dfu-" + product.name, chip->configurationDescriptor());
    std::vector<UCHAR> dfuArrival = devices::dfuFunctionalDescriptor(chip->options().functional);
    // The functional descriptor's length goes first as one byte, so the reader knows where the
    // segment strings begin.
    dfuArrival.insert(dfuArrival.begin(), UCHAR(dfuArrival.size()));
    for (const std::u16string& text : chip->options().segmentStrings) {
        // Each segment string with a newline after it, each UTF-16 unit low byte first: u'A' gives
        // 0x41, 0x00.
        for (char16_t unit : text + u"\n") {
            dfuArrival.push_back(UCHAR(unit));
            dfuArrival.push_back(UCHAR(unit >> 8));
        }
    }
    arrival(3, "dfu", dfuArrival);
    int n = 0;
    for (const std::u16string& text : chip->options().segmentStrings) {
        // The segment-string seeds are the raw UTF-16 units in host byte order, without the
        // newline separator.
        write("dfu_segment_string_fuzz", fmt::format("segment-{}", n++),
              std::vector<UCHAR>(reinterpret_cast<const UCHAR*>(text.data()),
                                 reinterpret_cast<const UCHAR*>(text.data() + text.size())));
    }
}

// For the identification target: the product's index, then each feature
// report the controller answers by default.
void featureReports() {
    const char* products[] = {"hid:24", "hid:34", "hid:16"};
    for (UCHAR index = 0; index < 3; ++index) {
        devices::HidController controller(*lab::resolveProduct(products[index]).hidFacts);
        std::vector<UCHAR> seed = {index};
        for (unsigned id = 0; id < 256; ++id) {
            const auto report = controller.report(devices::HidReportType::Feature, UCHAR(id));
            // The size travels in one byte, so a missing report or one longer than 255 bytes is
            // left out.
            if (!report || report->size() > 255) continue;
            // Each report is written as its ID, its size, then its bytes, after the product's
            // index at the start of the seed.
            seed.push_back(UCHAR(id));
            seed.push_back(UCHAR(report->size()));
            seed.insert(seed.end(), report->begin(), report->end());
        }
        write("device_information_fuzz", fmt::format("product-{}", index), seed);
    }
}

void moduleStore() {
    // The fill byte and tag granule come first, as the target reads them.
    std::vector<UCHAR> seed = {devices::kModuleStoreFill, 1};
    // The factory store built with default options follows the fill byte and a tag granule of 1.
    const std::vector<UCHAR> store = devices::FactoryModuleStore({});
    seed.insert(seed.end(), store.begin(), store.end());
    write("module_store_image_fuzz", "factory", seed);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the corpus folder; anything else prints the usage and exits with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-make-seeds <corpus folder>\n");
        return 1;
    }
    root = argv[1];
    // Each group writes into its own target folders, so the order of these calls does not change
    // the output.
    firmwareFiles();
    descriptors();
    moduleStore();
    featureReports();
    return 0;
}
