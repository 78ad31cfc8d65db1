// Ratios against baselines measured in the same run:
// - event_encode of a main.RunCmd record with a 127-character line (lock,
//   reserve check, framing) against plain nanopb encoding of the same record
//   into a buffer;
// - a main-loop pass running a console line with its record against the
//   same pass with unit main below INF (no record).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pb_encode.h>

#include "console/console_itf.h"
#include "eventlog/eventlog.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "main/main.h"
#include "timing.h"

namespace {

using bench::compare;
using bench::now_us;

void report(const char *what, double us, const char *base, double base_us)
{
    std::printf("%-40s %9.3f us   %-36s %9.3f us   ratio %6.2f\n", what, us, base, base_us,
                base_us > 0 ? us / base_us : 0.0);
}

uint8_t storage[4096000];

} // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int records = smoke ? 200 : 200000;
    const int lines = smoke ? 50 : 20000;
    constexpr int blocks = 5;

    host_platform_reset();
    event_log_init(storage, sizeof storage);

    // A full console line: 127 characters.
    const std::string line(127, 'k');
    event_Event r;
    std::memset(&r, 0, sizeof r);
    r.level = EVENT_LEVEL_INF;
    r.timestamp = 123456789;
    r.line = EVENT_LINE_RUN_CMD;
    r.which_unit = event_Event_main_tag;
    r.unit.main.which_event = main_Unit_run_cmd_tag;
    r.unit.main.event.run_cmd.console = 2;
    r.unit.main.event.run_cmd.line.funcs.encode = event_encode_string;
    r.unit.main.event.run_cmd.line.arg = const_cast<char *>(line.c_str());

    static uint8_t plain[512];
    size_t plain_bytes = 0;
    double log_us, plain_us;
    compare(
        blocks, records,
        [&] {
            // Cleared before it fills: a full log would only drop records.
            if (the_event_log.used > sizeof storage - 4096)
                event_log_clear(false);
            event_encode(&r);
        },
        [&] {
            pb_ostream_t s = pb_ostream_from_buffer(plain, sizeof plain);
            if (!pb_encode(&s, &event_Event_msg, &r))
                std::abort();
            plain_bytes = s.bytes_written;
        },
        &log_us, &plain_us);
    if (the_event_log.error != nullptr || plain_bytes < line.size()) {
        std::fprintf(stderr, "unexpected encoding: %zu bytes, error %s\n", plain_bytes,
                     the_event_log.error ? the_event_log.error : "-");
        return 1;
    }
    report("event_encode, 127-char RunCmd", log_us, "pb_encode into a buffer", plain_us);

    // The main loop with console 0 on a memory device; no board, heartbeat
    // or link, so the pass is the console line and its record.
    memory_console con;
    if (console_itf_register_device(0, &con.dev) != 0)
        return 1;
    const std::string typed = "evt l\r";
    auto pass = [&] {
        con.receive(typed);
        for (unsigned i = 0; i < CONSOLE_COUNT; i++)
            main_loop_pass();
        con.take();
        con.written.clear();
        if (the_event_log.used > sizeof storage - 4096)
            event_log_clear(false);
    };
    double with_us = 0, without_us = 0;
    // Alternating blocks, the two halves differing only in the level.
    for (int k = 0; k < blocks; ++k) {
        event_unit_level_main = EVENT_LEVEL_INF;
        double t = now_us();
        for (int i = 0; i < lines; ++i)
            pass();
        with_us += now_us() - t;
        event_unit_level_main = EVENT_LEVEL_WRN;
        t = now_us();
        for (int i = 0; i < lines; ++i)
            pass();
        without_us += now_us() - t;
    }
    with_us /= blocks * lines;
    without_us /= blocks * lines;
    report("main-loop line with its record", with_us, "same line, unit main below INF", without_us);
    return 0;
}
