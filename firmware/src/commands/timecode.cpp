// Timecode console commands: one time and one hold flag for every SDI
// output. The live chain's record answers the queries.

#include "base/errors.h"
#include "chain/chain.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "video/timecode.h"

namespace {

// Copies one time or hold flag to the timecode records of both chains and, where it exists, to the
// live monitor's record. Queries read g_chain[0] alone, which stands for the others because the
// setters give them all the same value. Setting the time stops at the first record that refuses it
// and returns that error, while setting the hold flag goes through all of them and reports
// success.
int do_timecode(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t hours_arg = 0;
    uint32_t minutes_arg = 0;
    uint32_t seconds_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &hours_arg) || !cons_arg_u32(argv[2], 10, &minutes_arg) ||
        !cons_arg_u32(argv[3], 10, &seconds_arg))
        return -FW_EINVAL;
    const uint8_t hours = static_cast<uint8_t>(hours_arg);
    const uint8_t minutes = static_cast<uint8_t>(minutes_arg);
    const uint8_t seconds = static_cast<uint8_t>(seconds_arg);
    // A time the driver refuses fails on the live record, before any output
    // changed.
    int rc = timecode_set_time(g_chain[0].timecode, hours, minutes, seconds);
    if (rc == 0)
        rc = timecode_set_time(g_chain[1].timecode, hours, minutes, seconds);
    // The monitor record is optional: a null pointer means there is nothing to set, and the
    // command still succeeds.
    if (rc == 0 && g_chain[0].timecode_live_mon != nullptr)
        rc = timecode_set_time(g_chain[0].timecode_live_mon, hours, minutes, seconds);
    return rc;
}

int do_timecode_dump(console_file* out, const cmd_entry*)
{
    uint8_t hours = 0;
    uint8_t minutes = 0;
    uint8_t seconds = 0;
    // The time is printed only after a successful read. A failure is answered through
    // query_failed, so the zeros above are never shown as a time.
    const int rc = timecode_get_time(g_chain[0].timecode, &hours, &minutes, &seconds);
    if (rc != 0)
        return query_failed(out, rc);
    // Hour, minute and second come out in the order the set command takes them, so the line can be
    // replayed.
    fprintf(out, "%d %d %d\r\n", hours, minutes, seconds);
    return end_query(out);
}

int do_timecode_hold(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t hold_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &hold_arg))
        return -FW_EINVAL;
    // Any nonzero number counts as on, so 5 is stored and later reported as 1.
    const uint8_t hold = hold_arg != 0 ? 1 : 0;
    (void)timecode_set_hold(g_chain[0].timecode, hold);
    (void)timecode_set_hold(g_chain[1].timecode, hold);
    if (g_chain[0].timecode_live_mon != nullptr)
        (void)timecode_set_hold(g_chain[0].timecode_live_mon, hold);
    return 0;
}

int do_timecode_hold_dump(console_file* out, const cmd_entry*)
{
    fprintf(out, "%d\r\n", timecode_get_hold(g_chain[0].timecode));
    return end_query(out);
}

} // namespace

LUMIVANT_CMD(timecode, 4, 4, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_timecode,
             do_timecode_dump, "<hour> <minute> <second> - set timecode for all outputs\r\n");
LUMIVANT_CMD(timecode_hold, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_timecode_hold,
             do_timecode_hold_dump, "<flag> - set timecode hold mode\r\n");
