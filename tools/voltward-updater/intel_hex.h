// The check a firmware image passes before the power microcontroller is put
// into its boot loader: once there, it runs nothing until avrdude has
// written a complete image.
#pragma once

#include <cstdint>
#include <string>

namespace updater {

// The ATtiny1634's flash.
constexpr uint32_t kFlashSize = 0x4000;

// Checks the Intel HEX text: every line a record of known type (00-05) with
// its length and checksum right, extended addresses applied, at least one
// data byte, every data byte inside the flash, one end record, last.
// true, or false with `error` naming the line and the reason.
bool checkIntelHex(const std::string& text, std::string& error);

// The file at `path`: a regular, readable file, a path without ':' (avrdude
// splits its -U argument there), then checkIntelHex.
bool checkFirmwareImage(const std::string& path, std::string& error);

} // namespace updater
