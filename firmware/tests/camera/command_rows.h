#pragma once
// Two checks the command families share: a row as it stands in the linked
// table (found by its exact name, not by the dispatcher's prefix rule), and
// the handler's own result for a line, which the console hides behind "FAIL".

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/console_itf.h"

namespace camera_test {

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

inline const cmd_entry* linked_row(const char* name)
{
    for (const cmd_entry* e = cmd_table_begin(); e != cmd_table_end(); ++e)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

inline void expect_rows(const std::vector<command_row>& rows)
{
    for (const command_row& r : rows) {
        SCOPED_TRACE(r.name);
        const cmd_entry* e = linked_row(r.name);
        ASSERT_NE(e, nullptr) << "no row named " << r.name;
        EXPECT_EQ(e->max_argc, r.max_argc);
        EXPECT_EQ(e->min_argc, r.min_argc);
        EXPECT_EQ(e->flags, r.flags);
        EXPECT_EQ(e->level, r.level);
        EXPECT_EQ(e->handler != nullptr, r.has_handler);
        EXPECT_EQ(e->dump != nullptr, r.has_dump);
        EXPECT_STREQ(e->help, r.help);
    }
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

} // namespace camera_test
