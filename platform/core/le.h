// Little-endian readers and writers for byte-exact records: bounds-checked
// access to a byte span, so a parser never reads past what it was given.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "platform/core/types.h"

namespace core {

template <typename T>
constexpr T loadLe(const UCHAR* bytes) {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= std::make_unsigned_t<T>(bytes[i]) << (8 * i);
    return T(value);
}

template <typename T>
constexpr void storeLe(UCHAR* bytes, T value) {
    static_assert(std::is_integral_v<T>);
    auto raw = std::make_unsigned_t<T>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = UCHAR(raw >> (8 * i));
}

// Reads fields from a byte span in order; a read past the end yields nullopt
// and leaves the reader exhausted, so one check after a run of reads suffices.
class LeReader {
public:
    explicit LeReader(std::span<const UCHAR> bytes) : bytes_(bytes) {}

    template <typename T>
    std::optional<T> read() {
        if (!ok_ || bytes_.size() - pos_ < sizeof(T)) {
            ok_ = false;
            return std::nullopt;
        }
        T value = loadLe<T>(bytes_.data() + pos_);
        pos_ += sizeof(T);
        return value;
    }

    // Reads `count` bytes; an empty span and a failed reader when too few remain.
    std::span<const UCHAR> bytes(size_t count) {
        if (!ok_ || bytes_.size() - pos_ < count) {
            ok_ = false;
            return {};
        }
        auto out = bytes_.subspan(pos_, count);
        pos_ += count;
        return out;
    }

    bool skip(size_t count) { return ok_ && bytes(count).size() == count; }
    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }

private:
    std::span<const UCHAR> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Writes fields into a byte span in order; a write past the end throws,
// because a writer's buffer is sized by its own code.
class LeWriter {
public:
    explicit LeWriter(std::span<UCHAR> bytes) : bytes_(bytes) {}

    template <typename T>
    LeWriter& write(T value) {
        need(sizeof(T));
        storeLe<T>(bytes_.data() + pos_, value);
        pos_ += sizeof(T);
        return *this;
    }

    LeWriter& write(std::span<const UCHAR> data) {
        need(data.size());
        if (!data.empty()) std::memcpy(bytes_.data() + pos_, data.data(), data.size());
        pos_ += data.size();
        return *this;
    }

    LeWriter& fill(UCHAR value, size_t count) {
        need(count);
        std::memset(bytes_.data() + pos_, value, count);
        pos_ += count;
        return *this;
    }

    size_t position() const { return pos_; }

private:
    void need(size_t count) const {
        if (bytes_.size() - pos_ < count) throw std::out_of_range("LeWriter: record buffer too small");
    }

    std::span<UCHAR> bytes_;
    size_t pos_ = 0;
};

}  // namespace core
