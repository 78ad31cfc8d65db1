// Recording through the videobuf engine: the simulated device's frame
// source fills the slow-motion writer ring, the engine hands every completed
// descriptor to the file engine, and the frames land on two disk images.
//
// - Highest lossless rate: the source paced at a rate, doubled until
//   something is lost (an underrun, a wrap, a frame missing or damaged on
//   disk), then bisected. Coarse and short, so it is reported as found and
//   not as a ratio; it is also the check that fails the run on a lost frame.
// - Throughput, interleaved rounds (the order turned round every round):
//   * engine: the source, on a thread of its own as the hardware runs
//     beside the CPU, fills the next descriptor as soon as the engine has
//     its write back (closed loop, nothing lost by construction), a fixed
//     number of descriptors; every frame must reach the disk;
//   * source + libaio (the fair baseline): the same source thread into the
//     same reserved memory, submitting each descriptor's write with raw
//     libaio once filled, at the same size, stripe place and ring depth;
//   * libaio only: the same writes without the source, the disks' limit;
//   * engine + marks: the engine round with a mark set on the recording
//     buffer after every few descriptors, as an operator marks while
//     recording; each rewrites the buffer's metadata file.
//   Reported: each one's median bytes/s with the lowest and highest round,
//   the process's CPU time per write, and the engine's round-by-round ratios
//   to both baselines as median (lowest..highest), and those of the engine
//   with marks to the engine without.
// Also videobuf_init time and the time one interrupt takes the engine, as a
// share of the time between interrupts at the highest lossless rate.
//
// Frame and write size as the file engine benchmark (4 MiB frames, two per
// write). Memory: the device's reserved memory (256 MiB, the write ring of
// it touched); disk: at most one trial's frames.
//
//   videobuf_bench [--smoke]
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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <fcntl.h>
#include <libaio.h>
#include <mutex>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Setup {
    uint32_t framesize;   // the frame's own bytes
    uint64_t reserved;    // device memory
    double trial_s;       // recording time per rate
    double first_rate;    // frames per second
    double max_rate;
    int bisections;
    int rounds;            // of each: engine, source + libaio, libaio only
    uint64_t round_descs;  // descriptors written per round
};

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Interrupt handler time, measured around the engine's own handler.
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

void run_for(double seconds, std::function<bool()> done = nullptr)
{
    Wait w{now_s() + seconds, std::move(done)};
    uint64_t timer = timer_add(1, "bench_wait", wait_tick, &w);
    while (now_s() < w.until && !(w.done && w.done()))
        mainloop_run();
    timer_del(timer);
}

bool log_has(const std::string& path, const char* text)
{
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr)
        found = strstr(line, text) != nullptr;
    fclose(f);
    return found;
}

struct Trial {
    bool lossless = false;
    double fps = 0;        // frames the source made per second
    uint64_t frames = 0;   // frames recorded
    std::string why;
};

// Frames recorded in buffer 0, read at the stripe layout and checked.
bool check_disk(const sim::DiskImages& disks, uint64_t frames, uint64_t framesize, uint64_t aligned,
                uint64_t writesize, uint64_t expected_last, std::string& why)
{
    int fd[2] = {open(disks.sda.c_str(), O_RDONLY | O_CLOEXEC), open(disks.sdb.c_str(), O_RDONLY | O_CLOEXEC)};
    std::vector<uint8_t> chunk(writesize);
    uint64_t first = 0;
    bool ok = fd[0] >= 0 && fd[1] >= 0;
    for (uint64_t k = 0; ok && k * writesize < frames * aligned; ++k) {
        if (pread(fd[k & 1], chunk.data(), writesize, static_cast<off_t>((k / 2) * writesize)) !=
            static_cast<ssize_t>(writesize)) {
            why = "short read of the images";
            ok = false;
            break;
        }
        for (uint64_t f = 0; f < writesize / aligned && k * (writesize / aligned) + f < frames; ++f) {
            uint64_t index = k * (writesize / aligned) + f;
            uint64_t counter = 0;
            if (!sim::VideobufDevice::verify_frame(chunk.data() + f * aligned, framesize, aligned, &counter, nullptr,
                                                   &why)) {
                ok = false;
                break;
            }
            if (index == 0)
                first = counter;
            if (counter != first + index) {
                why = "frame " + std::to_string(index) + " is " + std::to_string(counter) + ", not " +
                      std::to_string(first + index);
                ok = false;
                break;
            }
        }
    }
    if (ok && first + frames != expected_last + 1) {
        why = "frames " + std::to_string(first) + ".." + std::to_string(first + frames - 1) + " on disk, the source made " +
              std::to_string(expected_last + 1);
        ok = false;
    }
    for (int d : fd)
        if (d >= 0)
            close(d);
    return ok;
}

Trial record_at(videobuf_engine* engine, sim::VideobufDevice& device, const sim::DiskImages& disks,
                const std::string& log, double rate, double seconds)
{
    Trial t;
    truncate(log.c_str(), 0);
    wire::videobuf_record_params params;
    params.buffer = 0;
    videobuf_file_reset(engine, 0);
    if (videobuf_record_start(engine, &params) != 0) {
        t.why = "record start refused";
        return t;
    }
    // The buffer's ring holds record_frames: a trial stays below, so the
    // recording starts at the ring's start and nothing is overwritten.
    seconds = std::min(seconds, 0.9 * engine->conf.record_frames / rate);
    const uint64_t before = device.frames_produced();
    const double start = now_s();
    device.set_frame_rate(rate);
    run_for(seconds);
    device.set_frame_rate(1e-9);  // the source pauses
    const double took = now_s() - start;
    // Interrupts still pending are taken, then the recording stops.
    run_for(0.2);
    const uint64_t produced = device.frames_produced();
    t.fps = static_cast<double>(produced - before) / took;
    wire::videobuf_record_state state;
    videobuf_record_getstate(engine, &state);
    videobuf_record_stop(engine);
    run_for(30, [&] {
        for (videobuf_buffer* slot : engine->wr_ring)
            if (slot == nullptr)
                return false;
        return true;
    });
    t.frames = static_cast<uint64_t>(file_nframes(engine->files->file));
    if (log_has(log, "underrun") || log_has(log, "wrapped") || log_has(log, "failed")) {
        t.why = "ring fault or failed write";
        return t;
    }
    if (t.frames == 0) {
        t.why = "nothing recorded";
        return t;
    }
    const uint64_t aligned = engine->framesize;
    // The source may have paused inside a descriptor: its last complete one
    // ends the recording.
    const uint64_t factor = engine->layout.wr_frames;
    t.lossless = check_disk(disks, t.frames, engine->conf.framesize, aligned, factor * aligned,
                            produced / factor * factor - 1, t.why);
    return t;
}

// ---- closed-loop rounds ----------------------------------------------------

struct Round {
    bool ok = false;
    double seconds = 0;  // per write
    double cpu = 0;  // the process's CPU seconds, every thread
    std::string why;
};

double cpu_now()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A write's completion ends the mainloop pass, so that the source refills
// the freed descriptor at once.
videobuf_complete_fn g_wr_complete = nullptr;

void wake_on_complete(videobuf_buffer* buf, int error)
{
    g_wr_complete(buf, error);
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

void tick_exit(uint64_t id, void*)
{
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
    timer_rearm(id, 20);
}

bool ring_settled(const std::vector<videobuf_buffer*>& ring)
{
    for (videobuf_buffer* slot : ring)
        if (slot == nullptr)
            return false;
    return true;
}

// The frame source as the hardware runs it, beside the CPU that records:
// a thread of its own fills the writer ring one descriptor at a time, as
// the round asks, and then submits the descriptor's write when given one.
class Source {
public:
    Source(sim::VideobufDevice& device, io_context_t ctx) : device_(device), ctx_(ctx)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Source()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    sim::VideobufDevice& device() { return device_; }
    void fill(iocb* write = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(write);
        }
        wake_.notify_all();
    }
    bool failed() const { return failed_.load(); }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            iocb* write = queue_.front();
            queue_.pop_front();
            lock.unlock();
            device_.produce(1);
            if (write != nullptr && io_submit(ctx_, 1, &write) != 1)
                failed_.store(true);
            lock.lock();
        }
    }

    sim::VideobufDevice& device_;
    io_context_t ctx_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<iocb*> queue_;
    bool quit_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A mark on the recording buffer, as the console's mark commands set them:
// in and out by turns.
void mark_recording(videobuf_engine* engine, uint64_t k)
{
    wire::videobuf_mark_params mark;
    mark.buffer = 1;
    mark.type = k % 2 == 0 ? wire::videobuf_mark_params::kMarkIn : 1;
    mark.position = static_cast<int32_t>(k);
    videobuf_play_mark(engine, &mark);
}

// Marks while recording: one after every this many descriptors.
constexpr int kMarkEvery = 4;

// `n` descriptors recorded by the engine into buffer 0 from its start; with
// `mark_every`, a mark on the buffer after every that many descriptors.
Round engine_round(videobuf_engine* engine, Source& source, const std::string& log, uint64_t n,
                   uint64_t mark_every = 0)
{
    sim::VideobufDevice& device = source.device();
    Round r;
    truncate(log.c_str(), 0);
    videobuf_file_reset(engine, 0);
    wire::videobuf_record_params params;
    params.buffer = 0;
    if (videobuf_record_start(engine, &params) != 0) {
        r.why = "record start refused";
        return r;
    }
    // The first interrupt only tells the engine where the writer is.
    device.produce(1);
    run_for(10, [&] { return engine->last_wr >= 0; });
    file_priv* file = engine->recording_node->file;
    const int descs = static_cast<int>(engine->wr_ring.size());
    const uint64_t frames = n * engine->layout.wr_frames;
    for (videobuf_buffer& b : engine->wr_desc) {
        g_wr_complete = b.complete;
        b.complete = wake_on_complete;
    }
    const uint64_t tick = timer_add(20, "bench_tick", tick_exit, nullptr);
    int made = engine->last_wr;
    uint64_t produced = 0;
    const double cpu0 = cpu_now();
    const double t0 = now_s();
    const double deadline = t0 + 60;
    while (now_s() < deadline) {
        // Made but not yet seen by the engine, and in flight, are not refilled.
        while (produced < n) {
            const int next = (made + 1) % descs;
            const int unseen = (made - engine->last_wr + descs) % descs;
            if (unseen >= descs - 2 || engine->wr_ring[static_cast<size_t>(next)] == nullptr)
                break;
            source.fill();
            made = next;
            ++produced;
            if (mark_every != 0 && produced % mark_every == 0)
                mark_recording(engine, produced);
        }
        // All made, seen and back: a descriptor the engine left out would
        // otherwise be waited for until the deadline.
        if (produced == n && engine->last_wr == made && ring_settled(engine->wr_ring))
            break;
        mainloop_run();
    }
    r.seconds = (now_s() - t0) / static_cast<double>(n);
    r.cpu = cpu_now() - cpu0;
    timer_del(tick);
    videobuf_record_stop(engine);
    run_for(30, [&] { return ring_settled(engine->wr_ring); });
    for (videobuf_buffer& b : engine->wr_desc)
        b.complete = g_wr_complete;
    const uint64_t written = static_cast<uint64_t>(file_nframes(file));
    if (log_has(log, "underrun") || log_has(log, "wrapped") || log_has(log, "failed"))
        r.why = "ring fault or failed write";
    else if (written != frames)
        r.why = std::to_string(written) + " frames recorded of " + std::to_string(frames);
    else
        r.ok = true;
    return r;
}

struct RawDisks {
    int fd[2] = {-1, -1};
    io_context_t ctx = nullptr;
};

// `n` raw libaio writes of the ring's descriptors, at the stripe places the
// file engine gives buffer 0 from its start; a descriptor is written again
// only once its last write is back, at most all but one in flight. With a
// source, it fills each descriptor and submits its write.
Round raw_round(RawDisks& raw, videobuf_engine* engine, Source* source, uint64_t n)
{
    Round r;
    const int descs = static_cast<int>(engine->wr_desc.size());
    const uint64_t writesize = engine->wr_desc[0].size;
    const uint32_t base = static_cast<uint32_t>(engine->channels[1].dma_addr);
    auto source_at = [&] {
        const uint32_t address = source->device().reg(VB_BLOCK_SLOMO + 0x224);
        const uint64_t i = address >= base ? (address - base) / writesize : 0;
        return i < static_cast<uint64_t>(descs) ? static_cast<int>(i) : descs - 1;
    };
    std::vector<iocb> cbs(static_cast<size_t>(descs));
    std::vector<io_event> events(static_cast<size_t>(descs));
    std::vector<char> busy(static_cast<size_t>(descs), 0);
    int last = descs - 1;
    if (source != nullptr) {
        // A descriptor the paced source left half done is finished first.
        source->device().produce(0);
        last = source_at();
    }
    uint64_t submitted = 0, done = 0;
    int inflight = 0;
    const double cpu0 = cpu_now();
    const double t0 = now_s();
    while (done < n) {
        while (submitted < n && inflight < descs - 1) {
            const int next = (last + 1) % descs;
            if (busy[static_cast<size_t>(next)])
                break;
            iocb* cb = &cbs[static_cast<size_t>(next)];
            io_prep_pwrite(cb, raw.fd[submitted % 2], engine->wr_desc[static_cast<size_t>(next)].data, writesize,
                           static_cast<long long>((submitted / 2) * writesize));
            cb->data = reinterpret_cast<void*>(static_cast<uintptr_t>(next));
            // The engine's write priority (libaio's header lacks the flag).
            cb->u.c.flags |= 1u << 1;
            cb->aio_reqprio = 0x4007;
            if (source != nullptr) {
                source->fill(cb);
            } else if (io_submit(raw.ctx, 1, &cb) != 1) {
                r.why = "raw io_submit failed";
                return r;
            }
            busy[static_cast<size_t>(next)] = 1;
            ++inflight;
            ++submitted;
            last = next;
        }
        timespec wait = {1, 0};
        const int got = io_getevents(raw.ctx, 1, descs, events.data(), &wait);
        if ((got < 0 && got != -EINTR) || (source != nullptr && source->failed())) {
            r.why = "raw write failed";
            return r;
        }
        for (int i = 0; i < got; ++i) {
            if (events[static_cast<size_t>(i)].res != writesize) {
                r.why = "raw write failed";
                return r;
            }
            busy[reinterpret_cast<uintptr_t>(events[static_cast<size_t>(i)].data)] = 0;
            --inflight;
            ++done;
        }
    }
    r.seconds = (now_s() - t0) / static_cast<double>(n);
    r.cpu = cpu_now() - cpu0;
    r.ok = true;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    // 4147200 bytes (a 1080p 4:2:2 10-bit frame), 4149248 with the gap.
    Setup s{4147200, 256ull << 20, 1.5, 25, 3200, 3, 11, 100};
    if (smoke)
        s = {65408, 16ull << 20, 0.3, 50, 100, 0, 2, 200};

    const std::string root = make_videobuf_root("/tmp/vbbenchXXXXXX");
    if (root.empty())
        return 1;
    const std::string log = root + "/bench.log";

    const wire::vbuf_config conf = bench_vbuf_config(s.framesize);
    const uint64_t aligned = (s.framesize + 4095) / 4096 * 4096;
    videobuf_memlayout layout;
    if (calcmem(s.reserved, aligned, conf.record_fps, conf.playback_fps, &layout) != 0)
        return 1;
    // The buffer's ring, and room for the requests in flight.
    const uint64_t writesize = layout.wr_frames * aligned;
    const uint64_t ring = aligned * conf.record_frames + writesize * (layout.wr_descs + layout.rd_descs + 2);
    sim::DiskImages disks;
    std::string error;
    if (sim::create_disk_images(root, 2 * ring, 2 * ring, VIDEOBUF_DISK_FALLBACK, &disks, &error) != 0) {
        fprintf(stderr, "disk images: %s\n", error.c_str());
        return 1;
    }

    sim::VideobufOptions options;
    options.reserved_size = s.reserved;
    sim::VideobufDevice device(root + "/dev/dkx_videobuf", options);
    int status = 1;
    const char* why = "set-up failed";
    double init_s = 0;
    double best_rate = 0;
    Trial best;
    std::vector<double> irq;
    // Per round: bytes/s and CPU seconds per write.
    std::vector<double> eng_bps, mark_bps, fair_bps, raw_bps, eng_cpu, mark_cpu, fair_cpu, raw_cpu;
    RawDisks raw;
    for (int d = 0; d < 2; ++d)
        raw.fd[d] = open((d ? disks.sdb : disks.sda).c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
    if (raw.fd[0] < 0 || raw.fd[1] < 0 || io_setup(static_cast<int>(layout.wr_descs), &raw.ctx) != 0) {
        fprintf(stderr, "raw disks: %s\n", strerror(errno));
    } else if (device.start(&error) == 0 && mainloop_init() == 0) {
        device.set_frame_rate(1e-9);
        double t0 = now_s();
        videobuf_engine* engine = videobuf_init(VIDEOBUF_DEVICE, &conf);
        init_s = now_s() - t0;
        if (engine != nullptr && videobuf_start(engine) == 0) {
            g_irq.engine = engine;
            poll_del(engine->fd);
            poll_add(engine->fd, MAINLOOP_DIR_IN, "bench_irq", timed_irq, nullptr);
            // The rounds' places on the images are allocated before any is timed.
            raw_round(raw, engine, nullptr, s.round_descs);

            // Doubling until something is lost, then bisection.
            double good = 0, bad = 0;
            for (double rate = s.first_rate; rate <= s.max_rate; rate *= 2) {
                Trial t = record_at(engine, device, disks, log, rate, s.trial_s);
                fprintf(stderr, "  %7.1f fps asked, %7.1f made: %s%s\n", rate, t.fps, t.lossless ? "lossless" : "lost: ",
                        t.why.c_str());
                if (!t.lossless) {
                    bad = rate;
                    break;
                }
                good = rate;
                best = t;
            }
            for (int i = 0; i < s.bisections && good > 0 && bad > 0; ++i) {
                double rate = (good + bad) / 2;
                Trial t = record_at(engine, device, disks, log, rate, s.trial_s);
                fprintf(stderr, "  %7.1f fps asked, %7.1f made: %s%s\n", rate, t.fps, t.lossless ? "lossless" : "lost: ",
                        t.why.c_str());
                if (t.lossless) {
                    good = rate;
                    best = t;
                } else {
                    bad = rate;
                }
            }
            best_rate = good;
            // Once more at the best rate, for the interrupt times.
            g_irq.seconds.clear();
            if (good > 0)
                record_at(engine, device, disks, log, good, s.trial_s);
            irq = g_irq.seconds;
            why = good > 0 ? nullptr : "no lossless rate";

            // Interleaved rounds, the order turned round every round.
            Source source(device, raw.ctx);
            const char* kinds[4] = {"engine", "engine + marks", "source + libaio", "libaio only"};
            std::vector<double>* kind_bps[4] = {&eng_bps, &mark_bps, &fair_bps, &raw_bps};
            std::vector<double>* kind_cpu[4] = {&eng_cpu, &mark_cpu, &fair_cpu, &raw_cpu};
            for (int k = 0; k < s.rounds && why == nullptr; ++k) {
                for (int j = 0; j < 4 && why == nullptr; ++j) {
                    const int which = k % 2 == 0 ? j : 3 - j;
                    Round r = which == 0   ? engine_round(engine, source, log, s.round_descs)
                              : which == 1 ? engine_round(engine, source, log, s.round_descs, kMarkEvery)
                              : which == 2 ? raw_round(raw, engine, &source, s.round_descs)
                                           : raw_round(raw, engine, nullptr, s.round_descs);
                    if (!r.ok) {
                        fprintf(stderr, "round %d, %s: %s\n", k + 1, kinds[which], r.why.c_str());
                        why = which <= 1 ? "frames lost in a round" : "baseline failed";
                        break;
                    }
                    kind_bps[which]->push_back(r.seconds > 0 ? static_cast<double>(writesize) / r.seconds : 0);
                    kind_cpu[which]->push_back(r.cpu / static_cast<double>(s.round_descs));
                }
            }
            status = why == nullptr ? 0 : 1;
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
        fprintf(stderr, "benchmark failed: %s\n", why);
        return status;
    }

    std::sort(irq.begin(), irq.end());
    const double irq_median = irq.empty() ? 0 : irq[irq.size() / 2];
    const double irq_max = irq.empty() ? 0 : irq.back();
    const double period = layout.wr_frames / best.fps;
    const double bps = best.fps * static_cast<double>(aligned);
    const double mb = 1 << 20;
    printf("videobuf recording, frame %u B (%llu aligned), write %llu B, ring %llu x %llu frames:\n", s.framesize,
           static_cast<unsigned long long>(aligned), static_cast<unsigned long long>(writesize),
           static_cast<unsigned long long>(layout.wr_descs), static_cast<unsigned long long>(layout.wr_frames));
    printf("  highest lossless rate, paced source: %.1f fps asked, %.1f fps made, %.1f MB/s\n", best_rate, best.fps,
           bps / mb);
    printf("  %d interleaved rounds of %llu writes, the source as far ahead as the ring allows:\n", s.rounds,
           static_cast<unsigned long long>(s.round_descs));
    const char* names[4] = {"engine", "engine + marks", "source + libaio", "libaio only"};
    const std::vector<double>* rates[4] = {&eng_bps, &mark_bps, &fair_bps, &raw_bps};
    const std::vector<double>* cpus[4] = {&eng_cpu, &mark_cpu, &fair_cpu, &raw_cpu};
    for (int j = 0; j < 4; ++j) {
        const bench::Spread b = bench::spread_of(*rates[j]);
        printf("    %-16s %7.1f MB/s (%.1f..%.1f), CPU %.0f us per write\n", names[j], b.median / mb, b.low / mb,
               b.high / mb, bench::spread_of(*cpus[j]).median * 1e6);
    }
    const bench::Spread fair = bench::spread_of(bench::ratios(eng_bps, fair_bps));
    const bench::Spread disk = bench::spread_of(bench::ratios(eng_bps, raw_bps));
    printf("  ratio to source + libaio: median %.3f (%.3f..%.3f); to libaio only: median %.3f (%.3f..%.3f)\n",
           fair.median, fair.low, fair.high, disk.median, disk.low, disk.high);
    const bench::Spread marks = bench::spread_of(bench::ratios(mark_bps, eng_bps));
    const bench::Spread marks_fair = bench::spread_of(bench::ratios(mark_bps, fair_bps));
    printf("  engine + marks (one every %d writes, every frame on disk): ratio to engine: median %.3f (%.3f..%.3f); "
           "to source + libaio: median %.3f (%.3f..%.3f)\n",
           kMarkEvery, marks.median, marks.low, marks.high, marks_fair.median, marks_fair.low, marks_fair.high);
    printf("  videobuf_init: %.1f ms\n", init_s * 1000);
    printf("  interrupt handler: median %.1f us, max %.1f us over %zu; %.4f of the time between interrupts\n",
           irq_median * 1e6, irq_max * 1e6, irq.size(), period > 0 ? irq_median / period : 0);
    return 0;
}
