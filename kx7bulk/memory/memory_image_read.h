// The memory image of a second-family device: one trigger (vendor request
// 0x47) makes the device stream its whole flash as packets of
// echoPayloadLength bytes, each with its address; the reader captures them
// and this read puts them in place and checks that every slice came once.
#pragma once

#include "kx7bulk/device/fdo_data.h"

namespace kx7bulk {

inline constexpr ULONG kMemoryImageTag = MakeTag("bulk");
inline constexpr ULONG kMaxImagePackets = 8200;
inline constexpr ULONG kMaxStreamedPayload = 512;
// Code 6 devices come with 128 KB or 64 KB of flash; a stream that stops
// after this many packets is a 64 KB one.
inline constexpr ULONG kSmallFlashPackets = 2048;

// Reads the memory of `processor` (used on devices with extra processors)
// from appStartAddress with `applicationOnly`, else from flashStartAddress.
// Without `image` only the size is computed. On success *image (pool, tag
// "bulk") belongs to the caller and holds *imageSize bytes; on failure there
// is no image and the size is 0. With `tolerateMissing` lost packets leave
// 0xFF (the fill byte) and the read succeeds. `bytesReceived` and
// `answeredWithId5` (the first packet came with captureId5) may be null.
// PASSIVE_LEVEL; holds the stream mutex throughout and the
// firmware-operation counter raised.
NTSTATUS ReadLumoDeviceMemorySpace(WDFDEVICE device, ULONG processor, BOOLEAN applicationOnly,
                                   BOOLEAN tolerateMissing, PUCHAR* image, PULONG imageSize, PULONG bytesReceived,
                                   BOOLEAN* answeredWithId5);

}  // namespace kx7bulk
