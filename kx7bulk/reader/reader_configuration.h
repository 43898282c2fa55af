// What the continuous reader needs to know about the product it reads for.
// The device's lifecycle fills it from the product's capability record
// before it configures the reader; the reader only reads it.
#pragma once

#include "platform/core/types.h"

namespace kx7bulk {

struct READER_CONFIGURATION {
    ULONG productCode;
    BOOLEAN continuousReader;  // the product answers through bulk IN reads at all
    ULONG answerLength;        // bytes of one answer; longer packets are dropped
    ULONG frameHeaderLength;   // with flashMaxTransfer: the largest bulk OUT frame
    ULONG flashMaxTransfer;
    BOOLEAN captureEnabled;    // streamed packets may be captured for a waiting reader
    UCHAR captureId[5];        // first bytes of packets to capture (captureId1..5)
    ULONG moduleCaptureId;     // the display module's capture byte (0: none)
    BOOLEAN resetPipeWithoutClear;
};

// The bulk buffer size: 4096 bytes for the display-module products, the
// answer length otherwise.
inline ULONG BulkBufferSizeFor(const READER_CONFIGURATION& configuration) {
    switch (configuration.productCode) {
    case 18:
    case 29:
    case 30:
        return 4096;
    default:
        return configuration.answerLength;
    }
}

}  // namespace kx7bulk
