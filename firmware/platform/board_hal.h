#pragma once
// The platform driver layer below the board wrappers (firmware/src/board/).
// One API for both builds: platform/r5 drives the real blocks, platform/host
// drives models of them. Calls answer a status code (HAL_*), never an errno:
// turning status into errno is the wrappers' job, so that logic runs and is
// tested on the host too.

#include <cstdint>

#include "platform.h"

enum hal_status : int {
    HAL_OK = 0,
    HAL_FAILURE = 1,
    HAL_NOT_FOUND = 2,   // no such block in this build / configuration
    HAL_BUSY = 3,
    HAL_INVALID = 4,     // argument refused
    HAL_NOT_READY = 5,
};

using hal_handler = void (*)(void* arg);

// ---- CPU ------------------------------------------------------------------
// IRQ masking, indivisible operations, the clock and interrupt points are
// the processor core's (platform.h); these are the parts the interrupt
// controller wrapper needs on top.
void hal_cpu_irq_enable();
// The IRQ exception handler (entered with IRQs masked).
void hal_cpu_set_irq_handler(hal_handler fn, void* arg);
// Runs fn(arg) with IRQs unmasked on the nesting stack (target: system mode
// on an 8-byte-aligned stack, IRQ-mode return state saved; host: plain call
// with the CPU mask lifted), then masks IRQs again.
void hal_cpu_nested_call(hal_handler fn, void* arg);
// Platform assertion report (file, line); never waits.
void hal_assert_report(const char* file, int line);
uint32_t hal_assert_status();

// ---- Interrupt controller (GIC), device 0 -----------------------------------
constexpr uint32_t HAL_GIC_MAX_ID = 194;        // highest real source
constexpr uint32_t HAL_GIC_SPURIOUS = 1023;
constexpr uint8_t HAL_GIC_TRIGGER_LEVEL_HIGH = 1;
constexpr uint8_t HAL_GIC_TRIGGER_RISING = 3;

int hal_gic_lookup(uint32_t device_id);          // HAL_OK when present
int hal_gic_init(uint32_t device_id);
bool hal_gic_ready();
// Distributor
uint8_t hal_gic_get_targets(uint32_t id);
void hal_gic_set_targets(uint32_t id, uint8_t cpu_mask);
void hal_gic_set_priority_trigger(uint32_t id, uint8_t priority, uint8_t trigger);
void hal_gic_get_priority_trigger(uint32_t id, uint8_t* priority, uint8_t* trigger);
int hal_gic_connect(uint32_t id, hal_handler fn, void* arg);
void hal_gic_disconnect(uint32_t id);
void hal_gic_enable(uint32_t id);
void hal_gic_disable(uint32_t id);
bool hal_gic_lookup_handler(uint32_t id, hal_handler* fn, void** arg);
// CPU interface
uint32_t hal_gic_acknowledge();                  // IAR
void hal_gic_end_of_interrupt(uint32_t iar);     // EOIR
uint32_t hal_gic_running_priority();             // RPR
uint32_t hal_gic_get_priority_mask();            // PMR
void hal_gic_set_priority_mask(uint32_t pmr);
void hal_gic_set_binary_point(uint32_t bpr);

// ---- AXI GPIO (channel 1 only) ----------------------------------------------
int hal_gpio_init(uint32_t block);
bool hal_gpio_ready(uint32_t block);
uint32_t hal_gpio_read(uint32_t block);          // input data of channel 1
void hal_gpio_write(uint32_t block, uint32_t value);
uint32_t hal_gpio_get_direction(uint32_t block); // 1 bits are inputs
void hal_gpio_set_direction(uint32_t block, uint32_t dir);

// ---- I2C ----------------------------------------------------------------------
// Two kinds of bus: the programmable-logic AXI IIC and the processing-system
// controller. Transfers of the PL kind report the bytes moved; the PS kind
// is polled and answers a status only.
enum hal_i2c_kind : uint8_t { HAL_I2C_PL = 0, HAL_I2C_PS = 1 };
constexpr uint8_t HAL_I2C_STOP = 0;
constexpr uint8_t HAL_I2C_REPEATED_START = 1;

int hal_i2c_init(hal_i2c_kind kind, uint32_t bus);      // look-up + config
bool hal_i2c_ready(hal_i2c_kind kind, uint32_t bus);
int hal_i2c_self_test(hal_i2c_kind kind, uint32_t bus);
int hal_i2c_start(hal_i2c_kind kind, uint32_t bus);     // PL: start the core
int hal_i2c_set_clock(hal_i2c_kind kind, uint32_t bus, uint32_t hz);
// PL: returns bytes moved (>= 0) or -1 on a controller error.
int32_t hal_i2c_pl_send(uint32_t bus, uint8_t addr, const uint8_t* data, uint32_t len, uint8_t option);
int32_t hal_i2c_pl_recv(uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len, uint8_t option);
// PS (polled): HAL_OK or HAL_FAILURE.
int hal_i2c_ps_send(uint32_t bus, uint8_t addr, const uint8_t* data, uint32_t len);
int hal_i2c_ps_recv(uint32_t bus, uint8_t addr, uint8_t* data, uint32_t len);
bool hal_i2c_ps_bus_busy(uint32_t bus);

// ---- SPI (processing system, polled) -------------------------------------------
constexpr uint32_t HAL_SPI_OPT_MASTER = 0x1;
constexpr uint32_t HAL_SPI_OPT_FORCE_SS = 0x10;
constexpr uint32_t HAL_SPI_OPT_MANUAL_START = 0x20;
int hal_spi_init(uint32_t bus);
bool hal_spi_ready(uint32_t bus);
int hal_spi_self_test(uint32_t bus);
int hal_spi_set_options(uint32_t bus, uint32_t options);
int hal_spi_set_prescaler(uint32_t bus, uint8_t code);
int hal_spi_transfer(uint32_t bus, const uint8_t* send, uint8_t* recv, uint32_t len);
// Reference clock of the SPI controller divided by 2 at prescaler code 1.
constexpr uint32_t HAL_SPI_BASE_HZ = 49999500u;

// ---- System monitor ------------------------------------------------------------
enum hal_sysmon_channel : uint8_t {
    HAL_SYSMON_TEMP = 0, HAL_SYSMON_TEMP_MIN = 1, HAL_SYSMON_TEMP_MAX = 2,
};
int hal_sysmon_lookup();                         // HAL_NOT_FOUND: no monitor configured
int hal_sysmon_init();
bool hal_sysmon_ready();
int hal_sysmon_configure(uint32_t avg_samples, uint32_t channel_mask); // safe mode, alarms off
void hal_sysmon_clear_status();
void hal_sysmon_start_continuous();
bool hal_sysmon_end_of_sequence();
uint16_t hal_sysmon_raw(hal_sysmon_channel ch);

// ---- Triple timer counter --------------------------------------------------------
// Device 0 is the tick timer; the free-running 100 MHz counter the cpu
// device reads is the core's plat_clock().
constexpr uint32_t HAL_TTC_INTERVAL_IRQ = 0x1;
int hal_ttc_init(uint32_t dev);
bool hal_ttc_ready(uint32_t dev);
void hal_ttc_start(uint32_t dev);
void hal_ttc_stop(uint32_t dev);
// Interval mode, waveform output off; interval and prescaler for hz.
int hal_ttc_set_rate(uint32_t dev, uint32_t hz);
uint32_t hal_ttc_read_status(uint32_t dev);     // clears on read
void hal_ttc_enable_interrupts(uint32_t dev, uint32_t mask);

// ---- 16550 UART -----------------------------------------------------------------
constexpr uint32_t HAL_UART_OPT_FIFO_ENABLE = 0x0040;
constexpr uint32_t HAL_UART_OPT_DATA_INTR = 0x0100;
constexpr uint32_t HAL_UART_OPT_RESET_TX_FIFO = 0x0010;
constexpr uint32_t HAL_UART_OPT_RESET_RX_FIFO = 0x0020;
enum hal_uart_event : uint32_t {
    HAL_UART_EVENT_RECV_DATA = 1,
    HAL_UART_EVENT_RECV_TIMEOUT = 2,
    HAL_UART_EVENT_SENT_DATA = 3,
    HAL_UART_EVENT_RECV_ERROR = 4,
    HAL_UART_EVENT_MODEM = 5,
};
struct hal_uart_format {
    uint32_t baud;
    uint32_t data_bits;   // 5..8
    uint32_t parity;      // 0 none
    uint32_t stop_bits;   // 1 or 2
};
// Callback from the UART's interrupt service: event and byte count / data.
using hal_uart_callback = void (*)(void* arg, uint32_t event, uint32_t data);

int hal_uart_init(uint32_t dev);
bool hal_uart_ready(uint32_t dev);
int hal_uart_set_format(uint32_t dev, const hal_uart_format* f);
void hal_uart_get_format(uint32_t dev, hal_uart_format* f);
int hal_uart_set_options(uint32_t dev, uint32_t options);
uint32_t hal_uart_get_options(uint32_t dev);
void hal_uart_set_callback(uint32_t dev, hal_uart_callback cb, void* arg);
// Starts an interrupt-driven send; the sent event follows.
uint32_t hal_uart_send(uint32_t dev, const uint8_t* data, uint32_t len);
// Arms reception of up to len bytes; data and time-out events follow.
uint32_t hal_uart_recv(uint32_t dev, uint8_t* buf, uint32_t len);
bool hal_uart_is_sending(uint32_t dev);          // transmitter not empty
uint32_t hal_uart_last_errors(uint32_t dev);
// The UART's interrupt service routine, connected to its GIC line with the
// device id as argument (host: arg is the id cast to a pointer).
void hal_uart_interrupt(void* arg);
// Argument to connect for a device id.
void* hal_uart_instance(uint32_t dev);

// ---- FPGA register window ---------------------------------------------------------
// The FPGA's register blocks, from chain 0's ISP to the live-monitor
// timecode: the board layer reaches nothing else through the window (the
// host models exactly this span).
constexpr uint32_t FPGA_SPAN_BASE = 0x80400000u;
constexpr uint32_t FPGA_SPAN_END = 0x80640000u;
constexpr uint32_t FPGA_SPAN_SIZE = FPGA_SPAN_END - FPGA_SPAN_BASE;

// One 32-bit bus access each.
uint32_t hal_fpga_load(uint32_t address);
void hal_fpga_store(uint32_t address, uint32_t value);
// Whether length bytes from address are aligned words inside the span.
inline bool hal_fpga_reachable(uint32_t address, uint32_t length)
{
    return (address & 3u) == 0 && address >= FPGA_SPAN_BASE &&
           static_cast<uint64_t>(address) + length <= FPGA_SPAN_END;
}
