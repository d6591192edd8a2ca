// The fuzz input read byte by byte; past its end every byte reads as 0, so a
// harness never has to check for the end before it takes a field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzing {

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool Empty() const { return n_ == 0; }
    uint8_t Byte() {
        if (n_ == 0) {
            return 0;
        }
        --n_;
        return *p_++;
    }
    uint8_t Peek() const { return n_ == 0 ? 0 : *p_; }
    void Bytes(void *out, size_t count) {
        auto *bytes = static_cast<uint8_t *>(out);
        for (size_t i = 0; i < count; ++i) {
            bytes[i] = Byte();
        }
    }

private:
    const uint8_t *p_;
    size_t n_;
};

} // namespace fuzzing
