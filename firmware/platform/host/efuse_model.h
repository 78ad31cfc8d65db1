#pragma once
// Host model of the eight user eFuses: in memory, or kept in a file of
// eight little-endian u32 (created zeroed) so that programmed bits survive
// a restart of the host firmware. Programming can only set bits. The cache
// holds what the array held when the model was loaded.

#include <cstdint>

// Starts the model from FILE (created with zeros when missing); null: in
// memory. 0, or -1 when the file cannot be used.
int efuse_model_open(const char *path);
// Back to eight zeroed eFuses in memory, no failures injected.
void efuse_model_reset();
uint32_t efuse_model_value(unsigned fuse);
void efuse_model_set(unsigned fuse, uint32_t value); // sets array and cache
void efuse_model_fail_read(bool fail);
void efuse_model_fail_program(bool fail);
// Calls seen since the last reset.
unsigned efuse_model_reads();
unsigned efuse_model_programs();
