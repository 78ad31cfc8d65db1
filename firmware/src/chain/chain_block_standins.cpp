// Weak defaults of the block drivers until each exists: every call succeeds
// and touches no register, the MCC reports the segments of its mode, and
// the instances are placeholders the chain records can point at.
#include "chain/chain_blocks.h"

#define BLOCK_WEAK __attribute__((weak))

namespace {
struct placeholder {
    uint32_t words[4];
};
placeholder luts[2];
struct mcc_placeholder {
    uint8_t mode;
};
mcc_placeholder mccs[2];

template <typename T>
T* as(void* p)
{
    return static_cast<T*>(p);
}
} // namespace

BLOCK_WEAK int isp_lsc_enable(isp_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int isp_dpcc_enable(isp_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int isp_dpcc_median(isp_ctx*, uint8_t) { return 0; }
BLOCK_WEAK int isp_wdr_set_knee(isp_ctx*, uint8_t, uint8_t) { return 0; }
BLOCK_WEAK int isp_wdr_enable(isp_ctx*, uint8_t) { return 0; }

BLOCK_WEAK int mcc_init_drv(uint32_t index, isp_ctx*, mcc_ctx** out)
{
    if (index > 1 || out == nullptr)
        return -22;
    *out = as<mcc_ctx>(&mccs[index]);
    return 0;
}
BLOCK_WEAK int mcc_set_opmode(mcc_ctx* mcc, uint8_t mode)
{
    if (mode > 3)
        return -22;
    if (mcc != nullptr)
        reinterpret_cast<mcc_placeholder*>(mcc)->mode = mode;
    return 0;
}
BLOCK_WEAK int mcc_get_no_segments(mcc_ctx* mcc)
{
    static const int counts[4] = {12, 16, 24, 32};
    const uint8_t mode = mcc != nullptr ? reinterpret_cast<mcc_placeholder*>(mcc)->mode : 0;
    return mode <= 3 ? counts[mode] : 0;
}
BLOCK_WEAK int mcc_set(mcc_ctx*, uint32_t, uint32_t, int32_t) { return 0; }
BLOCK_WEAK int mcc_enable(mcc_ctx*, uint8_t) { return 0; }

BLOCK_WEAK int lut_init(uint32_t index, uint32_t, lut_ctx** out)
{
    if (index > 1 || out == nullptr)
        return -22;
    *out = as<lut_ctx>(&luts[index]);
    return 0;
}
BLOCK_WEAK int lut_init_interpolate(lut_ctx*, uint32_t, const wire::lut_sample_curve*) { return 0; }
BLOCK_WEAK int lut_interpolate(lut_ctx*, uint32_t) { return 0; }
BLOCK_WEAK int lut_fast_gamma(lut_ctx*, uint8_t, float) { return 0; }
BLOCK_WEAK int lut_fixed(lut_ctx*, uint8_t, uint8_t, int32_t) { return 0; }
BLOCK_WEAK int lut_enable(lut_ctx*, uint8_t) { return 0; }

BLOCK_WEAK int chain_wb_measurement(chain_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int chain_exposure_measurement(aexp_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int chain_hist_measurement(aexp_ctx*, uint32_t, uint32_t, uint32_t) { return 0; }
BLOCK_WEAK int chain_dpcc_load(uint8_t) { return 0; }
BLOCK_WEAK int chain_awb_done_cb(void*, const void*, uint32_t) { return 0; }
BLOCK_WEAK int chain_histogram_done_cb(void*, const void*, uint32_t) { return 0; }
BLOCK_WEAK int chain_exposure_done_cb(void*, const void*, uint32_t) { return 0; }
