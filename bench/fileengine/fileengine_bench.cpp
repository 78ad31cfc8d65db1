// Recording and playback throughput of the file engine as a ratio against
// raw libaio on the same two preallocated image files: same open flags
// (O_DIRECT | O_DSYNC), same block size (the write size; one frame for
// playback), queue depth 5 (the engine's five workers), same disk
// alternation and offsets. Runs are interleaved and the medians reported,
// because the disk here stalls for seconds now and then. Disk use is one
// ring; the images are removed at exit.
//
//   fileengine_bench [--smoke] [--runs N]
#include "disk_images.h"
#include "raw_aio.h"
#include "file_engine.h"
#include "mainloop.h"
#include "utilities.h"
#include "vqe_common/logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <libaio.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDepth = kRawAioDepth;

struct Geometry {
    uint64_t framesize;
    uint64_t writesize;
    uint64_t nframes;
    uint64_t nbufs;
    uint64_t writes; // per write run: chunks written
    uint64_t reads;  // per read run: frames read
};

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double mbps(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// ---- the engine --------------------------------------------------------------

struct EngineRun {
    file_priv* priv = nullptr;
    std::vector<videobuf_buffer> bufs;
    std::vector<size_t> idle;
    int wake = -1; // ticked by completions, watched by the mainloop
    uint64_t to_queue = 0;
    uint64_t outstanding = 0;
    uint64_t next_frame = 0;
    uint64_t frames_kept = 0;
    bool reading = false;
    int errors = 0;
};

EngineRun* g_run = nullptr;

void on_complete(videobuf_buffer* buf, int error)
{
    // Runs inside the engine with its mutex held: only note it.
    g_run->idle.push_back(buf->index);
    --g_run->outstanding;
    if (error)
        ++g_run->errors;
    uint64_t one = 1;
    if (write(g_run->wake, &one, sizeof one) != sizeof one)
        std::abort();
}

void refill(int fd, void*)
{
    uint64_t n;
    if (read(fd, &n, sizeof n) < 0 && errno != EAGAIN)
        std::abort();
    EngineRun& r = *g_run;
    while (r.to_queue > 0 && !r.idle.empty()) {
        videobuf_buffer* buf = &r.bufs[r.idle.back()];
        r.idle.pop_back();
        int rc;
        if (r.reading) {
            buf->first_frame = r.next_frame++ % r.frames_kept;
            buf->frames = 1;
            rc = file_read(r.priv, buf);
        } else {
            rc = file_write(r.priv, buf);
        }
        if (rc != 0) {
            fprintf(stderr, "queueing failed: %d\n", rc);
            std::abort();
        }
        --r.to_queue;
        ++r.outstanding;
    }
    if (r.to_queue == 0 && r.outstanding == 0)
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

double engine_run(EngineRun& r, uint64_t requests)
{
    r.to_queue = requests;
    r.outstanding = 0;
    uint64_t one = 1;
    double start = now_s();
    if (write(r.wake, &one, sizeof one) != sizeof one)
        std::abort();
    while (r.to_queue > 0 || r.outstanding > 0)
        mainloop_run();
    return now_s() - start;
}

} // namespace

int main(int argc, char** argv)
{
    bool smoke = false;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--smoke"))
            smoke = true;
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
    }
    // A 1080p 4:2:2 10-bit frame (4147200 bytes) rounded up to pages, two
    // frames per chunk, as the videobuf engine configures it.
    Geometry g{4149248, 2 * 4149248, 48, 16, 96, 240};
    if (smoke) {
        g = {65536, 131072, 32, 8, 48, 64};
        runs = 1;
    }

    char tmpl[] = "/tmp/febenchXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    setenv("CAMERA_ROOT", root.c_str(), 1);
    vqe_common::setLogLevel(1);
    setup_storage_dirs();

    file_params p{};
    p.devices[0] = "/dev/sda";
    p.devices[1] = "/dev/sdb";
    p.vformat = 7;
    p.framesize = g.framesize;
    p.writesize = g.writesize;
    p.fps = 50;
    p.nframes = g.nframes;
    p.nbufs = g.nbufs;
    // Ring: data limit plus the requests, rounded up to chunk pairs.
    uint64_t pair = 2 * g.writesize;
    uint64_t ring = (g.framesize * g.nframes + g.writesize * g.nbufs + pair - 1) / pair * pair;

    sim::DiskImages disks;
    std::string error;
    // Apparent size: buffer 0 fits in three quarters; only its share is
    // allocated, so disk use stays one ring.
    if (sim::create_disk_images(root, ring, ring, FILE_ENGINE_DISK_FALLBACK, &disks, &error) != 0) {
        fprintf(stderr, "disk images: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    for (const std::string& f : {disks.sda_file, disks.sdb_file}) {
        int fd = open(f.c_str(), O_RDWR);
        if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(ring / 2)) != 0)
            status = 1;
        if (fd >= 0)
            close(fd);
    }

    std::vector<double> ew, rw, er, rr;
    if (status == 0 && mainloop_init() == 0 && file_setparams(&p) == 0) {
        EngineRun run;
        g_run = &run;
        run.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        poll_add(run.wake, MAINLOOP_DIR_IN, "bench_refill", refill, nullptr);
        run.priv = file_open(0);
        const size_t nbuf = static_cast<size_t>(g.nbufs);
        std::vector<void*> memory(nbuf);
        for (size_t i = 0; i < nbuf; ++i) {
            if (posix_memalign(&memory[i], 4096, g.writesize) != 0)
                return 1;
            memset(memory[i], static_cast<int>(i), g.writesize);
        }
        Raw raw;
        for (int d = 0; d < 2; ++d)
            raw.fd[d] = open((d ? disks.sdb : disks.sda).c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
        if (!run.priv || raw.fd[0] < 0 || raw.fd[1] < 0 || io_setup(kDepth, &raw.ctx) != 0) {
            fprintf(stderr, "set-up failed\n");
            return 1;
        }
        run.bufs.resize(nbuf);
        for (size_t i = 0; i < nbuf; ++i) {
            videobuf_buffer& b = run.bufs[i];
            b = {};
            b.index = static_cast<uint32_t>(i);
            b.data = memory[i];
            b.size = g.writesize;
            b.frames = g.writesize / g.framesize;
            b.complete = on_complete;
        }
        const uint64_t write_bytes = g.writes * g.writesize;
        const uint64_t read_bytes = g.reads * g.framesize;
        for (int i = 0; i < runs; ++i) {
            // Recording: a fresh buffer each run.
            file_reset(run.priv);
            file_setstate(run.priv, RECORDING);
            run.reading = false;
            run.idle.clear();
            for (size_t b = 0; b < nbuf; ++b)
                run.idle.push_back(b);
            ew.push_back(mbps(write_bytes, engine_run(run, g.writes)));
            rw.push_back(mbps(write_bytes, raw_run(raw, true, g.writes, g.writesize, g.writesize, ring, memory)));
            // Playback: one frame per request over the frames kept.
            file_setstate(run.priv, IDLE);
            file_setstate(run.priv, PLAYING);
            run.reading = true;
            run.frames_kept = static_cast<uint64_t>(file_nframes(run.priv));
            run.next_frame = 0;
            er.push_back(mbps(read_bytes, engine_run(run, g.reads)));
            rr.push_back(mbps(read_bytes, raw_run(raw, false, g.reads, g.framesize, g.writesize,
                                                  g.framesize * g.nframes, memory)));
        }
        if (run.errors)
            fprintf(stderr, "%d engine requests failed\n", run.errors);
        status = run.errors ? 1 : 0;
        file_close(run.priv);
        poll_del(run.wake);
        close(run.wake);
        io_destroy(raw.ctx);
        close(raw.fd[0]);
        close(raw.fd[1]);
        for (void* m : memory)
            free(m);
        mainloop_destroy();
    } else {
        status = 1;
    }

    sim::remove_disk_images(disks);
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (status != 0) {
        fprintf(stderr, "benchmark failed\n");
        return status;
    }
    printf("file engine vs raw libaio, %d run(s), frame %llu B, write %llu B, depth %d, medians:\n", runs,
           static_cast<unsigned long long>(g.framesize), static_cast<unsigned long long>(g.writesize),
           kDepth);
    printf("  record  : engine %8.1f MB/s  raw %8.1f MB/s  ratio %.2f\n", median(ew), median(rw),
           median(rw) > 0 ? median(ew) / median(rw) : 0);
    printf("  playback: engine %8.1f MB/s  raw %8.1f MB/s  ratio %.2f\n", median(er), median(rr),
           median(rr) > 0 ? median(er) / median(rr) : 0);
    return 0;
}
