/*
 * Walks a HID report descriptor item by item, keeping the global state (with its push and pop
 * stack) and the last local Usage. Each top-level collection becomes a Building that counts its
 * fields and totals the bits of each report by ID and type. Once the walk ends, the totals become
 * byte lengths and report ID lists, and the descriptor-wide rules on IDs are checked.
 * buildPreparsedData turns one finished collection into the block that HidP_GetCaps reads back.
 */
#include "platform/hid/report_descriptor.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace hid {
namespace {

// Item types and tags of the short items.
constexpr UCHAR kMain = 0, kGlobal = 1, kLocal = 2;
constexpr UCHAR kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC;
constexpr UCHAR kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB;
constexpr UCHAR kUsage = 0x0;
constexpr UCHAR kLongItem = 0xFE;
// A report longer than this many bits cannot be described in a 16-bit length.
constexpr ULONG kMaxReportBits = 0xFFFEu * 8;

// The global state that a Push item saves and a Pop item restores; reportId stays 0 until a Report
// ID item.
struct Globals {
    ULONG usagePage = 0;
    ULONG reportSize = 0;
    ULONG reportCount = 0;
    UCHAR reportId = 0;
};

// Bits are kept per report ID, so several Input items under one ID add up to a single report
// length.
struct Building {
    TopLevelCollection collection;
    // Bits per report ID and type (0: input, 1: output, 2: feature).
    std::map<UCHAR, ULONG> bits[3];
};

}  // namespace

// The data index counts and the Reserved words stay zero; only the lengths and the button and
// value counts are filled in.
HIDP_CAPS TopLevelCollection::caps() const {
    HIDP_CAPS caps{};
    caps.Usage = usage;
    caps.UsagePage = usagePage;
    caps.InputReportByteLength = input.byteLength();
    caps.OutputReportByteLength = output.byteLength();
    caps.FeatureReportByteLength = feature.byteLength();
    caps.NumberLinkCollectionNodes = linkCollections;
    caps.NumberInputButtonCaps = input.buttonCaps;
    caps.NumberInputValueCaps = input.valueCaps;
    caps.NumberOutputButtonCaps = output.buttonCaps;
    caps.NumberOutputValueCaps = output.valueCaps;
    caps.NumberFeatureButtonCaps = feature.buttonCaps;
    caps.NumberFeatureValueCaps = feature.valueCaps;
    return caps;
}

bool TopLevelCollection::ownsReport(UCHAR id) const {
    return std::find(reportIds.begin(), reportIds.end(), id) != reportIds.end();
}

// Without IDs the first collection is taken, and parsing allows only one in that case. With IDs,
// an unknown first byte gives nullptr.
const TopLevelCollection* ReportDescriptor::collectionForReport(UCHAR id) const {
    if (!usesReportIds) return collections.empty() ? nullptr : &collections.front();
    for (const TopLevelCollection& collection : collections) {
        if (collection.ownsReport(id)) return &collection;
    }
    return nullptr;
}

ParseResult parseReportDescriptor(std::span<const UCHAR> bytes) {
    ParseResult result;
    // Clears any partial descriptor and returns a copy of `result` that carries the reason.
    auto refuse = [&](std::string why) {
        result.descriptor.reset();
        result.error = std::move(why);
        return result;
    };
    ReportDescriptor descriptor;
    Globals globals;
    std::vector<Globals> stack;
    bool haveUsage = false;  // a Usage came since the last main item
    // A full 32-bit usage: the page in the high 16 bits, the usage ID in the low 16 bits.
    ULONG pendingUsage = 0;
    int depth = 0;
    std::optional<Building> current;
    std::vector<Building> done;

    size_t pos = 0;
    while (pos < bytes.size()) {
        const UCHAR prefix = bytes[pos];
        // bytes[pos + 1] is the data size, and the whole item is skipped. FE 02 t d0 d1 is 5
        // bytes.
        if (prefix == kLongItem) {
            if (bytes.size() - pos < 3) return refuse(fmt::format("long item cut short at offset {}", pos));
            const size_t length = 3 + size_t(bytes[pos + 1]);
            if (bytes.size() - pos < length) return refuse(fmt::format("long item cut short at offset {}", pos));
            pos += length;
            continue;
        }
        // Size code 3 means 4 data bytes. Prefix 0x75 gives size 1, type 1 (global), tag 7 (Report
        // Size).
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const UCHAR type = (prefix >> 2) & 3;
        const UCHAR tag = prefix >> 4;
        // pos < bytes.size() here, so the subtraction cannot wrap.
        if (bytes.size() - pos - 1 < size) return refuse(fmt::format("item cut short at offset {}", pos));
        ULONG data = 0;
        // Data is read little-endian and zero-extended: 34 12 becomes 0x1234.
        for (size_t i = 0; i < size; ++i) data |= ULONG(bytes[pos + 1 + i]) << (8 * i);
        pos += 1 + size;

        if (type == kGlobal) {
            switch (tag) {
                case kUsagePage: globals.usagePage = data; break;
                case kReportSize: globals.reportSize = data; break;
                case kReportCount: globals.reportCount = data; break;
                case kReportId:
                    // ID 0 is refused, as is anything above one byte. A single Report ID item
                    // marks the whole descriptor as using IDs.
                    if (data == 0 || data > 0xFF) return refuse(fmt::format("report ID {} out of range", data));
                    globals.reportId = UCHAR(data);
                    descriptor.usesReportIds = true;
                    break;
                case kPush: stack.push_back(globals); break;
                case kPop:
                    if (stack.empty()) return refuse("pop without push");
                    globals = stack.back();
                    stack.pop_back();
                    break;
                default: break;
            }
        } else if (type == kLocal) {
            if (tag == kUsage) {
                // A 4-byte usage carries its own page; a shorter one takes the current page. With
                // page 0x01 and usage 0x06 the result is 0x00010006.
                pendingUsage = size == 4 ? data : ((globals.usagePage << 16) | data);
                haveUsage = true;
            }
        } else if (type == kMain) {
            switch (tag) {
                case kCollection:
                    // Only an outer collection starts a Building; nested ones only raise the count
                    // of linkCollections. With no Usage before it, the usage is 0 on the current
                    // page.
                    if (depth == 0) {
                        current.emplace();
                        const ULONG usage = haveUsage ? pendingUsage : (globals.usagePage << 16);
                        current->collection.usagePage = USAGE(usage >> 16);
                        current->collection.usage = USAGE(usage & 0xFFFF);
                    }
                    ++current->collection.linkCollections;
                    ++depth;
                    break;
                case kEndCollection:
                    if (depth == 0) return refuse("end collection without a collection");
                    // The collection is finished when the depth returns to 0.
                    if (--depth == 0) {
                        done.push_back(std::move(*current));
                        current.reset();
                    }
                    break;
                case kInput:
                case kOutput:
                case kFeature: {
                    // Also guarantees `current` is set before it is used below.
                    if (depth == 0) return refuse("report item outside any collection");
                    const ULONG bits = globals.reportSize * globals.reportCount;
                    // Capping both factors at 0xFFFF keeps their product within a ULONG before the
                    // check against kMaxReportBits.
                    if (globals.reportSize > 0xFFFF || globals.reportCount > 0xFFFF || bits > kMaxReportBits) {
                        return refuse("report item too large");
                    }
                    const int index = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
                    // The key is 0 for items before any Report ID item.
                    ULONG& total = current->bits[index][globals.reportId];
                    total += bits;
                    if (total > kMaxReportBits) return refuse("report too long");
                    ReportFields& fields = index == 0   ? current->collection.input
                                           : index == 1 ? current->collection.output
                                                        : current->collection.feature;
                    // Constant (bit 0) padding is not counted. An array, or a 1-bit variable
                    // field, counts as a button; a wider variable field counts as a value. For
                    // example, Size 8 with data 0x02 gives a value, and Size 1 gives a button.
                    const bool constant = data & 1;
                    const bool variable = data & 2;
                    if (!constant && bits != 0) {
                        if (!variable || globals.reportSize == 1) {
                            ++fields.buttonCaps;
                        } else {
                            ++fields.valueCaps;
                        }
                    }
                    break;
                }
                default: break;
            }
            // Every main item clears the Usage, End Collection included, so a Usage applies only
            // to the main item right after it.
            haveUsage = false;
        }
    }
    if (depth != 0) return refuse("collection not closed");
    if (done.empty()) return refuse("no top-level collection");

    for (Building& building : done) {
        TopLevelCollection& collection = building.collection;
        ReportFields* fields[3] = {&collection.input, &collection.output, &collection.feature};
        for (int i = 0; i < 3; ++i) {
            for (const auto& [id, bits] : building.bits[i]) {
                fields[i]->maxBits = std::max(fields[i]->maxBits, bits);
                // (bits + 7) / 8 bytes plus one: 13 bits give 3.
                if (bits != 0) fields[i]->lengths[id] = USHORT((bits + 7) / 8 + 1);
                // An ID whose reports total 0 bits gets neither a length nor a place in reportIds.
                if (descriptor.usesReportIds && bits != 0 && !collection.ownsReport(id)) {
                    collection.reportIds.push_back(id);
                }
            }
        }
        std::sort(collection.reportIds.begin(), collection.reportIds.end());
        // An ID of 0 here comes from report items placed before the first Report ID item.
        if (descriptor.usesReportIds && std::find(collection.reportIds.begin(), collection.reportIds.end(), 0) !=
                                            collection.reportIds.end()) {
            return refuse("reports without an ID in a descriptor that uses IDs");
        }
        descriptor.collections.push_back(std::move(collection));
    }
    // One report ID belongs to one collection.
    std::map<UCHAR, int> owners;
    for (const TopLevelCollection& collection : descriptor.collections) {
        for (UCHAR id : collection.reportIds) {
            if (++owners[id] > 1) return refuse(fmt::format("report ID {} in two collections", id));
        }
    }
    if (!descriptor.usesReportIds && descriptor.collections.size() > 1) {
        return refuse("several top-level collections without report IDs");
    }
    result.descriptor = std::move(descriptor);
    return result;
}

std::vector<UCHAR> buildPreparsedData(const TopLevelCollection& collection) {
    HIDP_PREPARSED_DATA_HEADER header{};
    header.Signature = kPreparsedSignature;
    // 80 header bytes plus one per ID, so 2 IDs give 82. HidP_GetCaps refuses the block unless its
    // length equals this Size.
    header.Size = ULONG(sizeof header + collection.reportIds.size());
    header.Caps = collection.caps();
    header.ReportIdCount = UCHAR(collection.reportIds.size());
    std::vector<UCHAR> out(header.Size);
    std::memcpy(out.data(), &header, sizeof header);
    std::copy(collection.reportIds.begin(), collection.reportIds.end(), out.begin() + sizeof header);
    return out;
}

}  // namespace hid
