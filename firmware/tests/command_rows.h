#pragma once
// Two checks the command tests share: a row as it stands in the linked
// table (found by its exact name, not by the dispatcher's prefix rule, and
// there once), and the handler's own result for a line, which the console
// hides behind "FAIL".

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/console_itf.h"

struct command_row {
    const char* name;
    uint16_t max_argc;
    uint16_t min_argc;
    uint16_t flags;
    uint16_t level;
    bool has_handler;
    bool has_dump;
    const char* help;
};

// A row whose handler is there and whose query form is there exactly where
// it has the query flag.
struct handled_row {
    const char* name;
    uint16_t max_argc, min_argc, flags, level;
    const char* help;
};

// The row of exactly this name in the linked table; `copies`, when given,
// counts the rows of that name.
inline const cmd_entry* linked_row(const char* name, int* copies = nullptr)
{
    const cmd_entry* found = nullptr;
    int n = 0;
    for (const cmd_entry* e = cmd_table_begin(); e != cmd_table_end(); ++e)
        if (std::strcmp(e->name, name) == 0) {
            if (found == nullptr)
                found = e;
            ++n;
        }
    if (copies)
        *copies = n;
    return found;
}

inline void expect_rows(const command_row* begin, const command_row* end)
{
    for (const command_row* r = begin; r != end; ++r) {
        SCOPED_TRACE(r->name);
        int copies = 0;
        const cmd_entry* e = linked_row(r->name, &copies);
        ASSERT_NE(e, nullptr) << "no row named " << r->name;
        EXPECT_EQ(copies, 1) << "defined twice";
        EXPECT_EQ(e->max_argc, r->max_argc);
        EXPECT_EQ(e->min_argc, r->min_argc);
        EXPECT_EQ(e->flags, r->flags);
        EXPECT_EQ(e->level, r->level);
        EXPECT_EQ(e->handler != nullptr, r->has_handler);
        EXPECT_EQ(e->dump != nullptr, r->has_dump);
        EXPECT_STREQ(e->help, r->help);
    }
}

inline void expect_rows(const std::vector<command_row>& rows)
{
    expect_rows(rows.data(), rows.data() + rows.size());
}

inline void expect_rows(const handled_row* begin, const handled_row* end)
{
    std::vector<command_row> rows;
    for (const handled_row* r = begin; r != end; ++r)
        rows.push_back({r->name, r->max_argc, r->min_argc, r->flags, r->level, true,
                        (r->flags & CMD_FLAG_QUERY) != 0, r->help});
    expect_rows(rows);
}

// The line's handler called as the dispatcher calls it (blank-separated
// tokens, the exact row), on console 0. Its output is left on the console.
inline int handler_result(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    if (tokens.empty())
        return INT32_MIN;
    const cmd_entry* e = linked_row(tokens[0].c_str());
    if (e == nullptr || e->handler == nullptr)
        return INT32_MIN;
    std::vector<char*> argv;
    for (std::string& t : tokens)
        argv.push_back(&t[0]);
    argv.push_back(nullptr);
    return e->handler(console_itf_get_file(0), e, static_cast<int>(tokens.size()), argv.data());
}
