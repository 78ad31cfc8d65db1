#pragma once
// Where the board's blocks sit on the real-time core's bus: the processing
// system's fixed addresses and the programmable-logic blocks of the
// hardware design.

#include <cstdint>

namespace board_map {

// Interrupt controller of the real-time cores.
constexpr uintptr_t GIC_DIST = 0xF9000000u;
constexpr uintptr_t GIC_CPU = 0xF9001000u;

// Processing system.
constexpr uintptr_t PS_I2C[2] = {0xFF020000u, 0xFF030000u};
constexpr uintptr_t PS_SPI[2] = {0xFF040000u, 0xFF050000u};
constexpr uintptr_t TTC[4] = {0xFF110000u, 0xFF120000u, 0xFF130000u, 0xFF140000u};
constexpr uintptr_t SYSMON_PS = 0xFFA50800u;
constexpr uint32_t PS_I2C_REF_HZ = 100000000u;   // I2C reference clock
constexpr uint32_t TTC_REF_HZ = 100000000u;

// Programmable logic (AXI blocks of the design).
constexpr uintptr_t AXI_GPIO = 0x80000000u;
constexpr uintptr_t AXI_IIC[2] = {0x80010000u, 0x80020000u};
constexpr uintptr_t AXI_UART[3] = {0x80030000u, 0x80040000u, 0x80050000u};
constexpr uint32_t AXI_UART_REF_HZ = 100000000u;

}  // namespace board_map
