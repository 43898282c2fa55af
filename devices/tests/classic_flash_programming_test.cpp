// The classic controller's programming model on its own: rows erased when a
// write begins one, programming that only clears bits, EEPROM bytes
// overwritten, the time each takes, and the refusal and short-frame knobs.
#include "devices/classic_flash_programming.h"

#include <gtest/gtest.h>

#include "devices/classic_bootloader_device.h"

namespace {

using namespace std::chrono_literals;
using devices::ClassicFlashProgramming;
using Bytes = std::vector<UCHAR>;

TEST(ClassicFlashProgramming, BusTimeCountsWholePacketsWithTheirOverheadAtThePipesSpeed) {
    // 12 bytes at full speed: (12 + 13) bytes of 8 bits, one in six stuffed.
    EXPECT_EQ(devices::BulkTransferTime(12, 64, false), sim::Duration(19444));
    // A second packet brings its own overhead; high speed is forty times faster.
    auto ns = [](size_t bytes, ULONG packet, bool fast) {
        return double(devices::BulkTransferTime(bytes, packet, fast).count());
    };
    EXPECT_NEAR(ns(65, 64, false), ns(64, 64, false) + ns(1, 64, false), 2.0);
    EXPECT_NEAR(ns(512, 512, true) * 40, ns(512, 512, false), 40.0);
    EXPECT_GT(devices::BulkTransferTime(0, 64, false), sim::Duration(0));  // a zero-length packet still crosses
}

TEST(ClassicFlashProgramming, AWriteThatBeginsARowErasesItAndProgrammingOnlyClearsBits) {
    devices::ClassicBootloaderDevice device;
    ClassicFlashProgramming& flash = device.flashProgramming();
    device.poke(0x1000, Bytes(128, 0x00));
    // Row start: the row is erased, then the block programmed.
    auto outcome = flash.writeFlash(device, 0x1000, Bytes(8, 0xA5));
    EXPECT_TRUE(outcome.written);
    EXPECT_EQ(outcome.busy, 2ms + 800us);
    EXPECT_EQ(device.peek(0x1000, 8), Bytes(8, 0xA5));
    EXPECT_EQ(device.peek(0x1008, 56), Bytes(56, 0xFF));
    EXPECT_EQ(device.peek(0x1040, 8), Bytes(8, 0x00));  // the next row untouched
    // Inside a row: new = old AND data; two blocks take twice the time.
    outcome = flash.writeFlash(device, 0x1000 + 8, Bytes(16, 0x3C));
    EXPECT_EQ(outcome.busy, 1600us);
    flash.writeFlash(device, 0x1000 + 8, Bytes(8, 0x0F));
    EXPECT_EQ(device.peek(0x1008, 8), Bytes(8, 0x0C));
    EXPECT_EQ(flash.rowsErased(), 1u);
    EXPECT_EQ(flash.blocksProgrammed(), 4u);
}

TEST(ClassicFlashProgramming, EepromBytesAreOverwrittenOneAtATime) {
    devices::ClassicBootloaderDevice device;
    device.poke(0x8000, Bytes{0x00, 0x00, 0x00});
    const auto outcome = device.flashProgramming().writeEeprom(device, 0x8000, Bytes{0xC3, 0xB2, 0xA1});
    EXPECT_EQ(outcome.busy, 12ms);
    EXPECT_EQ(device.peek(0x8000, 3), (Bytes{0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(device.flashProgramming().eepromBytesWritten(), 3u);
}

TEST(ClassicFlashProgramming, RefusalsAndShortFramesHappenWhereAndAsOftenAsAsked) {
    devices::ClassicBootloaderDevice device;
    ClassicFlashProgramming& flash = device.flashProgramming();
    flash.refuseWritesFrom(0x1100, 2);
    EXPECT_TRUE(flash.writeFlash(device, 0x10F8, Bytes(8, 1)).written);  // below: written
    const Bytes before = device.peek(0x1100, 8);
    EXPECT_FALSE(flash.writeFlash(device, 0x1100, Bytes(8, 2)).written);
    EXPECT_FALSE(flash.writeFlash(device, 0x1108, Bytes(8, 2)).written);
    EXPECT_EQ(device.peek(0x1100, 8), before);
    EXPECT_TRUE(flash.writeFlash(device, 0x1100, Bytes(8, 2)).written);  // the two are used up

    flash.takeShort(0x1200, 9);
    EXPECT_EQ(flash.frameBytesTaken(0x1200, 12), 9u);
    EXPECT_EQ(flash.frameBytesTaken(0x1208, 12), 12u);
    EXPECT_EQ(flash.frameBytesTaken(0x1200, 6), 6u);
    flash.clearFaults();
    EXPECT_EQ(flash.frameBytesTaken(0x1200, 12), 12u);
    EXPECT_TRUE(flash.writeFlash(device, 0x1300, Bytes(8, 3)).written);
}

TEST(ClassicFlashProgramming, TheDeviceIsBusyUntilItsLastProgrammingEnds) {
    ClassicFlashProgramming flash;
    EXPECT_FALSE(flash.busyAt(sim::Time(0)));
    flash.busyUntil(sim::Time(5ms));
    flash.busyUntil(sim::Time(3ms));  // never shortened
    EXPECT_TRUE(flash.busyAt(sim::Time(4ms)));
    EXPECT_FALSE(flash.busyAt(sim::Time(5ms)));
}

}  // namespace
