#pragma once
// Host models of the ISP blocks that are more than plain registers: the
// look-up tables' all-colours window and the defect-pixel block with its
// table and automatic search. Installed at start and by board_models_reset().

#include <cstdint>
#include <vector>

// Back to power-on: hooks installed, tables empty, no defects, 50 ms search.
void isp_block_models_reset();

// ---- look-up tables (chain ISP block + 0x10000) ----
// A write to entry i of the all-colours window (+0x3000) lands in entry i of
// the red, green and blue tables; the window itself reads 0.

// ---- defect-pixel block (0x80520000) ----
constexpr uint32_t DEFECT_MODEL_BASE = 0x80520000u;
constexpr uint32_t DEFECT_MODEL_ENTRIES = 2048;
constexpr uint32_t DEFECT_MODEL_ENTRY_MASK = 0x07FF1FFFu;   // the bits the ISP keeps
constexpr uint32_t DEFECT_MODEL_END_MARK = 0x07FF1FFFu;

struct defect_model_pixel {
    uint32_t entry;      // as the table holds it
    uint8_t strength;    // found while strength > the first threshold
};
// The defects the next searches find, in table order.
void defect_model_set_pixels(const std::vector<defect_model_pixel>& pixels);
// Virtual time from the start of a search (control bit 0 and mode bit 5
// both set) to its result.
void defect_model_set_search_ticks(uint64_t ticks);
// Called when a search starts, before it looks at the list (a test may
// change the list, e.g. by the sensor's flip).
void defect_model_on_search(void (*fn)(void* ctx), void* ctx);
uint32_t defect_model_searches();                 // searches completed
uint32_t defect_model_entry(uint32_t index);      // table[index]
void defect_model_set_entry(uint32_t index, uint32_t entry);
