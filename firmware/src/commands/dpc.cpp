// Defect-pixel correction commands. Only the live chain has a sensor, so
// they act on its ISP whatever chain is selected.

#include <cinttypes>

#include "base/errors.h"
#include "chain/chain.h"
#include "chain/dpcc_tables.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "settings/settings.h"

namespace {

// Gives the ISP's defect-pixel correction its on/off switch, test mode and median strength, and
// starts the automatic table search. The setters share one order: parse the argument, hand the
// value to the ISP or chain call, and store it only when that call returns 0. The dump handlers
// print the stored value and do not ask the hardware, so they rely on that order to report what
// was last accepted.
constexpr uint8_t DPC_TEST_MODE_MAX = 2;

// Looks the pointer up at each call, so no copy of it is held between commands.
isp_ctx* live_isp()
{
    return g_chain[0].isp;
}

} // namespace

static int do_dpc(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &on_arg))
        return -FW_EINVAL;
    // Any non-zero number means on; it is reduced to 1 so that the ISP call and the query see only
    // 0 or 1.
    const uint8_t on = on_arg != 0 ? 1 : 0;
    // A failed call returns here, before the setting is written, so the query goes on showing the
    // previous state.
    const int rc = isp_dpcc_enable(live_isp(), on);
    if (rc != 0)
        return rc;
    g_system_settings.dpc_enable = on;
    return 0;
}
static int do_dpc_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.dpc_enable);
}
LUMIVANT_CMD(dpc, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_dpc, do_dpc_dump,
             "<flag> - enable defect pixel correction\n");

static int do_dpc_test_mode(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t mode_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &mode_arg))
        return -FW_EINVAL;
    const uint8_t mode = static_cast<uint8_t>(mode_arg);
    if (mode > DPC_TEST_MODE_MAX)
        return -FW_EINVAL;
    // The test mode goes through the chain, not directly to the ISP as the other two setters do.
    const int rc = chain_set_dpcc_test_mode(mode);
    if (rc != 0)
        return rc;
    // Kept in g_system_state, whereas the enable flag and the median strength are in
    // g_system_settings; the dump handler must read the same place.
    g_system_state.dpc_test_mode = mode;
    return 0;
}
static int do_dpc_test_mode_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_state.dpc_test_mode);
}
LUMIVANT_CMD(dpc_test_mode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_dpc_test_mode,
             do_dpc_test_mode_dump, "<mode> - set dpc test mode\n");

static int do_dpc_median_filter(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t strength_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &strength_arg))
        return -FW_EINVAL;
    const uint8_t strength = static_cast<uint8_t>(strength_arg);
    // There is no upper limit in this command: a strength is refused only if the ISP call returns
    // an error.
    const int rc = isp_dpcc_set_median_filter(live_isp(), strength);
    if (rc != 0)
        return rc;
    g_system_settings.dpc_median = strength;
    return 0;
}
static int do_dpc_median_filter_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.dpc_median);
}
LUMIVANT_CMD(dpc_median_filter, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0,
             do_dpc_median_filter, do_dpc_median_filter_dump, "<factor> - set dpc median filter strength\n");

// Searches all four orientations (each up to 255 hardware searches, the
// watchdog pinged between them) and saves their tables.
static int do_dpc_auto_load(console_file* out, const cmd_entry* cmd, int, char**)
{
    int32_t count = 0;
    const int rc = chain_dpcc_auto_load(&count);
    if (rc != 0)
        return rc;
    // The command has no dump handler, so it prints its own result line, the command name and the
    // count, for example "dpc_auto_load 12". After a failed search no count is printed.
    fprintf(out, "%s %" PRId32 "\n", cmd->name, count);
    return 0;
}
LUMIVANT_CMD(dpc_auto_load, 1, 1, 0, 0, do_dpc_auto_load, nullptr, "- auto load bad pixel table\n");
