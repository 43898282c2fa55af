// The fixture of the memory-image scenarios: the bulk test driver with its
// reader and the capability records of a real product code, bound to an
// emulated second-family controller that streams its memory or to a
// classic-bootloader controller.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "kx7bulk/memory/memory_image_read.h"
#include "kx7bulk/tests/transport_fixture.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/pool_api.h"

namespace memory_image_scenario {

using namespace transport_scenario;

inline constexpr ULONG kBulkTag = MakeTag("bulk");

// What a second-family product streams, as its record and its device agree.
struct StreamingProduct {
    ULONG code;
    UCHAR captureId3;
    UCHAR captureId5;
    bool address32;
    bool addressByteAfterPayload;
    ULONG payloadLength;
};

inline constexpr StreamingProduct kCode6{6, 3, 5, false, true, 0x20};
inline constexpr StreamingProduct kCode10{10, 3, 5, false, false, 0x20};
inline constexpr StreamingProduct kCode31{31, 6, 8, true, false, 0x20};

inline std::vector<UCHAR> randomBytes(size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<UCHAR> bytes(length);
    for (auto& b : bytes) b = UCHAR(random());
    return bytes;
}

class MemoryImageScenario : public TransportScenario {
protected:
    // Plugs a second-family controller whose memory stream covers `first`
    // to `last` of processor 0, filled with known bytes.
    void plugStreaming(const StreamingProduct& product, ULONG first, ULONG last,
                       devices::SecondFamilyOptions options = {}) {
        auto& s = bt::settings();
        s.capsProductCode = product.code;
        s.configuration.productCode = product.code;
        s.configuration.answerLength = 64;
        s.configuration.captureEnabled = TRUE;
        s.configuration.captureId[2] = product.captureId3;
        s.configuration.captureId[3] = UCHAR(product.captureId3 + 1);
        s.configuration.captureId[4] = product.captureId5;
        s.capabilities = {};
        s.capabilities.vendorRequestProtocol = TRUE;
        s.capabilities.vendorAccessWidth = 1;
        options.captureId = product.captureId3;
        options.streamLength32 = product.address32;
        options.addressByteAfterPayload = product.addressByteAfterPayload;
        options.echoPayloadLength = product.payloadLength;
        options.streamedMemory[0] = devices::AddressRange{first, last};
        plugSecondFamily(options);
        // The record and the reader agree on what is captured.
        ASSERT_NE(fdo()->caps.extendedCaps, nullptr);
        ASSERT_EQ(fdo()->caps.extendedCaps->captureId3, product.captureId3);
        ASSERT_EQ(fdo()->caps.extendedCaps->captureId5, product.captureId5);
        memory = randomBytes(last - first + 1, product.code);
        family->poke(0, first, memory);
        baseBulkBlocks = machine.kernel().pool().counters(kBulkTag).liveCount;
    }

    // Plugs a classic-bootloader controller with code 1's records and map:
    // flash 0x0000-0x1FFF (application from 0x1000), EEPROM 0x8000-0x807F,
    // 8 bytes a frame; flash and EEPROM filled with known bytes.
    void plugClassicCode1() {
        auto& s = bt::settings();
        s.capsProductCode = 1;
        kx7bulk::COMMAND_CAPABILITIES& c = s.commands;
        c.flashStartAddress = 0x0000;
        c.flashEndAddress = 0x1FFF;
        c.appStartAddress = 0x1000;
        c.flashMaxTransfer = 8;
        c.flashAddressUnit = 1;
        c.flashWriteAlignMask = 7;
        c.eepromSpaceSupported = TRUE;
        c.eepromStartAddress = 0x8000;
        c.eepromEndAddress = 0x807F;
        c.eepromMaxTransfer = 8;
        c.eepromAddressUnit = 1;
        devices::ClassicBootloaderOptions options;
        options.eepromBase = 0x8000;
        plugClassic(options);
        ASSERT_EQ(fdo()->caps.flashEndAddress, 0x1FFFu);
        ASSERT_EQ(fdo()->caps.eepromStartAddress, 0x8000u);
        memory = randomBytes(0x2000, 1);
        classic->poke(0, memory);
        eeprom = randomBytes(0x80, 2);
        classic->poke(0x8000, eeprom);
        baseBulkBlocks = machine.kernel().pool().counters(kBulkTag).liveCount;
    }

    size_t readFrames() const { return countCommand(0x3C); }
    size_t countCommand(UCHAR code) const {
        const auto commands = classic->commands();
        return size_t(std::count(commands.begin(), commands.end(), code));
    }

    struct ImageResult {
        NTSTATUS status = STATUS_PENDING;
        std::vector<UCHAR> image;
        bool imageHandedOut = false;
        ULONG size = 0;
        ULONG received = 0;
        BOOLEAN answeredWithId5 = FALSE;
        double ms = 0;
    };

    ImageResult readImage(BOOLEAN applicationOnly = FALSE, BOOLEAN tolerateMissing = FALSE, ULONG processor = 0) {
        ImageResult r;
        PUCHAR image = nullptr;
        const sim::Time start = machine.now();
        r.status = kx7bulk::ReadLumoDeviceMemorySpace(device, processor, applicationOnly, tolerateMissing, &image,
                                                      &r.size, &r.received, &r.answeredWithId5);
        r.ms = msSince(start);
        if (image != nullptr) {
            r.imageHandedOut = true;
            r.image.assign(image, image + r.size);
            ExFreePoolWithTag(image, kBulkTag);
        }
        return r;
    }

    // Nothing of a read outlives it: capture off, no capture left filled,
    // mutexes free (another thread could take them), counter back to 0, no
    // pool block of the read left.
    void expectReadReleasedEverything() {
        EXPECT_EQ(fdo()->captureOn, 0);
        EXPECT_EQ(fdo()->captureExpected[0], 0);
        EXPECT_EQ(fdo()->captureFilled.count, 0);
        EXPECT_EQ(fdo()->firmwareOperations, 0);
        EXPECT_EQ(KeReadStateMutex(&fdo()->streamMutex), 1);
        EXPECT_EQ(KeReadStateMutex(&fdo()->modeMutex), 1);
        EXPECT_EQ(machine.kernel().pool().counters(kBulkTag).liveCount, baseBulkBlocks);
    }

    std::vector<UCHAR> memory;
    std::vector<UCHAR> eeprom;
    std::uint64_t baseBulkBlocks = 0;
};

}  // namespace memory_image_scenario
