// LUT all-colours windows and the defect-pixel block, on the FPGA model's
// per-address hooks.
#include "host/isp_block_models.h"

#include "host/board_models.h"
#include "host/host_platform.h"

namespace {

// Each base starts a 64 KiB region, which lets lut_all_write recover the base by clearing an
// address's low 16 bits.
constexpr uint32_t LUT_BASES[2] = {0x80410000u, 0x80430000u};
constexpr uint32_t LUT_ALL = 0x3000;
constexpr uint32_t LUT_ENTRIES = 1024;

constexpr uint32_t DPC_MODE = DEFECT_MODEL_BASE + 0x2900;
constexpr uint32_t DPC_THRESHOLD = DEFECT_MODEL_BASE + 0x2918;
constexpr uint32_t DPC_CONTROL = DEFECT_MODEL_BASE + 0x295c;
constexpr uint32_t DPC_INDEX = DEFECT_MODEL_BASE + 0x2964;
constexpr uint32_t DPC_ENTRY = DEFECT_MODEL_BASE + 0x2968;
constexpr uint32_t DPC_FOUND = DEFECT_MODEL_BASE + 0x296c;
constexpr uint32_t DPC_MODE_DETECT = 1u << 5;
constexpr uint32_t DPC_CONTROL_RUN = 1u << 0;

// State of one defect search. Nothing runs in the background: a search is a start time plus a
// flag, and its results are written when a later register access calls finish_search.
struct defect_state {
    uint32_t table[DEFECT_MODEL_ENTRIES];
    std::vector<defect_model_pixel> pixels;
    uint64_t search_ticks;
    bool searching;
    uint64_t started;
    uint32_t searches;
    void (*on_search)(void*);
    void* on_search_ctx;
};
defect_state dpc;

constexpr uint32_t ISP_WB_PROPS = 0x0510;
constexpr uint32_t ISP_WB_FRAMES = 0x0524;
constexpr uint32_t ISP_HIST_PROPS = 0x2400;
constexpr uint32_t ISP_EXP_CTRL = 0x2600;
constexpr uint32_t SOURCE_WB = 1u << 4;
constexpr uint32_t SOURCE_HIST = 1u << 15;
constexpr uint32_t SOURCE_EXPOSURE = 1u << 18;
// A frame clock that fell this far behind (the firmware blocked) skips
// ahead instead of delivering every missed frame at once.
constexpr uint64_t MAX_CATCH_UP = 8;

// Shared by both ISPs: one period and one next due time, but a white-balance frame count and a
// scene for each.
struct frame_clock_state {
    uint64_t period;
    uint64_t next;
    uint64_t frames;
    uint32_t wb_frames[2];
    isp_model_results scene[2];
    bool observing;
    isp_scene_source source;
    void* source_ctx;
    isp_period_source period_source;
    void* period_ctx;
};
frame_clock_state clock_state;

// Plays one frame end for one ISP. The registers are read afresh each time, so a block the
// firmware switches on or off takes effect at the next frame.
void frame(uint32_t isp)
{
    const uint32_t base = ISP_MODEL_BASE[isp];
    uint32_t sources = 0;
    if ((fpga_model_peek(base + ISP_WB_PROPS) & 3) == 2) {
        // The low three bits hold the interval minus one: a field of 2 gives every = 3, so white
        // balance completes on the third frame. The >= still fires if the field is lowered below
        // the running count.
        const uint32_t every = (fpga_model_peek(base + ISP_WB_FRAMES) & 7) + 1;
        if (++clock_state.wb_frames[isp] >= every) {
            clock_state.wb_frames[isp] = 0;
            sources |= SOURCE_WB;
        }
    } else {
        // Leaving this mode discards a partial count, so switching it on again waits a whole
        // interval.
        clock_state.wb_frames[isp] = 0;
    }
    if (fpga_model_peek(base + ISP_HIST_PROPS) & 7)
        sources |= SOURCE_HIST;
    if (fpga_model_peek(base + ISP_EXP_CTRL) & 1)
        sources |= SOURCE_EXPOSURE;
    // The source updates the stored scene before completion hands it over, and is called even when
    // no block is due.
    if (clock_state.source != nullptr)
        clock_state.source(isp, &clock_state.scene[isp], clock_state.source_ctx);
    if (sources != 0)
        isp_model_complete(isp, sources, &clock_state.scene[isp]);
}

void frame_clock_tick(uint64_t now, void*)
{
    if (clock_state.period == 0)
        return;
    // With period 10 and next 100, a tick at 175 delivers the eight frames due at 100 to 170. At
    // 185 the limit of 180 is reached, so next becomes 185 - 85 % 10 = 180 and a single frame is
    // delivered.
    if (now >= clock_state.next + MAX_CATCH_UP * clock_state.period)
        clock_state.next = now - (now - clock_state.next) % clock_state.period;
    while (now >= clock_state.next) {
        ++clock_state.frames;
        frame(0);
        frame(1);
        if (clock_state.period_source != nullptr) {
            // Asked after both ISPs had their frame, so a new period sets the distance to the next
            // frame. Zero keeps the current one, as a zero period would never let this loop end.
            const uint64_t p = clock_state.period_source(clock_state.period_ctx);
            if (p != 0)
                clock_state.period = p;
        }
        clock_state.next += clock_state.period;
    }
}

// The all-colours window stores nothing itself.
bool lut_all_write(uint32_t address, uint32_t* value, void*)
{
    // A write to 0x80413004 has offset 4 and is copied to 0x80410004, 0x80411004 and 0x80412004.
    const uint32_t base = address & ~0xFFFFu;
    const uint32_t offset = address - base - LUT_ALL;
    for (uint32_t window = 0; window < 3; ++window)
        fpga_model_poke(base + window * 0x1000 + offset, *value);
    return false;
}

uint32_t index_now()
{
    // The mask keeps the index inside the table. The entry hooks do not advance it.
    return fpga_model_peek(DPC_INDEX) & (DEFECT_MODEL_ENTRIES - 1);
}

// Completes a search once its time has passed, and otherwise changes nothing. Threshold and pixels
// are taken here, not at the start, so changes made during the search count.
void finish_search()
{
    if (!dpc.searching || host_clock_ticks() - dpc.started < dpc.search_ticks)
        return;
    dpc.searching = false;
    ++dpc.searches;
    const uint32_t threshold = fpga_model_peek(DPC_THRESHOLD) & 0xFF;
    uint32_t n = 0;
    auto put = [&n](uint32_t entry) {
        if (n < DEFECT_MODEL_ENTRIES)
            dpc.table[n] = entry & DEFECT_MODEL_ENTRY_MASK;
        // Counts on past the end of the table, where entries are no longer stored.
        ++n;
    };
    for (const defect_model_pixel& p : dpc.pixels)
        if (p.strength > threshold)
            put(p.entry);
    // The end mark is counted too: with threshold 0x20 and strengths 0x10, 0x20 and 0x30, only the
    // last pixel is kept and the found register reads 2.
    put(DEFECT_MODEL_END_MARK);
    fpga_model_poke(DPC_FOUND, n);
}

// Hooked to both the mode and the control register, so the two bits may be set in either order.
// Repeated writes during a search do not restart it.
void search_switch(uint32_t, uint32_t, void*)
{
    const bool on = (fpga_model_peek(DPC_CONTROL) & DPC_CONTROL_RUN) && (fpga_model_peek(DPC_MODE) & DPC_MODE_DETECT);
    if (on && !dpc.searching) {
        dpc.searching = true;
        dpc.started = host_clock_ticks();
        if (dpc.on_search != nullptr)
            dpc.on_search(dpc.on_search_ctx);
    } else if (!on) {
        // Switching off keeps the results of a search whose time is up; an earlier switch-off
        // abandons it and leaves the table as it was.
        finish_search();
        dpc.searching = false;
    }
}

void found_read(uint32_t, uint32_t* value, void*)
{
    finish_search();
    *value = fpga_model_peek(DPC_FOUND);
}

void entry_read(uint32_t, uint32_t* value, void*)
{
    finish_search();
    *value = dpc.table[index_now()];
}

void entry_write(uint32_t address, uint32_t value, void*)
{
    dpc.table[index_now()] = value & DEFECT_MODEL_ENTRY_MASK;
    fpga_model_poke(address, value & DEFECT_MODEL_ENTRY_MASK);
}

} // namespace

void isp_block_models_reset()
{
    // Stops the frame clock and drops its observer first; no frames come until a period is set
    // again.
    isp_frame_clock_set_period(0);
    clock_state.frames = 0;
    clock_state.source = nullptr;
    clock_state.source_ctx = nullptr;
    clock_state.period_source = nullptr;
    clock_state.period_ctx = nullptr;
    clock_state.scene[0] = clock_state.scene[1] = isp_model_default_scene();
    // The range ends at the address of the last entry, 4 * 1023 = 0xFFC above the window's start.
    for (uint32_t base : LUT_BASES)
        fpga_model_hook_write_range(base + LUT_ALL, base + LUT_ALL + 4 * (LUT_ENTRIES - 1), lut_all_write, nullptr);
    dpc.pixels.clear();
    for (uint32_t& e : dpc.table)
        e = 0;
    // 50 ms at 100 MHz ticks.
    dpc.search_ticks = 50 * 100000ull;
    dpc.searching = false;
    dpc.started = 0;
    dpc.searches = 0;
    dpc.on_search = nullptr;
    dpc.on_search_ctx = nullptr;
    fpga_model_hook_write(DPC_MODE, search_switch, nullptr);
    fpga_model_hook_write(DPC_CONTROL, search_switch, nullptr);
    fpga_model_hook_read(DPC_FOUND, found_read, nullptr);
    fpga_model_hook_read(DPC_ENTRY, entry_read, nullptr);
    fpga_model_hook_write(DPC_ENTRY, entry_write, nullptr);
}

void defect_model_set_pixels(const std::vector<defect_model_pixel>& pixels)
{
    dpc.pixels = pixels;
}

void defect_model_set_search_ticks(uint64_t ticks)
{
    dpc.search_ticks = ticks;
}

void defect_model_on_search(void (*fn)(void*), void* ctx)
{
    dpc.on_search = fn;
    dpc.on_search_ctx = ctx;
}

// A search is counted when it is completed by a register access, not when its time runs out.
uint32_t defect_model_searches()
{
    return dpc.searches;
}

uint32_t defect_model_entry(uint32_t index)
{
    return dpc.table[index & (DEFECT_MODEL_ENTRIES - 1)];
}

void defect_model_set_entry(uint32_t index, uint32_t entry)
{
    dpc.table[index & (DEFECT_MODEL_ENTRIES - 1)] = entry & DEFECT_MODEL_ENTRY_MASK;
}

isp_model_results isp_model_default_scene()
{
    // Neutral mid-grey: equal means, one histogram bin in the middle.
    isp_model_results r{};
    r.wb_white_count = 100000;
    r.wb_means = 0x808080;
    r.hist_bins[8] = 0x10000;
    for (uint32_t& m : r.exposure_means)
        m = 0x80;
    return r;
}

void isp_model_set_scene(uint32_t isp, const isp_model_results& scene)
{
    if (isp < 2)
        clock_state.scene[isp] = scene;
}

void isp_frame_clock_set_period(uint64_t ticks)
{
    // Unregistering first keeps a second call from leaving two observers, which would tick the
    // clock twice.
    if (clock_state.observing)
        host_clock_unobserve(frame_clock_tick, nullptr);
    clock_state.observing = false;
    clock_state.period = ticks;
    clock_state.wb_frames[0] = clock_state.wb_frames[1] = 0;
    if (ticks == 0)
        return;
    // The first frame comes one full period from now. If no observer slot is free, observing stays
    // false and no frames are delivered.
    clock_state.next = host_clock_ticks() + ticks;
    clock_state.observing = host_clock_observe(frame_clock_tick, nullptr) == 0;
}

void isp_frame_clock_set_scene_source(isp_scene_source fn, void* ctx)
{
    clock_state.source = fn;
    clock_state.source_ctx = ctx;
}

void isp_frame_clock_set_period_source(isp_period_source fn, void* ctx)
{
    clock_state.period_source = fn;
    clock_state.period_ctx = ctx;
}

uint64_t isp_frame_clock_frames()
{
    return clock_state.frames;
}
