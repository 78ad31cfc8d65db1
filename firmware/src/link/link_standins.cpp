// Weak defaults of the hooks in link_standins.h.
#include "link/link_standins.h"

#include <cstdlib>

#include "base/errors.h"
#include "console/console_itf.h"
#include "console/output.h"

#define LINK_WEAK __attribute__((weak))

namespace {

uint32_t save_calls;

// Output frame rate of the video modes 3..13.
const uint16_t vmode_rates[] = {30, 25, 24, 24, 30, 50, 60, 60, 50, 60, 60};

// Sensor frame rates of the fps indexes 0..37; 12-bit up to 300, 10-bit above.
const uint16_t fps_rates[] = {24,  25,  30,  48,  50,  60,  72,  75,  90,  96,  100, 120, 125,
                              144, 150, 168, 175, 180, 192, 200, 210, 216, 225, 240, 250, 270,
                              288, 300, 336, 350, 360, 384, 400, 420, 432, 450, 480, 500};
constexpr uint32_t FPS_COUNT = sizeof(fps_rates) / sizeof(fps_rates[0]);

} // namespace

LINK_WEAK void product_exit()
{
    fputs("product_exit: link closed by Linux, stopping\n", trace_error);
    exit(0);
}

LINK_WEAK int save_critical_settings()
{
    ++save_calls;
    return 0;
}

uint32_t standin_save_critical_settings_calls()
{
    return save_calls;
}

LINK_WEAK int get_framerate_from_vmode(uint32_t index, uint16_t* rate)
{
    if (!rate)
        return -FW_EFAULT;
    if (index < 3 || index > 13)
        return -FW_EINVAL;
    *rate = vmode_rates[index - 3];
    return 0;
}

LINK_WEAK int get_framerate_from_fps(uint32_t index, uint16_t* rate)
{
    if (!rate)
        return -FW_EFAULT;
    if (index >= FPS_COUNT)
        return -FW_EINVAL;
    *rate = fps_rates[index];
    return 0;
}

LINK_WEAK int get_framesize_value_from_fps(uint32_t index, uint16_t* value)
{
    if (!value)
        return -FW_EFAULT;
    if (index >= FPS_COUNT)
        return -FW_EINVAL;
    *value = fps_rates[index] <= 300 ? 6 : 5;
    return 0;
}
