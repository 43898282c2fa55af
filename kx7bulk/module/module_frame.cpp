// The module's command frame: 0x40, 0x71, the command byte, the payload
// length (24-bit, little-endian), the payload, and the CRC-16 of the
// command byte, the length and the payload, low byte first.
#include <cstring>

#include "kx7bulk/module/module_link.h"

namespace kx7bulk {

USHORT ModuleCrc16(const UCHAR* bytes, ULONG length) {
    USHORT crc = 0;
    for (ULONG i = 0; i < length; ++i) {
        crc ^= USHORT(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? USHORT((crc << 1) ^ 0x1021) : USHORT(crc << 1);
    }
    return crc;
}

NTSTATUS BuildModuleFrame(UCHAR command, const UCHAR* payload, ULONG payloadLength, PUCHAR frame, ULONG frameSize,
                          PULONG frameLength) {
    if (frameLength != nullptr) *frameLength = 0;
    // The length field holds 24 bits.
    if (frame == nullptr || payloadLength > 0xFFFFFF || frameSize < kModuleFrameOverhead ||
        frameSize - kModuleFrameOverhead < payloadLength || (payloadLength != 0 && payload == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    frame[0] = kModuleFrameStart;
    frame[1] = kModuleFrameMarker;
    frame[2] = command;
    frame[3] = UCHAR(payloadLength);
    frame[4] = UCHAR(payloadLength >> 8);
    frame[5] = UCHAR(payloadLength >> 16);
    if (payloadLength != 0) std::memmove(frame + 6, payload, payloadLength);
    const USHORT crc = ModuleCrc16(frame + 2, payloadLength + 4);
    frame[6 + payloadLength] = UCHAR(crc);
    frame[7 + payloadLength] = UCHAR(crc >> 8);
    if (frameLength != nullptr) *frameLength = payloadLength + kModuleFrameOverhead;
    return STATUS_SUCCESS;
}

}  // namespace kx7bulk
