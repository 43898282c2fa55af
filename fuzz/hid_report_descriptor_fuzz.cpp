// HID report descriptors as the HID class driver reads them: a descriptor
// is refused with a reason or gives collections whose capabilities and
// preparsed data can be built.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_machine.h"
#include "platform/hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const hid::ParseResult result = hid::parseReportDescriptor(std::span<const UCHAR>(data, size));
    if (!result.descriptor) {
        if (result.error.empty()) fuzz::finding("a descriptor refused without a reason");
        return 0;
    }
    for (const hid::TopLevelCollection& collection : result.descriptor->collections) {
        (void)collection.caps();
        (void)hid::buildPreparsedData(collection);
        for (UCHAR id : collection.reportIds) {
            if (!collection.ownsReport(id)) fuzz::finding("a collection does not own its own report ID");
        }
    }
    for (unsigned id = 0; id < 256; ++id) (void)result.descriptor->collectionForReport(UCHAR(id));
    return 0;
}
