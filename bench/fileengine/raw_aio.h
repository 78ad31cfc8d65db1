// The baseline of the recording benchmarks: raw libaio requests on the two
// disk images, queue depth 5 (the file engine's five workers), the same
// stripe layout as the file engine.
#pragma once

#include <cstdint>
#include <libaio.h>
#include <vector>

constexpr int kRawAioDepth = 5;

struct Raw {
    int fd[2] = {-1, -1};
    io_context_t ctx = nullptr;
};

// `count` requests of `block` bytes at ring offsets 0, block, 2 block ...
// (modulo `ring`), chunk k on disk k % 2 at (k / 2) * chunk, from the first
// kRawAioDepth buffers of `memory`. Seconds taken.
double raw_run(Raw& raw, bool write_mode, uint64_t count, uint64_t block, uint64_t chunk, uint64_t ring,
               std::vector<void*>& memory);
