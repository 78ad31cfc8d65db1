#pragma once
// Number arguments of console commands. The results are those of strtoul
// and strtol on the 32-bit core in every build, so native and ARM builds
// answer alike: saturation at the 32-bit limits, "-1" as 0xFFFFFFFF for the
// unsigned form, leading blanks and a sign accepted, trailing text ignored,
// no digits giving 0. Base is 10 or 0 (0x hexadecimal, leading 0 octal).

#include <cstdint>

// end, when given, points after the last digit used (at the start of the
// text when there was no number), as strtoul's end pointer does.
uint32_t cons_strtoul(const char *text, int base, const char **end = nullptr);
int32_t cons_strtol(const char *text, int base, const char **end = nullptr);

// The strict form for values that must be exactly what was typed: the whole
// text is one number without blanks or sign, within 32 bits. False (and
// *value untouched) otherwise.
bool cons_parse_u32(const char *text, int base, uint32_t *value);
