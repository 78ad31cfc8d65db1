// Genlock console commands: the genlock mode, the reference offsets, the
// reference termination and the loss-of-lock filter, and the lock status.
// A change that the clock chips must see reprograms the whole pipeline, which
// reads the new value from the system settings: so these setters store
// before they reconfigure, and a failed reconfiguration keeps what was
// stored (the hardware may already run partly with it; the next
// reconfiguration tries it again).

#include <cinttypes>

#include "base/errors.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "settings/settings.h"

namespace {

constexpr uint8_t GENLOCK_OFF = 0;
constexpr uint8_t GENLOCK_REFERENCE = 1;
constexpr uint8_t GENLOCK_MASTER = 2;
constexpr int16_t GENLOCK_OFFSET_LIMIT = 4095;
constexpr uint16_t GENLOCK_LOL_FILTER_MAX_MS = 5000;
// Statuses up to this one (locked, cross-locked) are not errors.
constexpr uint32_t GENLOCK_STATUS_LOCKED_MAX = 1;

// Checked after the arguments, so a bad value is told apart from a board
// without the clock chips.
bool clock_device_present()
{
    return sys_access_available(SYS_DEV_VID_CLK);
}

// The full reconfiguration with the stored mode, rate and genlock values.
// A lock that failed is reported and returned as its status (2..7), the
// way the video-mode commands report it.
int reconfigure(console_file* out)
{
    g_system_state.genlock_status = 0;
    const int rc = chain_set_vmode_fps(g_critical_settings.video_mode, g_critical_settings.fps_index,
                                       g_critical_settings.lm_interlaced);
    if (rc != 0)
        return rc;
    const uint32_t status = g_system_state.genlock_status;
    if (status > GENLOCK_STATUS_LOCKED_MAX) {
        print_msg(out, MSG_GEN_LOCK_ERROR);
        return static_cast<int>(status);
    }
    return 0;
}

// The signed 16-bit value of the low 16 bits, within the offset range.
bool offset_arg(const char* text, int16_t* out)
{
    int32_t typed = 0;
    if (!cons_arg_s32(text, 10, &typed))
        return false;
    const int16_t v = static_cast<int16_t>(static_cast<uint32_t>(typed) & 0xFFFFu);
    if (v < -GENLOCK_OFFSET_LIMIT || v > GENLOCK_OFFSET_LIMIT)
        return false;
    *out = v;
    return true;
}

int do_genlock(console_file* out, const cmd_entry*, int, char** argv)
{
    uint32_t mode_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &mode_arg))
        return -FW_EINVAL;
    const uint8_t mode = static_cast<uint8_t>(mode_arg);
    if (mode > GENLOCK_MASTER)
        return -FW_EINVAL;
    if (!clock_device_present())
        return -FW_EOPNOTSUPP;
    g_system_settings.genlock_mode = mode;
    return reconfigure(out);
}

int do_genlock_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.genlock_mode);
}

int do_genlock_offset(console_file* out, const cmd_entry*, int argc, char** argv)
{
    int16_t v = 0;
    int16_t h = 0;
    if (!offset_arg(argv[1], &v) || (argc > 2 && !offset_arg(argv[2], &h)))
        return -FW_EINVAL;
    if (!clock_device_present())
        return -FW_EOPNOTSUPP;
    g_system_settings.genlock_offset_v = v;
    g_system_settings.genlock_offset_h = h;
    return g_system_settings.genlock_mode == GENLOCK_REFERENCE ? reconfigure(out) : 0;
}

int do_genlock_offset_dump(console_file* out, const cmd_entry*)
{
    fprintf(out, "%d %d\n", g_system_settings.genlock_offset_v, g_system_settings.genlock_offset_h);
    end_query(out);
    return 0;
}

int do_genlock_term(console_file* out, const cmd_entry*, int, char** argv)
{
    uint32_t term_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &term_arg))
        return -FW_EINVAL;
    const uint8_t term = static_cast<uint8_t>(term_arg);
    if (term > 1)
        return -FW_EINVAL;
    if (!clock_device_present())
        return -FW_EOPNOTSUPP;
    switch (g_system_settings.genlock_mode) {
    case GENLOCK_REFERENCE:
        g_system_settings.genlock_term = term;
        return reconfigure(out);
    case GENLOCK_OFF: {
        // Nothing to reprogram: the termination switches at once, and the
        // setting follows only what the hardware took.
        const int rc = sys_access_set_vid_clk_termination(term);
        if (rc == 0)
            g_system_settings.genlock_term = term;
        return rc;
    }
    default:
        // A master keeps its termination off; the setting applies when
        // the mode changes.
        g_system_settings.genlock_term = term;
        return 0;
    }
}

int do_genlock_term_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.genlock_term);
}

int do_genlock_lol_filter(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t ms_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &ms_arg))
        return -FW_EINVAL;
    const uint16_t ms = static_cast<uint16_t>(ms_arg);
    if (ms > GENLOCK_LOL_FILTER_MAX_MS)
        return -FW_EINVAL;
    if (!clock_device_present())
        return -FW_EOPNOTSUPP;
    // The reference monitor reads it on its next pass.
    g_system_settings.genlock_lol_filter = ms;
    return 0;
}

int do_genlock_lol_filter_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.genlock_lol_filter);
}

int do_genlock_status(console_file* out, const cmd_entry* cmd, int, char**)
{
    fprintf(out, "%s %" PRIu32 "\n", cmd->name, g_system_state.genlock_status);
    return 0;
}

} // namespace

LUMIVANT_CMD(genlock, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_genlock, do_genlock_dump,
             "<mode> - set gen-lock mode\n");
LUMIVANT_CMD(genlock_offset, 3, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_genlock_offset,
             do_genlock_offset_dump, "<v_offset> <h_offset> - set vertical and horizontal gen-lock offsets\n");
LUMIVANT_CMD(genlock_term, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_genlock_term,
             do_genlock_term_dump, "<enable> - enable (1) / disable (0) termination\n");
LUMIVANT_CMD(genlock_lol_filter, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0,
             do_genlock_lol_filter, do_genlock_lol_filter_dump,
             "<time_ms> - set genlock lol glitch filter time in ms\n");
LUMIVANT_CMD(genlock_status, 1, 1, 0, 0, do_genlock_status, nullptr, "- genlock status\n");
