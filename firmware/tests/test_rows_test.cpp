// Rows of the command table for the tests: one of each kind of command the
// firmware has.

#include <cinttypes>
#include <cstdlib>

#include "console/command.h"
#include "console/output.h"
#include "main/standins.h"
#include "test_rows.h"

// Shared by the handlers below, which add to runs and seen without clearing them. A test that
// counts has to start from a fresh log.
test_row_log zz_log;

namespace {

int zz_args(console_file *out, const cmd_entry *, int argc, char **argv)
{
    zz_log.runs++;
    zz_log.argc = argc;
    // Reads one element past the last token, so the dispatcher must provide that slot; the test
    // can then check that it holds null.
    zz_log.argv_terminated = argv[argc] == nullptr;
    fprintf(out, "argc=%d\n", argc);
    for (int i = 1; i < argc; i++)
        fprintf(out, "[%s]\n", argv[i]);
    return 0;
}

int zz_value_set(console_file *, const cmd_entry *, int, char **argv)
{
    zz_log.runs++;
    // Reads argv[1] without checking argc, relying on the minimum of 2 in its rows. Base 0 accepts
    // prefixes: 0x10 gives 16 and 010 gives 8.
    zz_log.value = static_cast<int>(strtol(argv[1], nullptr, 0));
    return 0;
}

int zz_value_dump(console_file *out, const cmd_entry *)
{
    fprintf(out, "%d\n", zz_log.value);
    // The OK belongs to a direct query only; in print mode the value stands alone.
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

int zz_plain_dump(console_file *out, const cmd_entry *)
{
    fputs("plain\n", out);
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

int zz_count(console_file *, const cmd_entry *, int, char **)
{
    zz_log.runs++;
    return 0;
}

int zz_ran(console_file *out, const cmd_entry *, int, char **)
{
    zz_log.runs++;
    fputs("ran\n", out);
    return 0;
}

int zz_fps_dump(console_file *out, const cmd_entry *)
{
    fputs("25\n", out);
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

int zz_fail(console_file *out, const cmd_entry *, int, char **)
{
    zz_log.runs++;
    fputs(msg_out_of_range, out);
    return -22;
}

int zz_chain(console_file *, const cmd_entry *, int, char **)
{
    zz_log.runs++;
    // Adds one digit per run, so running on chain 0 and then chain 1 leaves "01". A failing chain
    // is recorded too, because this comes before the result is chosen.
    zz_log.seen += static_cast<char>('0' + g_chain_index);
    // The default of -1 matches no chain index, so no run fails unless a test asks for it.
    return static_cast<int>(g_chain_index) == zz_log.chain_fail_on ? -5 : 0;
}

int zz_identify(console_file *out, const cmd_entry *, int, char **)
{
    fputs("\nid\n", out);
    return 0;
}

int zz_print_name(console_file *out, const cmd_entry *cmd, int, char **)
{
    zz_log.runs++;
    // Prints the name from the matched row, which shows which command of a prefix family was
    // chosen.
    fprintf(out, "%s\n", cmd->name);
    return 0;
}

} // namespace

// The two numbers after the name are the largest and smallest argc, with the command name counted.
LUMIVANT_CMD(zz_args, 20, 1, 0, 0, zz_args, nullptr, "[args...] - print the tokens\n");
LUMIVANT_CMD(zz_value, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, zz_value_set,
             zz_value_dump, "<value> - a setting\n");
LUMIVANT_CMD(zz_plain, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_SETTING, 0, zz_value_set, zz_plain_dump,
             "<value> - a setting printed without its name\n");
LUMIVANT_CMD(zz_once, 1, 1, 0, 0, zz_count, nullptr, "- no arguments, no query\n");
LUMIVANT_CMD(zz_debug, 1, 1, 0, 1, zz_ran, nullptr, "- needs debug level 1\n");
// Together with the next row this separates hiding from the debug level: both are hidden, but only
// this one needs level 1.
LUMIVANT_CMD(zz_hidden, 1, 1, CMD_FLAG_HIDDEN, 1, zz_ran, nullptr, "- hidden, level 1\n");
LUMIVANT_CMD(zz_hidden0, 1, 1, CMD_FLAG_HIDDEN, 0, zz_ran, nullptr, "- hidden, level 0\n");
// Accepts one argument by count but has no handler to set a value.
LUMIVANT_CMD(zz_fps, 2, 1, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, nullptr, zz_fps_dump,
             "- query only\n");
// The reverse case: flagged as a query without a dump function.
LUMIVANT_CMD(zz_nodump, 1, 1, CMD_FLAG_QUERY, 0, zz_count, nullptr, "- query flag, no query\n");
LUMIVANT_CMD(zz_fail, 2, 1, 0, 0, zz_fail, nullptr, "- always fails\n");
LUMIVANT_CMD(zz_chain, 1, 1, CMD_FLAG_CHAIN_LINKED, 0, zz_chain, nullptr, "- chain-linked\n");
LUMIVANT_CMD(zz_identify, 1, 1, CMD_FLAG_NO_NEWLINE, 0, zz_identify, nullptr, "- own newline\n");
// This name is the beginning of the next two, so the lookup has to tell an exact match from a
// longer command.
LUMIVANT_CMD(zz_rec, 2, 1, 0, 0, zz_print_name, nullptr, "- prefix family\n");
LUMIVANT_CMD(zz_rec_mode, 2, 1, 0, 0, zz_print_name, nullptr, "- prefix family\n");
LUMIVANT_CMD(zz_rec_stop, 1, 1, 0, 0, zz_print_name, nullptr, "- prefix family\n");
LUMIVANT_CMD(zz_levelq, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 1, zz_value_set, zz_value_dump,
             "<value> - level 1 to set, anyone may ask\n");
