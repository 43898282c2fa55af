// A control code sent by a test's application and what came back: status,
// information count and the output buffer's bytes. The output buffer is
// filled with `kUntouched` before the call, so a test sees which bytes the
// driver wrote. Shared by the drivers' scenario fixtures.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/app/process.h"

namespace app_testing {

using Bytes = std::vector<UCHAR>;

// What an output buffer holds before the call: a byte no handler writes.
inline constexpr UCHAR kUntouched = 0xCD;

struct Reply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    Bytes output;

    ULONG word(std::size_t offset) const {
        ULONG value = 0;
        std::memcpy(&value, output.data() + offset, sizeof(value));
        return value;
    }
    ULONG64 quad(std::size_t offset) const {
        ULONG64 value = 0;
        std::memcpy(&value, output.data() + offset, sizeof(value));
        return value;
    }
};

// The little-endian bytes of a row of 32-bit words: an input buffer.
inline Bytes wordBytes(std::initializer_list<ULONG> words) {
    Bytes bytes(words.size() * sizeof(ULONG));
    std::size_t at = 0;
    for (ULONG w : words) {
        std::memcpy(bytes.data() + at, &w, sizeof(w));
        at += sizeof(w);
    }
    return bytes;
}

// DeviceIoControl from `process` with buffers in its own memory, freed again
// after the call.
inline Reply callControl(app::Process& process, HANDLE handle, ULONG code, const Bytes& input,
                         ULONG outputLength) {
    app::UserBuffer in = input.empty() ? app::UserBuffer{} : process.allocate(input.size());
    if (!input.empty()) std::copy(input.begin(), input.end(), in.bytes.begin());
    app::UserBuffer out = outputLength == 0 ? app::UserBuffer{} : process.allocate(outputLength);
    std::fill(out.bytes.begin(), out.bytes.end(), kUntouched);
    const app::IoResult io =
        process.deviceIoControl(handle, code, in.address, ULONG(input.size()), out.address, outputLength);
    Reply reply{io.status, io.information, Bytes(out.bytes.begin(), out.bytes.end())};
    if (in.address != nullptr) process.memory().unmap(in.address);
    if (out.address != nullptr) process.memory().unmap(out.address);
    return reply;
}

}  // namespace app_testing
