#pragma once
// Host models of the board's hardware behind board_hal.h, and what tests and
// the host binary use to drive them: raise interrupt lines, script bus
// devices and their faults, feed and watch the UARTs, share the FPGA
// register window with other processes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board_hal.h"

// Every model back to power-on (and the core model with it).
void board_models_reset();

// ---- interrupt controller ----
// Edge source: one pulse.
void gic_model_raise(uint32_t id);
// Level source: pending while held.
void gic_model_set_level(uint32_t id, bool high);
uint8_t gic_model_targets(uint32_t id);
uint8_t gic_model_trigger(uint32_t id);
uint32_t gic_model_binary_point();
void gic_model_set_present(bool present);       // look-up finds it
void gic_model_fail_init(bool fail);
bool hal_assert_reported(const char** file, int* line);

// ---- GPIO ----
struct gpio_event {
    uint64_t ticks;   // virtual clock
    uint32_t pin;
    uint32_t value;
};
void gpio_model_set_present(bool present);
void gpio_model_set_inputs(uint32_t levels);
uint32_t gpio_model_outputs();                   // the data register as driven
uint32_t gpio_model_direction();
// Changes of pins 4 and 5, in order.
const std::vector<gpio_event>& gpio_model_timeline();
// Hook run inside a GPIO data write, between its read and its write
// (tests use it to let an interrupt in at the worst moment).
void gpio_model_set_write_hook(void (*hook)(void* ctx), void* ctx);

// ---- I2C and SPI device models ----
enum bus_model_kind : uint8_t { BUS_I2C_PL = 0, BUS_I2C_PS = 1, BUS_SPI = 2 };

struct bus_device_model {
    // I2C: bytes taken / given, or negative for no acknowledge.
    int32_t (*write)(void* ctx, const uint8_t* data, uint32_t len);
    int32_t (*read)(void* ctx, uint8_t* data, uint32_t len);
    // SPI: full duplex; 0 on success.
    int32_t (*transfer)(void* ctx, const uint8_t* send, uint8_t* recv, uint32_t len);
    void* ctx;
};
// Address: I2C 7-bit address; SPI chip select (0).
int bus_model_attach(bus_model_kind kind, uint32_t bus, uint8_t address, const bus_device_model& model);
void bus_model_detach(bus_model_kind kind, uint32_t bus, uint8_t address);

struct bus_faults {
    bool not_found = false;      // look-up fails
    bool init_fail = false;
    bool self_test_fail = false;
    bool start_fail = false;     // PL: core cannot be started
    bool clock_fail = false;     // PS I2C clock / SPI prescaler refused
    bool options_fail = false;   // SPI options refused
    uint32_t nak_next = 0;       // the next n transfers are not acknowledged
    uint32_t short_next = 0;     // the next n transfers move one byte less
    uint32_t fail_next = 0;      // the next n transfers report a controller error
    uint32_t busy_polls = 0;     // PS I2C: bus-busy answers after each transfer
};
bus_faults& bus_model_faults(bus_model_kind kind, uint32_t bus);
uint32_t bus_model_clock(bus_model_kind kind, uint32_t bus);    // PS I2C clock, SPI prescaler code
uint32_t bus_model_spi_options(uint32_t bus);

// The status-LED expander (PCF8574-like output latch, PS bus 0, 0x24).
struct led_write {
    uint64_t ticks;
    uint8_t value;
};
void led_expander_model_attach(uint8_t initial_latch = 0xFF);
void led_expander_model_detach();
uint8_t led_expander_model_latch();
const std::vector<led_write>& led_expander_model_writes();
// Prints each latch write (host time, value) to out; null stops.
void led_expander_model_log(FILE* out);

// ---- system monitor ----
void sysmon_model_set_present(bool present);
void sysmon_model_fail_init(bool fail);
void sysmon_model_set_raw(uint16_t current, uint16_t minimum, uint16_t maximum);
uint32_t sysmon_model_channel_mask();
uint32_t sysmon_model_averaging();

// ---- tick timer ----
void ttc_model_set_present(bool present);
bool ttc_model_running();
uint32_t ttc_model_interval_ticks();

// ---- UARTs ----
void uart_model_inject(uint32_t dev, const void* data, size_t len);
void uart_model_inject(uint32_t dev, const std::string& text);
void uart_model_inject_error(uint32_t dev, uint32_t error_bits);
void uart_model_inject_modem(uint32_t dev, uint32_t status);
void uart_model_set_present(uint32_t dev, bool present);
void uart_model_fail_format(uint32_t dev, bool fail);
void uart_model_fail_options(uint32_t dev, bool fail);
// Each platform send as the driver started it, in order.
const std::vector<std::string>& uart_model_sends(uint32_t dev);
std::string uart_model_output(uint32_t dev);    // all sends joined
void uart_model_clear_output(uint32_t dev);
bool uart_model_armed(uint32_t dev);
uint32_t uart_model_options(uint32_t dev);
uint32_t uart_model_baud(uint32_t dev);
// Whether a send is still running on the virtual clock.
bool uart_model_busy(uint32_t dev);
// Sends finish at the next interrupt point instead of after their bit time.
void uart_model_instant_sends(bool instant);
// Device-model slot of a port (the B4 lens mount): the model sees every
// send and answers through uart_model_inject. Empty: sends are only recorded.
using uart_peer_fn = void (*)(void* ctx, uint32_t dev, const uint8_t* data, uint32_t len);
void uart_model_set_peer(uint32_t dev, uart_peer_fn fn, void* ctx);
// The host binary: bytes from a descriptor, sends to a descriptor.
int uart_model_attach_fds(uint32_t dev, int in_fd, int out_fd);
int uart_model_attach_pty(uint32_t dev, char* path, size_t size);
// Input is let in one line at a time (or the part of one that has arrived)
// while ready(ctx) says the console took the previous one (piped input must
// not overrun the console ring).
void uart_model_set_line_gate(uint32_t dev, bool (*ready)(void* ctx), void* ctx);
void uart_model_start_readers();
void uart_model_service();
// The input ended and every byte of it reached the driver.
bool uart_model_input_done(uint32_t dev);

// ---- FPGA register window ----
// The span: FPGA_SPAN_BASE up to FPGA_SPAN_END (board_hal.h).

struct fpga_access {
    uint32_t address;
    uint32_t value;
    bool write;
    uint64_t ticks;   // virtual clock
};
// Backing: a shared-memory file (created at the span's size) or, by
// default, anonymous memory.
int fpga_model_attach_file(const char* path);
void fpga_model_detach();
uint32_t fpga_model_peek(uint32_t address);
void fpga_model_poke(uint32_t address, uint32_t value);
void fpga_model_log(bool on);
const std::vector<fpga_access>& fpga_model_accesses();
// Read hook: may change the value read and the stored word.
using fpga_read_hook = void (*)(uint32_t address, uint32_t* value, void* ctx);
void fpga_model_hook_read(uint32_t address, fpga_read_hook hook, void* ctx);
// Write hook: sees each value written, after it is stored.
using fpga_write_hook = void (*)(uint32_t address, uint32_t value, void* ctx);
void fpga_model_hook_write(uint32_t address, fpga_write_hook hook, void* ctx);
// Write hook over the addresses first..last (inclusive), run before the
// word is stored: it may change the stored value, or return false to store
// nothing (the access log keeps what the firmware wrote). One hook per
// first address; a null hook removes it.
using fpga_range_write_hook = bool (*)(uint32_t address, uint32_t* value, void* ctx);
void fpga_model_hook_write_range(uint32_t first, uint32_t last, fpga_range_write_hook hook, void* ctx);
// Empties the access log (logging stays as it is).
void fpga_model_clear_log();
// Common hook: the register clears when read.
void fpga_model_read_to_clear(uint32_t address);
uint64_t fpga_model_access_count();
uint32_t* fpga_model_memory();   // the backing words (benchmarks)

// ---- system control: the video PLL lock registers ----
enum class pll_model_mode { locked, never, after_reads };
// Locked is the power-on state; after_reads locks once the lock state
// register has been read n times.
void sysctrl_model_set_pll(pll_model_mode mode, uint32_t reads = 0);
uint32_t sysctrl_model_pll_reads();

// ---- system monitor, temperature ----
// Reads of the monitor fail (the monitor answers as not ready).
void sysmon_model_fail_reads(bool fail);
// The raw code of the current temperature nearest to celsius: the smallest
// code reading above it (above) or the largest reading at or below it.
uint16_t sysmon_model_set_celsius(float celsius, bool above);
// The monitor's own conversion of a raw code.
float sysmon_model_celsius(uint16_t code);

// ---- image sensor (SPI bus 1, chip select 0) and its interface block ----
constexpr uint32_t SENSOR_MODEL_ITF = 0x80500000u;
struct sensor_transfer {
    uint64_t ticks;
    std::vector<uint8_t> wire;   // bytes as sent
    uint8_t chip;                // without the read bit
    uint8_t reg;
    bool read;
    std::vector<uint8_t> data;   // written, or answered
    bool powered;
};
enum class sensor_power_event { pre_power, power_a, power_b, standby, first_transfer };
struct sensor_power_entry {
    uint64_t ticks;
    sensor_power_event what;
    uint32_t value;
};
void sensor_model_attach();
void sensor_model_detach();
uint8_t sensor_model_reg(uint8_t chip, uint8_t reg);
void sensor_model_set_reg(uint8_t chip, uint8_t reg, uint8_t value);
const std::vector<sensor_transfer>& sensor_model_transfers();
void sensor_model_clear_transfers();
// Transfers made while the sensor had no power.
uint32_t sensor_model_unpowered_transfers();
const std::vector<sensor_power_entry>& sensor_model_power_timeline();
bool sensor_model_powered();
// The transfer with this index (0 the next one) fails; -1 none.
void sensor_model_fail_transfer(int32_t index);
// Frames raised on line 128 so far.
uint32_t sensor_model_frames();
