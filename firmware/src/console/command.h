#pragma once
// The console command table and its dispatcher. A command exists by being
// defined with LUMIVANT_CMD in any module: the linker collects the records
// into one section, and every user walks the section from start to end.

#include <cstdint>

struct console_file;
struct cmd_entry;

using cmd_handler = int (*)(console_file *out, const cmd_entry *cmd, int argc, char **argv);
using cmd_dump = int (*)(console_file *out, const cmd_entry *cmd);
using cmd_in_hook = int (*)();
using cmd_out_hook = int (*)(int result);

struct cmd_entry {
    const char *name;
    uint16_t max_argc; // the command word counted
    uint16_t min_argc;
    uint16_t flags;
    uint16_t level;    // debug level needed to run the handler
    cmd_handler handler;
    cmd_dump dump;     // query: prints the current value
    const char *help;  // synopsis and text, ending with a line end
};

constexpr uint16_t CMD_FLAG_HIDDEN = 0x01;
constexpr uint16_t CMD_FLAG_QUERY = 0x04;
constexpr uint16_t CMD_FLAG_QUERY_NAME = 0x08;
constexpr uint16_t CMD_FLAG_SETTING = 0x10;
constexpr uint16_t CMD_FLAG_NO_NEWLINE = 0x20;
constexpr uint16_t CMD_FLAG_CHAIN_LINKED = 0x40;

// Tokens taken from one line, the command word included.
constexpr int CMD_MAX_ARGS = 20;

// Kept through --gc-sections: by `retain` on the hosts, by the linker
// script's KEEP on the core (whose assembler lacks the retain flag).
#if defined(LUMIVANT_HOST)
#define LUMIVANT_CMD_RETAIN retain,
#else
#define LUMIVANT_CMD_RETAIN
#endif

// Records must lie back to back: the explicit alignment stops the compiler
// from padding them to a larger one, and a named section keeps the address
// sanitizer's red zones out.
#define LUMIVANT_CMD(cmd_name, max_argc_, min_argc_, flags_, level_, handler_, dump_, help_) \
    static const char __lumivant_msg_##cmd_name[] = help_;                                    \
    extern const cmd_entry __lumivant_cmd_##cmd_name;                                         \
    __attribute__((used, LUMIVANT_CMD_RETAIN section("lumivant_cmd"), aligned(alignof(cmd_entry))))       \
    const cmd_entry __lumivant_cmd_##cmd_name = {#cmd_name,   max_argc_, min_argc_, flags_,   \
                                                 level_,      handler_,  dump_,                \
                                                 __lumivant_msg_##cmd_name}

extern int32_t g_dbg_level;
extern uint32_t g_print_mode;

// The table, in link order.
const cmd_entry *cmd_table_begin();
const cmd_entry *cmd_table_end();

// Runs one console line (modified in place). 0 after "OK", a query or an
// empty or comment line; a negative code after "FAIL".
int run_command(char *line, console_file *out);
// Exact name, else the one name the word is a prefix of; null otherwise.
const cmd_entry *find_cmd(const char *word);
int set_command_hooks(cmd_in_hook in_hook, cmd_out_hook out_hook);

int do_help(console_file *out, const cmd_entry *cmd, int argc, char **argv);
int do_help_dump(console_file *out, const cmd_entry *cmd);
int dump_settings(console_file *out);
int do_dump_settings(console_file *out, const cmd_entry *cmd, int argc, char **argv);
