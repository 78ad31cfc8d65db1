// The private camera root and buffer configuration of the benches that run
// the videobuf engine against the simulated device.
#pragma once

#include <cstdint>
#include <string>

#include <wire/records.h>

// Makes a fresh directory from TEMPLATE (mkdtemp, "/tmp/...XXXXXX"), sets
// CAMERA_ROOT to it, logs warnings to its bench.log and lays out the
// storage, display and device folders. Empty on failure (reported).
// The log file is ROOT/bench.log.
std::string make_videobuf_root(const char* name_template);

// Removes the root and everything below it.
void remove_videobuf_root(const std::string& root);

// One buffer of 1000 frames of FRAMESIZE bytes, recorded at 50 and played
// back at 25 frames per second.
wire::vbuf_config bench_vbuf_config(uint32_t framesize);
