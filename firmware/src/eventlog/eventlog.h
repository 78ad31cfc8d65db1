#pragma once
// The event log: a RAM journal of nanopb-encoded event.Event records, each
// framed by a 2-byte big-endian length, kept from the start of main on.
// Records come from the main loop and from interrupt handlers; `evt` prints
// the figures, dumps the bytes for an off-line decoder, clears the log and
// sets the units' levels.

#include <cstdint>

#include <pb_encode.h>

#include "event.pb.h"

struct console_file;

// A smaller number is more severe. A unit records level L only when its own
// level is at least L; the emitter checks that before building the record.
constexpr uint8_t EVENT_LEVEL_ERR = 10;
constexpr uint8_t EVENT_LEVEL_WRN = 20;
constexpr uint8_t EVENT_LEVEL_INF = 30;
constexpr uint8_t EVENT_LEVEL_DBG = 40;

// Fixed numbers of the emitting sites, carried in event.Event.line so the
// off-line decoder can tell them apart.
constexpr uint32_t EVENT_LINE_CLEARED = 57;
constexpr uint32_t EVENT_LINE_SYSINFO = 65;
constexpr uint32_t EVENT_LINE_RUN_CMD = 130;
constexpr uint32_t EVENT_LINE_LEVEL_CHANGED = 158;
constexpr uint32_t EVENT_LINE_FULL = 289;
constexpr uint32_t EVENT_LINE_B4_SEND = 1329;
constexpr uint32_t EVENT_LINE_B4_RECV = 1360;

// Below the capacity, room only the event.Full record may use.
constexpr uint32_t EVENT_LOG_RESERVE = 64;
// Unit of event.Event.timestamp.
constexpr uint32_t EVENT_TICKS_PER_SECOND = 1000000;

struct event_log {
    uint8_t *data;
    uint32_t capacity;
    uint32_t used;       // length prefixes included
    uint32_t entries;
    uint8_t full;        // an ordinary record found no room; only a clear ends it
    const char *error;   // first encoding error since the last clear, or null
    volatile uint32_t lock;
};
extern event_log the_event_log;

extern uint8_t event_unit_level_event;
extern uint8_t event_unit_level_main;
extern uint8_t event_unit_level_b4_lens_driver;

struct event_unit {
    const char *name;
    uint8_t *level;
};
constexpr unsigned EVENT_UNIT_COUNT = 3;
extern const event_unit g_event_units[EVENT_UNIT_COUNT];

// Argument of event_encode_bytes.
struct event_bytes {
    const uint8_t *data;
    uint32_t length;
};

// Takes the storage, then clears (by program). First thing in main.
void event_log_init(uint8_t *storage, uint32_t capacity);
// Empties the log, then records event.Cleared and event.Sysinfo when unit
// "event" is at INF or more.
void event_log_clear(bool by_user);
// Appends one record; from the main loop or an interrupt handler. The record
// and what its callbacks point to need only live until it returns.
void event_encode(const event_Event *record);

// nanopb encode callbacks: the argument is a NUL-terminated text, or an
// event_bytes.
bool event_encode_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);
bool event_encode_bytes(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);

// Sets a unit's level by exact name and returns the previous one (0 and no
// change for an unknown name). Records event.LevelChanged when unit "event"
// is then at INF or more.
uint8_t event_unit_level_set(const char *unit, uint8_t level, bool by_user);
uint8_t event_unit_level_set_by_prog(const char *unit, uint8_t level);
// "ERR", "WRN", "INF", "DBG", or "???".
const char *event_level_name(uint8_t level);

// A RunCmd record of the text as given.
void event_log_main_run_cmd(uint32_t console, const char *line);
// The main loop's record of one console line, logged before the line runs.
// Only lines whose command word resolves to a row without the service
// password keep their text; a password row's line keeps its word and " ***",
// any other line is logged as "***". In what is kept, every token that is
// the password becomes "***", whatever the command word.
void event_log_console_line(uint32_t console, const char *line);

void event_log_stats(console_file *out);
void event_log_dump(console_file *out);
