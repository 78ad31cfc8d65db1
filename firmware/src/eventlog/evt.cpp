// The `evt` console command: figures, dump, clear and unit levels.

#include <cstring>

#include "base/errors.h"
#include "console/command.h"
#include "console/output.h"
#include "eventlog/eventlog.h"

namespace {

// Exact match with either form; abbreviations between the two, such as "st", are not accepted.
bool is(const char *word, const char *short_name, const char *long_name)
{
    return strcmp(word, short_name) == 0 || strcmp(word, long_name) == 0;
}

int evt_level(console_file *out, int argc, char **argv)
{
    // argc counts the command and "l" as well: 2 lists all units, 4 sets one, and a unit without a
    // level is refused.
    if (argc == 2) {
        for (const event_unit &u : g_event_units)
            fprintf(out, "%s %s\n", event_level_name(*u.level), u.name);
        return 0;
    }
    if (argc != 4)
        return -FW_EINVAL;
    static const uint8_t levels[] = {EVENT_LEVEL_ERR, EVENT_LEVEL_WRN, EVENT_LEVEL_INF, EVENT_LEVEL_DBG};
    const char *unit = argv[2];
    const char *name = argv[3];
    int level = -1;
    // Compares with the names that are printed, so input and output spelling agree; case matters.
    for (uint8_t l : levels) {
        if (strcmp(name, event_level_name(l)) == 0)
            level = l;
    }
    if (level < 0)
        return -FW_EINVAL;
    // Checked up front because event_unit_level_set answers 0 for an unknown unit, which looks the
    // same as a previous level of 0.
    bool known = false;
    for (const event_unit &u : g_event_units)
        known = known || strcmp(u.name, unit) == 0;
    if (!known)
        return -FW_EINVAL;
    // Setting main from INF to DBG prints "INF->DBG main". The true argument marks the change as
    // made by the user in its record.
    uint8_t previous = event_unit_level_set(unit, static_cast<uint8_t>(level), true);
    fprintf(out, "%s->%s %s\n", event_level_name(previous), name, unit);
    return 0;
}

int do_evt(console_file *out, const cmd_entry *, int argc, char **argv)
{
    // Without a sub command the figures are printed.
    const char *sub = argc >= 2 ? argv[1] : "s";
    if (is(sub, "s", "stats")) {
        event_log_stats(out);
        return 0;
    }
    if (is(sub, "c", "clear")) {
        // The Cleared record will say that a user asked for it, unlike the clear at start.
        event_log_clear(true);
        return 0;
    }
    if (is(sub, "d", "dump")) {
        event_log_dump(out);
        return 0;
    }
    if (is(sub, "l", "level"))
        return evt_level(out, argc, argv);
    // An unknown sub command changes nothing and prints nothing here.
    return -FW_EINVAL;
}

} // namespace

LUMIVANT_CMD(evt, 4, 1, CMD_FLAG_HIDDEN, 0, do_evt, nullptr,
             "- manage event log (sub commands: s|stats (default), d|dump, c|clear, l|level [UNIT LEVEL])\n");
