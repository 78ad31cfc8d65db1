// Every row of the core, settings, system and recorder commands: argument
// counts, flags, level and the exact help text an operator reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_rows.h"
#include "console/command.h"

namespace {

// Keeps a separate written-out copy of the rows for these commands and compares it with the table
// the linker collected. The data sits in one constant array, and a single test passes it to
// expect_rows, which looks up each row by its exact name, requires it to be there once and
// compares every column. Changing the arguments, flags, level or help of one of these commands
// therefore means changing its row here as well. The comparison runs from this list to the table
// only, so a command without a row here goes unnoticed by this test.
constexpr uint16_t H = CMD_FLAG_HIDDEN;
// In the list below, the rows with this flag are exactly those whose has_dump column is true. Keep
// the two in step when adding a row.
constexpr uint16_t Q = CMD_FLAG_QUERY;
// Appears below only together with Q, and every row with Q has it.
constexpr uint16_t N = CMD_FLAG_QUERY_NAME;
// Marks a subset of the rows that can be queried: rs232_baud and play_mode carry it, while prompt,
// ipv4 and volatile can be queried without it.
constexpr uint16_t S = CMD_FLAG_SETTING;
// Only identify uses this one here.
constexpr uint16_t NL = CMD_FLAG_NO_NEWLINE;

using row = command_row;

// Adjacent literals are joined with nothing in between, so the space at the end of the first piece
// is part of the text. The whole string is compared exactly, including the quotes and the closing
// "\r\n".
const char kSelftestHelp[] = "- perform selftest (sub commands: s|start, d|dump, d|dump xml), will return \"in progress\" "
                             "when not ready to dump\r\n";
// Joined in the same way: the space after the comma separates the two halves of the sentence.
const char kSsdtestHelp[] = "- perform selftest of the storage system, takes ~2min (sub commands: s|start, d|dump), "
                            "will return \"in progress\" when not ready to dump\r\n";

// The columns are name, max_argc, min_argc, flags, level, has_handler, has_dump and help; note
// that the maximum comes before the minimum. Both counts include the command name: play with 4 and
// 2 takes one to three values, and invtry_write with 9 and 9 takes exactly eight. ticks is the one
// row without a handler, having only the query form. Level 1 is found on mem_info, mem_dump, fpgar
// and fpgaw, which are hidden as well. Line endings differ between rows, "\n" or "\r\n", and must
// match the command's own text.
const row rows[] = {
    // core
    {"version", 1, 1, 0, 0, true, false, "- print software version\n"},
    {"identify", 1, 1, NL, 0, true, false, "- print device identification\n"},
    {"name", 6, 2, H | Q | N, 0, true, true, "<name> - set device name, max 32 char and 5 words\n"},
    {"debug", 2, 2, H | Q | N, 0, true, true, "<level> - enable/disable debug mode\n"},
    {"prompt", 2, 2, Q | N, 0, true, true, "<flag> - enable/disable prompt\n"},
    {"rs232_baud", 2, 2, Q | N | S, 0, true, true, "<speed> - set RS232 baud-rate\n"},
    {"rs485_baud", 2, 2, Q | N | S, 0, true, true, "<speed> - set RS485 baud rate\n"},
    {"rs485_addr", 2, 2, Q | N | S, 0, true, true, "<address> - set RS485 address\n"},
    {"rs485_bc_addr", 2, 2, Q | N | S, 0, true, true, "<address> - set RS485 broadcast address\n"},
    {"rs485_bc_master", 2, 2, Q | N | S, 0, true, true,
     "<address> - set address of the rs485 broadcast master camera\n"},
    {"rs485_term", 2, 2, Q | N | S, 0, true, true, "<flag> - enable or disable RS485 termination\n"},
    {"reboot", 1, 1, 0, 0, true, false, "- reboot the system\n"},
    {"shutdown", 1, 1, 0, 0, true, false, "- shutdown the system\n"},
    {"fw_update", 1, 1, 0, 0, true, false, "- sets system to update mode\n"},
    {"switch_mode", 2, 2, Q | N, 0, true, true, "<id> - ID of the mode to switch to (causes reboot!)\n"},
    {"mem_info", 1, 1, H, 1, true, false, "- print an info-list of available memory devices\n"},
    {"mem_dump", 4, 4, H, 1, true, false, "<dev-id> <address> <size> - dump memory\n"},
    {"calibration_profile", 2, 2, Q | N | S, 0, true, true,
     "<id> - select which calibration profiles are used, resets wb_preset to default\n"},
    {"ipv4", 5, 2, Q | N, 0, true, true,
     "<mode> - 0==dhcp / 1==static\n[<addr> <CIDR> <gateway>] - static only, e.g. 192.168.1.10 24 192.168.1.1\n"},
    {"auto_save", 2, 2, H | Q | N, 0, true, true, "<flag> - set auto-save mode\n"},
    // settings
    {"load_settings", 1, 1, 0, 0, true, false, "- load system settings\n"},
    {"save_settings", 1, 1, 0, 0, true, false, "- save system settings\n"},
    {"reset_settings", 1, 1, 0, 0, true, false, "- reset system settings\n"},
    {"copy_settings", 1, 1, 0, 0, true, false, "- copy settings from LIVE to PLAY chain\n"},
    {"link_settings", 2, 2, Q | N | S, 0, true, true, "<flag> - if set, link settings of live and playback chain\n"},
    {"factory_reset", 3, 2, H, 0, true, false, "- reset system settings to factory defaults (sub commands: dpcc\n"},
    {"userfuse_r", 2, 1, H, 0, true, false, "- read user fuse\n"},
    {"userfuse_w", 4, 4, H, 0, true, false, "- write user fuse\n"},
    // system
    {"temp", 2, 2, 0, 0, true, false, "<sensor id> - list temperatures\n"},
    {"max_temp", 1, 1, 0, 0, true, false, "- show maximum logged cpu temperature\n"},
    {"max_temp_reset", 1, 1, 0, 0, true, false, "- reset maximum logged temperature\n"},
    {"over_temp_count", 1, 1, 0, 0, true, false, "- show how often over temp was detected\n"},
    {"runtime", 1, 1, H, 0, true, false, "- print runtime in [s]\n"},
    {"ticks", 2, 2, H | Q | N, 0, false, true, "- print system ticks\n"},
    {"volatile", 2, 2, Q | N, 0, true, true, "<value> - set volatile register, will be reset to 0 with each boot\n"},
    {"fpgar", 2, 2, H, 1, true, false, "<start_address> - read a unsigned 32-bit value from fpga register\n"},
    {"fpgaw", 3, 3, H, 1, true, false, "<start_address> <value> - write a unsigned 32-bit value to fpga register\n"},
    // recorder and service
    {"rec", 2, 2, Q | N, 0, true, true, "<buffer_id> - start recording into buffer with given ID\r\n"},
    {"rec_mode", 2, 2, Q | N | S, 0, true, true, "<mode> - select 'loop' (0) or 'once' (1)\r\n"},
    {"rec_stop", 1, 1, 0, 0, true, false, "- stop recording\r\n"},
    {"play", 4, 2, Q | N, 0, true, true,
     "<buffer_id> <speed> <frame> - start playback of buffer with optional speed at optional frame index\r\n"},
    {"play_mode", 2, 2, Q | N | S, 0, true, true, "<mode> - select 'loop' (0) or 'once' (1)\r\n"},
    {"pause", 1, 1, 0, 0, true, false, "- pause video playback (still frame)\r\n"},
    {"stop", 2, 1, 0, 0, true, false, "- stop current or given playback buffer ('stop 0' stops all buffers)\n"},
    {"stop_mode", 2, 2, Q | N | S, 0, true, true,
     "<mode> - show black (0) or live output (1) when playback is stopped\r\n"},
    {"seek", 4, 3, 0, 0, true, false,
     "<mode> <pos> <ret_pos>- jump to relative (mode 0) or absolute (mode 1) position\r\n"},
    {"pos", 2, 1, 0, 0, true, false, "- get current position (frame number) in given or playback buffer\r\n"},
    {"mark_in", 3, 1, 0, 0, true, false,
     "<pos> - mark given position or current frame as playout start for given or current play buffer\r\n"},
    {"mark_out", 3, 1, 0, 0, true, false,
     "<pos> - mark given position or current frame as playout end for given or current play buffer\r\n"},
    {"mark_pos", 2, 1, 0, 0, true, false,
     "- get current position (frame number) in given or current playback buffer\r\n"},
    {"count", 2, 2, Q | N | S, 0, true, true, "<num> - set number of recording buffers\r\n"},
    {"free", 2, 1, 0, 0, true, false, "<buffer_id> - free buffer with given ID\r\n"},
    {"status", 2, 1, 0, 0, true, false,
     "<buffer_id> - get status of buffer with given ID, or all IDs if none or 0 given\r\n"},
    {"selftest", 3, 2, 0, 0, true, false, kSelftestHelp},
    {"ssdtest", 2, 2, 0, 0, true, false, kSsdtestHelp},
    {"health", 1, 1, 0, 0, true, false,
     "- get health status, temperature and remaining lifetime of the storage system\r\n"},
    {"syserr", 1, 1, H, 0, true, false, "- get system errors from persistent store\r\n"},
    {"syserr_clear", 1, 1, H, 0, true, false, "- clear system errors (persistent)\r\n"},
    {"log_persistent", 2, 1, H, 0, true, false,
     "- store logs to persistent data partition, returns current state if called without parameter\r\n"},
    {"copy_log", 1, 1, H, 0, true, false, "- copy logs from persistent data partition to sdcard\r\n"},
    {"wdoff", 2, 2, H, 0, true, false, "- disable/enable application watchdog\r\n"},
    {"invtry_read", 1, 1, H, 0, true, false, "- print inventory content\n"},
    {"invtry_write", 9, 9, H, 0, true, false,
     "<prod_type> <hw_rev_major> <hw_rev_minor> <hw_rev_patch> <serial> <prod_date> <prod_site_id> 'product name' "
     "- write inventory content\n"},
    {"invtry_erase", 2, 2, H, 0, true, false, "<passwd> - erase inventory content\n"},
};

// The order of the rows does not matter, since each one is looked up by name and not by its
// position in the linked table.
TEST(CommandRows, EveryRowAsTheOperatorSeesIt)
{
    // The two pointers select the command_row overload, which takes has_handler and has_dump as
    // written instead of deriving them from the flags; ticks needs this because its handler is
    // absent. A wrong column is reported and the walk goes on, but a missing row ends it, so rows
    // further down are not compared until that one is found.
    expect_rows(std::begin(rows), std::end(rows));
}

} // namespace
