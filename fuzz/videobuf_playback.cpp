// Playback requests into the real videobuf engine with two recorded buffers
// (40 and 20 frames) on small disk images, the simulated device's reader
// stepped in between: any sequence of play, pause, seek, mark, stop, state
// requests, reader steps and completions. Beyond the sanitizers: a buffer
// that plays is PLAYING or PAUSED, every position and the frame the next
// read fetches lie inside the buffer, marks stay ordered inside it, and
// every frame the reader shows in playback is one of the recording.
//
// Input: operations, each an opcode byte and its argument bytes (missing
// bytes read as 0), at most 48 of them. The engine and its recordings are
// made once; each input starts from live view with the marks open.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "disk_images.h"
#include "file_engine.h"
#include "mainloop.h"
#include "utilities.h"
#include "videobuf.h"
#include "videobuf_device.h"
#include "videobuf_priv.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

// abort() does not run atexit handlers, so after a failed check cleanUp() is skipped and the
// temporary directory stays behind.
#define check(cond)                                                                                                  \
    do {                                                                                                             \
        if (!(cond)) {                                                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                \
            abort();                                                                                                 \
        }                                                                                                            \
    } while (0)

namespace {

std::string g_root;
sim::DiskImages g_disks;
sim::VideobufDevice* g_device = nullptr;
videobuf_engine* g_engine = nullptr;
// Frames per recording, indexed by buffer number. record() counts in steps of 8, so a length must
// be a multiple of 8 to be exact: 20 would run the same three rounds as 24. The mark, position and
// counter checks all rest on these numbers.
const uint32_t kFrames[2] = {40, 24};
// Device frame counter at the start of each recording: buffer i holds counters from g_base[i] up
// to, not including, g_base[i] + kFrames[i].
uint64_t g_base[2];

// Registered before the device and engine are made, so either pointer may still be null here. The
// engine is destroyed first, while the device and the disk images it uses still exist.
void cleanUp()
{
    if (g_engine != nullptr)
        videobuf_destroy(g_engine);
    if (g_device != nullptr)
        g_device->stop();
    sim::remove_disk_images(g_disks);
    std::string command = "rm -rf '" + g_root + "'";
    if (system(command.c_str()) != 0)
        return;
}

struct Pump {
    bool (*done)();
    uint64_t deadline;
};

// Runs every tick while pump() waits. Once the predicate holds or the deadline has passed it asks
// the main loop to exit and does not rearm, which hands control back to pump().
void pumpTick(uint64_t id, void* user)
{
    auto* p = static_cast<Pump*>(user);
    if (p->done() || vqe_common::getMonotonicTimeMs() > p->deadline) {
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        return;
    }
    timer_rearm(id, 1);
}

// A null slot counts as a transfer still under way; a ring without null slots, or an empty one, is
// settled.
bool settled(const std::vector<videobuf_buffer*>& ring)
{
    for (videobuf_buffer* slot : ring)
        if (slot == nullptr)
            return false;
    return true;
}

bool readsDone()
{
    return settled(g_engine->rd_ring);
}

bool writesDone()
{
    return settled(g_engine->wr_ring);
}

// Runs the main loop until the predicate holds or 5 seconds have passed, and returns the
// predicate's final value. The timer guarantees wakeups, so a completion that never comes ends in
// a failed check at the caller instead of a hang.
bool pump(bool (*done)())
{
    if (done())
        return true;
    Pump p{done, vqe_common::getMonotonicTimeMs() + 5000};
    check(timer_add(1, "fuzz_pump", pumpTick, &p) != 0);
    while (!done() && vqe_common::getMonotonicTimeMs() <= p.deadline)
        mainloop_run();
    return done();
}

// Makes one recording by playing the device's part: produce frames, call the interrupt handler by
// hand, then wait for the writes before producing more. The engine must hand out the buffer number
// asked for, because g_base and kFrames are indexed by it.
void record(int index)
{
    wire::videobuf_record_params params;
    params.buffer = index;
    check(videobuf_record_start(g_engine, &params) == index);
    g_device->produce(1);
    videobuf_irq_handler(g_engine->fd, g_engine);
    // Read after the first produce() and before the loop, so the frame that only gets the
    // recording going lies outside the range checked later.
    g_base[index] = g_device->frames_produced();
    // Each round counts as 8 frames: 40 frames take five rounds, 24 take three.
    for (uint32_t done = 0; done < kFrames[index]; done += 8) {
        g_device->produce(4);
        videobuf_irq_handler(g_engine->fd, g_engine);
        check(pump(writesDone));
    }
    check(videobuf_record_stop(g_engine) == 0);
    check(pump(writesDone));
    check(file_nframes(g_engine->files->file) >= 0);
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Little-endian, at most 4 bytes. Missing bytes read as 0, so an operation cut short by the
    // end of the input still runs.
    uint32_t take(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<uint32_t>(at < size ? data[at++] : 0) << (8 * i);
        return v;
    }
};

// Runs after every operation, whether the engine accepted or refused it, so a refused request must
// leave a valid state too.
void checkInvariants()
{
    videobuf_engine* e = g_engine;
    if (e->playing) {
        check(e->play_node != nullptr);
        const int state = file_getstate(e->play_node->file);
        check(state == PLAYING || state == PAUSED);
        check(e->read_frame < e->play_node->frames);
    }
    for (videobuf_filenode* n = e->files; n != nullptr; n = n->next) {
        const uint32_t frames = kFrames[n->index];
        // Compared with the length recorded at startup, not with the node's own frame count, so a
        // count that drifted would not hide a bad position.
        check(n->current_frame < frames);
        uint32_t in = 0, out = 0;
        check(file_getmarks(n->file, &in, &out) == 0);
        check(in <= out && out < frames);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/fuzz-playback.XXXXXX";
    check(mkdtemp(dir) != nullptr);
    g_root = dir;
    setenv("CAMERA_ROOT", dir, 1);
    check(system(("mkdir -p " + g_root + "/tmp/display " + g_root + "/dev").c_str()) == 0);
    check(sim::create_disk_images(g_root, 16ull << 20, 16ull << 20, FUZZ_DISK_FALLBACK, &g_disks) == 0);
    // Registered before the engine and device are started, so a normal exit at any later point
    // still removes the directory.
    atexit(cleanUp);
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_OFF);
    setup_storage_dirs();
    check(mainloop_init() == 0);
    file_set_timing({50, 1, 50});
    sim::VideobufOptions options;
    options.reserved_size = 1ull << 20;
    // Frames are to move only when the target calls produce() or step_reader(), which keeps a run
    // repeatable for the same input.
    options.free_running = false;
    g_device = new sim::VideobufDevice(g_root + "/dev/dkx_videobuf", options);
    check(g_device->start() == 0);
    wire::vbuf_config conf;
    conf.vformat = 7;
    conf.framesize = 7936;
    conf.record_fps = 50;
    conf.playback_fps = 25;
    conf.record_bufs = 2;
    conf.record_frames = 1000;
    g_engine = videobuf_init(VIDEOBUF_DEVICE, &conf);
    check(g_engine != nullptr && videobuf_start(g_engine) == 0);
    record(0);
    record(1);
    return 0;
}

// The engine outlives the input, so whatever an input changes has to be undone at the end, or a
// crash would depend on the inputs before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    videobuf_engine* e = g_engine;
    Reader in{data, size};
    for (int ops = 0; in.at < size && ops < 48; ++ops) {
        switch (in.take(1) % 8) {
        case 0: {
            wire::videobuf_play_params p;
            p.flags = in.take(4);
            // The sign is kept so that negative numbers reach the engine: byte 0xFF becomes buffer
            // -1, and 0xFFFF in the next field becomes frame -1.
            p.buffer = static_cast<int8_t>(in.take(1));
            p.frame = static_cast<int16_t>(in.take(2));
            uint64_t user = 0;
            videobuf_play_start(e, &p, &user);
            break;
        }
        case 1:
            videobuf_play_pause(e);
            break;
        case 2: {
            const uint32_t word = in.take(4);
            // A refused seek is a valid outcome; only a successful one must report a position
            // inside the buffer being played.
            play_seek_result r{};
            if (videobuf_play_seek(e, &word, &r) == 0)
                check(r.after < r.frames && r.frames == e->play_node->frames);
            break;
        }
        case 3: {
            wire::videobuf_mark_params m;
            m.buffer = static_cast<int8_t>(in.take(1));
            m.type = in.take(1);
            m.position = static_cast<int16_t>(in.take(2));
            videobuf_play_mark(e, &m);
            break;
        }
        case 4: {
            wire::videobuf_play_params p;
            p.flags = in.take(1);
            p.buffer = static_cast<int8_t>(in.take(1));
            videobuf_play_stop(e, &p);
            break;
        }
        case 5: {
            wire::videobuf_play_params p;
            p.buffer = static_cast<int8_t>(in.take(1));
            if (videobuf_play_getstate(e, &p) == 0 && e->playing)
                check(p.buffer == static_cast<int32_t>(e->play_node->index));
            break;
        }
        case 6: {
            // One frame period of the reader and the engine's interrupt.
            sim::ShownFrame f = g_device->step_reader();
            videobuf_irq_handler(e->fd, e);
            // Only intact playback frames that the reader has just moved to are judged. Their
            // counter must fall in one of the two recorded ranges.
            if (f.moved && f.output == sim::VideobufOutput::Playback && f.intact) {
                const bool ours = (f.counter >= g_base[0] && f.counter < g_base[0] + kFrames[0]) ||
                                  (f.counter >= g_base[1] && f.counter < g_base[1] + kFrames[1]);
                check(ours);
            }
            break;
        }
        default:
            // Opcode 7 lets outstanding reads finish; without it, completions would arrive only
            // when the input ends.
            check(pump(readsDone));
            break;
        }
        checkInvariants();
    }
    // Back to where every input starts.
    videobuf_play_stop_all(e);
    // Reads still under way must land before the marks are reset and the next input begins.
    check(pump(readsDone));
    // The out mark is inclusive, so the open range is 0 to 39 for the first buffer and 0 to 23 for
    // the second.
    for (videobuf_filenode* n = e->files; n != nullptr; n = n->next)
        check(file_setmarks(n->file, 0, kFrames[n->index] - 1) == 0);
    wire::videobuf_play_params live;
    live.flags = wire::play_flags::make(wire::play_flags::MODE_LIVE, 10);
    check(videobuf_play_start(e, &live, nullptr) == 0);
    return 0;
}
