// Sensor console commands: gain and exposure, the sensor's ranges, and raw
// register access for service. Numbers take 0x hexadecimal and leading-zero
// octal, as register work wants.
//
// In log mode 1 (HLG) the sensor runs at half the gain the operator asks
// for: the setting and the sensor hold the halved gain, and the console
// shows the doubled one, so a restart or a replayed settings dump comes
// back to the same sensor gain.

#include <cinttypes>

#include "base/errors.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

namespace {

constexpr uint32_t SENSOR_ID = 0;
constexpr int8_t LOG_MODE_HLG = 1;
constexpr uint32_t IMX_CHIP_FIRST = 2;
constexpr uint32_t IMX_CHIP_LAST = 25;
constexpr uint32_t IMX_REG_LAST = 255;
constexpr uint32_t IMX_MAX_BYTES = 16;
// Chip id bit of a read on the wire.
constexpr uint32_t IMX_READ_BIT = 0x80;

bool hlg()
{
    return g_system_settings.log_mode == LOG_MODE_HLG;
}

// "<name> <value>": the sensor queries answer with their own name.
int print_named_query(console_file* out, const cmd_entry* cmd, uint32_t value)
{
    fprintf(out, "%s %" PRIu32 "\n", cmd->name, value);
    return end_query(out);
}

int do_cam_gain(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t gain = 0;
    if (!cons_arg_u32(argv[1], 0, &gain))
        return -FW_EINVAL;
    if (hlg())
        gain >>= 1;
    const int rc = isi_access_set_gain(SENSOR_ID, gain);
    if (rc == 0)
        g_system_settings.gain = gain;
    return rc;
}

int do_dump_gain(console_file* out, const cmd_entry* cmd)
{
    uint32_t gain = 0;
    const int rc = isi_access_get_gain(SENSOR_ID, &gain);
    if (rc != 0)
        return query_failed(out, rc);
    if (hlg())
        gain <<= 1;
    return print_named_query(out, cmd, gain);
}

int do_cam_exposure(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t exposure = 0;
    if (!cons_arg_u32(argv[1], 0, &exposure))
        return -FW_EINVAL;
    const int rc = isi_access_set_exposure(SENSOR_ID, exposure);
    if (rc == 0)
        g_system_settings.exposure = exposure;
    return rc;
}

int do_dump_exposure(console_file* out, const cmd_entry* cmd)
{
    uint32_t exposure = 0;
    const int rc = isi_access_get_exposure(SENSOR_ID, &exposure);
    if (rc != 0)
        return query_failed(out, rc);
    return print_named_query(out, cmd, exposure);
}

int do_cam_info(console_file* out, const cmd_entry* cmd, int, char**)
{
    uint32_t gain_min = 0;
    uint32_t gain_max = 0;
    uint32_t exposure_min = 0;
    uint32_t exposure_max = 0;
    uint32_t iso_min = 0;
    int rc = isi_access_get_gain_range(SENSOR_ID, &gain_min, nullptr, &gain_max);
    if (rc != 0)
        return rc;
    // The console gain in HLG is twice the sensor's, so its smallest value
    // is twice the sensor's minimum; the maximum is shown as the sensor's.
    if (hlg())
        gain_min <<= 1;
    rc = isi_access_get_exposure_range(SENSOR_ID, &exposure_min, &exposure_max);
    if (rc != 0)
        return rc;
    rc = isi_access_get_min_iso(SENSOR_ID, &iso_min);
    if (rc != 0)
        return rc;
    fprintf(out, "%s %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 "\n", cmd->name, gain_min, gain_max,
            exposure_min, exposure_max, iso_min);
    return 0;
}

// Numbers from argv[first] on, before anything reaches the sensor.
bool byte_args(int argc, char** argv, int first, uint32_t* values, uint32_t count)
{
    for (uint32_t i = 0; i < count && first + static_cast<int>(i) < argc; ++i) {
        if (!cons_arg_u32(argv[first + static_cast<int>(i)], 0, &values[i]))
            return false;
    }
    return true;
}

// Sensor present, chip and register in range.
int register_args(char** argv, uint32_t* chip, uint32_t* reg)
{
    if (!cons_arg_u32(argv[1], 0, chip) || !cons_arg_u32(argv[2], 0, reg))
        return -FW_EINVAL;
    if (!isi_access_available(SENSOR_ID))
        return -FW_ENODEV;
    if (*chip < IMX_CHIP_FIRST || *chip > IMX_CHIP_LAST || *reg > IMX_REG_LAST)
        return -FW_EINVAL;
    return 0;
}

int do_imx_read(console_file* out, const cmd_entry*, int argc, char** argv)
{
    uint32_t n = 1;
    if (!byte_args(argc, argv, 3, &n, 1))
        return -FW_EINVAL;
    uint32_t chip = 0;
    uint32_t reg = 0;
    int rc = register_args(argv, &chip, &reg);
    if (rc != 0)
        return rc;
    if (argc > 3) {
        if (n > IMX_MAX_BYTES)
            n = IMX_MAX_BYTES;
    }
    uint8_t data[IMX_MAX_BYTES] = {};
    rc = isi_access_read(SENSOR_ID, data, n, (chip + IMX_READ_BIT) * 256 + reg);
    if (rc < 0)
        return rc;
    if (static_cast<uint32_t>(rc) != n)
        return -FW_EFAULT;
    // Five characters a byte: sixteen of them would overrun one print.
    for (uint32_t i = 0; i < n; ++i)
        fprintf(out, "0x%02X ", data[i]);
    fputs("\n", out);
    return 0;
}

int do_imx_write(console_file*, const cmd_entry*, int argc, char** argv)
{
    uint32_t k = static_cast<uint32_t>(argc - 3);
    if (k > IMX_MAX_BYTES)
        k = IMX_MAX_BYTES;
    uint32_t values[IMX_MAX_BYTES] = {};
    if (!byte_args(argc, argv, 3, values, k))
        return -FW_EINVAL;
    uint32_t chip = 0;
    uint32_t reg = 0;
    const int rc = register_args(argv, &chip, &reg);
    if (rc != 0)
        return rc;
    uint8_t data[IMX_MAX_BYTES] = {};
    for (uint32_t i = 0; i < k; ++i)
        data[i] = static_cast<uint8_t>(values[i]);
    const int written = isi_access_write(SENSOR_ID, data, k, chip * 256 + reg);
    if (written < 0)
        return written;
    return static_cast<uint32_t>(written) == k ? 0 : -FW_EFAULT;
}

} // namespace

LUMIVANT_CMD(cam_gain, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_SETTING, 0, do_cam_gain, do_dump_gain,
             "<gain> - set sensor gain\r\n");
LUMIVANT_CMD(cam_exposure, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_SETTING, 0, do_cam_exposure, do_dump_exposure,
             "<exposure> - set sensor exposure\r\n");
LUMIVANT_CMD(cam_info, 1, 1, 0, 0, do_cam_info, nullptr, "- dumps camera information\n");
LUMIVANT_CMD(imx_read, 4, 3, CMD_FLAG_HIDDEN, 1, do_imx_read, nullptr,
             "<chip-id> <address> <n> - read n bytes from sensor\r\n");
LUMIVANT_CMD(imx_write, 19, 4, CMD_FLAG_HIDDEN, 1, do_imx_write, nullptr,
             "<chip-id> <address> <values> - write bytes to imx sensor\r\n");
