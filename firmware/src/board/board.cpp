// Board bring-up and the cpu, LED cluster and FPGA register devices.
#include "board/board.h"

#include <cstring>

#include "base/errors.h"
#include "board/board_standins.h"
#include "settings/settings.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "board/tick_timer.h"
#include "board/uart.h"
#include "board/xil_hal.h"
#include "board_hal.h"
#include "device/device.h"
#include "platform.h"

namespace {

// ---- cpu device ----

uint64_t runtime_cnt;  // runtime in microseconds
// Moves in steps of 100 ticks, one microsecond. The unsigned difference survives one wrap of the
// clock, so updates must come less than 2^32 ticks, about 42.9 seconds, apart or time is lost.
uint32_t tick_cnt;     // clock at the last runtime update

// Reads and writes are refused; the cpu device works through its ioctl codes alone.
int cpu_read(device*, void*, uint32_t, uint32_t)
{
    return -FW_ENODEV;
}

int cpu_write(device*, const void*, uint32_t, uint32_t)
{
    return -FW_ENODEV;
}

// Guards the requests that carry one 32-bit word; the pointer is dereferenced only after this
// test.
bool word_arg(void* arg, uint32_t length)
{
    return arg != nullptr && length == 4;
}

void wait_us(uint32_t us)
{
    plat_delay_us(us);
}

// Only the two delay requests look at the open flag; the others also work on a closed device.
int cpu_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (dev == nullptr)
        return -FW_EINVAL;
    uint32_t* word = static_cast<uint32_t*>(arg);
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    case CPU_IOCTL_CLOCK:
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        *word = plat_clock();
        return 0;
    case CPU_IOCTL_TICKS_PER_SECOND:
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        *word = PLAT_CLOCK_HZ;
        return 0;
    case CPU_IOCTL_DELAY_US:
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        // On a closed device the delay is skipped and still reported as success, so the caller
        // cannot tell that no time has passed.
        if (dev->flags & DEV_FLAG_OPEN)
            wait_us(*word);
        return 0;
    case CPU_IOCTL_DELAY_MS: {
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        if (!(dev->flags & DEV_FLAG_OPEN))
            return 0;
        // Split into whole seconds because ms * 1000 would pass 32 bits above 4294967 ms. 2500 ms
        // becomes two waits of one second and one of 500000 us.
        uint32_t ms = *word;
        for (uint32_t s = ms / 1000; s > 0; --s)
            wait_us(1000000);
        wait_us((ms % 1000) * 1000);
        return 0;
    }
    case CPU_IOCTL_SET_RUNTIME:
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        // Widened before the multiplication, since 5000 seconds is already 5000000000 us. tick_cnt
        // is not moved, so ticks since the last update are still added by the next one.
        runtime_cnt = static_cast<uint64_t>(*word) * 1000000u;
        return 0;
    case CPU_IOCTL_UPDATE_RUNTIME: {
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        // Only whole microseconds move the mark, so frequent updates keep
        // their remainders and the runtime never stalls.
        uint32_t elapsed_us = (plat_clock() - tick_cnt) / 100;
        // With 250 ticks elapsed the runtime grows by 2 us and the mark by 200 ticks; the other 50
        // count next time. The caller gets whole seconds, while the counter keeps microseconds.
        runtime_cnt += elapsed_us;
        tick_cnt += elapsed_us * 100;
        *word = static_cast<uint32_t>(runtime_cnt / 1000000u);
        return 0;
    }
    case CPU_IOCTL_TEMPERATURE: {
        // The length picks the answer: 4 bytes for the first temperature alone, 12 for all three.
        // All three are read either way.
        if (arg == nullptr || (length != 4 && length != 12))
            return -FW_EINVAL;
        float t[3];
        int rc = xil_sysmon_get_temp(&t[0], &t[1], &t[2]);
        if (rc < 0)
            return rc;
        std::memcpy(arg, t, length);
        return 0;
    }
    case CPU_IOCTL_RUNTIME_US:
        if (arg == nullptr || length != 8)
            return -FW_EINVAL;
        // Gives the runtime as of the last CPU_IOCTL_UPDATE_RUNTIME; this request does not advance
        // it.
        std::memcpy(arg, &runtime_cnt, 8);
        return 0;
    default:
        return -FW_EINVAL;
    }
}

device cpu_device = {0, 0, cpu_read, cpu_write, cpu_ioctl, nullptr, nullptr, nullptr};

// ---- status LED cluster ----

struct led_ctx_t {
    uint8_t output;       // expander byte; a 0 bit is a lit LED
    uint32_t prev_flash;
};
led_ctx_t led_ctx;

// Works out the new expander byte from the last one. Flashing wins over steady, and an LED in
// neither mask goes dark; bits from LED_COUNT upward keep their value. From 0x07 with flash 3,
// steady 4 and countdown 0, a new flash set gives 0x00, all lit; the same request again gives
// 0x03, with only LED 2 lit.
int led_apply(led_ctx_t* ctx, const led_request* req)
{
    uint8_t out = ctx->output;
    for (uint32_t i = 0; i < LED_COUNT; ++i) {
        uint8_t b = static_cast<uint8_t>(1u << i);
        if (req->flash & b) {
            // A new flash set restarts every flashing LED from dark.
            if (req->flash != ctx->prev_flash)
                out |= b;
            // Toggles only when the countdown has run out; other calls leave the flashing LEDs in
            // their present phase.
            if (req->countdown == 0)
                out ^= b;
        } else if (req->steady_on & b) {
            out &= static_cast<uint8_t>(~b);
        } else {
            out |= b;
        }
    }
    // The state is stored before the bus write, so after a failed write the next call continues
    // from the byte that was meant to go out.
    ctx->prev_flash = req->flash;
    ctx->output = out;
    return xil_i2c_ps_write_reg(LED_EXPANDER_BUS, LED_EXPANDER_ADDR, 0, 0, &out, 1);
}

int led_cluster_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (dev == nullptr || dev->priv == nullptr)
        return -FW_EINVAL;
    led_ctx_t* ctx = static_cast<led_ctx_t*>(dev->priv);
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_COUNT:
        if (!word_arg(arg, length))
            return -FW_EINVAL;
        *static_cast<uint32_t*>(arg) = LED_COUNT;
        return 0;
    case DEV_IOCTL_SET_SETTINGS: {
        if (arg == nullptr || length != sizeof(led_request))
            return -FW_EINVAL;
        led_request req;
        // Copied into a local, so the caller's buffer needs no particular alignment.
        std::memcpy(&req, arg, sizeof req);
        return led_apply(ctx, &req);
    }
    default:
        return -FW_EINVAL;
    }
}

// The private pointer hands led_ctx to the ioctl, which refuses to work without it. There are no
// read or write handlers.
device led_device = {0, 0, nullptr, nullptr, led_cluster_ioctl, nullptr, nullptr, &led_ctx};

// ---- FPGA register window ----

bool fpga_args_ok(device* dev, const void* buffer, uint32_t length)
{
    // Only whole 32-bit registers can be moved. A length of 0 passes here and is answered with
    // success by the callers.
    return dev != nullptr && buffer != nullptr && length % 4 == 0;
}

int fpga_read(device* dev, void* buffer, uint32_t length, uint32_t address)
{
    if (!fpga_args_ok(dev, buffer, length))
        return -FW_EINVAL;
    if (length == 0)
        return 0;
    // The whole range is checked before the first load, so a refused request touches no register.
    if (!hal_fpga_reachable(address, length))
        return -FW_EINVAL;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length / 4; ++i) {
        uint32_t v = hal_fpga_load(address + 4 * i);
        // memcpy lets the caller's buffer have any alignment, while the register itself is read as
        // one 32-bit word.
        std::memcpy(out + 4 * i, &v, 4);
    }
    return 0;
}

int fpga_write(device* dev, const void* buffer, uint32_t length, uint32_t address)
{
    if (!fpga_args_ok(dev, buffer, length))
        return -FW_EINVAL;
    if (length == 0)
        return 0;
    // Checked for the full length up front, so a request that runs out of the window is refused
    // before any register is written.
    if (!hal_fpga_reachable(address, length))
        return -FW_EINVAL;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length / 4; ++i) {
        uint32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        hal_fpga_store(address + 4 * i, v);
    }
    return 0;
}

// Only keeps the open flag; fpga_read and fpga_write do not test it.
int fpga_ioctl(device* dev, uint32_t code, void*, uint32_t)
{
    if (dev == nullptr)
        return -FW_EINVAL;
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    default:
        return -FW_EINVAL;
    }
}

device fpga_device = {0, DEV_FLAG_NO_LOCK, fpga_read, fpga_write, fpga_ioctl, nullptr, nullptr, nullptr};

}  // namespace

device* board_cpu_device()
{
    return &cpu_device;
}

device* board_led_device()
{
    return &led_device;
}

device* board_fpga_device()
{
    return &fpga_device;
}

void board_devices_reset()
{
    runtime_cnt = 0;
    // Starts the mark at the present clock, so the first update does not count the time before the
    // reset.
    tick_cnt = plat_clock();
    // An output byte of 0 means all LEDs lit, so it does not describe the hardware until
    // init_led_devices reads the expander again.
    led_ctx = led_ctx_t{};
    cpu_device.flags = 0;
    cpu_device.busy = 0;
    led_device.flags = 0;
    led_device.busy = 0;
    // This flag is part of the device's definition, so it is put back rather than cleared with the
    // others.
    fpga_device.flags = DEV_FLAG_NO_LOCK;
    device* timer = board_timer_device();
    timer->flags = 0;
    timer->busy = 0;
    // Drops the owner and its callback as well, so nothing registered before the reset is still
    // referenced.
    timer->owner = nullptr;
    timer->notify = nullptr;
}

void board_layer_reset()
{
    xil_intc_reset();
    xil_buses_reset();
    sys_access_reset();
    hw_access_reset();
    uart_reset_state();
    board_devices_reset();
}

int init_cpu_device()
{
    return sys_access_register_device(SYS_DEV_CPU, &cpu_device);
}

// The read doubles as a probe: without an answer nothing is registered. The byte read becomes the
// starting output, so led_apply preserves the expander bits that belong to no LED.
int init_led_devices()
{
    uint8_t byte = 0;
    if (xil_i2c_ps_read_reg(LED_EXPANDER_BUS, LED_EXPANDER_ADDR, 0, 0, &byte, 1) != 0)
        return -FW_ENODEV;
    led_ctx.output = byte;
    return sys_access_register_device(SYS_DEV_STATUS_LED, &led_device);
}

int init_fpga_device()
{
    // Registered under 0, the number the sysctrl readers below pass to hw_access_read_reg.
    return hw_access_register_device(0, &fpga_device);
}

int delay_us(uint32_t us)
{
    plat_delay_us(us);
    return 0;
}

// Unlike the cpu device's delay request, this waits whether or not that device is open. It uses
// the same split into seconds to keep the product within 32 bits.
int delay_ms(uint32_t ms)
{
    for (uint32_t s = ms / 1000; s > 0; --s)
        plat_delay_us(1000000);
    plat_delay_us((ms % 1000) * 1000);
    return 0;
}

int sysctrl_revision()
{
    uint32_t v = 0;
    // A failed read gives -1, which a register value of 0xFFFFFFFF would give too.
    if (hw_access_read_reg(0, SYSCTRL_REVISION, &v) < 0)
        return -1;
    return static_cast<int>(v);
}

bool sysctrl_get_pll_locked()
{
    // The return codes are not looked at. The words start at 0, which fails the test below, so a
    // read that leaves its word alone counts as not locked.
    uint32_t state = 0, state2 = 0, select = 0;
    hw_access_read_reg(0, SYSCTRL_PLL_STATE, &state);
    hw_access_read_reg(0, SYSCTRL_PLL_STATE2, &state2);
    hw_access_read_reg(0, SYSCTRL_PLL_SELECT, &select);
    // Locked needs bit 1 in both state words and 3 in the low three bits of the select word; a
    // select of 0x0B passes, since its higher bits are masked off.
    return (state & 2u) && (state2 & 2u) && (select & 7u) == 3;
}

// Brings up the controllers before the devices that use them: the LED probe needs the I2C bus.
// Results of the single steps are not passed on, so the return value is 0 even when one of them
// fails.
int board_init()
{
    xil_intc_init();
    xil_sysmon_init();
    xil_axi_gpio_init(0);
    xil_spi_init(1, 13500000);
    xil_i2c_ps_init(0, 400000);
    init_cpu_device();
    // The hardware revision is derived from the LED expander: 2 when it answers and its device
    // registers, otherwise 1. It must be set before the next test, which starts the second I2C
    // controller only above revision 1.
    set_revision_hw(init_led_devices() == 0 ? 2 : 1);
    if (revision_hw() > 1)
        xil_i2c_pl_init(0);
    // Start-up pattern until the product sets its own: LEDs 0 and 1 blink.
    sys_access_status_led_off(7);
    sys_access_status_led_flash(3);
    sys_access_set_flash_delay(1);
    init_timer_devices();
    init_rproc_device();
    init_vid_clk_device();
    init_uart_devices();
    init_fpga_device();
    return 0;
}
