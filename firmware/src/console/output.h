#pragma once
// Console output: stdio-named functions that write to a console_file, the
// fixed reply and error texts, and the debug level.

#include <cstddef>
#include <cstdint>

struct console_file;

extern const char msg_ok[];
extern const char msg_cmd_failed[];
extern const char msg_out_of_range[];
extern const char msg_not_supported[];
extern const char msg_invalid_no_of_args[];
extern const char msg_busy[];
extern const char msg_no_device[];
extern const char msg_invalid_chain[];
extern const char msg_gen_lock_error[];

// One formatted print emits at most this many characters.
constexpr size_t PRINT_BUFFER_SIZE = 80;
// Largest text syslog hands to the link (its buffer, less the NUL).
constexpr size_t SYSLOG_BUFFER_SIZE = 496;

// print_msg types.
constexpr int MSG_OUT_OF_RANGE = 0;
constexpr int MSG_NOT_SUPPORTED = 1;
constexpr int MSG_INVALID_CHAIN = 3;
constexpr int MSG_GEN_LOCK_ERROR = 4;
constexpr int MSG_NO_DEVICE = 5;

int fputc(int c, console_file *f);
int fputs(const char *s, console_file *f);
int fprintf(console_file *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
size_t fwrite(const void *data, size_t size, size_t count, console_file *f);
int syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void print_msg(console_file *f, int type);
void print_command_errmsg(console_file *f, const char *line, int code);
void print_command_ok(console_file *f);

// Console debug levels run 0..4.
constexpr int DEBUG_LEVEL_MAX = 4;
int get_debug_level();
int set_debug_level(int level);
