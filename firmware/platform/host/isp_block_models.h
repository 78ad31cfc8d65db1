#pragma once
// Host models of the ISP blocks that are more than plain registers: the
// look-up tables' all-colours window and the defect-pixel block with its
// table and automatic search. Installed at start and by board_models_reset().

#include <cstdint>
#include <vector>

#include "host/isp_model.h"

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

// ---- frame clock ----
// With a period set (0, the default, is off), every frame completes the
// armed measurements of each ISP through isp_model_complete: white balance
// while 0x0510 bits 0-1 are 2, every (0x0524 + 1) frames; the histogram
// while 0x2400 bits 0-2 are non-zero; the exposure means while 0x2600 bit 0
// is set. Results come from the ISP's scene.
void isp_frame_clock_set_period(uint64_t ticks);
uint64_t isp_frame_clock_frames();
// A provider of what each ISP sees, asked at every frame before the
// measurements complete (the closed-loop scene); null keeps the set scene.
using isp_scene_source = void (*)(uint32_t isp, isp_model_results* out, void* ctx);
void isp_frame_clock_set_scene_source(isp_scene_source fn, void* ctx);
// Asked after every frame for the next frame's period in ticks (the sensor
// timing the firmware programmed); 0 or no provider keeps the set period.
using isp_period_source = uint64_t (*)(void* ctx);
void isp_frame_clock_set_period_source(isp_period_source fn, void* ctx);
// What the ISP sees; the default is a neutral mid-grey.
void isp_model_set_scene(uint32_t isp, const isp_model_results& scene);
isp_model_results isp_model_default_scene();
