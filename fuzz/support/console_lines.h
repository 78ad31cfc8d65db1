// What the console-command fuzz targets share: command lines built from the
// input, run through the dispatcher on a memory console, and Linux's end of
// the link in system slot 14.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/sys_access.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "settings/settings.h"
#include "host/memory_console.h"
#include "fuzz_input.h"

namespace fuzz_support {

inline bool ends_with(const std::string& s, const char* end)
{
    const size_t n = strlen(end);
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// Appends the arguments of a line: a count byte (modulo `count_modulo`),
// then per argument a pick byte: below 0xc0 a word of the vocabulary, else
// 1 + pick % `raw_modulo` printable characters of a byte each.
template <size_t N>
void append_arguments(input_reader& in, std::string& line, const char* const (&vocabulary)[N],
                      unsigned count_modulo, unsigned raw_modulo)
{
    const unsigned args = in.byte() % count_modulo;
    for (unsigned i = 0; i < args; ++i) {
        const uint8_t pick = in.byte();
        line += ' ';
        if (pick < 0xc0) {
            line += vocabulary[pick % N];
        } else {
            const unsigned n = 1 + pick % raw_modulo;
            for (unsigned k = 0; k < n; ++k)
                line += static_cast<char>(0x21 + in.byte() % 0x5e);
        }
    }
}

// Runs `line`, cut to the 120 characters a console line holds, through the
// dispatcher on console 0, whose device is `console`; returns the reply.
// FUZZ_SHOW in the environment prints both.
inline std::string run_console_line(memory_console& console, std::string& line)
{
    if (line.size() > 120)
        line.resize(120);
    char buf[128];
    memcpy(buf, line.c_str(), line.size() + 1);
    console.take();
    run_command(buf, console_itf_get_file(0));
    std::string reply = console.take();
    if (getenv("FUZZ_SHOW"))
        fprintf(stderr, "%s => %s", line.c_str(), reply.c_str());
    return reply;
}

// Rows that read arguments as unsigned values: bit i of `positions` is
// argv[i]; `argc` 0 for any argument count, else only that count (a row
// that ignores an argument at other counts).
struct unsigned_args {
    const char* row;
    uint32_t positions;
    int argc;
};

// The line's tokens as the dispatcher splits them (blanks and tabs, a token
// that begins with the quote character runs to the next one and the
// character after it is dropped, at most 20 tokens).
inline std::vector<std::string> console_tokens(const std::string& line)
{
    std::vector<std::string> argv;
    const char quote = static_cast<char>(g_core_settings.quote_char);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t p = 0;
    const size_t end = strnlen(line.c_str(), line.size());
    while (argv.size() < static_cast<size_t>(CMD_MAX_ARGS)) {
        while (p < end && blank(line[p]))
            p++;
        if (p >= end)
            break;
        const size_t start = p;
        if (line[p] == quote) {
            p++;
            while (p < end && line[p] != quote)
                p++;
            if (p < end)
                p++;
        } else {
            while (p < end && !blank(line[p]))
                p++;
        }
        argv.push_back(line.substr(start, p - start));
        p++;
    }
    return argv;
}

// Whether the handler of a row in `rows` gets `line` (its exact word, an
// argument count of the row, not the query form) with a minus sign in front
// of an argument that it reads as unsigned: such a line answers "FAIL", the
// value never wraps modulo 2^32.
template <size_t N>
bool minus_before_unsigned(const std::string& line, const unsigned_args (&rows)[N])
{
    const std::vector<std::string> argv = console_tokens(line);
    if (argv.size() < 2)
        return false;
    const cmd_entry* cmd = find_cmd(argv[0].c_str());
    const int argc = static_cast<int>(argv.size());
    if (cmd == nullptr || argc > cmd->max_argc || argc < cmd->min_argc || (argc == 2 && argv[1][0] == '?'))
        return false;
    for (const unsigned_args& r : rows) {
        if (strcmp(r.row, cmd->name) != 0 || argv[0] != r.row || (r.argc != 0 && r.argc != argc))
            continue;
        for (int i = 1; i < argc; ++i)
            if ((r.positions >> i & 1u) && argv[static_cast<size_t>(i)][0] == '-')
                return true;
    }
    return false;
}

// Consoles 0 and 1 on the memory consoles `consoles[0]` and `consoles[1]`.
inline void register_consoles(memory_console (&consoles)[2])
{
    check(console_itf_register_device(0, &consoles[0].dev) == 0);
    check(console_itf_register_device(1, &consoles[1].dev) == 0);
}

// Linux's end: each request's result and answer bytes come from the input
// (all zeros once it is used up). Mostly few bytes from the input and the
// rest a fill byte, so long answers (texts, records) stay cheap to reach.
inline int linux_answer_from_input(input_reader& in, device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (code == DEV_IOCTL_OPEN) {
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    }
    if (code == DEV_IOCTL_CLOSE)
        return 0;
    const uint8_t r = in.byte();
    int result = 0;
    if (r >= 0xf0)
        result = -static_cast<int>(in.byte());
    else if (r >= 0xe0)
        result = in.byte();
    if (arg != nullptr && length > 0 && result == 0) {
        uint8_t* out = static_cast<uint8_t*>(arg);
        const uint8_t fill = in.byte();
        const uint32_t given = in.byte();
        for (uint32_t i = 0; i < length; ++i)
            out[i] = i < given ? in.byte() : fill;
    }
    return result;
}

// `end`, fresh, answering through `ioctl` with `flags`, as the device in
// the link's system slot.
inline void register_linux_end(device& end, dev_ioctl_fn ioctl, uint32_t flags)
{
    end = device{};
    end.ioctl = ioctl;
    end.flags = flags;
    check(sys_access_register_device(SYS_DEV_RPROC, &end) == 0);
}

} // namespace fuzz_support
