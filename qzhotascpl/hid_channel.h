// The page's way to its controller's HID collection: opened by path, with
// the collection's report lengths, feature reports exchanged in buffers of
// the full feature length (zero-filled), and input reports got on request.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/core/types.h"

class HidChannel {
public:
    HidChannel() = default;
    ~HidChannel();
    HidChannel(const HidChannel&) = delete;
    HidChannel& operator=(const HidChannel&) = delete;

    // Opens the collection and reads its capabilities; false when it cannot
    // be opened or its capabilities cannot be read.
    bool open(const std::u16string& path);
    void close();
    bool isOpen() const { return handle_ != nullptr; }

    USHORT featureLength() const { return featureLength_; }
    USHORT inputLength() const { return inputLength_; }

    // Feature report `id` in a buffer of the feature length; false when the
    // device fails it or the collection has no feature reports.
    bool getFeature(UCHAR id, std::vector<UCHAR>& report);
    // `bytes` (ID first) zero-filled to the feature length; false when they
    // do not fit or the device fails it.
    bool setFeature(std::span<const UCHAR> bytes);
    // Input report `id` in a buffer of the input length.
    bool getInputReport(UCHAR id, std::vector<UCHAR>& report);

private:
    HANDLE handle_ = nullptr;
    USHORT featureLength_ = 0;
    USHORT inputLength_ = 0;
};
