#pragma once
// Board wrappers over the platform drivers: the interrupt controller with
// the firmware's nested handler, AXI GPIO, the programmable-logic and
// processing-system I2C buses, the SPI bus and the system monitor. Each
// keeps one static instance per bus and answers 0 or a negative errno.

#include <cstdint>

using xil_irq_handler = void (*)(void* arg);

// ---- interrupt controller ----
constexpr uint32_t XIL_INTC_MAX_LINES = 16;
constexpr uint32_t XIL_INTC_LAST_ID = 194;
constexpr uint8_t XIL_INTC_LEVEL_HIGH = 1;
constexpr uint8_t XIL_INTC_RISING_EDGE = 3;

// Lines, priorities and sensitivities of the board's interrupt sources.
constexpr uint32_t IRQ_LINE_IPI = 65;
constexpr uint32_t IRQ_LINE_TICK = 68;
constexpr uint32_t IRQ_LINE_UART_RS232 = 125;
constexpr uint32_t IRQ_LINE_UART_RS485 = 127;
constexpr uint32_t IRQ_LINE_SENSOR = 128;
constexpr uint32_t IRQ_LINE_ISP0 = 136;
constexpr uint32_t IRQ_LINE_ISP1 = 137;
constexpr uint32_t IRQ_LINE_UART_B4 = 139;
constexpr uint32_t IRQ_LINE_TIMECODE0 = 140;
constexpr uint32_t IRQ_LINE_TIMECODE1 = 141;
constexpr uint32_t IRQ_PRIO_IPI = 0;
constexpr uint32_t IRQ_PRIO_SENSOR = 2;
constexpr uint32_t IRQ_PRIO_TICK = 4;
constexpr uint32_t IRQ_PRIO_UART = 8;
constexpr uint32_t IRQ_PRIO_TIMECODE = 16;
constexpr uint32_t IRQ_PRIO_ISP = 17;

int xil_intc_init();
int xil_intc_register_interrupt(uint32_t line, xil_irq_handler handler, void* arg,
                                uint32_t priority, uint8_t sensitivity);
int xil_intc_enable_interrupt(uint32_t line);
int xil_intc_disable_interrupt(uint32_t line);
// The IRQ exception handler; the argument is the controller instance.
void xil_intc_handler(void* instance);
// Nesting depth of the handler: nonzero while any interrupt handler runs.
uint32_t in_interrupt();
// Lines registered so far (status and tests).
uint32_t xil_intc_registered_count();
void xil_intc_reset();
void xil_buses_reset();

// ---- AXI GPIO (channel 1) ----
int xil_axi_gpio_init(uint32_t block);
int xil_axi_gpio_set_pin_direction(uint32_t block, uint32_t pin, uint32_t direction);
int xil_axi_gpio_get_pin(uint32_t block, uint32_t pin, uint8_t* out);
int xil_axi_gpio_set_pin(uint32_t block, uint32_t pin, uint32_t value);

// ---- programmable-logic I2C (AXI IIC) ----
constexpr uint32_t XIL_I2C_BUSES = 2;
constexpr uint32_t XIL_I2C_MAX_REG_LEN = 4;
// Register address and data travel in one buffer for writes.
constexpr uint32_t XIL_I2C_MAX_WRITE = 256;
int xil_i2c_pl_init(uint32_t bus);
int xil_i2c_pl_read_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                        uint8_t* buf, uint16_t len);
int xil_i2c_pl_write_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                         const uint8_t* buf, uint16_t len);
uint32_t xil_i2c_pl_check_is_used(uint32_t bus);

// ---- processing-system I2C (polled) ----
int xil_i2c_ps_init(uint32_t bus, uint32_t clock_hz);
int xil_i2c_ps_read_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                        void* buf, uint16_t len);
int xil_i2c_ps_write_reg(uint32_t bus, uint8_t dev, uint32_t reg, uint32_t reg_len,
                         const void* buf, uint16_t len);
uint32_t xil_i2c_ps_check_is_used(uint32_t bus);

// ---- SPI (polled) ----
constexpr uint32_t XIL_SPI_BUSES = 2;
int xil_spi_init(uint32_t bus, uint32_t clock_hz);
int xil_spi_transfer_buffer(uint32_t bus, const uint8_t* send, uint8_t* recv, uint32_t len);
uint32_t xil_spi_check_is_used(uint32_t bus);
// Prescaler code 1..7 for a requested clock, 0 when even 7 is too fast.
uint8_t xil_spi_prescaler_for(uint32_t clock_hz);

// ---- system monitor ----
int xil_sysmon_init();
int xil_sysmon_get_temp(float* current, float* minimum, float* maximum);
float xil_sysmon_code_to_celsius(uint16_t code);
