#pragma once
// Stand-ins for the modules the console spine calls before those modules
// exist: the core settings record, chain selection, the event log, the board
// and product bring-up, and the link to Linux. Each keeps the real name,
// signature and documented default so that its module replaces it by
// deleting the stand-in here.

#include <cstddef>
#include <cstdint>

#include "link/rproc_facade.h"

// ---- settings: the core record (72 bytes, little endian) ----
struct core_settings {
    uint32_t magic_begin;
    uint32_t flags;          // bit 7: prompt after every line
    uint32_t version;
    uint32_t rs232_baud;
    uint32_t rs485_baud;
    uint32_t rs485_address;
    uint32_t rs485_bc_address;
    uint8_t bc_master;       // 1: this camera answers broadcast lines
    uint8_t rs485_termination;
    uint8_t calibration_profile;
    uint8_t debug_level;     // stored console debug level
    uint8_t quote_char;      // quote character of the tokenizer
    uint8_t auto_save;
    char device_name[33];
    uint8_t reserved;
    uint32_t magic_end;
};
static_assert(sizeof(core_settings) == 72, "core settings record is 72 bytes");
static_assert(offsetof(core_settings, bc_master) == 28, "broadcast master at 28");
static_assert(offsetof(core_settings, quote_char) == 32, "quote character at 32");
static_assert(offsetof(core_settings, device_name) == 34, "device name at 34");

constexpr uint32_t SETTINGS_MAGIC_BEGIN = 0x55aaaa55u;
constexpr uint32_t SETTINGS_MAGIC_END = 0x66bbbb66u;
constexpr uint32_t SETTINGS_VERSION = 44;
constexpr uint32_t CORE_FLAG_PROMPT = 0x80;

extern core_settings g_core_settings;
void core_settings_defaults(core_settings *s);

// ---- settings / chains: which chain the chain commands act on ----
extern uint32_t g_chain_index;
bool settings_chains_linked();
void settings_set_chains_linked(bool linked); // tests, until the system record exists

// ---- event log ----
constexpr uint8_t EVENT_LEVEL_INF = 30;
extern uint8_t event_unit_level_main;
int event_log_init(uint8_t *storage, uint32_t capacity);
void event_log_main_run_cmd(uint32_t console, const char *line);

// ---- board, product ----
using heartbeat_func_t = int (*)();
int product_init(heartbeat_func_t *heartbeat);
