// A field of a capability record named by where it lies: which record, its
// byte offset and width. The tests read records through these rather than
// through the record definitions, so that a layout mistake shows too.
#pragma once

#include <cstdint>
#include <cstring>

#include "driverutils/capability_records.h"

namespace capsexpect {

enum class Record { Basic, Extended, Module };

struct Column {
    const char* name;
    Record record;
    unsigned offset;
    unsigned width;
};

inline std::uint64_t readBytes(const void* base, unsigned offset, unsigned width) {
    std::uint64_t value = 0;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, width);  // little-endian host
    return value;
}

inline const void* recordOf(const BASIC_DEVICE_CAPS& caps, Record record) {
    switch (record) {
    case Record::Basic:
        return &caps;
    case Record::Extended:
        return caps.extendedCaps;
    case Record::Module:
        return caps.btModuleCaps;
    }
    return nullptr;
}

inline std::uint64_t read(const BASIC_DEVICE_CAPS& caps, const Column& column) {
    return readBytes(recordOf(caps, column.record), column.offset, column.width);
}

}  // namespace capsexpect
