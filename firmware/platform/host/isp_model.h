#pragma once
// Host model of the two ISP blocks' interrupt logic and measurement result
// registers, on the FPGA register model. Per ISP a raw status word: the
// masked status register reads raw & mask, a write to the clear register
// clears the written bits (and stores nothing), and the ISP's interrupt line
// (136, 137) is a level held exactly while raw & mask is non-zero. Present in
// every host run; board_models_reset() puts it back to power-on.

#include <cstdint>

constexpr uint32_t ISP_MODEL_BASE[2] = {0x80400000u, 0x80420000u};
constexpr uint32_t ISP_MODEL_LINE[2] = {136, 137};

struct isp_model_results {
    uint32_t wb_white_count;       // 0x0540
    uint32_t wb_means;             // 0x0544
    uint32_t hist_bins[16];        // 0x2414..0x2450
    uint32_t exposure_means[25];   // 0x2614..0x2674
};

// Installs the model's hooks on the FPGA model (after its reset) with no
// source raised.
void isp_models_reset();
// A measurement finished: the results go into their registers (the bits the
// firmware programs, such as the measurement types, stay), then the source
// bits are raised; the interrupt arrives at the next interrupt point when
// unmasked. Null results raise the sources only.
void isp_model_complete(uint32_t isp, uint32_t sources, const isp_model_results* results);
uint32_t isp_model_raw_status(uint32_t isp);
// Whether the model holds the ISP's interrupt line.
bool isp_model_line_held(uint32_t isp);
