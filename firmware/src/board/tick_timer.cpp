// The 100 Hz tick: every interval interrupt becomes a tick notification,
// which the system device facade turns into the heartbeat.
#include "board/tick_timer.h"

#include "base/errors.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "board_hal.h"
#include "device/device.h"

namespace {

// Gives one tick every 10 ms; whatever counts heartbeats to measure time depends on this rate.
constexpr uint32_t TICK_HZ = 100;

struct timer_port {
    uint8_t index;
    uint32_t ttc;
};
// Shared by the device record, which carries it as priv, and by the interrupt handler, which uses
// it directly.
timer_port port = {0, 0};

int timer_ioctl(device* dev, uint32_t code, void*, uint32_t)
{
    if (dev == nullptr || dev->priv == nullptr)
        return -FW_EINVAL;
    timer_port* p = static_cast<timer_port*>(dev->priv);
    if (p->index != 0)
        return -FW_ENODEV;
    switch (code) {
    case DEV_IOCTL_OPEN:
        // A counter whose set-up failed is not there to start.
        if (!hal_ttc_ready(p->ttc))
            return -FW_ENODEV;
        hal_ttc_start(p->ttc);
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        // Closing succeeds even when the counter was never set up; only the stop is skipped.
        if (hal_ttc_ready(p->ttc))
            hal_ttc_stop(p->ttc);
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    default:
        return -FW_EINVAL;
    }
}

device timer_device = {0, 0, nullptr, nullptr, timer_ioctl, nullptr, nullptr, &port};

}  // namespace

device* board_timer_device()
{
    return &timer_device;
}

void timer_irq_handler(void* arg)
{
    device* dev = static_cast<device*>(arg);
    // The status is read before the device is checked, so the read takes place even when nobody
    // has installed a notify callback.
    uint32_t status = hal_ttc_read_status(port.ttc);
    if ((status & HAL_TTC_INTERVAL_IRQ) && dev != nullptr && dev->notify != nullptr)
        do_dev_notify_cb(dev, DEV_EVENT_TICK, nullptr, 0);
}

int init_timer_devices()
{
    // Set-up leaves the counter stopped, and ticks begin with DEV_IOCTL_OPEN. A failure here does
    // not prevent registration: the slot is still filled, and opening the device answers
    // -FW_ENODEV if the counter is not ready.
    if (hal_ttc_init(port.ttc) == HAL_OK) {
        hal_ttc_stop(port.ttc);
        hal_ttc_set_rate(port.ttc, TICK_HZ);
        if (xil_intc_register_interrupt(IRQ_LINE_TICK, timer_irq_handler, &timer_device,
                                        IRQ_PRIO_TICK, XIL_INTC_RISING_EDGE) == 0) {
            // The handler is in place before the interrupt is enabled, and a status left from
            // earlier is read and discarded first.
            hal_ttc_read_status(port.ttc);
            hal_ttc_enable_interrupts(port.ttc, HAL_TTC_INTERVAL_IRQ);
        }
    }
    return sys_access_register_device(SYS_DEV_TIMER, &timer_device);
}
