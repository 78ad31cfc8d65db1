// Weak defaults of the measurement set-ups and their callbacks until auto
// exposure and white balance exist: every call succeeds and touches no register.
#include "chain/chain_blocks.h"

#define BLOCK_WEAK __attribute__((weak))

BLOCK_WEAK int chain_wb_measurement(chain_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int chain_exposure_measurement(aexp_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int chain_hist_measurement(aexp_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int chain_awb_done_cb(void*, const void*, uint32_t) { return 0; }
BLOCK_WEAK int chain_histogram_done_cb(void*, const void*, uint32_t) { return 0; }
BLOCK_WEAK int chain_exposure_done_cb(void*, const void*, uint32_t) { return 0; }
