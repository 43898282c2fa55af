// A minimal HID report descriptor parser: the top-level collections with
// their usage page and usage, the report IDs each one uses, and the byte
// length of its input, output and feature reports (the report ID byte
// included, as applications see them), with counts of its button and value
// fields. It reads descriptors from devices, so every item is bounds-checked
// and a malformed descriptor is refused with the reason.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_types.h"

namespace hid {

struct ReportFields {
    // Largest report of this type in bits (the ID byte not counted).
    ULONG maxBits = 0;
    // Bytes of each report of this type by its ID (0 when the device uses
    // none), the ID byte counted.
    std::map<UCHAR, USHORT> lengths;
    USHORT buttonCaps = 0;
    USHORT valueCaps = 0;
    // Byte length as applications see it: 1 for the ID byte (0 when the
    // device uses no IDs), then the report's bytes; 0 when there is none.
    USHORT byteLength() const { return maxBits == 0 ? 0 : USHORT((maxBits + 7) / 8 + 1); }
    // The bytes of report `id` (0 when there is no such report).
    USHORT lengthOf(UCHAR id) const {
        auto it = lengths.find(id);
        return it == lengths.end() ? 0 : it->second;
    }
};

struct TopLevelCollection {
    USAGE usagePage = 0;
    USAGE usage = 0;
    // The report IDs its reports carry (empty when the device uses none).
    std::vector<UCHAR> reportIds;
    ReportFields input, output, feature;
    USHORT linkCollections = 0;  // itself and the collections inside it

    HIDP_CAPS caps() const;
    bool ownsReport(UCHAR id) const;
};

struct ReportDescriptor {
    std::vector<TopLevelCollection> collections;
    // True when reports carry an ID byte.
    bool usesReportIds = false;

    // The collection an input report with this first byte belongs to (the
    // only one when the device uses no IDs).
    const TopLevelCollection* collectionForReport(UCHAR id) const;
};

struct ParseResult {
    std::optional<ReportDescriptor> descriptor;
    std::string error;  // why it was refused
};

ParseResult parseReportDescriptor(std::span<const UCHAR> bytes);

// The preparsed data block of one collection (see HIDP_PREPARSED_DATA_HEADER).
std::vector<UCHAR> buildPreparsedData(const TopLevelCollection& collection);

}  // namespace hid
