#pragma once
// Number arguments of console commands, read the same in every build.
// Base is 10 or 0 (0x hexadecimal, leading 0 octal), as the command's row
// reads it.

#include <cstdint>

// A number argument: the whole token is one number in base within the 32
// bits of its parse: -2147483648..2147483647 for the signed form, with an
// optional sign; 0..4294967295 for the unsigned form, with an optional plus
// sign and never a minus sign (strtoul would wrap "-1" to 0xFFFFFFFF).
// Anything else (no digits, a blank, text after the number, too many
// digits) gives false with *value untouched; the command then answers -22
// before it changes anything.
bool cons_arg_s32(const char *text, int base, int32_t *value);
bool cons_arg_u32(const char *text, int base, uint32_t *value);

// The strict form for values that must be exactly what was typed: the whole
// text is one number without blanks or sign, within 32 bits. False (and
// *value untouched) otherwise.
bool cons_parse_u32(const char *text, int base, uint32_t *value);
