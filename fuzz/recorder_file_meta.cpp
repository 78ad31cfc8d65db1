// File engine metadata: arbitrary contents of a buffer's metadata file (any
// length) when the buffer is opened, then a few writes, reads, state and
// mark changes against small sparse disk images.
//
// Input: a flags byte, the metadata file (raw bytes of the length given, or
// a record built from the engine's own parameters with the positions and
// marks taken from the input, so the checks behind the magic and check word
// are reached), then operations.
//
// Beyond the sanitizers: the buffer opens EMPTY or IDLE, with at most the
// ring's frames and its marks inside the recording; a metadata file shorter
// than a record, and a half-written record left beside it, are gone once it
// is open; every request the engine gives the kernel stays inside this
// buffer's region of each disk, aligned, into one of the frame descriptors;
// each transfer completes once; with no transfer out, a buffer that holds no
// frame is EMPTY; a record the engine wrote itself (at a stop, a mark
// change, or every 20 ms while recording) is sealed, of the engine's
// parameters, and holds frames inside the ring, and no half-written one is
// left after the buffer is closed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <libaio.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "disk_images.h"
#include "file_engine.h"
#include "mainloop.h"
#include "utilities.h"
#include "videobuf_buffer.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"
#include "support/fuzz_input.h"

namespace {

constexpr uint64_t kFrame = 4096;
constexpr uint64_t kFramesPerBuffer = 16;
constexpr uint64_t kWriteFrames = 2;
constexpr size_t kDescriptors = 4;
constexpr uint32_t kMagic = 0x7d341227;

file_params params()
{
    file_params p{};
    p.devices[0] = "/dev/sda";
    p.devices[1] = "/dev/sdb";
    p.vformat = 7;
    p.framesize = kFrame;
    p.writesize = kWriteFrames * kFrame;
    p.fps = 50;
    p.nframes = kFramesPerBuffer;
    p.nbufs = 8;
    return p;
}

std::string root;
sim::DiskImages disks;
uint8_t *memory;               // the descriptors' frames
videobuf_buffer descriptors[kDescriptors];
bool busy[kDescriptors];
unsigned pending;
int open_index = -1;

void completed(videobuf_buffer *buf, int)
{
    check(buf >= descriptors && buf < descriptors + kDescriptors);
    size_t i = static_cast<size_t>(buf - descriptors);
    check(busy[i]);
    busy[i] = false;
    pending--;
}

} // namespace

extern "C" {
int __real_io_submit(io_context_t ctx, long nr, struct iocb *ios[]);

// Every request stays in the open buffer's region of its disk.
int __wrap_io_submit(io_context_t ctx, long nr, struct iocb *ios[])
{
    const uint64_t half = file_ringsize() / 2;
    for (long i = 0; i < nr; i++) {
        const struct iocb *cb = ios[i];
        check(cb->aio_lio_opcode == IO_CMD_PREADV || cb->aio_lio_opcode == IO_CMD_PWRITEV);
        check(cb->u.v.nr == 1);
        const struct iovec &v = cb->u.v.vec[0];
        const uint64_t offset = static_cast<uint64_t>(cb->u.v.offset);
        check(v.iov_len > 0 && v.iov_len % kFrame == 0 && offset % kFrame == 0);
        check(offset >= static_cast<uint64_t>(open_index) * half);
        check(offset + v.iov_len <= static_cast<uint64_t>(open_index + 1) * half);
        const uint8_t *base = static_cast<const uint8_t *>(v.iov_base);
        check(base >= memory && base + v.iov_len <= memory + kDescriptors * kWriteFrames * kFrame);
    }
    return __real_io_submit(ctx, nr, ios);
}
}

namespace {

struct pump_state {
    uint64_t deadline;
    bool done;
};

void pump_tick(uint64_t id, void *user)
{
    auto *p = static_cast<pump_state *>(user);
    if (pending != 0 && vqe_common::getMonotonicTimeMs() < p->deadline) {
        timer_rearm(id, 1);
        return;
    }
    p->done = true;
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

// Runs the mainloop until every transfer has completed.
void pump()
{
    if (pending == 0)
        return;
    pump_state p{vqe_common::getMonotonicTimeMs() + 10000, false};
    check(timer_add(1, "fuzz_pump", pump_tick, &p) != 0);
    while (!p.done)
        check(mainloop_run() != -1);
    check(pending == 0);
}

std::string meta_path(int index)
{
    char name[32];
    snprintf(name, sizeof name, "/buffer_%02d", index);
    return std::string(product_dir) + name;
}

void put32(uint8_t *b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t *b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t *b)
{
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
}

// Magics and the check word as the engine writes them.
void seal(uint8_t *rec)
{
    put32(rec, kMagic);
    put32(rec + 88, kMagic);
    uint32_t c = 0x5bef2b94;
    for (size_t off = 0; off <= 88; off += 4)
        c ^= get32(rec + off);
    put32(rec + 92, c);
}

struct reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t u64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
};

// A position as the input picks it: mostly whole frames near the ring,
// sometimes any 64-bit value.
uint64_t position(reader &in)
{
    uint8_t how = in.byte();
    if (how >= 0xf0)
        return in.u64();
    uint64_t frames = in.byte();
    return frames * kFrame + (how & 1 ? in.byte() : 0);
}

void write_meta(reader &in, uint8_t flags, int index)
{
    const std::string path = meta_path(index);
    unlink(path.c_str());
    if (flags & 8) {
        // What a crash while writing a record leaves beside the file.
        int fd = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        check(fd >= 0);
        close(fd);
    }
    if (flags & 0x80)
        return; // no file at all
    uint8_t rec[200] = {};
    size_t len;
    if (flags & 1) {
        // A record of this engine's parameters with the input's positions.
        const file_params p = params();
        len = 96;
        put32(rec + 4, p.vformat);
        put32(rec + 8, static_cast<uint32_t>(p.framesize));
        put32(rec + 12, static_cast<uint32_t>(p.writesize));
        put32(rec + 16, static_cast<uint32_t>(p.fps));
        put32(rec + 20, static_cast<uint32_t>(p.nframes));
        put32(rec + 24, static_cast<uint32_t>(p.nbufs));
        put32(rec + 28, in.byte());
        put32(rec + 32, in.byte());
        put64(rec + 40, file_ringsize());
        put64(rec + 48, p.framesize * p.nframes);
        put64(rec + 56, position(in));
        put64(rec + 64, position(in));
        put64(rec + 72, position(in));
        put64(rec + 80, in.u64());
        // A field the input overrides, to leave the template now and then.
        if (flags & 2)
            rec[4 + in.byte() % 84] = in.byte();
        seal(rec);
    } else {
        len = in.byte() % sizeof rec;
        for (size_t i = 0; i < len; i++)
            rec[i] = in.byte();
        if ((flags & 2) && len >= 96)
            seal(rec);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0);
    check(write(fd, rec, len) == static_cast<ssize_t>(len));
    close(fd);
}

// The file's bytes; "none" when there is no file.
std::string file_bytes(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "none";
    std::string bytes;
    char chunk[256];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

uint64_t get64(const uint8_t *b)
{
    return get32(b) | static_cast<uint64_t>(get32(b + 4)) << 32;
}

// A record the engine wrote: sealed, of this engine's parameters, at least
// one frame inside the ring. (Marks are the caller's; a start repairs them.)
void check_written(const std::string &bytes)
{
    check(bytes.size() == 96);
    uint8_t rec[96];
    memcpy(rec, bytes.data(), sizeof rec);
    uint8_t sealed[96];
    memcpy(sealed, rec, sizeof sealed);
    seal(sealed);
    check(memcmp(rec, sealed, sizeof rec) == 0);
    const file_params p = params();
    check(get32(rec + 4) == p.vformat && get32(rec + 8) == p.framesize && get32(rec + 12) == p.writesize);
    check(get32(rec + 16) == p.fps && get32(rec + 20) == p.nframes && get32(rec + 24) == p.nbufs);
    const uint64_t total = get64(rec + 40), limit = get64(rec + 48);
    check(total == file_ringsize() && limit == p.framesize * p.nframes);
    const uint64_t wpos = get64(rec + 56), bytes_written = get64(rec + 64), rstart = get64(rec + 72);
    check(bytes_written > 0 && bytes_written <= limit && bytes_written % kFrame == 0);
    check(wpos < total && wpos % kFrame == 0 && rstart == (wpos + total - bytes_written) % total);
}

void check_buffer(file_priv *priv)
{
    const int state = file_getstate(priv);
    check(state >= EMPTY && state <= PAUSED);
    const long frames = file_nframes(priv);
    check(frames >= 0 && static_cast<uint64_t>(frames) <= kFramesPerBuffer);
    const long pos = file_wframepos(priv);
    check(pos >= 0 && static_cast<uint64_t>(pos) < file_ringsize() / kFrame);
    if (pending == 0)
        check(state != IDLE || frames > 0);
}

// What a restart takes from the file: marks inside the recording.
void check_restored(file_priv *priv)
{
    const long frames = file_nframes(priv);
    uint32_t in = 0, out = 0;
    check(file_getmarks(priv, &in, &out) == 0);
    if (frames > 0)
        check(in <= out && out < static_cast<uint64_t>(frames));
}

void operate(file_priv *priv, reader &in)
{
    uint8_t op = in.byte();
    switch (op % 6) {
    case 0:
        file_setstate(priv, in.byte() % 6);
        break;
    case 1:
    case 2: { // a write, or a read of frames of the recording
        size_t d = in.byte() % kDescriptors;
        if (busy[d])
            pump();
        videobuf_buffer *b = &descriptors[d];
        b->frames = op % 6 == 1 ? kWriteFrames : 1 + in.byte() % kWriteFrames;
        b->first_frame = in.byte() % (kFramesPerBuffer + 4);
        memset(b->data, static_cast<int>(d), b->size);
        busy[d] = true;
        pending++;
        int rc = op % 6 == 1 ? file_write(priv, b) : file_read(priv, b);
        if (rc != 0) {
            busy[d] = false;
            pending--;
        }
        break;
    }
    case 3:
        file_setmarks(priv, in.byte(), in.byte());
        break;
    case 4:
        pump();
        break;
    case 5: {
        uint64_t v = in.u64();
        file_set_userdata(priv, &v);
        break;
    }
    }
    check_buffer(priv);
}

} // namespace

namespace {

// The fuzzer often runs as root (CI does): without this the engine's I/O
// workers would get real-time priority and its reads the real-time I/O
// class on a shared machine. Without the capabilities it takes its own
// fallback to normal priorities.
void drop_realtime_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0)
        return;
    for (int cap : {CAP_SYS_NICE, CAP_SYS_ADMIN})
        caps[cap / 32].effective &= ~(1u << (cap % 32));
    check(syscall(SYS_capset, &header, caps) == 0);
}

// A root in /dev/shm with two sparse 1 GiB disk images, when that memory
// file system takes O_DIRECT.
bool memory_disks()
{
    char t[] = "/dev/shm/fuzz-fileengine-XXXXXX";
    if (mkdtemp(t) == nullptr)
        return false;
    root = t;
    bool ok = mkdir((root + "/dev").c_str(), 0755) == 0;
    for (const char *disk : {"/dev/sda", "/dev/sdb"}) {
        int fd = ok ? open((root + disk).c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644) : -1;
        ok = fd >= 0 && ftruncate(fd, 1ll << 30) == 0;
        if (fd >= 0)
            close(fd);
    }
    if (!ok) {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root.c_str());
        root.clear();
    }
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    drop_realtime_capabilities();
    // Small worker stacks, so that the ones of the last buffer are reused
    // rather than mapped anew for every input.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    // The disks in memory when it takes direct I/O: a synchronous write to
    // a real disk shared with other work can stall for seconds, and the
    // alignment that only a real disk enforces is checked on every request
    // above instead.
    if (!memory_disks()) {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/fuzz-fileengine-XXXXXX";
        check(mkdtemp(&t[0]) != nullptr);
        root = t;
        std::string error;
        if (sim::create_disk_images(root, 1ull << 30, 1ull << 30, FILE_ENGINE_DISK_FALLBACK, &disks, &error) != 0) {
            fprintf(stderr, "no filesystem for the O_DIRECT images: %s\n", error.c_str());
            abort();
        }
    }
    setenv("CAMERA_ROOT", root.c_str(), 1);
    atexit([] {
        if (!disks.sda_file.empty())
            sim::remove_disk_images(disks);
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", root.c_str());
    });
    vqe_common::openLogFile("/dev/null");
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_TRC);
    setup_storage_dirs();
    check(mainloop_init() == 0);
    file_set_timing({50, 1, 50, 20});
    const file_params p = params();
    check(file_setparams(&p) == 0);
    void *mem = nullptr;
    check(posix_memalign(&mem, 4096, kDescriptors * kWriteFrames * kFrame) == 0);
    memory = static_cast<uint8_t *>(mem);
    for (size_t i = 0; i < kDescriptors; i++) {
        descriptors[i] = videobuf_buffer{};
        descriptors[i].index = static_cast<uint32_t>(i);
        descriptors[i].data = memory + i * kWriteFrames * kFrame;
        descriptors[i].size = kWriteFrames * kFrame;
        descriptors[i].complete = completed;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    const uint8_t flags = in.byte();
    const int index = (flags >> 2) & 1;
    write_meta(in, flags, index);

    open_index = index;
    file_priv *priv = file_open(index);
    check(priv != nullptr);
    const int state = file_getstate(priv);
    check(state == EMPTY || state == IDLE);
    check((state == IDLE) == (file_nframes(priv) > 0));
    check_buffer(priv);
    check_restored(priv);
    const std::string opened_with = file_bytes(meta_path(index));
    check(opened_with == "none" || opened_with.size() >= 96);
    check(file_bytes(meta_path(index) + ".tmp") == "none");

    for (int ops = 0; in.more() && ops < 24; ops++)
        operate(priv, in);
    pump();
    file_close(priv);
    check(pending == 0);

    // What the engine left behind is a recording the next start takes.
    const std::string left = file_bytes(meta_path(index));
    if (left != opened_with && left != "none")
        check_written(left);
    check(file_bytes(meta_path(index) + ".tmp") == "none");
    open_index = -1;
    return 0;
}
