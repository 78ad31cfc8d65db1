// Weak default of the SDI output's payload identifier until the output
// driver exists: its argument checks, no register to write.
#include "vout/vout.h"

#define VOUT_WEAK __attribute__((weak))

VOUT_WEAK int vout_set_vpid(vout_ctx*, uint8_t, uint8_t color_space, uint8_t, uint8_t fixed_curve,
                            int16_t sdi_range)
{
    if (sdi_range < 0 || sdi_range > 1 || color_space > 1 || fixed_curve > 3)
        return -22;
    return 0;
}
