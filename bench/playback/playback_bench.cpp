// Playback: a buffer recorded from the simulated device's frame source is
// played at speed 10 through the videobuf engine, the file engine and the
// device's slow-motion reader.
// - Throughput, interleaved rounds (the order turned round every round):
//   * engine: the reader steps as soon as the descriptor after the one it
//     shows has been filled (the engine's read back), a fixed number of
//     steps; every frame shown must be the next one of the buffer;
//   * reads + reader (the fair baseline): the same frames read with raw
//     libaio into the same read descriptors of the reserved memory, one
//     frame each at its stripe place and the engine's I/O priority, as many
//     in flight as the engine keeps (up to three more per step), the reader
//     stepped the same way;
//   * libaio only: the same reads without the reader, all descriptors but
//     one in flight, the disks' limit.
//   A round's rate leaves out the ring's first fill and last drain.
//   Reported: frames per second, median with the lowest and highest round,
//   the time from a step to its reads handed on (the engine: interrupt
//   delivery and handler, up to the file engine's queue; the baseline: its
//   io_submit calls), and the engine's round-by-round ratios to both
//   baselines as median (lowest..highest).
// - Paced at the playback rate: read underruns (none expected) and the time
//   the engine's reader interrupt takes, as a share of the frame period.
//
//   playback_bench [--smoke]
#include "disk_images.h"
#include "file_engine.h"
#include "mainloop.h"
#include "rounds.h"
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
#include <libaio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Setup {
    uint32_t framesize;  // the frame's own bytes
    uint64_t reserved;   // device memory
    unsigned frames;     // frames recorded (even)
    unsigned shown;      // frames shown per round
    double paced_s;      // length of the paced run
    int rounds;          // of each: engine, reads + reader, libaio only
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
    timer_rearm(id, 20);
}

// Runs the mainloop until `done` or the time is up; whether `done` held.
// Read completions and reader interrupts end a pass, so `done` is looked at
// as soon as something happened.
bool run_until(double seconds, std::function<bool()> done)
{
    Wait w{now_s() + seconds, std::move(done)};
    if (w.done && w.done())
        return true;
    uint64_t timer = timer_add(20, "bench_wait", wait_tick, &w);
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
    uint64_t taken = 0;
};
IrqTimes g_irq;

void timed_irq(int fd, void*)
{
    double start = now_s();
    videobuf_irq_handler(fd, g_irq.engine);
    g_irq.seconds.push_back(now_s() - start);
    ++g_irq.taken;
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

videobuf_complete_fn g_rd_complete = nullptr;

void wake_on_complete(videobuf_buffer* buf, int error)
{
    g_rd_complete(buf, error);
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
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

// Steps (or reads) left out of a round's rate at its start and end: the
// ring's first fill and last drain.
unsigned edge_of(size_t ring, unsigned count)
{
    return static_cast<unsigned>(std::min<size_t>(ring, count / 4));
}

struct Round {
    bool ok = false;
    double seconds = 0;  // per frame, steady part
    double react = 0;  // seconds from the steps to their reads handed on
    std::string why;
};

// `shown` steps of the engine's playback of buffer 0 from its start.
Round engine_round(videobuf_engine* engine, sim::VideobufDevice& device, uint64_t base, unsigned frames,
                   unsigned shown)
{
    Round r;
    wire::videobuf_play_params play;
    play.flags = wire::play_flags::make(wire::play_flags::MODE_PLAYING, 10);
    play.buffer = 0;
    play.frame = 0;
    if (videobuf_play_start(engine, &play, nullptr) != 0) {
        r.why = "play start failed";
        return r;
    }
    const size_t n = engine->rd_ring.size();
    const uint64_t aligned = engine->framesize;
    auto next_filled = [&] {
        const uint32_t at = device.reg(VB_BLOCK_SLOMO + 0x344);
        const uint64_t start = engine->channels[3].dma_addr & 0xFFFFFFFFu;
        const size_t h = at >= start && (at - start) / aligned < n ? (at - start) / aligned : n - 1;
        return engine->rd_ring[(h + 1) % n] != nullptr;
    };
    run_until(30, [&] { return ring_settled(engine->rd_ring); });
    uint64_t expected = base, count = 0, out_of_order = 0;
    const unsigned edge = edge_of(n, shown);
    double t0 = now_s(), t1 = t0;
    for (unsigned i = 0; i < shown; ++i) {
        if (i == edge)
            t0 = now_s();
        if (i == shown - edge)
            t1 = now_s();
        if (!run_until(30, next_filled))
            break;
        const uint64_t taken = g_irq.taken;
        sim::ShownFrame f = device.step_reader();
        const double stepped = now_s();
        run_until(30, [&] { return g_irq.taken != taken; });
        r.react += now_s() - stepped;
        if (f.output != sim::VideobufOutput::Playback)
            continue;
        if (count > 0 && f.counter != expected)
            ++out_of_order;
        // Looping, mark-out itself is not shown: the frame before it is
        // followed by mark-in.
        expected = f.counter + 2 == base + frames ? base : f.counter + 1;
        ++count;
    }
    r.seconds = (t1 - t0) / (shown - 2 * edge);
    wire::videobuf_play_params live;
    live.flags = wire::play_flags::make(wire::play_flags::MODE_LIVE, wire::play_flags::kSpeedNormal);
    live.buffer = 1;
    videobuf_play_stop(engine, &live);
    run_until(30, [&] { return ring_settled(engine->rd_ring); });
    if (count != shown || out_of_order != 0)
        r.why = std::to_string(count) + " frames shown of " + std::to_string(shown) + ", " +
                std::to_string(out_of_order) + " out of order";
    else
        r.ok = true;
    return r;
}

// libaio's header lacks the flag that carries a request's I/O priority.
constexpr unsigned kIocbFlagIoprio = 1u << 1;
constexpr short kPrioRealtime7 = 0x2007;
constexpr short kPrioBestEffort7 = 0x4007;

struct RawDisks {
    int fd[2] = {-1, -1};
    io_context_t ctx = nullptr;
    short read_prio = kPrioRealtime7;
};

// The same frames read with raw libaio into the engine's read descriptors:
// frame k of the buffer at its stripe place, one frame per descriptor, in
// descriptor order. With a device, `count` steps of its reader, each as
// soon as the descriptor after the shown one is filled, then up to three
// reads of released descriptors as the engine does; without, `count` reads
// with all descriptors but one in flight.
Round raw_round(RawDisks& raw, videobuf_engine* engine, sim::VideobufDevice* device, uint64_t base, unsigned frames,
                unsigned count)
{
    Round r;
    const int n = static_cast<int>(engine->rd_desc.size());
    const uint64_t aligned = engine->framesize;
    const uint64_t chunk = engine->layout.wr_frames * aligned;
    std::vector<iocb> cbs(static_cast<size_t>(n));
    std::vector<io_event> events(static_cast<size_t>(n));
    std::vector<char> busy(static_cast<size_t>(n), 0);
    uint64_t next_frame = 0;
    int inflight = 0;
    auto read_into = [&](int d) {
        const uint64_t offset = (next_frame++ % frames) * aligned;
        const uint64_t k = offset / chunk;
        iocb* cb = &cbs[static_cast<size_t>(d)];
        io_prep_pread(cb, raw.fd[k % 2], engine->rd_desc[static_cast<size_t>(d)].data, aligned,
                      static_cast<long long>((k / 2) * chunk + offset % chunk));
        cb->data = reinterpret_cast<void*>(static_cast<uintptr_t>(d));
        // The engine's read priority: real-time, else best effort.
        cb->u.c.flags |= kIocbFlagIoprio;
        cb->aio_reqprio = raw.read_prio;
        int rc = io_submit(raw.ctx, 1, &cb);
        if (rc == -EPERM && raw.read_prio == kPrioRealtime7) {
            raw.read_prio = cb->aio_reqprio = kPrioBestEffort7;
            rc = io_submit(raw.ctx, 1, &cb);
        }
        if (rc != 1)
            return false;
        busy[static_cast<size_t>(d)] = 1;
        ++inflight;
        return true;
    };
    auto reap = [&] {
        const int got = io_getevents(raw.ctx, 1, n, events.data(), nullptr);
        if (got < 0 && got != -EINTR)
            return false;
        for (int i = 0; i < got; ++i) {
            if (events[static_cast<size_t>(i)].res != aligned)
                return false;
            busy[reinterpret_cast<uintptr_t>(events[static_cast<size_t>(i)].data)] = 0;
            --inflight;
        }
        return true;
    };
    bool ok = true;
    uint64_t out_of_order = 0;
    const unsigned edge = edge_of(static_cast<size_t>(n), count);
    double t0 = now_s(), t1 = t0;
    if (device == nullptr) {
        uint64_t submitted = 0, done = 0;
        int last = n - 1;
        while (ok && done < count) {
            while (ok && submitted < count && inflight < n - 1 && !busy[static_cast<size_t>((last + 1) % n)]) {
                last = (last + 1) % n;
                ok = read_into(last);
                ++submitted;
            }
            const int before = inflight;
            ok = ok && reap();
            const uint64_t was = done;
            done += static_cast<uint64_t>(before - inflight);
            if (was < edge && done >= edge)
                t0 = now_s();
            if (was < count - edge && done >= count - edge)
                t1 = now_s();
        }
    } else {
        // As the engine starts: three reads, the reader pointed at the first.
        for (int d = 0; d < 3 && ok; ++d)
            ok = read_into(d);
        int last = 2;
        while (ok && inflight > 0)
            ok = reap();
        const uint32_t start = static_cast<uint32_t>(engine->channels[3].dma_addr);
        device->set_reg(VB_BLOCK_SLOMO + 0x340, start);
        device->set_reg(VB_BLOCK_SLOMO + 0x314, 0);
        device->set_reg(VB_BLOCK_SLOMO + 0x310, 0);
        device->set_reg(VB_BLOCK_SYSCTRL + 0x004, 0);
        int h = -1;
        for (unsigned i = 0; i < count && ok; ++i) {
            if (i == edge)
                t0 = now_s();
            if (i == count - edge)
                t1 = now_s();
            while (ok && busy[static_cast<size_t>((h + 1) % n)])
                ok = reap();
            sim::ShownFrame f = device->step_reader();
            h = static_cast<int>(f.descriptor);
            if (!f.moved || f.output != sim::VideobufOutput::Playback || f.counter != base + i % frames)
                ++out_of_order;
            const int released = h <= 0 ? n - 1 : h - 1;
            const double stepped = now_s();
            for (int k = 0; k < 3 && ok && last != released; ++k) {
                last = (last + 1) % n;
                ok = read_into(last);
            }
            r.react += now_s() - stepped;
        }
    }
    r.seconds = (t1 - t0) / (count - 2 * edge);
    while (ok && inflight > 0)
        ok = reap();
    if (device != nullptr) {
        device->set_reg(VB_BLOCK_SLOMO + 0x310, 1);
        device->set_reg(VB_BLOCK_SYSCTRL + 0x004, 1);
    }
    if (!ok)
        r.why = "raw read failed";
    else if (out_of_order != 0)
        r.why = std::to_string(out_of_order) + " frames out of order";
    else
        r.ok = true;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    // 4147200 bytes (a 1080p 4:2:2 10-bit frame), 4149248 with the gap.
    Setup s{4147200, 256ull << 20, 120, 240, 4.0, 9};
    if (smoke)
        s = {65408, 16ull << 20, 60, 120, 0.5, 2};

    const std::string root = make_videobuf_root("/tmp/pbbenchXXXXXX");
    if (root.empty())
        return 1;
    const std::string log = root + "/bench.log";

    const wire::vbuf_config conf = bench_vbuf_config(s.framesize);
    const uint64_t aligned = (s.framesize + 4095) / 4096 * 4096;
    videobuf_memlayout layout;
    if (calcmem(s.reserved, aligned, conf.record_fps, conf.playback_fps, &layout) != 0)
        return 1;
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
    std::vector<double> eng_fps, fair_fps, raw_fps, eng_react, fair_react;
    unsigned underruns = 0;
    uint64_t paced_steps = 0;
    std::vector<double> irq;
    std::string why = "set-up failed";
    RawDisks raw;
    for (int d = 0; d < 2; ++d)
        raw.fd[d] = open((d ? disks.sdb : disks.sda).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (raw.fd[0] < 0 || raw.fd[1] < 0 || io_setup(static_cast<int>(layout.rd_descs), &raw.ctx) != 0) {
        fprintf(stderr, "raw disks: %s\n", strerror(errno));
    } else if (device.start(&error) == 0 && mainloop_init() == 0) {
        videobuf_engine* engine = videobuf_init(VIDEOBUF_DEVICE, &conf);
        if (engine != nullptr && videobuf_start(engine) == 0) {
            g_irq.engine = engine;
            poll_del(engine->fd);
            poll_add(engine->fd, MAINLOOP_DIR_IN, "bench_irq", timed_irq, nullptr);
            for (videobuf_buffer& b : engine->rd_desc) {
                g_rd_complete = b.complete;
                b.complete = wake_on_complete;
            }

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
            why = file_nframes(engine->files->file) == static_cast<long>(s.frames) ? "" : "recording failed";

            // Interleaved rounds, the order turned round every round.
            for (int k = 0; k < s.rounds && why.empty(); ++k) {
                for (int j = 0; j < 3 && why.empty(); ++j) {
                    const int which = k % 2 == 0 ? j : 2 - j;
                    Round r = which == 0 ? engine_round(engine, device, base, s.frames, s.shown)
                                         : raw_round(raw, engine, which == 1 ? &device : nullptr, base, s.frames,
                                                     s.shown);
                    if (!r.ok) {
                        why = std::string(which == 0 ? "engine" : which == 1 ? "reads + reader" : "libaio only") +
                              ": " + r.why;
                        break;
                    }
                    (which == 0 ? eng_fps : which == 1 ? fair_fps : raw_fps).push_back(r.seconds > 0 ? 1 / r.seconds : 0);
                    if (which < 2)
                        (which == 0 ? eng_react : fair_react).push_back(r.react / s.shown);
                }
            }

            // Paced at the playback rate.
            wire::videobuf_play_params play;
            play.flags = wire::play_flags::make(wire::play_flags::MODE_PLAYING, 10);
            play.buffer = 0;
            play.frame = 0;
            if (why.empty() && videobuf_play_start(engine, &play, nullptr) == 0) {
                run_until(30, [&] { return ring_settled(engine->rd_ring); });
                truncate(log.c_str(), 0);
                g_irq.seconds.clear();
                Pacer pacer{&device, 1000u / conf.playback_fps, now_s() + s.paced_s};
                timer_add(pacer.period_ms, "bench_reader", pace_tick, &pacer);
                while (now_s() < pacer.until)
                    mainloop_run();
                paced_steps = pacer.steps;
                underruns = count_lines(log, "underrun");
                irq = g_irq.seconds;
                status = 0;
            } else if (why.empty()) {
                why = "play start failed";
            }
            videobuf_destroy(engine);
        }
        mainloop_destroy();
    } else {
        fprintf(stderr, "device: %s\n", error.c_str());
    }
    if (raw.ctx != nullptr)
        io_destroy(raw.ctx);
    for (int d : raw.fd)
        if (d >= 0)
            close(d);
    device.stop();
    sim::remove_disk_images(disks);
    remove_videobuf_root(root);
    if (status != 0) {
        fprintf(stderr, "benchmark failed: %s\n", why.c_str());
        return status;
    }

    std::sort(irq.begin(), irq.end());
    const double irq_median = irq.empty() ? 0 : irq[irq.size() / 2];
    const double irq_max = irq.empty() ? 0 : irq.back();
    const double period = 1.0 / conf.playback_fps;
    printf("videobuf playback at speed 10, frame %u B (%llu aligned), %llu read descriptors, %u frames recorded:\n",
           s.framesize, static_cast<unsigned long long>(aligned), static_cast<unsigned long long>(layout.rd_descs),
           s.frames);
    printf("  %d interleaved rounds of %u frames, each shown as soon as it has landed:\n", s.rounds, s.shown);
    const char* names[3] = {"engine", "reads + reader", "libaio only"};
    const std::vector<double>* rates[3] = {&eng_fps, &fair_fps, &raw_fps};
    for (int j = 0; j < 3; ++j) {
        const bench::Spread b = bench::spread_of(*rates[j]);
        printf("    %-15s %7.1f frames/s (%.1f..%.1f)\n", names[j], b.median, b.low, b.high);
    }
    printf("  from a step to its reads handed on, median: engine (interrupt and handler) %.0f us, reads + reader "
           "(io_submit) %.0f us\n",
           bench::spread_of(eng_react).median * 1e6, bench::spread_of(fair_react).median * 1e6);
    const bench::Spread fair = bench::spread_of(bench::ratios(eng_fps, fair_fps));
    const bench::Spread disk = bench::spread_of(bench::ratios(eng_fps, raw_fps));
    printf("  ratio to reads + reader: median %.3f (%.3f..%.3f); to libaio only: median %.3f (%.3f..%.3f)\n",
           fair.median, fair.low, fair.high, disk.median, disk.low, disk.high);
    printf("  paced at %u fps for %.1f s: %llu steps, %u read underruns\n", conf.playback_fps, s.paced_s,
           static_cast<unsigned long long>(paced_steps), underruns);
    printf("  reader interrupt: median %.1f us, max %.1f us over %zu; %.4f of the frame period\n", irq_median * 1e6,
           irq_max * 1e6, irq.size(), irq_median / period);
    return 0;
}
