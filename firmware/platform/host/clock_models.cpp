// Host models of the clock chips, the audio codec and the reference input.
// The chips follow their register descriptions: the genlock PLL has a page
// register at 0x01 on every page and reports calibration, lock and holdover
// on page 0; the clock generator has two pages selected by register 255,
// reports a missing input clock and its lock in register 218, and keeps
// calibration values in 235..237.
#include "host/clock_models.h"

#include <cstdlib>
#include <cstring>

#include "host/board_models.h"
#include "host/host_platform.h"
#include "host/model_history.h"

namespace {

// Bit 0 of this word means a reference is present; with it clear the other bits do not matter to
// the genlock model.
constexpr uint32_t DETECTOR = 0x804e00f8u;
constexpr uint8_t GENLOCK_ADDR = 0x68;
constexpr uint8_t VIDEO_ADDR = 0x70;
constexpr uint8_t CODEC_ADDR = 0x18;

// Shared by the genlock PLL and the clock generator. clock_models_reset() clears it, so logging
// has to be turned on again after a reset.
FILE* log_out = nullptr;

double ms_since(uint64_t from)
{
    return static_cast<double>(host_clock_ticks() - from) / CLOCK_MODEL_TICKS_PER_MS;
}

bool nak_now(uint32_t& countdown)
{
    // Zero means disarmed and stays zero. With 3, two calls return false and the third counts down
    // to 0 and returns true, after which the countdown is disarmed again.
    if (countdown == 0)
        return false;
    return --countdown == 0;
}

// ---- genlock PLL ----

struct genlock_state {
    bool attached = false;
    genlock_pll_script script;
    uint32_t nak = 0;
    uint8_t regs[256][256] = {};
    uint8_t page = 0;
    // Register the next read starts at; being 8 bits wide it wraps from 0xFF to 0 and never
    // changes the page.
    uint8_t pointer = 0;
    std::vector<clock_access> log;
    uint32_t programmings = 0;
    // The programming under way and the last one finished.
    bool programming = false;
    uint64_t started = 0;
    uint32_t writes = 0;
    uint8_t ref_regs = 0;       // bits: 0x053A..0x053C written
    // Stays true while a later programming runs, so status keeps following the last finished one
    // until the new one ends.
    bool programmed = false;
    bool reference_list = false;
    uint64_t finished = 0;
    // Starts true so that no outcome is printed before a first programming has finished.
    bool reported = true;
};
// Null until attach, or until the script or log getter needs a state. The bus callbacks use it
// unchecked, so attach creates it before registering them. References from the getters end with
// the state, at the next attach or reset.
genlock_state* gl;

bool reference_present()
{
    return (fpga_model_peek(DETECTOR) & 1u) != 0;
}

bool after(uint64_t since, uint64_t delay)
{
    // NEVER has to be tested first: since + UINT64_MAX wraps to since - 1, which would look like a
    // delay already over.
    return delay != CLOCK_MODEL_NEVER && host_clock_ticks() >= since + delay;
}

bool genlock_locked()
{
    // The reference is looked at on each call, so losing it drops the lock at once. The delay
    // counts from the end of programming, so a reference that returns later than that locks
    // immediately.
    return gl->programmed && gl->reference_list && reference_present() &&
           after(gl->finished, gl->script.lock_ticks);
}

bool genlock_holdover()
{
    if (!gl->programmed)
        return false;
    // While the PLL is still acquiring a present reference it shows neither lock nor holdover; the
    // script can only add holdover once it is locked.
    if (gl->reference_list && reference_present())
        return gl->script.holdover_when_locked && genlock_locked();
    return after(gl->finished, gl->script.holdover_ticks);
}

void genlock_report(const char* outcome)
{
    if (log_out != nullptr && !gl->reported)
        fprintf(log_out, "genlock PLL: %u writes, %s list, %s, %.0f ms\n", gl->writes,
                gl->reference_list ? "reference" : "free-run", outcome, ms_since(gl->started));
    // Set even when logging is off, so an outcome already seen is not printed if a log is attached
    // later.
    gl->reported = true;
}

uint8_t genlock_value(uint8_t reg)
{
    // These page 0 registers answer from model state. Writes to them still land in regs, where
    // genlock_pll_model_reg() shows them, but bus reads do not.
    if (gl->page == 0) {
        switch (reg) {
        case 0x02: return 0x42;
        case 0x03: return 0x53;
        case 0x0E: {
            const bool locked = genlock_locked();
            const bool holdover = genlock_holdover();
            // The model has no timer of its own, so the outcome is noticed on a status read, and
            // the printed time is that of the first read that saw it.
            if (gl->programmed && !gl->reported && (locked || holdover))
                genlock_report(locked ? "locked" : "holdover");
            // With the default script and a reference list with its reference present, this gives
            // 0x02 at 100 ms and 0x00 from 200 ms. A free-run list gives 0x22 from 50 ms.
            return static_cast<uint8_t>((locked ? 0 : 0x02) | (holdover ? 0x20 : 0));
        }
        case 0x0F:
            return gl->programmed && !after(gl->finished, gl->script.calibrate_ticks) ? 0x20 : 0x00;
        default: break;
        }
    }
    if (reg == 0x01)
        return gl->page;
    return gl->regs[gl->page][reg];
}

void genlock_store(uint8_t reg, uint8_t value)
{
    // Logged before the page changes, so a page select is recorded under the page it leaves.
    history_append(gl->log, {host_clock_ticks(), gl->page, reg, value, true});
    if (reg == 0x01) {
        gl->page = value;
        return;
    }
    gl->regs[gl->page][reg] = value;
    // Page 0x0B and register 0x24 give 0x0B24, the write that opens a programming when its value
    // is 0xC0.
    const uint32_t full = static_cast<uint32_t>(gl->page) << 8 | reg;
    if (full == 0x0B24 && value == 0xC0) {
        // Has to come before the counters are restarted, because the report prints the previous
        // run's writes and start time.
        if (gl->programming || !gl->reported)
            genlock_report("no lock");
        gl->programming = true;
        gl->started = host_clock_ticks();
        gl->writes = 0;
        gl->ref_regs = 0;
    }
    if (!gl->programming)
        return;
    // The opening and closing writes are counted; page selects returned earlier and are not.
    ++gl->writes;
    if (full >= 0x053A && full <= 0x053C)
        gl->ref_regs |= static_cast<uint8_t>(1u << (full - 0x053A));
    if (full == 0x0B25 && value == 0x02) {
        gl->programming = false;
        gl->programmed = true;
        // A reference list means that all three registers 0x053A to 0x053C were written during
        // this programming, in whatever order and with whatever values. One missing makes it a
        // free-run list.
        gl->reference_list = gl->ref_regs == 0x7;
        // Calibration, lock and holdover delays all count from here.
        gl->finished = host_clock_ticks();
        gl->reported = false;
        ++gl->programmings;
    }
}

int32_t genlock_write(void*, const uint8_t* data, uint32_t len)
{
    // The countdown runs before the length check, so an empty write uses up a count too. A refused
    // write leaves pointer, registers and log untouched.
    if (nak_now(gl->nak) || len == 0)
        return -1;
    gl->pointer = data[0];
    // A one-byte write only moves the pointer, which is how a read chooses its first register.
    if (len >= 2)
        genlock_store(data[0], data[1]);
    return static_cast<int32_t>(len);
}

int32_t genlock_read(void*, uint8_t* data, uint32_t len)
{
    // Reads and writes share one countdown: a pointer write followed by a separate read uses two
    // counts.
    if (nak_now(gl->nak))
        return -1;
    for (uint32_t i = 0; i < len; ++i) {
        data[i] = genlock_value(gl->pointer);
        history_append(gl->log, {host_clock_ticks(), gl->page, gl->pointer, data[i], false});
        ++gl->pointer;
    }
    return static_cast<int32_t>(len);
}

// ---- clock generator ----

struct video_state {
    bool attached = false;
    video_pll_script script;
    uint32_t nak = 0;
    uint8_t regs[2][256] = {};
    uint8_t pointer = 0;
    std::vector<clock_access> log;
    uint32_t programmings = 0;
    bool outputs_off = false;
    uint64_t off_since = 0;
    bool reset_done = false;
    uint64_t reset_since = 0;
    uint32_t writes = 0;
};
video_state* vp;

uint8_t video_page()
{
    // Only bit 0 selects the page, so a value of 3 also means page 1.
    return vp->regs[0][255] & 1u;
}

uint8_t video_value(uint8_t reg)
{
    if (reg == 255)
        return vp->regs[0][255];
    if (video_page() == 0 && reg == 218) {
        // Both conditions apply only while the outputs are off; otherwise the status is 0. With
        // the default script, 230 = 0x10 gives 0x11 until 5 ms after the soft reset, and without
        // that reset it stays 0x11. An input clock that never comes adds 0x04, giving 0x15.
        uint8_t v = 0;
        if (vp->outputs_off && !after(vp->off_since, vp->script.input_clock_ticks))
            v |= 0x04;
        if (vp->outputs_off && !(vp->reset_done && after(vp->reset_since, vp->script.lock_ticks)))
            v |= 0x11;   // calibrating, loss of lock; bit 2 is the input clock
        return v;
    }
    return vp->regs[video_page()][reg];
}

void video_store(uint8_t reg, uint8_t value)
{
    const uint8_t page = video_page();
    history_append(vp->log, {host_clock_ticks(), page, reg, value, true});
    if (reg == 255) {
        // The page register is the same on both pages, so both copies are kept equal; video_page()
        // reads the first.
        vp->regs[0][255] = vp->regs[1][255] = value;
        ++vp->writes;
        return;
    }
    // Status and calibration results are the chip's own.
    if (page == 0 && (reg == 218 || (reg >= 235 && reg <= 237)))
        return;
    vp->regs[page][reg] = value;
    ++vp->writes;
    // Registers 230 and 246 steer a programming on page 0 only; on page 1 the same numbers are
    // plain storage.
    if (page != 0)
        return;
    if (reg == 230 && value == 0x10) {
        // A programming that never switched the outputs on failed.
        if (vp->outputs_off && log_out != nullptr)
            fprintf(log_out, "clock generator: %u writes, outputs stayed off, %.0f ms\n", vp->writes - 1,
                    ms_since(vp->off_since));
        vp->outputs_off = true;
        vp->off_since = host_clock_ticks();
        // A soft reset from an earlier run must not count: the lock time starts only with a reset
        // made after the outputs went off.
        vp->reset_done = false;
        // This write was already added to the old run's count, hence the minus one in the message
        // above; here it becomes the first of the new run.
        vp->writes = 1;
    } else if (reg == 246 && value == 0x02) {
        vp->reset_done = true;
        vp->reset_since = host_clock_ticks();
    } else if (reg == 230 && value == 0x00 && vp->outputs_off) {
        // Switching the outputs on completes the programming whether or not the lock time has
        // passed. Repeating the write changes no count, since the outputs are no longer off.
        vp->outputs_off = false;
        ++vp->programmings;
        if (log_out != nullptr)
            fprintf(log_out, "clock generator: %u writes, outputs on, %.0f ms\n", vp->writes,
                    ms_since(vp->off_since));
    }
}

int32_t video_write(void*, const uint8_t* data, uint32_t len)
{
    if (nak_now(vp->nak) || len == 0)
        return -1;
    vp->pointer = data[0];
    if (len >= 2)
        video_store(data[0], data[1]);
    return static_cast<int32_t>(len);
}

int32_t video_read(void*, uint8_t* data, uint32_t len)
{
    if (nak_now(vp->nak))
        return -1;
    for (uint32_t i = 0; i < len; ++i) {
        data[i] = video_value(vp->pointer);
        history_append(vp->log, {host_clock_ticks(), video_page(), vp->pointer, data[i], false});
        ++vp->pointer;
    }
    return static_cast<int32_t>(len);
}

// ---- codec ----

struct codec_state {
    bool attached = false;
    uint32_t nak = 0;
    uint8_t regs[256] = {};
    uint8_t pointer = 0;
    std::vector<codec_write> writes;
};
codec_state* cd;

int32_t codec_bus_write(void*, const uint8_t* data, uint32_t len)
{
    if (len == 0)
        return -1;
    // Unlike the PLL models, only writes that carry a value use up the countdown; pointer writes,
    // empty writes and reads do not.
    if (len >= 2 && nak_now(cd->nak))
        return -1;
    cd->pointer = data[0];
    if (len >= 2) {
        cd->regs[data[0]] = data[1];
        history_append(cd->writes, {host_clock_ticks(), data[0], data[1]});
    }
    return static_cast<int32_t>(len);
}

int32_t codec_bus_read(void*, uint8_t* data, uint32_t len)
{
    // The pointer itself does not move, so a second read starts at the same register. The cast
    // wraps the index from 255 to 0.
    for (uint32_t i = 0; i < len; ++i)
        data[i] = cd->regs[static_cast<uint8_t>(cd->pointer + i)];
    return static_cast<int32_t>(len);
}

// ---- reference input ----

struct ref_code {
    const char* name;
    int gmode;
    uint8_t line;
    bool fractional;
    bool double_rate;
};
// Gmodes 1 and 3 have no entry, so genlock_ref_model_set() refuses them.
constexpr ref_code REFS[] = {
    {"480i59.94", 0, 5, true, false},    {"576i50", 2, 6, false, false},
    {"1080p30", 4, 13, false, false},    {"1080p25", 5, 14, false, false},
    {"1080p24", 6, 15, false, false},    {"1080p23.98", 7, 15, true, false},
    {"1080p29.97", 8, 13, true, false},  {"1080p50", 9, 14, false, true},
    {"1080p60", 10, 13, false, true},    {"1080i60", 11, 11, false, false},
    {"1080i50", 12, 12, false, false},   {"1080i59.94", 13, 11, true, false},
    {"1080p59.94", 14, 13, true, true},
};

uint32_t encode(const ref_code& r)
{
    // 1080p59.94 has line code 13, fractional and double rate: 1 + 0xD00 + 0x10 + 4 = 0xD15.
    // 1080i50 is just 0xC01.
    return 1u | static_cast<uint32_t>(r.line) << 8 | (r.fractional ? 0x10u : 0) | (r.double_rate ? 2u << 1 : 0);
}

template <typename T>
T* fresh(T*& p)
{
    // Frees any earlier state, so each attach starts from the defaults and a script set before it
    // is lost.
    delete p;
    p = new T();
    return p;
}

} // namespace

void genlock_pll_model_attach()
{
    fresh(gl)->attached = true;
    bus_model_attach(BUS_I2C_PS, 0, GENLOCK_ADDR, bus_device_model{genlock_write, genlock_read, nullptr, nullptr});
}

void genlock_pll_model_detach()
{
    bus_model_detach(BUS_I2C_PS, 0, GENLOCK_ADDR);
    // The state is kept, so the log, registers and counters can still be read after detaching.
    if (gl)
        gl->attached = false;
}

genlock_pll_script& genlock_pll_model_script() { return gl ? gl->script : fresh(gl)->script; }
void genlock_pll_model_nak_at(uint32_t n) { if (gl) gl->nak = n; }
const std::vector<clock_access>& genlock_pll_model_log() { return gl ? gl->log : fresh(gl)->log; }
void genlock_pll_model_clear_log() { if (gl) gl->log.clear(); }
uint8_t genlock_pll_model_reg(uint8_t page, uint8_t reg) { return gl ? gl->regs[page][reg] : 0; }
uint32_t genlock_pll_model_programmings() { return gl ? gl->programmings : 0; }

uint8_t video_pll_model_initial(uint8_t page, uint8_t reg)
{
    // Gives 0x5A, 0x8D and 0xC0 for registers 235, 236 and 237.
    if (page == 0 && reg >= 235 && reg <= 237)
        return static_cast<uint8_t>(0x5A + (reg - 235) * 0x33);   // calibration results, never 0
    if (reg == 255 || (page == 0 && reg == 218))
        return 0;
    // A pattern that differs between the pages: register 10 starts as 0x67 on page 0 and 0x6A on
    // page 1. The mask keeps the low byte, so register 40 on page 0 wraps from 0x139 to 0x39.
    return static_cast<uint8_t>((reg * 7u + page * 3u + 0x21u) & 0xFF);
}

void video_pll_model_attach()
{
    fresh(vp)->attached = true;
    // Filled before the chip goes on the bus, so the first read already sees power-on values;
    // register 255 is 0, which selects page 0.
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t r = 0; r < 256; ++r)
            vp->regs[p][r] = video_pll_model_initial(static_cast<uint8_t>(p), static_cast<uint8_t>(r));
    bus_model_attach(BUS_I2C_PS, 0, VIDEO_ADDR, bus_device_model{video_write, video_read, nullptr, nullptr});
}

void video_pll_model_detach()
{
    bus_model_detach(BUS_I2C_PS, 0, VIDEO_ADDR);
    if (vp)
        vp->attached = false;
}

video_pll_script& video_pll_model_script() { return vp ? vp->script : fresh(vp)->script; }
void video_pll_model_nak_at(uint32_t n) { if (vp) vp->nak = n; }
const std::vector<clock_access>& video_pll_model_log() { return vp ? vp->log : fresh(vp)->log; }
void video_pll_model_clear_log() { if (vp) vp->log.clear(); }
uint8_t video_pll_model_reg(uint8_t page, uint8_t reg) { return vp ? vp->regs[page & 1][reg] : 0; }
uint32_t video_pll_model_programmings() { return vp ? vp->programmings : 0; }

void codec_model_attach()
{
    fresh(cd)->attached = true;
    bus_model_attach(BUS_I2C_PS, 0, CODEC_ADDR, bus_device_model{codec_bus_write, codec_bus_read, nullptr, nullptr});
}

void codec_model_detach()
{
    bus_model_detach(BUS_I2C_PS, 0, CODEC_ADDR);
    if (cd)
        cd->attached = false;
}

void codec_model_nak_at(uint32_t n) { if (cd) cd->nak = n; }
const std::vector<codec_write>& codec_model_writes() { return cd ? cd->writes : fresh(cd)->writes; }
void codec_model_clear_writes() { if (cd) cd->writes.clear(); }
uint8_t codec_model_reg(uint8_t reg) { return cd ? cd->regs[reg] : 0; }

int genlock_ref_model_set(int gmode)
{
    if (gmode == GENLOCK_REF_NONE) {
        fpga_model_poke(DETECTOR, 0);
        return 0;
    }
    for (const ref_code& r : REFS)
        if (r.gmode == gmode) {
            fpga_model_poke(DETECTOR, encode(r));
            return 0;
        }
    // An unknown gmode leaves the detector word as it was.
    return -22;
}

void genlock_ref_model_set_word(uint32_t word) { fpga_model_poke(DETECTOR, word); }
uint32_t genlock_ref_model_word() { return fpga_model_peek(DETECTOR); }

int genlock_ref_model_parse(const char* text, uint32_t* word)
{
    if (text == nullptr || word == nullptr)
        return -22;
    if (strcmp(text, "none") == 0) {
        *word = 0;
        return 0;
    }
    for (const ref_code& r : REFS)
        if (strcmp(text, r.name) == 0) {
            *word = encode(r);
            return 0;
        }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text[2] != '\0') {
        char* end = nullptr;
        const unsigned long v = strtoul(text + 2, &end, 16);
        // Trailing characters are refused, and where unsigned long has 64 bits so is 0x100000000.
        // The text 0xD15 gives the same word as 1080p59.94. The caller's word is written only on
        // success.
        if (*end == '\0' && v <= 0xFFFFFFFFul) {
            *word = static_cast<uint32_t>(v);
            return 0;
        }
    }
    return -22;
}

void clock_models_log(FILE* out)
{
    log_out = out;
}

void output_timing_model_reset();

void clock_models_reset()
{
    output_timing_model_reset();
    delete gl;
    // Cleared because the getters test these pointers and the next attach deletes whatever they
    // hold.
    gl = nullptr;
    delete vp;
    vp = nullptr;
    delete cd;
    cd = nullptr;
    log_out = nullptr;
}
