#pragma once
// Board bring-up and the small board devices: cpu (clock, delays, runtime,
// temperature), status LED cluster, FPGA register window, and the readers
// of the FPGA system-control block.

#include <cstdint>

struct device;

int board_init();
int init_cpu_device();
int init_led_devices();
int init_fpga_device();
int delay_us(uint32_t us);
int delay_ms(uint32_t ms);
int sysctrl_revision();
bool sysctrl_get_pll_locked();

constexpr uint8_t LED_EXPANDER_ADDR = 0x24;
constexpr uint32_t LED_EXPANDER_BUS = 0;
constexpr uint32_t LED_COUNT = 3;

constexpr uint32_t SYSCTRL_REVISION = 0x804e0000u;
constexpr uint32_t SYSCTRL_PLL_STATE = 0x804e0100u;
constexpr uint32_t SYSCTRL_PLL_STATE2 = 0x804e0144u;
constexpr uint32_t SYSCTRL_PLL_SELECT = 0x804e0108u;

// Devices of this layer, for the facades' tests.
device* board_cpu_device();
device* board_led_device();
device* board_fpga_device();
// Restores the board devices' own state (tests only).
void board_devices_reset();
// Every board-layer module back to its state at start (tests).
void board_layer_reset();
