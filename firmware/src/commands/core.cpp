// Core console commands: identity, device name, debug level and prompt, the
// serial consoles and RS485 addressing, power and boot control (carried out
// by Linux), calibration, network address and auto save.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "commands/build_info.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "console/parse.h"
#include "link/rproc_facade.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

#ifndef LUMIVANT_UPDATE_SERVER
// A command here is a handler tied to its console name by LUMIVANT_CMD, with a dump handler beside
// it where the value can be queried. Setters parse and range-check their text arguments before
// they act, then return 0 or an error code. Most of them write g_core_settings, the shared state
// that the dump handlers, version and identify read back. Where a serial interface has to accept a
// change, the setter asks it first and stores the value only on success, so a refused change
// leaves the setting as it was. Power, update and network requests go out through sys_access
// calls, whose result becomes the command's result.
#define LUMIVANT_UPDATE_SERVER "192.168.0.10"
#endif

namespace {

// Highest address on the bus; the own and the broadcast address share the range 0..99 and must
// differ from each other.
constexpr uint32_t RS485_MAX_ADDRESS = 99;
// Longest single sleep in do_identify. The watchdog is reset only between sleeps, so this has to
// stay below the watchdog's period.
constexpr uint32_t IDENTIFY_STEP_MS = 1000;
constexpr uint32_t SHUTDOWN_DELAY_MS = 100;
// These three values are the argument of sys_access_system_shutdown, the one call behind shutdown,
// reboot and fw_update. They are an agreement with the receiving side, so renumbering them here
// alone would request the wrong action.
constexpr uint32_t SHUTDOWN_MODE_POWEROFF = 0;
constexpr uint32_t SHUTDOWN_MODE_REBOOT = 1;
constexpr uint32_t SHUTDOWN_MODE_UPDATE = 2;

} // namespace

// ---- identity ----

static int do_version(console_file *out, const cmd_entry *, int, char **)
{
    uint8_t id[12] = {};
    // The system id is fetched before anything is printed, so a failure here ends the command with
    // an error and no partial listing.
    int rc = sys_access_get_system_id(id);
    if (rc != 0)
        return rc;
    // The twelve id bytes form six 16-bit words, low byte first: bytes 0x34 0x12 become 0x1234.
    uint16_t v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = static_cast<uint16_t>(id[2 * i] | (id[2 * i + 1] << 8));

    fprintf(out, "platform       : %s\n", FW_PLATFORM_NAME);
    fprintf(out, "device name    : %.32s\n", g_core_settings.device_name);
    // The second word selects the notation. Up to 9, the words are printed in decimal without
    // separators, so 1 2 3 4 5 6 gives 123456; above that they are printed in hex with colons, as
    // in 0a:1b:2c:3d:4e:5f.
    if (v[1] <= 9)
        fprintf(out, "system-id      : %u%u%u%u%u%u\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    else
        fprintf(out, "system-id      : %02x:%02x:%02x:%02x:%02x:%02x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    fprintf(out, "hw revision    : %" PRIx32 " \n", revision_fpga());

    // The loader version is optional: if it can't be read, its line is left out and the command
    // goes on. The 33rd byte stays zero to end a full 32-character text.
    char loader[33] = {};
    if (sys_access_get_loader_version(loader) == 0)
        fprintf(out, "loader version : %.32s (%" PRIu32 ")\n", loader, sys_access_get_reboot_counter());

    // With a readable OS version, that text also serves as the release id and the firmware version
    // gets a line of its own. Without it, FW_VERSION is printed as the release id and the other
    // two lines are missing.
    char os[33] = {};
    if (sys_access_rpoc_os_version(os) == 0) {
        fprintf(out, "os-version     : %.32s\n", os);
        fprintf(out, "fw-version     : %s\n", FW_VERSION);
        fprintf(out, "sw-release-id  : %.32s\n", os);
    } else {
        fprintf(out, "sw-release-id  : %s\n", FW_VERSION);
    }
    fprintf(out, "sw-release-date: %s\n", FW_RELEASE_DATE);
    fprintf(out, "sw-build-date  : %s\n", FW_BUILD_DATE);
    return 0;
}
LUMIVANT_CMD(version, 1, 1, 0, 0, do_version, nullptr, "- print software version\n");

// On the broadcast address every camera answers; waiting in proportion to
// its address (and the bus speed) puts the answers one after another.
static int do_identify(console_file *out, const cmd_entry *, int, char **)
{
    const uint32_t baud = g_core_settings.rs485_baud;
    // Integer division: 9600 baud gives a factor of 12, 115200 gives 1, and any faster rate gives
    // 0 and so no wait. The test for 0 avoids a division by zero.
    const uint32_t factor = baud == 0 ? 0 : 115200u / baud;
    // Ten milliseconds per address step at 115200 baud, more on slower buses. Address 5 at 9600
    // baud waits 5 * 12 * 10 = 600 ms; address 99 waits 11880 ms, slept as eleven full steps and
    // one of 880 ms.
    uint32_t wait_ms = g_core_settings.rs485_address * factor * 10u;
    while (wait_ms > 0) {
        const uint32_t step = wait_ms < IDENTIFY_STEP_MS ? wait_ms : IDENTIFY_STEP_MS;
        sys_access_system_delay_ms(step);
        sys_access_reset_watchdog();
        wait_ms -= step;
    }
    fprintf(out, "\nid: %s %" PRIu32 " %" PRIu32 " %u %.32s\n", FW_PLATFORM_NAME, g_core_settings.rs485_address,
            g_core_settings.rs485_bc_address, g_core_settings.bc_master, g_core_settings.device_name);
    return 0;
}
LUMIVANT_CMD(identify, 1, 1, CMD_FLAG_NO_NEWLINE, 0, do_identify, nullptr, "- print device identification\n");

// Quotes are part of the name as typed.
static int do_name(console_file *, const cmd_entry *, int argc, char **argv)
{
    // The name is assembled in a zeroed local buffer, so a name that turns out too long is refused
    // without touching the stored one.
    char name[core_settings::kNameSize] = {};
    size_t used = 0;
    for (int i = 1; i < argc; ++i) {
        const size_t len = strlen(argv[i]);
        // Every word after the first also costs one blank: "cam left" needs 3 + 1 + 4 = 8
        // characters. Runs of blanks between words are not kept, since only the split words arrive
        // here.
        const size_t extra = (i > 1 ? 1 : 0) + len;
        // One byte is held back so that the name always ends in a NUL. The check comes before the
        // blank and the word are written, which keeps both inside the buffer.
        if (used + extra > core_settings::kNameSize - 1)
            return -FW_EINVAL;
        if (i > 1)
            name[used++] = ' ';
        memcpy(name + used, argv[i], len);
        used += len;
    }
    // Copies the whole buffer, zeros included, so nothing of a longer previous name is left behind
    // a shorter one.
    memcpy(g_core_settings.device_name, name, sizeof name);
    return 0;
}
static int do_name_dump(console_file *out, const cmd_entry *)
{
    fprintf(out, "%.32s\n", g_core_settings.device_name);
    end_query(out);
    return 0;
}
// The two counts include the command word itself: at most 6 means five name words, at least 2
// means one.
LUMIVANT_CMD(name, 6, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_name, do_name_dump,
             "<name> - set device name, max 32 char and 5 words\n");

// ---- console behaviour ----

// Levels outside 0..4 are refused: a negative level would lock every
// command on every console (and, sent as a broadcast, on every camera).
static int do_debug(console_file *, const cmd_entry *, int, char **argv)
{
    int32_t level = 0;
    if (!cons_arg_s32(argv[1], 10, &level))
        return -FW_EINVAL;
    if (level < 0 || level > DEBUG_LEVEL_MAX)
        return -FW_EINVAL;
    // The level is kept twice, as the running value and as the setting; the query reports the
    // setting. Both must change together, and the range check above makes the narrowing to 8 bits
    // lossless.
    g_dbg_level = level;
    g_core_settings.debug_level = static_cast<uint8_t>(level);
    return 0;
}
static int do_debug_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_core_settings.debug_level);
}
LUMIVANT_CMD(debug, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_debug, do_debug_dump,
             "<level> - enable/disable debug mode\n");

static int do_prompt(console_file *, const cmd_entry *, int, char **argv)
{
    int32_t on = 0;
    if (!cons_arg_s32(argv[1], 10, &on))
        return -FW_EINVAL;
    // Any non-zero number, negative ones included, switches the prompt on. Only this one bit
    // changes; the other bits in flags keep their state.
    if (on != 0)
        g_core_settings.flags |= CORE_FLAG_PROMPT;
    else
        g_core_settings.flags &= ~CORE_FLAG_PROMPT;
    return 0;
}
static int do_prompt_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, (g_core_settings.flags & CORE_FLAG_PROMPT) ? 1 : 0);
}
LUMIVANT_CMD(prompt, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_prompt, do_prompt_dump,
             "<flag> - enable/disable prompt\n");

// ---- serial consoles ----

static int do_rs232_baud(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t speed = 0;
    if (!cons_arg_u32(argv[1], 10, &speed))
        return -FW_EINVAL;
    // The interface decides whether a speed is acceptable; there is no range check here. The
    // setting follows only after it took the speed, so the query does not report a rate that was
    // refused.
    const int rc = console_itf_set_speed(CONSOLE_RS232, speed);
    if (rc == 0)
        g_core_settings.rs232_baud = speed;
    return rc;
}
static int do_rs232_baud_dump(console_file *out, const cmd_entry *)
{
    return print_u32_query(out, g_core_settings.rs232_baud);
}
LUMIVANT_CMD(rs232_baud, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_rs232_baud,
             do_rs232_baud_dump, "<speed> - set RS232 baud-rate\n");

// Works like the RS232 setter. The stored rate matters beyond the query, because do_identify
// derives its answer delay from it.
static int do_rs485_baud(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t speed = 0;
    if (!cons_arg_u32(argv[1], 10, &speed))
        return -FW_EINVAL;
    const int rc = console_itf_set_speed(CONSOLE_RS485, speed);
    if (rc == 0)
        g_core_settings.rs485_baud = speed;
    return rc;
}
static int do_rs485_baud_dump(console_file *out, const cmd_entry *)
{
    return print_u32_query(out, g_core_settings.rs485_baud);
}
LUMIVANT_CMD(rs485_baud, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_rs485_baud,
             do_rs485_baud_dump, "<speed> - set RS485 baud rate\n");

static int do_rs485_addr(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t address = 0;
    if (!cons_arg_u32(argv[1], 10, &address))
        return -FW_EINVAL;
    // The own address may not equal the broadcast address. To exchange the two, one must first
    // move to a third value: with own 1 and broadcast 0, setting own to 0 directly is refused.
    if (address > RS485_MAX_ADDRESS || address == g_core_settings.rs485_bc_address)
        return -FW_EINVAL;
    const int rc = console_itf_set_address(CONSOLE_RS485, address);
    if (rc == 0)
        g_core_settings.rs485_address = address;
    return rc;
}
static int do_rs485_addr_dump(console_file *out, const cmd_entry *)
{
    return print_u32_query(out, g_core_settings.rs485_address);
}
LUMIVANT_CMD(rs485_addr, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_rs485_addr,
             do_rs485_addr_dump, "<address> - set RS485 address\n");

static int do_rs485_bc_addr(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t address = 0;
    if (!cons_arg_u32(argv[1], 10, &address))
        return -FW_EINVAL;
    // The mirror of the check in do_rs485_addr; both are needed, since either address can be the
    // one that changes last.
    if (address > RS485_MAX_ADDRESS || address == g_core_settings.rs485_address)
        return -FW_EINVAL;
    const int rc = console_itf_set_broadcast_address(CONSOLE_RS485, address);
    if (rc == 0)
        g_core_settings.rs485_bc_address = address;
    return rc;
}
static int do_rs485_bc_addr_dump(console_file *out, const cmd_entry *)
{
    return print_u32_query(out, g_core_settings.rs485_bc_address);
}
LUMIVANT_CMD(rs485_bc_addr, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_rs485_bc_addr,
             do_rs485_bc_addr_dump, "<address> - set RS485 broadcast address\n");

// Sent as a broadcast, one line makes exactly one camera the master: the
// one whose own address was named.
static int do_rs485_bc_master(console_file *, const cmd_entry *, int, char **argv)
{
    int32_t address = 0;
    if (!cons_arg_s32(argv[1], 10, &address))
        return -FW_EINVAL;
    if (address > static_cast<int32_t>(RS485_MAX_ADDRESS))
        return -FW_EINVAL;
    // Any address other than the camera's own clears the flag, so a former master steps down when
    // another is named. With own address 7, "7" stores 1 and "8" stores 0. The argument is signed
    // so that a negative value can be used to name no camera at all; the test for >= 0 keeps it
    // from being compared as a huge unsigned number.
    g_core_settings.bc_master =
        address >= 0 && static_cast<uint32_t>(address) == g_core_settings.rs485_address ? 1 : 0;
    return 0;
}
// Reports the flag 0 or 1, not the address that was typed, so the reply can't be sent back as an
// argument with the same meaning.
static int do_rs485_bc_master_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_core_settings.bc_master);
}
LUMIVANT_CMD(rs485_bc_master, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0,
             do_rs485_bc_master, do_rs485_bc_master_dump,
             "<address> - set address of the rs485 broadcast master camera\n");

static int do_rs485_term(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t flag = 0;
    if (!cons_arg_u32(argv[1], 10, &flag))
        return -FW_EINVAL;
    // Checked at full width before the cast to 8 bits, so a value such as 256 is refused rather
    // than turned into 0.
    if (flag > 1)
        return -FW_EINVAL;
    const int rc = console_itf_set_termination(CONSOLE_RS485, static_cast<uint8_t>(flag));
    if (rc == 0)
        g_core_settings.rs485_termination = static_cast<uint8_t>(flag);
    return rc;
}
static int do_rs485_term_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_core_settings.rs485_termination);
}
LUMIVANT_CMD(rs485_term, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_rs485_term,
             do_rs485_term_dump, "<flag> - enable or disable RS485 termination\n");

// ---- power and boot control: Linux acts after the reply ----

static int do_reboot(console_file *, const cmd_entry *, int, char **)
{
    return sys_access_system_shutdown(SHUTDOWN_MODE_REBOOT);
}
LUMIVANT_CMD(reboot, 1, 1, 0, 0, do_reboot, nullptr, "- reboot the system\n");

// Unlike reboot, this waits briefly before it hands over the request.
static int do_shutdown(console_file *, const cmd_entry *, int, char **)
{
    sys_access_system_delay_ms(SHUTDOWN_DELAY_MS);
    return sys_access_system_shutdown(SHUTDOWN_MODE_POWEROFF);
}
LUMIVANT_CMD(shutdown, 1, 1, 0, 0, do_shutdown, nullptr, "- shutdown the system\n");

// The instructions are written before the request, because the console is of no use once the
// system goes down. If the request fails, the text has already been sent and the error code
// follows it.
static int do_fw_update(console_file *out, const cmd_entry *, int, char **)
{
    fputs("The system will reboot into the update mode.\n"
          "Reboot will take ~30s, afterwards the update server\n"
          "can be reached on IP ",
          out);
    fputs(LUMIVANT_UPDATE_SERVER, out);
    fputs("\nIMPORTANT: You have to perform an update to leave the\n"
          "update mode.\n"
          "IMPORTANT: Power must stay stable during update.\n",
          out);
    return sys_access_system_shutdown(SHUTDOWN_MODE_UPDATE);
}
LUMIVANT_CMD(fw_update, 1, 1, 0, 0, do_fw_update, nullptr, "- sets system to update mode\n");

static int do_switch_mode(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t image_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &image_arg))
        return -FW_EINVAL;
    const uint16_t image = static_cast<uint16_t>(image_arg);
    // Mode 0 succeeds without doing anything. It is also what the query reports, so feeding a
    // queried value back does not cause a reboot.
    if (image == 0)
        return 0;
    return sys_access_switch_appimage(image);
}
// The reply is the constant 0, not the number of the running image.
static int do_switch_mode_dump(console_file *out, const cmd_entry *)
{
    fputs("0\n", out);
    end_query(out);
    return 0;
}
LUMIVANT_CMD(switch_mode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_switch_mode, do_switch_mode_dump,
             "<id> - ID of the mode to switch to (causes reboot!)\n");

// ---- memory devices (none is registered in this system) ----

static int do_mem_info(console_file *out, const cmd_entry *, int, char **)
{
    for (uint32_t id = 0; id < MEM_DEVICES; ++id) {
        if (!mem_access_available(id))
            continue;
        char name[MEM_NAME_LEN + 1] = {};
        uint32_t size = 0, page = 0, sector = 0;
        // All four values are collected before the first line is printed, so a device is listed
        // completely or not at all. The first failing call ends the command, and devices listed
        // before it stay on the console.
        int rc = mem_access_get_name(id, name);
        if (rc == 0)
            rc = mem_get_size(id, &size);
        if (rc == 0)
            rc = mem_get_page_size(id, &page);
        if (rc == 0)
            rc = mem_get_sector_size(id, &sector);
        if (rc != 0)
            return rc;
        fprintf(out, "mem-device %s\n", name);
        fprintf(out, "- dev-id     : %" PRIu32 "\n", id);
        fprintf(out, "- size       : %" PRIu32 "\n", size);
        fprintf(out, "- page-size  : %" PRIu32 "\n", page);
        fprintf(out, "- sector-size: %" PRIu32 "\n", sector);
    }
    return 0;
}
LUMIVANT_CMD(mem_info, 1, 1, CMD_FLAG_HIDDEN, 1, do_mem_info, nullptr,
             "- print an info-list of available memory devices\n");

namespace {

// Puts the first byte in the top position, so the hex digits read in memory order: bytes 12 34 56
// 78 print as 0x12345678. Working bytewise, it needs no alignment of the pointer.
uint32_t word_msb_first(const uint8_t *b)
{
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// Reads one block into the caller's transfer buffer and prints it as lines of four words. The
// buffer stays the caller's, so every early return here is covered by the single release in
// do_mem_dump.
int dump_range(console_file *out, uint32_t id, uint32_t address, uint32_t size, uint8_t *buffer,
               uint32_t capacity)
{
    uint32_t header = 0;
    int rc = mem_get_mtb_header_size(id, &header);
    if (rc != 0)
        return rc;
    // Rounds up to whole 16-byte lines: 20 becomes 32, and 0 stays 0 and prints no lines. The sum
    // is done in 64 bits because a size near the 32-bit limit would otherwise wrap to a small
    // number and pass the capacity check.
    const uint64_t rounded = (static_cast<uint64_t>(size) + 15u) & ~static_cast<uint64_t>(15u);
    if (header + rounded > capacity)
        return -FW_ENOMEM;
    // The start of the buffer is left to the device's transfer header; the data is placed behind
    // it, which is why the header counts towards the capacity.
    uint8_t *data = buffer + header;
    rc = mem_access_read(id, address, data, static_cast<uint32_t>(rounded));
    // Only negative results count as failure here, in contrast to the other memory calls, where
    // any non-zero value does.
    if (rc < 0)
        return rc;
    for (uint32_t at = 0; at < rounded; at += 16) {
        fprintf(out, "0x%" PRIx32 ": 0x%" PRIx32 " 0x%" PRIx32 " 0x%" PRIx32 " 0x%" PRIx32 "\n", address + at,
                word_msb_first(data + at), word_msb_first(data + at + 4), word_msb_first(data + at + 8),
                word_msb_first(data + at + 12));
    }
    return 0;
}

} // namespace

static int do_mem_dump(console_file *out, const cmd_entry *, int, char **argv)
{
    uint32_t id_arg = 0;
    uint32_t address = 0;
    uint32_t size = 0;
    // These numbers are parsed with base 0, not the base 10 that the other commands pass.
    if (!cons_arg_u32(argv[1], 0, &id_arg) || !cons_arg_u32(argv[2], 0, &address) ||
        !cons_arg_u32(argv[3], 0, &size))
        return -FW_EINVAL;
    const uint8_t id = static_cast<uint8_t>(id_arg);
    if (!mem_access_available(id)) {
        fputs("mem-device not available\n", out);
        return -FW_ENODEV;
    }
    void *buffer = nullptr;
    uint32_t capacity = 0;
    int rc = mem_alloc_mtb(id, &buffer, &capacity);
    if (rc != 0)
        return rc;
    rc = dump_range(out, id, address, size, static_cast<uint8_t *>(buffer), capacity);
    // Runs whether the dump succeeded or not, so the buffer goes back on every path after a
    // successful allocation; rc still carries the result of the dump.
    mem_release_mtb(id, buffer);
    return rc;
}
LUMIVANT_CMD(mem_dump, 4, 4, CMD_FLAG_HIDDEN, 1, do_mem_dump, nullptr,
             "<dev-id> <address> <size> - dump memory\n");

// ---- calibration ----

static int do_calibration_profile(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t id = 0;
    if (!cons_arg_u32(argv[1], 10, &id))
        return -FW_EINVAL;
    const int count = isi_access_get_num_calibration_profiles(0);
    // A negative count is an error code and must be returned before the cast below, which would
    // turn it into a huge limit that lets every id through.
    if (count < 0)
        return count;
    // Ids start at 0, so a count of 3 allows 0 to 2, and a count of 0 allows none.
    if (id >= static_cast<uint32_t>(count))
        return -FW_EINVAL;
    // Choosing the profile already in use changes nothing, so the color profile is not applied
    // again either.
    if (id == g_core_settings.calibration_profile)
        return 0;
    g_core_settings.calibration_profile = static_cast<uint8_t>(id);
    const int profile = isi_access_get_default_profile_id(0);
    if (profile < 0)
        return profile;
    // The same default profile is applied to index 0 and then to index 1; a failure on the first
    // skips the second.
    int rc = apply_color_profile(0, profile);
    if (rc == 0)
        rc = apply_color_profile(1, profile);
    return rc;
}
static int do_calibration_profile_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_core_settings.calibration_profile);
}
LUMIVANT_CMD(calibration_profile, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0,
             do_calibration_profile, do_calibration_profile_dump,
             "<id> - select which calibration profiles are used, resets wb_preset to default\n");

// ---- network address, kept by Linux ----

namespace {

// Length of the longest dotted address, 255.255.255.255. It also bounds every token copied into
// the text buffer of do_ipv4_addr.
constexpr size_t IPV4_TOKEN_MAX = 15;

// Four groups of one to three decimal digits, each at most 255.
bool is_dotted_quad(const char *s)
{
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*s != '.')
                return false;
            ++s;
        }
        int digits = 0;
        uint32_t value = 0;
        while (*s >= '0' && *s <= '9') {
            // Stopping at the fourth digit keeps value at 999 or less, so it can't overflow.
            // Leading zeros are accepted as long as the group has three digits at most, as in 010.
            if (++digits > 3)
                return false;
            value = value * 10u + static_cast<uint32_t>(*s - '0');
            ++s;
        }
        if (digits == 0 || value > 255)
            return false;
    }
    return *s == '\0';
}

} // namespace

static int do_ipv4_addr(console_file *, const cmd_entry *, int argc, char **argv)
{
    // The registration allows 2 to 5 words, but only two forms exist: mode 0 alone, or mode 1 with
    // address, prefix length and gateway.
    if (argc != 2 && argc != 5)
        return -FW_EINVAL;
    // Covers the command word as well, because it is copied too. Five tokens of 15 characters and
    // four blanks make 79, which fits the 80 bytes of the buffer below.
    for (int i = 0; i < argc; ++i)
        if (strlen(argv[i]) > IPV4_TOKEN_MAX)
            return -FW_EINVAL;
    if (argc == 2) {
        if (strcmp(argv[1], "0") != 0)
            return -FW_EINVAL;
    } else {
        uint32_t prefix = 0;
        if (strcmp(argv[1], "1") != 0 || !is_dotted_quad(argv[2]) || !cons_parse_u32(argv[3], 10, &prefix) ||
            prefix > 32 || !is_dotted_quad(argv[4]))
            return -FW_EINVAL;
    }
    // The tokens as typed, joined by single blanks, without a NUL.
    char text[5 * (IPV4_TOKEN_MAX + 1)];
    size_t used = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            text[used++] = ' ';
        const size_t len = strlen(argv[i]);
        memcpy(text + used, argv[i], len);
        used += len;
    }
    return sys_access_rproc_set_ipv4_addr(text, static_cast<uint32_t>(used));
}
static int do_ipv4_addr_dump(console_file *out, const cmd_entry *)
{
    char text[81] = {};
    const int rc = sys_access_rproc_get_ipv4_addr(text);
    // The address is fetched at the time of the query and not taken from the settings, so this
    // dump can fail; it then prints the error itself and skips the usual end of a query reply.
    if (rc != 0) {
        print_command_errmsg(out, nullptr, rc);
        return rc;
    }
    fputs(text, out);
    fputs("\n", out);
    end_query(out);
    return 0;
}
LUMIVANT_CMD(ipv4, 5, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_ipv4_addr, do_ipv4_addr_dump,
             "<mode> - 0==dhcp / 1==static\n"
             "[<addr> <CIDR> <gateway>] - static only, e.g. 192.168.1.10 24 192.168.1.1\n");

// ---- auto save ----

static int do_auto_save(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t flag_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &flag_arg))
        return -FW_EINVAL;
    const uint8_t flag = static_cast<uint8_t>(flag_arg);
    if (flag > 1)
        return -FW_EINVAL;
    // Only records the choice; nothing is saved by this command itself.
    g_core_settings.auto_save = flag;
    return 0;
}
static int do_auto_save_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_core_settings.auto_save);
}
LUMIVANT_CMD(auto_save, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_auto_save,
             do_auto_save_dump, "<flag> - set auto-save mode\n");
