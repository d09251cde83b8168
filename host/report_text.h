#pragma once

// Text building for the crash and hang reports: into a caller's fixed buffer,
// cut at its capacity, never allocating. The report writers run inside a
// crashed or hung process, where the heap may be broken or locked.

#include <cstddef>
#include <cstdint>

namespace crashwatch {

inline void copyText(char *out, std::size_t capacity, const char *text) {
    if (capacity == 0) return;
    std::size_t i = 0;
    for (; text && text[i] && i + 1 < capacity; ++i) out[i] = text[i];
    out[i] = 0;
}

struct Text {
    char *out;
    std::size_t capacity;
    std::size_t used = 0;
    Text(char *o, std::size_t c) : out(o), capacity(c) {
        if (capacity) out[0] = 0;
    }
    Text &str(const char *s) {
        for (; s && *s && used + 1 < capacity; ++s) out[used++] = *s;
        if (capacity) out[used] = 0;
        return *this;
    }
    Text &dec(std::uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        while (n) {
            const char c[2] = {digits[--n], 0};
            str(c);
        }
        return *this;
    }
    Text &hex(std::uint64_t v, int width) {
        static const char kDigits[] = "0123456789abcdef";
        char digits[20];
        int n = 0;
        do {
            digits[n++] = kDigits[v & 15];
            v >>= 4;
        } while (v && n < 20);
        while (n < width && n < 20) digits[n++] = '0';
        while (n) {
            const char c[2] = {digits[--n], 0};
            str(c);
        }
        return *this;
    }
};

}  // namespace crashwatch
