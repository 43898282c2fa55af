// The capability records decoded field by field, as an application reads
// them: each field's name, offset and value, taken from the records'
// definitions (offsetof and the field's own width), so the lab shows the
// bytes the layout gives and nothing it assumes. Reserved bytes and the
// basic record's kernel pointers are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driverutils/capability_records.h"

namespace lab {

struct DecodedField {
    std::string name;
    std::size_t offset;
    std::size_t width;
    enum class Kind { Number, Text, Guid, Bytes } kind;
    std::uint64_t number = 0;  // Number
    std::string text;          // Text and Guid; Bytes as hexadecimal
};

std::vector<DecodedField> decodeBasic(const BASIC_DEVICE_CAPS& caps);
std::vector<DecodedField> decodeExtended(const EXTENDED_DEVICE_CAPS& caps);  // without the processor entries
std::vector<DecodedField> decodeMcuEntry(const MCU_CAPS_ENTRY& entry);
std::vector<DecodedField> decodeModule(const BT_MODULE_CAPS& caps);
std::vector<DecodedField> decodeCaps2(const DEVICE_CAPS2& caps);

// "0x1A2B (6699)" for values from 10 on, the digit below that.
std::string formatNumber(std::uint64_t value);

}  // namespace lab
