/*
 * Turns command text into 32-bit numbers. One scanner walks the digits and reports magnitude,
 * sign, overflow and where it stopped. Each public function then applies its own rules to that
 * report and writes *value only once all of them hold.
 */
#include "console/parse.h"

namespace {

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above any base in use, so the NUL and every non-alphanumeric character end the digit loop in
    // scan.
    return 99;
}

struct scanned {
    uint32_t magnitude; // saturated at 0xFFFFFFFF
    bool negative;
    bool overflow;
    bool any_digit;
    const char *end;
};

// Base prefix and digits as the C library reads them; only 10 and 0 are
// used by the console, 16 and 8 come with base 0.
scanned scan(const char *text, int base, bool allow_sign)
{
    scanned r{0, false, false, false, text};
    const char *p = text;
    if (allow_sign) {
        if (*p == '+' || *p == '-') {
            r.negative = *p == '-';
            p++;
        }
    }
    if (base == 0 || base == 16) {
        // The prefix counts only with a hex digit behind it: "0x1F" gives 31, but "0x" in base 0
        // reads as octal 0 and stops at the x, which the callers refuse as trailing text.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
            p += 2;
            base = 16;
        } else if (base == 0) {
            base = p[0] == '0' ? 8 : 10;
        }
    }
    uint64_t value = 0;
    while (digit_value(*p) < base) {
        r.any_digit = true;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit_value(*p));
        // Clamping after each digit keeps the 64-bit product from overflowing however long the
        // text is; the loop runs on so that end lies behind the last digit.
        if (value > 0xFFFFFFFFu) {
            r.overflow = true;
            value = 0xFFFFFFFFu;
        }
        p++;
    }
    r.magnitude = static_cast<uint32_t>(value);
    if (r.any_digit)
        r.end = p;
    return r;
}

} // namespace

bool cons_arg_u32(const char *text, int base, uint32_t *value)
{
    if (text == nullptr)
        return false;
    // A minus sign would wrap modulo 2^32 ("-1" as 4294967295): refused.
    scanned r = scan(text, base, true);
    if (!r.any_digit || r.overflow || r.negative || *r.end != '\0')
        return false;
    *value = r.magnitude;
    return true;
}

bool cons_arg_s32(const char *text, int base, int32_t *value)
{
    if (text == nullptr)
        return false;
    scanned r = scan(text, base, true);
    if (!r.any_digit || r.overflow || *r.end != '\0')
        return false;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" does not. Negating
    // in unsigned arithmetic avoids signed overflow for that lowest value.
    if (r.magnitude > (r.negative ? 0x80000000u : 0x7FFFFFFFu))
        return false;
    *value = r.negative ? static_cast<int32_t>(0u - r.magnitude) : static_cast<int32_t>(r.magnitude);
    return true;
}

bool cons_parse_u32(const char *text, int base, uint32_t *value)
{
    if (text == nullptr)
        return false;
    // With signs disallowed, a leading plus or minus counts as a non-digit and leaves any_digit
    // false.
    scanned r = scan(text, base, false);
    if (!r.any_digit || r.overflow || *r.end != '\0')
        return false;
    *value = r.magnitude;
    return true;
}
