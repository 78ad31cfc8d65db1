// Weak defaults of the sensor facade: what the facade answers with the
// IMX421 registered and stopped, at the start-up frame rate, until the
// sensor driver replaces them.
#include "sensor/isi_access.h"

#include "base/core_arith.h"
#include "base/errors.h"
#include "sensor/imx_profiles.h"
#include "video/video_modes.h"

// The linker takes a weak definition only when no ordinary one of the same name is linked in.
#define SENSOR_WEAK __attribute__((weak))

namespace {
constexpr uint32_t START_FPS_INDEX = 37;
constexpr uint32_t MIN_EXPOSURE_US = 5;
constexpr uint32_t MIN_ISO = 80;
}

SENSOR_WEAK int isi_access_get_exposure_range(uint32_t id, uint32_t* min, uint32_t* max)
{
    if (id != 0)
        return -FW_ENODEV;
    if (min == nullptr && max == nullptr)
        return -FW_EINVAL;
    uint16_t rate = 0;
    // The result is not looked at; rate starts at 0 and goes through div_or_zero, so a failed
    // lookup causes no division by zero here.
    get_framerate_from_fps(START_FPS_INDEX, &rate);
    if (min != nullptr)
        *min = MIN_EXPOSURE_US;
    // The longest exposure is one frame period in microseconds: a rate of 50 gives 1000000 / 50 =
    // 20000.
    if (max != nullptr)
        *max = div_or_zero(1000000u, static_cast<uint32_t>(rate));
    return 0;
}

SENSOR_WEAK int isi_access_get_min_iso(uint32_t id, uint32_t* iso)
{
    if (id != 0)
        return -FW_ENODEV;
    if (iso == nullptr)
        return -FW_EINVAL;
    *iso = MIN_ISO;
    return 0;
}

// This and the profile calls below check only the id and ask the IMX421 tables directly, so they
// need no registered record.
SENSOR_WEAK int isi_access_get_num_calibration_profiles(uint32_t id)
{
    return id != 0 ? -FW_ENODEV : imx_get_num_calibration();
}

SENSOR_WEAK int isi_access_get_num_profiles(uint32_t id)
{
    return id != 0 ? -FW_ENODEV : imx_get_num_profiles();
}

SENSOR_WEAK int isi_access_get_default_profile_id(uint32_t id)
{
    return id != 0 ? -FW_ENODEV : imx_get_default_profile();
}

SENSOR_WEAK int isi_access_get_profile(uint32_t id, int index, const color_profile** out)
{
    return id != 0 ? -FW_ENODEV : imx_get_profile(index, out);
}
