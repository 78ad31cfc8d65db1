// Auto-exposure and white-balance commands: the exposure parameters and
// statistics of the live chain's auto exposure, the white-balance means,
// continuous and one-shot white balance and the colour presets of the
// selected chain, and the hidden XYZ queries.
// Replies name the command from its row, so abbreviations answer in full.
#include <cinttypes>
#include <cstring>

#include "ae/ae.h"
#include "ae/awb.h"
#include "base/errors.h"
#include "board/board_records.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "isp/isp.h"
#include "sensor/imx_profiles.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "video/video_modes.h"

namespace {

// Each setter parses its numbers, limits or refuses them, and then updates the state that the
// exposure and white-balance control works from. That state is mostly held twice: g_aexp or
// g_chain is the running copy, and g_system_settings or g_chain_settings is the one that can be
// saved, so a change to one usually needs the same change to the other. Auto-exposure queries read
// the running copy, while the white-balance switch and speed are read from the settings.
// White-balance commands act on the chain that chain_now() picks, and auto exposure has a single
// context.
constexpr uint32_t SENSOR_ID = 0;
constexpr uint32_t AE_ZONES = 25;
constexpr uint32_t AEC_SETPOINT_MIN = 50;
constexpr uint32_t AEC_SETPOINT_MAX = 3000;
constexpr uint32_t AEC_SPEED_MAX = 30;        // argument 3, before the factor
constexpr uint32_t AEC_TOLERANCE_MAX = 500;
constexpr uint32_t AEC_WEIGHT_MIN = 250;      // nonzero weights below it are raised
constexpr uint32_t AEC_WEIGHT_MAX = 8000;
constexpr uint32_t AEC_MAX_TIME_MIN = 5000;   // us
constexpr uint32_t AEC_MAX_TIME_MAX = 20000;
constexpr uint32_t AEC_INTERVAL_IRIS = 1;
constexpr uint32_t AEC_INTERVAL_PLAIN = 3;
constexpr uint32_t AEC_FACTOR_IRIS = 9;
constexpr uint32_t AEC_FACTOR_PLAIN = 3;
constexpr uint16_t WB_UNITY_GAIN = 256;
constexpr uint32_t WB_DEFAULT_FRAMES = 200;
constexpr uint32_t WB_MAX_FRAMES = 1000;
constexpr uint8_t WB_RUN_SPEED = 2;
constexpr uint8_t AWB_SPEED_MAX = 2;
constexpr uint32_t WB_STEP_US = 1000000;
constexpr uint32_t WB_STEP_MS = 1000;
constexpr uint32_t HIST_MODE_MAX = 5;
constexpr uint32_t EXP_MODE_MAX = 2;
constexpr uint32_t HIST_BINS = 16;

// An index out of range falls back to chain 0, so the result can be used as an array index without
// another check.
uint32_t chain_now()
{
    return g_chain_index < CHAIN_COUNT ? g_chain_index : 0;
}

// Values one to a print: a listing of ten-digit numbers would pass the
// print buffer in one.
void print_values(console_file* out, const uint32_t* v, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        fprintf(out, "%" PRIu32 " ", v[i]);
}

// ---- auto exposure ----

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// 0 stays 0 (that part of the exposure is not moved); any other weight
// lies in 250..8000.
uint32_t limit_weight(uint32_t w)
{
    // Without this test the clamp would turn 0 into 250 and switch on a part of the exposure that
    // was meant to stay put.
    if (w == 0)
        return 0;
    return clamp_u32(w, AEC_WEIGHT_MIN, AEC_WEIGHT_MAX);
}

// The sensor's shortest exposure; kept as it was when the sensor cannot say.
void refresh_min_exposure()
{
    // Only the minimum is wanted, so null is passed for the maximum. The result goes into both the
    // running context and the settings.
    uint32_t min = 0;
    if (isi_access_get_exposure_range(SENSOR_ID, &min, nullptr) < 0)
        return;
    g_aexp.min_exposure = min;
    g_system_settings.min_exposure = min;
}

// Sends the whole shared lens state, so callers change its fields first and then call this once.
int send_lens_state()
{
    return sys_access_set_lens_driver_settings(&g_lens_driver_state);
}

// Arguments are positional and optional after the first: mode, setpoint, speed, tolerance, gain
// weight, time weight, iris weight, longest time, gain limit, custom weights. A short line changes
// only what it names, and the function returns as soon as the given arguments are used up. The
// iris weight is the exception to the order: it is handled early, because it decides the interval
// and the factor that the speed is multiplied by.
int do_aec(console_file*, const cmd_entry*, int argc, char** argv)
{
    aexp_ctx& a = g_aexp;
    system_settings& s = g_system_settings;
    lens_driver_state& lens = g_lens_driver_state;
    const int args = argc - 1;
    // Every argument is read before the first of them takes effect.
    uint32_t values[CMD_MAX_ARGS] = {};
    // Slot 0 belongs to the command name and stays 0, so values[n] is argument n as typed.
    for (int i = 1; i < argc; ++i) {
        if (!cons_arg_u32(argv[i], 10, &values[i]))
            return -FW_EINVAL;
    }
    auto arg = [&values](int n) { return values[n]; };

    // Auto exposure knows modes 1 and 2 only: anything above is plain on.
    uint32_t m = arg(1);
    if (m > 2)
        m = 1;
    // A line too short to name the iris weight keeps the saved one for the decisions below.
    const uint32_t w = args >= 7 ? arg(7) : s.ae_iris_weight;
    const bool iris = sys_access_get_lens_driver_iris_active();

    // Auto exposure takes over the iris when its weight goes from 0 to nonzero. This compares with
    // the saved weight, so it must run before ae_iris_weight is written further down. The lens's
    // own iris speed is remembered here for the handover back.
    if (m != 0 && iris && w != 0 && s.ae_iris_weight == 0) {
        lens.fine_iris = 1;
        a.stored_iris_speed = lens.iris.speed;
        send_lens_state();
    }
    a.mode = m;
    // The iris goes back to the lens in two cases: auto exposure is being switched off while the
    // iris weight is nonzero, or it stays on and the weight drops to 0. Both tests need the old
    // settings, which is why ae_enable is only updated afterwards.
    if (iris && ((s.ae_enable == 1 && m == 0 && w != 0) || (m != 0 && w == 0 && s.ae_iris_weight != 0))) {
        // Auto exposure keeps off the iris while the lens gets it back.
        a.iris_weight = 0;
        lens.fine_iris = 0;
        lens.iris.speed = a.stored_iris_speed;
        send_lens_state();
        a.iris_weight = w;
    }
    // The setting keeps only on or off, while the context keeps the mode itself: mode 2 is saved
    // as 1.
    s.ae_enable = a.mode != 0 ? 1 : 0;

    if (args >= 2) {
        a.setpoint = clamp_u32(arg(2), AEC_SETPOINT_MIN, AEC_SETPOINT_MAX);
        s.ae_setpoint = a.setpoint;
    }
    uint32_t c;
    if (args >= 7) {
        a.iris_weight = limit_weight(w);
        s.ae_iris_weight = a.iris_weight;
        // The interval also records which factor is in use. Later short lines and the query derive
        // the factor from it, so the two must change together.
        a.interval = a.iris_weight != 0 ? AEC_INTERVAL_IRIS : AEC_INTERVAL_PLAIN;
        s.ae_interval = a.interval;
        c = a.iris_weight != 0 ? AEC_FACTOR_IRIS : AEC_FACTOR_PLAIN;
    } else {
        // Without a new iris weight the factor follows the interval already in force, so a speed
        // typed alone is scaled like the one before it.
        c = a.interval == AEC_INTERVAL_IRIS ? AEC_FACTOR_IRIS : AEC_FACTOR_PLAIN;
    }
    if (args < 3) {
        refresh_min_exposure();
        return 0;
    }

    // Limited before the factor so that no argument wraps past 32 bits.
    a.lowpass_len = clamp_u32(arg(3), 1, AEC_SPEED_MAX) * c;
    // Speeds 1 and 2 are raised to 3. With the iris in use, 10 becomes 90 and 2 becomes 27;
    // without it they become 30 and 9.
    if (a.lowpass_len < 3 * c)
        a.lowpass_len = 3 * c;
    s.ae_speed = a.lowpass_len;
    refresh_min_exposure();
    if (args == 3)
        return 0;

    a.tolerance = clamp_u32(arg(4), 0, AEC_TOLERANCE_MAX);
    s.ae_tolerance = a.tolerance;
    if (args == 4)
        return 0;

    a.gain_weight = limit_weight(arg(5));
    s.ae_gain_weight = a.gain_weight;
    if (args == 5)
        return 0;

    a.time_weight = limit_weight(arg(6));
    s.ae_time_weight = a.time_weight;
    // Argument 7, the iris weight, was already applied above, so a line of seven arguments is
    // finished here.
    if (args <= 7)
        return 0;

    a.max_time = clamp_u32(arg(8), AEC_MAX_TIME_MIN, AEC_MAX_TIME_MAX);
    s.ae_max_time = a.max_time;
    if (args == 8)
        return 0;

    // Without the sensor's range the limit stays as it was.
    uint32_t gmin = 0;
    uint32_t gmax = 0;
    if (isi_access_get_gain_range(SENSOR_ID, &gmin, nullptr, &gmax) >= 0) {
        const uint32_t g = arg(9);
        // The limit is held within the sensor's own gain range: below the minimum gives the
        // minimum, above the maximum the maximum.
        a.gain_limit = g < gmin ? gmin : (g >= gmax ? gmax : g);
        s.ae_gain_limit = a.gain_limit;
    }
    if (args == 9)
        return 0;

    a.custom_weights = arg(10) != 0 ? 1 : 0;
    s.ae_custom_weights = a.custom_weights;
    return 0;
}

// In the order of the arguments, so that the line replays.
int do_aec_dump(console_file* out, const cmd_entry*)
{
    const aexp_ctx& a = g_aexp;
    // Undoes the factor, so the speed is shown as it would be typed: 90 at the iris interval and
    // 30 at the plain one both read 10. Printing the stored length would multiply it again on
    // replay.
    const uint32_t speed = a.lowpass_len / (a.interval == AEC_INTERVAL_PLAIN ? AEC_FACTOR_PLAIN : AEC_FACTOR_IRIS);
    const uint32_t first[5] = {a.mode, a.setpoint, speed, a.tolerance, a.gain_weight};
    fprintf(out, "%" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " ", first[0], first[1], first[2],
            first[3], first[4]);
    fprintf(out, "%" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 "\n", a.time_weight, a.iris_weight,
            a.max_time, a.gain_limit, static_cast<uint32_t>(a.custom_weights));
    end_query(out);
    return 0;
}

// With only an index the command prints that zone's weight, and with a second number it sets it.
// Zones are numbered from 1 on the console and from 0 in the arrays, so zone 25 is element 24.
int do_aec_weight(console_file* out, const cmd_entry* cmd, int argc, char** argv)
{
    int32_t i = 0;
    if (!cons_arg_s32(argv[1], 10, &i))
        return -FW_EINVAL;
    if (i < 1 || i > static_cast<int32_t>(AE_ZONES))
        return -FW_EINVAL;
    if (argc == 2) {
        fprintf(out, "%s %" PRId32 " %u\n", cmd->name, i, static_cast<unsigned>(g_aexp.zone_weight[i - 1]));
        return 0;
    }
    int32_t w_arg = 0;
    if (!cons_arg_s32(argv[2], 10, &w_arg))
        return -FW_EINVAL;
    const uint8_t w = static_cast<uint8_t>(w_arg);
    if (w < 1 || w > AE_ZONES)
        return -FW_EINVAL;
    g_aexp.zone_weight[i - 1] = w;
    g_system_settings.ae_zone_weight[i - 1] = w;
    return 0;
}

// One line per zone in the form of the set command, so the whole listing can be replayed.
int do_aec_weight_dump(console_file* out, const cmd_entry* cmd)
{
    for (uint32_t i = 0; i < AE_ZONES; ++i)
        fprintf(out, "%s %d %d\n", cmd->name, static_cast<int>(i + 1), static_cast<int>(g_aexp.zone_weight[i]));
    end_query(out);
    return 0;
}

int do_stat_ae(console_file* out, const cmd_entry* cmd, int, char**)
{
    const aexp_ctx& a = g_aexp;
    // Readers tell these values apart only by position, so their order is part of the output. The
    // array size and the count passed to print_values must change together.
    const uint32_t v[15] = {a.backlight_weight, a.deviation,           a.target,          a.mean,
                            a.lower_avg,        a.hist_level,          a.bin_count,       a.bin_sum,
                            a.max_exposure_product, a.loop_exposure, a.exposure_target, a.applied_exposure,
                            a.applied_gain,     a.applied_time,        a.aperture};
    fprintf(out, "%s ", cmd->name);
    print_values(out, v, 15);
    fputs("\n", out);
    return 0;
}

// The window of the video mode in force; none when the mode has no size.
void measurement_window(uint32_t* width, uint32_t* height)
{
    uint16_t w = 0;
    uint16_t h = 0;
    // A failed lookup must not leave a half-written size behind, so both are set back to 0.
    if (get_resolution_from_vmode(g_critical_settings.video_mode, &w, &h) != 0)
        w = h = 0;
    *width = w;
    *height = h;
}

// Starts a histogram or exposure measurement over the whole picture; a mode
// outside 1..max_mode asks for mode 0.
using measurement_start = int (*)(aexp_ctx*, uint32_t, uint32_t, uint32_t);
// Shared by the histogram and the exposure command, which differ only in the start function and
// the highest mode. With a maximum of 5, typing 5 asks for mode 5 and typing 6 asks for mode 0; no
// number is refused as out of range.
int start_measurement(measurement_start start, uint32_t max_mode, char** argv)
{
    uint32_t typed = 0;
    if (!cons_arg_u32(argv[1], 10, &typed))
        return -FW_EINVAL;
    const uint32_t n = typed & 0xFFFFu;
    uint32_t width = 0;
    uint32_t height = 0;
    measurement_window(&width, &height);
    return start(&g_aexp, n >= 1 && n <= max_mode ? n : 0, width, height);
}

// The leading 0 stands where a measurement mode would be: the context
// keeps none, and readers of this line expect the column.
int print_measurement(console_file* out, const uint32_t* values, uint32_t count)
{
    fprintf(out, "%d ", 0);
    print_values(out, values, count);
    fputs("\n", out);
    return end_query(out);
}

int do_hist(console_file*, const cmd_entry*, int, char** argv)
{
    return start_measurement(chain_hist_measurement, HIST_MODE_MAX, argv);
}

int do_hist_dump(console_file* out, const cmd_entry*)
{
    return print_measurement(out, g_aexp.histogram, HIST_BINS);
}

int do_exposure(console_file*, const cmd_entry*, int, char** argv)
{
    return start_measurement(chain_exposure_measurement, EXP_MODE_MAX, argv);
}

int do_exp_dump(console_file* out, const cmd_entry*)
{
    return print_measurement(out, g_aexp.zone_means, AE_ZONES);
}

// ---- white balance ----

int do_means(console_file* out, const cmd_entry* cmd, int, char**)
{
    // The result is copied out as a block and printed from the copy. The assertion stops the build
    // if the structure outgrows the buffer, because the copy would then read past its end.
    isp_wb_result r;
    static_assert(sizeof r <= sizeof g_chain[0].wb_meas, "white-balance result fits its copy");
    memcpy(&r, g_chain[chain_now()].wb_meas, sizeof r);
    fprintf(out, "%s %u %u %u\n", cmd->name, static_cast<unsigned>(r.red_mean), static_cast<unsigned>(r.green_mean),
            static_cast<unsigned>(r.blue_mean));
    return 0;
}

int do_preset(console_file*, const cmd_entry*, int, char** argv)
{
    int32_t id_arg = 0;
    if (!cons_arg_s32(argv[1], 10, &id_arg))
        return -FW_EINVAL;
    const int16_t id = static_cast<int16_t>(id_arg);
    return apply_color_profile(chain_now(), id);
}

int do_preset_dump(console_file* out, const cmd_entry*)
{
    // Querying the preset prints the sensor's profiles, not just a number. A negative result is
    // answered through query_failed instead of the normal end of a query.
    const int rc = isi_access_print_profiles(SENSOR_ID, out);
    if (rc < 0)
        return query_failed(out, rc);
    end_query(out);
    return 0;
}

int do_awb_speed(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t speed_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &speed_arg))
        return -FW_EINVAL;
    const uint8_t speed = static_cast<uint8_t>(speed_arg);
    if (speed > AWB_SPEED_MAX)
        return -FW_EINVAL;
    // Only the setting is written here. The one-shot command borrows the same field for its run
    // and puts this value back afterwards.
    g_chain_settings[chain_now()].awb_speed = speed;
    return 0;
}

int do_awb_speed_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_chain_settings[chain_now()].awb_speed);
}

// Switching on starts from the colour profile's preset gains (the live
// chain) or from neutral (playback), so the smoothing restarts from them.
int awb_switch_on(uint32_t n)
{
    chain_settings& h = g_chain_settings[n];
    chain_ctx& c = g_chain[n];
    const int count = isi_access_get_num_profiles(SENSOR_ID);
    if (count < 0)
        return count;
    // Read as unsigned, a negative profile becomes a large number, -1 for instance 65535, so the
    // single comparison with the count also sends it to the default profile.
    int p = static_cast<uint16_t>(h.color_profile);
    if (p >= count)
        p = isi_access_get_default_profile_id(SENSOR_ID);
    const color_profile* profile = nullptr;
    int rc = isi_access_get_profile(SENSOR_ID, p, &profile);
    if (rc < 0)
        return rc;
    // Without a profile the gains are left alone, and white balance is still switched on.
    if (profile != nullptr) {
        const bool live = n == 0;
        const uint16_t red = live ? profile->gains[0] : WB_UNITY_GAIN;
        const uint16_t green = live ? profile->gains[1] : WB_UNITY_GAIN;
        const uint16_t blue = live ? profile->gains[2] : WB_UNITY_GAIN;
        // The gains go to the hardware first. If that fails, neither the settings nor the enable
        // flags have changed.
        rc = isp_set_wb_gains(c.isp, red, green, blue);
        if (rc != 0)
            return rc;
        h.wb_gain_red = red;
        h.wb_gain_green = green;
        h.wb_gain_blue = blue;
        // Cleared before the enable flag is set, because the white-balance interrupt may run at
        // any moment and must not continue from the old smoothing state.
        c.awb_started = 0;
    }
    c.awb_enable = 1;
    h.awb_enable = 1;
    return 0;
}

int do_awb_enable(console_file*, const cmd_entry*, int, char** argv)
{
    const uint32_t n = chain_now();
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &on_arg))
        return -FW_EINVAL;
    const uint8_t on = static_cast<uint8_t>(on_arg);
    if (on > 1)
        return -FW_EINVAL;
    // Switching on what is already on does nothing, so repeating the command does not throw the
    // current gains back to the preset.
    if (on == g_chain_settings[n].awb_enable)
        return 0;
    if (on)
        return awb_switch_on(n);
    // The gains last written stay in force.
    g_chain[n].awb_enable = 0;
    g_chain_settings[n].awb_enable = 0;
    return 0;
}

int do_awb_enable_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_chain_settings[chain_now()].awb_enable);
}

// The white-balance interrupt of the chain does the work while this waits;
// the watchdog is pinged at least once a second.
void wait_frames_us(uint64_t us)
{
    // Waiting 8000000 us takes seven steps of one second here and leaves exactly 1000000 for the
    // last delay. What remains is at most one second, so it fits the 32-bit argument below, and it
    // is 0 only if 0 was asked for.
    while (us > WB_STEP_US) {
        sys_access_system_delay_ms(WB_STEP_MS);
        sys_access_reset_watchdog();
        us -= WB_STEP_US;
    }
    if (us == 0)
        return;
    sys_access_system_delay_us(static_cast<uint32_t>(us));
    sys_access_reset_watchdog();
}

// Runs white balance for a limited time by lending the chain an enabled flag and a fixed speed,
// waiting, and then restoring both. The console command blocks for the whole run.
int do_wb(console_file*, const cmd_entry*, int argc, char** argv)
{
    uint32_t frames = WB_DEFAULT_FRAMES;
    if (argc > 1) {
        uint32_t typed = 0;
        if (!cons_arg_u32(argv[1], 10, &typed))
            return -FW_EINVAL;
        frames = typed & 0xFFFFu;
        if (frames > WB_MAX_FRAMES)
            return -FW_EINVAL;
    }
    const uint32_t n = chain_now();
    chain_settings& h = g_chain_settings[n];
    chain_ctx& c = g_chain[n];
    if (h.awb_enable)
        return 0;   // continuous white balance already runs

    // Both values are saved before either is changed. The flag comes from the running chain and
    // the speed from the settings, and each goes back to where it came from.
    const uint8_t speed = h.awb_speed;
    const uint8_t enable = c.awb_enable;
    c.awb_enable = 1;
    h.awb_speed = WB_RUN_SPEED;
    uint32_t frame_us = 0;
    // The mode's longest exposure serves as the length of one frame: 200 frames of 40000 us wait 8
    // seconds. The product is formed in 64 bits so that it cannot wrap. If the lookup fails there
    // is no wait, and its error is returned.
    const int rc = get_max_exposure_from_vmode(g_critical_settings.video_mode, &frame_us);
    if (rc == 0)
        wait_frames_us(uint64_t{frames} * frame_us);
    // Left as found on every way out, so a failed lookup does not leave
    // continuous white balance running behind the settings' back.
    c.awb_enable = enable;
    h.awb_speed = speed;
    return rc;
}

// ---- hidden queries ----

int do_xyz_dump(console_file* out, const cmd_entry*)
{
    const uint32_t n = g_chain_index < CHAIN_COUNT ? g_chain_index : 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    awb_xyz(&g_chain[n], &x, &y, &z);
    // The casts to long match %ld, since the type behind int32_t differs between toolchains.
    fprintf(out, "%ld %ld %ld\n", static_cast<long>(x), static_cast<long>(y), static_cast<long>(z));
    return end_query(out);
}

int do_color_xyz_dump(console_file* out, const cmd_entry*)
{
    const int32_t* m = awb_xyz_matrix();
    fprintf(out, "%ld %ld %ld %ld %ld %ld %ld %ld %ld\n", static_cast<long>(m[0]), static_cast<long>(m[1]),
            static_cast<long>(m[2]), static_cast<long>(m[3]), static_cast<long>(m[4]), static_cast<long>(m[5]),
            static_cast<long>(m[6]), static_cast<long>(m[7]), static_cast<long>(m[8]));
    return end_query(out);
}

}  // namespace

LUMIVANT_CMD(stat_ae, 1, 1, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_stat_ae, nullptr,
             "- dump auto exposure statistics <enable> <brightness> <speed> <tolerance>\n");
LUMIVANT_CMD(aec_weight, 3, 2, CMD_FLAG_QUERY | CMD_FLAG_SETTING, 0, do_aec_weight, do_aec_weight_dump,
             "<index> <weight> - change weights of the aec\n");
// The count of 11 is the command name plus ten arguments, and the minimum of 2 guarantees that the
// mode is present. A new argument needs a higher count here and a matching place in the query
// line.
LUMIVANT_CMD(aec, 11, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_aec, do_aec_dump,
             "- auto exposure control\n");
LUMIVANT_CMD(stat_exp, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_exposure, do_exp_dump,
             "- dump exposure\n");
LUMIVANT_CMD(stat_hist, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_hist, do_hist_dump,
             "- enable histogram statistic\n");
LUMIVANT_CMD(stat_rgb, 1, 1, CMD_FLAG_QUERY, 0, do_means, nullptr, "- dump RGB mean statistic\n");
LUMIVANT_CMD(wb_preset, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_CHAIN_LINKED, 0, do_preset, do_preset_dump,
             "<id> - apply white balance presets\n");
LUMIVANT_CMD(wb, 2, 1, 0, 0, do_wb, nullptr,
             "<frames> - run white balance for given amount of frames (default 200)\n");
LUMIVANT_CMD(awb_speed, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_awb_speed,
             do_awb_speed_dump, "- set the auto-white balance speed\n");
LUMIVANT_CMD(awb, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_awb_enable,
             do_awb_enable_dump, "- enable/disable continuous white balance\n");
// This row and the next have no set handler: they exist only to be queried.
LUMIVANT_CMD(color_xyz, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, do_color_xyz_dump,
             "- dump XYZ conversion\n");
LUMIVANT_CMD(stat_xyz, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, do_xyz_dump,
             "- dump XYZ statistic\n");
