// What applications exchange with the display module's data store: the
// request records of the store's control codes and their result records
// (little-endian, byte-exact), and the module result codes the store's
// operations report.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace kx7bulk::nvds {

inline constexpr ULONG kImageBytes = 4096;        // the largest store image a record carries
inline constexpr ULONG kTagDataBytes = 256;       // the most data one tagged write carries
inline constexpr UCHAR kInsertedEntryKind = 6;    // the kind byte of entries the driver inserts

#pragma pack(push, 1)
// A read of the whole store: the module's link values (all three 0: the
// detected ones with default retry fields) and the read's retry policy.
struct NVDS_READ_REQUEST {
    ULONG clockSelector;
    ULONG initialBaud;
    ULONG targetBaud;
    ULONG readAttempts;
    ULONG readRetryDelayMs;    // after an attempt that read fewer bytes than the store holds
    ULONG readSuccessDelayMs;  // after a complete read
    UCHAR skipReadValidation;
    UCHAR reserved25[3];
    ULONG dumpReadImage;  // non-zero: the image read goes to a dump file
};

struct NVDS_TAG_READ_REQUEST {
    NVDS_READ_REQUEST read;
    UCHAR tag;
    UCHAR reserved33[3];
};

struct NVDS_TAG_ERASE_REQUEST {
    NVDS_TAG_READ_REQUEST tagRead;  // skipReadValidation also skips the check of the new image
    ULONG writeAttempts;
    ULONG writeRetryDelayMs;
    ULONG blockDelayMs;      // after each written block
    ULONG postWriteDelayMs;  // after each write command
    ULONG dumpErasedImage;
};

struct NVDS_TAG_WRITE_REQUEST {
    NVDS_READ_REQUEST read;
    UCHAR tag;
    UCHAR data[kTagDataBytes];
    UCHAR reserved289;
    USHORT dataLength;  // 1 to 256
    ULONG writeAttempts;
    ULONG writeRetryDelayMs;
    ULONG blockDelayMs;
    ULONG postWriteDelayMs;
    ULONG dumpWrittenImage;
    UCHAR skipPreValidation;   // the image read from the module is not checked
    UCHAR skipPostValidation;  // the new image is not checked
    UCHAR reserved314[2];
};

struct NVDS_ERASE_REQUEST {
    ULONG clockSelector;
    ULONG initialBaud;
    ULONG targetBaud;
    ULONG attempts;
    ULONG commandTimeoutMs;
};

struct NVDS_WRITE_REQUEST {
    ULONG clockSelector;
    ULONG initialBaud;
    ULONG targetBaud;
    UCHAR image[kImageBytes];
    ULONG imageLength;
    ULONG writeAttempts;
    ULONG writeRetryDelayMs;
    ULONG blockDelayMs;
    ULONG postWriteDelayMs;
};

struct NVDS_WRITE_RESULT {
    ULONG bytesWritten;
    ULONG moduleResult;
    USHORT imageCrc;  // of the image written; 0 on failure
    USHORT reserved10;
};

struct NVDS_READ_RESULT {
    UCHAR image[kImageBytes];
    ULONG bytesCopied;
    USHORT imageCrc;
    USHORT reserved4102;
    ULONG moduleResult;
    ULONG imageValid;  // 1 when the image read is valid (its free space as the module holds it)
};

// The long form; an output too short for it gets the first
// kTagReadResultShortBytes, without the stored length.
struct NVDS_TAG_READ_RESULT {
    UCHAR tag;
    UCHAR data[kImageBytes];
    UCHAR reserved4097[3];
    ULONG bytesCopied;  // the entry's rounded length
    USHORT imageCrc;    // of the whole image read from the module
    USHORT reserved4106;
    ULONG moduleResult;
    ULONG storedLength;
    UCHAR reserved4116[40];
};
#pragma pack(pop)

static_assert(offsetof(NVDS_READ_REQUEST, initialBaud) == 4);
static_assert(offsetof(NVDS_READ_REQUEST, targetBaud) == 8);
static_assert(offsetof(NVDS_READ_REQUEST, readAttempts) == 12);
static_assert(offsetof(NVDS_READ_REQUEST, readRetryDelayMs) == 16);
static_assert(offsetof(NVDS_READ_REQUEST, readSuccessDelayMs) == 20);
static_assert(offsetof(NVDS_READ_REQUEST, skipReadValidation) == 24);
static_assert(offsetof(NVDS_READ_REQUEST, dumpReadImage) == 28);
static_assert(sizeof(NVDS_READ_REQUEST) == 32);

static_assert(offsetof(NVDS_TAG_READ_REQUEST, tag) == 32);
static_assert(sizeof(NVDS_TAG_READ_REQUEST) == 36);

static_assert(offsetof(NVDS_TAG_ERASE_REQUEST, writeAttempts) == 36);
static_assert(offsetof(NVDS_TAG_ERASE_REQUEST, writeRetryDelayMs) == 40);
static_assert(offsetof(NVDS_TAG_ERASE_REQUEST, blockDelayMs) == 44);
static_assert(offsetof(NVDS_TAG_ERASE_REQUEST, postWriteDelayMs) == 48);
static_assert(offsetof(NVDS_TAG_ERASE_REQUEST, dumpErasedImage) == 52);
static_assert(sizeof(NVDS_TAG_ERASE_REQUEST) == 56);

static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, tag) == 32);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, data) == 33);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, dataLength) == 290);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, writeAttempts) == 292);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, writeRetryDelayMs) == 296);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, blockDelayMs) == 300);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, postWriteDelayMs) == 304);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, dumpWrittenImage) == 308);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, skipPreValidation) == 312);
static_assert(offsetof(NVDS_TAG_WRITE_REQUEST, skipPostValidation) == 313);
static_assert(sizeof(NVDS_TAG_WRITE_REQUEST) == 316);

static_assert(offsetof(NVDS_ERASE_REQUEST, attempts) == 12);
static_assert(offsetof(NVDS_ERASE_REQUEST, commandTimeoutMs) == 16);
static_assert(sizeof(NVDS_ERASE_REQUEST) == 20);

static_assert(offsetof(NVDS_WRITE_REQUEST, image) == 12);
static_assert(offsetof(NVDS_WRITE_REQUEST, imageLength) == 4108);
static_assert(offsetof(NVDS_WRITE_REQUEST, writeAttempts) == 4112);
static_assert(offsetof(NVDS_WRITE_REQUEST, writeRetryDelayMs) == 4116);
static_assert(offsetof(NVDS_WRITE_REQUEST, blockDelayMs) == 4120);
static_assert(offsetof(NVDS_WRITE_REQUEST, postWriteDelayMs) == 4124);
static_assert(sizeof(NVDS_WRITE_REQUEST) == 4128);

static_assert(offsetof(NVDS_WRITE_RESULT, moduleResult) == 4);
static_assert(offsetof(NVDS_WRITE_RESULT, imageCrc) == 8);
static_assert(sizeof(NVDS_WRITE_RESULT) == 12);

static_assert(offsetof(NVDS_READ_RESULT, bytesCopied) == 4096);
static_assert(offsetof(NVDS_READ_RESULT, imageCrc) == 4100);
static_assert(offsetof(NVDS_READ_RESULT, moduleResult) == 4104);
static_assert(offsetof(NVDS_READ_RESULT, imageValid) == 4108);
static_assert(sizeof(NVDS_READ_RESULT) == 4112);

static_assert(offsetof(NVDS_TAG_READ_RESULT, data) == 1);
static_assert(offsetof(NVDS_TAG_READ_RESULT, bytesCopied) == 4100);
static_assert(offsetof(NVDS_TAG_READ_RESULT, imageCrc) == 4104);
static_assert(offsetof(NVDS_TAG_READ_RESULT, moduleResult) == 4108);
static_assert(offsetof(NVDS_TAG_READ_RESULT, storedLength) == 4112);
static_assert(sizeof(NVDS_TAG_READ_RESULT) == 4156);

inline constexpr ULONG kTagReadResultShortBytes = offsetof(NVDS_TAG_READ_RESULT, storedLength);
inline constexpr ULONG kTagReadResultLongBytes = sizeof(NVDS_TAG_READ_RESULT);

// Module result codes (the 0x4000nn family of the second update family).
enum ModuleStoreResult : ULONG {
    kResultSuccess = 0x400001,
    kResultNoMemory = 0x400006,
    kResultNoModule = 0x40000F,              // btDisplayModule clear
    kResultBadLength = 0x400012,             // a buffer too small or a length out of range
    kResultCannotPlace = 0x40002E,           // store size or read chunk 0; no place for the entry or the tail
    kResultDeviceGone = 0x400032,            // during a retried operation
    kResultReadWrongLength = 0x400033,
    kResultWritePositionFailed = 0x400034,   // 0x3B before writing
    kResultDoesNotFit = 0x400035,
    kResultTagAbsent = 0x400036,
    kResultNoTail = 0x400037,                // tagged erase
    kResultConnectFailed = 0x400038,
    kResultPrepareWriteFailed = 0x400039,    // 0x39
    kResultErasePositionFailed = 0x40003C,   // 0x3B before erasing
    kResultEraseFailed = 0x40003D,           // 0x42
    kResultWriteFailed = 0x400046,           // a write command, or fewer bytes than the store holds
    kResultReadFailed = 0x400049,
    kResultImageInvalid = 0x40004B,          // the image read (the tagged erase: also the new one)
    kResultNewImageInvalid = 0x40004C,       // the tagged write's new image
    kResultReadPositionFailed = 0x40004D,    // 0x3B before reading
    kResultLinkUnknown = 0x40004E,           // control codes: detection did not find the link values
    kResultNoModuleBehindBridge = 0x400050,  // control codes: the bridge status word is 0
};

}  // namespace kx7bulk::nvds
