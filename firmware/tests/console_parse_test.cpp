// Console number arguments read the same in every build: what strtoul and
// strtol return on the 32-bit core, and the strict form for values that
// must be exactly what was typed.

#include <gtest/gtest.h>

#include <cinttypes>

#include "console/parse.h"

namespace {

struct loose_case {
    const char *text;
    int base;
    uint32_t unsigned_value;
    int32_t signed_value;
    int used; // characters taken
};

const loose_case loose_cases[] = {
    {"0", 10, 0, 0, 1},
    {"42", 10, 42, 42, 2},
    {"  42", 10, 42, 42, 4},
    {"+7", 10, 7, 7, 2},
    {"12abc", 10, 12, 12, 2},
    {"abc", 10, 0, 0, 0},
    {"", 10, 0, 0, 0},
    {"-", 10, 0, 0, 0},
    {"-1", 10, 0xFFFFFFFFu, -1, 2},
    {"-4294967295", 10, 1, INT32_MIN, 11},
    {"4294967295", 10, 0xFFFFFFFFu, INT32_MAX, 10},
    {"4294967296", 10, 0xFFFFFFFFu, INT32_MAX, 10},
    {"99999999999999999999", 10, 0xFFFFFFFFu, INT32_MAX, 20},
    {"-4294967296", 10, 0xFFFFFFFFu, INT32_MIN, 11},
    {"2147483647", 10, 2147483647u, INT32_MAX, 10},
    {"2147483648", 10, 2147483648u, INT32_MAX, 10},
    {"-2147483648", 10, 2147483648u, INT32_MIN, 11},
    {"-2147483649", 10, 2147483647u, INT32_MIN, 11},
    {"0x1F", 10, 0, 0, 1},
    {"0x1F", 0, 31, 31, 4},
    {"0X1f", 0, 31, 31, 4},
    {"0x", 0, 0, 0, 1},
    {"0xg", 0, 0, 0, 1},
    {"010", 0, 8, 8, 3},
    {"010", 10, 10, 10, 3},
    {"08", 0, 0, 0, 1},
    {"-0x10", 0, 0xFFFFFFF0u, -16, 5},
    {"0x1FFFFFFFF", 0, 0xFFFFFFFFu, INT32_MAX, 11},
    {"0xFFFFFFFF", 0, 0xFFFFFFFFu, INT32_MAX, 10},
};

TEST(ConsoleParse, LooseFormsMatchTheCoresLibrary)
{
    for (const auto &c : loose_cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
        const char *end = nullptr;
        EXPECT_EQ(cons_strtoul(c.text, c.base, &end), c.unsigned_value);
        EXPECT_EQ(end - c.text, c.used);
        end = nullptr;
        EXPECT_EQ(cons_strtol(c.text, c.base, &end), c.signed_value);
        EXPECT_EQ(end - c.text, c.used);
        // The end pointer is optional.
        EXPECT_EQ(cons_strtoul(c.text, c.base), c.unsigned_value);
    }
}

struct strict_case {
    const char *text;
    int base;
    bool ok;
    uint32_t value;
};

const strict_case strict_cases[] = {
    {"0", 10, true, 0},
    {"7", 10, true, 7},
    {"259", 10, true, 259},
    {"4294967295", 10, true, 0xFFFFFFFFu},
    {"4294967296", 10, false, 0},
    {"0x1F", 10, false, 0},
    {"0x1F", 0, true, 31},
    {"0xFFFFFFFF", 0, true, 0xFFFFFFFFu},
    {"0x1FFFFFFFF", 0, false, 0},
    {"017", 0, true, 15},
    {"018", 0, false, 0},
    {"0x", 0, false, 0},
    {"", 10, false, 0},
    {"", 0, false, 0},
    {"-1", 0, false, 0},
    {"+1", 0, false, 0},
    {" 1", 10, false, 0},
    {"1 ", 10, false, 0},
    {"12abc", 0, false, 0},
    {"12abc", 10, false, 0},
};

TEST(ConsoleParse, StrictFormTakesOnlyCompleteNumbers)
{
    for (const auto &c : strict_cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        uint32_t value = 0x5A5A5A5Au;
        EXPECT_EQ(cons_parse_u32(c.text, c.base, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 0x5A5A5A5Au);
    }
    uint32_t value = 1;
    EXPECT_FALSE(cons_parse_u32(nullptr, 10, &value));
}

} // namespace
