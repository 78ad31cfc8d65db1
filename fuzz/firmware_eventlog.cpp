// Firmware event log: console lines of any bytes recorded as the main loop
// records them, `evt` with any words, byte records appended as the lens
// driver's interrupt would, and clears, into a log of any small capacity.
// Beyond the sanitizers: the stored frames always walk exactly to `used`,
// their count is `entries`, ordinary records never reach into the reserve,
// nothing is appended while the log is full, and no token of a console
// line's record is the service password.
//
// Input: a capacity byte, then steps, each an op byte followed by a length
// byte and that many bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/password.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "eventlog/eventlog.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "settings/settings.h"
#include "support/fuzz_input.h"

namespace {

uint8_t storage[64 + 255 * 16];

void check_log()
{
    const event_log &log = the_event_log;
    check(log.used <= log.capacity);
    uint32_t at = 0;
    uint32_t frames = 0;
    uint32_t last = 0;
    while (at < log.used) {
        check(at + 2 <= log.used);
        const uint32_t n = uint32_t(log.data[at]) << 8 | log.data[at + 1];
        check(n > 0 && at + 2 + n <= log.used);
        check(log.data[at + 2] == 0x08); // every record starts with its level
        last = at;
        at += 2 + n;
        frames++;
    }
    check(at == log.used);
    check(frames == log.entries);
    // Only the Full record may lie in the reserve.
    if (frames > 0 && log.used > log.capacity - EVENT_LOG_RESERVE) {
        check(log.full);
        check(log.data[last + 1] == 9 && log.data[last + 2 + 5] == 0x52);
    }
}

uint64_t varint(const uint8_t *&p, const uint8_t *end)
{
    uint64_t v = 0;
    for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
        const uint8_t b = *p++;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80))
            return v;
    }
    check(false);
    return 0;
}

// The length-delimited field `tag` of the message [p, end), or false.
bool field(const uint8_t *p, const uint8_t *end, uint32_t tag, const uint8_t **at, const uint8_t **stop)
{
    while (p < end) {
        const uint64_t key = varint(p, end);
        switch (key & 7) {
        case 0:
            varint(p, end);
            break;
        case 2: {
            const uint64_t n = varint(p, end);
            check(n <= uint64_t(end - p));
            if ((key >> 3) == tag) {
                *at = p;
                *stop = p + n;
                return true;
            }
            p += n;
            break;
        }
        default:
            check(false);
        }
    }
    return false;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool quote(char c)
{
    return c == static_cast<char>(g_core_settings.quote_char) || c == '\'' || c == '"';
}

// The line of the last record when it is a RunCmd: no token of it, with the
// quote characters around it taken off, is the password.
void check_last_line_masked()
{
    const event_log &log = the_event_log;
    uint32_t at = 0, last = 0;
    while (at < log.used) {
        last = at;
        at += 2 + (uint32_t(log.data[at]) << 8 | log.data[at + 1]);
    }
    const uint8_t *p = log.data + last + 2;
    const uint8_t *end = p + (uint32_t(log.data[last]) << 8 | log.data[last + 1]);
    if (!field(p, end, 11, &p, &end))
        return; // the line found the log full: the Full record came instead
    check(field(p, end, 10, &p, &end) && field(p, end, 2, &p, &end));
    const std::string line(reinterpret_cast<const char *>(p), size_t(end - p));
    for (size_t i = 0; i < line.size();) {
        if (blank(line[i])) {
            i++;
            continue;
        }
        size_t first = i;
        while (i < line.size() && !blank(line[i]))
            i++;
        size_t stop = i;
        while (first < stop && quote(line[first]))
            first++;
        while (stop > first && quote(line[stop - 1]))
            stop--;
        check(!is_checked_password(line.data() + first, stop - first));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static memory_console con;
    host_platform_reset();
    console_itf_unregister_device(0);
    check(console_itf_register_device(0, &con.dev) == 0);
    reset_core_settings_fields(&g_core_settings);
    g_dbg_level = 0;
    for (const event_unit &u : g_event_units)
        *u.level = EVENT_LEVEL_INF;
    event_log_init(storage, 64 + uint32_t(data[0]) * 16);
    check_log();

    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        size_t n = data[at + 1];
        at += 2;
        if (n > size - at)
            n = size - at;
        std::string bytes(reinterpret_cast<const char *>(data + at), n);
        at += n;
        const std::string text = bytes.substr(0, strlen(bytes.c_str()));
        const uint32_t entries = the_event_log.entries;
        const bool was_full = the_event_log.full;
        switch (op % 4) {
        case 0:
            // A line as the main loop records it, or any text as given.
            if (op & 0x80) {
                event_log_console_line(op / 4 % 3, text.c_str());
                if (the_event_log.entries == entries + 1)
                    check_last_line_masked();
            } else
                event_log_main_run_cmd(op / 4 % 3, text.c_str());
            break;
        case 1: {
            char line[CONSOLE_RING_SIZE];
            snprintf(line, sizeof line, "evt %s", text.c_str());
            run_command(line, console_itf_get_file(0));
            con.take();
            con.written.clear();
            break;
        }
        case 2: {
            event_bytes b{reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size())};
            event_Event r;
            memset(&r, 0, sizeof r);
            r.level = EVENT_LEVEL_DBG;
            r.line = EVENT_LINE_B4_RECV;
            r.which_unit = event_Event_b4_lens_driver_tag;
            r.unit.b4_lens_driver.which_event = b4_lens_driver_Unit_recv_tag;
            r.unit.b4_lens_driver.event.recv.data.funcs.encode = event_encode_bytes;
            r.unit.b4_lens_driver.event.recv.data.arg = &b;
            event_encode(&r);
            break;
        }
        default:
            event_log_clear(op & 4);
            break;
        }
        check_log();
        // `evt` may clear; everything else is dropped while the log is full.
        if (was_full && (op % 4 == 0 || op % 4 == 2))
            check(the_event_log.entries == entries);
    }
    return 0;
}
