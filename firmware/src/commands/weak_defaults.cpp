// Weak defaults of driver calls the console commands make before those
// drivers exist: each records the call and succeeds. Delete a default when
// its driver lands.
#include "commands/weak_defaults.h"

weak_default_calls g_weak_default_calls;

__attribute__((weak)) int chain_dpcc_clear()
{
    ++g_weak_default_calls.dpcc_clear;
    return 0;
}

__attribute__((weak)) int vout_set_test_pattern(vout_ctx *, uint8_t pattern)
{
    ++g_weak_default_calls.test_pattern;
    g_weak_default_calls.last_pattern = pattern;
    return 0;
}
