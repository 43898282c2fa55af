/*
 * Writes a copy of a store image to a file on drive C, named after the operation and the local
 * date and time. A failed write is only traced. DumpName builds that name piece by piece in a
 * fixed array and drops whatever does not fit.
 */
#include "kx7bulk/module/nvds_dump.h"

#include "driverutils/file_dump.h"
#include "kx7bulk/module/nvds_common.h"
#include "platform/kernel/time.h"

namespace kx7bulk::nvds {
namespace {

// Builds the name in a fixed buffer: long enough for the longest operation
// name and six fields of at most five digits.
class DumpName {
public:
    void text(const char* ascii) {
        while (*ascii != 0) put(WCHAR(*ascii++));
    }
    void number(unsigned value) {
        char digits[10];
        int count = 0;
        // The do-while gives 0 its one digit.
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put(WCHAR(digits[--count]));
    }
    PCWSTR finish() {
        name_[length_] = 0;
        return name_;
    }

private:
    void put(WCHAR unit) {
        // One unit is always kept for the terminator finish() writes; anything past 95 units is
        // dropped.
        if (length_ + 1 < kUnits) name_[length_++] = unit;
    }
    static constexpr ULONG kUnits = 96;
    WCHAR name_[kUnits] = {};
    ULONG length_ = 0;
};

}  // namespace

void DumpStoreImage(const char* operation, const UCHAR* image, ULONG length) {
    LARGE_INTEGER system{};
    LARGE_INTEGER local{};
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&local, &fields);
    DumpName name;
    name.text("\\??\\C:\\NVDS_");
    name.text(operation);
    name.text("_Op");
    for (SHORT field : {fields.Year, fields.Month, fields.Day, fields.Hour, fields.Minute, fields.Second}) {
        name.text("_");
        // Passed through USHORT, so the SHORT fields print without a sign.
        name.number(unsigned(USHORT(field)));
    }
    name.text(".bin");
    const NTSTATUS status = driverutils::WriteDataToFile(name.finish(), image, length);
    if (!NT_SUCCESS(status)) NVDS_TRACE("module store: {} dump not written: {:#x}", operation, ULONG(status));
}

}  // namespace kx7bulk::nvds
