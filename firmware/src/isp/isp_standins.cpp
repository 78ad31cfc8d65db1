// Weak defaults of the ISP calls whose block drivers do not exist yet: they
// check their arguments as the driver does and accept what it would accept.
#include "isp/isp.h"

#include "base/errors.h"

#define ISP_WEAK __attribute__((weak))

ISP_WEAK int isp_lsc_calculate_lut(isp_ctx*, float strength, float offset, float slope)
{
    if (!(strength >= 0.0f && strength <= 2.0f) || !(offset >= 0.0f && offset < 1.0f) ||
        !(slope >= 0.0f && slope <= 2.0f))
        return -FW_EINVAL;
    return 0;
}
