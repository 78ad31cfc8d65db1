// What the fuzz targets share to read their input and state invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken invariant: say which, then abort (libFuzzer keeps the input).
#define check(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

namespace fuzz_support {

// The input read front to back; past its end every byte reads as 0, so a
// short input still runs to the end of its script.
struct input_reader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;

    bool more() const { return at < size; }
    uint8_t peek() const { return at < size ? data[at] : 0; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // N bytes into OUT, or false with nothing taken when fewer are left.
    bool take(void* out, size_t n)
    {
        if (size - at < n)
            return false;
        memcpy(out, data + at, n);
        at += n;
        return true;
    }
};

}  // namespace fuzz_support
