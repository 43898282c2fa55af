// The fixture of the sector storage's scenarios: the real bulk driver on an
// emulated sector-storage controller (product code 31), an application
// that queues sector reads and writes as overlapped control requests with
// buffers in its own memory, and what comes back: each request's status,
// information count and result record, read at its byte offsets.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "devices/sector_storage_device.h"
#include "kx7bulk/sector/sector_records.h"
#include "kx7bulk/tests/control_fixture.h"
#include "platform/app/pending_io.h"

namespace sector_scenario {

using namespace control_scenario;
using namespace std::chrono_literals;
using devices::Match;
using devices::SectorStorageDevice;

inline constexpr ULONG kWriteInput = 16440;
inline constexpr ULONG kWriteOutput = 24;
inline constexpr ULONG kReadInput = 56;
inline constexpr ULONG kReadOutput = 16408;
inline constexpr ULONG kStatisticsBytes = 480;
inline constexpr ULONG kStatisticsMessageId = 0x4008000D;

// The result records' fields, at their offsets.
struct WriteResult {
    ULONG tag, sector, length, written;
    USHORT deviceStatus;
    ULONG result;
};
struct ReadResult {
    ULONG tag, sector, length, received, result;
    USHORT reserved;
    Bytes data;
};

inline ULONG wordAt(std::span<const UCHAR> bytes, std::size_t offset) {
    ULONG value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}
inline USHORT halfAt(std::span<const UCHAR> bytes, std::size_t offset) {
    USHORT value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}
inline void putWord(Bytes& bytes, std::size_t offset, ULONG value) { std::memcpy(bytes.data() + offset, &value, 4); }

// A pattern that differs per sector and per byte.
inline Bytes pattern(ULONG sector, ULONG length) {
    Bytes bytes(length);
    for (ULONG i = 0; i < length; ++i) bytes[i] = UCHAR((i * 7 + sector * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

// One request in flight, its buffers kept mapped until the test ends.
struct Submitted {
    app::UserBuffer input;
    app::UserBuffer output;
    std::optional<app::PendingIo> io;
    bool write = false;

    bool done() const { return io->done(); }
    app::IoResult result() const { return *io->result(); }
    WriteResult writeResult() const {
        std::span<const UCHAR> o = output.bytes;
        return {wordAt(o, 0), wordAt(o, 4), wordAt(o, 8), wordAt(o, 12), halfAt(o, 16), wordAt(o, 20)};
    }
    ReadResult readResult() const {
        std::span<const UCHAR> o = output.bytes;
        const ULONG length = wordAt(o, 16392);
        ReadResult r{wordAt(o, 0), wordAt(o, 4), length, wordAt(o, 16396), wordAt(o, 16404), halfAt(o, 16400), {}};
        r.data.assign(o.begin() + 8, o.begin() + 8 + std::min<ULONG>(length, 16384));
        return r;
    }
    // A read result's whole data area, past the length too.
    Bytes readDataArea() const { return Bytes(output.bytes.begin() + 8, output.bytes.begin() + 8 + 16384); }
    // The result code, whichever direction.
    ULONG code() const { return write ? writeResult().result : readResult().result; }
};
using SubmittedPtr = std::unique_ptr<Submitted>;

class SectorScenario : public ControlScenario {
protected:
    // Driver parameters are read at device add: set them before start().
    void parameter(const char* name, ULONG value) {
        auto& registry = machine.kernel().registry();
        (void)registry.createKey(kParametersKey);
        ASSERT_EQ(registry.setDword(kParametersKey, name, value), STATUS_SUCCESS);
    }

    void start(devices::SectorStorageOptions options = {}) {
        model = devices::MakeSectorStorageDevice(std::move(options));
        device = plug(model);
        ASSERT_NE(device, nullptr);
        handle = open(device);
        ASSERT_NE(handle, nullptr);
    }

    SubmittedPtr submit(HANDLE on, ULONG code, const Bytes& input, ULONG outputLength, bool write,
                        app::Process& from) {
        auto s = std::make_unique<Submitted>();
        s->write = write;
        s->input = from.allocate(input.size());
        std::copy(input.begin(), input.end(), s->input.bytes.begin());
        s->output = from.allocate(outputLength);
        std::fill(s->output.bytes.begin(), s->output.bytes.end(), kUntouched);
        s->io.emplace(from.deviceIoControlOverlapped(on, code, s->input.address, ULONG(input.size()),
                                                     s->output.address, outputLength));
        return s;
    }

    static Bytes writeInput(ULONG tag, ULONG sector, ULONG length, const Bytes& data, ULONG keptValue = 0) {
        Bytes input(kWriteInput, 0);
        putWord(input, 0, tag);
        putWord(input, 4, sector);
        putWord(input, 8, length);
        std::copy(data.begin(), data.end(), input.begin() + 12);
        putWord(input, 16400, keptValue);
        return input;
    }
    static Bytes readInput(ULONG tag, ULONG sector, ULONG length, ULONG keptValue = 0) {
        Bytes input(kReadInput, 0);
        putWord(input, 0, tag);
        putWord(input, 4, sector);
        putWord(input, 8, length);
        putWord(input, 16, keptValue);
        return input;
    }

    SubmittedPtr write(ULONG tag, ULONG sector, const Bytes& data, HANDLE on = nullptr) {
        return submit(on ? on : handle, kx7bulk::control::kIoctlQueueSectorWrite,
                      writeInput(tag, sector, ULONG(data.size()), data), kWriteOutput, true, process);
    }
    SubmittedPtr read(ULONG tag, ULONG sector, ULONG length, HANDLE on = nullptr) {
        return submit(on ? on : handle, kx7bulk::control::kIoctlQueueSectorRead, readInput(tag, sector, length),
                      kReadOutput, false, process);
    }

    // Waits (in virtual time) until the request is done; false when it is
    // not within `limit`.
    bool finish(Submitted& s, std::chrono::nanoseconds limit = 60s) { return s.io->waitFor(limit).has_value(); }

    // The 480 bytes of 0x2220B4.
    Bytes statistics() {
        const Reply reply = call(handle, kx7bulk::control::kIoctlSectorStatistics, {}, kStatisticsBytes);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, kStatisticsBytes);
        return reply.output;
    }
    ULONG counter(kx7bulk::sector::SectorCounter which) { return wordAt(statistics(), which * 4); }

    // The driver's lines under the statistics message, from `first` on.
    std::vector<std::string> statisticsLines(std::size_t first = 0) {
        std::vector<std::string> lines;
        for (const Event& e : events(first))
            if (e.id == kStatisticsMessageId) lines.push_back(e.insertion);
        return lines;
    }

    size_t count(const Match& match) { return model->count(match); }
    static Match announce() { return Match::vendor(SectorStorageDevice::kAnnounceWrite); }
    static Match requestRead() { return Match::vendor(SectorStorageDevice::kRequestRead); }
    static Match bulkOut() { return Match::endpointAddress(devices::GenericBulkDevice::kBulkOut); }

    std::shared_ptr<SectorStorageDevice> model;
    WDFDEVICE device = nullptr;
    HANDLE handle = nullptr;
};

}  // namespace sector_scenario
