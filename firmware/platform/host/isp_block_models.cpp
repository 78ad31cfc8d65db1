// LUT all-colours windows and the defect-pixel block, on the FPGA model's
// per-address hooks.
#include "host/isp_block_models.h"

#include "host/board_models.h"
#include "host/host_platform.h"

namespace {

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

void lut_all_write(uint32_t address, uint32_t value, void*)
{
    const uint32_t base = address & ~0xFFFFu;
    const uint32_t offset = address - base - LUT_ALL;
    for (uint32_t window = 0; window < 3; ++window)
        fpga_model_poke(base + window * 0x1000 + offset, value);
    fpga_model_poke(address, 0);
}

uint32_t index_now()
{
    return fpga_model_peek(DPC_INDEX) & (DEFECT_MODEL_ENTRIES - 1);
}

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
        ++n;
    };
    for (const defect_model_pixel& p : dpc.pixels)
        if (p.strength > threshold)
            put(p.entry);
    put(DEFECT_MODEL_END_MARK);
    fpga_model_poke(DPC_FOUND, n);
}

void search_switch(uint32_t, uint32_t, void*)
{
    const bool on = (fpga_model_peek(DPC_CONTROL) & DPC_CONTROL_RUN) && (fpga_model_peek(DPC_MODE) & DPC_MODE_DETECT);
    if (on && !dpc.searching) {
        dpc.searching = true;
        dpc.started = host_clock_ticks();
        if (dpc.on_search != nullptr)
            dpc.on_search(dpc.on_search_ctx);
    } else if (!on) {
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
    for (uint32_t base : LUT_BASES)
        for (uint32_t i = 0; i < LUT_ENTRIES; ++i)
            fpga_model_hook_write(base + LUT_ALL + 4 * i, lut_all_write, nullptr);
    dpc.pixels.clear();
    for (uint32_t& e : dpc.table)
        e = 0;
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
