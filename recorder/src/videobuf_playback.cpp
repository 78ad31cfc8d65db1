// Playback side of the videobuf engine: the output switch (live view, test
// pattern, playback) and the read ring that the slow-motion reader shows,
// kept filled from the SSDs one frame per descriptor at the requested speed
// and direction, wrapping or pausing at the buffer's marks.
#include "videobuf_priv.h"

#include "utilities.h"

#include "dkx_videobuf.h"
#include "vqe_common/device.h"
#include "vqe_common/logger.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace vqe_common;
namespace pf = wire::play_flags;

namespace {

// Index of the reader's DMA channel, used both for its mapping in engine->channels and as the
// argument of the interrupt ioctls.
constexpr int kChannelReader = 3;

// Read flags of a read descriptor.
constexpr uint32_t kReadShowPlayback = 1u << 0;  // its completion switches the output to playback
constexpr uint32_t kReadStartReader = 1u << 1;   // its completion points the reader at it
constexpr uint32_t kReadPause = 1u << 2;         // playback pauses when the reader reaches it

// Speeds above 100x real time are read at 100x.
constexpr uint32_t kSpeedLimit = 1000;

// Written as 1 for live view and 0 for both the test pattern and playback, which are told apart by
// kTestPatternBit.
constexpr uint32_t kRegSysOutput = VB_BLOCK_SYSCTRL + 0x004;
constexpr uint32_t kRegPlayOutput = VB_BLOCK_PLAYOUT + 0x100;
constexpr uint32_t kRegSlomoEnable = VB_BLOCK_SLOMO + 0x304;
// While this is 1 the reader is held; show_playback is the one place here that writes 0.
constexpr uint32_t kRegReaderHold = VB_BLOCK_SLOMO + 0x310;
constexpr uint32_t kRegReaderRestart = VB_BLOCK_SLOMO + 0x314;
// Takes the low 32 bits of a DMA address, which takes effect with the strobe of kRegReaderRestart.
constexpr uint32_t kRegReaderStart = VB_BLOCK_SLOMO + 0x340;
constexpr uint32_t kRegReaderAddress = VB_BLOCK_SLOMO + 0x344;
constexpr uint32_t kTestPatternBit = 1u << 31;

uint32_t mode_of(const videobuf_engine* engine)
{
    return pf::mode_of(engine->play_params.flags);
}

// Speeds count tenths of real time: 10 is one recorded frame per shown frame, 25 is two and a
// half, and 5000 is read as 1000.
uint32_t capped_speed(uint32_t flags)
{
    return std::min(pf::speed(flags), kSpeedLimit);
}

// Finds a buffer by its 0-based index. Callers holding a number that counts from 1 subtract 1
// first, and a result below 0 yields null.
videobuf_filenode* node_at(videobuf_engine* engine, int index)
{
    if (index < 0)
        return nullptr;
    for (videobuf_filenode* n = engine->files; n != nullptr; n = n->next)
        if (n->index == static_cast<uint32_t>(index))
            return n;
    return nullptr;
}

// Changes the one bit by read and write back, so the other bits of the register keep their values.
void set_test_pattern_bit(videobuf_engine* engine, bool on)
{
    const uint32_t now = vb_reg_read(engine, kRegPlayOutput);
    vb_reg_write(engine, kRegPlayOutput, on ? now | kTestPatternBit : now & ~kTestPatternBit);
}

void hold_reader(videobuf_engine* engine)
{
    vb_reg_write(engine, kRegReaderHold, 1);
}

// The reader is held before the output changes, so it does not run on behind the pattern.
void show_test_pattern(videobuf_engine* engine)
{
    vb_reg_write(engine, kRegReaderHold, 1);
    set_test_pattern_bit(engine, true);
    vb_reg_write(engine, kRegSysOutput, 0);
}

// The hold is released last, once the output path is set to playback. videobuf_rdframe_complete
// calls this when the first frame is in memory, so the output never switches to a ring that is
// still empty.
void show_playback(videobuf_engine* engine)
{
    vb_reg_write(engine, kRegSysOutput, 0);
    vb_reg_write(engine, kRegSlomoEnable, 1);
    set_test_pattern_bit(engine, false);
    vb_reg_write(engine, kRegReaderHold, 0);
}

// Points the reader at one read descriptor. With a ring of 0x800000 bytes in 8 descriptors each
// takes 0x100000, so index 3 starts 0x300000 behind the channel's address. The address must be
// written before the restart strobe that makes the reader take it up.
void start_reader_at(videobuf_engine* engine, uint32_t index)
{
    const videobuf_memlayout& l = engine->layout;
    const uint64_t address = engine->channels[kChannelReader].dma_addr + index * (l.rd_bytes / l.rd_descs);
    vb_reg_write(engine, kRegReaderStart, static_cast<uint32_t>(address));
    vb_reg_strobe(engine, kRegReaderRestart, 0);
}

// The read descriptor the reader is on, or -1.
int hw_read_index(videobuf_engine* engine)
{
    // The register holds 32 bits, so the channel address is cut to 32 bits as well. The signed
    // 64-bit difference makes an address below the ring negative instead of a huge offset.
    const int64_t offset = static_cast<int64_t>(vb_reg_read(engine, kRegReaderAddress)) -
                           static_cast<int64_t>(static_cast<uint32_t>(engine->channels[kChannelReader].dma_addr));
    if (offset < 0)
        return -1;
    // Offset to frame to descriptor, rounding down: with frames of 0x100000 bytes and one frame
    // per descriptor, offset 0x2C0000 is descriptor 2. Results past the ring count as not in it.
    const int64_t index =
        offset / static_cast<int64_t>(engine->framesize) / static_cast<int64_t>(engine->layout.rd_frames);
    return index < static_cast<int64_t>(engine->layout.rd_descs) ? static_cast<int>(index) : -1;
}

// Turns the reader's interrupts on or off and returns the ioctl's result; a caller that reports
// the failure must read errno at once.
int set_reader_irq(videobuf_engine* engine, bool on)
{
    int channel = kChannelReader;
    return devIoctl(engine->fd, on ? VIDEOBUF_IOC_ENABLE_IRQ : VIDEOBUF_IOC_DISABLE_IRQ, &channel);
}

// Buffers in any other state are refused for playback, both when named in a request and when one
// is searched for.
bool playable_state(int state)
{
    return state == IDLE || state == PLAYING || state == PAUSED;
}

// Rewinds a buffer that stops playing to its mark-in.
void rewind_node(videobuf_filenode* node)
{
    uint32_t in = 0, out = 0;
    // Without readable marks the buffer rewinds to its first frame.
    node->current_frame = file_getmarks(node->file, &in, &out) == 0 ? in : 0;
    int state = file_getstate(node->file);
    // Stopping all playback rewinds every buffer, so a state that does not belong to playback must
    // be left alone here.
    if (state == PLAYING || state == PAUSED)
        file_setstate(node->file, IDLE);
}

// Playback no longer has a buffer; the reader interrupt goes off with it.
// Its reads land first: a read still in flight would fill its descriptor
// after the next buffer's ring restart, and the reader would show a frame
// of this buffer in the next one.
void forget_playback(videobuf_engine* engine)
{
    engine->playing = false;  // what lands now leaves the output alone
    if (engine->play_node != nullptr)
        file_sync(engine->play_node->file);
    engine->play_node = nullptr;
    engine->paused_update = -1;
    // Only buffer and frame are cleared. The flags stay, and the callers put the mode that follows
    // playback into them.
    engine->play_params.buffer = -1;
    engine->play_params.frame = -1;
}

void log_request(const wire::videobuf_play_params* params, int index, bool page, bool changed)
{
    logInfo("%s(): buf %d, speed %d, back %d, mode %d, update_oled %d, chg %d\n", "videobuf_play_start", index,
            static_cast<int>(pf::speed(params->flags)), pf::reverse(params->flags) ? 1 : 0,
            static_cast<int>(pf::mode_of(params->flags)), page ? 1 : 0, changed ? 1 : 0);
}

// A request puts the position at `frame`; reads submitted before it show
// older frames and no longer report the position (videobuf_read_irq).
void set_position(videobuf_engine* engine, uint64_t frame)
{
    engine->play_node->current_frame = static_cast<uint32_t>(frame);
    engine->read_frame = frame;
    // The fraction of a frame left from the old position is dropped, and so are flags still
    // waiting for a read that will not be submitted from there.
    engine->accumulator = 0;
    engine->pending_flags = 0;
    // Reads carry the number they were submitted under, so raising it marks those before this
    // request as outdated without waiting for them.
    ++engine->position_seq;
}

// Standing on the mark at the end of the play direction, a resumed buffer
// starts over at the other mark; a once request stays put (false).
bool end_mark_check(videobuf_engine* engine, const wire::videobuf_play_params* params)
{
    videobuf_filenode* node = engine->play_node;
    // A buffer just taken by videobuf_playback_switchbuf is in state PLAYING and passes at once;
    // the rest concerns a paused buffer that is asked to play again.
    if (file_getstate(node->file) != PAUSED || pf::mode_of(params->flags) != pf::MODE_PLAYING)
        return true;
    uint32_t in = 0, out = 0;
    file_getmarks(node->file, &in, &out);
    const bool backward = pf::reverse(params->flags);
    // With marks 10 and 90, forward play ends at 90 and resumes from 10, and backward play ends at
    // 10 and resumes from 90.
    const uint32_t end = backward ? in : out;
    if (node->current_frame != end)
        return true;
    // False makes commit store the parameters without starting reads, so the frame on show stays.
    if (pf::once(params->flags))
        return false;
    const uint32_t other = backward ? out : in;
    if (backward)
        logDebug("current frame is at mark in %d, jumping to mark out %d.\n", static_cast<int>(in),
                 static_cast<int>(out));
    else
        logDebug("current frame is at mark out %d, jumping to mark in %d.\n", static_cast<int>(out),
                 static_cast<int>(in));
    // The mark is limited to the frame count taken when playback began, so the position cannot
    // leave the buffer.
    set_position(engine, std::min(other, node->frames - 1));
    return true;
}

// The position a request asks for: its frame, else where the buffer stands.
void take_position(videobuf_engine* engine, const wire::videobuf_play_params* params)
{
    videobuf_filenode* node = engine->play_node;
    uint64_t position = params->frame >= 0 ? static_cast<uint64_t>(params->frame) : node->current_frame;
    // A position past the end becomes the last frame: frame 500 of a buffer of 200 becomes 199.
    // The subtraction cannot wrap, since videobuf_playback_switchbuf refuses empty buffers.
    set_position(engine, std::min<uint64_t>(position, node->frames - 1));
}

void store_params(videobuf_engine* engine, const wire::videobuf_play_params* params)
{
    engine->play_params = *params;
    const uint32_t s = capped_speed(params->flags);
    // Whole frames per read, at least 1: speed 25 gives 2 and speed 5 gives 1. Speed 0 keeps the
    // former step. videobuf_submit_rdframe compares it with the buffer's length.
    if (s > 0)
        engine->step = s >= 10 ? s / 10 : 1;
}

// Puts an accepted request into effect. The parameters are stored first because the reads
// submitted below take speed, direction and mode from them; with start false nothing else happens.
void commit(videobuf_engine* engine, const wire::videobuf_play_params* params, bool start)
{
    store_params(engine, params);
    if (!start)
        return;
    videobuf_filenode* node = engine->play_node;
    const bool play = pf::mode_of(params->flags) == pf::MODE_PLAYING;
    file_setstate(node->file, play ? PLAYING : PAUSED);
    if (play)
        videobuf_playback_restart(engine);
    else
        videobuf_playback_paused_update(engine, node->current_frame);
    // The interrupt is switched on only when playback begins; later requests find it on. If that
    // fails, playback still counts as running and the first frames are shown, but no interrupt
    // refills the ring.
    if (!engine->playing && set_reader_irq(engine, true) != 0) {
        int error = errno;
        reportError("Failed to enable videobuf reader IRQ notifications: %d (%s).\n", error, strerror(error));
    }
    engine->playing = true;
}

} // namespace

void videobuf_show_liveview(videobuf_engine* engine)
{
    // Callable before the registers are mapped, when there is no output to switch.
    if (engine == nullptr || engine->regs == nullptr)
        return;
    vb_reg_write(engine, kRegSlomoEnable, 1);
    vb_reg_write(engine, kRegReaderHold, 1);
    set_test_pattern_bit(engine, false);
    // The output goes to live view last, after the reader is held and the test pattern is off.
    vb_reg_write(engine, kRegSysOutput, 1);
}

// A node that was played earlier does not count: the engine must be playing at this moment.
bool videobuf_is_play_node(videobuf_engine* engine, videobuf_filenode* node)
{
    return engine != nullptr && engine->playing && engine->play_node == node;
}

int videobuf_is_playing(videobuf_engine* engine)
{
    return engine != nullptr && engine->playing ? 1 : 0;
}

// Makes a buffer the one being played without submitting any read; videobuf_play_start sets the
// position and starts the reads afterwards. All checks come first, so a refused buffer leaves the
// running playback and params as they were. Returns 0, or -1 for a buffer that is unknown, empty
// or in a state that cannot be played.
int videobuf_playback_switchbuf(videobuf_engine* engine, wire::videobuf_play_params* params, int index)
{
    videobuf_filenode* node = node_at(engine, index);
    const long frames = node != nullptr ? file_nframes(node->file) : 0;
    if (node == nullptr || frames <= 0 || !playable_state(file_getstate(node->file))) {
        logWarn("Buffer index %d cannot currently be played.\n", index);
        return -1;
    }
    params->buffer = index;
    if (engine->playing && engine->play_node != nullptr) {
        hold_reader(engine);
        // Its reads land before the ring serves another buffer.
        file_sync(engine->play_node->file);
        // The buffer being left becomes PAUSED, not IDLE, so it keeps its position: on return it
        // goes on where it stood instead of at a mark.
        file_setstate(engine->play_node->file, PAUSED);
    }
    // Must be read before the state becomes PLAYING below.
    const bool was_idle = file_getstate(node->file) == IDLE;
    // The length is fixed here for the whole playback; positions, seeks and wrapping all use this
    // count.
    node->frames = static_cast<uint32_t>(std::min<long>(frames, UINT32_MAX));
    engine->play_node = node;
    if (was_idle) {
        uint32_t in = 0, out = 0;
        file_getmarks(node->file, &in, &out);
        // A buffer not yet in playback begins at the mark its direction starts from, mark-out when
        // played backward.
        node->current_frame = pf::reverse(params->flags) ? out : in;
    }
    engine->paused_update = -1;
    logInfo("%s(): start playback buffer %d, jump to %d\n", __func__, index, static_cast<int>(node->current_frame));
    node->current_frame = std::min(node->current_frame, node->frames - 1);
    engine->read_frame = node->current_frame;
    engine->accumulator = 0;
    engine->pending_flags = 0;
    const int h = hw_read_index(engine);
    // Descriptors are handed out from last_rd onwards, so it starts at the one the reader is on,
    // or at 0 when the reader is outside the ring.
    engine->last_rd = h < 0 ? 0 : h;
    file_setstate(node->file, PLAYING);
    return 0;
}

// Handles every request that changes what is shown. Live view and the test pattern end playback
// altogether; the other modes either switch to a buffer or alter the one being played. The latter
// restarts the ring only when a frame is given or speed, mode or direction change. Returns 0,
// -EINVAL for bad arguments, or -1 when the buffer cannot be played.
int videobuf_play_start(videobuf_engine* engine, wire::videobuf_play_params* params, uint64_t* user_data)
{
    if (engine == nullptr || params == nullptr) {
        reportError("%s(): called without a valid arguments.\n", __func__);
        return -EINVAL;
    }
    if (!engine->started) {
        logWarn("%s(): videobuf engine not started beforehand.\n", __func__);
        return -EINVAL;
    }
    uint32_t mode = pf::mode_of(params->flags);
    if (mode > pf::MODE_PAUSED) {
        logWarn("%s(): invalid play mode %u.\n", __func__, static_cast<unsigned>(mode));
        return -EINVAL;
    }
    if (mode == pf::MODE_TEST_PATTERN || mode == pf::MODE_LIVE) {
        // Playback is stopped before the output changes, so no read of it is in flight when the
        // new output is set. The mode is stored afterwards for pause and seek to test.
        videobuf_play_stop_all(engine);
        engine->play_params.flags = pf::with_mode(engine->play_params.flags, mode);
        if (mode == pf::MODE_TEST_PATTERN)
            show_test_pattern(engine);
        else
            videobuf_show_liveview(engine);
        // user_data is not written on this path, so the caller has to preset it.
        return 0;
    }

    if (pf::speed(params->flags) == 0) {
        params->flags = pf::with_mode(params->flags, pf::MODE_PAUSED);
        mode = pf::MODE_PAUSED;
        // The reader stops at once, ahead of the search for a buffer and the read of the frame to
        // show.
        hold_reader(engine);
    }
    const bool changed = !engine->playing || pf::once(params->flags) != pf::once(engine->play_params.flags);
    const int current = engine->playing && engine->play_node != nullptr ? static_cast<int>(engine->play_node->index)
                                                                       : engine->play_params.buffer;
    int index = params->buffer;
    bool page = false;
    bool switching = true;
    if (index >= 0 && index != current) {
        // A named buffer other than the current one always switches, whether or not playback is
        // running.
        page = true;
    } else if (engine->playing && engine->play_node != nullptr) {
        // No buffer named, or the current one: playback stays with the buffer it has.
        switching = false;
    } else if (index >= 0) {
        page = changed;
    } else {
        // Nothing plays and no buffer is named, so the first in the list that holds frames and can
        // be played is taken. If there is none, index stays negative and the switch below refuses
        // it.
        page = true;
        for (videobuf_filenode* n = engine->files; n != nullptr && index < 0; n = n->next)
            if (file_nframes(n->file) > 0 && playable_state(file_getstate(n->file)))
                index = static_cast<int>(n->index);
    }

    bool start = true;
    if (switching) {
        if (videobuf_playback_switchbuf(engine, params, index) != 0)
            return -1;
        log_request(params, index, page, true);
        // The position comes first, because the mark check compares it with the end mark and may
        // move it to the other one.
        take_position(engine, params);
        start = end_mark_check(engine, params);
        commit(engine, params, start);
    } else {
        index = static_cast<int>(engine->play_node->index);
        params->buffer = index;
        // Copied before commit or store_params replaces the flags it is compared with.
        const uint32_t now = engine->play_params.flags;
        const bool restart = pf::speed(params->flags) != pf::speed(now) || mode != pf::mode_of(now) ||
                             pf::reverse(params->flags) != pf::reverse(now);
        log_request(params, index, page, restart);
        if (params->frame >= 0 || restart) {
            take_position(engine, params);
            start = end_mark_check(engine, params);
            commit(engine, params, start);
        } else {
            // What remains is a change such as once to loop. It takes effect with the next read
            // submitted, and the frames already in the ring play on undisturbed.
            store_params(engine, params);
        }
    }

    if (page) {
        char text[64];
        // The display counts buffers from 1, so index 0 is shown as buffer 1.
        snprintf(text, sizeof text, "PLAYBACK\nBuffer: %d / %s", index + 1,
                 pf::once(engine->play_params.flags) ? "once" : "loop");
        display_status(DISPLAY_ID_PLAYBACK, text);
    }
    // Both branches above leave a play_node behind when they reach this point.
    if (user_data != nullptr)
        file_get_userdata(engine->play_node->file, user_data);
    return 0;
}

// Fills the ring anew from read_frame, which the caller must have set. The reader is held and old
// reads are waited for first, since a descriptor still out with the file engine has an empty slot
// and could not be submitted.
void videobuf_playback_restart(videobuf_engine* engine)
{
    hold_reader(engine);
    file_sync(engine->play_node->file);
    // Both flags go with the first read, as a submission clears them. The output and the reader
    // thus start when that frame lands, not when the later ones do.
    engine->pending_flags = kReadShowPlayback | kReadStartReader;
    engine->paused_update = -1;
    const int n = static_cast<int>(engine->layout.rd_descs);
    int h = hw_read_index(engine);
    if (h < 0)
        h = 0;
    // Three reads are queued behind the reader's descriptor: in a ring of 8 with the reader on 6
    // these are 7, 0 and 1. In a shorter ring the loop ends on coming back to the reader's own
    // descriptor.
    for (int k = 1; k <= 3; ++k) {
        const int i = (h + k) % n;
        if (i == h || videobuf_submit_rdframe(engine, i) != 0)
            break;
    }
}

// Shows a single frame while paused. It is read into the descriptor after the one last used for
// this, and the reader is sent there once it lands, so in a ring of several descriptors the frame
// on show is not overwritten. In a ring of 8, an update after descriptor 7 uses descriptor 0.
void videobuf_playback_paused_update(videobuf_engine* engine, uint64_t frame)
{
    file_sync(engine->play_node->file);
    const int n = static_cast<int>(engine->layout.rd_descs);
    int base = engine->paused_update;
    if (base < 0) {
        // With no earlier paused frame the count starts from where the reader stands.
        base = hw_read_index(engine);
        if (base < 0)
            base = 0;
    }
    engine->paused_update = (base + 1) % n;
    engine->read_frame = frame;
    // This one read does it all: it switches the output, starts the reader and marks the frame as
    // the one to pause on.
    engine->pending_flags = kReadShowPlayback | kReadStartReader | kReadPause;
    logInfo("%s(): bufidx=%d, frame=%lu\n", __func__, engine->paused_update, static_cast<unsigned long>(frame));
    videobuf_submit_rdframe(engine, engine->paused_update);
}

// Submits the next frame into one read descriptor and then works out the frame after it. Returns 1
// when the submitted frame carries the pause flag, which ends the callers' loops, and 0 otherwise,
// also when nothing could be submitted.
int videobuf_submit_rdframe(videobuf_engine* engine, int index)
{
    // Moves on even if the submission fails, so the next call takes the following descriptor.
    engine->last_rd = index;
    videobuf_buffer* buf = engine->rd_ring[static_cast<size_t>(index)];
    if (buf == nullptr) {
        reportError("Read buffer %3d underrun detected, displayed data will be corrupt!\n", index);
        return 0;
    }
    videobuf_filenode* node = engine->play_node;
    // The read keeps its own copy of flags, frame and sequence number, because the engine's values
    // may change before it completes.
    buf->read_flags = engine->pending_flags;
    buf->first_frame = engine->read_frame;
    buf->position_seq = engine->position_seq;
    if (file_read(node->file, buf) != 0) {
        reportError("AIO read job subsmission failed, displayed data will be corrupt!\n");
        return 0;
    }
    logTrace("Pause flag on buffer %d: %d (%d)\n", index, (buf->read_flags & kReadPause) != 0 ? 1 : 0,
             static_cast<int>(buf->read_flags));
    // Cleared only after a successful submission. A failed one leaves the flags and read_frame in
    // place, so the next descriptor gets the same frame and the flags are not lost.
    engine->pending_flags = 0;
    // An empty slot means the file engine holds the descriptor; videobuf_rdframe_complete puts it
    // back.
    engine->rd_ring[static_cast<size_t>(index)] = nullptr;
    if ((buf->read_flags & kReadPause) != 0)
        return 1;

    const uint64_t frames = node->frames;
    // When one step would cover the whole buffer, the position does not advance and the same frame
    // is read again: step 100 in a buffer of 80 frames, for example.
    if (engine->step >= frames)
        return 0;
    // Adds up tenths of a frame and carries the rest, so uneven speeds hold on average. Speed 25
    // advances 2 frames with 5 left, then 3 with 0 left. Speed 4 gives 4, 8 and 12, so the frame
    // is read three times before it advances by one.
    engine->accumulator += capped_speed(engine->play_params.flags);
    if (engine->accumulator < 10)
        return 0;
    const uint64_t n = engine->accumulator / 10;
    engine->accumulator %= 10;
    uint32_t in = 0, out = 0;
    file_getmarks(node->file, &in, &out);
    const uint64_t at = engine->read_frame;
    // The marks bind only a position between them. One that starts outside runs through the whole
    // buffer until it enters the marked range.
    const bool inside = at >= in && at <= out;
    const bool once = pf::once(engine->play_params.flags);
    if (pf::reverse(engine->play_params.flags)) {
        // Written as a sum because at - n could wrap below zero. With mark-in 10 and n 3, position
        // 13 still steps to 10, while position 12 would step past the mark and is caught here.
        if (inside && at < static_cast<uint64_t>(in) + n) {
            if (once) {
                engine->read_frame = in;
                // The flag goes with the next submission, the one that reads the mark's frame.
                engine->pending_flags |= kReadPause;
                logInfo("at mark_in, setting PAUSE.\n");
            } else {
                engine->read_frame = out;
                logInfo("at mark_in, wrapping.\n");
            }
        } else {
            // Any distance wraps into the buffer, however far the speed reaches.
            engine->read_frame = (at + frames - n % frames) % frames;
            logTrace("next frame: %d.\n", static_cast<int>(engine->read_frame));
        }
    } else {
        const uint64_t next = at + n;
        // Reaching the mark counts as well as passing it: with mark-out 90, a step of 3 from 89
        // would give 92 and is caught.
        if (inside && next >= out) {
            if (once) {
                engine->read_frame = out;
                engine->pending_flags |= kReadPause;
                logDebug("at mark_out, setting PAUSE.\n");
            } else {
                engine->read_frame = in;
                logDebug("at mark_out, wrapping.\n");
            }
        } else {
            // Outside the marks the end of the buffer leads back to its start: in 100 frames, 98
            // plus 5 gives 3.
            engine->read_frame = next % frames;
            logTrace("next frame: %d.\n", static_cast<int>(engine->read_frame));
        }
    }
    return 0;
}

// Runs when the reader moves on. It takes the position from the frame now on show, pauses on a
// marked frame, and otherwise refills the descriptors the reader has finished with.
void videobuf_read_irq(videobuf_engine* engine, uint32_t)
{
    if (engine->play_node == nullptr)
        return;
    const int n = static_cast<int>(engine->layout.rd_descs);
    const int h = hw_read_index(engine);
    int released, next;
    // The descriptor before the reader's is free again. At 0 that is the last one of the ring, and
    // a reader outside the ring is treated as if it stood at 0.
    if (h <= 0) {
        released = n - 1;
        next = 0;
    } else {
        released = h - 1;
        next = h;
    }
    logTrace("Got READ IRQ, last_buf=%d, next_buf=%d\n", released, next);

    videobuf_buffer* shown = engine->rd_ring[static_cast<size_t>(next)];
    // A descriptor whose read was never submitted for this buffer may hold
    // a frame number of another; the position stays inside the buffer. One
    // read before the last seek (or play at a frame) holds a frame from
    // before it: the interrupt can be taken after that request, and the
    // position it set stands until a frame read for it is shown.
    if (shown != nullptr && shown->first_frame < engine->play_node->frames) {
        if (shown->position_seq == engine->position_seq)
            engine->play_node->current_frame = static_cast<uint32_t>(shown->first_frame);
        if ((shown->read_flags & kReadPause) != 0 && engine->paused_update >= 0 && next >= engine->paused_update) {
            hold_reader(engine);
            logInfo("%s(): pausing at buffer %d, frame %ld.\n", __func__, next, static_cast<long>(shown->first_frame));
            file_setstate(engine->play_node->file, PAUSED);
            return;
        }
    }
    // Either the ring is filled up to the freed descriptor already, or playback is paused and the
    // ring must stay as it is.
    if (released == engine->last_rd || mode_of(engine) == pf::MODE_PAUSED)
        return;
    // Up to three reads per interrupt make up for interrupts that came late, and the freed
    // descriptor is the limit, so the one on show is not refilled. With the reader on 5 and
    // last_rd at 2, descriptors 3 and 4 are submitted.
    for (int k = 0; k < 3; ++k) {
        if (videobuf_submit_rdframe(engine, (engine->last_rd + 1) % n) != 0 || engine->last_rd == released)
            break;
    }
}

// Takes a descriptor back from the file engine and carries out the flags it was submitted with. A
// failed read is logged and then treated like any other, so its descriptor returns to the ring and
// the reader still starts.
void videobuf_rdframe_complete(videobuf_buffer* buf, int error)
{
    videobuf_engine* engine = buf->engine;
    if (error != 0)
        reportError("AIO read operation failed with error: %d (%s).\n", error, strerror(error));
    videobuf_buffer*& slot = engine->rd_ring[buf->index];
    // A filled slot means this descriptor was not out; it is left untouched and the flags are
    // ignored.
    if (slot != nullptr) {
        reportError("Got read buffer completion event for unsubmitted buffer %3u, program logic is defect!\n",
                    buf->index);
        return;
    }
    logTrace("Read buffer %u is complete with flags %u\n", buf->index, buf->read_flags);
    // Stored before the playing check below, so a descriptor that lands after a stop is there for
    // the next playback.
    slot = buf;
    // A read that lands after playback stopped leaves the output alone.
    if (!engine->playing)
        return;
    // A read that starts the reader but lands after a pause becomes the
    // frame the pause stands on: unmarked, the reader would run on through
    // a ring that nothing refills while paused.
    if (mode_of(engine) == pf::MODE_PAUSED && (buf->read_flags & kReadStartReader) != 0 &&
        (buf->read_flags & kReadPause) == 0) {
        buf->read_flags |= kReadPause;
        if (engine->paused_update < 0)
            engine->paused_update = static_cast<int>(buf->index);
    }
    // The output is switched to playback and the hold released before the reader is sent to the
    // new frame.
    if ((buf->read_flags & kReadShowPlayback) != 0)
        show_playback(engine);
    if ((buf->read_flags & kReadStartReader) != 0)
        start_reader_at(engine, buf->index);
}

// Holds the reader on the spot without waiting for reads in flight; videobuf_rdframe_complete
// deals with those that land later. Having nothing to pause counts as success.
int videobuf_play_pause(videobuf_engine* engine)
{
    if (engine == nullptr || !engine->started) {
        reportError("videobuf_play_pause() called without a valid argument.\n");
        return -EINVAL;
    }
    const uint32_t mode = mode_of(engine);
    // Nothing to pause without a buffer, whatever mode a stop left behind.
    if (mode != pf::MODE_PLAYING || !engine->playing || engine->play_node == nullptr)
        return 0;
    logInfo("%s(): play_mode = %d => file_state = PAUSED\n", __func__, static_cast<int>(mode));
    hold_reader(engine);
    // This stored mode stops videobuf_read_irq from refilling the ring. It also makes a later play
    // request differ in mode, so that videobuf_play_start restarts the reads.
    engine->play_params.flags = pf::with_mode(engine->play_params.flags, pf::MODE_PAUSED);
    file_setstate(engine->play_node->file, PAUSED);
    return 0;
}

// Moves the position within the buffer being played and shows the result, in play as well as in
// pause. Live view, the test pattern and stopped playback are refused with -EINVAL.
int videobuf_play_seek(videobuf_engine* engine, const uint32_t* seek, play_seek_result* out)
{
    if (engine == nullptr || !engine->started || seek == nullptr) {
        reportError("videobuf_play_seek() not called with valid arguments.\n");
        return -EINVAL;
    }
    const uint32_t mode = mode_of(engine);
    logInfo("%s(): mode = %d\n", __func__, static_cast<int>(mode));
    if (mode == pf::MODE_TEST_PATTERN || mode == pf::MODE_LIVE || !engine->playing || engine->play_node == nullptr) {
        logWarn("videobuf_play_seek() called when not playing.\n");
        return -EINVAL;
    }
    const wire::play_seek_word word{*seek};
    videobuf_filenode* node = engine->play_node;
    const uint64_t p = node->current_frame;
    const uint64_t last = node->frames - 1;
    const uint64_t n = word.value();
    uint64_t target;
    if (word.absolute())
        target = std::min(n, last);
    else if (word.backward())
        target = n > p ? 0 : std::min(p - n, last);
    else
        target = std::min(p + n, last);
    // Comes before the restart below, which reads from the position set here.
    set_position(engine, target);
    if (out != nullptr)
        *out = play_seek_result{static_cast<uint32_t>(p), static_cast<uint32_t>(target), node->frames};
    if (mode == pf::MODE_PLAYING) {
        file_setstate(node->file, PLAYING);
        videobuf_playback_restart(engine);
    } else {
        // While paused, just the target frame is read and the reader is pointed at it.
        videobuf_playback_paused_update(engine, target);
    }
    return 0;
}

int videobuf_play_getstate(videobuf_engine* engine, wire::videobuf_play_params* inout)
{
    if (engine == nullptr || inout == nullptr) {
        reportError("videobuf_play_getstate() not called with valid arguments.\n");
        return -EINVAL;
    }
    // The incoming buffer number is only checked against the configured count; it does not select
    // a buffer, and the answer overwrites it.
    if (inout->buffer > static_cast<int32_t>(engine->conf.record_bufs)) {
        logWarn("videobuf_play_getstate() called with invalid bufidx: %d.\n", static_cast<int>(inout->buffer));
        return -EINVAL;
    }
    *inout = engine->play_params;
    if (engine->playing && engine->play_node != nullptr) {
        // While playing, the 0-based index and the position on show replace the stored request
        // values. After a stop, buffer and frame are the -1 left by forget_playback.
        inout->buffer = static_cast<int32_t>(engine->play_node->index);
        inout->frame = static_cast<int32_t>(engine->play_node->current_frame);
    }
    return 0;
}

// Sets one mark and keeps mark-in below mark-out by moving the other when they would meet or
// cross. Returns -EINVAL when there is no such buffer or position, otherwise the result of
// file_setmarks.
int videobuf_play_mark(videobuf_engine* engine, const wire::videobuf_mark_params* params)
{
    if (engine == nullptr || params == nullptr) {
        reportError("%s(): not called with valid arguments.\n", __func__);
        return -EINVAL;
    }
    if (!engine->started) {
        logWarn("%s(): videobuf engine not started yet.\n", __func__);
        return -EINVAL;
    }
    const bool playing = engine->playing && engine->play_node != nullptr;
    if (params->buffer == -1 && !playing) {
        logWarn("%s(): playback is stopped.\n", __func__);
        return -EINVAL;
    }
    logInfo("%s(): bufidx = %d, type = %d, pos = %d\n", __func__, static_cast<int>(params->buffer),
            static_cast<int>(params->type), static_cast<int>(params->position));
    // Numbers count from 1, so 3 means index 2; 0 or less means the buffer being played, and fails
    // when none is.
    videobuf_filenode* node = params->buffer <= 0 ? (playing ? engine->play_node : nullptr)
                                                  : node_at(engine, params->buffer - 1);
    if (node == nullptr) {
        reportError("%s(): can't get file item for buffer index: %d.\n", __func__, static_cast<int>(params->buffer));
        return -EINVAL;
    }
    // A buffer that is not played counts the frames it holds now.
    uint64_t frames = node == engine->play_node && playing ? node->frames
                                                           : static_cast<uint64_t>(std::max(0L, file_nframes(node->file)));
    // Two different marks need at least two frames. Position -1 is valid and means where the
    // buffer stands.
    if (frames < 2 || params->position < -1) {
        logWarn("%s(): no marks at position %d of a buffer of %lu frames.\n", __func__,
                static_cast<int>(params->position), static_cast<unsigned long>(frames));
        return -EINVAL;
    }
    uint64_t pos = params->position == -1 ? node->current_frame : static_cast<uint64_t>(params->position);
    pos = std::min(pos, frames - 1);
    uint32_t in = 0, out = 0;
    file_getmarks(node->file, &in, &out);
    if (params->type != wire::videobuf_mark_params::kMarkIn) {
        // Mark-out stays within 1 and the last frame, leaving room for a mark-in below it. In 100
        // frames with mark-in at 40, a mark-out at 20 sends mark-in back to 0.
        out = static_cast<uint32_t>(std::min(std::max<uint64_t>(pos, 1), frames - 1));
        if (in >= out)
            in = 0;
    } else {
        in = static_cast<uint32_t>(std::min(pos, frames - 2));
        // A mark-in at or past mark-out opens the range to the end: in 100 frames with mark-out at
        // 50, a mark-in at 95 moves mark-out to 99.
        if (in >= out)
            out = static_cast<uint32_t>(frames - 1);
    }
    return file_setmarks(node->file, in, out);
}

// Stops one buffer, numbered from 1, and rewinds it to its mark-in. The output, the interrupt and
// the panel change only if it is the buffer playback holds; stopping another leaves the picture
// alone.
int videobuf_play_stop(videobuf_engine* engine, const wire::videobuf_play_params* params)
{
    if (engine == nullptr || params == nullptr) {
        reportError("%s(): called without a valid arguments.\n", __func__);
        return -EINVAL;
    }
    const int bufidx = params->buffer;
    if (bufidx <= 0) {
        logWarn("%s(): invalid bufidx %d\n", __func__, bufidx);
        return -EINVAL;
    }
    // A stop shows live view or the test pattern; a playing mode here would
    // leave pause and seek with no buffer behind them.
    const uint32_t mode = pf::mode_of(params->flags);
    if (mode != pf::MODE_TEST_PATTERN && mode != pf::MODE_LIVE) {
        logWarn("%s(bufidx=%d): invalid mode %u\n", __func__, bufidx, static_cast<unsigned>(mode));
        return -EINVAL;
    }
    logInfo("%s(bufidx=%d): ...\n", __func__, bufidx);
    videobuf_filenode* node = node_at(engine, bufidx - 1);
    if (node == nullptr) {
        reportError("%s(bufidx=%d): couldn't find file item\n", __func__, bufidx);
        return -EINVAL;
    }
    rewind_node(node);
    logInfo("%s(bufidx=%d): current frame = %d\n", __func__, bufidx, static_cast<int>(node->current_frame));
    if (node == engine->play_node) {
        if (engine->playing) {
            logInfo("%s(bufidx=%d): set irq off: %d\n", __func__, bufidx, engine->fd);
            // Depends on the playing flag, so it has to precede forget_playback, which clears it.
            set_reader_irq(engine, false);
        }
        engine->play_params.flags = pf::with_mode(engine->play_params.flags, mode);
        // Waits for the buffer's reads before the output is switched below.
        forget_playback(engine);
        if (mode == pf::MODE_TEST_PATTERN) {
            logInfo("%s(bufidx=%d): set test pattern generation mode\n", __func__, bufidx);
            show_test_pattern(engine);
        } else {
            logInfo("%s(bufidx=%d): set live view mode\n", __func__, bufidx);
            videobuf_show_liveview(engine);
        }
        logInfo("%s(bufidx=%d): delete panel playback message\n", __func__, bufidx);
        display_status(DISPLAY_ID_PLAYBACK, "");
    }
    logInfo("%s(bufidx=%d): success\n", __func__, bufidx);
    return 0;
}

// Rewinds every buffer and ends playback, but leaves the output as it is; the caller chooses what
// to show next. A null engine is accepted, as there is nothing to stop.
int videobuf_play_stop_all(videobuf_engine* engine)
{
    if (engine == nullptr)
        return 0;
    logInfo("%s(devfd=%d): ...\n", __func__, engine->fd);
    for (videobuf_filenode* n = engine->files; n != nullptr; n = n->next)
        rewind_node(n);
    if (engine->playing)
        set_reader_irq(engine, false);
    forget_playback(engine);
    display_status(DISPLAY_ID_PLAYBACK, "");
    return 0;
}
