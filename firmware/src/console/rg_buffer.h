#pragma once
// Byte ring between one writer (an interrupt handler) and one reader (the
// main loop). The counters run freely and wrap at 2^32; the byte of count n
// lies at n & (size - 1). No lock: the writer owns head, the reader tail.

#include <cstdint>

struct rg_buffer {
    volatile uint32_t head; // bytes ever written
    volatile uint32_t tail; // bytes ever read
    uint16_t size;          // a power of two
    uint8_t *data;
};

int rg_buffer_init(rg_buffer *rb, uint16_t size, uint8_t *data);
int rg_buffer_reset(rg_buffer *rb);
uint16_t rg_buffer_size(const rg_buffer *rb);
uint16_t rg_buffer_length(const rg_buffer *rb);
uint16_t rg_buffer_space(const rg_buffer *rb);
int rg_buffer_put(rg_buffer *rb, uint8_t byte);
// The byte (0..255), or -14 when the ring is empty.
int rg_buffer_get(rg_buffer *rb);
