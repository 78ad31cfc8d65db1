// The files of the camera's Linux side that the recorder's host services
// read and change, laid out under a root: the inventory EEPROM's sysfs file,
// the version files, eth0's address, the mount table, the boot partition
// with its two boot images, the SD card's mount point, and stand-ins of the
// outside programs (usr/bin) that record each call in sim/commands.log.
#pragma once

#include <string>

namespace sim {

enum class EepromContent {
    valid,    // a record of the first listed product with a six-digit serial
    erased,   // 128 bytes of 0xFF
    absent,   // no chip file
    short_chip,  // only the first 64 bytes of a valid chip
    image,    // the bytes of eeprom_image (at most 128)
};

struct HostFileOptions {
    bool enabled = true;
    EepromContent eeprom = EepromContent::valid;
    std::string eeprom_image;
    bool sd_boot = false;      // the mount table shows a system booted from the SD card
    bool no_sd_card = false;   // no SD card mount point
    // Install the stand-ins of voltward-cli and panelmon-cli too.
    bool standin_tools = true;
};

// Paths under the root, relative.
constexpr const char* kEepromFile = "sys/bus/i2c/devices/0-0050/eeprom";
constexpr const char* kCommandsLog = "sim/commands.log";
constexpr const char* kBootDir = "run/media/mmcblk0p1";
constexpr const char* kSdCardDir = "run/media/mmcblk1p1";
// The first bytes of the two boot images as laid out.
constexpr const char* kBootImageKx = "BOOT-IMAGE kx\n";
constexpr const char* kBootImageBrel = "BOOT-IMAGE brel\n";
constexpr long kBootImageSize = 3l << 20;   // sparse

// The inventory record the board lays out by default.
std::string default_inventory_record();

// Files that exist already are kept (a board restarted on its root keeps
// what the recorder changed), except that the EEPROM and the SD card follow
// the options. 0, or a negative errno with `why`.
int lay_out_host_files(const std::string& root, const HostFileOptions& options, std::string* why);

} // namespace sim
