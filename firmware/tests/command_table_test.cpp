// The command table as the linker collected it.

#include <cstring>
#include <set>
#include <string>

#include "console/command.h"

#include <gtest/gtest.h>

namespace {

const char *const firmware_commands[] = {
#include "fw_command_names.inc"
};

// A module that only defines commands must still be linked whole, or its
// commands vanish without a word.
TEST(CommandTable, EveryCommandOfTheFirmwareIsFound)
{
    std::set<std::string> names;
    for (const char *name : firmware_commands) {
        const cmd_entry *e = find_cmd(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_STREQ(e->name, name);
        EXPECT_TRUE(names.insert(name).second) << "defined twice: " << name;
    }
    EXPECT_TRUE(names.count("help"));
    EXPECT_TRUE(names.count("dump_settings"));

    // and nothing else is in the table but the test binary's own rows
    size_t firmware_rows = 0;
    for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e) {
        if (strncmp(e->name, "zz_", 3) != 0) {
            firmware_rows++;
            EXPECT_TRUE(names.count(e->name)) << "not found in the sources: " << e->name;
        }
    }
    EXPECT_EQ(firmware_rows, names.size());
}

TEST(CommandTable, RecordsLieBackToBack)
{
    auto bytes = reinterpret_cast<const char *>(cmd_table_end()) -
                 reinterpret_cast<const char *>(cmd_table_begin());
    EXPECT_EQ(bytes % sizeof(cmd_entry), 0u);
    for (const cmd_entry *e = cmd_table_begin(); e != cmd_table_end(); ++e) {
        ASSERT_NE(e->name, nullptr);
        ASSERT_NE(e->help, nullptr) << e->name;
        EXPECT_GE(e->max_argc, e->min_argc) << e->name;
        size_t n = strlen(e->help);
        EXPECT_TRUE(n > 0 && e->help[n - 1] == '\n') << e->name;
    }
}

} // namespace
