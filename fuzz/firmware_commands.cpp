// Console commands of the recorder, service, inventory and core areas fed
// any answer Linux could give: the link device in system slot 14 is played
// from the input (result and the bytes of every answer buffer), and the
// command lines are built from the input too (a command word of the list
// below and arguments of a small vocabulary or raw text).
//
// Beyond the sanitizers: every reply ends in an "OK" or "FAIL" line of its
// own, no reply carries a NUL, and a minus sign before a value read as
// unsigned answers "FAIL".

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/efuse_model.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "link/rproc.h"
#include "link/rproc_facade.h"
#include "settings/settings.h"
#include "support/console_lines.h"
#include "support/fuzz_input.h"

namespace {

using fuzz_support::ends_with;

fuzz_support::input_reader in;

uint8_t byte()
{
    return in.byte();
}

// Linux's end: each request's result and answer bytes come from the input.
int linux_ioctl(device *dev, uint32_t code, void *arg, uint32_t length)
{
    return fuzz_support::linux_answer_from_input(in, dev, code, arg, length);
}

device linux_end;
memory_console consoles[2];

const char *const words[] = {
    "rec", "rec_mode", "rec_stop", "play", "play_mode", "pause", "stop", "stop_mode", "seek", "pos",
    "mark_in", "mark_out", "mark_pos", "free", "status", "selftest", "ssdtest", "health", "syserr",
    "syserr_clear", "log_persistent", "copy_log", "wdoff", "invtry_read", "invtry_write", "invtry_erase",
    "version", "identify", "name", "debug", "prompt", "ipv4", "userfuse_r", "userfuse_w", "temp",
    "volatile", "switch_mode", "reboot", "rs485_addr", "rs485_bc_master", "auto_save", "max_temp",
    "runtime", "ticks", "mem_info", "mem_dump",
};
const char *const vocabulary[] = {
    "0", "1", "2", "3", "4", "5", "-1", "-50", "1000", "1001", "0x10", "010", "4294967296", "?", "s", "d",
    "xml", "start", "dump", "Kd58Mv2", "2028-02-29", "2025-02-29", "'a b'", "192.168.1.10", "24", "x",
};

// Bit i: argv[i] is read as unsigned (`play` reads speed and frame signed,
// `userfuse_w` its numbers strictly).
const fuzz_support::unsigned_args unsigned_rows[] = {
    {"rec", 1u << 1, 0},         {"rec_mode", 1u << 1, 0},    {"play", 1u << 1, 0},
    {"play_mode", 1u << 1, 0},   {"stop_mode", 1u << 1, 0},   {"free", 1u << 1, 0},
    {"status", 1u << 1, 0},      {"userfuse_r", 1u << 1, 0},  {"userfuse_w", 0x3u << 2, 0},
    {"temp", 1u << 1, 0},        {"volatile", 1u << 1, 0},    {"switch_mode", 1u << 1, 0},
    {"rs485_addr", 1u << 1, 0},  {"auto_save", 1u << 1, 0},   {"mem_dump", 0x7u << 1, 0},
};

void reset_firmware()
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    board_models_reset();
    board_layer_reset();
    efuse_model_reset();
    check(xil_intc_init() == 0);
    check(init_cpu_device() == 0);
    fuzz_support::register_consoles(consoles);
    console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    g_core_settings = core_settings{};
    reset_persistent_core_settings();
    reset_core_settings_fields(&g_core_settings);
    g_core_settings.rs485_address = 0;  // identify answers at once
    g_critical_settings.record_buffers = 4;
    g_system_settings = system_settings{};
    g_system_state = system_state{};
    g_system_state.record_params.buffer = -1;
    g_system_state.play_params.buffer = -1;
    g_system_state.play_params.frame = -1;
    g_dbg_level = 0;
    g_print_mode = 0;
    set_command_hooks(nullptr, nullptr);
    fuzz_support::register_linux_end(linux_end, linux_ioctl, DEV_FLAG_NO_LOCK);
}

void run_line()
{
    const uint8_t gate = byte();
    linux_end.flags = DEV_FLAG_OPEN | DEV_FLAG_NO_LOCK | ((gate & 1) ? RPROC_FLAG_LINK_OPEN : 0u) |
                      ((gate & 2) ? RPROC_FLAG_VBUF_STARTED : 0u);
    std::string line = words[byte() % (sizeof words / sizeof words[0])];
    fuzz_support::append_arguments(in, line, vocabulary, 9, 16);
    const std::string reply = fuzz_support::run_console_line(consoles[0], line);
    check(ends_with(reply, "OK\r\n") || ends_with(reply, "FAIL\r\n"));
    // The verdict stands on a line of its own (a refused query of a row
    // that prints its own leading line end is the verdict alone).
    check(reply == "FAIL\r\n" || reply.rfind('\n', reply.size() - 3) != std::string::npos);
    check(reply.find('\0') == std::string::npos);
    if (fuzz_support::minus_before_unsigned(line, unsigned_rows))
        check(ends_with(reply, "FAIL\r\n"));
    consoles[1].take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    in = {data, size};
    reset_firmware();
    for (int lines = 0; in.more() && lines < 16; ++lines)
        run_line();
    sys_access_unregister_device(SYS_DEV_RPROC);
    return 0;
}
