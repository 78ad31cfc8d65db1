/*
 * Moves bytes from one writer to one reader through free-running counters, whose difference is the
 * fill level. Put publishes a byte by advancing head, get frees its slot by advancing tail, and
 * memory barriers keep the data accesses on the right side of those updates.
 */
#include "console/rg_buffer.h"

#include "base/errors.h"
#include "platform.h"

int rg_buffer_init(rg_buffer *rb, uint16_t size, uint8_t *data)
{
    // The index mask only works for a power of two.
    if (rb == nullptr || size == 0 || (size & (size - 1u)) != 0)
        return -FW_EINVAL;
    rb->head = 0;
    rb->tail = 0;
    rb->size = size;
    rb->data = data;
    return 0;
}

int rg_buffer_reset(rg_buffer *rb)
{
    if (rb == nullptr)
        return -FW_EINVAL;
    // Writes both counters, so neither side may be active: an overlapping put would store its old
    // head + 1 over the zero.
    rb->head = 0;
    rb->tail = 0;
    return 0;
}

uint16_t rg_buffer_size(const rg_buffer *rb)
{
    return rb ? rb->size : 0;
}

uint16_t rg_buffer_length(const rg_buffer *rb)
{
    // Unsigned subtraction survives the wrap: head 3 and tail 0xFFFFFFFE give 5.
    return rb ? static_cast<uint16_t>(rb->head - rb->tail) : 0;
}

uint16_t rg_buffer_space(const rg_buffer *rb)
{
    return rb ? static_cast<uint16_t>(rb->size + rb->tail - rb->head) : 0;
}

int rg_buffer_put(rg_buffer *rb, uint8_t byte)
{
    if (rb == nullptr || rb->data == nullptr)
        return -FW_ENOMEM;
    uint32_t head = rb->head;
    // Any bit above the mask means size or more bytes are waiting. With size 8, a count of 7 still
    // passes and 8 is full, so every slot is usable.
    if ((head - rb->tail) & ~static_cast<uint32_t>(rb->size - 1u))
        return -FW_ENOMEM;
    rb->data[head & (rb->size - 1u)] = byte;
    // The byte must be in memory before the reader can see the new head.
    plat_memory_barrier();
    rb->head = head + 1;
    return 0;
}

int rg_buffer_get(rg_buffer *rb)
{
    if (rb == nullptr || rb->data == nullptr)
        return -FW_EFAULT;
    uint32_t tail = rb->tail;
    if (rb->head == tail)
        return -FW_EFAULT;
    plat_memory_barrier();
    uint8_t byte = rb->data[tail & (rb->size - 1u)];
    // The byte must be copied out before the new tail lets the writer reuse its slot.
    plat_memory_barrier();
    rb->tail = tail + 1;
    return byte;
}
