// Firmware console input: arbitrary bytes on the RS232 and RS485 UARTs,
// through the receive interrupt into the console rings, and main-loop
// passes that run whatever lines formed (the test-only command rows are
// linked in). Beyond the sanitizers: a ring's line count never exceeds the
// line ends in it, its length never exceeds its size, and every line that
// reaches the dispatcher on a console that speaks gets a reply ending in
// "OK" or "FAIL" (then the prompt, when it is on); a line lost to a full
// ring gets "FAIL" alone, and only when a line was lost; a line holding a
// NUL gets "FAIL" alone and nothing runs. What the UARTs hand each console
// is recorded too: every line read is one of them, whole and in order,
// never the rest of a line whose start went with a full ring or with a
// broken header.
//
// Input: a list of steps, each an op byte followed by its operands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// One line as a UART handed it to its console.
struct given_line {
    bool header = false; // an RS485 header came first
    uint8_t flag = 0;
    std::string text;
    bool lost = false; // its start went with a full ring: it never runs
};

// What a UART console was handed: the complete lines not yet read or
// passed over, and the one still arriving.
struct console_input {
    std::vector<given_line> lines;
    given_line partial;
};

console_input inputs[2];

int record_notify(device *dev, uint32_t event, const void *data, uint32_t length)
{
    console_input &in = inputs[dev == uart_device(UART_RS232) ? 0 : 1];
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (event == CONSOLE_EVENT_ADDRESSED && length == 1) {
        in.partial.header = true;
        in.partial.flag = bytes[0];
    } else if (event == CONSOLE_EVENT_RX) {
        for (uint32_t i = 0; i < length; i++) {
            if (bytes[i] == '\r' || bytes[i] == '\n') {
                in.lines.push_back(in.partial);
                in.partial = given_line{};
            } else {
                in.partial.text.push_back(static_cast<char>(bytes[i]));
            }
        }
    }
    return console_notify_cb(dev, event, data, length);
}

// The line a given line reads as (a "*" line on console 0 is a header of
// its own); false for one whose header is broken, which never reads.
bool reads_as(const given_line &l, uint8_t *flag, std::string *text)
{
    if (l.header || l.text.empty() || l.text[0] != '*') {
        *flag = l.header ? l.flag : 0;
        *text = l.text;
        return true;
    }
    if (l.text.size() < 3 || l.text[2] != '%')
        return false;
    *flag = static_cast<uint8_t>(l.text[1]);
    *text = l.text.substr(3);
    return true;
}

bool holds_something(const given_line &l)
{
    return l.header || !l.text.empty();
}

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
    for (auto &in : inputs)
        in = console_input{};
    uart_device(UART_RS232)->notify = record_notify;
    uart_device(UART_RS485)->notify = record_notify;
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
    if (len > 0 && at(0) == '*') {
        if (len < 3 || at(1) == '\r' || at(2) != '%')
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

// Whether the next read of console index finds a broken header, which
// empties the ring.
bool next_is_broken_header(unsigned index)
{
    const console_file *f = console_itf_get_file(index);
    if (f->dev == nullptr || f->pending == 0)
        return false;
    const rg_buffer *rb = &f->ring;
    auto at = [rb](uint16_t i) { return rb->data[(rb->tail + i) & (rb->size - 1u)]; };
    uint16_t len = rg_buffer_length(rb);
    return len > 0 && at(0) == '*' && (len < 3 || at(1) == '\r' || at(2) != '%');
}

// The line read must be the next given line that reads so, whole; the
// lines before it were lost.
void check_given(console_input &in, uint8_t flag, const std::string &line)
{
    for (size_t j = 0; j < in.lines.size(); j++) {
        uint8_t f;
        std::string text;
        if (!in.lines[j].lost && reads_as(in.lines[j], &f, &text) && f == flag && text == line) {
            in.lines.erase(in.lines.begin(), in.lines.begin() + static_cast<long>(j) + 1);
            return;
        }
    }
    // A line nobody sent whole; FUZZ_SHOW in the environment shows it.
    if (getenv("FUZZ_SHOW")) {
        fprintf(stderr, "read (flag %u) '%s'; given:\n", flag, line.c_str());
        for (const auto &l : in.lines)
            fprintf(stderr, "  (header %d flag %u lost %d) '%s'\n", l.header, l.flag, l.lost, l.text.c_str());
    }
    check(false);
}

// A line lost to a full ring: the complete lines not yet read went with it
// and so does the start of the one arriving. At least one of them held
// something; a line end alone is no line to answer.
void check_lost(console_input &in)
{
    bool any = holds_something(in.partial);
    for (const auto &l : in.lines)
        any = any || holds_something(l);
    check(any);
    in.lines.clear();
    if (holds_something(in.partial))
        in.partial.lost = true;
}

void pass()
{
    const unsigned index = main_loop_console_index();
    // A broken header empties the ring: the lines in it are gone, and so
    // is the one arriving, whose rest never runs.
    if (index != CONSOLE_WEBSOCKET && next_is_broken_header(index)) {
        console_input &in = inputs[index];
        in.lines.clear();
        if (holds_something(in.partial))
            in.partial.lost = true;
    }
    uint8_t flag = 0;
    std::string line;
    const bool expect_line = next_line(index, &flag, &line);
    uint8_t lost_flag = 0;
    const bool expect_lost = !expect_line && next_is_lost(index, &lost_flag);
    if (index != CONSOLE_WEBSOCKET) {
        if (expect_line)
            check_given(inputs[index], flag, line);
        else if (expect_lost)
            check_lost(inputs[index]);
    }
    const int runs_before = zz_log.runs;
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
    // A line holding a NUL is refused whole.
    if (line.find('\0') != std::string::npos) {
        check(zz_log.runs == runs_before);
        if (silent)
            check(reply.empty());
        else
            check(reply == (prompt ? "\r\nFAIL\r\n=>" : "\r\nFAIL\r\n"));
        return;
    }
    if (silent) {
        check(reply.empty());
        return;
    }
    if (prompt) {
        check(ends_with(reply, "=>"));
        reply.resize(reply.size() - 2);
    }
    if (line.empty() || line[0] == '#') {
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
