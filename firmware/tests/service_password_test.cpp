// The service password is compared exactly, and the rows that take it are
// known by their table names.

#include <gtest/gtest.h>

#include <string>

#include "commands/password.h"

namespace {

// The build's default setting.
const std::string kPassword = "Kd58Mv2";

TEST(ServicePassword, OnlyTheExactTextMatches)
{
    EXPECT_TRUE(password_matches(kPassword.c_str()));
    const char *wrong[] = {"", "Kd58Mv", "Kd58Mv22", "Kd58Mv2 ", "kd58Mv2", "Kd58Mv3",
                           "\"Kd58Mv2\"", "Kd58Mv2\n"};
    for (const char *w : wrong) {
        SCOPED_TRACE(w);
        EXPECT_FALSE(password_matches(w));
    }
    EXPECT_FALSE(password_matches(nullptr));
    // A NUL inside is the end of what was typed.
    const char embedded[] = "Kd5\0Mv2";
    EXPECT_FALSE(password_matches(embedded));
}

TEST(ServicePassword, RowsTakingThePassword)
{
    for (const char *row : {"factory_reset", "invtry_erase", "userfuse_w"})
        EXPECT_TRUE(command_takes_password(row)) << row;
    for (const char *row : {"userfuse_r", "factory", "invtry_read", "version", "", "factory_reset "})
        EXPECT_FALSE(command_takes_password(row)) << row;
    EXPECT_FALSE(command_takes_password(nullptr));
}

} // namespace
