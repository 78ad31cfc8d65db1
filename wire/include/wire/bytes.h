#pragma once
// Byte views and little-endian field access for the firmware link.
// Everything that crosses the link is read and written one field at a time,
// so the layout does not depend on the compiler's packing or the host's
// byte order. Usable in the firmware subset: no heap, no exceptions.

#include <cstddef>
#include <cstdint>

namespace wire {

// Read-only view of bytes (the firmware builds have no std::span).
struct const_bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;

    constexpr const_bytes() = default;
    constexpr const_bytes(const uint8_t* d, size_t n) : data(d), size(n) {}
    template <size_t N>
    constexpr const_bytes(const uint8_t (&a)[N]) : data(a), size(N) {}

    // The bytes from `off` on; empty when `off` is past the end.
    constexpr const_bytes from(size_t off) const
    {
        return off >= size ? const_bytes(data + size, 0) : const_bytes(data + off, size - off);
    }
};

// Writable view of bytes.
struct mut_bytes {
    uint8_t* data = nullptr;
    size_t size = 0;

    constexpr mut_bytes() = default;
    constexpr mut_bytes(uint8_t* d, size_t n) : data(d), size(n) {}
    template <size_t N>
    constexpr mut_bytes(uint8_t (&a)[N]) : data(a), size(N) {}

    constexpr operator const_bytes() const { return const_bytes(data, size); }
    constexpr mut_bytes from(size_t off) const
    {
        return off >= size ? mut_bytes(data + size, 0) : mut_bytes(data + off, size - off);
    }
};

inline const_bytes as_bytes(const void* p, size_t n)
{
    return const_bytes(static_cast<const uint8_t*>(p), n);
}

inline mut_bytes as_writable(void* p, size_t n)
{
    return mut_bytes(static_cast<uint8_t*>(p), n);
}

// Little-endian accessors. The caller has checked that the bytes exist.
constexpr uint16_t get_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint64_t get_u64(const uint8_t* p)
{
    return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}

constexpr int16_t get_i16(const uint8_t* p)
{
    return static_cast<int16_t>(get_u16(p));
}

constexpr int32_t get_i32(const uint8_t* p)
{
    return static_cast<int32_t>(get_u32(p));
}

inline void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void put_u64(uint8_t* p, uint64_t v)
{
    put_u32(p, static_cast<uint32_t>(v));
    put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline void put_i16(uint8_t* p, int16_t v)
{
    put_u16(p, static_cast<uint16_t>(v));
}

inline void put_i32(uint8_t* p, int32_t v)
{
    put_u32(p, static_cast<uint32_t>(v));
}

// Length of a text up to its NUL or the end of the bytes, whichever is first.
constexpr size_t text_length(const_bytes b)
{
    size_t n = 0;
    while (n < b.size && b.data[n] != 0)
        ++n;
    return n;
}

} // namespace wire
