// File engine: the recording buffers on the two SSDs. Each buffer file is a
// ring of bytes striped chunk by chunk over both raw disks (even chunks on
// the first, odd chunks on the second), written and read by five real-time
// worker threads per buffer through Linux native AIO. Completions come back
// to the main thread through an eventfd watched by the mainloop; writes are
// retired strictly in ring order. A 96-byte metadata file per buffer lets a
// recording survive a restart, or a crash while it records: it is rewritten
// about once a second while the buffer records and always replaced whole,
// by one of the buffer's workers, so that the main thread never waits for
// the disk that holds it. A buffer that holds no frame is EMPTY.
//
// Every function runs on the main thread. Results are 0 or a negative errno
// value unless said otherwise.
#pragma once

#include "videobuf_buffer.h"

#include <cstdint>

// Buffer states.
enum file_state : int {
    EMPTY = 0,
    IDLE = 1,
    RECORDING = 2,
    PLAYING = 3,
    PAUSED = 4,
};

// The process-wide parameters, given by the videobuf engine.
struct file_params {
    const char* devices[2]; // system paths of the disks: "/dev/sda", "/dev/sdb"
    uint32_t vformat;       // video format code, stored and compared only
    uint64_t framesize;     // bytes per frame, a multiple of 4096
    uint64_t writesize;     // bytes per write request and stripe chunk
    uint64_t fps;           // recording frame rate, stored and compared only
    uint64_t nframes;       // frames per buffer
    uint64_t nbufs;         // requests that may be outstanding per buffer file
};

struct file_priv;

int file_setparams(const file_params* params);

file_priv* file_open(int index);
void file_close(file_priv* priv);

int file_write(file_priv* priv, videobuf_buffer* buf);
int file_read(file_priv* priv, videobuf_buffer* buf);
void file_sync(file_priv* priv);
int file_reset(file_priv* priv);

int file_getstate(file_priv* priv);
int file_setstate(file_priv* priv, int state);

long file_nframes(file_priv* priv);
long file_wframepos(file_priv* priv);

int file_getmarks(file_priv* priv, uint32_t* in, uint32_t* out);
int file_setmarks(file_priv* priv, uint32_t in, uint32_t out);
int file_get_userdata(file_priv* priv, uint64_t* out);
int file_set_userdata(file_priv* priv, const uint64_t* in);

uint64_t file_ringsize();

void file_remove_stale_meta(int count);

// Waiting limits. file_sync makes up to sync_attempts passes, each waiting
// up to sync_interval_ms for completions; one completion fetch waits at most
// fetch_timeout_ms (well below the mainloop's 500 ms handler budget) before
// the missing events are carried over to the next fetch. While a buffer
// records, its metadata file is rewritten every meta_interval_ms when writes
// have retired since. Tests shorten them.
struct file_timing {
    int sync_attempts;
    int sync_interval_ms;
    int fetch_timeout_ms;
    int meta_interval_ms = 1000;
};
constexpr file_timing FILE_TIMING_DEFAULT = {500, 1, 100};
void file_set_timing(const file_timing& timing);
