#include "main/main.h"

#include <cstring>

#include "console/command.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "board/board.h"
#include "board/sys_access.h"
#include "eventlog/eventlog.h"

heartbeat_func_t heartbeat_func;

namespace {

uint8_t evtlog_data[EVTLOG_SIZE];
char console_buffer[CONSOLE_RING_SIZE];
unsigned console_index;

} // namespace

namespace {

// A sender waits for an answer to every line, a lost or refused one too.
void answer_failed(console_file *f)
{
    fputs("\n", f);
    fputs(msg_cmd_failed, f);
    if (g_core_settings.flags & CORE_FLAG_PROMPT)
        fputs("=>", f);
}

} // namespace

void console_drain()
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++) {
        uint8_t address_flag;
        console_file *f;
        for (;;) {
            const int len = console_itf_readline(i, &address_flag, console_buffer, sizeof console_buffer, &f);
            if (len <= 0 && len != CONSOLE_LINE_DROPPED)
                break;
            // The network console's client waits for the answer to its line
            // and holds the console meanwhile: it hears FAIL. Lines typed on
            // the wires are dropped silently.
            if (i == CONSOLE_WEBSOCKET)
                answer_failed(f);
        }
    }
}

void firmware_startup()
{
    event_log_init(evtlog_data, sizeof evtlog_data);
    board_init();
    console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    product_init(&heartbeat_func);
    // Nothing typed while the camera came up is executed.
    console_drain();
    console_index = 0;
}

bool main_loop_pass()
{
    unsigned index = console_index;
    uint8_t address_flag = 0;
    console_file *f = nullptr;
    int len = console_itf_readline(index, &address_flag, console_buffer, sizeof console_buffer, &f);
    // NUL is no part of a line: one inside would cut the line short, so
    // that a set ran as a query or a word made of both sides ran.
    const bool refused = len == CONSOLE_LINE_DROPPED ||
                         (len > 0 && strlen(console_buffer) + 1 != static_cast<size_t>(len));
    if (len > 0 && !refused) {
        // Every camera on the bus runs a broadcast line; only the broadcast
        // master answers it.
        console_itf_set_silent_mode(index, address_flag == 1 && g_core_settings.bc_master == 0);
        sys_access_system_delay_us(100);
        if (event_unit_level_main >= EVENT_LEVEL_INF)
            event_log_console_line(index, console_buffer);
        run_command(console_buffer, f);
        if (g_core_settings.flags & CORE_FLAG_PROMPT)
            fputs("=>", f);
        console_itf_set_silent_mode(index, 0);
    } else if (refused) {
        console_itf_set_silent_mode(index, address_flag == 1 && g_core_settings.bc_master == 0);
        answer_failed(f);
        console_itf_set_silent_mode(index, 0);
    }
    if (heartbeat_func)
        heartbeat_func();
    console_index = (index + 1) % CONSOLE_COUNT;
    sys_access_rproc_poll();
    return len > 0 || len == CONSOLE_LINE_DROPPED;
}

unsigned main_loop_console_index()
{
    return console_index;
}
