// What the board adds for the camera's shell tools: the built tools in the
// root's usr/bin (where the recorder and a person with CAMERA_ROOT find
// them, in place of the stand-ins), the processor's temperature file that
// `voltward-cli -t` reads, and the SDI PHY chain at dev/spidev0.0.
#pragma once

#include "phy_chain.h"

#include <string>

namespace sim {

// The processor's IIO temperature file, relative to the root; the raw value
// laid out reads as 50.0 degrees.
constexpr const char* kCpuTemperatureFile = "sys/bus/iio/devices/iio:device0/in_temp0_ps_temp_raw";
constexpr const char* kCpuTemperatureRaw = "42493\n";

class CameraTools {
public:
    explicit CameraTools(const std::string& root) : root_(root), chain_(root) {}

    // Copies the tools (unless `install_tools` is false), lays out the
    // temperature file when missing and starts the PHY chain. 0, or -1 with
    // `error` set.
    int start(bool install_tools, std::string* error);
    void stop() { chain_.stop(); }
    const std::string& phyNode() const { return chain_.node(); }

private:
    std::string root_;
    PhyChain chain_;
};

} // namespace sim
