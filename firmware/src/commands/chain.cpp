// Chain commands: which chain the image commands act on, the image flip,
// the video mode and sensor frame rate (each a full reconfiguration that
// tells Linux the new buffer set-up), and the colour space of both chains.

#include <cinttypes>

#include "base/errors.h"
#include "chain/chain.h"
#include "chain/dpcc_tables.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "isp/isp.h"
#include "sensor/imx_profiles.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "video/video_modes.h"
#include "vout/vout.h"

namespace {

constexpr uint32_t SENSOR = 0;
constexpr uint32_t GENLOCK_FAILED = 1;   // statuses above: the reference was not locked
constexpr uint32_t CONSOLE_VMODE_MIN = VMODE_FIRST + 1;
constexpr uint32_t CONSOLE_VMODE_MAX = VMODE_LAST + 1;
constexpr uint32_t COLOR_SPACE_MAX = 1;

// A reconfiguration to the given video mode, fps index and live-monitor
// form. The reconfiguration saved the critical record before the new values
// were in it: once they are stored it is saved again, or a restart without
// auto save would bring the old mode back.
int reconfigure(console_file* out, uint8_t vmode, uint8_t fps, uint8_t lm_interlaced)
{
    g_system_state.genlock_status = 0;
    const int rc = chain_set_vmode_fps(vmode, fps, lm_interlaced);
    if (rc != 0)
        return rc;
    g_critical_settings.video_mode = vmode;
    g_critical_settings.lm_interlaced = lm_interlaced;
    g_critical_settings.fps_index = fps;
    const int saved = save_critical_settings();
    const uint32_t status = g_system_state.genlock_status;
    if (status > GENLOCK_FAILED) {
        print_msg(out, MSG_GEN_LOCK_ERROR);
        return saved != 0 ? saved : static_cast<int>(status);
    }
    return saved;
}

} // namespace

static int do_out(console_file*, const cmd_entry*, int, char** argv)
{
    int32_t n = 0;
    if (!cons_arg_s32(argv[1], 10, &n))
        return -FW_EINVAL;
    if (n != 1 && n != 2)
        return -FW_EINVAL;
    g_chain_index = static_cast<uint32_t>(n - 1);
    return 0;
}
static int do_out_dump(console_file* out, const cmd_entry*)
{
    fprintf(out, "%" PRIu32 "\n", g_chain_index + 1);
    return end_query(out);
}
LUMIVANT_CMD(out, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_out, do_out_dump,
             "<idx> - selects chain for configuration (1: live, 2: playback)\n");

// The value is checked whole before anything moves: cut to 8 bits, 256
// would flip the sensor to 0 and then leave the setting at the old value.
static int do_flip(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t f = 0;
    if (!cons_arg_u32(argv[1], 10, &f))
        return -FW_EINVAL;
    if (f > 3)
        return -FW_EINVAL;
    const uint8_t flip = static_cast<uint8_t>(f);
    int rc = chain_set_flip(flip);
    if (rc == 0)
        rc = chain_dpcc_load(flip);
    if (rc != 0)
        return rc;
    g_system_settings.flip = flip;
    return 0;
}
static int do_flip_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.flip);
}
LUMIVANT_CMD(flip, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_flip, do_flip_dump,
             "<mode> - set image flipping\n");

// Console numbers are the video-mode indexes plus one.
static int do_video_mode(console_file* out, const cmd_entry*, int argc, char** argv)
{
    uint32_t v = 0;
    uint32_t scan = 0;
    if (!cons_arg_u32(argv[1], 10, &v) || (argc == 3 && !cons_arg_u32(argv[2], 10, &scan)))
        return -FW_EINVAL;
    if (v < CONSOLE_VMODE_MIN || v > CONSOLE_VMODE_MAX)
        return -FW_EOPNOTSUPP;
    const uint8_t interlaced = scan != 0 ? 1 : 0;
    const uint8_t vmode = static_cast<uint8_t>(v - 1);
    const critical_settings& cr = g_critical_settings;
    if (vmode == cr.video_mode && interlaced == cr.lm_interlaced)
        return 0;
    return reconfigure(out, vmode, cr.fps_index, interlaced);
}
static int do_video_mode_dump(console_file* out, const cmd_entry*)
{
    const critical_settings& cr = g_critical_settings;
    if (cr.lm_interlaced)
        fprintf(out, "%d %d\n", cr.video_mode + 1, 1);
    else
        fprintf(out, "%d\n", cr.video_mode + 1);
    return end_query(out);
}
LUMIVANT_CMD(video_mode, 3, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_video_mode,
             do_video_mode_dump, "<video mode> - set video mode\n");

static int do_fps_mode(console_file* out, const cmd_entry*, int, char** argv)
{
    uint32_t n = 0;
    if (!cons_arg_u32(argv[1], 10, &n))
        return -FW_EINVAL;
    if (n >= FPS_INDEX_COUNT)
        return -FW_EOPNOTSUPP;
    const critical_settings& cr = g_critical_settings;
    if (n == cr.fps_index)
        return 0;
    return reconfigure(out, cr.video_mode, static_cast<uint8_t>(n), cr.lm_interlaced);
}
static int do_fps_mode_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_critical_settings.fps_index);
}
LUMIVANT_CMD(fps_mode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_fps_mode,
             do_fps_mode_dump, "<mode> - set sensor / recording frame rate mode\n");

static int do_fps_dump(console_file* out, const cmd_entry*)
{
    uint16_t sensor_rate = 0;
    uint16_t output_rate = 0;
    int rc = get_framerate_from_fps(g_critical_settings.fps_index, &sensor_rate);
    if (rc == 0)
        rc = get_framerate_from_vmode(g_critical_settings.video_mode, &output_rate);
    if (rc != 0)
        return query_failed(out, rc);
    fprintf(out, "%d %d\n", sensor_rate, output_rate);
    return end_query(out);
}
LUMIVANT_CMD(fps, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, do_fps_dump,
             "- print recording and output framerate\n");

// ---- colour space ----

namespace {

// What one chain gets for the new colour space, computed before any
// register is written.
struct color_space_plan {
    bool new_matrix;
    int32_t matrix[9];
    int32_t inverse[9];
    int16_t conversion[9];
};

int plan_chain(const chain_settings& half, uint8_t old_space, uint8_t space, color_space_plan* plan)
{
    plan->new_matrix = space != old_space;
    if (plan->new_matrix) {
        int rc;
        if (half.color_profile >= 0) {
            const color_profile* profile = nullptr;
            rc = isi_access_get_profile(SENSOR, half.color_profile, &profile);
            if (rc != 0)
                return rc;
            if (profile == nullptr)
                return -FW_EFAULT;
            if (space == ISP_COLOR_SPACE_BT2020) {
                rc = isp_convert_color_correction_matrix(profile->matrix, plan->matrix, 0);
            } else {
                for (int i = 0; i < 9; ++i)
                    plan->matrix[i] = profile->matrix[i];
            }
        } else if (old_space == ISP_COLOR_SPACE_BT709 && space == ISP_COLOR_SPACE_BT2020) {
            // A user matrix keeps its colours by a change of primaries.
            rc = isp_convert_color_correction_matrix(half.ccm, plan->matrix, 0);
        } else if (old_space == ISP_COLOR_SPACE_BT2020 && space == ISP_COLOR_SPACE_BT709) {
            rc = isp_convert_color_correction_matrix(half.ccm, plan->matrix, 1);
        } else {
            rc = -FW_EOPNOTSUPP;
        }
        if (rc == 0)
            rc = isp_invert_color_correction(plan->matrix, plan->inverse);
        if (rc != 0)
            return rc;
    }
    return isp_get_color_conv_matrix_for_color_space(space, plan->conversion);
}

int program_chain(uint32_t n, uint8_t space, const color_space_plan& plan)
{
    const chain_settings& half = g_chain_settings[n];
    chain_ctx& c = g_chain[n];
    int rc = 0;
    if (plan.new_matrix)
        rc = isp_set_color_correction(c.isp, plan.matrix);
    if (rc == 0)
        rc = isp_set_color_conversion_by_range(c.isp, half.sdi_range, half.sdi_white, half.sdi_black,
                                               plan.conversion);
    if (rc != 0)
        return rc;

    const uint8_t vmode = g_critical_settings.video_mode;
    if (n == 0) {
        rc = vout_set_vpid(c.vout, vmode, space, half.lut_mode, half.lut_fixed_mode, half.sdi_range);
        if (rc == 0 && c.vout_live_mon != nullptr)
            rc = vout_set_vpid(c.vout_live_mon, vmode, space, half.lut_mode, half.lut_fixed_mode, half.sdi_range);
        return rc;
    }
    // Live view through the playback output carries the live chain's curve.
    const chain_settings& src = chain_live_view_on_playback() ? g_chain_settings[0] : half;
    return vout_set_vpid(c.vout, vmode, space, src.lut_mode, src.lut_fixed_mode, src.sdi_range);
}

} // namespace

// Both chains' matrices are made from the stored ones before anything is
// written, and stored only once both chains took them: a failure half-way
// leaves the settings as they were, so a retry converts from the same
// matrices instead of converting chain 0's twice.
static int do_color_space(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t c = 0;
    if (!cons_arg_u32(argv[1], 10, &c))
        return -FW_EINVAL;
    if (c > COLOR_SPACE_MAX)
        return -FW_EOPNOTSUPP;
    const uint8_t space = static_cast<uint8_t>(c);
    const uint8_t old_space = g_system_settings.color_space;

    color_space_plan plan[CHAIN_COUNT];
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        const int rc = plan_chain(g_chain_settings[n], old_space, space, &plan[n]);
        if (rc != 0)
            return rc;
    }
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        const int rc = program_chain(n, space, plan[n]);
        if (rc != 0)
            return rc;
    }
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        chain_settings& half = g_chain_settings[n];
        if (plan[n].new_matrix) {
            for (int i = 0; i < 9; ++i) {
                half.ccm[i] = plan[n].matrix[i];
                half.ccm_inverse[i] = plan[n].inverse[i];
            }
        }
        for (int i = 0; i < 9; ++i)
            half.color_conv[i] = plan[n].conversion[i];
    }
    g_system_settings.color_space = space;
    return 0;
}
static int do_color_space_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.color_space);
}
LUMIVANT_CMD(color_space, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_color_space,
             do_color_space_dump, "<color space> - set color space\n");
