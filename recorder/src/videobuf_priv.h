// The videobuf engine's state, shared by its set-up and recording part and
// its playback part.
#pragma once

#include "file_engine.h"
#include "videobuf.h"
#include "videobuf_buffer.h"

#include <cstdint>
#include <vector>

struct videobuf_filenode {
    videobuf_filenode* next;
    uint32_t index;          // 0-based
    uint32_t frames;         // valid frames, refreshed when playback starts
    uint32_t current_frame;  // playback position
    file_priv* file;
};

struct videobuf_channel {
    uint32_t channel;
    uint64_t dma_addr;
    uint64_t size;
    void* map;               // null when not mapped
};

struct videobuf_engine {
    bool started;
    int fd;                  // the video buffer device, -1 when closed
    bool watched;            // the device is in the mainloop
    videobuf_filenode* files;

    // Playback (see videobuf_playback.cpp).
    wire::videobuf_play_params play_params;
    bool playing;
    videobuf_filenode* play_node;
    int paused_update;       // -1 when none
    uint64_t read_frame;     // the frame the next read fetches
    uint32_t accumulator;    // speed in tenths not yet turned into frames
    uint32_t pending_flags;  // read flags of the next submitted read
    uint32_t step;           // frames per read at the current speed
    int last_rd;             // read descriptor submitted last
    uint32_t position_seq;   // counts the requests that set the playback position

    uint64_t max_frames;     // frame limit of a once recording, 0: none
    uint64_t recorded_frames;
    videobuf_filenode* recording_node;
    bool recording;
    int last_wr;             // last write descriptor handled, -1 before the first interrupt
    uint64_t underruns;

    std::vector<videobuf_buffer*> wr_ring;  // null while the descriptor's write is in flight
    std::vector<videobuf_buffer*> rd_ring;
    std::vector<videobuf_buffer> wr_desc;
    std::vector<videobuf_buffer> rd_desc;

    wire::vbuf_config conf;
    uint64_t framesize;      // aligned to pages
    videobuf_memlayout layout;
    volatile uint32_t* regs; // the register window, null when not mapped
    videobuf_channel channels[4];
};

// Register access on the mapped window: a write happens only when the value
// differs from what the register holds.
uint32_t vb_reg_read(videobuf_engine* engine, uint32_t offset);
void vb_reg_write(videobuf_engine* engine, uint32_t offset, uint32_t value);
// A write the hardware acts on whatever the register holds.
void vb_reg_strobe(videobuf_engine* engine, uint32_t offset, uint32_t value);

// The output back to live view (also used by start, file reset and
// destruction).
void videobuf_show_liveview(videobuf_engine* engine);
// The reader part of the interrupt handler.
void videobuf_read_irq(videobuf_engine* engine, uint32_t count);
// Read-ring steps: switching the played buffer, refilling the ring from the
// hardware's position, loading the one frame shown while paused, and one
// read (1 when it carries the pause marker).
int videobuf_playback_switchbuf(videobuf_engine* engine, wire::videobuf_play_params* params, int index);
void videobuf_playback_restart(videobuf_engine* engine);
void videobuf_playback_paused_update(videobuf_engine* engine, uint64_t frame);
int videobuf_submit_rdframe(videobuf_engine* engine, int index);
// Whether `node` is the buffer being played.
bool videobuf_is_play_node(videobuf_engine* engine, videobuf_filenode* node);
// The device watcher: one record of interrupt counts per wake-up.
void videobuf_irq_handler(int fd, void* user);
// Completion of a read descriptor.
void videobuf_rdframe_complete(videobuf_buffer* buf, int error);
