// A B4 lens on UART port 2: hears every send, answers each good request a
// turnaround after its last byte left the port, one byte per character time,
// on the virtual clock. Positions travel towards their targets at a settable
// rate; the zoom speed drives the zoom.
#include <cstring>
#include <deque>
#include <map>

#include "board_hal.h"
#include "host/board_models.h"
#include "host/host_platform.h"
#include "host/lens_models.h"
#include "platform.h"
#include "host/model_history.h"

namespace {

constexpr uint32_t PORT = 2;
constexpr uint64_t TICKS_PER_US = PLAT_CLOCK_HZ / 1000000;

// One reply byte and the tick at which it has fully arrived. Entries in out are in ascending order
// of at, so observe can stop at the first one not yet due.
struct pending_byte {
    uint64_t at;
    uint8_t byte;
};

struct lens_model {
    bool attached = false;
    bool observing = false;
    uint64_t turnaround_us = 1000;
    uint32_t rate = 100;   // position units per ms
    std::map<uint8_t, std::string> strings;
    std::map<uint8_t, uint16_t> values;   // 0x13..0x16 focal values, 0x31..0x33 positions
    uint16_t target[3] = {0, 0, 0};       // zoom, focus, iris
    // 0x8000 means standstill, and the zoom then follows target[0]; any other value drives the
    // zoom and overrides the target.
    uint16_t zoom_speed = 0x8000;
    uint8_t sw[5] = {0, 0, 0, 0, 0};
    // Poll lists: requests 0x70 and 0x71 fill them, 0x60 and 0x61 read the listed values.
    std::vector<uint8_t> multi[2];
    std::vector<uint8_t> in;
    std::deque<pending_byte> out;
    uint64_t last_move = 0;
    // Fraction of a unit left over per axis. At rate 100 a step of 1 us moves only 0.1 unit, which
    // would be lost at each step without this carry.
    double frac[3] = {0, 0, 0};
    b4_lens_faults faults;
    std::vector<b4_frame_entry> frames;
    FILE* log = nullptr;
};

lens_model lm;

// Leaves log, attached, observing and last_move alone, so a log set before attaching keeps
// working.
void set_defaults()
{
    lm.strings = {{0x10, "FUJINON"}, {0x11, "HA22x7.8"}, {0x12, "BERM-M48"}, {0x17, "12345678"}};
    lm.values = {{0x13, 18}, {0x14, 1716}, {0x15, 78}, {0x16, 0}, {0x31, 0}, {0x32, 0}, {0x33, 0}};
    lm.target[0] = lm.target[1] = lm.target[2] = 0;
    lm.zoom_speed = 0x8000;
    std::memset(lm.sw, 0, sizeof lm.sw);
    lm.multi[0].clear();
    lm.multi[1].clear();
    lm.in.clear();
    lm.out.clear();
    lm.frac[0] = lm.frac[1] = lm.frac[2] = 0;
    lm.faults = b4_lens_faults{};
    lm.frames.clear();
    lm.turnaround_us = 1000;
    lm.rate = 100;
}

// Ticks for one character: start bit, data, optional parity, stop bits. 8N1 is 10 bits, so at
// 76800 baud it takes about 130 us. A baud of 0 counts as 9600 to avoid dividing by zero.
uint64_t char_ticks()
{
    hal_uart_format f;
    hal_uart_get_format(PORT, &f);
    uint32_t baud = f.baud ? f.baud : 9600;
    uint32_t bits = 1 + f.data_bits + (f.parity ? 1 : 0) + f.stop_bits;
    return static_cast<uint64_t>(bits) * PLAT_CLOCK_HZ / baud;
}

// The lens hears requests only at 76800 8N1; peer drops whatever is sent in another format.
bool line_ok()
{
    hal_uart_format f;
    hal_uart_get_format(PORT, &f);
    return f.baud == 76800 && f.data_bits == 8 && f.parity == 0 && f.stop_bits == 1;
}

// The time stored is that of the call, so a reply is stamped when it is queued, not when its bytes
// arrive.
void record(bool from_lens, const std::vector<uint8_t>& bytes)
{
    history_append(lm.frames, {host_clock_ticks(), from_lens, bytes});
    if (lm.log != nullptr) {
        std::fprintf(lm.log, "b4 %s %10.3f ms:", from_lens ? "<-" : "->",
                     static_cast<double>(host_clock_ticks()) / (PLAT_CLOCK_HZ / 1000));
        for (uint8_t b : bytes)
            std::fprintf(lm.log, " %02x", b);
        std::fputc('\n', lm.log);
    }
}

// Builds length nibble, code, data and a checksum that brings the byte sum to 0 modulo 256. Code
// 0x31 with 0x1234 gives 02 31 12 34, sum 0x79, so the checksum is 0x87.
std::vector<uint8_t> frame(uint8_t code, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> f;
    f.push_back(static_cast<uint8_t>(data.size() & 0x0F));
    f.push_back(code);
    f.insert(f.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = static_cast<uint8_t>(sum + b);
    f.push_back(static_cast<uint8_t>(0x100 - sum));
    return f;
}

uint16_t position(int axis)
{
    return lm.values[static_cast<uint8_t>(0x31 + axis)];
}

void be16(std::vector<uint8_t>& d, uint16_t v)
{
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
}

// Must accept exactly the codes value_of can answer, since a 0x60 or 0x61 reply is built from the
// accepted ones.
bool supported_poll(uint8_t code)
{
    return (code >= 0x31 && code <= 0x33) || (code >= 0x50 && code <= 0x54);
}

void value_of(uint8_t code, std::vector<uint8_t>& d)
{
    if (code >= 0x31 && code <= 0x33)
        be16(d, position(code - 0x31));
    else if (code >= 0x50 && code <= 0x54)
        d.push_back(lm.sw[code - 0x50]);
}

// The reply to one good request, or false for silence.
bool answer(const std::vector<uint8_t>& req, std::vector<uint8_t>& reply)
{
    // peer passes only complete frames, so the code and n data bytes are present.
    uint8_t code = req[1];
    uint32_t n = req[0] & 0x0F;
    const uint8_t* data = req.data() + 2;
    std::vector<uint8_t> d;
    switch (code) {
    case 0x01:
    case 0x4F:
        break;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x17: {
        const std::string& s = lm.strings[code];
        d.assign(s.begin(), s.begin() + std::min<size_t>(s.size(), 15));
        break;
    }
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x31:
    case 0x32:
    case 0x33:
        be16(d, lm.values[code]);
        break;
    case 0x21:
    case 0x22:
    case 0x23:
        // A request with too little data is still acknowledged but changes nothing. The axis
        // itself moves later, in move_axes.
        if (n >= 2)
            lm.target[code - 0x21] = static_cast<uint16_t>(data[0] << 8 | data[1]);
        break;
    case 0x26:
        if (n >= 2)
            lm.zoom_speed = static_cast<uint16_t>(data[0] << 8 | data[1]);
        break;
    case 0x44:
        // Switch 4 is the one that poll 0x54 reads back.
        if (n >= 1)
            lm.sw[4] = data[0];
        break;
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
        d.push_back(lm.sw[code - 0x50]);
        break;
    case 0x60:
    case 0x61:
        // Values follow in list order without their codes: a list of 0x31 and 0x54 gives two
        // position bytes and one switch byte.
        for (uint8_t c : lm.multi[code - 0x60])
            value_of(c, d);
        break;
    case 0x70:
    case 0x71: {
        std::vector<uint8_t>& m = lm.multi[code - 0x70];
        m.clear();
        for (uint32_t i = 0; i < n; ++i)
            if (supported_poll(data[i]))
                m.push_back(data[i]);
        // Normally echoes the accepted codes. The setup_reply fault changes only this answer; the
        // stored list stays as requested.
        d = lm.faults.setup_reply.empty() ? m : lm.faults.setup_reply;
        break;
    }
    default:
        return false;
    }
    reply = frame(code, d);
    return true;
}

// The first byte is due one character time after start, or after the last queued byte if that is
// later, so replies never overlap on the line.
void schedule(const std::vector<uint8_t>& bytes, uint64_t start)
{
    uint64_t ct = char_ticks();
    uint64_t at = start;
    if (!lm.out.empty() && lm.out.back().at > at)
        at = lm.out.back().at;
    for (uint8_t b : bytes) {
        at += ct;
        lm.out.push_back({at, b});
    }
}

// Takes the reply by value because the faults alter it. At most one of the four corruptions
// applies per reply, the first with a count left; late, stray and duplicate can come on top.
void send_reply(std::vector<uint8_t> reply, uint64_t start)
{
    b4_lens_faults& f = lm.faults;
    if (f.wrong_checksum > 0) {
        --f.wrong_checksum;
        reply.back() = static_cast<uint8_t>(reply.back() + 1);
    } else if (f.wrong_code > 0) {
        --f.wrong_code;
        // Flips one bit, so 0x31 becomes 0x39, then recomputes the checksum so that the code is
        // the only thing wrong.
        reply[1] = static_cast<uint8_t>(reply[1] ^ 0x08);
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < reply.size(); ++i)
            sum = static_cast<uint8_t>(sum + reply[i]);
        reply.back() = static_cast<uint8_t>(0x100 - sum);
    } else if (f.cut > 0) {
        --f.cut;
        // Drops the checksum byte, while the header still announces the full frame.
        reply.pop_back();
    } else if (f.overannounce > 0) {
        --f.overannounce;
        // Announces two data bytes more than follow, so a receiver going by the length keeps
        // waiting.
        reply[0] = static_cast<uint8_t>((reply[0] & 0xF0) | ((reply[0] + 2) & 0x0F));
    }
    if (f.late_us > 0) {
        start += f.late_us * TICKS_PER_US;
        f.late_us = 0;
    }
    // Stray bytes go out once, ahead of the reply and in the same history entry.
    std::vector<uint8_t> all = f.stray;
    f.stray.clear();
    all.insert(all.end(), reply.begin(), reply.end());
    if (f.duplicate > 0) {
        --f.duplicate;
        all.insert(all.end(), reply.begin(), reply.end());
    }
    record(true, all);
    schedule(all, start);
}

void peer(void*, uint32_t, const uint8_t* data, uint32_t len)
{
    // Tick at which the last byte of this send has left the port; the turnaround counts from here.
    uint64_t leaves = host_clock_ticks() + len * char_ticks();
    if (lm.faults.silent || !line_ok())
        return;
    // Bytes are kept between calls, so a request split over several sends is still put together.
    lm.in.insert(lm.in.end(), data, data + len);
    for (;;) {
        // Resynchronise on a plausible header.
        while (!lm.in.empty() && (lm.in[0] & 0xF0) != 0)
            lm.in.erase(lm.in.begin());
        if (lm.in.size() < 3)
            return;
        // Header, code and checksum add three to the data length: header 0x02 needs 5 bytes.
        size_t need = (lm.in[0] & 0x0F) + 3u;
        if (lm.in.size() < need)
            return;
        std::vector<uint8_t> req(lm.in.begin(), lm.in.begin() + static_cast<long>(need));
        lm.in.erase(lm.in.begin(), lm.in.begin() + static_cast<long>(need));
        record(false, req);
        uint8_t sum = 0;
        for (uint8_t b : req)
            sum = static_cast<uint8_t>(sum + b);
        // A bad checksum gets no reply and also discards whatever was buffered behind the frame.
        if (sum != 0) {
            lm.in.clear();
            continue;
        }
        std::vector<uint8_t> reply;
        if (answer(req, reply))
            send_reply(reply, leaves + lm.turnaround_us * TICKS_PER_US);
    }
}

// Brings the three axes up to now. A second call at the same tick does nothing, so both observe
// and the light query may call it.
void move_axes(uint64_t now)
{
    if (now <= lm.last_move)
        return;
    double ms = static_cast<double>(now - lm.last_move) / (PLAT_CLOCK_HZ / 1000);
    lm.last_move = now;
    for (int a = 0; a < 3; ++a) {
        uint8_t code = static_cast<uint8_t>(0x31 + a);
        double pos = lm.values[code] + lm.frac[a];
        double step = lm.rate * ms;
        if (a == 0 && lm.zoom_speed != 0x8000) {
            // Scales the speed to about -1 to 1: 0xC000 gives 0.5, which at rate 100 is 50 units
            // per ms.
            double dir = (static_cast<double>(lm.zoom_speed) - 32768.0) / 32767.0;
            pos += dir * step;
            if (pos < 0)
                pos = 0;
            if (pos > 65535)
                pos = 65535;
            // The target follows the driven zoom; otherwise the zoom would run back to its old
            // target once the speed returns to 0x8000.
            lm.target[0] = static_cast<uint16_t>(pos);
        } else {
            double t = lm.target[a];
            // Steps stop at the target: from 950 towards 1000 with a step of 100 the axis ends at
            // 1000.
            if (pos < t)
                pos = pos + step > t ? t : pos + step;
            else if (pos > t)
                pos = pos - step < t ? t : pos - step;
        }
        uint16_t whole = static_cast<uint16_t>(pos);
        lm.frac[a] = pos - whole;
        lm.values[code] = whole;
    }
}

void observe(uint64_t now, void*)
{
    move_axes(now);
    // Due bytes are taken out of the queue before any is injected, so a reply queued during
    // injection cannot disturb the loop.
    std::vector<uint8_t> due;
    while (!lm.out.empty() && lm.out.front().at <= now) {
        due.push_back(lm.out.front().byte);
        lm.out.pop_front();
    }
    // Each byte on its own, as a 16550 hands them over one at a time at worst.
    for (uint8_t b : due)
        uart_model_inject(PORT, &b, 1);
}

} // namespace

void b4_lens_model_attach()
{
    // Resets settings and faults, so strings, values, rate and turnaround must be set after
    // attaching.
    set_defaults();
    lm.attached = true;
    lm.last_move = host_clock_ticks();
    uart_model_set_peer(PORT, peer, nullptr);
    // Keeps a second attach from registering the observer twice.
    if (!lm.observing) {
        host_clock_observe(observe, nullptr);
        lm.observing = true;
    }
}

// Keeps positions, frames and the log, so they can still be read afterwards.
void b4_lens_model_detach()
{
    if (lm.attached)
        uart_model_set_peer(PORT, nullptr, nullptr);
    if (lm.observing)
        host_clock_unobserve(observe, nullptr);
    lm.observing = false;
    lm.attached = false;
    lm.out.clear();
    lm.in.clear();
}

void b4_lens_model_forget()
{
    // The platform reset dropped every observer already.
    lm.observing = false;
    lm.attached = false;
    lm.out.clear();
    lm.in.clear();
    lm.log = nullptr;
}

void b4_lens_model_set_turnaround_us(uint64_t us)
{
    lm.turnaround_us = us;
}

void b4_lens_model_set_rate(uint32_t units_per_ms)
{
    lm.rate = units_per_ms;
}

void b4_lens_model_set_string(uint8_t code, const std::string& text)
{
    // 15 bytes is the most the length nibble can announce.
    lm.strings[code] = text.substr(0, 15);
}

void b4_lens_model_set_value(uint8_t code, uint16_t value)
{
    lm.values[code] = value;
    // Moves the target along with the position; otherwise the axis would travel back to its old
    // target.
    if (code >= 0x31 && code <= 0x33)
        lm.target[code - 0x31] = value;
}

uint16_t b4_lens_model_value(uint8_t code)
{
    return lm.values[code];
}

uint16_t b4_lens_model_target(int axis)
{
    return axis >= 0 && axis < 3 ? lm.target[axis] : 0;
}

uint16_t b4_lens_model_zoom_speed()
{
    return lm.zoom_speed;
}

void b4_lens_model_set_switch(uint32_t index, uint8_t value)
{
    if (index < 5)
        lm.sw[index] = value;
}

uint8_t b4_lens_model_switch(uint32_t index)
{
    return index < 5 ? lm.sw[index] : 0;
}

// Gives the live fault settings: send_reply uses up the counts, and attaching resets them.
b4_lens_faults& b4_lens_model_faults()
{
    return lm.faults;
}

const std::vector<b4_frame_entry>& b4_lens_model_frames()
{
    return lm.frames;
}

void b4_lens_model_clear_frames()
{
    lm.frames.clear();
}

void b4_lens_model_log(FILE* out)
{
    // The caller keeps ownership of the stream and must keep it open while it is set; null turns
    // logging off.
    lm.log = out;
}

void md_lens_model_forget();

void lens_models_forget()
{
    b4_lens_model_forget();
    md_lens_model_forget();
}

uint32_t b4_lens_model_light()
{
    // The lens's own iris table: iris value and f-number x10, f/16 to f/1.6.
    static const lens_iris_point iris[] = {{32750, 160}, {36680, 110}, {40610, 80}, {44540, 56},
                                           {49125, 40},  {53055, 28},  {56985, 20}, {59605, 16}};
    // Catches up on travel first, so the light matches the iris position at this tick.
    move_axes(host_clock_ticks());
    return lens_model_light(lens_model_fnumber(iris, sizeof iris / sizeof iris[0], lm.values[0x33]));
}
