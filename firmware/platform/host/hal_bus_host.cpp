// Host models of the GPIO block, the I2C and SPI buses (with one registry
// of device models keyed by bus kind, bus and address), the status-LED
// expander, the system monitor and the tick timer.
#include <cstring>
#include <map>
#include <tuple>

#include "board_hal.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "host/model_history.h"

namespace {

// ---- GPIO ----
struct gpio_block {
    bool present = true;
    bool ready = false;
    uint32_t data = 0;       // driven outputs
    uint32_t inputs = 0;     // external levels
    // A set bit makes the pin an input, so all pins start as inputs.
    uint32_t direction = 0xFFFFFFFFu;
    std::vector<gpio_event> timeline;
    void (*write_hook)(void*) = nullptr;
    void* hook_ctx = nullptr;
};
gpio_block gpio;

// Picks each pin's level by its direction bit. With data 0x30, direction 0xFFFFFFEF and inputs 0,
// only pin 4 is an output, so the result is 0x10; the 1 written to pin 5 does not show.
uint32_t gpio_levels()
{
    return (gpio.data & ~gpio.direction) | (gpio.inputs & gpio.direction);
}

// ---- buses ----
struct bus_state {
    bool ready = false;
    bus_faults faults;
    uint32_t clock = 0;
    uint32_t options = 0;
    // Number of polls for which hal_i2c_ps_bus_busy still answers true; each completed I2C
    // transfer reloads it from faults.busy_polls.
    uint32_t busy_left = 0;
};
bus_state buses[3][2];

using bus_key = std::tuple<uint8_t, uint32_t, uint8_t>;
// Holds copies of the attached models. A pointer handed out by find stays valid until that entry
// is detached or the models are reset.
std::map<bus_key, bus_device_model> registry;

// Only the bus number is range-checked here; null means there is no such bus, and callers must
// test for it.
bus_state* bus_of(bus_model_kind kind, uint32_t bus)
{
    return bus < 2 ? &buses[kind][bus] : nullptr;
}

const bus_device_model* find(bus_model_kind kind, uint32_t bus, uint8_t addr)
{
    auto it = registry.find(bus_key{kind, bus, addr});
    return it == registry.end() ? nullptr : &it->second;
}

bus_model_kind kind_of(hal_i2c_kind k)
{
    return k == HAL_I2C_PL ? BUS_I2C_PL : BUS_I2C_PS;
}

// Applies the injected transfer faults. Returns false when the transfer
// fails outright (error), else adjusts the length to move.
enum class xfer { ok, nak, error };
// Uses up at most one fault per transfer, in the order error, NAK, short. With fail_next and
// nak_next both 1, the first transfer errors and the second gets the NAK. A short fault takes one
// byte off the length, and an empty transfer leaves it pending for the next one.
xfer take_fault(bus_state& b, uint32_t* len)
{
    if (b.faults.fail_next) {
        --b.faults.fail_next;
        return xfer::error;
    }
    if (b.faults.nak_next) {
        --b.faults.nak_next;
        return xfer::nak;
    }
    if (b.faults.short_next && *len > 0) {
        --b.faults.short_next;
        --*len;
    }
    return xfer::ok;
}

// One I2C transfer; bytes moved, or -1.
int32_t i2c_transfer(bus_model_kind kind, uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len, bool write)
{
    plat_interrupt_point();
    bus_state* b = bus_of(kind, bus);
    // Returning before take_fault means that a transfer on a bus that is not ready does not use up
    // an injected fault.
    if (b == nullptr || !b->ready)
        return -1;
    uint32_t n = len;
    xfer f = take_fault(*b, &n);
    if (f == xfer::error)
        return -1;
    const bus_device_model* m = find(kind, bus, addr);
    // An absent device looks the same as a NAK. The two controller kinds report it differently: PL
    // as zero bytes moved, PS as -1, which its wrappers turn into HAL_FAILURE.
    if (f == xfer::nak || m == nullptr)
        return kind == BUS_I2C_PL ? 0 : -1;
    int32_t moved = 0;
    if (write)
        moved = m->write ? m->write(m->ctx, data, n) : -1;
    else
        moved = m->read ? m->read(m->ctx, data, n) : -1;
    // A device that refuses, or has no callback for this direction, is reported like a NAK.
    if (moved < 0)
        return kind == BUS_I2C_PL ? 0 : -1;
    // Only a completed transfer leaves the bus busy; the failing paths above keep the old count.
    b->busy_left = b->faults.busy_polls;
    return moved;
}

// ---- LED expander ----
struct led_expander {
    bool attached = false;
    uint8_t latch = 0xFF;
    std::vector<led_write> writes;
};
led_expander expander;
FILE* expander_log;

int32_t expander_write(void*, const uint8_t* data, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        expander.latch = data[i];
        // The cap bounds the history in long runs. The latch and the log keep following writes
        // after it is reached.
        if (expander.writes.size() < 100000)
            history_append(expander.writes, {host_clock_ticks(), data[i]});
        if (expander_log) {
            // The clock runs at 100 MHz, so 100000 ticks make a millisecond: 123456789 ticks
            // become 1234 ms and print as 1.234 seconds.
            uint64_t ms = host_clock_ticks() / 100000;
            fprintf(expander_log, "leds %6llu.%03llu 0x%02x\n", static_cast<unsigned long long>(ms / 1000),
                    static_cast<unsigned long long>(ms % 1000), data[i]);
            fflush(expander_log);
        }
    }
    return static_cast<int32_t>(len);
}

int32_t expander_read(void*, uint8_t* data, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        data[i] = expander.latch;
    return static_cast<int32_t>(len);
}

// ---- system monitor ----
struct sysmon_state {
    bool present = true;
    bool fail_init = false;
    bool ready = false;
    bool fail_reads = false;
    bool continuous = false;
    // Polls of hal_sysmon_end_of_sequence that still answer false before the sequence counts as
    // finished.
    uint32_t polls_to_eos = 3;
    // Indexed by channel: current, minimum, maximum. By sysmon_model_celsius, 0x9a00 is about 26.2
    // degrees.
    uint16_t raw[3] = {0x9a00, 0x9800, 0x9c00};
    uint32_t averaging = 0;
    uint32_t channels = 0;
};
sysmon_state sysmon;

// ---- tick timer ----
struct ttc_state {
    bool present = true;
    bool ready = false;
    bool running = false;
    uint64_t interval = 0;       // ticks of the 100 MHz clock
    uint64_t next_due = 0;
    // Collects interrupt flags until hal_ttc_read_status reads and clears them.
    uint32_t status = 0;
    uint32_t irq_enable = 0;
    // Remembers that ttc_observe is registered with the clock, so that repeated inits register it
    // once and a reset knows to remove it.
    bool observing = false;
};
ttc_state ttc;
constexpr uint32_t TTC_LINE = 68;

// Runs as the clock's observer and catches up on every interval that has passed. With interval
// 1000, next_due 1000 and now 3500, the loop moves next_due to 4000, yet the line is raised once,
// since the status bit cannot count. The status is set even while the interrupt is not enabled.
void ttc_observe(uint64_t now, void*)
{
    // A zero interval would never move next_due forward, and the loop below would not end.
    if (!ttc.running || ttc.interval == 0)
        return;
    bool fired = false;
    while (now >= ttc.next_due) {
        ttc.next_due += ttc.interval;
        ttc.status |= HAL_TTC_INTERVAL_IRQ;
        fired = true;
    }
    if (fired && (ttc.irq_enable & HAL_TTC_INTERVAL_IRQ))
        host_irq_raise(TTC_LINE);
}

}  // namespace

// Puts all models in this namespace back to their defaults and forgets attached devices, including
// the LED expander. The expander's log stream is kept, so logging carries on once the expander is
// attached again.
void bus_models_reset()
{
    gpio = gpio_block{};
    for (auto& kind : buses)
        for (auto& b : kind)
            b = bus_state{};
    registry.clear();
    expander = led_expander{};
    sysmon = sysmon_state{};
    // Must come before ttc is overwritten, because that clears the flag saying an observer is
    // registered.
    if (ttc.observing)
        host_clock_unobserve(ttc_observe, nullptr);
    ttc = ttc_state{};
}

// ---- GPIO ----

int hal_gpio_init(uint32_t block)
{
    if (block != 0 || !gpio.present)
        return HAL_NOT_FOUND;
    gpio.ready = true;
    return HAL_OK;
}

bool hal_gpio_ready(uint32_t block)
{
    return block == 0 && gpio.ready;
}

uint32_t hal_gpio_read(uint32_t)
{
    // Levels are worked out after the interrupt point, so changes made during it are already in
    // the result.
    plat_interrupt_point();
    return gpio_levels();
}

void hal_gpio_write(uint32_t, uint32_t value)
{
    // The hook runs before the new value is stored, so gpio_model_outputs called from it still
    // gives the old levels.
    if (gpio.write_hook)
        gpio.write_hook(gpio.hook_ctx);
    uint32_t before = gpio.data;
    gpio.data = value;
    // The timeline records changes of pins 4 and 5 only, whatever their direction. Writing 0x30
    // over 0x10 adds one event, pin 5 going high; writing the same value again adds none.
    for (uint32_t pin = 4; pin <= 5; ++pin) {
        uint32_t bit = 1u << pin;
        if ((before ^ value) & bit)
            history_append(gpio.timeline, {host_clock_ticks(), pin, (value & bit) ? 1u : 0u});
    }
    plat_interrupt_point();
}

uint32_t hal_gpio_get_direction(uint32_t)
{
    return gpio.direction;
}

void hal_gpio_set_direction(uint32_t, uint32_t dir)
{
    gpio.direction = dir;
}

void gpio_model_set_present(bool present)
{
    gpio.present = present;
}

void gpio_model_set_inputs(uint32_t levels)
{
    gpio.inputs = levels;
}

uint32_t gpio_model_outputs()
{
    return gpio.data;
}

uint32_t gpio_model_direction()
{
    return gpio.direction;
}

const std::vector<gpio_event>& gpio_model_timeline()
{
    return gpio.timeline;
}

void gpio_model_set_write_hook(void (*hook)(void*), void* ctx)
{
    gpio.write_hook = hook;
    gpio.hook_ctx = ctx;
}

// ---- I2C ----

int hal_i2c_init(hal_i2c_kind kind, uint32_t bus)
{
    bus_state* b = bus_of(kind_of(kind), bus);
    // Both injected faults give the same result here, so a caller cannot tell a missing controller
    // from one that fails to start.
    if (b == nullptr || b->faults.not_found || b->faults.init_fail)
        return HAL_NOT_FOUND;
    b->ready = true;
    return HAL_OK;
}

bool hal_i2c_ready(hal_i2c_kind kind, uint32_t bus)
{
    bus_state* b = bus_of(kind_of(kind), bus);
    return b != nullptr && b->ready;
}

int hal_i2c_self_test(hal_i2c_kind kind, uint32_t bus)
{
    bus_state* b = bus_of(kind_of(kind), bus);
    return b && !b->faults.self_test_fail ? HAL_OK : HAL_FAILURE;
}

int hal_i2c_start(hal_i2c_kind kind, uint32_t bus)
{
    bus_state* b = bus_of(kind_of(kind), bus);
    return b && !b->faults.start_fail ? HAL_OK : HAL_FAILURE;
}

int hal_i2c_set_clock(hal_i2c_kind kind, uint32_t bus, uint32_t hz)
{
    bus_state* b = bus_of(kind_of(kind), bus);
    // A refused rate leaves the previous clock setting in place.
    if (b == nullptr || b->faults.clock_fail || hz == 0)
        return HAL_INVALID;
    b->clock = hz;
    return HAL_OK;
}

int32_t hal_i2c_pl_send(uint32_t bus, uint8_t addr, const uint8_t* data, uint32_t len, uint8_t)
{
    // The cast only lets both directions share i2c_transfer; with write set, the data goes to the
    // device's write callback and is not modified on the way.
    return i2c_transfer(BUS_I2C_PL, bus, addr, const_cast<uint8_t*>(data), len, true);
}

int32_t hal_i2c_pl_recv(uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len, uint8_t)
{
    return i2c_transfer(BUS_I2C_PL, bus, addr, data, len, false);
}

int hal_i2c_ps_send(uint32_t bus, uint8_t addr, const uint8_t* data, uint32_t len)
{
    int32_t n = i2c_transfer(BUS_I2C_PS, bus, addr, const_cast<uint8_t*>(data), len, true);
    // The PS calls are all or nothing: 3 of 4 bytes moved is a failure here, whereas the PL calls
    // return the 3.
    return n >= 0 && static_cast<uint32_t>(n) == len ? HAL_OK : HAL_FAILURE;
}

int hal_i2c_ps_recv(uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len)
{
    int32_t n = i2c_transfer(BUS_I2C_PS, bus, addr, data, len, false);
    return n >= 0 && static_cast<uint32_t>(n) == len ? HAL_OK : HAL_FAILURE;
}

bool hal_i2c_ps_bus_busy(uint32_t bus)
{
    bus_state* b = bus_of(BUS_I2C_PS, bus);
    if (b == nullptr || b->busy_left == 0)
        return false;
    // Each busy answer uses up one poll: with busy_polls at 2, the calls after a transfer return
    // true, true, false.
    --b->busy_left;
    // Polling takes bus time.
    host_clock_advance(100);
    return true;
}

// ---- SPI ----

int hal_spi_init(uint32_t bus)
{
    bus_state* b = bus_of(BUS_SPI, bus);
    if (b == nullptr || b->faults.not_found || b->faults.init_fail)
        return HAL_NOT_FOUND;
    b->ready = true;
    return HAL_OK;
}

bool hal_spi_ready(uint32_t bus)
{
    bus_state* b = bus_of(BUS_SPI, bus);
    return b != nullptr && b->ready;
}

int hal_spi_self_test(uint32_t bus)
{
    bus_state* b = bus_of(BUS_SPI, bus);
    return b && !b->faults.self_test_fail ? HAL_OK : HAL_FAILURE;
}

int hal_spi_set_options(uint32_t bus, uint32_t options)
{
    bus_state* b = bus_of(BUS_SPI, bus);
    if (b == nullptr || b->faults.options_fail)
        return HAL_FAILURE;
    b->options = options;
    return HAL_OK;
}

int hal_spi_set_prescaler(uint32_t bus, uint8_t code)
{
    bus_state* b = bus_of(BUS_SPI, bus);
    if (b == nullptr || b->faults.clock_fail || code < 1 || code > 7)
        return HAL_FAILURE;
    // Holds the prescaler code from 1 to 7, not a frequency, so bus_model_clock returns that code
    // for an SPI bus.
    b->clock = code;
    return HAL_OK;
}

int hal_spi_transfer(uint32_t bus, const uint8_t* send, uint8_t* recv, uint32_t len)
{
    plat_interrupt_point();
    bus_state* b = bus_of(BUS_SPI, bus);
    if (b == nullptr || !b->ready)
        return HAL_FAILURE;
    uint32_t n = len;
    // A short fault counts as a failure, and the device is not called at all, so its state does
    // not change.
    if (take_fault(*b, &n) != xfer::ok || n != len)
        return HAL_FAILURE;
    // SPI has no device addresses, so a model must be attached at address 0 to be found.
    const bus_device_model* m = find(BUS_SPI, bus, 0);
    if (m == nullptr || m->transfer == nullptr) {
        // Nobody drives the data-in line: it reads as zeros.
        if (recv)
            std::memset(recv, 0, len);
        return HAL_OK;
    }
    return m->transfer(m->ctx, send, recv, len) == 0 ? HAL_OK : HAL_FAILURE;
}

int bus_model_attach(bus_model_kind kind, uint32_t bus, uint8_t address, const bus_device_model& model)
{
    if (kind > BUS_SPI || bus >= 2)
        return -1;
    // Replaces any model already at this key. The structure is copied but its ctx is only a
    // pointer, so what it points to must live until the model is detached, replaced or reset.
    registry[bus_key{kind, bus, address}] = model;
    return 0;
}

void bus_model_detach(bus_model_kind kind, uint32_t bus, uint8_t address)
{
    registry.erase(bus_key{kind, bus, address});
}

bus_faults& bus_model_faults(bus_model_kind kind, uint32_t bus)
{
    // The mask keeps the index in range because a reference has to be returned: bus 2 gives the
    // faults of bus 0. The reference survives bus_models_reset, which assigns over the same
    // element.
    return buses[kind][bus & 1].faults;
}

uint32_t bus_model_clock(bus_model_kind kind, uint32_t bus)
{
    return buses[kind][bus & 1].clock;
}

uint32_t bus_model_spi_options(uint32_t bus)
{
    return buses[BUS_SPI][bus & 1].options;
}

void led_expander_model_attach(uint8_t initial_latch)
{
    // Attaching starts an empty write history, and the initial latch is not recorded as a write.
    expander = led_expander{};
    expander.attached = true;
    expander.latch = initial_latch;
    bus_model_attach(BUS_I2C_PS, 0, 0x24, bus_device_model{expander_write, expander_read, nullptr, nullptr});
}

void led_expander_model_detach()
{
    // The latch and the history stay readable after the device has left the bus.
    expander.attached = false;
    bus_model_detach(BUS_I2C_PS, 0, 0x24);
}

void led_expander_model_log(FILE* out)
{
    expander_log = out;
}

uint8_t led_expander_model_latch()
{
    return expander.latch;
}

const std::vector<led_write>& led_expander_model_writes()
{
    return expander.writes;
}

// ---- system monitor ----

int hal_sysmon_lookup()
{
    return sysmon.present ? HAL_OK : HAL_NOT_FOUND;
}

int hal_sysmon_init()
{
    if (!sysmon.present)
        return HAL_NOT_FOUND;
    if (sysmon.fail_init)
        return HAL_FAILURE;
    sysmon.ready = true;
    return HAL_OK;
}

bool hal_sysmon_ready()
{
    // An injected read failure shows up as the monitor not being ready; hal_sysmon_raw itself
    // still returns codes.
    return sysmon.ready && !sysmon.fail_reads;
}

int hal_sysmon_configure(uint32_t avg_samples, uint32_t channel_mask)
{
    sysmon.averaging = avg_samples;
    sysmon.channels = channel_mask;
    // Configuring stops the sequence, so hal_sysmon_end_of_sequence stays false until
    // hal_sysmon_start_continuous is called again.
    sysmon.continuous = false;
    return HAL_OK;
}

void hal_sysmon_clear_status()
{
}

void hal_sysmon_start_continuous()
{
    sysmon.continuous = true;
    // Restarts the countdown: the next three polls answer false and move the clock 1000 ticks
    // each, and the fourth and later ones answer true.
    sysmon.polls_to_eos = 3;
}

bool hal_sysmon_end_of_sequence()
{
    if (!sysmon.continuous)
        return false;
    if (sysmon.polls_to_eos == 0)
        return true;
    --sysmon.polls_to_eos;
    // A conversion sequence takes time on the monitor's clock.
    host_clock_advance(1000);
    return false;
}

uint16_t hal_sysmon_raw(hal_sysmon_channel ch)
{
    plat_interrupt_point();
    return ch <= HAL_SYSMON_TEMP_MAX ? sysmon.raw[ch] : 0;
}

void sysmon_model_set_present(bool present)
{
    sysmon.present = present;
}

void sysmon_model_fail_reads(bool fail)
{
    sysmon.fail_reads = fail;
}

float sysmon_model_celsius(uint16_t code)
{
    // The monitor's transfer function: code / 2^16 / 0.0019634252 - 280.2309.
    return static_cast<float>(code) / 65536.0f / 0.0019634252f - 280.2309f;
}

// Finds the code next to a temperature limit: the smallest one strictly above it, or the largest
// one at or below it. Codes are about 0.0078 degrees apart, so for the same limit the two modes
// give neighbouring codes.
uint16_t sysmon_model_set_celsius(float celsius, bool above)
{
    // Result when no code qualifies: the top code for a limit too high to exceed, or 0 for one
    // below the whole range.
    uint32_t best = above ? 0xFFFFu : 0u;
    for (uint32_t code = 0; code <= 0xFFFFu; ++code) {
        // Trying each code through the same conversion avoids the rounding differences an inverse
        // formula could bring.
        const float t = sysmon_model_celsius(static_cast<uint16_t>(code));
        if (above && t > celsius) {
            best = code;
            break;
        }
        if (!above && t <= celsius)
            best = code;
    }
    // Only the current reading changes; minimum and maximum keep their codes.
    sysmon.raw[0] = static_cast<uint16_t>(best);
    return static_cast<uint16_t>(best);
}

void sysmon_model_fail_init(bool fail)
{
    sysmon.fail_init = fail;
}

void sysmon_model_set_raw(uint16_t current, uint16_t minimum, uint16_t maximum)
{
    sysmon.raw[0] = current;
    sysmon.raw[1] = minimum;
    sysmon.raw[2] = maximum;
}

uint32_t sysmon_model_channel_mask()
{
    return sysmon.channels;
}

uint32_t sysmon_model_averaging()
{
    return sysmon.averaging;
}

// ---- tick timer ----

int hal_ttc_init(uint32_t dev)
{
    if (dev != 0 || !ttc.present)
        return HAL_NOT_FOUND;
    ttc.ready = true;
    if (!ttc.observing) {
        host_clock_observe(ttc_observe, nullptr);
        ttc.observing = true;
    }
    return HAL_OK;
}

bool hal_ttc_ready(uint32_t dev)
{
    return dev == 0 && ttc.ready;
}

void hal_ttc_start(uint32_t)
{
    // Starting a running timer keeps its due time. The first due time uses the interval known now,
    // so the rate has to be set before the start.
    if (!ttc.running)
        ttc.next_due = host_clock_ticks() + ttc.interval;
    ttc.running = true;
}

void hal_ttc_stop(uint32_t)
{
    ttc.running = false;
}

int hal_ttc_set_rate(uint32_t, uint32_t hz)
{
    if (hz == 0)
        return HAL_INVALID;
    // Rounds down to whole ticks. A rate above the clock gives 0, with which the timer does not
    // fire. On a running timer the pending due time stays, and the new interval applies after it.
    ttc.interval = PLAT_CLOCK_HZ / hz;
    return HAL_OK;
}

uint32_t hal_ttc_read_status(uint32_t)
{
    uint32_t s = ttc.status;
    // Reading clears the flags, so a second read sees only intervals that ended since the first.
    ttc.status = 0;
    return s;
}

void hal_ttc_enable_interrupts(uint32_t, uint32_t mask)
{
    // Adds to the enabled set; bits left out of the mask stay enabled.
    ttc.irq_enable |= mask;
}

void ttc_model_set_present(bool present)
{
    ttc.present = present;
}

bool ttc_model_running()
{
    return ttc.running;
}

uint32_t ttc_model_interval_ticks()
{
    return static_cast<uint32_t>(ttc.interval);
}
