/*
 * Forwards requests to a driver's function pointers and keeps operations on one device from
 * overlapping. Read, write and ioctl take the device's busy word around the call unless
 * DEV_FLAG_NO_LOCK is set; notifications go through without it. A busy device is reported at once,
 * except for a few ioctl codes that may run beside the holder.
 */
#include "device/device.h"

#include "base/errors.h"
#include "platform.h"

namespace {

bool take_busy(device *dev)
{
    // The exchange returns the former value, so exactly one of several competing callers sees 0
    // and becomes the holder.
    if (plat_atomic_xchg(&dev->busy, 1) != 0)
        return false;
    plat_memory_barrier();
    return true;
}

void release_busy(device *dev)
{
    // The operation's memory accesses must be complete before another caller can see the word
    // free.
    plat_memory_barrier();
    dev->busy = 0;
}

// Requests an interrupt handler or the heartbeat may issue while the main
// loop is inside a long request on the same device: they only read.
bool runs_without_lock(uint32_t code)
{
    switch (code) {
    case DEV_IOCTL_CLOCK:
    case DEV_IOCTL_TICKS_PER_SECOND:
    case DEV_IOCTL_TEMPERATURE:
    case DEV_IOCTL_RUNTIME_US:
    case LENS_IOCTL_INITIALIZED:
        return true;
    default:
        return false;
    }
}

// One body for read and write: op selects the function pointer in the record, call binds the
// caller's arguments to it. A missing function is reported before a device that is not open, and
// that before a busy one.
template <typename Op, typename Call>
int locked_transfer(device *dev, Op device::*op, Call call)
{
    if (dev == nullptr || dev->*op == nullptr)
        return -FW_ENODEV;
    if (!(dev->flags & DEV_FLAG_OPEN))
        return -FW_EFAULT;
    if (dev->flags & DEV_FLAG_NO_LOCK)
        return call(dev->*op);
    // No waiting here: an interrupt handler spinning on a word held by the main loop would keep
    // the main loop from ever releasing it.
    if (!take_busy(dev))
        return -FW_EBUSY;
    // The driver may have been swapped while we waited for the word.
    Op fn = dev->*op;
    int ret = fn ? call(fn) : -FW_ENODEV;
    if (!(dev->flags & DEV_FLAG_NO_LOCK))
        release_busy(dev);
    return ret;
}

} // namespace

int do_dev_read(device *dev, void *buffer, uint32_t length, uint32_t arg)
{
    return locked_transfer(dev, &device::read,
                           [&](dev_read_fn fn) { return fn(dev, buffer, length, arg); });
}

int do_dev_write(device *dev, const void *buffer, uint32_t length, uint32_t arg)
{
    return locked_transfer(dev, &device::write,
                           [&](dev_write_fn fn) { return fn(dev, buffer, length, arg); });
}

int do_dev_ioctl(device *dev, uint32_t code, void *arg, uint32_t length)
{
    // The open flag is not required, since DEV_IOCTL_OPEN itself arrives this way.
    if (dev == nullptr || dev->ioctl == nullptr)
        return -FW_ENODEV;
    bool locked = false;
    if (!(dev->flags & DEV_FLAG_NO_LOCK)) {
        locked = take_busy(dev);
        // The listed codes also take the word when it is free. On a busy device
        // DEV_IOCTL_TEMPERATURE still runs, while DEV_IOCTL_SET_SETTINGS gets -FW_EBUSY.
        if (!locked && !runs_without_lock(code))
            return -FW_EBUSY;
    }
    dev_ioctl_fn fn = dev->ioctl;
    int ret = fn ? fn(dev, code, arg, length) : -FW_ENODEV;
    // Depends on what this call took, so a request let through beside the holder does not free the
    // holder's word.
    if (locked)
        release_busy(dev);
    return ret;
}

int do_dev_notify_cb(device *dev, uint32_t event, const void *data, uint32_t length)
{
    if (dev == nullptr || dev->notify == nullptr)
        return -FW_ENODEV;
    return dev->notify(dev, event, data, length);
}
