// The sector storage's device protocol end to end: writes and reads byte
// for byte on the bus, the result records, the retry budget of every
// failure path, the checks a request must pass, the read data's rejection
// rules and a late completion of an abandoned attempt.
#include <fmt/format.h>

#include "kx7bulk/tests/sector_fixture.h"

namespace sector_scenario {
namespace {

using namespace kx7bulk::sector;

// Adds nothing to SectorScenario; each test below calls start() itself, and the looping tests
// close the handle and unplug every device at the end of each case so that the next case starts
// from nothing.
class SectorTransfersScenario : public SectorScenario {};

TEST_F(SectorTransfersScenario, AWriteIsAnnouncedSentAndAcknowledgedByteForByte) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The 1000 bytes of pattern(0x123, 1000) show up four times below: as the announcement's
    // wValue, as the single bulk-out transfer, and as the record's length and written count.
    // Changing the size means changing all of them.
    const Bytes data = pattern(0x123, 1000);
    SubmittedPtr w = write(0xA5A5A5A5, 0x123, data);
    ASSERT_TRUE(finish(*w));

    const auto announced = model->transfers(announce());
    // Only one address request, so the write succeeded on its first attempt and no retry was made.
    ASSERT_EQ(announced.size(), 1u);
    const USB_SETUP_PACKET& setup = announced[0].transfer.setup;
    EXPECT_EQ(setup.bmRequestType, 0xC0);  // device to host, vendor, device
    EXPECT_EQ(setup.wValue, 1000);
    EXPECT_EQ(setup.wIndex, 0x123);
    EXPECT_EQ(setup.wLength, 4);
    const auto out = model->outData(devices::GenericBulkDevice::kBulkOut);
    // The whole 1000 bytes go out as one bulk-out transfer, not as one transfer per packet.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], data);
    Bytes stored = model->sector(0x123);
    // The model's stored sector may be longer than what was written, so it is cut to the written
    // length before comparing.
    stored.resize(data.size());
    EXPECT_EQ(stored, data);

    EXPECT_EQ(w->result().status, STATUS_SUCCESS);
    EXPECT_EQ(w->result().information, kWriteOutput);
    const WriteResult r = w->writeResult();
    EXPECT_EQ(r.tag, 0xA5A5A5A5u);
    EXPECT_EQ(r.sector, 0x123u);
    EXPECT_EQ(r.length, 1000u);
    EXPECT_EQ(r.written, 1000u);
    EXPECT_EQ(r.deviceStatus, 1);
    EXPECT_EQ(r.result, 0x1001u);
    // One write raises numQueuedWr when it is queued and numSucWr when it is acknowledged, so each
    // counter ends at one.
    EXPECT_EQ(counter(numQueuedWr), 1u);
    EXPECT_EQ(counter(numSucWr), 1u);
}

TEST_F(SectorTransfersScenario, AReadIsReassembledFromPacketsThatArriveOutOfOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes stored = pattern(7, 4096);
    // The model holds 4096 bytes for sector 7, but the read asks for only the first 300 of them.
    model->setSector(7, stored);
    // 300 bytes: six packets of 59 data bytes at full speed, sent backwards
    // with the middle ones swapped.
    devices::SectorReadBehaviour order;
    order.order = {5, 4, 2, 3, 1, 0};
    model->setReadBehaviour(order);
    SubmittedPtr r = read(77, 7, 300);
    ASSERT_TRUE(finish(*r));

    const auto asked = model->transfers(requestRead());
    ASSERT_EQ(asked.size(), 1u);
    const USB_SETUP_PACKET& setup = asked[0].transfer.setup;
    // The read request has no data stage (wLength 0); the data comes back as packets on the
    // bulk-in pipe.
    EXPECT_EQ(setup.bmRequestType, 0x40);  // host to device, vendor, device
    EXPECT_EQ(setup.wValue, 300);
    EXPECT_EQ(setup.wIndex, 7);
    EXPECT_EQ(setup.wLength, 0);

    EXPECT_EQ(r->result().status, STATUS_SUCCESS);
    EXPECT_EQ(r->result().information, kReadOutput);
    const ReadResult result = r->readResult();
    EXPECT_EQ(result.tag, 77u);
    EXPECT_EQ(result.sector, 7u);
    EXPECT_EQ(result.length, 300u);
    // 300 bytes is five full packets (5 × 59 = 295) plus a last packet of 5. All of them must be
    // placed despite the order set above.
    EXPECT_EQ(result.received, 300u);
    EXPECT_EQ(result.reserved, 0);
    EXPECT_EQ(result.result, 0x1001u);
    EXPECT_EQ(result.data, Bytes(stored.begin(), stored.begin() + 300));
    // Nothing but the sector's data reaches the application: the rest of
    // the data area is zeros, not what the buffer held before.
    const Bytes area = r->readDataArea();
    // The data area is 16384 bytes; every byte past the 300 received must be zero.
    EXPECT_EQ(Bytes(area.begin() + 300, area.end()), Bytes(16384 - 300, 0));
    EXPECT_EQ(counter(numGoodReads), 1u);
}

TEST_F(SectorTransfersScenario, ADoubledPacketCountsOnceAndAMissingOneEndsTheReadInItsTimeOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    model->setSector(3, pattern(3, 4096));
    devices::SectorReadBehaviour doubled;
    doubled.duplicate = {0};
    doubled.drop = {2};
    model->setReadBehaviour(doubled);
    // duplicate {0} sends the first packet twice, and drop {2} never sends the third, so 59 of the
    // 180 bytes are always missing.
    SubmittedPtr r = read(1, 3, 180);  // packets of 59, 59, 59, 3 bytes
    ASSERT_TRUE(finish(*r));
    // The copy of the first packet fills nothing new: never "all received"
    // over the hole the dropped one left.
    EXPECT_EQ(r->readResult().result, 0x1012u);
    // Three read requests is the same three-attempt budget that every failure path below has.
    EXPECT_EQ(count(requestRead()), 3u);
}

// Every way a request fails on the device, each with the default retry
// parameters: the request is tried three times and ends with its code.
struct BudgetCase {
    const char* name;
    bool write;
    // Puts the model into its failing state after start() and before the request is sent.
    std::function<void(SectorStorageDevice&)> spoil;
    // Which transfers count as one per attempt: the address request for most write faults, the
    // bulk-out transfer for the data faults, and the read request for reads.
    Match attempts;
    ULONG result;
    ULONG result2;  // an equally right code (0: none)
};

// Each case starts its own device and unplugs it at the end, so a fault set by one case's spoil
// cannot reach the next.
TEST_F(SectorTransfersScenario, EveryFailurePathHasTheSameBudgetOfThreeAttempts) {
    const BudgetCase cases[] = {
        {"no acknowledgement", true,
         [](SectorStorageDevice& d) { d.setAckBehaviour(devices::SectorAckBehaviour::never()); }, announce(),
         0x1002, 0x100E},
        {"acknowledgement with a bad status", true,
         [](SectorStorageDevice& d) {
             devices::SectorAckBehaviour ack;
             ack.status = 2;
             d.setAckBehaviour(ack);
         },
         announce(), 0x100C, 0},
        {"acknowledgement of another count", true,
         [](SectorStorageDevice& d) {
             devices::SectorAckBehaviour ack;
             ack.count = 10;
             d.setAckBehaviour(ack);
         },
         announce(), 0x1009, 0},
        {"address request stalled", true,
         [](SectorStorageDevice& d) { d.addFault(announce(), devices::Fault::stall()); }, announce(), 0x100D, 0},
        {"address answer short", true,
         [](SectorStorageDevice& d) { d.addFault(announce(), devices::Fault::shortAnswer(2)); }, announce(), 0x100D,
         0},
        {"data transfer failed", true,
         [](SectorStorageDevice& d) { d.addFault(bulkOut(), devices::Fault::stall()); }, bulkOut(), 0x1010, 0},
        {"data transfer short", true, [](SectorStorageDevice& d) { d.setOutAccepted(100); }, bulkOut(), 0x1008, 0},
        {"no read data", false,
         [](SectorStorageDevice& d) {
             devices::SectorReadBehaviour silent;
             silent.silent = true;
             d.setReadBehaviour(silent);
         },
         requestRead(), 0x1012, 0},
        {"read request stalled", false,
         [](SectorStorageDevice& d) { d.addFault(requestRead(), devices::Fault::stall()); }, requestRead(), 0x1019,
         0},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        c.spoil(*model);
        SubmittedPtr s = c.write ? write(9, 0x2F, pattern(0x2F, 512)) : read(9, 0x2F, 512);
        ASSERT_TRUE(finish(*s));
        // The failure shows only in the record's code. The IOCTL itself still succeeds and returns
        // the full output length.
        EXPECT_EQ(s->result().status, STATUS_SUCCESS);
        EXPECT_EQ(s->result().information, c.write ? kWriteOutput : kReadOutput);
        const ULONG code = s->code();
        // result2 of 0 means only result is accepted. A write that is never acknowledged may end
        // with either of its two codes.
        EXPECT_TRUE(code == c.result || (c.result2 != 0 && code == c.result2)) << fmt::format("{:#x}", code);
        EXPECT_EQ(count(c.attempts), 3u);
        // Nothing more is tried afterwards.
        pass(30s);
        EXPECT_EQ(count(c.attempts), 3u);
        (void)process.closeHandle(handle);
        // Clearing the recorded handles and unplugging everything lets the next case's start()
        // begin from a fresh device.
        opened.clear();
        unplugAll();
    }
}

TEST_F(SectorTransfersScenario, RequestsThatCannotBeServedEndAtOnceWithTheirCode) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A write left waiting for its acknowledgement holds sector 5.
    model->setAckBehaviour(devices::SectorAckBehaviour::held());
    SubmittedPtr pending = write(1, 5, pattern(5, 64));
    machine.settle();
    // One held acknowledgement shows that the write is waiting rather than finished, so sector 5
    // stays pending for the duplicate case below.
    ASSERT_EQ(model->heldAcks(), 1u);

    struct Case {
        const char* name;
        bool write;
        ULONG sector;
        ULONG length;
        ULONG result;
        // The one statistics counter that this refusal must raise, by exactly one.
        kx7bulk::sector::SectorCounter counter;
    };
    // 0x1001 is one byte more than the 0x1000-byte sector that the direct writes below fill per
    // address. 0x400 lies above the last sector; 0 is an empty length.
    const Case cases[] = {
        {"write sector above the last", true, 0x400, 16, 0x1006, numBadWrSect},
        {"write of nothing", true, 6, 0, 0x1007, numBadSecWrBLen},
        {"write longer than a sector", true, 6, 0x1001, 0x1007, numBadSecWrBLen},
        {"write for a sector still pending", true, 5, 16, 0x100F, numDupWrAdInQ},
        {"read sector above the last", false, 0x400, 16, 0x1016, numBadSectorRead},
        {"read of nothing", false, 6, 0, 0x1017, numBadBufLenRead},
        {"read longer than a sector", false, 6, 0x1001, 0x1017, numBadBufLenRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG before = counter(c.counter);
        const size_t sent = model->transfers().size();
        // writeInput takes the declared length separately from the 16 data bytes it carries, so a
        // length of 0 or 0x1001 can be declared for the write cases.
        SubmittedPtr s = c.write ? submit(handle, kx7bulk::control::kIoctlQueueSectorWrite,
                                          writeInput(0x77, c.sector, c.length, pattern(c.sector, 16)),
                                          kWriteOutput, true, process)
                                 : read(0x77, c.sector, c.length);
        // The one-second bound holds because a refusal ends at once, without waiting for any
        // device time-out.
        ASSERT_TRUE(finish(*s, 1s));
        EXPECT_EQ(s->result().status, STATUS_SUCCESS);
        EXPECT_EQ(s->result().information, c.write ? kWriteOutput : kReadOutput);
        EXPECT_EQ(s->code(), c.result);
        if (c.write) {
            EXPECT_EQ(s->writeResult().tag, 0x77u);
            EXPECT_EQ(s->writeResult().sector, c.sector);
            EXPECT_EQ(s->writeResult().length, c.length);
        } else {
            EXPECT_EQ(s->readResult().tag, 0x77u);
            EXPECT_EQ(s->readResult().sector, c.sector);
            EXPECT_EQ(s->readResult().length, c.length);
            EXPECT_EQ(s->readDataArea(), Bytes(16384, 0)) << "a refused read returns no stale bytes";
        }
        EXPECT_EQ(counter(c.counter), before + 1);
        EXPECT_EQ(model->transfers().size(), sent) << "nothing reaches the device";
    }
    // Short buffers: the retrieval's status, nothing queued.
    const ULONG queued = counter(numQueuedWr);
    // Each call is one byte short, first on input, then on output. The status comes back directly
    // from the call rather than in a result record.
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlQueueSectorWrite, Bytes(kWriteInput - 1, 0), kWriteOutput).status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlQueueSectorWrite, Bytes(kWriteInput, 0), kWriteOutput - 1).status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlQueueSectorRead, Bytes(kReadInput - 1, 0), kReadOutput).status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlQueueSectorRead, Bytes(kReadInput, 0), kReadOutput - 1).status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(counter(numQueuedWr), queued);

    // The pending write was left alone by its duplicate.
    EXPECT_FALSE(pending->done());
    model->releaseHeldAcks();
    ASSERT_TRUE(finish(*pending, 1s));
    // The held write still ends with the same code as a normal acknowledged write, so the refused
    // duplicate did not touch it.
    EXPECT_EQ(pending->writeResult().result, 0x1001u);
}

TEST_F(SectorTransfersScenario, AcknowledgementsAreMatchedBySectorInAnyOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    model->setAckBehaviour(devices::SectorAckBehaviour::held());
    std::vector<SubmittedPtr> writes;
    // Each write's tag is set to its sector number, which lets the loop below check that every
    // write got its own sector's acknowledgement.
    for (ULONG sector : {10u, 11u, 12u}) writes.push_back(write(sector, sector, pattern(sector, 200)));
    machine.settle();
    ASSERT_EQ(model->heldAcks(), 3u);
    model->releaseHeldAcks(true);
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_TRUE(finish(*writes[i], 1s));
        EXPECT_EQ(writes[i]->writeResult().result, 0x1001u);
        EXPECT_EQ(writes[i]->writeResult().tag, 10 + i);
        // The first stored byte of each sector must come from that write's own pattern, so no data
        // went to the wrong sector.
        EXPECT_EQ(model->sector(USHORT(10 + i))[0], pattern(10 + i, 1)[0]);
    }
}

TEST_F(SectorTransfersScenario, ReadDataThatDoesNotFitIsDroppedAndCountedEachByItsOwnRule) {
    ASSERT_NO_FATAL_FAILURE(start());
    const UCHAR bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto inject = [&](std::vector<UCHAR> packet) {
        model->queueIn(devices::GenericBulkDevice::kBulkIn, std::move(packet));
        machine.settle();
    };
    // No read yet.
    inject(SectorStorageDevice::dataPacket(4, 0, bytes));
    devices::SectorReadBehaviour silent;
    silent.silent = true;
    // With silent reads the read stays current with no data arriving, so each packet injected
    // below is judged against it alone.
    model->setReadBehaviour(silent);
    SubmittedPtr r = read(5, 4, 20);
    machine.settle();
    ASSERT_EQ(count(requestRead()), 1u);

    struct Rule {
        const char* name;
        std::vector<UCHAR> packet;
        SectorCounter counter;
    };
    const Rule rules[] = {
        {"sector above the last", SectorStorageDevice::dataPacket(0x400, 0, bytes), numDevInvSecNum},
        {"no data", SectorStorageDevice::dataPacket(4, 0, {}), numDevBadZData},
        {"another sector", SectorStorageDevice::dataPacket(5, 0, bytes), numDevMisSecNum},
        {"beyond the read's length", SectorStorageDevice::dataPacket(4, 15, bytes), numDevBadOffset},
        {"beyond the largest length", SectorStorageDevice::dataPacket(4, 0x0FFA, bytes), numDevBadOffset},
    };
    Bytes before = statistics();
    // badStateRec is already 1 here, raised by the packet injected before any read existed.
    EXPECT_EQ(wordAt(before, badStateRec * 4), 1u);
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.name);
        inject(rule.packet);
        const Bytes after = statistics();
        // Each rule must raise only its own counter by one and leave every other counter
        // unchanged. before then moves on to the next rule.
        for (ULONG i = 0; i < kSectorCounterCount; ++i)
            EXPECT_EQ(wordAt(after, i * 4), wordAt(before, i * 4) + (i == rule.counter ? 1 : 0)) << "counter " << i;
        before = after;
        EXPECT_FALSE(r->done());
    }
    // The read is still current and takes its data.
    inject(SectorStorageDevice::dataPacket(4, 10, bytes));
    inject(SectorStorageDevice::dataPacket(4, 0, bytes));
    ASSERT_TRUE(finish(*r, 1s));
    const ReadResult result = r->readResult();
    EXPECT_EQ(result.result, 0x1001u);
    EXPECT_EQ(result.received, 20u);
    EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + 10), Bytes(bytes, bytes + 10));
    // Data after the read ended finds none.
    inject(SectorStorageDevice::dataPacket(4, 0, bytes));
    // A packet that arrives after the read has ended finds no current read, which takes
    // badStateRec from 1 to 2.
    EXPECT_EQ(counter(badStateRec), 2u);
}

TEST_F(SectorTransfersScenario, ALateCompletionOfAnAbandonedAttemptChangesNothing) {
    // With this retry setting the test expects exactly two address requests.
    parameter("bulkFsWriteRetries", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    // The first address request is answered (with a stall) only after its
    // attempt has been abandoned at the tick and the second sent; the
    // second is slow enough to be in flight when the stale stall lands.
    model->addFault(announce(), devices::Fault::late(3000ms), devices::Occurrence::once());
    model->addFault(announce(), devices::Fault::stall(), devices::Occurrence::once());
    model->addFault(announce(), devices::Fault::late(1500ms), devices::Occurrence::nth(2));
    SubmittedPtr w = write(1, 2, pattern(2, 64));
    ASSERT_TRUE(finish(*w));
    // Success on the second attempt, with only one bulk-out transfer, shows that the late stall
    // was ignored rather than counted against the attempt in flight.
    EXPECT_EQ(w->writeResult().result, 0x1001u) << "the stale stall counted against the second attempt";
    EXPECT_EQ(count(announce()), 2u);
    EXPECT_EQ(count(bulkOut()), 1u);
}

TEST_F(SectorTransfersScenario, OverridesReplaceTheValueAndIndexOfBothRequests) {
    // Both overrides apply to every address request and read request. wIndex becomes 0x55 instead
    // of sector 3, and wValue becomes 32 instead of 32 or 16.
    parameter("BulkFsDeviceWindexOverride", 0x55);
    parameter("BulkFsDeviceWvalueOverride", 32);
    ASSERT_NO_FATAL_FAILURE(start());
    // The device stores (and acknowledges) what the overrides name, so the
    // request itself is not acknowledged; only the bus is looked at.
    SubmittedPtr w = write(1, 3, pattern(3, 32));
    SubmittedPtr r = read(2, 3, 16);
    ASSERT_TRUE(finish(*w));
    ASSERT_TRUE(finish(*r));
    const auto announced = model->transfers(announce());
    const auto asked = model->transfers(requestRead());
    ASSERT_FALSE(announced.empty());
    ASSERT_FALSE(asked.empty());
    for (const auto* list : {&announced, &asked}) {
        for (const auto& t : *list) {
            EXPECT_EQ(t.transfer.setup.wIndex, 0x55);
            EXPECT_EQ(t.transfer.setup.wValue, 32);
        }
    }
    // The write's data lands in sector 0x55, the overridden index, not in sector 3.
    EXPECT_EQ(model->sector(0x55)[0], pattern(3, 1)[0]);
}

TEST_F(SectorTransfersScenario, StatisticsCountEveryOutcomeAndTheResetsClearThem) {
    // Turning on verbose logging for writes and reads is what makes the per-request WRFS and RDFS
    // lines appear after the next tick.
    parameter("bulkFsWriteVerboseLogEvents", 1);
    parameter("bulkFsReadVerboseLogEvents", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    SubmittedPtr good = write(0x11, 1, pattern(1, 40));
    ASSERT_TRUE(finish(*good));
    SubmittedPtr bad = write(0x12, 0x400, pattern(1, 40));
    ASSERT_TRUE(finish(*bad));
    model->setSector(1, pattern(1, 4096));
    SubmittedPtr r = read(0x13, 1, 40);
    ASSERT_TRUE(finish(*r));

    const Bytes stats = statistics();
    for (ULONG i = 0; i < kSectorCounterCount; ++i) {
        ULONG expected = 0;
        // Two writes are queued. One succeeds and one is refused for its sector (0x400). The one
        // read is queued and succeeds.
        if (i == numQueuedWr) expected = 2;
        if (i == numSucWr || i == numBadWrSect || i == numQReadRequests || i == numGoodReads) expected = 1;
        EXPECT_EQ(wordAt(stats, i * 4), expected) << "counter " << i;
    }
    // The statistics block is 480 bytes long, and every byte from offset 128 onward must be zero.
    EXPECT_EQ(std::count(stats.begin() + 128, stats.end(), 0), 480 - 128);

    // The per-request lines come with the next tick.
    const std::size_t first = eventCount();
    // 2100ms takes the run past the next tick. Sn:1024 in the lines is the refused write's sector
    // 0x400, printed in decimal.
    pass(2100ms);
    const auto lines = statisticsLines(first);
    const std::vector<std::string> expected = {
        "WRFS: Seq:17 Sn:1 Ln:40, Wrote:40, DREC:0x1001, DEC:0x1, S:5, 0/2",
        "WRFS: Seq:18 Sn:1024 Ln:40, Wrote:0, DREC:0x1006, DEC:0x0, S:0, 0/2",
        "RDFS: Seq:19 Sn:1 Ln:40, Read:40, DREC:0x1001, DEC:0x0, S:5, 0/2",
    };
    EXPECT_EQ(lines, expected);

    // 0x2220B8: the eleven statistics lines.
    const std::size_t before = eventCount();
    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlLogSectorStatistics).status, STATUS_SUCCESS);
    const auto stat = statisticsLines(before);
    ASSERT_EQ(stat.size(), 11u);
    EXPECT_EQ(stat[0], "WR bfs1_7 numQueuedWr:2, numSucWr:1");
    EXPECT_EQ(stat[3], "WR bfs4_7 numBadWrSect:1, numBadSecWrBLen:0, numDupWrAdInQ:0");
    EXPECT_EQ(stat[9], "RD bfs3_4 numReadMkCanF:0, numFailStartRead:0, numGoodReads:1");

    EXPECT_EQ(call(handle, kx7bulk::control::kIoctlResetStatistics).status, STATUS_SUCCESS);
    const Bytes cleared = statistics();
    // After the reset, all 480 bytes of the statistics block read back as zero.
    EXPECT_EQ(std::count(cleared.begin(), cleared.end(), 0), 480);
}

class SectorDirectWriteScenario : public SectorTransfersScenario {
protected:
    // 0x2221A0 from the application: `length` bytes of `data` at `start`.
    Reply blockWrite(ULONG start, const Bytes& data) {
        // The data is placed in memory allocated in the simulated process, because the IOCTL
        // carries only a pointer to it.
        app::UserBuffer source = process.allocate(data.size());
        std::copy(data.begin(), data.end(), source.bytes.begin());
        // The 24-byte input has the start at offset 0, an 8-byte pointer at offset 8 and the
        // length at offset 16. The reply is 4 bytes.
        Bytes input(24, 0);
        const ULONG64 pointer = reinterpret_cast<ULONG_PTR>(source.address);
        putWord(input, 0, start);
        std::memcpy(input.data() + 8, &pointer, 8);
        putWord(input, 16, ULONG(data.size()));
        return call(handle, kx7bulk::control::kIoctlWriteBlocks, input, 4);
    }
    std::vector<USHORT> announcedSectors() {
        std::vector<USHORT> sectors;
        // The sectors in the order their address requests went out, read from each request's
        // wIndex.
        for (const auto& t : model->transfers(announce())) sectors.push_back(t.transfer.setup.wIndex);
        return sectors;
    }
};

TEST_F(SectorDirectWriteScenario, EachBlockIsSentAsTheSectorItsAddressNames) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes data = pattern(2, 0x2000);
    // Start 0x2000 with 0x2000 bytes spans two 0x1000-byte sectors, 0x2000 / 0x1000 = 2 and 0x3000
    // / 0x1000 = 3, so two announcements are made.
    const Reply reply = blockWrite(0x2000, data);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.word(0), 0x2000u);
    EXPECT_EQ(announcedSectors(), (std::vector<USHORT>{2, 3}));
    machine.settle();
    EXPECT_EQ(model->sector(2), Bytes(data.begin(), data.begin() + 0x1000));
    EXPECT_EQ(model->sector(3), Bytes(data.begin() + 0x1000, data.end()));
}

TEST_F(SectorDirectWriteScenario, AQueuedWriteWaitsForTheDirectWritesAcknowledgementOfItsSector) {
    ASSERT_NO_FATAL_FAILURE(start());
    model->setAckBehaviour(devices::SectorAckBehaviour::held());
    // The held acknowledgement leaves sector 2 owed an acknowledgement after the direct write has
    // returned.
    ASSERT_EQ(blockWrite(0x2000, pattern(2, 0x1000)).status, STATUS_SUCCESS);
    ASSERT_EQ(model->heldAcks(), 1u);
    // Default acknowledgements from here on, so the queued write only has to wait for the held one
    // to be released.
    model->setAckBehaviour({});
    SubmittedPtr w = write(1, 2, pattern(9, 100));
    machine.settle();
    EXPECT_EQ(announcedSectors(), (std::vector<USHORT>{2})) << "taken while the direct write's ack was due";
    model->releaseHeldAcks();
    ASSERT_TRUE(finish(*w, 1s));
    EXPECT_EQ(w->writeResult().result, 0x1001u);
    // The queued write's announcement for sector 2 goes out only after the direct write's
    // acknowledgement has been released.
    EXPECT_EQ(announcedSectors(), (std::vector<USHORT>{2, 2}));
    EXPECT_EQ(model->sector(2)[0], pattern(9, 1)[0]);
}

TEST_F(SectorDirectWriteScenario, ADirectWriteWaitsWhileTheWorkerHasItsSector) {
    // With retries set to 0 the queued write makes a single attempt and then ends at its time-out,
    // because its acknowledgement never comes.
    parameter("bulkFsWriteRetries", 0);
    ASSERT_NO_FATAL_FAILURE(start());
    model->setAckBehaviour(devices::SectorAckBehaviour::never());
    SubmittedPtr w = write(1, 2, pattern(9, 100));
    machine.settle();
    ASSERT_FALSE(w->done());
    // Default acknowledgements from here on, so the direct write itself can be acknowledged.
    model->setAckBehaviour({});
    // Goes out only once the pending write for sector 2 has ended.
    ASSERT_EQ(blockWrite(0x2000, pattern(2, 0x1000)).status, STATUS_SUCCESS);
    // The queued write has already ended by the time blockWrite returns, which shows the direct
    // write waited for it.
    ASSERT_TRUE(w->done());
    const ULONG result = w->writeResult().result;
    // Either code is accepted for a write whose acknowledgement never comes, as in the
    // failure-budget table.
    EXPECT_TRUE(result == 0x1002 || result == 0x100E) << std::hex << result;
    EXPECT_EQ(announcedSectors(), (std::vector<USHORT>{2, 2}));
}

}  // namespace
}  // namespace sector_scenario
