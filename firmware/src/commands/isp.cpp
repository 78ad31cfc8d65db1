// ISP console commands: black levels, flare and gains, the filter and the
// Bayer pattern, the colour matrices, the SDI range and levels, colour
// processing, lens shading and the colour calibration. Each acts on the
// selected chain (read at every call: the dispatcher flips it for the
// second run of a chain-linked row), calls the driver first and stores only
// what the driver accepted.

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
#include "isp/isp_meas.h"
#include "settings/settings.h"
#include "video/video_modes.h"
#include "video/vout.h"

namespace {

// Turns console tokens into image-pipeline settings and prints them back. A set handler parses its
// arguments, hands them to an isp_ or chain_ function and, once that returns 0, writes the value
// to the settings record; the matching dump handler prints from that record. Commands that differ
// only in colour or field share one helper, which gets the driver function and a pointer to the
// settings member. Stored values also serve as inputs: the Bayer pattern goes along with black
// levels and flare, and the SDI range and levels go out together. The calibration commands store
// nothing and stay on chain 0. The rows at the end bind names, argument counts and flags to the
// handlers.
constexpr uint16_t FLAGS_LINKED_SETTING =
    CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED;
// Without CMD_FLAG_CHAIN_LINKED, for the gain rows: one typed gain means different things on the
// two chains, absolute on chain 0 and relative to the clip on chain 1.
constexpr uint16_t FLAGS_SETTING = CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING;

constexpr float LSC_SCALE = 1073741824.0f;   // 2^30: the console's fixed point of the lens-shading values
// In units of 2^-30 this is exactly 1.0, the highest offset accepted as input; do_lsc then pulls
// it just below one.
constexpr uint32_t LSC_OFFSET_MAX = 1u << 30;
// Equals 2.0 in the same units, the upper bound for strength and slope.
constexpr uint32_t LSC_FACTOR_MAX = 1u << 31;
constexpr float LSC_OFFSET_BELOW_ONE = 0.999f;
constexpr uint32_t CCAL_FRAMES = 33;
constexpr int8_t LOG_MODE_SLOG3 = 3;

// Chain-1 gains are relative to the gain recorded with the clip: above this
// the result would pass 4095 after rounding.
constexpr uint64_t RELATIVE_GAIN_LIMIT = 1048191;
// The largest relative gain that is still rounded, 1048191, gives (1048191 + 128) >> 8 = 4094;
// from 1048192 on playback_gain returns 4095 directly.
constexpr uint32_t GAIN_MAX = 4095;
// Gains carry 8 fractional bits: 256 is 1.0, 384 is 1.5, and GAIN_MAX is just under 16.
constexpr uint64_t UNITY_GAIN = 256;

// Decimal arguments, the 16-bit ones cut to their width as the console
// always did; false for a token that is not a number.
bool arg_s16(const char* text, int16_t* value)
{
    // Parsed at 32 bits first, then cut: 70000 becomes 70000 - 65536 = 4464, and 40000 becomes
    // -25536. A caller that needs a range check has to make it on the uncut number.
    int32_t v = 0;
    if (!cons_arg_s32(text, 10, &v))
        return false;
    *value = static_cast<int16_t>(static_cast<uint16_t>(v));
    return true;
}

// Every argument from argv[1] on, before anything is set.
bool args_s16(char** argv, int16_t* values, int count)
{
    // Reads argv[1] to argv[count] without knowing argc, so the caller or the command's row must
    // guarantee that many arguments. On a bad token the earlier entries of values are already
    // overwritten, which is harmless as long as callers pass a local array and drop it.
    for (int i = 0; i < count; ++i) {
        if (!arg_s16(argv[1 + i], &values[i]))
            return false;
    }
    return true;
}

// Ends a query: the number on its own line, then the closing reply from end_query, whose result
// becomes the handler's.
int print_value(console_file* out, int32_t value)
{
    fprintf(out, "%" PRId32 "\n", value);
    return end_query(out);
}

// Nine or three values, each followed by a blank; one print per value keeps
// every print short whatever a loaded record holds.
template <typename T>
int print_values(console_file* out, const T* values, int count)
{
    // The cast to int32_t lets the 16-bit and 32-bit matrices share one format string.
    for (int i = 0; i < count; ++i)
        fprintf(out, "%" PRId32 " ", static_cast<int32_t>(values[i]));
    fputs("\n", out);
    return end_query(out);
}

// Declares n in the caller's scope, which is why it is not wrapped in a block. It expands to
// several statements, so it must stand on its own line and not under an if without braces. The
// final semicolon comes from the place of use.
#define SELECTED_OR_FAIL(n)          \
    uint32_t n = 0;                  \
    if (!selected_chain(&n))         \
        return -FW_EINVAL

// The same for query handlers, which report a failure through query_failed with their output
// stream instead of returning the bare error code.
#define SELECTED_OR_QUERY_FAIL(out, n) \
    uint32_t n = 0;                    \
    if (!selected_chain(&n))           \
        return query_failed(out, -FW_EINVAL)

// ---- black levels and flare ----

using site_setter = int (*)(isp_ctx*, uint32_t, int32_t);

// Shared by the three black-level commands: set picks the colour in the driver and field picks
// where the level is kept, so each caller must pass a matching pair.
int set_black(site_setter set, int16_t chain_settings::*field, char** argv)
{
    SELECTED_OR_FAIL(n);
    int16_t level = 0;
    if (!arg_s16(argv[1], &level))
        return -FW_EINVAL;
    // The Bayer pattern is one system-wide setting, passed with each level. It is a signed 8-bit
    // value and is widened with its sign, so the driver sees a stored -1 as 0xffffffff.
    const int rc = set(g_chain[n].isp, static_cast<uint32_t>(static_cast<int32_t>(g_system_settings.bayer)), level);
    if (rc != 0)
        return rc;
    g_chain_settings[n].*field = level;
    return 0;
}

// One stored value of the selected chain.
template <typename T>
int dump_field(console_file* out, T chain_settings::*field)
{
    // The selection is read here again, so the value printed belongs to the chain selected now,
    // not to the one of the last set command. Passing through print_value's int32_t makes 8-bit
    // fields print as numbers and not as characters.
    SELECTED_OR_QUERY_FAIL(out, n);
    return print_value(out, g_chain_settings[n].*field);
}

int do_black_red(console_file*, const cmd_entry*, int, char** argv)
{
    return set_black(isp_set_red_black, &chain_settings::black_red, argv);
}
int do_black_red_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::black_red);
}

int do_black_green(console_file*, const cmd_entry*, int, char** argv)
{
    return set_black(isp_set_green_black, &chain_settings::black_green, argv);
}
int do_black_green_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::black_green);
}

int do_black_blue(console_file*, const cmd_entry*, int, char** argv)
{
    return set_black(isp_set_blue_black, &chain_settings::black_blue, argv);
}
int do_black_blue_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::black_blue);
}

// One value sets all three colours (a second argument is ignored); three
// set red, green and blue. A colour that fails leaves the earlier ones in
// the hardware but stores none.
int do_flare(console_file*, const cmd_entry*, int argc, char** argv)
{
    SELECTED_OR_FAIL(n);
    uint32_t v[3];
    if (!cons_arg_u32(argv[1], 10, &v[0]))
        return -FW_EINVAL;
    // Copied before the other arguments are read, so that one value serves all colours; with argc
    // 4 the next line overwrites both copies.
    v[1] = v[2] = v[0];
    if (argc > 3 && (!cons_arg_u32(argv[2], 10, &v[1]) || !cons_arg_u32(argv[3], 10, &v[2])))
        return -FW_EINVAL;
    // Same order as v: red, green, blue. The stores after the loop rely on it too.
    const site_setter set[3] = {isp_set_red_flare, isp_set_green_flare, isp_set_blue_flare};
    const uint32_t bayer = static_cast<uint32_t>(static_cast<int32_t>(g_system_settings.bayer));
    for (int k = 0; k < 3; ++k) {
        // Above 65535 the driver refuses; keep the value from looking negative to it.
        const int32_t value = v[k] > 65535u ? INT32_MAX : static_cast<int32_t>(v[k]);
        const int rc = set[k](g_chain[n].isp, bayer, value);
        if (rc != 0)
            return rc;
    }
    chain_settings& s = g_chain_settings[n];
    // The casts lose nothing: a value above 65535 went to the driver as INT32_MAX and was refused,
    // so the loop returned before this point.
    s.flare_red = static_cast<uint16_t>(v[0]);
    s.flare_green = static_cast<uint16_t>(v[1]);
    s.flare_blue = static_cast<uint16_t>(v[2]);
    return 0;
}
int do_flare_dump(console_file* out, const cmd_entry*)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    const chain_settings& s = g_chain_settings[n];
    fprintf(out, "%d %d %d\n", s.flare_red, s.flare_green, s.flare_blue);
    return end_query(out);
}

int do_black_master(console_file*, const cmd_entry*, int argc, char** argv)
{
    SELECTED_OR_FAIL(n);
    int16_t v[3];
    // Takes one level for all colours or exactly three. Two levels (argc 3) fit the limits of the
    // command's row but are refused in the last branch.
    if (argc == 2) {
        if (!arg_s16(argv[1], &v[0]))
            return -FW_EINVAL;
        v[1] = v[2] = v[0];
    } else if (argc == 4) {
        if (!args_s16(argv, v, 3))
            return -FW_EINVAL;
    } else {
        return -FW_EINVAL;
    }
    // All three levels go in one call, so unlike flare there is no state in which one colour was
    // accepted and the next refused.
    const int rc = isp_set_rgb_black(g_chain[n].isp, v[0], v[1], v[2]);
    if (rc != 0)
        return rc;
    chain_settings& s = g_chain_settings[n];
    s.rgb_black_red = v[0];
    s.rgb_black_green = v[1];
    s.rgb_black_blue = v[2];
    return 0;
}
int do_black_master_dump(console_file* out, const cmd_entry*)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    const chain_settings& s = g_chain_settings[n];
    fprintf(out, "%d %d %d\n", s.rgb_black_red, s.rgb_black_green, s.rgb_black_blue);
    return end_query(out);
}

// ---- white-balance gains ----

using gain_setter = int (*)(isp_ctx*, uint32_t);

// Ties together what belongs to one colour, so that set_gain and dump_gain are written once. A new
// entry must name the same colour in all four members, as nothing checks this.
struct gain_fields {
    gain_setter set;
    // On chain 1 this holds the gain relative to the clip, not the number that was typed;
    // dump_gain converts it back.
    uint16_t chain_settings::*stored;
    uint16_t chain_ctx::*current;      // the white balance's gain while it runs
    uint16_t system_state::*recorded;  // recorded with the clip being played
};

constexpr gain_fields GAIN_RED = {isp_set_red_gain, &chain_settings::wb_gain_red, &chain_ctx::awb_gain_red,
                                  &system_state::rec_wb_red};
constexpr gain_fields GAIN_GREEN = {isp_set_green_gain, &chain_settings::wb_gain_green, &chain_ctx::awb_gain_green,
                                    &system_state::rec_wb_green};
constexpr gain_fields GAIN_BLUE = {isp_set_blue_gain, &chain_settings::wb_gain_blue, &chain_ctx::awb_gain_blue,
                                   &system_state::rec_wb_blue};

// Nothing recorded (no clip played yet) counts as unity gain.
uint64_t recorded_or_unity(uint16_t recorded)
{
    // This also keeps the division in playback_gain away from zero.
    return recorded == 0 ? UNITY_GAIN : recorded;
}

// Playback takes the gain relative to the recorded one, so that the
// recorded white stays at 1.0; 64 bits, since the value times 65536 passes
// 32 bits long before the clamp.
uint32_t playback_gain(uint32_t value, uint16_t recorded)
{
    // Example: value 300 with 200 recorded gives 300 * 65536 / 200 = 98304, and (98304 + 128) >> 8
    // = 384, which is 1.5. A value equal to the recorded one gives 256, unity.
    const uint64_t rec = recorded_or_unity(recorded);
    const uint64_t relative = static_cast<uint64_t>(value) * 65536u / rec;
    if (relative > RELATIVE_GAIN_LIMIT)
        return GAIN_MAX;
    // The quotient has 16 fractional bits; adding 128 before the shift rounds it to the 8 bits of
    // a gain.
    return static_cast<uint32_t>((relative + 128) >> 8);
}

int set_gain(const gain_fields& f, char** argv)
{
    SELECTED_OR_FAIL(n);
    uint32_t value = 0;
    if (!cons_arg_u32(argv[1], 10, &value))
        return -FW_EINVAL;
    // Chain 0 takes the low 16 bits as typed; playback_gain returns at most 4095. Either way the
    // gain fits the 16-bit field it is stored in below, so record and driver hold the same number.
    const uint32_t gain = n == 0 ? (value & 0xffffu) : playback_gain(value, g_system_state.*f.recorded);
    const int rc = f.set(g_chain[n].isp, gain);
    if (rc != 0)
        return rc;
    g_chain_settings[n].*f.stored = static_cast<uint16_t>(gain);
    return 0;
}

// Prints the gain on the scale set_gain accepts, undoing the conversion made for chain 1.
int dump_gain(console_file* out, const gain_fields& f)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    const chain_ctx& c = g_chain[n];
    // While the automatic white balance is on, the gain in use is the one it computed, so that is
    // printed and not the stored manual one.
    uint64_t gain = c.awb_enable ? c.*f.current : g_chain_settings[n].*f.stored;
    if (n == 1) {
        // The inverse of playback_gain: with 200 recorded, a relative 384 gives (384 * 200 + 128)
        // >> 8 = 300, the value typed. The product is clamped because a high relative gain times a
        // high recorded one can pass the gain range: 4095 with 512 recorded would give 8190.
        gain = (gain * recorded_or_unity(g_system_state.*f.recorded) + 128) >> 8;
        if (gain > GAIN_MAX)
            gain = GAIN_MAX;
    }
    fprintf(out, "%" PRIu32 "\n", static_cast<uint32_t>(gain));
    return end_query(out);
}

int do_gain_red(console_file*, const cmd_entry*, int, char** argv)
{
    return set_gain(GAIN_RED, argv);
}
int do_gain_red_dump(console_file* out, const cmd_entry*)
{
    return dump_gain(out, GAIN_RED);
}

int do_gain_green(console_file*, const cmd_entry*, int, char** argv)
{
    return set_gain(GAIN_GREEN, argv);
}
int do_gain_green_dump(console_file* out, const cmd_entry*)
{
    return dump_gain(out, GAIN_GREEN);
}

int do_gain_blue(console_file*, const cmd_entry*, int, char** argv)
{
    return set_gain(GAIN_BLUE, argv);
}
int do_gain_blue_dump(console_file* out, const cmd_entry*)
{
    return dump_gain(out, GAIN_BLUE);
}

// ---- filter and Bayer pattern ----

int do_filter_enable(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &on_arg))
        return -FW_EINVAL;
    // Any nonzero number counts as on and is stored as 1, so the query prints 0 or 1 after a set.
    const uint8_t on = on_arg != 0 ? 1 : 0;
    const int rc = isp_enable_filter(g_chain[n].isp, on);
    if (rc != 0)
        return rc;
    g_chain_settings[n].filter_enable = on;
    return 0;
}
int do_filter_enable_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::filter_enable);
}

int do_filter_detail(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    uint32_t detail_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &detail_arg))
        return -FW_EINVAL;
    const uint8_t detail = static_cast<uint8_t>(detail_arg);
    // Detail and denoise share one driver call, so the stored denoise level is sent along
    // unchanged. Passing anything else here would alter the other setting without recording it.
    const int rc = isp_set_filter_level(g_chain[n].isp, detail, g_chain_settings[n].filter_denoise);
    if (rc != 0)
        return rc;
    g_chain_settings[n].filter_detail = detail;
    return 0;
}
int do_filter_detail_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::filter_detail);
}

int do_filter_denoise(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    uint32_t denoise_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &denoise_arg))
        return -FW_EINVAL;
    // Cut to 8 bits before the call, so that the driver judges the same value that is stored
    // afterwards.
    const uint8_t denoise = static_cast<uint8_t>(denoise_arg);
    // The counterpart of do_filter_detail: here the stored detail level is the one sent along.
    const int rc = isp_set_filter_level(g_chain[n].isp, g_chain_settings[n].filter_detail, denoise);
    if (rc != 0)
        return rc;
    g_chain_settings[n].filter_denoise = denoise;
    return 0;
}
int do_filter_denoise_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::filter_denoise);
}

int do_bayer(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    int32_t typed = 0;
    if (!cons_arg_s32(argv[1], 10, &typed))
        return -FW_EINVAL;
    // Reduced to the signed 8-bit width of the setting before the driver sees it: a typed 255
    // becomes -1 in both places.
    const int8_t pattern = static_cast<int8_t>(static_cast<uint8_t>(typed));
    const int rc = isp_set_bayer(g_chain[n].isp, static_cast<uint32_t>(static_cast<int32_t>(pattern)));
    if (rc != 0)
        return rc;
    // The hardware call is made per chain, but the setting is single: on a chain-linked second run
    // the same pattern goes to the other chain and the same value is written again.
    g_system_settings.bayer = pattern;
    return 0;
}
int do_bayer_dump(console_file* out, const cmd_entry*)
{
    // Needs no selected chain, since the pattern is a system setting.
    return print_value(out, g_system_settings.bayer);
}

// ---- colour matrices ----

int do_color_cross(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    int32_t matrix[9];
    // Reads argv[1] to argv[9] without looking at argc and so depends on the 10 in the command's
    // row. The matrix is complete before the first driver call, so a bad ninth value changes
    // nothing.
    for (int i = 0; i < 9; ++i) {
        if (!cons_arg_s32(argv[1 + i], 10, &matrix[i]))
            return -FW_EINVAL;
    }
    // The white balance works through the inverse: a matrix without one
    // is refused before it reaches the hardware.
    int32_t inverse[9];
    int rc = isp_invert_color_correction(matrix, inverse);
    if (rc == 0)
        rc = isp_set_color_correction(g_chain[n].isp, matrix);
    if (rc != 0)
        return rc;
    chain_settings& s = g_chain_settings[n];
    // Matrix and inverse are written together, after both calls succeeded. Code that changes ccm
    // must update ccm_inverse as well, or the white balance works with the inverse of another
    // matrix.
    for (int i = 0; i < 9; ++i) {
        s.ccm[i] = matrix[i];
        s.ccm_inverse[i] = inverse[i];
    }
    // The matrix was typed by hand, so the profile number kept until now no longer describes it
    // and is replaced by -1.
    s.color_profile = -1;
    return 0;
}
int do_color_cross_dump(console_file* out, const cmd_entry*)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    return print_values(out, g_chain_settings[n].ccm, 9);
}

int do_color_cross_offset(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    int16_t offsets[3];
    // All three offsets are parsed first and go to the driver in one call, so they are accepted or
    // refused together.
    if (!args_s16(argv, offsets, 3))
        return -FW_EINVAL;
    const int rc = isp_set_color_correction_offset(g_chain[n].isp, offsets);
    if (rc != 0)
        return rc;
    for (int i = 0; i < 3; ++i)
        g_chain_settings[n].ccm_offset[i] = offsets[i];
    return 0;
}
int do_color_cross_offset_dump(console_file* out, const cmd_entry*)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    return print_values(out, g_chain_settings[n].ccm_offset, 3);
}

int do_color_conv(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    int16_t matrix[9];
    if (!args_s16(argv, matrix, 9))
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    // The conversion is set together with the stored SDI range and levels, so the new matrix is
    // applied under the output levels now in force.
    const int rc = isp_set_color_conversion_by_range(g_chain[n].isp, s.sdi_range, s.sdi_white, s.sdi_black, matrix);
    if (rc != 0)
        return rc;
    for (int i = 0; i < 9; ++i)
        s.color_conv[i] = matrix[i];
    return 0;
}
int do_color_conv_dump(console_file* out, const cmd_entry*)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    return print_values(out, g_chain_settings[n].color_conv, 9);
}

// ---- SDI range and levels ----

int do_sdi_range(console_file*, const cmd_entry*, int, char** argv)
{
    // S-Log3 forces full range.
    if (g_system_settings.log_mode == LOG_MODE_SLOG3)
        return -FW_EFAULT;
    SELECTED_OR_FAIL(n);
    // The drivers get the low 8 bits, and those are what is stored: a
    // stored range they never saw would fail every later reconfiguration.
    int32_t typed = 0;
    if (!cons_arg_s32(argv[1], 10, &typed))
        return -FW_EINVAL;
    // Going through uint8_t makes the result 0 to 255: 257 becomes 1 and -1 becomes 255. The field
    // is wider than that, so nothing more is lost on storing.
    const int16_t range = static_cast<uint8_t>(typed);
    const chain_settings& s = g_chain_settings[n];
    // The range affects two things: the levels of the picture data and the VPID sent with it,
    // which tells the receiver how to read them. Both calls must succeed before the range is
    // stored.
    int rc = chain_set_output_levels(n, range, s.sdi_white, s.sdi_black);
    if (rc == 0)
        rc = chain_set_output_vpid(n, s.lut_mode, s.lut_fixed_mode, range);
    if (rc != 0)
        return rc;
    g_chain_settings[n].sdi_range = range;
    return 0;
}
int do_sdi_range_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::sdi_range);
}

int do_sdi_white(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    int32_t white = 0;
    if (!cons_arg_s32(argv[1], 10, &white))
        return -FW_EINVAL;
    // Tested on the full 32-bit number, before the cast to int8_t: a typed 200 would turn into -56
    // and slip through the range.
    if (white < -80 || white > 79)
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    // Range, white and black go out as one set; the two not being changed come from the record.
    const int rc = chain_set_output_levels(n, s.sdi_range, static_cast<int8_t>(white), s.sdi_black);
    if (rc != 0)
        return rc;
    s.sdi_white = static_cast<int8_t>(white);
    return 0;
}
int do_sdi_white_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::sdi_white);
}

int do_sdi_black(console_file*, const cmd_entry*, int, char** argv)
{
    SELECTED_OR_FAIL(n);
    int32_t black = 0;
    if (!cons_arg_s32(argv[1], 10, &black))
        return -FW_EINVAL;
    // As with white, the test comes before the cast, which would turn 250 into an acceptable -6.
    if (black < -60 || black > 60)
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    const int rc = chain_set_output_levels(n, s.sdi_range, s.sdi_white, static_cast<int8_t>(black));
    if (rc != 0)
        return rc;
    s.sdi_black = static_cast<int8_t>(black);
    return 0;
}
int do_sdi_black_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::sdi_black);
}

// ---- colour processing ----

// The driver takes the console's value as given; the record keeps it in
// the width of its field.
template <typename T>
int set_cproc(int (*set)(isp_ctx*, int32_t), T chain_settings::*field, char** argv)
{
    SELECTED_OR_FAIL(n);
    int32_t v = 0;
    if (!cons_arg_s32(argv[1], 10, &v))
        return -FW_EINVAL;
    const int rc = set(g_chain[n].isp, v);
    if (rc != 0)
        return rc;
    g_chain_settings[n].*field = static_cast<T>(v);
    return 0;
}

int do_post_cont(console_file*, const cmd_entry*, int, char** argv)
{
    return set_cproc(isp_cproc_set_contrast, &chain_settings::contrast, argv);
}
int do_post_cont_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::contrast);
}

int do_post_bright(console_file*, const cmd_entry*, int, char** argv)
{
    return set_cproc(isp_cproc_set_brightness, &chain_settings::brightness, argv);
}
int do_post_bright_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::brightness);
}

int do_post_sat(console_file*, const cmd_entry*, int, char** argv)
{
    return set_cproc(isp_cproc_set_saturation, &chain_settings::saturation, argv);
}
int do_post_sat_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::saturation);
}

int do_post_hue(console_file*, const cmd_entry*, int, char** argv)
{
    return set_cproc(isp_cproc_set_hue, &chain_settings::hue, argv);
}
int do_post_hue_dump(console_file* out, const cmd_entry*)
{
    return dump_field(out, &chain_settings::hue);
}

// ---- lens shading ----

// The console gives strength, offset and slope in units of 2^-30.
float lsc_value(uint32_t units)
{
    // 1073741824 units give 1.0 and 536870912 give 0.5. A float holds 24 significant bits, so
    // large inputs are rounded to the nearest one it can represent.
    return static_cast<float>(units) / LSC_SCALE;
}

int do_lsc(console_file*, const cmd_entry*, int argc, char** argv)
{
    SELECTED_OR_FAIL(n);
    chain_settings& s = g_chain_settings[n];
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &on_arg))
        return -FW_EINVAL;
    const uint8_t on = on_arg != 0 ? 1 : 0;
    // Starts from the stored shape, so that the short form with one argument switches the
    // correction without touching strength, offset or slope.
    float strength = s.lsc_strength;
    float offset = s.lsc_offset;
    float slope = s.lsc_slope;
    if (argc == 5) {
        uint32_t k = 0;
        uint32_t o = 0;
        uint32_t sl = 0;
        if (!cons_arg_u32(argv[2], 10, &k) || !cons_arg_u32(argv[3], 10, &o) || !cons_arg_u32(argv[4], 10, &sl))
            return -FW_EINVAL;
        // Checked as integers, before the conversion to float. The limit on the offset also
        // guarantees that its cast to int32_t below stays positive.
        if (o > LSC_OFFSET_MAX || k > LSC_FACTOR_MAX || sl > LSC_FACTOR_MAX)
            return -FW_EINVAL;
        strength = lsc_value(k);
        offset = static_cast<float>(static_cast<int32_t>(o)) / LSC_SCALE;
        slope = lsc_value(sl);
        // Tested after the conversion, because rounding can reach 1.0 from below: 1073741823 units
        // also become 1.0f. Both that and the full 1073741824 end up as 0.999.
        if (offset >= 1.0f)
            offset = LSC_OFFSET_BELOW_ONE;
    } else if (argc != 2) {
        // Three or four words pass the limits of the row but would leave the shape half given, so
        // they are refused.
        return -FW_EINVAL;
    }
    isp_ctx* isp = g_chain[n].isp;
    int rc = isp_lsc_enable(isp, on);
    // The table is computed only when the correction is switched on. Values given together with 0
    // are just stored, and a later "lsc 1" builds the table from them.
    if (rc == 0 && on)
        rc = isp_lsc_calculate_lut(isp, strength, offset, slope);
    if (rc != 0)
        return rc;
    s.lsc_enable = on;
    s.lsc_strength = strength;
    s.lsc_offset = offset;
    s.lsc_slope = slope;
    return 0;
}
int do_lsc_dump(console_file* out, const cmd_entry*)
{
    SELECTED_OR_QUERY_FAIL(out, n);
    const chain_settings& s = g_chain_settings[n];
    // Converts back to console units. Multiplying by a power of two is exact in float, so
    // differences from the input come from the rounding and the offset limit in do_lsc: an offset
    // typed as 1073741824 reads back as 1072668096.
    fprintf(out, "%d %" PRIu32 " %" PRIu32 " %" PRIu32 "\n", s.lsc_enable, trunc_sat_u32(s.lsc_strength * LSC_SCALE),
            trunc_sat_u32(s.lsc_offset * LSC_SCALE), trunc_sat_u32(s.lsc_slope * LSC_SCALE));
    return end_query(out);
}

// ---- colour calibration (always the live chain) ----

int do_ccal_cbar(console_file*, const cmd_entry*, int, char** argv)
{
    int32_t on = 0;
    if (!cons_arg_s32(argv[1], 10, &on))
        return -FW_EINVAL;
    // Uses chain 0 directly, whatever chain is selected. Unlike the other switches, a negative
    // number counts as off here. Nothing is stored, so the driver's result is the handler's
    // result.
    return isp_ccal_cbar_enable(g_chain[0].isp, on > 0 ? 1 : 0);
}

int do_ccal_cbar_ref(console_file*, const cmd_entry*, int, char** argv)
{
    int32_t on = 0;
    if (!cons_arg_s32(argv[1], 10, &on))
        return -FW_EINVAL;
    return isp_ccal_cbar_ref_enable(g_chain[0].isp, on > 0 ? 1 : 0);
}

// The calibration block integrates over 33 frames of the longest exposure
// the video mode allows.
int do_ccal(console_file* out, const cmd_entry*, int, char**)
{
    isp_ctx* isp = g_chain[0].isp;
    int rc = isp_ccal_enable(isp, 1);
    if (rc != 0)
        return rc;
    uint32_t frame_us = 0;
    rc = get_max_exposure_from_vmode(g_critical_settings.video_mode, &frame_us);
    if (rc == 0) {
        // At 33333 us a frame the wait is 33 * 33333 = 1099989 us, about 1.1 seconds. The product
        // is formed in 64 bits because it passes 32 bits once a frame exceeds 130150524 us; the
        // delay is then held at UINT32_MAX.
        const uint64_t wait = static_cast<uint64_t>(frame_us) * CCAL_FRAMES;
        rc = sys_access_system_delay_us(wait > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wait));
    }
    // Stopped on every path: a failed wait must not leave the block running.
    const int stop = isp_ccal_enable(isp, 0);
    // The first error wins: a failed stop is reported only if the mode lookup and the wait went
    // well.
    if (rc == 0)
        rc = stop;
    uint16_t a = 0;
    uint16_t b = 0;
    uint16_t c = 0;
    // The results are fetched after the block has been stopped, and only if every step before
    // succeeded, so a failed run prints no numbers.
    if (rc == 0)
        rc = isp_ccal_get_data(isp, &a, &b, &c);
    if (rc != 0)
        return rc;
    fprintf(out, "%d %d %d\n", a, b, c);
    return 0;
}

} // namespace

// The two numbers are the largest and smallest argc, command word included. Handlers read argv[1]
// unchecked, so the smaller one must not fall below what a handler uses.
LUMIVANT_CMD(black_red, 2, 2, FLAGS_LINKED_SETTING, 0, do_black_red, do_black_red_dump,
             "<offset> - set red black level\n");
LUMIVANT_CMD(black_green, 2, 2, FLAGS_LINKED_SETTING, 0, do_black_green, do_black_green_dump,
             "<offset> - set green black level\n");
LUMIVANT_CMD(black_blue, 2, 2, FLAGS_LINKED_SETTING, 0, do_black_blue, do_black_blue_dump,
             "<offset> - set blue black level\n");
// Allows argc 2 to 4, matching the one-value and three-value forms that do_flare handles.
LUMIVANT_CMD(flare, 4, 2, FLAGS_LINKED_SETTING, 0, do_flare, do_flare_dump,
             "<red> <green> <blue> - set flare compensation\n");
LUMIVANT_CMD(black_master, 4, 2, FLAGS_LINKED_SETTING, 0, do_black_master, do_black_master_dump,
             "<black-level> - set master black-level\n");
// The three gain rows use FLAGS_SETTING, so the dispatcher does not repeat them for the other
// chain; each chain's gains are set on their own.
LUMIVANT_CMD(gain_red, 2, 2, FLAGS_SETTING, 0, do_gain_red, do_gain_red_dump, "<gain> - set red gain\n");
LUMIVANT_CMD(gain_green, 2, 2, FLAGS_SETTING, 0, do_gain_green, do_gain_green_dump, "<gain> - set green gain\n");
LUMIVANT_CMD(gain_blue, 2, 2, FLAGS_SETTING, 0, do_gain_blue, do_gain_blue_dump, "<gain> - set blue gain\n");
LUMIVANT_CMD(filter_enable, 2, 2, FLAGS_LINKED_SETTING, 0, do_filter_enable, do_filter_enable_dump,
             "<flag> - enable filter\n");
LUMIVANT_CMD(filter_detail, 2, 2, FLAGS_LINKED_SETTING, 0, do_filter_detail, do_filter_detail_dump,
             "<detail-level> - set detail enhance level\n");
LUMIVANT_CMD(filter_denoise, 2, 2, FLAGS_LINKED_SETTING, 0, do_filter_denoise, do_filter_denoise_dump,
             "<denoise-level> - set denoise level\n");
// Linked although the setting is system-wide, because the pattern has to reach the ISP of each
// chain.
LUMIVANT_CMD(bayer, 2, 2, FLAGS_LINKED_SETTING, 0, do_bayer, do_bayer_dump, "<mode> - set bayer mode\n");
LUMIVANT_CMD(color_cross, 10, 10, FLAGS_LINKED_SETTING, 0, do_color_cross, do_color_cross_dump,
             "<n1>..<n9> - set color correction matrix\n");
LUMIVANT_CMD(color_cross_offset, 4, 4, FLAGS_LINKED_SETTING, 0, do_color_cross_offset, do_color_cross_offset_dump,
             "<n1>..<n3> - set color correction offsets\n");
LUMIVANT_CMD(color_conv, 10, 10, FLAGS_LINKED_SETTING, 0, do_color_conv, do_color_conv_dump,
             "<n1>..<n9> - set color conversion matrix\n");
LUMIVANT_CMD(sdi_range, 2, 2, FLAGS_LINKED_SETTING, 0, do_sdi_range, do_sdi_range_dump,
             "<flag> - set sdi range [0: legal, 1: full range]\n");
LUMIVANT_CMD(sdi_white, 2, 2, FLAGS_LINKED_SETTING, 0, do_sdi_white, do_sdi_white_dump,
             "<level> - set sdi white level\n");
LUMIVANT_CMD(sdi_black, 2, 2, FLAGS_LINKED_SETTING, 0, do_sdi_black, do_sdi_black_dump,
             "<level> - set sdi black level\n");
LUMIVANT_CMD(post_cont, 2, 2, FLAGS_LINKED_SETTING, 0, do_post_cont, do_post_cont_dump,
             "<factor> - set contrast factor\n");
LUMIVANT_CMD(post_bright, 2, 2, FLAGS_LINKED_SETTING, 0, do_post_bright, do_post_bright_dump,
             "<offset> - set brightness offset\n");
LUMIVANT_CMD(post_sat, 2, 2, FLAGS_LINKED_SETTING, 0, do_post_sat, do_post_sat_dump,
             "<factor> - set saturation factor\n");
LUMIVANT_CMD(post_hue, 2, 2, FLAGS_LINKED_SETTING, 0, do_post_hue, do_post_hue_dump,
             "<offset> - set hue offset\n");
// Up to four arguments; do_lsc itself narrows this to one or four.
LUMIVANT_CMD(lsc, 5, 2, FLAGS_LINKED_SETTING, 0, do_lsc, do_lsc_dump,
             "<enable> <k> <offset> <slope> - setup lsc\n");
// The calibration rows are hidden and carry neither the setting nor the query flags: they keep no
// value to read back, hence nullptr in place of a dump handler.
LUMIVANT_CMD(ccal_cbar, 2, 2, CMD_FLAG_HIDDEN, 0, do_ccal_cbar, nullptr,
             "<enable> - enable or disable color calibration color bar\n");
LUMIVANT_CMD(ccal_cbar_ref, 2, 2, CMD_FLAG_HIDDEN, 0, do_ccal_cbar_ref, nullptr,
             "<enable> - enable or disable color calibration color bar reference\n");
LUMIVANT_CMD(ccal, 1, 1, CMD_FLAG_HIDDEN, 0, do_ccal, nullptr, "- run color calibration\n");
