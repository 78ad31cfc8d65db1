/*
 * Keeps an append-only journal of encoded records in storage handed over at start. Emitters build
 * a record on the stack and pass it to event_encode, which encodes it in place under the lock and
 * then advances the fill level. The first ordinary record that finds no room closes the log to
 * others until a clear, and a final record in the reserve marks the spot. Stats and dump work from
 * figures copied under the same lock. The lock is not reentrant, so functions release it before
 * they emit records of their own.
 */
#include "eventlog/eventlog.h"

#include <cinttypes>
#include <cstring>

#include "board/sys_access.h"
#include "commands/build_info.h"
#include "console/output.h"
#include "platform.h"

// Zero-initialized: until event_log_init hands over storage, data is null and event_encode drops
// every record.
event_log the_event_log;

uint8_t event_unit_level_event = EVENT_LEVEL_INF;
uint8_t event_unit_level_main = EVENT_LEVEL_INF;
uint8_t event_unit_level_b4_lens_driver = EVENT_LEVEL_INF;

const event_unit g_event_units[EVENT_UNIT_COUNT] = {
    {"event", &event_unit_level_event},
    {"main", &event_unit_level_main},
    {"b4_lens_driver", &event_unit_level_b4_lens_driver},
};

namespace {

// Records longer than this cannot be framed by the 2-byte length.
constexpr uint32_t FRAME_LIMIT = 65536;
constexpr size_t UNIT_NAME_COMPARE = 80;

// Interrupt handlers append too: interrupts stay off for the whole
// encoding, and the exchange keeps the word honest should another core or a
// stray path ever share it.
uint32_t lock_log()
{
    // Interrupts go off before the word is taken; otherwise a handler could interrupt the holder
    // on the same core and spin forever.
    uint32_t irq = plat_irq_save();
    while (plat_atomic_xchg(&the_event_log.lock, 1) != 0) {
    }
    plat_memory_barrier();
    return irq;
}

void unlock_log(uint32_t irq)
{
    plat_memory_barrier();
    plat_atomic_xchg(&the_event_log.lock, 0);
    // Restored last, because a pending handler may run at once and want the word.
    plat_irq_restore(irq);
}

// Call with the lock held. Only the pointer is kept, so the text must outlive the log's next
// clear.
void keep_first_error(const char *text)
{
    if (the_event_log.error == nullptr)
        the_event_log.error = text;
}

event_Event new_record(uint8_t level, uint32_t line, pb_size_t unit)
{
    event_Event r;
    // Leaves callbacks that nobody sets null, which nanopb skips.
    memset(&r, 0, sizeof r);
    r.level = level;
    // Taken before event_encode locks the log, so a record from an interrupt in between is stored
    // first although its time is later.
    r.timestamp = sys_access_runtime_us();
    r.line = line;
    r.which_unit = unit;
    return r;
}

void log_full()
{
    event_Event r = new_record(EVENT_LEVEL_ERR, EVENT_LINE_FULL, event_Event_event_tag);
    r.unit.event.which_event = event_Unit_full_tag;
    event_encode(&r);
}

void log_cleared(bool by_user)
{
    event_Event r = new_record(EVENT_LEVEL_INF, EVENT_LINE_CLEARED, event_Event_event_tag);
    r.unit.event.which_event = event_Unit_cleared_tag;
    r.unit.event.event.cleared.by_user = by_user;
    r.unit.event.event.cleared.ticks_per_second = EVENT_TICKS_PER_SECOND;
    event_encode(&r);
}

void log_sysinfo()
{
    event_Event r = new_record(EVENT_LEVEL_INF, EVENT_LINE_SYSINFO, event_Event_event_tag);
    r.unit.event.which_event = event_Unit_sysinfo_tag;
    event_Sysinfo &s = r.unit.event.event.sysinfo;
    s.platform.funcs.encode = event_encode_string;
    // The cast only satisfies the callback's void pointer; event_encode_string just reads the
    // text.
    s.platform.arg = const_cast<char *>(FW_PLATFORM_NAME);
    s.version.funcs.encode = event_encode_string;
    s.version.arg = const_cast<char *>(FW_VERSION);
    s.release_date.funcs.encode = event_encode_string;
    s.release_date.arg = const_cast<char *>(FW_RELEASE_DATE);
    event_encode(&r);
}

constexpr unsigned DUMP_BYTES_PER_LINE = 32;

struct log_snapshot {
    const uint8_t *data;
    uint32_t capacity;
    uint32_t used;
    uint32_t entries;
    uint8_t full;
    const char *error;
};

// Printing takes long and runs with interrupts on: the figures are copied
// under the lock and printed after it; records appended meanwhile lie past
// the copied `used`.
log_snapshot snapshot()
{
    uint32_t irq = lock_log();
    log_snapshot s{the_event_log.data, the_event_log.capacity, the_event_log.used,
                   the_event_log.entries, the_event_log.full, the_event_log.error};
    unlock_log(irq);
    return s;
}

} // namespace

void event_log_init(uint8_t *storage, uint32_t capacity)
{
    uint32_t irq = lock_log();
    the_event_log.data = storage;
    the_event_log.capacity = storage ? capacity : 0;
    unlock_log(irq);
    event_log_clear(false);
}

void event_log_clear(bool by_user)
{
    uint32_t irq = lock_log();
    // The old bytes stay in the storage; later records overwrite them from the start.
    the_event_log.used = 0;
    the_event_log.entries = 0;
    the_event_log.full = 0;
    the_event_log.error = nullptr;
    unlock_log(irq);
    if (event_unit_level_event >= EVENT_LEVEL_INF)
        log_cleared(by_user);
    if (event_unit_level_event >= EVENT_LEVEL_INF)
        log_sysinfo();
}

void event_encode(const event_Event *record)
{
    if (record == nullptr)
        return;
    // The inner tag is meaningful only when the "event" member of the union is selected, hence the
    // order of the two tests.
    const bool full_record = record->which_unit == event_Event_event_tag &&
                             record->unit.event.which_event == event_Unit_full_tag;

    uint32_t irq = lock_log();
    event_log &log = the_event_log;
    // Once full, even a record small enough to fit is dropped, so what is stored ends at one known
    // point instead of having gaps.
    if (log.data == nullptr || (log.full && !full_record)) {
        unlock_log(irq);
        return;
    }
    // The record goes straight into the storage behind its length prefix.
    const uint32_t start = log.used + 2 <= log.capacity ? log.used + 2 : log.capacity;
    // With capacity 1024 and used 900, start is 902 and room 122: an ordinary record may take 58
    // bytes, the full record all 122. Clamping start to the capacity keeps this subtraction from
    // wrapping.
    uint32_t room = log.capacity - start;
    if (!full_record)
        room = room > EVENT_LOG_RESERVE ? room - EVENT_LOG_RESERVE : 0;
    pb_ostream_t stream = pb_ostream_from_buffer(log.data + start, room);
    // A failed encoding may leave partial bytes behind used, but used does not move, so no reader
    // counts them.
    if (pb_encode(&stream, &event_Event_msg, record)) {
        const size_t n = stream.bytes_written;
        if (n < FRAME_LIMIT) {
            // The length is known only now, so the prefix is filled in last: 300 bytes give 0x01
            // 0x2C and used grows by 302.
            log.data[log.used] = static_cast<uint8_t>(n >> 8);
            log.data[log.used + 1] = static_cast<uint8_t>(n);
            log.used += static_cast<uint32_t>(n) + 2;
            log.entries++;
        } else {
            keep_first_error("message too big to be framed");
        }
        unlock_log(irq);
        return;
    }
    const char *text = PB_GET_ERROR(&stream);
    keep_first_error(text);
    // "stream full" is nanopb's text for a buffer that is too small; any other error costs just
    // this record. A full record that fails also stops here, or log_full and event_encode would
    // call each other without end.
    if (full_record || strncmp(text, "stream full", 11) != 0) {
        unlock_log(irq);
        return;
    }
    // Set under the lock, so later ordinary records turn back at the entry and only this call goes
    // on to log_full.
    log.full = 1;
    unlock_log(irq);
    // Encoded after the lock is released: it takes the lock itself and may
    // use the reserve.
    if (event_unit_level_event >= EVENT_LEVEL_ERR)
        log_full();
}

// nanopb encodes a submessage twice, first to size it and then to write it, so a callback must
// produce the same output each time.
bool event_encode_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    const char *text = arg && *arg ? static_cast<const char *>(*arg) : "";
    // nanopb leaves the field's tag to the callback; pb_encode_string then adds the length and the
    // bytes.
    if (!pb_encode_tag_for_field(stream, field))
        return false;
    return pb_encode_string(stream, reinterpret_cast<const pb_byte_t *>(text), strlen(text));
}

bool event_encode_bytes(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg)
{
    const event_bytes *b = arg ? static_cast<const event_bytes *>(*arg) : nullptr;
    if (!pb_encode_tag_for_field(stream, field))
        return false;
    if (b == nullptr || b->data == nullptr)
        return pb_encode_string(stream, nullptr, 0);
    return pb_encode_string(stream, b->data, b->length);
}

uint8_t event_unit_level_set(const char *unit, uint8_t level, bool by_user)
{
    if (unit == nullptr)
        return 0;
    for (const event_unit &u : g_event_units) {
        if (strncmp(u.name, unit, UNIT_NAME_COMPARE) != 0)
            continue;
        // The new level is stored before the check below, so it decides for unit "event" itself:
        // going from ERR to INF is recorded, going from INF to ERR is not. Any byte is accepted as
        // a level.
        const uint8_t previous = *u.level;
        *u.level = level;
        if (event_unit_level_event >= EVENT_LEVEL_INF) {
            event_Event r = new_record(EVENT_LEVEL_INF, EVENT_LINE_LEVEL_CHANGED, event_Event_event_tag);
            r.unit.event.which_event = event_Unit_level_changed_tag;
            event_LevelChanged &c = r.unit.event.event.level_changed;
            c.unit.funcs.encode = event_encode_string;
            c.unit.arg = const_cast<char *>(unit);
            c.level = level;
            c.by_user = by_user;
            event_encode(&r);
        }
        return previous;
    }
    return 0;
}

uint8_t event_unit_level_set_by_prog(const char *unit, uint8_t level)
{
    return event_unit_level_set(unit, level, false);
}

const char *event_level_name(uint8_t level)
{
    // Indexed by level - 10 as a byte: below 10 wraps past the table.
    static const char *const names[31] = {
        "ERR", "???", "???", "???", "???", "???", "???", "???", "???", "???",
        "WRN", "???", "???", "???", "???", "???", "???", "???", "???", "???",
        "INF", "???", "???", "???", "???", "???", "???", "???", "???", "???",
        "DBG",
    };
    // 30 gives index 20, "INF"; 5 wraps to 251 and 41 gives 31, both outside the table.
    const uint8_t index = static_cast<uint8_t>(level - 10);
    return index < 31 ? names[index] : "???";
}

void event_log_stats(console_file *out)
{
    const log_snapshot s = snapshot();
    fputs("event log\n", out);
    fprintf(out, "  capacity: %10" PRIu32 " B\n", s.capacity);
    fprintf(out, "  used:     %10" PRIu32 " B\n", s.used);
    fprintf(out, "  full:     %10s\n", s.full ? "yes" : "no");
    fprintf(out, "  entries:  %10" PRIu32 "\n", s.entries);
    fputs("  error:    ", out);
    fputs(s.error ? s.error : "-", out);
    fputs("\n", out);
}

void event_log_dump(console_file *out)
{
    static const char hex[] = "0123456789abcdef";
    const log_snapshot s = snapshot();
    fputs("event log dump:\n", out);
    // Two hex digits per byte, a newline and the NUL.
    char line[DUMP_BYTES_PER_LINE * 2 + 2];
    unsigned n = 0;
    // Prefixes are dumped along with the records, so a decoder can split the stream.
    for (uint32_t i = 0; i < s.used; i++) {
        line[n++] = hex[s.data[i] >> 4];
        line[n++] = hex[s.data[i] & 0x0f];
        if ((i + 1) % DUMP_BYTES_PER_LINE == 0) {
            line[n++] = '\n';
            line[n] = '\0';
            fputs(line, out);
            n = 0;
            // Over 8 million characters for a full log: Linux must keep
            // hearing from us.
            sys_access_reset_watchdog();
        }
    }
    // The last, shorter line: 70 bytes make two full lines and leave 6 bytes here.
    if (n > 0) {
        line[n++] = '\n';
        line[n] = '\0';
        fputs(line, out);
    }
    fputs("\n", out);
}

