// Weak defaults of the chain calls until the processing chains exist: with
// no pipeline to program each answers as the chains do when nothing fails.
#include "chain/chain.h"

#define CHAIN_WEAK __attribute__((weak))

CHAIN_WEAK int chain_set_vmode_fps(uint8_t, uint8_t, uint8_t)
{
    return 0;
}

CHAIN_WEAK int chain_apply_isp_settings(int chain)
{
    return chain >= 0 && chain < static_cast<int>(CHAIN_COUNT) ? 0 : -22;
}

CHAIN_WEAK int chain_lut_settings(int chain)
{
    return chain >= 0 && chain < static_cast<int>(CHAIN_COUNT) ? 0 : -22;
}

// The play state goes to Linux only while the video buffer runs, which it
// never does without the chains.
CHAIN_WEAK int chain_rproc_settings()
{
    return 0;
}
