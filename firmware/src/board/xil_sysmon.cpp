// On-chip system monitor: die temperature with its recorded extremes.
#include "base/errors.h"
#include "board/xil_hal.h"
#include "board_hal.h"

// Scales the code to a fraction of 65536, then applies gain and offset. Code 38912 gives 0.59375,
// which divided by the gain is about 302.4, so the result is about 22.2 degrees.
float xil_sysmon_code_to_celsius(uint16_t code)
{
    return static_cast<float>(code) / 65536.0f / 0.0019634252f - 280.2309f;
}

int xil_sysmon_init()
{
    if (hal_sysmon_ready())
        return 0;
    // A missing monitor gives 1, distinct from success and from the negative errors.
    if (hal_sysmon_lookup() == HAL_NOT_FOUND)
        return 1;
    if (hal_sysmon_init() != HAL_OK)
        return -FW_EACCES;
    // Averaging of 16 samples on the temperature and supply sequence channels.
    if (hal_sysmon_configure(16, 0x101) != HAL_OK)
        return -FW_EACCES;
    hal_sysmon_clear_status();
    hal_sysmon_start_continuous();
    // Waits for the first full sequence, so that a reading taken after init rests on a finished
    // conversion.
    while (!hal_sysmon_end_of_sequence())
        plat_interrupt_point();
    return 0;
}

int xil_sysmon_get_temp(float* current, float* minimum, float* maximum)
{
    if (!hal_sysmon_ready())
        return -FW_ENODEV;
    // Null pointers are skipped, so a caller can ask for just the values it needs.
    if (current)
        *current = xil_sysmon_code_to_celsius(hal_sysmon_raw(HAL_SYSMON_TEMP));
    if (minimum)
        *minimum = xil_sysmon_code_to_celsius(hal_sysmon_raw(HAL_SYSMON_TEMP_MIN));
    if (maximum)
        *maximum = xil_sysmon_code_to_celsius(hal_sysmon_raw(HAL_SYSMON_TEMP_MAX));
    return 0;
}
