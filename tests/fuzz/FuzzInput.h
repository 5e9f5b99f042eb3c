#pragma once
// Takes a fuzz input apart into the values a target needs, front to back. Once the bytes run
// out every value is zero, so each input means one thing and replays the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

class FuzzInput {
  public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    size_t left() const { return size_; }

    uint8_t byte() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }

    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return value;
    }

    // The next count bytes (fewer at the end of the input).
    std::string_view bytes(size_t count) {
        count = count < size_ ? count : size_;
        std::string_view taken(reinterpret_cast<const char *>(data_), count);
        data_ += count;
        size_ -= count;
        return taken;
    }

    // The bytes up to the next zero byte (which is consumed), or to the end.
    std::string_view piece() {
        size_t length = 0;
        while (length < size_ && data_[length] != 0) {
            ++length;
        }
        std::string_view taken = bytes(length);
        byte();
        return taken;
    }

    std::string_view rest() { return bytes(size_); }

  private:
    const uint8_t *data_;
    size_t size_;
};

// Data whose content does not matter, only that its bytes differ: a file to send, say.
inline std::vector<uint8_t> fuzzFiller(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return bytes;
}

// A property the code under test must keep for every input: a breach is a finding like a crash.
inline void fuzzExpect(bool holds, const char *property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz finding: %s\n", property);
        std::abort();
    }
}
