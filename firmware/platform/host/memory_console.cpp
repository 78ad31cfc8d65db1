/*
 * Stands in for a console device by keeping output in memory and passing injected input to the
 * device's notify callback. The constructor wires the device's write and ioctl entries to
 * functions that find their object again through priv. Each output byte goes both to `written`, as
 * the caller gave it, and to `wire`, with line ends expanded when that is switched on. Tests set
 * result fields to force failures and collect the output with take().
 */
#include "host/memory_console.h"

#include <cstring>

#include "base/errors.h"
#include "console/console_itf.h"
#include "platform.h"

namespace {

memory_console *self(device *dev)
{
    return static_cast<memory_console *>(dev->priv);
}

int mem_write(device *dev, const void *buffer, uint32_t length, uint32_t)
{
    memory_console *m = self(dev);
    // A forced result is returned before anything is recorded, so a failed write leaves no partial
    // output.
    if (m->write_result != 0)
        return m->write_result;
    const char *p = static_cast<const char *>(buffer);
    for (uint32_t i = 0; i < length; i++) {
        m->written.push_back(p[i]);
        // With crlf on, "a\n" puts "a\r\n" on the wire; the return value still counts the caller's
        // 2 bytes.
        if (p[i] == '\n' && m->crlf)
            m->wire.push_back('\r');
        m->wire.push_back(p[i]);
        if (m->interrupt_point_per_byte)
            plat_interrupt_point();
    }
    return static_cast<int>(length);
}

int mem_ioctl(device *dev, uint32_t code, void *arg, uint32_t length)
{
    memory_console *m = self(dev);
    switch (code) {
    case DEV_IOCTL_OPEN:
        // Counted before the forced result is checked, so refused opens count too, but they do not
        // set the open flag.
        m->opens++;
        if (m->open_result != 0)
            return m->open_result;
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        m->closes++;
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    case CONSOLE_IOCTL_SET_CRLF:
        if (arg == nullptr || length != sizeof(uint32_t))
            return -FW_EINVAL;
        m->crlf = *static_cast<uint32_t *>(arg) != 0;
        return 0;
    case CONSOLE_IOCTL_GET_SPEED:
        if (arg == nullptr || length != sizeof(uint32_t))
            return -FW_EINVAL;
        *static_cast<uint32_t *>(arg) = m->baud;
        return 0;
    case CONSOLE_IOCTL_SET_SPEED:
        if (arg == nullptr || length != sizeof(uint32_t))
            return -FW_EINVAL;
        m->baud = *static_cast<uint32_t *>(arg);
        return 0;
    default:
        return -FW_EINVAL;
    }
}

} // namespace

memory_console::memory_console()
{
    memset(&dev, 0, sizeof dev);
    dev.flags = 3;
    dev.write = mem_write;
    dev.ioctl = mem_ioctl;
    // The device points back at this object, so the object must stay at its address while the
    // device is in use.
    dev.priv = this;
}

int memory_console::receive(const std::string &bytes)
{
    return do_dev_notify_cb(&dev, CONSOLE_EVENT_RX, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int memory_console::addressed(uint8_t broadcast)
{
    return do_dev_notify_cb(&dev, CONSOLE_EVENT_ADDRESSED, &broadcast, 1);
}

// Hands over the wire bytes and empties both buffers; a test that also needs `written` must read
// it first.
std::string memory_console::take()
{
    std::string out;
    out.swap(wire);
    written.clear();
    return out;
}
