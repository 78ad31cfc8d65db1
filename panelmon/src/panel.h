// panelmon's program: start, the main loop with its page rotation, error
// pages and the default page, stop.
#pragma once

#include "error_handler.h"

#include <cstdint>
#include <functional>
#include <string>

// Durations of the daemon; tests shorten them.
struct PanelTiming {
    unsigned passMs = 100;         // one pass of the main loop
    unsigned passesPerStep = 30;   // a page step every this many passes
    unsigned errorHoldMs = 5000;   // an error event on the display
    unsigned stateHoldMs = 1500;   // a link state text on the display
    // Sleeps this many milliseconds (empty: the real sleep, resumed after a
    // signal until the time has passed).
    std::function<void(unsigned)> sleep;
    // Test seam: called at the beginning of start steps 3 to 10.
    std::function<void(int step)> startStep;
};

constexpr const char* kPageDirectory = "/tmp/display/";
constexpr const char* kPanelLog = "/var/log/panel.log";
constexpr const char* kProductFile = "/etc/petalinux/product";
constexpr const char* kBuildInfoFile = "/etc/buildinfo";
constexpr const char* kErrorDirectory = "/run/media/mmcblk0p2";
constexpr const char* kFontFile = "/usr/share/fonts/cantarell/Cantarell-Regular.otf";
constexpr unsigned kFontPixels = 14;

// The daemon; returns 0.
int panelmon_main(int argc, char* argv[], const PanelTiming& timing = PanelTiming());

const PanelTiming& panelTiming();
// Sets the durations outside panelmon_main (tests of single steps).
void setPanelTiming(const PanelTiming& timing);
void loadProductInfo();
const std::string& productCode();
const std::string& buildVersion();
std::string readFile(const std::string& path, bool stripNewlines);
bool displayPanelText();
std::string getPanelDefaultText();
void render(const std::string& text, unsigned holdMs);
void setForceRefresh();
void writeErrorFile(const std::string& text, int event, uint32_t errorId);
void onErrorEvent(const vqe_common::ErrorEvent& event);
void handleSignal(int signum);
void reportInternalError(const char* function, unsigned long line);
// "E: " + event (2 digits) + errorId (6 digits).
std::string errorPageText(int event, uint32_t errorId);
