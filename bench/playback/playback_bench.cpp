// Playback: a buffer recorded from the simulated device's frame source is
// played at speed 10 through the videobuf engine, the file engine and the
// device's slow-motion reader.
// - Throughput: the reader steps as soon as the descriptor after the one it
//   shows has been filled; frames shown per second, as a ratio to raw
//   libaio reads of the same frames (same sizes and offsets, both images,
//   the file engine's depth in flight) in the same run.
// - Paced at the playback rate: read underruns (none expected) and the time
//   the engine's reader interrupt takes, as a share of the frame period.
//
//   playback_bench [--smoke]
#include "disk_images.h"
#include "file_engine.h"
#include "mainloop.h"
#include "raw_aio.h"
#include "utilities.h"
#include "videobuf.h"
#include "videobuf_device.h"
#include "videobuf_priv.h"
#include "videobuf_root.h"
#include "vqe_common/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Setup {
    uint32_t framesize;  // the frame's own bytes
    uint64_t reserved;   // device memory
    unsigned frames;     // frames recorded (even)
    unsigned shown;      // frames shown in the throughput run
    double paced_s;      // length of the paced run
};

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Wait {
    double until;
    std::function<bool()> done;
};

void wait_tick(uint64_t id, void* user)
{
    auto* w = static_cast<Wait*>(user);
    if ((w->done && w->done()) || now_s() >= w->until) {
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        return;
    }
    timer_rearm(id, 1);
}

// Runs the mainloop until `done` or the time is up; whether `done` held.
bool run_until(double seconds, std::function<bool()> done)
{
    Wait w{now_s() + seconds, std::move(done)};
    if (w.done && w.done())
        return true;
    uint64_t timer = timer_add(1, "bench_wait", wait_tick, &w);
    while (now_s() < w.until && !(w.done && w.done()))
        mainloop_run();
    timer_del(timer);
    return !w.done || w.done();
}

bool ring_settled(const std::vector<videobuf_buffer*>& ring)
{
    for (videobuf_buffer* slot : ring)
        if (slot == nullptr)
            return false;
    return true;
}

// The reader interrupt, timed around the engine's own handler.
struct IrqTimes {
    videobuf_engine* engine = nullptr;
    std::vector<double> seconds;
};
IrqTimes g_irq;

void timed_irq(int fd, void*)
{
    double start = now_s();
    videobuf_irq_handler(fd, g_irq.engine);
    g_irq.seconds.push_back(now_s() - start);
}

// The paced reader: one step per frame period.
struct Pacer {
    sim::VideobufDevice* device;
    uint64_t period_ms;
    double until;
    uint64_t steps = 0;
};

void pace_tick(uint64_t id, void* user)
{
    auto* p = static_cast<Pacer*>(user);
    if (now_s() >= p->until) {
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        return;
    }
    p->device->step_reader();
    ++p->steps;
    timer_rearm(id, p->period_ms);
}

unsigned count_lines(const std::string& path, const char* text)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[1024];
    unsigned n = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        n += strstr(line, text) != nullptr;
    fclose(f);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    // 4147200 bytes (a 1080p 4:2:2 10-bit frame), 4149248 with the gap.
    Setup s{4147200, 256ull << 20, 120, 480, 4.0};
    if (smoke)
        s = {65408, 16ull << 20, 60, 120, 0.5};

    const std::string root = make_videobuf_root("/tmp/pbbenchXXXXXX");
    if (root.empty())
        return 1;
    const std::string log = root + "/bench.log";

    const wire::vbuf_config conf = bench_vbuf_config(s.framesize);
    const uint64_t aligned = (s.framesize + 4095) / 4096 * 4096;
    videobuf_memlayout layout;
    if (calcmem(s.reserved, aligned, conf.record_fps, conf.playback_fps, &layout) != 0)
        return 1;
    const uint64_t writesize = layout.wr_frames * aligned;
    const uint64_t ring = aligned * conf.record_frames;
    sim::DiskImages disks;
    std::string error;
    if (sim::create_disk_images(root, ring, ring, VIDEOBUF_DISK_FALLBACK, &disks, &error) != 0) {
        fprintf(stderr, "disk images: %s\n", error.c_str());
        return 1;
    }

    sim::VideobufOptions options;
    options.reserved_size = s.reserved;
    options.free_running = false;
    options.verify_shown = false;
    sim::VideobufDevice device(root + "/dev/dkx_videobuf", options);
    int status = 1;
    double engine_fps = 0, raw_fps = 0;
    uint64_t shown = 0, out_of_order = 0;
    unsigned underruns = 0;
    uint64_t paced_steps = 0;
    const char* why = "set-up failed";
    if (device.start(&error) == 0 && mainloop_init() == 0) {
        videobuf_engine* engine = videobuf_init(VIDEOBUF_DEVICE, &conf);
        if (engine != nullptr && videobuf_start(engine) == 0) {
            g_irq.engine = engine;
            poll_del(engine->fd);
            poll_add(engine->fd, MAINLOOP_DIR_IN, "bench_irq", timed_irq, nullptr);

            // Record: the first interrupt only tells where the writer is.
            wire::videobuf_record_params rec;
            rec.buffer = 0;
            videobuf_record_start(engine, &rec);
            device.produce(1);
            videobuf_irq_handler(engine->fd, engine);
            const uint64_t base = device.frames_produced();
            for (unsigned done = 0; done < s.frames; done += 8) {
                device.produce(std::min(4u, (s.frames - done) / 2));
                videobuf_irq_handler(engine->fd, engine);
                run_until(30, [&] { return ring_settled(engine->wr_ring); });
            }
            videobuf_record_stop(engine);
            run_until(30, [&] { return ring_settled(engine->wr_ring); });

            // Throughput at speed 10, looping over the whole buffer.
            wire::videobuf_play_params play;
            play.flags = wire::play_flags::make(wire::play_flags::MODE_PLAYING, 10);
            play.buffer = 0;
            play.frame = 0;
            if (file_nframes(engine->files->file) == static_cast<long>(s.frames) &&
                videobuf_play_start(engine, &play, nullptr) == 0) {
                const size_t n = engine->rd_ring.size();
                auto next_filled = [&] {
                    const uint32_t at = device.reg(VB_BLOCK_SLOMO + 0x344);
                    const uint64_t start = engine->channels[3].dma_addr & 0xFFFFFFFFu;
                    const size_t h = at >= start && (at - start) / aligned < n ? (at - start) / aligned : n - 1;
                    return engine->rd_ring[(h + 1) % n] != nullptr;
                };
                run_until(30, [&] { return ring_settled(engine->rd_ring); });
                uint64_t expected = base;
                const double t0 = now_s();
                for (unsigned i = 0; i < s.shown; ++i) {
                    if (!run_until(30, next_filled))
                        break;
                    sim::ShownFrame f = device.step_reader();
                    videobuf_irq_handler(engine->fd, engine);
                    if (f.output != sim::VideobufOutput::Playback)
                        continue;
                    if (shown > 0 && f.counter != expected)
                        ++out_of_order;
                    // Looping, mark-out itself is not shown: the frame before
                    // it is followed by mark-in.
                    expected = f.counter + 2 == base + s.frames ? base : f.counter + 1;
                    ++shown;
                }
                engine_fps = static_cast<double>(shown) / (now_s() - t0);

                // Paced at the playback rate.
                run_until(30, [&] { return ring_settled(engine->rd_ring); });
                truncate(log.c_str(), 0);
                g_irq.seconds.clear();
                Pacer pacer{&device, 1000u / conf.playback_fps, now_s() + s.paced_s};
                timer_add(pacer.period_ms, "bench_reader", pace_tick, &pacer);
                while (now_s() < pacer.until)
                    mainloop_run();
                paced_steps = pacer.steps;
                underruns = count_lines(log, "underrun");
                status = shown == s.shown && out_of_order == 0 ? 0 : 1;
                why = status == 0 ? "" : "frames lost or out of order";
            } else {
                why = "recording or play start failed";
            }
            videobuf_destroy(engine);
        }

        // Baseline: raw reads of the same frames, one frame each, at their
        // places in the stripe layout.
        Raw raw;
        std::vector<void*> memory(kRawAioDepth);
        for (void*& m : memory)
            if (posix_memalign(&m, 4096, aligned) == 0)
                memset(m, 0, aligned);
        for (int d = 0; d < 2; ++d)
            raw.fd[d] = open((d ? disks.sdb : disks.sda).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (raw.fd[0] >= 0 && raw.fd[1] >= 0 && io_setup(kRawAioDepth, &raw.ctx) == 0) {
            const double took = raw_run(raw, false, s.shown, aligned, writesize, aligned * s.frames, memory);
            raw_fps = s.shown / took;
            io_destroy(raw.ctx);
        }
        for (int d : raw.fd)
            if (d >= 0)
                close(d);
        for (void* m : memory)
            free(m);
        mainloop_destroy();
    } else {
        fprintf(stderr, "device: %s\n", error.c_str());
    }
    device.stop();
    sim::remove_disk_images(disks);
    remove_videobuf_root(root);
    if (status != 0) {
        fprintf(stderr, "benchmark failed: %s (%llu shown, %llu out of order)\n", why,
                static_cast<unsigned long long>(shown), static_cast<unsigned long long>(out_of_order));
        return status;
    }

    std::vector<double> irq = g_irq.seconds;
    std::sort(irq.begin(), irq.end());
    const double irq_median = irq.empty() ? 0 : irq[irq.size() / 2];
    const double irq_max = irq.empty() ? 0 : irq.back();
    const double period = 1.0 / conf.playback_fps;
    printf("videobuf playback at speed 10, frame %u B (%llu aligned), %llu read descriptors, %u frames recorded:\n",
           s.framesize, static_cast<unsigned long long>(aligned), static_cast<unsigned long long>(layout.rd_descs),
           s.frames);
    printf("  as fast as reads land: %.1f frames/s shown; raw libaio %.1f frames/s; ratio %.2f\n", engine_fps,
           raw_fps, raw_fps > 0 ? engine_fps / raw_fps : 0);
    printf("  paced at %u fps for %.1f s: %llu steps, %u read underruns\n", conf.playback_fps, s.paced_s,
           static_cast<unsigned long long>(paced_steps), underruns);
    printf("  reader interrupt: median %.1f us, max %.1f us over %zu; %.4f of the frame period\n", irq_median * 1e6,
           irq_max * 1e6, irq.size(), irq_median / period);
    return 0;
}
