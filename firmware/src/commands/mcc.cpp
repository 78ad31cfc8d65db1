// Multi-colour correction commands of the selected chain: on/off, operating
// mode, saturation and hue per segment, and the segment blink that shows an
// operator which part of the picture a segment covers. The driver goes
// first; the chain's settings change only after it accepted.
#include <cinttypes>

#include "base/errors.h"
#include "chain/chain.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "isp/mcc.h"
#include "settings/settings.h"

namespace {

constexpr uint16_t MCC_SATURATION_ONE = 0x4000;
constexpr uint32_t MCC_DEFAULT_BLINK_MS = 1000;

// ---- mcc ----

int do_mcc(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return -FW_EINVAL;
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &on_arg))
        return -FW_EINVAL;
    const uint8_t on = static_cast<uint8_t>(on_arg);
    if (on > 1)
        return -FW_EINVAL;
    const int rc = mcc_enable(g_chain[n].mcc, on);
    if (rc == 0)
        g_chain_settings[n].mcc_enable = on;
    return rc;
}

int do_mcc_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return query_failed(out, -FW_EINVAL);
    return print_int_query(out, g_chain_settings[n].mcc_enable);
}

// ---- mcc_opmode ----

// A new mode starts every segment from neutral: the stored values were
// chosen for other hue boundaries.
int do_mcc_opmode(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return -FW_EINVAL;
    mcc_ctx* mcc = g_chain[n].mcc;
    chain_settings& s = g_chain_settings[n];
    uint32_t mode_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &mode_arg))
        return -FW_EINVAL;
    const uint8_t mode = static_cast<uint8_t>(mode_arg);
    int rc = mcc_set_opmode(mcc, mode);
    if (rc != 0 || mode == s.mcc_opmode)
        return rc;
    const int segments = mcc_get_no_segments(mcc);
    for (int i = 0; rc == 0 && i < segments; ++i)
        rc = mcc_set(mcc, static_cast<uint32_t>(i), MCC_SATURATION_ONE, 0);
    if (rc != 0)
        return rc;
    for (uint32_t i = 0; i < chain_settings::kSegments; ++i) {
        s.mcc_saturation[i] = MCC_SATURATION_ONE;
        s.mcc_hue[i] = 0;
    }
    s.mcc_opmode = mode;
    return 0;
}

int do_mcc_opmode_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return query_failed(out, -FW_EINVAL);
    uint8_t mode = 0;
    const int rc = mcc_get_opmode(g_chain[n].mcc, &mode);
    if (rc != 0)
        return query_failed(out, rc);
    return print_int_query(out, mode);
}

// ---- mcc_set ----

// One segment as a line that sets it again. A segment the blink shows
// highlighted at the moment prints its own values: a replayed listing must
// not keep the highlight.
int print_segment(console_file* out, const char* word, uint32_t n, uint16_t segment)
{
    uint32_t saturation = 0;
    int32_t hue = 0;
    const int rc = mcc_get(g_chain[n].mcc, segment, &saturation, &hue);
    if (rc != 0)
        return rc;
    if ((g_chain_state[n].shown_mask & (1u << segment)) != 0) {
        saturation = g_chain_settings[n].mcc_saturation[segment];
        hue = g_chain_settings[n].mcc_hue[segment];
    }
    fprintf(out, "%s %u %" PRIu32 " %" PRId32 "\n", word, static_cast<unsigned>(segment), saturation, hue);
    return 0;
}

int do_mcc_set(console_file* out, const cmd_entry*, int argc, char** argv)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return -FW_EINVAL;
    mcc_ctx* mcc = g_chain[n].mcc;
    uint32_t segment_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &segment_arg))
        return -FW_EINVAL;
    const uint16_t segment = static_cast<uint16_t>(segment_arg);
    if (argc == 2)
        return print_segment(out, argv[0], n, segment);
    if (argc != 4)
        return -FW_EINVAL;
    uint32_t saturation = 0;
    int32_t hue = 0;
    if (!cons_arg_u32(argv[2], 10, &saturation) || !cons_arg_s32(argv[3], 10, &hue))
        return -FW_EINVAL;
    const int rc = mcc_set(mcc, segment, saturation, hue);
    if (rc == 0) {
        // the driver took only a segment of the mode and 16-bit values
        g_chain_settings[n].mcc_saturation[segment] = static_cast<uint16_t>(saturation);
        g_chain_settings[n].mcc_hue[segment] = static_cast<int16_t>(hue);
    }
    return rc;
}

// Read back from the hardware, one line per segment of the mode, so that
// the listing replays as commands.
int do_mcc_set_dump(console_file* out, const cmd_entry* cmd)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return query_failed(out, -FW_EINVAL);
    const int segments = mcc_get_no_segments(g_chain[n].mcc);
    for (int i = 0; i < segments; ++i) {
        const int rc = print_segment(out, cmd->name, n, static_cast<uint16_t>(i));
        if (rc != 0)
            return query_failed(out, rc);
    }
    end_query(out);
    return 0;
}

// ---- mcc_blink ----

// The heartbeat's chain-state handler runs the blink from this state. The
// mask is printed in hexadecimal, so it is read with base 0 and the printed
// line replays.
int do_mcc_blink(console_file*, const cmd_entry*, int argc, char** argv)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return -FW_EINVAL;
    uint32_t mask = 0;
    uint32_t period = MCC_DEFAULT_BLINK_MS;
    if (!cons_arg_u32(argv[1], 0, &mask) || (argc > 2 && !cons_arg_u32(argv[2], 10, &period)))
        return -FW_EINVAL;
    chain_settings& s = g_chain_settings[n];
    s.mcc_blink_period = period;

    chain_state& st = g_chain_state[n];
    mcc_ctx* mcc = g_chain[n].mcc;
    if (st.blink_mask != 0) {
        const int segments = mcc_get_no_segments(mcc);
        for (int i = 0; i < segments; ++i) {
            if ((st.blink_mask & (1u << i)) == 0)
                continue;
            const int rc = mcc_set(mcc, static_cast<uint32_t>(i), s.mcc_saturation[i], s.mcc_hue[i]);
            if (rc != 0)
                return rc;
        }
    }
    st.blink_mask = mask;
    st.shown_mask = 0;
    st.last_toggle = 0;
    return 0;
}

int do_mcc_blink_dump(console_file* out, const cmd_entry*)
{
    uint32_t n = 0;
    if (!selected_chain(&n))
        return query_failed(out, -FW_EINVAL);
    // the core's %ld of the 32-bit period
    fprintf(out, "0x%" PRIx32 " %" PRId32 "\n", g_chain_state[n].blink_mask,
            static_cast<int32_t>(g_chain_settings[n].mcc_blink_period));
    end_query(out);
    return 0;
}

}  // namespace

LUMIVANT_CMD(mcc, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED, 0, do_mcc,
             do_mcc_dump, "<flag> - enable/disable mcc\n");
LUMIVANT_CMD(mcc_opmode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED, 0,
             do_mcc_opmode, do_mcc_opmode_dump, "<operation mode> - set mcc operation-mode\n");
LUMIVANT_CMD(mcc_set, 4, 2, CMD_FLAG_QUERY | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED, 0, do_mcc_set, do_mcc_set_dump,
             "<segment index> <saturation> <hue> - set saturation/hue for segment\n");
LUMIVANT_CMD(mcc_blink, 3, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_CHAIN_LINKED, 0, do_mcc_blink,
             do_mcc_blink_dump, "<mask> <period_ms>- set blink mask and period time in ms\n");
