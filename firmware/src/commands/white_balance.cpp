// Hidden white-balance queries: the last measured white as XYZ, and the
// conversion matrix of the colour space in use.
#include "ae/awb.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/output.h"

namespace {

int do_xyz_dump(console_file* out, const cmd_entry*)
{
    const uint32_t n = g_chain_index < CHAIN_COUNT ? g_chain_index : 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    awb_xyz(&g_chain[n], &x, &y, &z);
    fprintf(out, "%ld %ld %ld\n", static_cast<long>(x), static_cast<long>(y), static_cast<long>(z));
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

int do_color_xyz_dump(console_file* out, const cmd_entry*)
{
    const int32_t* m = awb_xyz_matrix();
    fprintf(out, "%ld %ld %ld %ld %ld %ld %ld %ld %ld\n", static_cast<long>(m[0]), static_cast<long>(m[1]),
            static_cast<long>(m[2]), static_cast<long>(m[3]), static_cast<long>(m[4]), static_cast<long>(m[5]),
            static_cast<long>(m[6]), static_cast<long>(m[7]), static_cast<long>(m[8]));
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

}  // namespace

LUMIVANT_CMD(color_xyz, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, do_color_xyz_dump,
             "- dump XYZ conversion\n");
LUMIVANT_CMD(stat_xyz, 2, 2, CMD_FLAG_HIDDEN | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, do_xyz_dump,
             "- dump XYZ statistic\n");
