/*
 * Turns one console line into a call of a table entry's handler or dump function, and prints the
 * table for help and settings listings. run_command cuts the line into tokens in place, find_cmd
 * matches the first one, and the argument count then decides between query and execution. The
 * hooks bracket whichever function is called; a refused line reaches neither. Listings walk the
 * same table by name, and dump_settings raises g_print_mode around its walk so that a dump
 * function can tell a listing from a single query.
 */
#include "console/command.h"

#include <cstring>

#include "base/errors.h"
#include "console/output.h"
#include "main/standins.h"

// Bounds of the table section: from the host linkers for a section whose
// name is a C identifier, from lumivant.ld on the core.
extern "C" const cmd_entry __start_lumivant_cmd[];
extern "C" const cmd_entry __stop_lumivant_cmd[];

int32_t g_dbg_level;
uint32_t g_print_mode;

namespace {

cmd_in_hook command_in_hook;
cmd_out_hook command_out_hook;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Listings go in byte order of the names; the next entry after prev is the
// smallest name above it (the address breaks ties), so no array is needed.
const cmd_entry *next_by_name(const cmd_entry *prev)
{
    const cmd_entry *best = nullptr;
    // Each step scans the whole table, so a full listing takes quadratic time in the number of
    // commands.
    for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e) {
        if (prev != nullptr) {
            int c = strcmp(e->name, prev->name);
            if (c < 0 || (c == 0 && e <= prev))
                continue;
        }
        if (best == nullptr) {
            best = e;
            continue;
        }
        int c = strcmp(e->name, best->name);
        if (c < 0 || (c == 0 && e < best))
            best = e;
    }
    return best;
}

void print_name_and_help(console_file *out, const cmd_entry *e)
{
    // Pieces, not one formatted print: help texts run past its 79 characters.
    fputs(e->name, out);
    fputs(" ", out);
    fputs(e->help, out);
}

int call_in_hook()
{
    return command_in_hook ? command_in_hook() : 0;
}

void call_out_hook(int result)
{
    if (command_out_hook)
        command_out_hook(result);
}

} // namespace

const cmd_entry *cmd_table_begin()
{
    return __start_lumivant_cmd;
}

const cmd_entry *cmd_table_end()
{
    return __stop_lumivant_cmd;
}

const cmd_entry *find_cmd(const char *word)
{
    if (word == nullptr)
        return nullptr;
    size_t len = strlen(word);
    const cmd_entry *match = nullptr;
    unsigned matches = 0;
    for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e) {
        if (strncmp(e->name, word, len) != 0)
            continue;
        // The first len characters already agree, so a NUL here means an exact match, which wins
        // even if earlier entries were counted as prefix matches.
        if (e->name[len] == '\0')
            return e;
        match = e;
        matches++;
    }
    return matches == 1 ? match : nullptr;
}

// Replaces both hooks at once; null for either means that call is skipped.
int set_command_hooks(cmd_in_hook in_hook, cmd_out_hook out_hook)
{
    command_in_hook = in_hook;
    command_out_hook = out_hook;
    return 0;
}

int run_command(char *line, console_file *out)
{
    if (line == nullptr || line[0] == '\0' || line[0] == '#')
        return 0;

    // One slot beyond the token limit, so that the closing null fits after 20 tokens.
    char *argv[CMD_MAX_ARGS + 1];
    int argc = 0;
    const char quote = static_cast<char>(g_core_settings.quote_char);
    char *p = line;
    for (;;) {
        while (is_blank(*p))
            p++;
        if (*p == '\0')
            break;
        argv[argc++] = p;
        if (*p == quote) {
            // The quotes stay in the token; an unclosed one runs to the end.
            p++;
            while (*p != '\0' && *p != quote)
                p++;
            if (*p != '\0')
                p++;
        } else {
            while (*p != '\0' && !is_blank(*p))
                p++;
        }
        // At the line's own NUL the loop has to stop here, since stepping over it would read past
        // the string.
        if (*p == '\0' || argc == CMD_MAX_ARGS) {
            // The 20th token ends the line; the rest is dropped.
            *p = '\0';
            break;
        }
        *p++ = '\0';
    }
    argv[argc] = nullptr;

    // Reached by a line of blanks only; an empty line has already returned 0 without output.
    if (argc == 0) {
        fputs("\n", out);
        fputs(msg_cmd_failed, out);
        return -FW_EFAULT;
    }

    const cmd_entry *cmd = find_cmd(argv[0]);
    if (cmd == nullptr) {
        fputs("\n", out);
        fputs(msg_cmd_failed, out);
        return -FW_EOPNOTSUPP;
    }
    if (!(cmd->flags & CMD_FLAG_NO_NEWLINE))
        fputs("\n", out);

    // A wrong argument count also counts as a query. For help, with both limits at 2, "help" alone
    // gives argc 1 and lists through do_help_dump, "help ?" does the same, and "help x" runs
    // do_help.
    bool query = argc > cmd->max_argc || argc < cmd->min_argc || (argc == 2 && argv[1][0] == '?');
    if (query) {
        if (!(cmd->flags & CMD_FLAG_QUERY) || cmd->dump == nullptr) {
            fputs(msg_cmd_failed, out);
            return -FW_ERANGE;
        }
        if (cmd->flags & CMD_FLAG_QUERY_NAME) {
            fputs(cmd->name, out);
            fputs(" ", out);
        }
        call_in_hook();
        // The dump's result goes to the out hook only, and no OK is printed here: a dump that
        // wants one prints it itself.
        call_out_hook(cmd->dump(out, cmd));
        return 0;
    }

    // Tested after the query branch, so a value can be queried at any debug level.
    if (static_cast<int32_t>(cmd->level) > g_dbg_level) {
        fputs(msg_not_supported, out);
        fputs(msg_cmd_failed, out);
        return -FW_EOPNOTSUPP;
    }
    if (cmd->handler == nullptr) {
        fputs(msg_cmd_failed, out);
        return -FW_EFAULT;
    }

    call_in_hook();
    int result = cmd->handler(out, cmd, argc, argv);
    // With linked chains a successful command is repeated on the other index: 0 becomes 1,
    // anything else becomes 0. The second result replaces the first, and the selection is put back
    // even when that run fails.
    if (result == 0 && (cmd->flags & CMD_FLAG_CHAIN_LINKED) && g_system_settings.chains_linked) {
        uint32_t selected = g_chain_index;
        g_chain_index = selected ? 0 : 1;
        result = cmd->handler(out, cmd, argc, argv);
        g_chain_index = selected;
    }
    // The hook gets the handler's own result, while the caller sees -FW_EFAULT for any nonzero
    // one.
    call_out_hook(result);

    if (result == 0) {
        fputs(msg_ok, out);
        return 0;
    }
    fputs(msg_cmd_failed, out);
    return -FW_EFAULT;
}

int do_help(console_file *out, const cmd_entry *, int argc, char **argv)
{
    if (argc < 2)
        return 0;
    // An unknown or ambiguous word prints nothing and still returns 0, so run_command answers OK.
    const cmd_entry *e = find_cmd(argv[1]);
    if (e == nullptr || e->help == nullptr)
        return 0;
    if ((e->flags & CMD_FLAG_HIDDEN) && g_core_settings.debug_level < e->level)
        return 0;
    print_name_and_help(out, e);
    return 0;
}

int do_help_dump(console_file *out, const cmd_entry *)
{
    for (const cmd_entry *e = next_by_name(nullptr); e != nullptr; e = next_by_name(e)) {
        if (e->help == nullptr || (e->flags & CMD_FLAG_HIDDEN))
            continue;
        print_name_and_help(out, e);
    }
    if (!g_print_mode)
        print_command_ok(out);
    return 0;
}

int dump_settings(console_file *out)
{
    g_print_mode = 1;
    for (const cmd_entry *e = next_by_name(nullptr); e != nullptr; e = next_by_name(e)) {
        if ((e->flags & (CMD_FLAG_SETTING | CMD_FLAG_QUERY)) != (CMD_FLAG_SETTING | CMD_FLAG_QUERY) ||
            e->dump == nullptr)
            continue;
        if (e->flags & CMD_FLAG_QUERY_NAME) {
            fputs(e->name, out);
            fputs(" ", out);
        }
        e->dump(out, e);
    }
    // Left at 1, the mode would make do_help_dump omit its OK on later queries.
    g_print_mode = 0;
    return 0;
}

int do_dump_settings(console_file *out, const cmd_entry *, int, char **)
{
    return dump_settings(out);
}

LUMIVANT_CMD(help, 2, 2, CMD_FLAG_QUERY, 0, do_help, do_help_dump,
             "[command] - list the commands, or show the help of one\n");
// An extra argument makes this a query, which is refused with -FW_ERANGE for want of
// CMD_FLAG_QUERY.
LUMIVANT_CMD(dump_settings, 1, 1, 0, 0, do_dump_settings, nullptr,
             "- print every setting as the command that sets it\n");
