// WDR knee commands of the selected chain: switch it, set the knee point
// and slope, and a service dump of the gain table.
#include <cinttypes>

#include "base/errors.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "isp/isp_meas.h"
#include "settings/settings.h"

namespace {

constexpr uint32_t KNEE_MAX_POINT = 100;   // percent of the signal
constexpr uint32_t KNEE_MAX_SLOPE = 90;    // degrees
constexpr uint32_t KNEE_DUMP_PER_LINE = 16;

// A point or slope the knee function cannot take is refused before the
// hardware or the settings see it: a stored bad value would fail every later
// reconfiguration, and the start-up would reset all settings.
int do_knee(console_file*, const cmd_entry*, int argc, char** argv)
{
    if (g_chain_index >= CHAIN_COUNT)
        return -FW_EINVAL;
    const uint32_t n = g_chain_index;
    chain_settings& s = g_chain_settings[n];
    uint32_t on_arg = 0;
    uint32_t point = s.knee_point;
    uint32_t slope = s.knee_slope;
    if (!cons_arg_u32(argv[1], 10, &on_arg) || (argc > 2 && !cons_arg_u32(argv[2], 10, &point)) ||
        (argc > 3 && !cons_arg_u32(argv[3], 10, &slope)))
        return -FW_EINVAL;
    const bool on = on_arg != 0;
    if (point > KNEE_MAX_POINT || slope > KNEE_MAX_SLOPE)
        return -FW_EINVAL;

    isp_ctx* isp = g_chain[n].isp;
    int rc = isp_wdr_enable(isp, on ? 1 : 0);
    if (rc != 0)
        return rc;
    // While the knee was off the table may hold other values than the stored
    // ones: it is rebuilt whenever the knee comes on.
    const bool changed = point != s.knee_point || slope != s.knee_slope;
    if (on && (changed || s.knee_enable == 0)) {
        rc = isp_wdr_set(isp, static_cast<uint8_t>(point), static_cast<uint8_t>(slope));
        if (rc != 0)
            return rc;
    }
    s.knee_enable = on ? 1 : 0;
    s.knee_point = static_cast<uint8_t>(point);
    s.knee_slope = static_cast<uint8_t>(slope);
    return 0;
}

int do_knee_query(console_file* out, const cmd_entry*)
{
    if (g_chain_index >= CHAIN_COUNT) {
        if (!g_print_mode)
            print_command_errmsg(out, nullptr, -FW_EINVAL);
        return -FW_EINVAL;
    }
    const chain_settings& s = g_chain_settings[g_chain_index];
    fprintf(out, "%d %d %d\n", s.knee_enable ? 1 : 0, s.knee_point, s.knee_slope);
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

// Sixteen table entries a line, each value a print of its own: a whole line
// is longer than one print may be.
int do_knee_dump(console_file* out, const cmd_entry*, int, char**)
{
    if (g_chain_index >= CHAIN_COUNT)
        return -FW_EINVAL;
    isp_ctx* isp = g_chain[g_chain_index].isp;
    for (uint32_t first = 0; first < ISP_WDR_ENTRIES; first += KNEE_DUMP_PER_LINE) {
        fprintf(out, "0x%" PRIx32 ": ", first);
        for (uint32_t i = first; i < first + KNEE_DUMP_PER_LINE; ++i) {
            uint32_t gain = 0;
            const int rc = isp_wdr_get(isp, i, &gain);
            if (rc != 0) {
                // "FAIL" must start a line of its own for the bridge
                fputs("\n", out);
                return rc;
            }
            fprintf(out, "%" PRId32 " ", static_cast<int32_t>(gain));
        }
        fputs("\n", out);
    }
    return 0;
}

}  // namespace

LUMIVANT_CMD(knee, 4, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING | CMD_FLAG_CHAIN_LINKED, 0, do_knee,
             do_knee_query, "<enable> <point> <slope> - configure knee function\n");
LUMIVANT_CMD(knee_dump, 1, 1, CMD_FLAG_HIDDEN, 1, do_knee_dump, nullptr, "- dump knee function\n");
