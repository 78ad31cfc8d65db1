// The B4 lens driver. Everything but the device operations and b4cmd_set
// runs in the tick interrupt; the receive callback runs in the B4 UART
// interrupt, which the tick pre-empts.
#include "lens/b4_lens.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ae/ae.h"
#include "base/errors.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "board/xil_hal.h"
#include "board_hal.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "eventlog/eventlog.h"
#include "lens/lens_setup.h"
#include "platform.h"

namespace {

// Keeps a lens on a serial line initialised and polled, and passes motor commands to it, one small
// step per tick. b4lens_driver_init opens the UART; from then on b4fsm_hl walks the states, using
// b4fsm_hlcmdseq for row sequences and b4fsm_pp for each request and reply described in cmd_table.
// b4_notify_cb fills the receive buffer in sd, and decoded replies land in lens_data_rd, where
// b4lens_driver_get reads them without touching the line. Commands go the other way through the
// single slot cmd_hl, filled by b4cmd_set and run between polls.
constexpr uint8_t F_STORE = 0x80;
constexpr uint8_t F_STRING = 0x40;
constexpr uint8_t F_LEN = 0x0F;

// Two-byte values are kept here in the processor's own byte order, while frames carry the high
// byte first.
uint8_t lens_data_rd[B4_RD_AREA];
uint8_t lens_data_wr[B4_WR_AREA];

// With F_STORE in flags, ctx is where the reply goes; without it, ctx is where the parameter to
// send comes from. F_LEN gives the width in bytes and F_STRING marks a counted string. So 0x82
// stores a two-byte value, 0x02 sends one, and 0xCF stores up to 15 bytes.
struct b4_cmd {
    uint8_t row;
    uint8_t flags;
    uint16_t zero;
    uint8_t* ctx;
    const uint8_t* tmpl;
    uint32_t tmpl_len;
};

// Templates are whole frames: payload length in the low nibble of byte 0, command code, payload,
// and a last byte that b4fsm_pp replaces with the checksum. A template is therefore its nibble
// plus 3 bytes long, 5 for 0x02.
const uint8_t cmd_connect[] = {0x00, 0x01, 0x00};
const uint8_t cmd_makerid[] = {0x00, 0x10, 0x00};
const uint8_t cmd_lensid1[] = {0x00, 0x11, 0x00};
const uint8_t cmd_lensid2[] = {0x00, 0x12, 0x00};
const uint8_t cmd_focalno[] = {0x00, 0x13, 0x00};
const uint8_t cmd_focal_len_tele[] = {0x00, 0x14, 0x00};
const uint8_t cmd_focal_len_wide[] = {0x00, 0x15, 0x00};
const uint8_t cmd_mod_val[] = {0x00, 0x16, 0x00};
const uint8_t cmd_serialn[] = {0x00, 0x17, 0x00};
const uint8_t cmd_set_zoom_pos[] = {0x02, 0x21, 0x00, 0x00, 0x00};
const uint8_t cmd_set_focus_pos[] = {0x02, 0x22, 0x00, 0x00, 0x00};
const uint8_t cmd_set_iris_val[] = {0x02, 0x23, 0x00, 0x00, 0x00};
const uint8_t cmd_set_zoom_speed[] = {0x02, 0x26, 0x00, 0x00, 0x00};
const uint8_t cmd_get_zoom_pos[] = {0x00, 0x31, 0x00};
const uint8_t cmd_get_focus_pos[] = {0x00, 0x32, 0x00};
const uint8_t cmd_get_iris_val[] = {0x00, 0x33, 0x00};
const uint8_t cmd_set_switch4[] = {0x01, 0x44, 0x00, 0x00};
const uint8_t cmd_set_compat[] = {0x01, 0x4F, 0x00, 0x00};
const uint8_t cmd_get_switch0[] = {0x01, 0x50, 0x00, 0x00};
const uint8_t cmd_get_switch1[] = {0x01, 0x51, 0x00, 0x00};
const uint8_t cmd_get_switch2[] = {0x01, 0x52, 0x00, 0x00};
const uint8_t cmd_get_switch3[] = {0x01, 0x53, 0x00, 0x00};
const uint8_t cmd_get_switch4[] = {0x01, 0x54, 0x00, 0x00};
const uint8_t cmd_get_multi1[] = {0x00, 0x60, 0x00};
const uint8_t cmd_get_multi2[] = {0x00, 0x61, 0x00};
// The payload bytes are command codes of other rows. The lens's reply to this frame, not this
// list, decides the layout that map_multi records for the later polls.
const uint8_t cmd_set_multi1[] = {0x06, 0x70, 0x31, 0x32, 0x33, 0x50, 0x51, 0x53, 0x00};
const uint8_t cmd_set_multi2[] = {0x06, 0x71, 0x31, 0x32, 0x33, 0x50, 0x52, 0x54, 0x00};

// sizeof needs the template array itself; a pointer passed as tmpl would give the wrong length.
#define ROW(n, tmpl, flags, ctx) {n, flags, 0, ctx, tmpl, sizeof tmpl}
// The state machine picks rows by number, so a row's position must equal its first field. String
// contexts in the read area start 17 bytes apart, at 14, 31, 48 and so on, with the count in the
// last of the 17.
const b4_cmd cmd_table[B4_CMD_ROWS] = {
    ROW(0, cmd_connect, 0x00, nullptr),
    ROW(1, cmd_makerid, 0xCF, lens_data_rd + 14),
    ROW(2, cmd_lensid1, 0xCF, lens_data_rd + 31),
    ROW(3, cmd_lensid2, 0xCF, lens_data_rd + 48),
    ROW(4, cmd_focalno, 0x82, lens_data_rd + 0),
    ROW(5, cmd_focal_len_tele, 0x82, lens_data_rd + 2),
    ROW(6, cmd_focal_len_wide, 0x82, lens_data_rd + 4),
    ROW(7, cmd_mod_val, 0x82, lens_data_rd + 6),
    ROW(8, cmd_serialn, 0xCF, lens_data_rd + 65),
    ROW(9, cmd_set_zoom_pos, 0x02, lens_data_wr + 0),
    ROW(10, cmd_set_focus_pos, 0x02, lens_data_wr + 2),
    ROW(11, cmd_set_iris_val, 0x02, lens_data_wr + 4),
    ROW(12, cmd_set_zoom_speed, 0x02, lens_data_wr + 6),
    ROW(13, cmd_get_zoom_pos, 0x82, lens_data_rd + 8),
    ROW(14, cmd_get_focus_pos, 0x82, lens_data_rd + 10),
    ROW(15, cmd_get_iris_val, 0x82, lens_data_rd + 12),
    ROW(16, cmd_set_switch4, 0x01, lens_data_wr + 29),
    ROW(17, cmd_set_compat, 0x00, nullptr),
    ROW(18, cmd_get_switch0, 0x81, lens_data_rd + 150),
    ROW(19, cmd_get_switch1, 0x81, lens_data_rd + 151),
    ROW(20, cmd_get_switch2, 0x81, lens_data_rd + 152),
    ROW(21, cmd_get_switch3, 0x81, lens_data_rd + 153),
    ROW(22, cmd_get_switch4, 0x81, lens_data_rd + 154),
    ROW(23, cmd_get_multi1, 0xCF, lens_data_rd + 99),
    ROW(24, cmd_get_multi2, 0xCF, lens_data_rd + 133),
    ROW(25, cmd_set_multi1, 0xCF, lens_data_rd + 82),
    ROW(26, cmd_set_multi2, 0xCF, lens_data_rd + 116),
};
#undef ROW

// Row 17 has no context and sends its template's payload; row 16 sends lens_data_wr[29], which
// state 1 clears beforehand.
const uint8_t cmd_seq_init[] = {0, 1, 2, 3, 8, 17, 16};

// One value of a bundled poll reply: flags give its width, and dest is where it goes, null for a
// code that has no destination.
struct sync_entry {
    uint8_t flags;
    uint8_t* dest;
};
sync_entry syncdata1[B4_MULTI_MAP];
sync_entry syncdata2[B4_MULTI_MAP];
uint8_t sync_count[2];

// Shared by two interrupts: the UART callback appends to rx and rx_count, and the tick consumes
// them.
b4_driver sd;
b4_cmd_slot cmd_hl;
// 1 waits for the UART, 2 runs the init rows, 3 and 4 set up the two bundles, 5 polls one of them
// and 6 serves the command slot. 0 falls into the default case, which goes back to 1.
uint8_t state = 1;
uint8_t substate;
// Shared by the init rows and the command slot, so whoever finishes a sequence must put it back to
// 0 for the next.
uint8_t seq_pos;
uint32_t reinit_counter;
uint32_t poll_toggle = 1;
uint32_t g_num_sent_commands;
uint32_t dropped_traces;
uint32_t steps;

// Called in host builds only: with 0 between the test and the fill of the command slot, and with 1
// just before a new receive count is published, so a test can act inside those windows.
void (*race_hook)(int where);

device b4_dev = {0, 0, b4lens_driver_get, b4lens_driver_set, b4lens_driver_ioctl, nullptr, nullptr, nullptr};

enum { SUB_IDLE = 0, SUB_SEND = 1, SUB_WAIT = 2, SUB_DONE = 3 };

// Lines of this driver come from interrupts: formatted here, handed to the
// error console's device without waiting, dropped and counted when the
// console cannot take them.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...)
{
    char line[96];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // A line longer than 95 characters is cut, not dropped; what counts as dropped is a formatting
    // error, a missing console or a refused write.
    if (n < 0 || trace_error == nullptr || console_itf_fputs(line, trace_error) < 0)
        ++dropped_traces;
}

void log_frame(uint32_t line, bool send, const uint8_t* data, uint32_t len)
{
    if (event_unit_level_b4_lens_driver < EVENT_LEVEL_DBG)
        return;
    event_Event r;
    memset(&r, 0, sizeof r);
    r.level = EVENT_LEVEL_DBG;
    r.timestamp = sys_access_runtime_us();
    r.line = line;
    r.which_unit = event_Event_b4_lens_driver_tag;
    // The record will point at this local, so it has to be encoded before the function returns.
    event_bytes bytes = {data, len};
    if (send) {
        r.unit.b4_lens_driver.which_event = b4_lens_driver_Unit_send_tag;
        r.unit.b4_lens_driver.event.send.data.funcs.encode = event_encode_bytes;
        r.unit.b4_lens_driver.event.send.data.arg = &bytes;
    } else {
        r.unit.b4_lens_driver.which_event = b4_lens_driver_Unit_recv_tag;
        r.unit.b4_lens_driver.event.recv.data.funcs.encode = event_encode_bytes;
        r.unit.b4_lens_driver.event.recv.data.arg = &bytes;
    }
    event_encode(&r);
}

// The file name is fixed and the number comes from the caller, so 151, 156, 170, 240 and 247
// identify a check, not a position in this source.
void assert_fail(int line)
{
    hal_assert_report("../src/product/b4_lens_driver.c", line);
}

// The receive buffer is appended to by the UART interrupt; the tick masks
// that line while it consumes or clears it.
void rx_clear()
{
    xil_intc_disable_interrupt(IRQ_LINE_UART_B4);
    sd.rx_count = 0;
    xil_intc_enable_interrupt(IRQ_LINE_UART_B4);
}

// The count is read again under the mask, so bytes that arrived after the caller counted its noise
// move to the front instead of being lost. Dropping 2 of 7 bytes leaves 5.
void rx_drop(uint32_t n)
{
    xil_intc_disable_interrupt(IRQ_LINE_UART_B4);
    uint32_t have = sd.rx_count;
    if (n >= have) {
        sd.rx_count = 0;
    } else {
        memmove(sd.rx, sd.rx + n, have - n);
        sd.rx_count = static_cast<uint8_t>(have - n);
    }
    xil_intc_enable_interrupt(IRQ_LINE_UART_B4);
}

// Copied bytewise because a context lies in a byte array, which promises no 16-bit alignment.
void put_u16(uint8_t* p, uint16_t v)
{
    memcpy(p, &v, 2);
}

uint16_t get_u16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

uint16_t rd_u16(uint32_t offset)
{
    return get_u16(lens_data_rd + offset);
}

// A numeric reply shorter than its width leaves the old value, and surplus bytes are ignored; 0x12
// 0x34 is stored as 0x1234. A string is cut to F_LEN and its count goes into the context's last
// byte. Bytes of a longer earlier string may remain behind the new one, so readers must go by the
// count.
void store_rd_data(const b4_cmd& cmd, const uint8_t* data, uint32_t n)
{
    if (!(cmd.flags & F_STORE) || cmd.ctx == nullptr)
        return;
    uint32_t len = cmd.flags & F_LEN;
    if (cmd.flags & F_STRING) {
        uint32_t take = n < len ? n : len;
        memcpy(cmd.ctx, data, take);
        cmd.ctx[B4_STRING_CTX - 1] = static_cast<uint8_t>(take);
    } else if (len == 2 && n >= 2) {
        put_u16(cmd.ctx, static_cast<uint16_t>(data[0] << 8 | data[1]));
    } else if (len == 1 && n >= 1) {
        cmd.ctx[0] = data[0];
    }
}

// One request/reply exchange.
int b4fsm_pp(int sub, b4_driver* d, const b4_cmd& cmd)
{
    if (sub == SUB_IDLE) {
        rx_clear();
        d->prepared = 0;
        d->tx_offset = 0;
        return SUB_IDLE;
    }
    if (sub == SUB_SEND) {
        // prepared stays set while a write is retried, so a frame sent in pieces keeps the same
        // content and the receive buffer is not cleared again midway.
        if (!d->prepared && d->tx_offset == 0) {
            // A malformed row stays in SUB_SEND and never reaches the line; the reinit counter
            // ends the standstill.
            if (cmd.tmpl_len < 3 || cmd.tmpl_len != static_cast<uint32_t>(cmd.tmpl[0] & 0x0F) + 3u ||
                cmd.tmpl_len > B4_FRAME_MAX) {
                trace("ERROR in cmd 0x%02x cmd_len=%d\n", cmd.tmpl_len > 1 ? cmd.tmpl[1] : 0,
                      static_cast<int>(cmd.tmpl_len));
                assert_fail(cmd.tmpl_len < 3 ? 151 : 156);
                return SUB_SEND;
            }
            memcpy(d->tx, cmd.tmpl, cmd.tmpl_len);
            uint32_t n = cmd.tmpl[0] & 0x0F;
            // Rows that store a reply send their template payload unchanged; the others take a
            // parameter from ctx, high byte first. 32750 is 0x7fee and goes out as 0x7f, 0xee.
            if (!(cmd.flags & F_STORE) && cmd.ctx != nullptr) {
                uint32_t len = cmd.flags & F_LEN;
                if (len == 1 && n >= 1) {
                    d->tx[2] = cmd.ctx[0];
                } else if (len == 2 && n >= 2) {
                    uint16_t v = get_u16(cmd.ctx);
                    d->tx[2] = static_cast<uint8_t>(v >> 8);
                    d->tx[3] = static_cast<uint8_t>(v);
                } else if (len != 0) {
                    assert_fail(170);
                }
            }
            uint8_t sum = 0;
            for (uint32_t i = 0; i + 1 < cmd.tmpl_len; ++i)
                sum = static_cast<uint8_t>(sum + d->tx[i]);
            // Makes all bytes of the frame add up to 0 modulo 256: 0x00 0x01 gets checksum 0xff. A
            // sum of 0 yields 0x100, which the cast turns into 0.
            d->tx[cmd.tmpl_len - 1] = static_cast<uint8_t>(0x100 - sum);
            d->prepared = 1;
            // A fresh exchange: what arrived before belongs to no request.
            rx_clear();
        }
        ++g_num_sent_commands;
        // The equality makes this fire once, so a level chosen later is kept until the count
        // starts over.
        if (g_num_sent_commands == B4_SEND_LOG_LIMIT)
            event_unit_level_set_by_prog("b4_lens_driver", EVENT_LEVEL_INF);
        log_frame(EVENT_LINE_B4_SEND, true, d->tx + d->tx_offset, cmd.tmpl_len - d->tx_offset);
        int sent = do_dev_write(d->uart, d->tx + d->tx_offset, cmd.tmpl_len - d->tx_offset, 0);
        // A failed write counts as nothing sent, and the same bytes are tried again on the next
        // step.
        if (sent < 0)
            sent = 0;
        uint32_t off = d->tx_offset + static_cast<uint32_t>(sent);
        if (off >= cmd.tmpl_len) {
            d->tx_offset = 0;
            return SUB_WAIT;
        }
        d->tx_offset = static_cast<uint8_t>(off);
        return SUB_SEND;
    }
    if (sub == SUB_WAIT) {
        // Leading bytes that cannot start a frame are line noise.
        uint32_t skip = 0;
        uint32_t have = d->rx_count;
        while (skip < have && (d->rx[skip] & 0xF0) != 0)
            ++skip;
        if (skip > 0)
            rx_drop(skip);
        have = d->rx_count;
        // Length byte, code and checksum make 3 bytes the shortest frame; a low nibble of 2 means
        // waiting for 5.
        if (have < 3 || have < static_cast<uint32_t>(d->rx[0] & 0x0F) + 3u)
            return SUB_WAIT;
        uint32_t n = d->rx[0] & 0x0F;
        bool ok = true;
        // Surplus bytes reject the reply as well, since a request expects exactly one frame back.
        if (have != n + 3) {
            trace("bad length received for cmd 0x%02x\n", cmd.tmpl[1]);
            ok = false;
        } else if (d->rx[1] != cmd.tmpl[1]) {
            trace("ERROR reply did not match cmd 0x%02x vs 0x%02x\n", cmd.tmpl[1], d->rx[1]);
            ok = false;
        } else {
            uint8_t sum = 0;
            for (uint32_t i = 0; i < have; ++i)
                sum = static_cast<uint8_t>(sum + d->rx[i]);
            if (sum != 0) {
                trace("bad checksum for cmd 0x%02x\n \n", cmd.tmpl[1]);
                ok = false;
            }
        }
        if (!ok) {
            // Everything received is thrown away and the frame is built and sent afresh on the
            // next step, with no limit on retries here.
            rx_clear();
            d->prepared = 0;
            d->tx_offset = 0;
            return SUB_SEND;
        }
        // The data still lies in the receive buffer, so it must be stored before the clear.
        store_rd_data(cmd, d->rx + 2, n);
        rx_clear();
        d->prepared = 0;
        d->tx_offset = 0;
        return SUB_DONE;
    }
    return sub;
}

// One step of a row sequence; true when its last row completed.
bool b4fsm_hlcmdseq(const uint8_t* rows, const uint16_t* params, uint32_t count)
{
    if (seq_pos >= count)
        return true;
    uint8_t row = rows[seq_pos];
    // b4cmd_set does not check row numbers, so a bad one is caught here, reported and skipped.
    if (row >= B4_CMD_ROWS) {
        assert_fail(240);
        ++seq_pos;
        substate = SUB_SEND;
        return seq_pos >= count;
    }
    const b4_cmd& cmd = cmd_table[row];
    if (params != nullptr) {
        if (cmd.ctx == nullptr) {
            assert_fail(247);
        } else if ((cmd.flags & F_LEN) == 1) {
            cmd.ctx[0] = static_cast<uint8_t>(params[seq_pos]);
        } else {
            put_u16(cmd.ctx, params[seq_pos]);
        }
        // A non-zero value for row 16 starts the hold that state 6 counts down before it writes 0
        // back.
        if (row == 16 && params[seq_pos] != 0)
            sd.poll_hold = B4_POLL_HOLD;
    }
    substate = static_cast<uint8_t>(b4fsm_pp(substate, &sd, cmd));
    if (substate != SUB_DONE)
        return false;
    substate = SUB_SEND;
    ++seq_pos;
    return seq_pos >= count;
}

// The codes in the table are unique, so the first match is the row; an unknown code gives null.
const b4_cmd* row_of_code(uint8_t code)
{
    for (const b4_cmd& c : cmd_table)
        if (c.tmpl[1] == code)
            return &c;
    return nullptr;
}

// Turns the code list of a reply into destinations, in the reply's order. Codes 0x31, 0x32, 0x33,
// 0x50, 0x51, 0x53 give three two-byte and three one-byte entries, so nine data bytes per poll. A
// code without a destination keeps its place as an entry of length 0.
void map_multi(sync_entry* map, uint8_t* count, const uint8_t* reply)
{
    uint32_t n = reply[B4_STRING_CTX - 1];
    if (n > B4_MULTI_MAP)
        n = B4_MULTI_MAP;
    for (uint32_t i = 0; i < n; ++i) {
        const b4_cmd* c = row_of_code(reply[i]);
        if (c == nullptr || c->ctx == nullptr) {
            trace("cmd 0x%02x not found\n", reply[i]);
            map[i] = sync_entry{0, nullptr};
        } else {
            map[i] = sync_entry{c->flags, c->ctx};
        }
    }
    *count = static_cast<uint8_t>(n);
}

// Walks the map and the poll data side by side, where only one- and two-byte entries consume data.
// A reply shorter than the map ends the loop, and the remaining destinations keep their earlier
// values.
void unpack_multi(const sync_entry* map, uint32_t count, const uint8_t* data)
{
    uint32_t avail = data[B4_STRING_CTX - 1];
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = map[i].flags & F_LEN;
        if (len != 1 && len != 2)
            continue;
        if (at + len > avail)
            break;
        if (map[i].dest != nullptr) {
            if (len == 2)
                put_u16(map[i].dest, static_cast<uint16_t>(data[at] << 8 | data[at + 1]));
            else
                map[i].dest[0] = data[at];
        }
        at += len;
    }
}

// Unlike b4fsm_hlcmdseq this leaves substate at SUB_DONE, so the caller must set SUB_SEND before
// the next exchange.
uint8_t run_single(uint8_t row)
{
    substate = static_cast<uint8_t>(b4fsm_pp(substate, &sd, cmd_table[row]));
    return substate;
}

// Each call does one step of the current state. It also raises the reinit counter, except in the
// two cases that set it back to 1: leaving state 1 and completing a poll. An init, poll or queued
// command that gets stuck therefore leads back to state 1 without needing a timeout of its own.
uint8_t b4fsm_hl()
{
    bool raise = true;
    switch (state) {
    case 1:
        // b4lens_driver_init sets status and a restart by the reinit counter does not clear it, so
        // such a restart passes straight through.
        if (sd.status == 0)
            break;
        sd.rd = lens_data_rd;
        sd.wr = lens_data_wr;
        seq_pos = 0;
        substate = SUB_SEND;
        // A command still pending at a restart is dropped. While free is 0 b4cmd_set answers busy;
        // once it is set, a command may be queued, but it waits until state 6 is reached.
        memset(&cmd_hl, 0, sizeof cmd_hl);
        cmd_hl.free = 1;
        syncdata1[0] = sync_entry{0, nullptr};
        syncdata2[0] = sync_entry{0, nullptr};
        sync_count[0] = sync_count[1] = 0;
        lens_data_wr[29] = 0;
        rx_clear();
        sd.prepared = 0;
        sd.tx_offset = 0;
        reinit_counter = 1;
        raise = false;
        state = 2;
        break;
    case 2:
        if (b4fsm_hlcmdseq(cmd_seq_init, nullptr, sizeof cmd_seq_init)) {
            trace("B4 INIT\n");
            b4lens_driver_set_static_settings(&g_lens_driver_state);
            sd.status = 3;
            prepare_fstop_table(&g_aexp);
            seq_pos = 0;
            state = 3;
        } else if (substate == SUB_IDLE) {
            trace("B4 INIT, substate error\n");
            state = 0;
        }
        break;
    case 3:
        if (run_single(25) == SUB_DONE) {
            substate = SUB_SEND;
            map_multi(syncdata1, &sync_count[0], lens_data_rd + 82);
            state = 4;
        }
        break;
    case 4:
        if (run_single(26) == SUB_DONE) {
            substate = SUB_SEND;
            map_multi(syncdata2, &sync_count[1], lens_data_rd + 116);
            trace("B4 Init done\n");
            state = 5;
        }
        break;
    case 5: {
        // Odd values poll the first bundle and even ones the second. The toggle moves only after a
        // completed poll, so a failed exchange repeats the same bundle.
        bool first = poll_toggle & 1;
        if (run_single(first ? 23 : 24) == SUB_DONE) {
            substate = SUB_SEND;
            ++poll_toggle;
            if (first)
                unpack_multi(syncdata1, sync_count[0], lens_data_rd + 99);
            else
                unpack_multi(syncdata2, sync_count[1], lens_data_rd + 133);
            reinit_counter = 1;
            raise = false;
            state = 6;
        }
        break;
    }
    case 6:
        // This state follows every completed poll and is left after one step when the slot is
        // empty, so polls and queued commands alternate.
        if (!cmd_hl.free) {
            if (b4fsm_hlcmdseq(cmd_hl.rows, cmd_hl.params, cmd_hl.count)) {
                seq_pos = 0;
                // Freed only after the last row's reply, because b4fsm_hlcmdseq reads rows and
                // params from the slot on every step.
                cmd_hl.free = 1;
                state = 5;
            }
        } else {
            if (sd.poll_hold != 0) {
                --sd.poll_hold;
                // When the hold runs out, row 16 goes back to 0 and row 12 gets 0x8000, the value
                // b4lens_driver_ioctl computes for speed 0. Another interrupt may have taken the
                // slot since the test above; a hold of 2 then tries again on the second later
                // visit that finds the slot free.
                if (sd.poll_hold == 0) {
                    const uint8_t rows[2] = {16, 12};
                    const uint16_t params[2] = {0, 0x8000};
                    if (b4cmd_set(rows, params, 2) != 0)
                        sd.poll_hold = 2;
                }
            }
            state = 5;
        }
        break;
    default:
        state = 1;
        break;
    }
    // Placed after the switch, so it overrides a state chosen in the same call. The counter runs
    // from leaving state 1 to the first completed poll, so B4_REINIT_TICKS must leave room for the
    // whole init.
    if (raise && ++reinit_counter >= B4_REINIT_TICKS) {
        reinit_counter = 0;
        state = 0;
    }
    return state;
}

void write_static(lens_driver_state* s)
{
    s->chip_id = 4;
    s->version = 180;
    s->lens_features = 7;
    // Motor numbers 1, 2 and 3 are the ones b4lens_driver_get and b4lens_driver_set switch on, so
    // a change here needs the same change there.
    s->focus_motor = 2;
    s->zoom_motor = 1;
    s->iris_motor = 3;
    s->filter_motor = 0;
    s->focus_features = 1;
    s->zoom_features = 1;
    s->iris_features = 1;
    s->filter_features = 0;
    s->fine_focus = 0;
    s->fine_iris = 0;
    s->auto_torque = 0;
    s->iris.invert = s->zoom.invert = s->focus.invert = s->filter.invert = 0;
    static const uint16_t f[9] = {160, 110, 80, 56, 40, 28, 20, 16, 0};
    static const uint16_t p[9] = {50, 44, 38, 32, 25, 19, 13, 9, 0};
    // Indices 0 to 7 are in use; index 8 is the zero entry that ends both tables.
    s->iris_table_first = 0;
    s->iris_table_last = 7;
    memcpy(s->iris_fnumbers, f, sizeof f);
    memcpy(s->iris_positions, p, sizeof p);
}

} // namespace

void b4lens_driver_set_static_settings(lens_driver_state* s)
{
    if (s != nullptr)
        write_static(s);
}

// An earlier registration under this id is removed first; that result is ignored and only the new
// registration's is returned.
int b4lens_driver_setup_device()
{
    trace("b4lens_driver_setup_device\n");
    sys_access_unregister_device(SYS_DEV_B4_LENS);
    return sys_access_register_device(SYS_DEV_B4_LENS, &b4_dev);
}

int b4lens_driver_init()
{
    event_unit_level_set_by_prog("b4_lens_driver", EVENT_LEVEL_DBG);
    g_num_sent_commands = 0;
    trace("b4lens_driver_init\n");
    // The line is masked because the receive callback appends to the record being cleared.
    xil_intc_disable_interrupt(IRQ_LINE_UART_B4);
    // The area pointers are carried over the clear, since otherwise they would stay null until
    // state 1 sets them.
    uint8_t* rd = sd.rd;
    uint8_t* wr = sd.wr;
    memset(&sd, 0, sizeof sd);
    sd.rd = rd;
    sd.wr = wr;
    xil_intc_enable_interrupt(IRQ_LINE_UART_B4);
    sd.uart = get_b4_uart();
    int rc = sd.uart ? do_dev_ioctl(sd.uart, DEV_IOCTL_OPEN, nullptr, 0) : -FW_ENODEV;
    if (rc < 0) {
        trace("B4 Uart start failed! %d\n", rc);
    } else {
        uint32_t baud = 0;
        int r2 = do_dev_ioctl(sd.uart, CONSOLE_IOCTL_GET_SPEED, &baud, sizeof baud);
        // Set even when the speed query fails, because a non-zero status is what lets state 1 go
        // on. After a failed open it stays 0 and the state machine keeps waiting.
        sd.status = B4_STATUS_UART;
        rc += r2;
    }
    if (sd.uart != nullptr)
        sd.uart->notify = b4_notify_cb;
    state = 1;
    return rc;
}

// Appends a chunk as a whole or refuses it as a whole with -FW_ENODEV; a chunk that does not fit
// is not stored in part.
int b4_notify_cb(device* dev, uint32_t, const void* data, uint32_t count)
{
    if (dev == nullptr) {
        trace("dead b4_notify_cb\n");
        return -FW_ENODEV;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    log_frame(EVENT_LINE_B4_RECV, false, bytes, count);
    // The tick pre-empts this interrupt and may clear the buffer: the count
    // read here must still hold when the new one is published.
    // Noise before a frame is dropped here, so that a burst cannot fill the
    // buffer ahead of the reply.
    uint32_t irq = plat_irq_save();
    uint32_t have = sd.rx_count;
    if (have == 0) {
        // A frame starts with a byte whose high nibble is 0. Into an empty buffer 0xff 0xa0 0x00
        // 0x01 0xff goes as 0x00 0x01 0xff. Once the buffer holds something nothing is filtered,
        // since later bytes of a frame may have any value.
        while (count > 0 && (*bytes & 0xF0) != 0) {
            ++bytes;
            --count;
        }
        if (count == 0) {
            plat_irq_restore(irq);
            return 0;
        }
    }
    // The count grows only after the test below, so it stays within B4_FRAME_MAX and this
    // subtraction cannot wrap.
    uint32_t room = B4_FRAME_MAX - have;
    if (room == 0 || count > room) {
        plat_irq_restore(irq);
        if (room == 0)
            trace("ERROR bad buf rx act=%d:max=%d \n", static_cast<int>(count), static_cast<int>(room));
        else
            trace("ERROR bad read rx act=%d:max=%d \n", static_cast<int>(count), static_cast<int>(room));
        return -FW_ENODEV;
    }
    memcpy(sd.rx + have, bytes, count);
#ifdef LUMIVANT_HOST
    if (race_hook)
        race_hook(1);
#endif
    // The bytes are in place before the tick can see the count that covers them.
    plat_memory_barrier();
    sd.rx_count = static_cast<uint8_t>(have + count);
    plat_irq_restore(irq);
    return 0;
}

void b4lens_fsm_tick()
{
    ++steps;
    b4fsm_hl();
}

// Does the same step as b4lens_fsm_tick but hands back the resulting state, which is the one the
// next call will run.
int b4lens_fsm_tick_state()
{
    ++steps;
    return b4fsm_hl();
}

// Queues up to B4_CMD_SLOT rows with one parameter each. 0 means accepted, not yet sent; a busy
// slot gives -1 and the caller has to repeat the command itself. Both arrays are copied, so they
// may be locals.
int b4cmd_set(const uint8_t* rows, const uint16_t* params, uint32_t count)
{
    if (rows == nullptr || params == nullptr || count == 0 || count > B4_CMD_SLOT)
        return -FW_EINVAL;
    // The ISP interrupt and the tick call this too: test and fill as one.
    uint32_t irq = plat_irq_save();
    if (!cmd_hl.free) {
        plat_irq_restore(irq);
        trace("FSM busy. Cannot set new cmd\n");
        return -1;
    }
#ifdef LUMIVANT_HOST
    if (race_hook)
        race_hook(0);
#endif
    memcpy(cmd_hl.rows, rows, count);
    memcpy(cmd_hl.params, params, count * sizeof *params);
    cmd_hl.count = static_cast<uint8_t>(count);
    plat_memory_barrier();
    // Clearing free publishes the slot: b4fsm_hl reads the rows only after seeing it, so the
    // copies above have to be complete.
    cmd_hl.free = 0;
    plat_irq_restore(irq);
    return 0;
}

// Scales 0 to maximum with a whole-number factor, 655 for 100 and 65 for 1000. So 50 of 100
// becomes 32750, and full scale ends at 65500 or 65000, a little short of 65535. b4lens_driver_get
// divides by the same factors.
int convertrange_qmz2b4(uint32_t value, uint16_t* out, uint32_t maximum)
{
    if (value > maximum || maximum == 0) {
        trace("ERROR lens_driver_set, bad input  param = 0x%04" PRIx32 " max = 0x%04" PRIx32 "\n", value, maximum);
        return -FW_EINVAL;
    }
    uint32_t v = value * (65535u / maximum);
    if (v > 0xFFFF) {
        trace("ERROR lens_driver_set, bad output range param = 0x%04" PRIx32 " value = 0x%04" PRIx32 "\n", value, v);
        return -FW_EINVAL;
    }
    *out = static_cast<uint16_t>(v);
    return 0;
}

// Converts the value last reported by the lens back to 0 to 100, or to 0 to 1000 for fine focus
// and iris. A position just commanded shows up only once a later poll brings it.
int b4lens_driver_get(device* dev, void* out, uint32_t length, uint32_t motor)
{
    if (dev == nullptr || out == nullptr || length != 2)
        return -FW_EINVAL;
    uint16_t v;
    switch (motor) {
    case 1:
        v = static_cast<uint16_t>(rd_u16(B4_RD_ZOOM) / 655);
        break;
    case 2: {
        uint16_t raw = rd_u16(B4_RD_FOCUS);
        if (g_lens_driver_state.fine_focus) {
            // 65064 / 65 is 1000, the top of the fine range; 65065 would already give 1001.
            if (raw > 65064) {
                trace("ERROR lens_driver_set, bad output range param = 0x%04x value = 0x%04x\n", raw, raw / 65);
                return -FW_EINVAL;
            }
            v = static_cast<uint16_t>(raw / 65);
        } else {
            v = static_cast<uint16_t>(raw / 655);
        }
        break;
    }
    case 3: {
        uint16_t raw = rd_u16(B4_RD_IRIS);
        if (g_lens_driver_state.fine_iris) {
            // Beyond this limit 1000 - raw / 65 would be negative and wrap to a large unsigned
            // number, so out gets 1000 along with the error.
            if (raw > 65064) {
                trace("ERROR lens_driver_set, bad output range param = 0x%04x value = 0x%04x\n", raw, raw / 65);
                *static_cast<uint16_t*>(out) = 1000;
                return -FW_EINVAL;
            }
            v = static_cast<uint16_t>(1000 - raw / 65);
        } else {
            // The iris scale runs against the lens value, mirroring b4lens_driver_set: raw 0 reads
            // as 100 and 65500 as 0.
            v = static_cast<uint16_t>(100 - raw / 655);
        }
        break;
    }
    default:
        return -FW_EINVAL;
    }
    memcpy(out, &v, 2);
    return 0;
}

// A position out of range is traced and answered with 0 without queuing anything. A wrong motor,
// length or null pointer gives -FW_EINVAL, and a busy slot gives the -1 of b4cmd_set.
int b4lens_driver_set(device* dev, const void* position, uint32_t length, uint32_t motor)
{
    if (dev == nullptr || position == nullptr || length != 2)
        return -FW_EINVAL;
    uint16_t pos;
    memcpy(&pos, position, 2);
    uint16_t value = 0;
    switch (motor) {
    case 2: {
        uint32_t max = g_lens_driver_state.fine_focus ? 1000 : 100;
        if (convertrange_qmz2b4(pos, &value, max) != 0)
            return 0;
        const uint8_t rows[1] = {10};
        return b4cmd_set(rows, &value, 1);
    }
    case 1: {
        if (convertrange_qmz2b4(pos, &value, 100) != 0)
            return 0;
        // Row 16 goes first with 8, which also arms the hold, so state 6 later sets it back to 0.
        const uint8_t rows[2] = {16, 9};
        const uint16_t params[2] = {8, value};
        return b4cmd_set(rows, params, 2);
    }
    case 3: {
        uint32_t max = g_lens_driver_state.fine_iris ? 1000 : 100;
        // Tested before the subtraction below, which is unsigned and would wrap for a position
        // above max.
        if (pos > max) {
            trace("ERROR lens_driver_set, bad input  param = 0x%04x max = 0x%04" PRIx32 "\n", pos, max);
            return 0;
        }
        if (convertrange_qmz2b4(max - pos, &value, max) != 0)
            return 0;
        trace("lens_driver_set iris_val=%d\n", value);
        const uint8_t rows[1] = {11};
        return b4cmd_set(rows, &value, 1);
    }
    default:
        return -FW_EINVAL;
    }
}

namespace {

// Copies a stored string context into a zero-filled field.
uint32_t copy_string(char* dst, uint32_t size, const uint8_t* ctx)
{
    // No terminator is written; the zero fill supplies it. store_rd_data keeps at most 15 bytes,
    // so a 16-byte field still ends in a zero.
    uint32_t n = ctx[B4_STRING_CTX - 1];
    if (n > size)
        n = size;
    memcpy(dst, ctx, n);
    return n;
}

} // namespace

int b4lens_driver_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (dev == nullptr)
        return -FW_EINVAL;
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        trace("DEVICE_CMD_START\n");
        return 0;
    case DEV_IOCTL_CLOSE:
        dev->flags &= ~DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_SET_SETTINGS: {
        if (arg == nullptr || length != sizeof(lens_driver_state))
            return 0;
        lens_driver_state* s = static_cast<lens_driver_state*>(arg);
        // The settings are fixed. A request for inversion or automatic torque has the caller's
        // structure overwritten with the fixed values and fails; other requests return 0 without
        // being applied.
        bool inv = s->iris.invert || s->zoom.invert || s->focus.invert || s->filter.invert;
        if (!inv && !s->auto_torque)
            return 0;
        if (inv)
            trace("ERROR : %s motors invert cannot be changed\n", "b4lens_driver_set_config");
        if (s->auto_torque)
            trace("ERROR : %s auto_torque_calib not supported\n", "b4lens_driver_set_config");
        write_static(s);
        return -FW_EINVAL;
    }
    case DEV_IOCTL_GET_SETTINGS:
        if (arg == nullptr || length != sizeof(lens_driver_state))
            return 0;
        trace("b4lens_driver_get_config\n");
        // With a lens present the caller's structure is left untouched and the result is 0.
        // Otherwise it is filled with the fixed settings and the result is still -FW_EINVAL.
        if (sd.status & B4_STATUS_PRESENT)
            return 0;
        write_static(static_cast<lens_driver_state*>(arg));
        return -FW_EINVAL;
    case LENS_IOCTL_INIT:
        // Without an earlier open the request does nothing and returns 0.
        if (!(dev->flags & DEV_FLAG_OPEN))
            return 0;
        trace("DEVICE_CMD_INIT\n");
        return b4lens_driver_init();
    case LENS_IOCTL_STOP_MOTOR:
    case LENS_IOCTL_MOTOR_MOVING:
    case LENS_IOCTL_EEPROM:
    case LENS_IOCTL_GET_DIRECTION:
        return 0;
    case LENS_IOCTL_INITIALIZED:
        if (arg != nullptr && length == 4) {
            // A buffer of another size is left untouched, yet the call still returns 0.
            uint32_t v = (sd.status & B4_STATUS_PRESENT) ? 7 : 0;
            memcpy(arg, &v, 4);
        }
        return 0;
    case LENS_IOCTL_SET_DIRECTION: {
        trace("DEVICE_CMD_SET_MOTOR_DIRECTION\n");
        if (!(dev->flags & DEV_FLAG_OPEN) || arg == nullptr || length != sizeof(lens_direction_request))
            return -FW_EINVAL;
        lens_direction_request req;
        memcpy(&req, arg, sizeof req);
        if (req.motor != 1 || req.speed < -100 || req.speed > 100)
            return -FW_EINVAL;
        // Maps the speed around a midpoint of 0x8000: -100 gives 0x0044, 0 gives 0x8000 and 100
        // gives 0xffbc, so the range check above keeps the mask from cutting anything.
        uint16_t value = static_cast<uint16_t>((req.speed * 327 + 32768) & 0xFFFF);
        trace("DEVICE_CMD_SET_MOTOR_DIRECTION -100+100=%d 0x%04x\n", req.speed, value);
        const uint8_t rows[1] = {12};
        return b4cmd_set(rows, &value, 1);
    }
    case LENS_IOCTL_B4_INFO: {
        if (arg == nullptr || length != sizeof(b4_info))
            return 0;
        trace("b4lens_driver_get_b4_info\n");
        const uint8_t* m = lens_data_rd + B4_RD_MAKER;
        const uint8_t* l1 = lens_data_rd + B4_RD_LENSID1;
        const uint8_t* l2 = lens_data_rd + B4_RD_LENSID2;
        const uint8_t* sn = lens_data_rd + B4_RD_SERIAL;
        // Lens strings are outside input: bounded by their counts, and shown
        // without control bytes.
        char shown[4][17];
        const uint8_t* src[4] = {m, l1, l2, sn};
        for (int i = 0; i < 4; ++i) {
            uint32_t n = src[i][B4_STRING_CTX - 1];
            if (n > 16)
                n = 16;
            for (uint32_t k = 0; k < n; ++k)
                shown[i][k] = (src[i][k] >= 0x20 && src[i][k] <= 0x7E) ? static_cast<char>(src[i][k]) : '?';
            shown[i][n] = '\0';
        }
        trace("%s|%s|%s|%s\n", shown[0], shown[1], shown[2], shown[3]);
        trace("%d|%d|%d|%d\n", m[16], l1[16], l2[16], sn[16]);
        const uint8_t* sw = lens_data_rd + B4_RD_SWITCH;
        trace("SW  %d|%d|%d|%d|%d\n", sw[0], sw[1], sw[2], sw[3], sw[4]);
        b4_info f;
        memset(&f, 0, sizeof f);
        copy_string(f.maker, 16, m);
        uint32_t n1 = copy_string(f.lens, 16, l1);
        // The second id follows directly on the text of the first; n1 is at most 16, so at least
        // 16 bytes remain for it.
        copy_string(f.lens + n1, 32 - n1, l2);
        copy_string(f.serial, 16, sn);
        memcpy(f.sw, sw, 5);
        memcpy(arg, &f, sizeof f);
        return 0;
    }
    default:
        return -FW_EINVAL;
    }
}

device* b4lens_device()
{
    return &b4_dev;
}

// Points at the live record, which the tick and the UART interrupt keep changing, not at a
// snapshot.
const b4_driver* b4lens_record()
{
    return &sd;
}

uint8_t b4lens_state()
{
    return state;
}

// Counts write attempts, so a frame sent in two pieces adds two; b4lens_driver_init starts the
// count again at 0.
uint32_t b4lens_sent_frames()
{
    return g_num_sent_commands;
}

uint32_t b4lens_step_count()
{
    return steps;
}

uint32_t b4lens_dropped_traces()
{
    return dropped_traces;
}

// Live data too, laid out by the offsets in cmd_table; strings in it are counted, not terminated.
const uint8_t* b4lens_read_area()
{
    return lens_data_rd;
}

const b4_cmd_slot* b4lens_cmd_slot()
{
    return &cmd_hl;
}

// Stays 0 until state 3 or 4 has mapped the bundle, and returns to 0 when a restart passes state
// 1.
uint8_t b4lens_multi_count(uint32_t which)
{
    return which < 2 ? sync_count[which] : 0;
}

// Returns the driver to its state before any init, apart from the step count, which runs on. The
// cleared slot is not free, so b4cmd_set answers busy, and status 0 holds state 1, until the
// device has been opened and initialised again.
void b4lens_reset()
{
    memset(&sd, 0, sizeof sd);
    memset(&cmd_hl, 0, sizeof cmd_hl);
    memset(lens_data_rd, 0, sizeof lens_data_rd);
    memset(lens_data_wr, 0, sizeof lens_data_wr);
    memset(syncdata1, 0, sizeof syncdata1);
    memset(syncdata2, 0, sizeof syncdata2);
    sync_count[0] = sync_count[1] = 0;
    state = 1;
    substate = 0;
    seq_pos = 0;
    reinit_counter = 0;
    poll_toggle = 1;
    g_num_sent_commands = 0;
    dropped_traces = 0;
    race_hook = nullptr;
    b4_dev.flags = 0;
    b4_dev.busy = 0;
}

// b4lens_reset removes the hook, so a test has to install it after the reset.
void b4lens_set_race_hook(void (*hook)(int where))
{
    race_hook = hook;
}
