// Frame descriptor: the unit of video that the videobuf engine hands to the
// file engine for one write (a group of recorded frames) or one read (a
// played frame). It lives in the engine's descriptor storage; the file engine
// only borrows it until its completion callback has run.
#pragma once

#include <cstddef>
#include <cstdint>

struct videobuf_engine;
struct videobuf_buffer;

// Called on the main thread once the transfer is over; error is 0 or a
// positive errno value.
typedef void (*videobuf_complete_fn)(videobuf_buffer* buf, int error);

struct videobuf_buffer {
    uint32_t index;                // position within its ring
    void* data;                    // the frames, inside the channel mapping
    size_t size;                   // byte size of the memory behind data
    uint32_t read_flags;           // playback flags of a read
    uint64_t first_frame;          // first frame of a read
    uint64_t frames;               // frames of a read (or held by a write)
    uint32_t position_seq;         // the engine's position_seq when a read was submitted
    videobuf_complete_fn complete; // completion callback
    videobuf_engine* engine;       // owning engine
};
