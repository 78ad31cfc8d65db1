// Sustained recording: the simulated device's frame source writes frames at
// a rate, the videobuf engine hands every completed descriptor to the file
// engine, and the frames land on two disk images. Searches the highest rate
// at which nothing is lost (no underrun, no wrap, every frame produced after
// the start position found on disk, consecutive and byte for byte) and
// reports it as frames/s and bytes/s, with the bytes/s as a ratio to raw
// libaio writes of the same size on the same images in the same run. Also
// reports videobuf_init time and the time one interrupt takes the engine,
// as a share of the time between interrupts at the highest rate.
//
// Frame and write size as the file engine benchmark (4 MiB frames, two per
// write). Memory: the device's reserved memory (256 MiB, the write ring of
// it touched); disk: at most one trial's frames.
//
//   videobuf_bench [--smoke]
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
#include <functional>
#include <fcntl.h>
#include <string>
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

} // namespace

int main(int argc, char** argv)
{
    bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    // 4147200 bytes (a 1080p 4:2:2 10-bit frame), 4149248 with the gap.
    Setup s{4147200, 256ull << 20, 1.5, 25, 3200, 3};
    if (smoke)
        s = {65408, 16ull << 20, 0.3, 50, 100, 0};

    const std::string root = make_videobuf_root("/tmp/vbbenchXXXXXX");
    if (root.empty())
        return 1;
    const std::string log = root + "/bench.log";

    const wire::vbuf_config conf = bench_vbuf_config(s.framesize);
    const uint64_t aligned = (s.framesize + 4095) / 4096 * 4096;
    videobuf_memlayout layout;
    if (calcmem(s.reserved, aligned, conf.record_fps, conf.playback_fps, &layout) != 0)
        return 1;
    // The buffer's ring, and room for the baseline's writes.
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
    std::vector<Trial> trials;
    double init_s = 0;
    double best_rate = 0;
    Trial best;
    double raw_bps = 0;
    if (device.start(&error) == 0 && mainloop_init() == 0) {
        device.set_frame_rate(1e-9);
        double t0 = now_s();
        videobuf_engine* engine = videobuf_init(VIDEOBUF_DEVICE, &conf);
        init_s = now_s() - t0;
        if (engine != nullptr && videobuf_start(engine) == 0) {
            g_irq.engine = engine;
            poll_del(engine->fd);
            poll_add(engine->fd, MAINLOOP_DIR_IN, "bench_irq", timed_irq, nullptr);

            // Doubling until something is lost, then bisection.
            double good = 0, bad = 0;
            for (double rate = s.first_rate; rate <= s.max_rate; rate *= 2) {
                g_irq.seconds.clear();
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
                g_irq.seconds.clear();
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
            status = good > 0 ? 0 : 1;
            videobuf_destroy(engine);
        }

        // Baseline: raw writes of the same size on the same images.
        Raw raw;
        std::vector<void*> memory(kRawAioDepth);
        for (void*& m : memory)
            if (posix_memalign(&m, 4096, writesize) == 0)
                memset(m, 0x5a, writesize);
        for (int d = 0; d < 2; ++d)
            raw.fd[d] = open((d ? disks.sdb : disks.sda).c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
        const uint64_t count = smoke ? 16 : 64;
        if (raw.fd[0] >= 0 && raw.fd[1] >= 0 && io_setup(kRawAioDepth, &raw.ctx) == 0) {
            double took = raw_run(raw, true, count, writesize, writesize, aligned * conf.record_frames, memory);
            raw_bps = static_cast<double>(count * writesize) / took;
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
        fprintf(stderr, "benchmark failed: no lossless rate\n");
        return status;
    }

    std::vector<double> irq = g_irq.seconds;
    std::sort(irq.begin(), irq.end());
    const double irq_median = irq.empty() ? 0 : irq[irq.size() / 2];
    const double irq_max = irq.empty() ? 0 : irq.back();
    const double period = layout.wr_frames / best.fps;
    const double bps = best.fps * static_cast<double>(aligned);
    printf("videobuf recording, frame %u B (%llu aligned), write %llu B, ring %llu x %llu frames:\n", s.framesize,
           static_cast<unsigned long long>(aligned), static_cast<unsigned long long>(writesize),
           static_cast<unsigned long long>(layout.wr_descs), static_cast<unsigned long long>(layout.wr_frames));
    printf("  highest lossless rate: %.1f fps asked, %.1f fps made, %.1f MB/s; raw libaio %.1f MB/s; ratio %.2f\n",
           best_rate, best.fps, bps / (1 << 20), raw_bps / (1 << 20), raw_bps > 0 ? bps / raw_bps : 0);
    printf("  videobuf_init: %.1f ms\n", init_s * 1000);
    printf("  interrupt handler: median %.1f us, max %.1f us over %zu; %.4f of the time between interrupts\n",
           irq_median * 1e6, irq_max * 1e6, irq.size(), period > 0 ? irq_median / period : 0);
    return 0;
}
