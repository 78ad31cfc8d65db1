#include "console/console_itf.h"

#include <cstring>

#include "base/errors.h"
#include "device/device.h"
#include "platform.h"

namespace {

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';
constexpr uint8_t HEADER_START = '*';
constexpr uint8_t HEADER_END = '%';

uint8_t buffer[CONSOLE_COUNT][CONSOLE_RING_SIZE];

console_file console_devices[CONSOLE_COUNT] = {
    {0, nullptr, 0, {0, 0, CONSOLE_RING_SIZE, buffer[0]}},
    {0, nullptr, 0, {0, 0, CONSOLE_RING_SIZE, buffer[1]}},
    {0, nullptr, 0, {0, 0, CONSOLE_RING_SIZE, buffer[2]}},
};

// The ring, its line count and the overflow bit always go together: a count
// left over from an emptied ring would make the reader look for lines that
// are gone. Interrupts are off so that no byte lands in between.
void empty_console(console_file *f)
{
    uint32_t irq = plat_irq_save();
    rg_buffer_reset(&f->ring);
    f->pending = 0;
    f->flags &= ~CONSOLE_FLAG_OVERFLOW;
    plat_irq_restore(irq);
}

// The byte written last; only for a ring written since it was emptied (the
// byte stays in place after it was read).
uint8_t last_byte(const rg_buffer *rb)
{
    return rb->data[(rb->head - 1u) & (rb->size - 1u)];
}

// Empties a ring that was just read from, with its counts; a line still
// arriving is lost with them, so its rest is skipped to its end instead of
// running as a line of its own. During an overflow the dropped bytes have
// already decided that.
void discard_with_arriving_line(console_file *f)
{
    uint32_t irq = plat_irq_save();
    if (!(f->flags & CONSOLE_FLAG_OVERFLOW) && last_byte(&f->ring) != CR)
        f->flags |= CONSOLE_FLAG_SKIP_LINE;
    empty_console(f);
    plat_irq_restore(irq);
}

int peek(const rg_buffer *rb, uint32_t offset)
{
    if (offset >= rg_buffer_length(rb))
        return -FW_EFAULT;
    return rb->data[(rb->tail + offset) & (rb->size - 1u)];
}

bool holds_line_end(const rg_buffer *rb)
{
    uint16_t len = rg_buffer_length(rb);
    for (uint32_t i = 0; i < len; i++)
        if (peek(rb, i) == CR)
            return true;
    return false;
}

// A counted line whose CR is not in the ring cannot be read: forget the
// count (under the interrupt lock, so a line completing right now keeps
// its own count) and leave the bytes of a line still arriving alone.
void drop_stale_count(console_file *f)
{
    uint32_t irq = plat_irq_save();
    if (!holds_line_end(&f->ring))
        f->pending = 0;
    plat_irq_restore(irq);
}

console_file *console_with_device(unsigned index)
{
    if (index >= CONSOLE_COUNT || console_devices[index].dev == nullptr)
        return nullptr;
    return &console_devices[index];
}

int console_request(unsigned index, uint32_t code, void *arg, uint32_t length)
{
    console_file *f = console_with_device(index);
    if (f == nullptr)
        return -FW_EINVAL;
    return do_dev_ioctl(f->dev, code, arg, length);
}

void trace_on_websocket(unsigned index, const char *text)
{
    // Only console 2 reports this: its input comes from Linux, the serial
    // consoles' from a person who sees the missing answer.
    if (index == CONSOLE_WEBSOCKET)
        console_itf_fputs(text, trace_error);
}

} // namespace

console_file *trace_error = &console_devices[CONSOLE_RS485];
console_file *trace_warn = &console_devices[CONSOLE_RS485];

int console_itf_register_device(unsigned index, device *dev)
{
    if (index >= CONSOLE_COUNT)
        return 0;
    if (dev == nullptr)
        return -FW_ENODEV;
    console_file *f = &console_devices[index];
    if (f->dev != nullptr && f->dev != dev)
        console_itf_unregister_device(index);

    empty_console(f);
    dev->owner = f;
    dev->notify = console_notify_cb;
    int ret = do_dev_ioctl(dev, DEV_IOCTL_OPEN, nullptr, 0);
    if (ret >= 0) {
        uint32_t crlf = 1;
        ret = do_dev_ioctl(dev, CONSOLE_IOCTL_SET_CRLF, &crlf, sizeof crlf);
        if (ret < 0)
            do_dev_ioctl(dev, DEV_IOCTL_CLOSE, nullptr, 0);
    }
    if (ret < 0) {
        dev->owner = nullptr;
        dev->notify = nullptr;
        f->dev = nullptr;
        return ret;
    }
    f->dev = dev;
    f->flags = 0;
    return 0;
}

int console_itf_unregister_device(unsigned index)
{
    console_file *f = console_with_device(index);
    if (f == nullptr)
        return 0;
    device *dev = f->dev;
    int ret = do_dev_ioctl(dev, DEV_IOCTL_CLOSE, nullptr, 0);
    uint32_t irq = plat_irq_save();
    dev->owner = nullptr;
    dev->notify = nullptr;
    dev->flags &= ~DEV_FLAG_SILENT;
    f->dev = nullptr;
    plat_irq_restore(irq);
    empty_console(f);
    return ret;
}

int console_itf_activate(unsigned index, int on)
{
    return console_request(index, on ? DEV_IOCTL_OPEN : DEV_IOCTL_CLOSE, nullptr, 0);
}

int console_itf_set_speed(unsigned index, uint32_t baud)
{
    return console_request(index, CONSOLE_IOCTL_SET_SPEED, &baud, sizeof baud);
}

int console_itf_get_speed(unsigned index, uint32_t *baud)
{
    if (index >= CONSOLE_COUNT || baud == nullptr)
        return -FW_EINVAL;
    console_file *f = console_with_device(index);
    if (f == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(f->dev, CONSOLE_IOCTL_GET_SPEED, baud, sizeof *baud);
}

int console_itf_set_address(unsigned index, uint32_t address)
{
    return console_request(index, CONSOLE_IOCTL_SET_ADDRESS, &address, sizeof address);
}

int console_itf_set_broadcast_address(unsigned index, uint32_t address)
{
    return console_request(index, CONSOLE_IOCTL_SET_BC_ADDRESS, &address, sizeof address);
}

int console_itf_set_termination(unsigned index, uint8_t on)
{
    return console_request(index, CONSOLE_IOCTL_SET_TERMINATION, &on, sizeof on);
}

int console_itf_set_silent_mode(unsigned index, int on)
{
    if (index >= CONSOLE_COUNT)
        return -FW_EINVAL;
    console_file *f = console_with_device(index);
    if (f == nullptr)
        return -FW_ENODEV;
    if (on)
        f->dev->flags |= DEV_FLAG_SILENT;
    else
        f->dev->flags &= ~DEV_FLAG_SILENT;
    return 0;
}

void console_itf_set_tracer(unsigned error_index, unsigned warn_index)
{
    if (error_index < CONSOLE_COUNT)
        trace_error = &console_devices[error_index];
    if (warn_index < CONSOLE_COUNT)
        trace_warn = &console_devices[warn_index];
}

console_file *console_itf_get_file(unsigned index)
{
    return index < CONSOLE_COUNT ? &console_devices[index] : nullptr;
}

int console_itf_fputc(uint8_t c, console_file *f)
{
    if (f == nullptr || f->dev == nullptr)
        return -FW_ENODEV;
    if (f->dev->flags & DEV_FLAG_SILENT)
        return 0;
    return do_dev_write(f->dev, &c, 1, 0);
}

int console_itf_fputs(const char *s, console_file *f)
{
    if (f == nullptr || f->dev == nullptr)
        return -FW_ENODEV;
    if (s == nullptr)
        return -FW_EINVAL;
    if (f->dev->flags & DEV_FLAG_SILENT)
        return 0;
    return do_dev_write(f->dev, s, static_cast<uint32_t>(strlen(s)), 0);
}

int console_notify_cb(device *dev, uint32_t event, const void *data, uint32_t length)
{
    if (dev == nullptr || dev->owner == nullptr)
        return -FW_ENODEV;
    console_file *f = static_cast<console_file *>(dev->owner);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);

    if (event == CONSOLE_EVENT_ADDRESSED) {
        // A header starts a line: refused, the whole line goes with it, or
        // its rest would run later without the header's flag.
        if (f->flags & CONSOLE_FLAG_OVERFLOW) {
            f->flags |= CONSOLE_FLAG_SKIP_LINE;
            return -FW_EIO;
        }
        if (length != 1 || bytes == nullptr)
            return -FW_EINVAL;
        // A header that does not fit whole would leave a torn one behind;
        // its line is lost with it.
        if (rg_buffer_space(&f->ring) < 3) {
            f->flags |= CONSOLE_FLAG_OVERFLOW | CONSOLE_FLAG_SKIP_LINE;
            return -FW_EIO;
        }
        rg_buffer_put(&f->ring, HEADER_START);
        rg_buffer_put(&f->ring, bytes[0]);
        rg_buffer_put(&f->ring, HEADER_END);
        return 0;
    }
    if (event != CONSOLE_EVENT_RX)
        return (f->flags & CONSOLE_FLAG_OVERFLOW) ? -FW_EIO : -FW_EINVAL;
    if (bytes == nullptr && length != 0)
        return -FW_EINVAL;

    for (uint32_t i = 0; i < length; i++) {
        uint8_t c = bytes[i];
        const bool line_end = c == CR || c == LF;
        // The rest of a lost line is looked through only for its end, so
        // that it never runs as a line of its own.
        if (f->flags & CONSOLE_FLAG_SKIP_LINE) {
            if (line_end)
                f->flags &= ~CONSOLE_FLAG_SKIP_LINE;
            continue;
        }
        // A character dropped now begins or continues a line that is lost
        // too; the main loop may empty the ring before its end arrives.
        if (f->flags & CONSOLE_FLAG_OVERFLOW) {
            if (!line_end)
                f->flags |= CONSOLE_FLAG_SKIP_LINE;
            continue;
        }
        if (rg_buffer_space(&f->ring) == 0) {
            // Right behind a complete line a line end only ends that line
            // (the LF of a CR LF): an empty line, nothing lost.
            if (line_end && last_byte(&f->ring) == CR)
                continue;
            f->flags |= CONSOLE_FLAG_OVERFLOW;
            if (!line_end)
                f->flags |= CONSOLE_FLAG_SKIP_LINE;
            continue;
        }
        if (line_end) {
            rg_buffer_put(&f->ring, CR);
            plat_memory_barrier();
            plat_atomic_add(&f->pending, 1);
            plat_memory_barrier();
        } else {
            rg_buffer_put(&f->ring, c);
        }
    }
    if (f->flags & CONSOLE_FLAG_OVERFLOW)
        return -FW_EIO;
    return static_cast<int>(length);
}

int console_itf_readline(unsigned index, uint8_t *address_flag, char *buf, uint32_t size,
                         console_file **file)
{
    if (buf == nullptr || size == 0)
        return -FW_EINVAL;
    buf[0] = '\0';
    if (address_flag != nullptr)
        *address_flag = 0;
    if (index >= CONSOLE_COUNT)
        return 0;
    console_file *f = &console_devices[index];
    if (f->dev == nullptr)
        return -FW_ENODEV;

    if (f->pending == 0) {
        if (!(f->flags & CONSOLE_FLAG_OVERFLOW))
            return 0;
        // Every complete line before it was read: what is left is the
        // start of the lost line, with its header on the RS485 console.
        if (address_flag != nullptr && peek(&f->ring, 0) == HEADER_START && peek(&f->ring, 2) == HEADER_END)
            *address_flag = static_cast<uint8_t>(peek(&f->ring, 1));
        trace_on_websocket(index, "no space in ringbuf\n");
        empty_console(f);
        if (file != nullptr)
            *file = f;
        return CONSOLE_LINE_DROPPED;
    }
    plat_memory_barrier();

    if (peek(&f->ring, 0) == HEADER_START) {
        rg_buffer_get(&f->ring);
        int flag = rg_buffer_get(&f->ring);
        // A line end is never a flag: the line "*" ended before its header
        // did, and taking its CR as the flag would run the next line
        // instead and leave its count behind.
        if (flag == CR || rg_buffer_get(&f->ring) != HEADER_END) {
            discard_with_arriving_line(f);
            trace_on_websocket(index, "console_itf_readline HEADER BROKEN\n");
            return 0;
        }
        if (address_flag != nullptr)
            *address_flag = static_cast<uint8_t>(flag);
    }

    if (!holds_line_end(&f->ring)) {
        drop_stale_count(f);
        return 0;
    }

    uint32_t n = 0;
    for (;;) {
        int c = rg_buffer_get(&f->ring);
        if (c < 0 || c == CR)
            break;
        // Characters beyond the caller's buffer are dropped with the line.
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    plat_atomic_sub(&f->pending, 1);
    if (file != nullptr)
        *file = f;
    return static_cast<int>(n + 1);
}
