// Firmware console input: arbitrary bytes on the RS232 and RS485 UARTs,
// through the receive interrupt into the console rings, and main-loop
// passes that run whatever lines formed (the test-only command rows are
// linked in). Beyond the sanitizers: a ring's line count never exceeds the
// line ends in it, its length never exceeds its size, and every line that
// reaches the dispatcher on a console that speaks gets a reply ending in
// "OK" or "FAIL" (then the prompt, when it is on); a line lost to a full
// ring gets "FAIL" alone.
//
// Input: a list of steps, each an op byte followed by its operands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/uart.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "main/main.h"
#include "platform.h"
#include "test_rows.h"
#include "support/fuzz_input.h"

namespace {

using reader = fuzz_support::input_reader;

void reset_firmware()
{
    board_models_reset();
    board_layer_reset();
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    g_core_settings = core_settings{};
    reset_persistent_core_settings();
    reset_core_settings_fields(&g_core_settings);
    g_dbg_level = 0;
    g_print_mode = 0;
    g_chain_index = 0;
    g_system_settings.chains_linked = 0;
    set_command_hooks(nullptr, nullptr);
    heartbeat_func = nullptr;
    zz_log = test_row_log{};
    led_expander_model_attach();
    uart_model_instant_sends(true);
    firmware_startup();
}

// Lets every transmission finish.
void drain()
{
    for (int i = 0; i < 10000; i++) {
        if (uart_tx_idle(UART_RS232) && uart_tx_idle(UART_RS485))
            return;
        host_clock_advance(100000);
    }
    abort(); // a transmission that never ends
}

unsigned line_ends(const rg_buffer *rb)
{
    unsigned n = 0;
    uint16_t len = rg_buffer_length(rb);
    for (uint16_t i = 0; i < len; i++)
        if (rb->data[(rb->tail + i) & (rb->size - 1u)] == '\r')
            n++;
    return n;
}

void check_rings()
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++) {
        const console_file *f = console_itf_get_file(i);
        check(rg_buffer_length(&f->ring) <= rg_buffer_size(&f->ring));
        check(f->pending <= line_ends(&f->ring));
    }
}

// The line the next read of console index will take, as the ring holds it:
// its address flag (after a header) and its text, or false when none is
// complete.
bool next_line(unsigned index, uint8_t *flag, std::string *line)
{
    const console_file *f = console_itf_get_file(index);
    if (f->dev == nullptr || f->pending == 0)
        return false;
    const rg_buffer *rb = &f->ring;
    uint16_t len = rg_buffer_length(rb);
    auto at = [rb](uint16_t i) { return rb->data[(rb->tail + i) & (rb->size - 1u)]; };
    uint16_t i = 0;
    *flag = 0;
    if (len >= 3 && at(0) == '*') {
        if (at(2) != '%')
            return false;
        *flag = at(1);
        i = 3;
    }
    line->clear();
    for (; i < len; i++) {
        if (at(i) == '\r')
            return true;
        line->push_back(static_cast<char>(at(i)));
    }
    return false;
}

// Whether the next read of console index answers a lost line, and that
// line's address flag (from its header, when the ring still holds one).
bool next_is_lost(unsigned index, uint8_t *flag)
{
    const console_file *f = console_itf_get_file(index);
    if (f->dev == nullptr || f->pending != 0 || !(f->flags & CONSOLE_FLAG_OVERFLOW))
        return false;
    const rg_buffer *rb = &f->ring;
    auto at = [rb](uint16_t i) { return rb->data[(rb->tail + i) & (rb->size - 1u)]; };
    *flag = 0;
    if (rg_buffer_length(rb) >= 3 && at(0) == '*' && at(2) == '%')
        *flag = at(1);
    return true;
}

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void pass()
{
    const unsigned index = main_loop_console_index();
    uint8_t flag = 0;
    std::string line;
    const bool expect_line = next_line(index, &flag, &line);
    uint8_t lost_flag = 0;
    const bool expect_lost = !expect_line && next_is_lost(index, &lost_flag);
    const uint32_t port = index == CONSOLE_RS232 ? UART_RS232 : UART_RS485;
    drain();
    const size_t before = uart_model_output(port).size();
    const bool silent = flag == 1 && g_core_settings.bc_master == 0;
    const bool ran = main_loop_pass();
    drain();
    check_rings();
    // The prompt follows the setting as the line left it ("prompt 0",
    // "reset_settings" and their abbreviations change it).
    const bool prompt = (g_core_settings.flags & CORE_FLAG_PROMPT) != 0;
    if (expect_lost && index != CONSOLE_WEBSOCKET) {
        check(ran);
        const std::string reply = uart_model_output(port).substr(before);
        if (lost_flag == 1 && g_core_settings.bc_master == 0)
            check(reply.empty());
        else
            check(reply == (prompt ? "\r\nFAIL\r\n=>" : "\r\nFAIL\r\n"));
        return;
    }
    if (!ran || !expect_line || index == CONSOLE_WEBSOCKET)
        return;
    std::string reply = uart_model_output(port).substr(before);
    // What the dispatcher was given: the line as far as the buffer holds it.
    std::string given = line.substr(0, CONSOLE_RING_SIZE - 1);
    given = given.substr(0, strlen(given.c_str()));
    if (silent) {
        check(reply.empty());
        return;
    }
    if (prompt) {
        check(ends_with(reply, "=>"));
        reply.resize(reply.size() - 2);
    }
    if (given.empty() || given[0] == '#') {
        check(reply.empty());
        return;
    }
    check(ends_with(reply, "OK\r\n") || ends_with(reply, "FAIL\r\n"));
}

void inject(reader &in, uint32_t port)
{
    uint8_t n = in.byte() % 48;
    char bytes[48];
    uint8_t k = 0;
    while (k < n && in.more())
        bytes[k++] = static_cast<char>(in.byte());
    uart_model_inject(port, bytes, k);
    plat_interrupt_point();
    check_rings();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_firmware();
    uart_model_clear_output(UART_RS232);
    uart_model_clear_output(UART_RS485);
    reader in{data, size};
    while (in.more()) {
        uint8_t op = in.byte();
        switch (op % 10) {
        case 0:
        case 1:
            inject(in, UART_RS232);
            break;
        case 2:
        case 3:
            inject(in, UART_RS485);
            break;
        case 4:
        case 5: {
            unsigned n = 1 + in.byte() % 6;
            for (unsigned i = 0; i < n; i++)
                pass();
            break;
        }
        case 6: { // RS485 own and broadcast addresses
            uint32_t own = in.byte() % 128, bc = in.byte() % 128;
            do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_ADDRESS, &own, sizeof own);
            do_dev_ioctl(uart_device(UART_RS485), CONSOLE_IOCTL_SET_BC_ADDRESS, &bc, sizeof bc);
            g_core_settings.rs485_address = own;
            g_core_settings.rs485_bc_address = bc;
            break;
        }
        case 7: { // broadcast master, prompt, debug level, quote character
            uint8_t b = in.byte();
            g_core_settings.bc_master = b & 1;
            if (b & 2)
                g_core_settings.flags |= CORE_FLAG_PROMPT;
            else
                g_core_settings.flags &= ~CORE_FLAG_PROMPT;
            g_dbg_level = (b >> 2) & 3;
            g_core_settings.quote_char = (b & 0x10) ? '\'' : '"';
            g_system_settings.chains_linked = (b & 0x20) != 0;
            break;
        }
        case 8: { // a receive error on either port, or a modem event on RS232
            uint8_t which = in.byte();
            if (which & 2)
                uart_model_inject_modem(UART_RS232, in.byte());
            else
                uart_model_inject_error(which & 1 ? UART_RS485 : UART_RS232, in.byte() & 0xf);
            plat_interrupt_point();
            drain();
            check_rings();
            break;
        }
        case 9: // time passes
            host_clock_advance(100000u * (1 + in.byte()));
            check_rings();
            break;
        }
    }
    // Whatever complete lines are left run too.
    for (unsigned i = 0; i < 3 * CONSOLE_COUNT; i++)
        pass();
    return 0;
}
