// Videobuf engine: joins the FPGA's video DMA memory (the video buffer
// device) with the file engine. One engine per buffer configuration of the
// firmware: it divides the reserved DMA memory into the live-view area and
// the slow-motion write and read rings, maps the rings and the register
// window, programs the ring geometry, opens one file buffer per recording
// buffer and follows the device's writer and reader interrupts. Every
// function runs on the main thread; results are 0 or a negative errno value
// unless said otherwise. "Not started" means a null engine or one that
// videobuf_start has not been called on.
#pragma once

#include "wire/records.h"

#include <cstddef>
#include <cstdint>

struct videobuf_engine;

constexpr const char VIDEOBUF_DEVICE[] = "/dev/dkx_videobuf";

// Register blocks inside the 2 MiB register window.
constexpr uint32_t VIDEOBUF_REGS_SIZE = 0x200000;
constexpr uint32_t VB_BLOCK_SYSCTRL = 0x0E0000;
constexpr uint32_t VB_BLOCK_LIVEVIEW = 0x180000;
constexpr uint32_t VB_BLOCK_PLAYOUT = 0x1A0000;
constexpr uint32_t VB_BLOCK_SLOMO = 0x1E0000;

// The division of the reserved DMA memory.
struct videobuf_memlayout {
    uint64_t reserved;   // bytes
    uint64_t frames;     // frames that fit, less two
    uint64_t rd_descs;   // read descriptors
    uint64_t rd_frames;  // frames per read descriptor
    uint64_t rd_bytes;   // read ring
    uint64_t wr_descs;   // write descriptors
    uint64_t wr_frames;  // frames per write descriptor (the factor)
    uint64_t wr_bytes;   // write ring
    uint64_t lv_frames;  // live-view frames
    uint64_t lv_bytes;
};

// The layout for `reserved` bytes of frames of `framesize` (already
// rounded to pages). 0, or -EINVAL when no layout with at least one write
// and one read descriptor exists.
int calcmem(uint64_t reserved, uint64_t framesize, uint32_t record_fps, uint32_t playback_fps,
            videobuf_memlayout* out);

// The engine, or null with errno the code of the set-up step that failed.
videobuf_engine* videobuf_init(const char* device, const wire::vbuf_config* conf);
void videobuf_destroy(videobuf_engine* engine);
int videobuf_start(videobuf_engine* engine);

// The chosen buffer (0-based); -1 when there is none, it cannot record or
// the writer interrupt cannot be enabled; -EINVAL when not started.
int videobuf_record_start(videobuf_engine* engine, const wire::videobuf_record_params* params);
int videobuf_record_stop(videobuf_engine* engine);
int videobuf_record_getstate(videobuf_engine* engine, wire::videobuf_record_state* out);
int videobuf_is_recording(videobuf_engine* engine);
int videobuf_is_playing(videobuf_engine* engine);
// record_bufs, or -EINVAL when not started.
int videobuf_getfiles(videobuf_engine* engine);
int videobuf_getfileinfo(videobuf_engine* engine, uint32_t index, wire::videobuf_fileinfo* out);
int videobuf_file_reset(videobuf_engine* engine, int index);

// Playback.
struct play_seek_result {
    uint32_t before;  // position before the seek
    uint32_t after;   // position after it
    uint32_t frames;  // frames of the buffer
};
int videobuf_play_start(videobuf_engine* engine, wire::videobuf_play_params* params, uint64_t* user_data);
int videobuf_play_pause(videobuf_engine* engine);
int videobuf_play_seek(videobuf_engine* engine, const uint32_t* seek, play_seek_result* out);
int videobuf_play_getstate(videobuf_engine* engine, wire::videobuf_play_params* inout);
int videobuf_play_mark(videobuf_engine* engine, const wire::videobuf_mark_params* params);
int videobuf_play_stop(videobuf_engine* engine, const wire::videobuf_play_params* params);
int videobuf_play_stop_all(videobuf_engine* engine);

// Every register write the engine makes (only those that changed a value),
// in order; null removes the hook. For tests.
using videobuf_register_hook = void (*)(uint32_t offset, uint32_t value, void* user);
void videobuf_set_register_hook(videobuf_register_hook hook, void* user);
