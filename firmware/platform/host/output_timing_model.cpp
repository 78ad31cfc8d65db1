// Host model of the output timing: the frame (or field) pulses of the three
// SDI outputs as their timecode blocks see them.
#include "host/board_models.h"
#include "host/clock_models.h"
#include "host/host_platform.h"

void output_timing_model_reset();

namespace {

constexpr uint64_t HOST_HZ = 100000000u;

struct block {
    uint32_t timecode;
    uint32_t output;
    int line;   // -1: none
};
constexpr block BLOCKS[3] = {
    {0x80560000u, 0x80540000u, 140},
    {0x805C0000u, 0x805A0000u, 141},
    {0x80620000u, 0x80600000u, -1},
};

// Events per second of an SDI mode code as num / den; 0 for a code the
// output does not know.
struct rate {
    uint8_t code;
    uint32_t num;
    uint32_t den;
};
constexpr rate RATES[] = {
    {0x04, 30, 1},    {0x05, 25, 1},    {0x06, 24, 1},    {0x0E, 24000, 1001}, {0x0C, 30000, 1001},
    {0x25, 50, 1},    {0x24, 60, 1},    {0x02, 60, 1},    {0x03, 50, 1},       {0x0A, 60000, 1001},
    {0x2C, 60000, 1001},
};

struct running {
    bool on = false;
    uint8_t code = 0;
    uint64_t start = 0;
    uint64_t count = 0;    // events since start
    uint32_t events = 0;   // events in all
};

struct state {
    bool attached = false;
    running blocks[3];
};
state st;

const rate* rate_of(uint8_t code)
{
    for (const rate& r : RATES)
        if (r.code == code)
            return &r;
    return nullptr;
}

void set_line(uint32_t b)
{
    if (BLOCKS[b].line >= 0)
        gic_model_set_level(static_cast<uint32_t>(BLOCKS[b].line), fpga_model_peek(BLOCKS[b].timecode + 0x0C) != 0);
}

void observe(uint64_t now, void*)
{
    for (uint32_t b = 0; b < 3; ++b) {
        running& r = st.blocks[b];
        const bool on = fpga_model_peek(BLOCKS[b].timecode + 0x04) == 1;
        const uint8_t code = fpga_model_peek(BLOCKS[b].output + 0x100) & 0x7F;
        const rate* rt = rate_of(code);
        if (!on || rt == nullptr) {
            r.on = false;
            continue;
        }
        if (!r.on || r.code != code) {
            r.on = true;
            r.code = code;
            r.start = now;
            r.count = 0;
            continue;
        }
        bool pulse = false;
        while (r.start + (r.count + 1) * HOST_HZ * rt->den / rt->num <= now) {
            ++r.count;
            ++r.events;
            pulse = true;
        }
        if (pulse) {
            fpga_model_poke(BLOCKS[b].timecode + 0x0C, 1);
            set_line(b);
        }
    }
}

void acknowledge(uint32_t address, uint32_t value, void*)
{
    if (value != 1)
        return;
    for (uint32_t b = 0; b < 3; ++b)
        if (address == BLOCKS[b].timecode + 0x10) {
            fpga_model_poke(BLOCKS[b].timecode + 0x0C, 0);
            set_line(b);
        }
}

} // namespace

void output_timing_model_attach()
{
    if (st.attached)
        return;
    st = state{};
    st.attached = true;
    for (const block& b : BLOCKS)
        fpga_model_hook_write(b.timecode + 0x10, acknowledge, nullptr);
    host_clock_observe(observe, nullptr);
}

void output_timing_model_detach()
{
    if (!st.attached)
        return;
    host_clock_unobserve(observe, nullptr);
    for (const block& b : BLOCKS)
        fpga_model_hook_write(b.timecode + 0x10, nullptr, nullptr);
    st.attached = false;
}

uint32_t output_timing_model_events(uint32_t block)
{
    return block < 3 ? st.blocks[block].events : 0;
}

void output_timing_model_reset()
{
    // The platform reset has dropped the observer and the FPGA reset the hooks.
    st = state{};
}
