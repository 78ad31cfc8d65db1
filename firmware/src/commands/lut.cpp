// LUT and log-mode console commands: the sample curves of the five preset
// storages, the LUT mode of the selected chain, the log modes that switch
// both chains to HLG, PQ or S-Log3, and raw access to the tables.
#include <cinttypes>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "isp/isp.h"
#include "lut/lut.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "video/vout.h"

namespace {

constexpr uint32_t SENSOR_ID = 0;
constexpr uint32_t COMPONENT_RED = 0;
constexpr uint32_t COMPONENT_GREEN = 1;
constexpr uint32_t COMPONENT_BLUE = 2;
constexpr uint32_t COMPONENT_MASTER = 3;
constexpr uint32_t LUT_MODE_FAST_GAMMA = 1;
constexpr uint32_t LUT_MODE_FIXED = 2;
constexpr uint32_t CURVE_PQ = 1;
constexpr uint32_t CURVE_SLOG3 = 3;
constexpr uint32_t LOG_MODE_HLG = 1;
constexpr uint32_t LOG_MODE_PQ = 2;
constexpr uint32_t LOG_MODE_SLOG3 = 3;
// Parameters of the fixed curves outside their log modes.
constexpr int32_t DEFAULT_PQ_BRIGHTNESS = 10000;
constexpr int32_t DEFAULT_SLOG3_GAIN = 10;
constexpr uint32_t READ_LINE_PAUSE_MS = 20;

// The selected chain as a result code: -22 for an index no chain has.
int selected_chain_rc(uint32_t* n)
{
    return selected_chain(n) ? 0 : -FW_EINVAL;
}

// The curve of component k in the chain's current preset, or null when the
// stored preset is beyond the five storages.
lut_sample_curve* current_curve(uint32_t chain, uint32_t k)
{
    chain_settings& s = g_chain_settings[chain];
    if (s.lut_preset >= chain_settings::kPresets)
        return nullptr;
    return &s.curves[s.lut_preset][k];
}

// The PQ brightness and S-Log3 gain the tables are built with: the stored
// values while their log mode is active, else the fixed curves' own, as the
// settings are applied at start-up. Every mode command goes through here so
// that a table rebuilt in a log mode keeps the operator's curve.
struct curve_parameters {
    int32_t pq_brightness;
    int32_t slog3_gain;
};

curve_parameters stored_curve_parameters()
{
    const system_settings& sys = g_system_settings;
    curve_parameters p{DEFAULT_PQ_BRIGHTNESS, DEFAULT_SLOG3_GAIN};
    if (sys.log_mode == static_cast<int8_t>(LOG_MODE_PQ))
        p.pq_brightness = sys.pq_max_brightness;
    else if (sys.log_mode == static_cast<int8_t>(LOG_MODE_SLOG3))
        p.slog3_gain = sys.slog3_master_gain;
    return p;
}

bool fast_gamma_in_range(float gamma)
{
    return gamma >= 1.1f && gamma <= 3.0f;
}

// Rebuilds chain c's table for a LUT mode and fixed curve. Both are checked
// whatever the mode, so nothing out of range is ever stored after it.
int set_lut_mode(uint32_t c, uint32_t mode, uint32_t curve, int32_t pq_brightness, float gamma,
                 int32_t slog3_gain)
{
    if (mode > LUT_MODE_FIXED || curve > CURVE_SLOG3)
        return -FW_EINVAL;
    lut_ctx* lut = g_chain[c].lut;
    int rc = 0;
    if (mode == LUT_MODE_FAST_GAMMA) {
        if (!fast_gamma_in_range(gamma))
            return -FW_EINVAL;
        rc = lut_fast_gamma(lut, LUT_MODE_FAST_GAMMA, gamma);
    } else if (mode == LUT_MODE_FIXED) {
        rc = lut_fixed(lut, LUT_MODE_FIXED, static_cast<uint8_t>(curve),
                       curve == CURVE_PQ ? pq_brightness : slog3_gain);
    } else {
        for (uint32_t k = COMPONENT_RED; rc == 0 && k <= COMPONENT_BLUE; ++k) {
            const lut_sample_curve* samples = current_curve(c, k);
            if (samples == nullptr)
                return -FW_EINVAL;
            if (samples->count > 1)
                rc = lut_interpolate(lut, k, 0);
        }
    }
    if (rc != 0)
        return rc;
    // The SDI payload identifier carries the transfer characteristic, so it
    // follows every change of the LUT mode or curve.
    return chain_set_output_vpid(c, static_cast<uint8_t>(mode), static_cast<uint8_t>(curve),
                                 g_chain_settings[c].sdi_range);
}

// ---- LUT mode, fixed curve, fast gamma ----

int do_lut_mode(console_file*, const cmd_entry*, int, char** argv)
{
    if (g_system_settings.log_mode != 0)
        return -FW_EFAULT;
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    int32_t mode_arg = 0;
    if (!cons_arg_s32(argv[1], 10, &mode_arg))
        return -FW_EINVAL;
    const uint32_t mode = static_cast<uint32_t>(mode_arg);
    if (mode > LUT_MODE_FIXED)
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    const curve_parameters p = stored_curve_parameters();
    rc = set_lut_mode(n, mode, s.lut_fixed_mode, p.pq_brightness, s.lut_fast_gamma, p.slog3_gain);
    if (rc == 0)
        s.lut_mode = static_cast<uint8_t>(mode);
    return rc;
}

int do_lut_mode_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return query_failed(out, rc);
    return print_int_query(out, g_chain_settings[n].lut_mode);
}

int do_lut_fixed_mode(console_file*, const cmd_entry*, int, char** argv)
{
    int32_t curve_arg = 0;
    if (!cons_arg_s32(argv[1], 10, &curve_arg))
        return -FW_EINVAL;
    const uint32_t curve = static_cast<uint32_t>(curve_arg);
    if (g_system_settings.log_mode != 0)
        return -FW_EFAULT;
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    if (curve > CURVE_SLOG3)
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    const curve_parameters p = stored_curve_parameters();
    rc = set_lut_mode(n, s.lut_mode, curve, p.pq_brightness, s.lut_fast_gamma, p.slog3_gain);
    if (rc == 0)
        s.lut_fixed_mode = static_cast<uint8_t>(curve);
    return rc;
}

int do_lut_fixed_mode_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return query_failed(out, rc);
    return print_int_query(out, g_chain_settings[n].lut_fixed_mode);
}

// The gamma is checked whenever fast-gamma mode is the chain's own mode,
// also while a log mode has put it aside: leaving the log mode restores
// mode 1 with this gamma. Elsewhere any value is kept for later, and
// choosing mode 1 then refuses one outside 1.1..3.0.
int do_lut_fast_gamma(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    int32_t thousandths = 0;
    if (!cons_arg_s32(argv[1], 10, &thousandths))
        return -FW_EINVAL;
    const float gamma = static_cast<float>(thousandths) / 1000.0f;
    chain_settings& s = g_chain_settings[n];
    const uint8_t own_mode = g_system_settings.log_mode != 0 ? s.saved_lut_mode : s.lut_mode;
    if (own_mode == LUT_MODE_FAST_GAMMA && !fast_gamma_in_range(gamma))
        return -FW_EINVAL;
    const curve_parameters p = stored_curve_parameters();
    rc = set_lut_mode(n, s.lut_mode, s.lut_fixed_mode, p.pq_brightness, gamma, p.slog3_gain);
    if (rc == 0)
        s.lut_fast_gamma = gamma;
    return rc;
}

int do_lut_fast_gamma_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return query_failed(out, rc);
    // Rounded: truncation would show 2001 as 2000, and a replayed dump would
    // set a different gamma.
    const float scaled = g_chain_settings[n].lut_fast_gamma * 1000.0f;
    fprintf(out, "%" PRId32 "\n", trunc_sat_i32(scaled < 0.0f ? scaled - 0.5f : scaled + 0.5f));
    end_query(out);
    return 0;
}

// ---- log modes ----

int log_mode_chain(uint32_t c, uint32_t from, uint32_t to)
{
    chain_settings& s = g_chain_settings[c];
    const system_settings& sys = g_system_settings;
    static const uint8_t curve_of_log_mode[4] = {0, 2, 1, 3};
    uint8_t mode = LUT_MODE_FIXED;
    uint8_t curve = curve_of_log_mode[to];
    if (to == 0) {
        // Staying out of the log modes keeps the chain's own choice; the
        // saved pair is only meaningful while a log mode is active.
        mode = from == 0 ? s.lut_mode : s.saved_lut_mode;
        curve = from == 0 ? s.lut_fixed_mode : s.saved_fixed_mode;
    }
    if (from == 0 && to != 0) {
        s.saved_lut_mode = s.lut_mode;
        s.saved_fixed_mode = s.lut_fixed_mode;
    }
    int rc = 0;
    if (from == LOG_MODE_SLOG3 && to != LOG_MODE_SLOG3) {
        rc = chain_set_output_levels(c, s.saved_sdi_range, s.sdi_white, s.sdi_black);
        if (rc != 0)
            return rc;
        s.sdi_range = s.saved_sdi_range;
    }
    if (to == LOG_MODE_SLOG3 && from != LOG_MODE_SLOG3) {
        // S-Log3 goes out in full range.
        s.saved_sdi_range = s.sdi_range;
        rc = chain_set_output_levels(c, 1, s.sdi_white, s.sdi_black);
        if (rc != 0)
            return rc;
        s.sdi_range = 1;
    }
    rc = set_lut_mode(c, mode, curve, sys.pq_max_brightness, s.lut_fast_gamma, sys.slog3_master_gain);
    if (rc != 0)
        return rc;
    s.lut_mode = mode;
    s.lut_fixed_mode = curve;
    return 0;
}

// HLG wants half the sensor gain: entering it halves the gain, leaving it
// doubles it back, within the sensor's range; the stored gain follows, so a
// restart or a replayed settings dump ends with the same gain. Auto exposure
// keeps the gain itself.
int log_mode_gain(uint32_t from, uint32_t to)
{
    system_settings& sys = g_system_settings;
    const bool entering = to == LOG_MODE_HLG && from != LOG_MODE_HLG;
    const bool leaving = from == LOG_MODE_HLG && to != LOG_MODE_HLG;
    if (sys.ae_enable != 0 || !(entering || leaving))
        return 0;
    uint32_t min = 0;
    uint32_t mid = 0;
    uint32_t max = 0;
    uint32_t gain = 0;
    int rc = isi_access_get_gain_range(SENSOR_ID, &min, &mid, &max);
    if (rc == 0)
        rc = isi_access_get_gain(SENSOR_ID, &gain);
    if (rc != 0)
        return rc;
    uint32_t target = 0;
    if (entering) {
        target = gain / 2 < min ? min : gain / 2;
    } else {
        const uint64_t doubled = 2ull * gain;
        target = doubled > max ? max : static_cast<uint32_t>(doubled);
    }
    rc = isi_access_set_gain(SENSOR_ID, target);
    if (rc == 0)
        sys.gain = target;
    return rc;
}

// Both chains, chain 0 first; a failure on chain 1 leaves chain 0 changed.
int do_log_mode(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t to_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &to_arg))
        return -FW_EINVAL;
    const uint8_t to = static_cast<uint8_t>(to_arg);
    if (to > LOG_MODE_SLOG3)
        return -FW_EINVAL;
    // A stored mode of no meaning counts as some log mode other than S-Log3,
    // so that any new mode still gets the camera out of it.
    const uint8_t from = static_cast<uint8_t>(g_system_settings.log_mode);
    for (uint32_t c = 0; c < CHAIN_COUNT; ++c) {
        const int rc = log_mode_chain(c, from, to);
        if (rc != 0)
            return rc;
    }
    const int rc = log_mode_gain(from, to);
    if (rc != 0)
        return rc;
    g_system_settings.log_mode = static_cast<int8_t>(to);
    return 0;
}

int do_log_mode_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.log_mode);
}

// Rebuilds both chains' fixed tables with a new parameter, chain 0 first.
int refresh_fixed_tables(int32_t parameter)
{
    for (uint32_t c = 0; c < CHAIN_COUNT; ++c) {
        const chain_settings& s = g_chain_settings[c];
        const int rc = lut_fixed(g_chain[c].lut, s.lut_mode, s.lut_fixed_mode, parameter);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A fixed curve's parameter: checked, rebuilt into both tables at once
// while its log mode is active, then stored.
int set_curve_parameter(char** argv, int32_t min, int32_t max, uint32_t log_mode, int16_t system_settings::*field)
{
    int32_t v = 0;
    if (!cons_arg_s32(argv[1], 10, &v))
        return -FW_EINVAL;
    if (v < min || v > max)
        return -FW_EINVAL;
    if (g_system_settings.log_mode == static_cast<int8_t>(log_mode)) {
        const int rc = refresh_fixed_tables(v);
        if (rc != 0)
            return rc;
    }
    g_system_settings.*field = static_cast<int16_t>(v);
    return 0;
}

int do_pq_max_brightness(console_file*, const cmd_entry*, int, char** argv)
{
    return set_curve_parameter(argv, 100, 10000, LOG_MODE_PQ, &system_settings::pq_max_brightness);
}

int do_pq_max_brightness_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.pq_max_brightness);
}

int do_slog3_master_gain(console_file*, const cmd_entry*, int, char** argv)
{
    return set_curve_parameter(argv, -6, 12, LOG_MODE_SLOG3, &system_settings::slog3_master_gain);
}

int do_slog3_master_gain_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.slog3_master_gain);
}

// ---- enable, resolution, preset ----

int enable_flag(console_file* out, int argc, char** argv, int (*get)(lut_ctx*, uint8_t*),
                int (*set)(lut_ctx*, uint8_t), uint8_t* stored)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    uint32_t index = 0;
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &index) || (argc > 2 && !cons_arg_u32(argv[2], 10, &on_arg)))
        return -FW_EINVAL;
    // One table per chain: index 0 is the only one.
    if (static_cast<uint8_t>(index) != 0)
        return -FW_EINVAL;
    lut_ctx* lut = g_chain[n].lut;
    if (argc == 2) {
        uint8_t on = 0;
        rc = get(lut, &on);
        if (rc == 0)
            fprintf(out, "%s %d %d\n", argv[0], 0, on);
        return rc;
    }
    const uint8_t on = on_arg != 0 ? 1 : 0;
    rc = set(lut, on);
    if (rc == 0 && stored != nullptr)
        *stored = on;
    return rc;
}

int do_lut_enable(console_file* out, const cmd_entry*, int argc, char** argv)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    return enable_flag(out, argc, argv, lut_get_enable, lut_enable, &g_chain_settings[n].lut_enable);
}

int do_lut_enable_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return query_failed(out, rc);
    fprintf(out, "%d %d\n", 0, g_chain_settings[n].lut_enable);
    end_query(out);
    return 0;
}

int do_lut_high_resolution(console_file* out, const cmd_entry*, int argc, char** argv)
{
    return enable_flag(out, argc, argv, lut_get_high_resolution, lut_high_resolution, nullptr);
}

// The preset is stored first; the tables are rebuilt later.
int do_lut_preset(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    uint32_t preset_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &preset_arg))
        return -FW_EINVAL;
    const uint8_t preset = static_cast<uint8_t>(preset_arg);
    if (preset >= chain_settings::kPresets)
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    s.lut_preset = preset;
    for (uint32_t k = COMPONENT_RED; rc == 0 && k <= COMPONENT_MASTER; ++k)
        rc = lut_init_interpolate(g_chain[n].lut, k, &s.curves[preset][k]);
    return rc;
}

int do_lut_preset_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return query_failed(out, rc);
    return print_int_query(out, g_chain_settings[n].lut_preset);
}

// ---- sample curves ----

// Pairs of x and y into component k's curve: an x already there gets the
// new y, any other x is appended while there is room. The spline is
// prepared for whatever was applied, also when the curve ran full.
int add_samples(uint32_t k, int argc, char** argv)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    lut_sample_curve* curve = current_curve(n, k);
    if (curve == nullptr || argc % 2 == 0 || curve->count > lut_sample_curve::kPoints)
        return -FW_EINVAL;
    // Every pair is read before the curve changes.
    uint16_t xs[CMD_MAX_ARGS / 2];
    uint16_t ys[CMD_MAX_ARGS / 2];
    int pairs = 0;
    for (int i = 1; i + 1 < argc; i += 2, ++pairs) {
        uint32_t x = 0;
        uint32_t y = 0;
        if (!cons_arg_u32(argv[i], 10, &x) || !cons_arg_u32(argv[i + 1], 10, &y))
            return -FW_EINVAL;
        xs[pairs] = static_cast<uint16_t>(x);
        ys[pairs] = static_cast<uint16_t>(y);
    }
    bool applied = false;
    bool full = false;
    for (int p = 0; p < pairs; ++p) {
        const uint16_t x = xs[p];
        const uint16_t y = ys[p];
        uint32_t j = 0;
        while (j < curve->count && curve->x[j] != x)
            ++j;
        if (j == curve->count) {
            if (curve->count == lut_sample_curve::kPoints) {
                full = true;
                break;
            }
            curve->x[j] = x;
            curve->count++;
        }
        curve->y[j] = y;
        applied = true;
    }
    if (applied)
        rc = lut_init_interpolate(g_chain[n].lut, k, curve);
    return full ? -FW_ENOMEM : rc;
}

int dump_samples(console_file* out, const cmd_entry* cmd, uint32_t k)
{
    uint32_t n = 0;
    const int rc = selected_chain_rc(&n);
    if (rc != 0)
        return query_failed(out, rc);
    const lut_sample_curve* curve = current_curve(n, k);
    if (curve == nullptr)
        return query_failed(out, -FW_EINVAL);
    const uint32_t count =
        curve->count < lut_sample_curve::kPoints ? curve->count : static_cast<uint32_t>(lut_sample_curve::kPoints);
    // Eight points to a line, each point its own print.
    for (uint32_t i = 0; i < count; i += 8) {
        fputs(cmd->name, out);
        for (uint32_t j = i; j < count && j < i + 8; ++j)
            fprintf(out, " %d %d", curve->x[j], curve->y[j]);
        fputs("\n", out);
    }
    end_query(out);
    return 0;
}

int do_lut_sample_red(console_file*, const cmd_entry*, int argc, char** argv)
{
    return add_samples(COMPONENT_RED, argc, argv);
}
int do_lut_sample_green(console_file*, const cmd_entry*, int argc, char** argv)
{
    return add_samples(COMPONENT_GREEN, argc, argv);
}
int do_lut_sample_blue(console_file*, const cmd_entry*, int argc, char** argv)
{
    return add_samples(COMPONENT_BLUE, argc, argv);
}
int do_lut_sample_master(console_file*, const cmd_entry*, int argc, char** argv)
{
    return add_samples(COMPONENT_MASTER, argc, argv);
}
int do_lut_sample(console_file*, const cmd_entry*, int argc, char** argv)
{
    int rc = 0;
    for (uint32_t k = COMPONENT_RED; rc == 0 && k <= COMPONENT_BLUE; ++k)
        rc = add_samples(k, argc, argv);
    return rc;
}
int do_lut_sample_red_dump(console_file* out, const cmd_entry* cmd)
{
    return dump_samples(out, cmd, COMPONENT_RED);
}
int do_lut_sample_green_dump(console_file* out, const cmd_entry* cmd)
{
    return dump_samples(out, cmd, COMPONENT_GREEN);
}
int do_lut_sample_blue_dump(console_file* out, const cmd_entry* cmd)
{
    return dump_samples(out, cmd, COMPONENT_BLUE);
}
int do_lut_sample_master_dump(console_file* out, const cmd_entry* cmd)
{
    return dump_samples(out, cmd, COMPONENT_MASTER);
}

// Rewrites a colour table from its curve; outside LUT mode 0 the table is
// left alone.
int interpolate(uint32_t k)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    const lut_sample_curve* curve = current_curve(n, k);
    if (curve == nullptr)
        return -FW_EINVAL;
    if (curve->count < 2)
        return 0;
    return lut_interpolate(g_chain[n].lut, k, g_chain_settings[n].lut_mode);
}

int do_lut_interpolate_red(console_file*, const cmd_entry*, int, char**)
{
    return interpolate(COMPONENT_RED);
}
int do_lut_interpolate_green(console_file*, const cmd_entry*, int, char**)
{
    return interpolate(COMPONENT_GREEN);
}
int do_lut_interpolate_blue(console_file*, const cmd_entry*, int, char**)
{
    return interpolate(COMPONENT_BLUE);
}
int do_lut_interpolate(console_file*, const cmd_entry*, int, char**)
{
    int rc = 0;
    for (uint32_t k = COMPONENT_RED; rc == 0 && k <= COMPONENT_BLUE; ++k)
        rc = interpolate(k);
    return rc;
}

int reset_curve(uint32_t k)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    lut_sample_curve* curve = current_curve(n, k);
    if (curve == nullptr)
        return -FW_EINVAL;
    rc = lut_init_linear(curve);
    if (rc == 0)
        rc = lut_init_interpolate(g_chain[n].lut, k, curve);
    return rc;
}

int do_lut_reset_red(console_file*, const cmd_entry*, int, char**)
{
    return reset_curve(COMPONENT_RED);
}
int do_lut_reset_green(console_file*, const cmd_entry*, int, char**)
{
    return reset_curve(COMPONENT_GREEN);
}
int do_lut_reset_blue(console_file*, const cmd_entry*, int, char**)
{
    return reset_curve(COMPONENT_BLUE);
}
int do_lut_reset_master(console_file*, const cmd_entry*, int, char**)
{
    return reset_curve(COMPONENT_MASTER);
}
int do_lut_reset(console_file*, const cmd_entry*, int, char**)
{
    int rc = 0;
    for (uint32_t k = COMPONENT_RED; rc == 0 && k <= COMPONENT_MASTER; ++k)
        rc = reset_curve(k);
    return rc;
}

// A BT.709-style master curve from its parameters (thousandths); the colour
// curves become straight lines.
int do_lut_fun_rec709(console_file*, const cmd_entry*, int, char** argv)
{
    int32_t v[6];
    for (int i = 0; i < 6; ++i) {
        if (!cons_arg_s32(argv[i + 1], 10, &v[i]))
            return -FW_EINVAL;
    }
    const int32_t threshold = v[0], lin_contrast = v[1], lin_brightness = v[2];
    const int32_t contrast = v[3], gamma = v[4], brightness = v[5];
    if (threshold < 0 || threshold > 1000 || lin_contrast < 0 || lin_contrast > 10000 || lin_brightness < -1000 ||
        lin_brightness > 1000 || contrast < 0 || contrast > 10000 || gamma < 1000 || gamma > 3000 ||
        brightness < -1000 || brightness > 1000)
        return -FW_EINVAL;
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    lut_sample_curve* master = current_curve(n, COMPONENT_MASTER);
    if (master == nullptr)
        return -FW_EINVAL;
    lut_ctx* lut = g_chain[n].lut;
    rc = lut_init_gamma(master, threshold, lin_contrast, lin_brightness, contrast, 1000000 / gamma, brightness);
    if (rc == 0)
        rc = lut_init_interpolate(lut, COMPONENT_MASTER, master);
    for (uint32_t k = COMPONENT_RED; rc == 0 && k <= COMPONENT_BLUE; ++k) {
        lut_sample_curve* curve = current_curve(n, k);
        rc = lut_init_linear(curve);
        if (rc == 0)
            rc = lut_init_interpolate(lut, k, curve);
    }
    return rc;
}

// ---- raw table access (service) ----

int write_values(uint32_t component, int argc, char** argv)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    uint32_t start_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &start_arg))
        return -FW_EINVAL;
    const uint16_t start = static_cast<uint16_t>(start_arg);
    uint32_t values[LUT_RUN] = {};
    uint32_t count = 0;
    for (int i = 2; i < argc && count < LUT_RUN; ++i) {
        if (!cons_arg_u32(argv[i], 10, &values[count++]))
            return -FW_EINVAL;
    }
    return lut_write_values(g_chain[n].lut, component, start, values, count);
}

int do_lut_write_red(console_file*, const cmd_entry*, int argc, char** argv)
{
    return write_values(COMPONENT_RED, argc, argv);
}
int do_lut_write_green(console_file*, const cmd_entry*, int argc, char** argv)
{
    return write_values(COMPONENT_GREEN, argc, argv);
}
int do_lut_write_blue(console_file*, const cmd_entry*, int argc, char** argv)
{
    return write_values(COMPONENT_BLUE, argc, argv);
}
int do_lut_write(console_file*, const cmd_entry*, int argc, char** argv)
{
    return write_values(LUT_COMPONENT_ALL, argc, argv);
}

// Sixteen entries a line, each a print of its own; a pause after every
// line lets a slow console drain.
int read_values(console_file* out, uint32_t component, const char* word)
{
    uint32_t n = 0;
    int rc = selected_chain_rc(&n);
    if (rc != 0)
        return rc;
    lut_ctx* lut = g_chain[n].lut;
    uint16_t size = 0;
    rc = lut_get_size(lut, &size);
    for (uint32_t start = 0; rc == 0 && start < size; start += LUT_RUN) {
        uint32_t values[LUT_RUN] = {};
        rc = lut_read_values(lut, component, start, values, LUT_RUN);
        if (rc != 0)
            break;
        fputs(word, out);
        fputs(" ", out);
        // The core prints the entries as its 32-bit long.
        for (uint32_t i = 0; i < LUT_RUN; ++i)
            fprintf(out, i + 1 < LUT_RUN ? "%ld " : "%ld\n", static_cast<long>(static_cast<int32_t>(values[i])));
        sys_access_system_delay_ms(READ_LINE_PAUSE_MS);
    }
    return rc;
}

int do_lut_read_red(console_file* out, const cmd_entry*, int, char** argv)
{
    return read_values(out, COMPONENT_RED, argv[0]);
}
int do_lut_read_green(console_file* out, const cmd_entry*, int, char** argv)
{
    return read_values(out, COMPONENT_GREEN, argv[0]);
}
int do_lut_read_blue(console_file* out, const cmd_entry*, int, char** argv)
{
    return read_values(out, COMPONENT_BLUE, argv[0]);
}

constexpr uint16_t QNSL = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED;
constexpr uint16_t QSL = CMD_FLAG_QUERY | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED;
constexpr uint16_t HL = CMD_FLAG_HIDDEN | CMD_FLAG_CHAIN_LINKED;

}  // namespace

LUMIVANT_CMD(log_mode, 2, 2, QNSL, 0, do_log_mode, do_log_mode_dump, "<mode> - set log mode\n");
LUMIVANT_CMD(slog3_master_gain, 2, 2, QNSL, 0, do_slog3_master_gain, do_slog3_master_gain_dump,
             "<gain> - set master gain for the S-Log3 gamma curve from -6 to 12dB\n");
LUMIVANT_CMD(pq_max_brightness, 2, 2, QNSL, 0, do_pq_max_brightness, do_pq_max_brightness_dump,
             "<max> - set maximum display brightness of the PQ gamma curve from 100 to 10000 cd/m2\n");
LUMIVANT_CMD(lut_fixed_mode, 2, 2, QNSL, 0, do_lut_fixed_mode, do_lut_fixed_mode_dump,
             "<mode> - set which fixed lut to use\n");
LUMIVANT_CMD(lut_mode, 2, 2, QNSL, 0, do_lut_mode, do_lut_mode_dump, "<mode> - change lut operational mode\n");
LUMIVANT_CMD(lut_fast_gamma, 2, 2, QNSL, 0, do_lut_fast_gamma, do_lut_fast_gamma_dump,
             "<gamma> - generate lut based on gamma value\n");
LUMIVANT_CMD(lut_fun_rec709, 7, 7, CMD_FLAG_CHAIN_LINKED, 0, do_lut_fun_rec709, nullptr,
             "<threshold> <lcontrast> <lbrightness> <contrast> <gamma> <brightness> - generate REC.709 samples\n");
LUMIVANT_CMD(lut_reset_master, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_reset_master, nullptr, "- reset master\n");
LUMIVANT_CMD(lut_reset_blue, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_reset_blue, nullptr, "- reset blue\n");
LUMIVANT_CMD(lut_reset_green, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_reset_green, nullptr, "- reset green\n");
LUMIVANT_CMD(lut_reset_red, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_reset_red, nullptr, "- reset red\n");
LUMIVANT_CMD(lut_reset, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_reset, nullptr, "- reset all\n");
LUMIVANT_CMD(lut_interpolate_blue, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_interpolate_blue, nullptr,
             "- interpolate blue\n");
LUMIVANT_CMD(lut_interpolate_green, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_interpolate_green, nullptr,
             "- interpolate green\n");
LUMIVANT_CMD(lut_interpolate_red, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_interpolate_red, nullptr,
             "- interpolate red\n");
LUMIVANT_CMD(lut_interpolate, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, do_lut_interpolate, nullptr, "- interpolate all\n");
LUMIVANT_CMD(lut_sample_master, 17, 3, QSL, 0, do_lut_sample_master, do_lut_sample_master_dump,
             "<xi_0> <yi_0> .. <xi_7> <yi_7> - add to master component\n");
LUMIVANT_CMD(lut_sample_blue, 17, 3, QSL, 0, do_lut_sample_blue, do_lut_sample_blue_dump,
             "<xi_0> <yi_0> .. <xi_7> <yi_7> - add to blue\n");
LUMIVANT_CMD(lut_sample_green, 17, 3, QSL, 0, do_lut_sample_green, do_lut_sample_green_dump,
             "<xi_0> <yi_0> .. <xi_7> <yi_7> - add to green\n");
LUMIVANT_CMD(lut_sample_red, 17, 3, QSL, 0, do_lut_sample_red, do_lut_sample_red_dump,
             "<xi_0> <yi_0> .. <xi_7> <yi_7> - add to red\n");
LUMIVANT_CMD(lut_sample, 17, 3, CMD_FLAG_CHAIN_LINKED, 0, do_lut_sample, nullptr,
             "<xi_0> <yi_0> .. <xi_7> <yi_7> - add to all\n");
LUMIVANT_CMD(lut_read_blue, 1, 1, CMD_FLAG_HIDDEN, 1, do_lut_read_blue, nullptr, " - read all values of blue\n");
LUMIVANT_CMD(lut_read_green, 1, 1, CMD_FLAG_HIDDEN, 1, do_lut_read_green, nullptr, " - read all values of green\n");
LUMIVANT_CMD(lut_read_red, 1, 1, CMD_FLAG_HIDDEN, 1, do_lut_read_red, nullptr, " - read all values of red\n");
LUMIVANT_CMD(lut_write_blue, 18, 3, HL, 1, do_lut_write_blue, nullptr,
             "<start_index> <value1> ... <value16> - write n values to blue\n");
LUMIVANT_CMD(lut_write_green, 18, 3, HL, 1, do_lut_write_green, nullptr,
             "<start_index> <value1> ... <value16> - write n values to green\n");
LUMIVANT_CMD(lut_write_red, 18, 3, HL, 1, do_lut_write_red, nullptr,
             "<start_index> <value1> ... <value16> - write values to red\n");
LUMIVANT_CMD(lut_write, 18, 3, HL, 1, do_lut_write, nullptr,
             "<start_index> <value1> ... <value16> - write values to all components\n");
LUMIVANT_CMD(lut_high_resolution, 3, 2, HL, 1, do_lut_high_resolution, nullptr,
             "<index> <flag> - enable/disable high resolution mode\n");
LUMIVANT_CMD(lut_enable, 3, 2, QNSL, 0, do_lut_enable, do_lut_enable_dump, "<index> <flag> - enable/disable RGB lut\n");
LUMIVANT_CMD(lut_preset, 2, 2, QNSL, 0, do_lut_preset, do_lut_preset_dump, "<index> - select preset storage\n");
