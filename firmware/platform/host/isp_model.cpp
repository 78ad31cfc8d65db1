// The ISPs' interrupt logic: raw status, mask, clear and the level line.
#include "host/isp_model.h"

#include "host/board_models.h"
#include "host/host_platform.h"

namespace {

// Register offsets from an ISP's base in ISP_MODEL_BASE; the same offsets serve both ISPs.
constexpr uint32_t IMSC = 0x05bc;
constexpr uint32_t MIS = 0x05c4;
constexpr uint32_t ICR = 0x05c8;
constexpr uint32_t WB_WHITE_CNT = 0x0540;
constexpr uint32_t WB_MEANS = 0x0544;
constexpr uint32_t HIST_BIN0 = 0x2414;
constexpr uint32_t EXP_MEAN0 = 0x2614;

// raw keeps raised sources until write_clear removes them, masked or not; held repeats the level
// last sent to the interrupt line, so tests can ask for it.
struct isp_block {
    uint32_t raw;
    bool held;
};
isp_block blocks[2];

uint32_t isp_of(uint32_t address)
{
    // An address at or above the second base belongs to ISP 1: 0x804205C8 gives 1, 0x804005C8
    // gives 0.
    return address >= ISP_MODEL_BASE[1] ? 1 : 0;
}

uint32_t mask_of(uint32_t isp)
{
    return fpga_model_peek(ISP_MODEL_BASE[isp] + IMSC);
}

// The mask comes in as an argument because write_mask must judge the line by the value being
// written, which the register does not hold yet.
void evaluate(uint32_t isp, uint32_t mask)
{
    const bool held = (blocks[isp].raw & mask) != 0;
    blocks[isp].held = held;
    host_irq_set_level(ISP_MODEL_LINE[isp], held);
}

void read_status(uint32_t address, uint32_t* value, void*)
{
    const uint32_t isp = isp_of(address);
    *value = blocks[isp].raw & mask_of(isp);
}

bool write_mask(uint32_t address, uint32_t* value, void*)
{
    evaluate(isp_of(address), *value);
    return true;
}

bool write_clear(uint32_t address, uint32_t* value, void*)
{
    const uint32_t isp = isp_of(address);
    // Ones clear and zeros leave alone: raw 0x5 with 0x4 written becomes 0x1, and the line stays
    // up if bit 0 is unmasked.
    blocks[isp].raw &= ~*value;
    evaluate(isp, mask_of(isp));
    return false;
}

} // namespace

void isp_models_reset()
{
    for (uint32_t isp = 0; isp < 2; ++isp) {
        const uint32_t base = ISP_MODEL_BASE[isp];
        blocks[isp] = isp_block{0, false};
        host_irq_set_level(ISP_MODEL_LINE[isp], false);
        fpga_model_hook_read(base + MIS, read_status, nullptr);
        fpga_model_hook_write_range(base + IMSC, base + IMSC, write_mask, nullptr);
        fpga_model_hook_write_range(base + ICR, base + ICR, write_clear, nullptr);
    }
}

void isp_model_complete(uint32_t isp, uint32_t sources, const isp_model_results* r)
{
    if (isp > 1)
        return;
    const uint32_t base = ISP_MODEL_BASE[isp];
    if (r != nullptr) {
        fpga_model_poke(base + WB_WHITE_CNT, r->wb_white_count);
        fpga_model_poke(base + WB_MEANS, r->wb_means);
        for (uint32_t k = 0; k < 16; ++k)
            fpga_model_poke(base + HIST_BIN0 + 4 * k, r->hist_bins[k]);
        for (uint32_t k = 0; k < 25; ++k)
            fpga_model_poke(base + EXP_MEAN0 + 4 * k, r->exposure_means[k]);
    }
    // OR keeps sources that were not cleared yet. A source raised while masked stays in raw, and
    // unmasking it later raises the line through write_mask.
    blocks[isp].raw |= sources;
    evaluate(isp, mask_of(isp));
}

uint32_t isp_model_raw_status(uint32_t isp)
{
    return isp < 2 ? blocks[isp].raw : 0;
}

bool isp_model_line_held(uint32_t isp)
{
    return isp < 2 && blocks[isp].held;
}
