// phyconf: sets up the SDI PHY chips on the SPI bus: their unit addresses
// and start values (--init, once after power-up), then each PHY's direction
// and sleep mode.
#pragma once

#include <cstdint>

namespace phyconf {

constexpr int kMaxPhys = 32;
constexpr uint32_t kSpeedHz = 7500000;

// One register access as one spidev message; 0, or -1 after its error line.
int phy_spi_access(int fd, bool read, bool broadcast, uint8_t unit, uint32_t reg, uint16_t data, uint16_t* value);

// The whole tool; returns the exit status: 2 for option errors, 1 when the
// device could not be set up or any PHY failed, else 0.
int phyconfMain(int argc, char** argv);

} // namespace phyconf
