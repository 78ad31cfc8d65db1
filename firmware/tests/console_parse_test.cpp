// Console number arguments read the same in every build: whole numbers
// within the 32 bits of their parse, and the strict form for values that
// must be exactly what was typed.

#include <gtest/gtest.h>

#include <cinttypes>

#include "console/parse.h"

namespace {

// A number argument is the whole token; what strtol and strtoul would
// quietly turn into 0, a cut value, a saturated one or (a minus sign before
// an unsigned value) a wrapped one is refused.
struct arg_case {
    const char *text;
    // Base 10 takes decimal digits only; base 0 follows the C prefixes, 0x for hexadecimal and a
    // leading 0 for octal.
    int base;
    bool unsigned_ok;
    // Counts only when the flag before it is true; for a refused text the test expects the output
    // variable unchanged. The signed pair works the same way.
    uint32_t unsigned_value;
    bool signed_ok;
    int32_t signed_value;
};

// The limits are tried from both sides: 4294967295 fits unsigned but not signed, and 4294967296
// fits neither. For an unsigned value the minus sign itself is refused, even in -0. The same text
// can change with the base: 0x10 is refused in base 10 and is 16 in base 0.
const arg_case arg_cases[] = {
    {"0", 10, true, 0, true, 0},
    {"42", 10, true, 42, true, 42},
    {"+7", 10, true, 7, true, 7},
    {"-1", 10, false, 0, true, -1},
    {"-0", 10, false, 0, true, 0},
    {"007", 10, true, 7, true, 7},
    {"4294967295", 10, true, 0xFFFFFFFFu, false, 0},
    {"-4294967295", 10, false, 0, false, 0},
    {"4294967296", 10, false, 0, false, 0},
    {"-4294967296", 10, false, 0, false, 0},
    {"99999999999999999999", 10, false, 0, false, 0},
    {"2147483647", 10, true, 2147483647u, true, INT32_MAX},
    {"2147483648", 10, true, 2147483648u, false, 0},
    {"-2147483648", 10, false, 0, true, INT32_MIN},
    {"-2147483649", 10, false, 0, false, 0},
    {"abc", 10, false, 0, false, 0},
    {"nan", 10, false, 0, false, 0},
    {"1.5", 10, false, 0, false, 0},
    {"12abc", 10, false, 0, false, 0},
    {"", 10, false, 0, false, 0},
    {"-", 10, false, 0, false, 0},
    {"+", 10, false, 0, false, 0},
    {"--1", 10, false, 0, false, 0},
    {" 42", 10, false, 0, false, 0},
    {"42 ", 10, false, 0, false, 0},
    {"\v42", 10, false, 0, false, 0},
    {"'42'", 10, false, 0, false, 0},
    {"0x10", 10, false, 0, false, 0},
    {"0x10", 0, true, 16, true, 16},
    {"0X1f", 0, true, 31, true, 31},
    {"-0x10", 0, false, 0, true, -16},
    {"+0x10", 0, true, 16, true, 16},
    {"0xFFFFFFFF", 0, true, 0xFFFFFFFFu, false, 0},
    {"0x7FFFFFFF", 0, true, 0x7FFFFFFFu, true, INT32_MAX},
    {"0x1FFFFFFFF", 0, false, 0, false, 0},
    {"0x", 0, false, 0, false, 0},
    {"0xg", 0, false, 0, false, 0},
    {"010", 0, true, 8, true, 8},
    {"08", 0, false, 0, false, 0},
    {"0", 0, true, 0, true, 0},
    {"19", 0, true, 19, true, 19},
};

TEST(ConsoleParse, ArgumentsAreWholeNumbersWithin32Bits)
{
    for (const auto &c : arg_cases) {
        // The quotes make an empty text and leading or trailing blanks visible in a failure
        // message.
        SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
        // The marker is a value no table row expects, so a parser that writes its output before
        // refusing the text is caught.
        uint32_t u = 0x5A5A5A5Au;
        EXPECT_EQ(cons_arg_u32(c.text, c.base, &u), c.unsigned_ok);
        EXPECT_EQ(u, c.unsigned_ok ? c.unsigned_value : 0x5A5A5A5Au);
        int32_t v = 0x5A5A5A5A;
        EXPECT_EQ(cons_arg_s32(c.text, c.base, &v), c.signed_ok);
        EXPECT_EQ(v, c.signed_ok ? c.signed_value : 0x5A5A5A5A);
    }
    uint32_t u = 1;
    int32_t v = 1;
    // A missing argument, passed as a null pointer, is refused like any other bad text.
    EXPECT_FALSE(cons_arg_u32(nullptr, 10, &u));
    EXPECT_FALSE(cons_arg_s32(nullptr, 0, &v));
}

// The strict form has no signed variant here and, unlike cons_arg_u32, refuses a plus sign as well
// as a minus sign.
struct strict_case {
    const char *text;
    int base;
    bool ok;
    uint32_t value;
};

// 017 in base 0 is octal, 1 times 8 plus 7, so 15. In 018 the 8 is no octal digit, and the whole
// text is refused instead of being read as 1.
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
        // As above, a refused text must leave the marker in place, so a caller can keep a default
        // in the variable.
        uint32_t value = 0x5A5A5A5Au;
        EXPECT_EQ(cons_parse_u32(c.text, c.base, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 0x5A5A5A5Au);
    }
    uint32_t value = 1;
    EXPECT_FALSE(cons_parse_u32(nullptr, 10, &value));
}

} // namespace
