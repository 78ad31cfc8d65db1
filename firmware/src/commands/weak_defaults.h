#pragma once
// Driver calls of the commands whose drivers are not in this build yet.
// Until they are, weak defaults (weak_defaults.cpp) record each call and
// succeed; the driver's own definition replaces them at link time.

#include <cstdint>

struct vout_ctx;

// Clears the defect-pixel tables of all four orientations and saves them.
int chain_dpcc_clear();
// Test pattern (1) or black (0) on an SDI output.
int vout_set_test_pattern(vout_ctx *out, uint8_t pattern);

// What the weak defaults saw since the last reset.
struct weak_default_calls {
    uint32_t dpcc_clear;
    uint32_t test_pattern;
    uint8_t last_pattern;
};
extern weak_default_calls g_weak_default_calls;
