#include "file_engine.h"

#include "mainloop.h"
#include "utilities.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libaio.h>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

using vqe_common::getMonotonicTimeMs;
using vqe_common::logDebug;
using vqe_common::logInfo;
using vqe_common::logTrace;
using vqe_common::logWarn;

namespace {

constexpr uint64_t kFrameAlign = 4096;
constexpr uint64_t kFrameMask = kFrameAlign - 1;
constexpr uint64_t kMinRequests = 4;
constexpr int kWorkers = 5;

// The directory of a file's path, with its trailing '/'.
std::string directory_of(const std::string& path)
{
    return path.substr(0, path.rfind('/') + 1);
}

// AIO request encoding: one iovec per request, the I/O priority carried in
// aio_reqprio. libaio's header lacks the IOPRIO flag (and cannot be mixed
// with <linux/aio_abi.h>), so both flags are spelled out here.
constexpr short kOpcodeRead = IO_CMD_PREADV;   // 7
constexpr short kOpcodeWrite = IO_CMD_PWRITEV; // 8
constexpr unsigned kIocbFlagResfd = 1u << 0;
constexpr unsigned kIocbFlagIoprio = 1u << 1;
// ioprio = class << 13 | level: reads real-time level 7, writes best-effort 7.
constexpr int kPrioRealtime7 = 0x2007;
constexpr int kPrioBestEffort7 = 0x4007;

constexpr int kRateReportMs = 5000;
constexpr size_t kEventBatch = 64;

// The firmware's stored frames-per-buffer setting; dropped when the disks
// cannot hold what it asks for, so that the next start falls back.
constexpr const char* kRbufCountPath = "/run/media/mmcblk0p2/persistent/config_rbuf_count";

// Buffer metadata file.
constexpr size_t kMetaSize = 96;
constexpr uint32_t kMetaMagic = 0x7d341227;
constexpr uint32_t kMetaCheckSeed = 0x5bef2b94;

} // namespace

struct file_item {
    file_item* next;
    videobuf_buffer* buf;
    uint64_t offset;     // ring offset
    uint64_t length;     // bytes
    short opcode;
    int ioprio;
    bool write;
    int error;           // 0 or a positive errno
    bool aborted;
    uint64_t t_queued;
    uint64_t t_submitted;
    uint64_t t_completed;
    bool second_disk;
    uint64_t disk_offset; // relative to the buffer's disk base
    // The kernel's request lives with the item: a request allocates nothing.
    struct iocb iocb;
    struct iovec iov;
};

namespace {

struct item_list {
    file_item* head = nullptr;
    file_item* tail = nullptr;

    bool empty() const { return head == nullptr; }

    void push_back(file_item* item)
    {
        item->next = nullptr;
        if (tail)
            tail->next = item;
        else
            head = item;
        tail = item;
    }

    file_item* pop_front()
    {
        file_item* item = head;
        if (item) {
            head = item->next;
            if (!head)
                tail = nullptr;
            item->next = nullptr;
        }
        return item;
    }

    void unlink(file_item* item, file_item* prev)
    {
        if (prev)
            prev->next = item->next;
        else
            head = item->next;
        if (tail == item)
            tail = prev;
        item->next = nullptr;
    }

    void clear() { head = tail = nullptr; }
};

} // namespace

// A job for the worker that writes the metadata file.
struct meta_job {
    bool remove = false; // delete the file instead
    uint8_t rec[kMetaSize] = {};
    uint64_t seq = 0;
    // The record's claim is intact while the ring's progress (`submitted`)
    // stays at or below this; UINT64_MAX when nothing can reach it.
    uint64_t limit = UINT64_MAX;
};

struct file_priv {
    int eventfd = -1;
    io_context_t ctx = nullptr;
    bool ctx_valid = false;
    int index = 0;
    int state = EMPTY;
    uint64_t disk_base = 0;
    uint64_t write_pos = 0;
    uint64_t read_start = 0;
    uint64_t bytes_written = 0;
    uint64_t submit_pos = 0;
    uint64_t outstanding = 0;
    uint32_t mark_in = 0;
    uint32_t mark_out = 0;
    std::mutex mutex;
    sem_t sem;
    bool sem_ok = false;
    pthread_t workers[kWorkers] = {};
    int nworkers = 0;
    item_list free_items, todo, queued, completed, errors;
    std::unique_ptr<file_item[]> pool;
    std::string meta_path;
    uint64_t user_data = 0;
    bool watched = false;
    // Completions announced by the eventfd but not yet fetched.
    uint64_t carry = 0;
    // file_close: the workers end once the to-do list is empty.
    bool exiting = false;
    // Bytes of every write given a ring offset so far, never wrapping: the
    // ring's progress that a metadata record's claim is checked against.
    uint64_t submitted = 0;
    // While recording: the timer that rewrites the metadata file, and
    // whether writes have retired since it last did.
    uint64_t meta_timer = 0;
    bool meta_dirty = false;
    // Metadata file work is done by one worker at a time, never by the main
    // thread: the newest job waiting for it (a record or the deletion) and
    // whether a worker is busy with one. Jobs are numbered as they are made;
    // those up to meta_void_seq were given up by a reset.
    meta_job meta_pending_job;
    bool meta_pending = false;
    bool meta_busy = false;
    uint64_t meta_seq = 0;
    uint64_t meta_void_seq = 0;
    // The limit of the record on disk (UINT64_MAX: it claims nothing the
    // recording can reach), and whether a reset has emptied the buffer it
    // describes since: a deletion replaced by a later record that does not
    // land must still happen.
    uint64_t meta_stored_limit = UINT64_MAX;
    bool meta_stored_gone = false;
};

namespace {

struct engine_globals {
    bool params_set = false;
    std::string devices[2];
    uint32_t vformat = 0;
    uint64_t framesize = 0;
    uint64_t writesize = 0;
    uint64_t fps = 0;
    uint64_t nframes = 0;
    uint64_t nbufs = 0;
    uint64_t datalimit = 0;
    uint64_t total = 0;
    int fd[2] = {-1, -1};
    bool disks_open = false;
    uint64_t usable = 0;
    std::atomic<int> open_count{0};

    uint64_t period_read = 0, period_written = 0, period_failed = 0;
    uint64_t total_read = 0, total_written = 0, total_failed = 0;
    uint64_t last_report_ms = 0;
    uint64_t rate_timer = 0;

    file_timing timing = FILE_TIMING_DEFAULT;
};

engine_globals g;

// Refusals of the system that are reported once per process.
std::atomic<bool> g_no_realtime_threads{false};
std::atomic<bool> g_realtime_warned{false};
std::atomic<int> g_read_prio{kPrioRealtime7};
std::atomic<bool> g_read_prio_warned{false};

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint64_t get_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t meta_check(const uint8_t* rec)
{
    uint32_t check = kMetaCheckSeed;
    for (size_t off = 0; off <= 88; off += 4)
        check ^= get_le32(rec + off);
    return check;
}

struct meta_record {
    uint32_t vformat, framesize, writesize, fps, nframes, nbufs;
    uint32_t mark_in, mark_out;
    uint64_t total, datalimit, write_pos, bytes_written, read_start, user_data;
};

void meta_encode(const meta_record& m, uint8_t* rec)
{
    std::memset(rec, 0, kMetaSize);
    put_le32(rec + 0, kMetaMagic);
    put_le32(rec + 4, m.vformat);
    put_le32(rec + 8, m.framesize);
    put_le32(rec + 12, m.writesize);
    put_le32(rec + 16, m.fps);
    put_le32(rec + 20, m.nframes);
    put_le32(rec + 24, m.nbufs);
    put_le32(rec + 28, m.mark_in);
    put_le32(rec + 32, m.mark_out);
    put_le64(rec + 40, m.total);
    put_le64(rec + 48, m.datalimit);
    put_le64(rec + 56, m.write_pos);
    put_le64(rec + 64, m.bytes_written);
    put_le64(rec + 72, m.read_start);
    put_le64(rec + 80, m.user_data);
    put_le32(rec + 88, kMetaMagic);
    put_le32(rec + 92, meta_check(rec));
}

// False when the magics or the check word are wrong.
bool meta_decode(const uint8_t* rec, meta_record* m)
{
    if (get_le32(rec) != kMetaMagic || get_le32(rec + 88) != kMetaMagic ||
        get_le32(rec + 92) != meta_check(rec))
        return false;
    m->vformat = get_le32(rec + 4);
    m->framesize = get_le32(rec + 8);
    m->writesize = get_le32(rec + 12);
    m->fps = get_le32(rec + 16);
    m->nframes = get_le32(rec + 20);
    m->nbufs = get_le32(rec + 24);
    m->mark_in = get_le32(rec + 28);
    m->mark_out = get_le32(rec + 32);
    m->total = get_le64(rec + 40);
    m->datalimit = get_le64(rec + 48);
    m->write_pos = get_le64(rec + 56);
    m->bytes_written = get_le64(rec + 64);
    m->read_start = get_le64(rec + 72);
    m->user_data = get_le64(rec + 80);
    return true;
}

uint64_t valid_bytes(const file_priv* priv)
{
    return std::min(priv->bytes_written, g.datalimit);
}

void post_eventfd(file_priv* priv)
{
    uint64_t one = 1;
    if (write(priv->eventfd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        reportError("Failed to write event fd\n");
}

// ---- metadata file -------------------------------------------------------

// What the recording writes in `intervals` metadata intervals at its frame
// rate, in whole frames.
uint64_t interval_bytes(unsigned intervals)
{
    const uint64_t interval = static_cast<uint64_t>(std::max(g.timing.meta_interval_ms, 0));
    unsigned __int128 bytes = static_cast<unsigned __int128>(g.fps) * g.framesize * intervals * interval / 1000;
    bytes = (bytes + g.framesize - 1) / g.framesize * g.framesize;
    return static_cast<uint64_t>(std::min<unsigned __int128>(bytes, UINT64_MAX));
}

// The region a metadata file written while recording may claim. The writes
// that follow it run on from its write position, first into the ring's
// spare room, which holds every request that can be outstanding or waiting
// in the device's ring, and then over the oldest frames it claims, until
// the next record is written an interval later. The claim leaves out what
// the frames of two intervals at the recording rate cover, so that a late
// timer still finds it intact.
uint64_t recording_claim(uint64_t valid)
{
    const uint64_t guard = interval_bytes(2);
    if (guard >= g.datalimit)
        return 0;
    return std::min<uint64_t>(valid, g.datalimit - guard);
}

// Mutex held. Builds the record of the buffer's committed progress; false
// when it holds no frame. While recording, the record claims only what the
// writes that follow it cannot reach before the next one, with the marks
// round exactly that; the buffer's own marks stay as they are.
bool file_build_meta(file_priv* priv, bool reset_marks, meta_job* job)
{
    uint64_t valid = valid_bytes(priv);
    const bool recording = priv->state == RECORDING;
    if (recording)
        valid = recording_claim(valid);
    uint64_t frames = valid / g.framesize;
    if (frames == 0)
        return false;
    if (reset_marks && !recording) {
        priv->mark_in = 0;
        priv->mark_out = static_cast<uint32_t>(frames - 1);
    }
    meta_record m{};
    m.vformat = g.vformat;
    m.framesize = static_cast<uint32_t>(g.framesize);
    m.writesize = static_cast<uint32_t>(g.writesize);
    m.fps = static_cast<uint32_t>(g.fps);
    m.nframes = static_cast<uint32_t>(g.nframes);
    m.nbufs = static_cast<uint32_t>(g.nbufs);
    m.mark_in = recording ? 0 : priv->mark_in;
    m.mark_out = recording ? static_cast<uint32_t>(frames - 1) : priv->mark_out;
    m.total = g.total;
    m.datalimit = g.datalimit;
    m.write_pos = priv->write_pos;
    m.bytes_written = valid;
    m.read_start = (priv->write_pos + g.total - valid) % g.total;
    m.user_data = priv->user_data;
    meta_encode(m, job->rec);
    job->remove = false;
    job->limit = UINT64_MAX;
    if (recording) {
        // The writes that already have ring offsets run from the write
        // position to the submit position; the ones after them reach the
        // claim's oldest byte once the rest of the ring is used up.
        const uint64_t ahead = (priv->submit_pos + g.total - priv->write_pos) % g.total;
        job->limit = priv->submitted + (g.total - valid - ahead);
    }
    priv->meta_dirty = false;
    return true;
}

// Mutex held. The job replaces any that no worker has taken yet: it
// describes the buffer as it is now.
void queue_meta_job(file_priv* priv, const meta_job& job)
{
    priv->meta_pending_job = job;
    priv->meta_pending_job.seq = ++priv->meta_seq;
    const bool wake = !priv->meta_pending;
    priv->meta_pending = true;
    // A job still waiting had its wake-up already.
    if (wake)
        sem_post(&priv->sem);
}

// Mutex held.
void file_write_meta(file_priv* priv, bool reset_marks)
{
    meta_job job;
    if (file_build_meta(priv, reset_marks, &job))
        queue_meta_job(priv, job);
}

// The record reaches the disk in a file beside the metadata file; false
// (with the error logged) when it did not.
bool meta_write_temp(const std::string& temp, const uint8_t* rec)
{
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        reportError("Could not open buffer metadata file for writing: %d (%s).\n", err, strerror(err));
        return false;
    }
    errno = 0;
    bool ok = safe_write(fd, rec, kMetaSize) == static_cast<ssize_t>(kMetaSize) && fsync(fd) == 0;
    int err = errno ? errno : EIO;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        reportError("Failed to write to buffer metadata file: %d (%s).\n", err, strerror(err));
        unlink(temp.c_str());
    }
    return ok;
}

// Renames the written record over the metadata file, so that a crash at any
// point leaves either the old record or the new one.
void meta_land(const std::string& temp, const std::string& path)
{
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        reportError("Failed to write to buffer metadata file: %d (%s).\n", err, strerror(err));
        unlink(temp.c_str());
        return;
    }
    // The rename itself reaches the disk with the directory.
    int err = fsync_directory(directory_of(path).c_str());
    if (err != 0)
        reportError("Failed to write to buffer metadata file: %d (%s).\n", err, strerror(err));
}

// Worker, mutex held on entry and on return: carries out the waiting job.
// Writing a record may take longer than the recording leaves its claim
// intact (a loaded disk): a record lands only when the ring's progress
// still leaves its claim an interval of recording, else the next record is
// written instead. A record on disk that the recording has overtaken goes,
// so that a crash cannot bring back frames written over since.
void file_meta_work(file_priv* priv, std::unique_lock<std::mutex>& lock)
{
    const meta_job job = priv->meta_pending_job;
    priv->meta_pending = false;
    priv->meta_busy = true;
    const std::string& path = priv->meta_path;
    const std::string temp = path + ".tmp";
    lock.unlock();
    if (job.remove) {
        unlink(path.c_str());
        lock.lock();
        priv->meta_stored_limit = UINT64_MAX;
        priv->meta_stored_gone = false;
        priv->meta_busy = false;
        return;
    }
    const bool written = meta_write_temp(temp, job.rec);
    lock.lock();
    const uint64_t margin = interval_bytes(1);
    const bool current = job.seq > priv->meta_void_seq;
    const bool intact = job.limit >= margin && priv->submitted <= job.limit - margin;
    if (written && current && intact) {
        priv->meta_stored_limit = job.limit;
        priv->meta_stored_gone = false;
        lock.unlock();
        meta_land(temp, path);
        lock.lock();
        priv->meta_busy = false;
        return;
    }
    if (written && current)
        priv->meta_dirty = true;
    // The record on disk must not outlive what it describes, when no new
    // one replaces it.
    const bool gone = priv->meta_stored_gone;
    const bool overtaken = priv->submitted > priv->meta_stored_limit;
    if (gone || overtaken) {
        priv->meta_stored_limit = UINT64_MAX;
        priv->meta_stored_gone = false;
    }
    lock.unlock();
    if (written)
        unlink(temp.c_str());
    if (overtaken && !gone)
        logWarn("Buffer metadata file %s fell behind the recording, deleting.\n", path.c_str());
    if (overtaken || gone)
        unlink(path.c_str());
    lock.lock();
    priv->meta_busy = false;
}

// Mainloop timer while a buffer records: builds the record of the progress
// retired so far and leaves the file write, with its waits for the disk, to
// one of the buffer's workers.
void file_meta_tick(uint64_t id, void* user)
{
    auto* priv = static_cast<file_priv*>(user);
    {
        std::lock_guard<std::mutex> lock(priv->mutex);
        if (priv->state == RECORDING && priv->meta_dirty)
            file_write_meta(priv, false);
    }
    timer_rearm(id, std::max(g.timing.meta_interval_ms, 1));
}

// Mutex held; main thread.
void stop_meta_timer(file_priv* priv)
{
    if (priv->meta_timer != 0) {
        timer_del(priv->meta_timer);
        priv->meta_timer = 0;
    }
}

// Takes the recording of the metadata file when it matches the current
// parameters and describes a region inside this buffer's ring.
void file_restore_meta(file_priv* priv)
{
    const char* path = priv->meta_path.c_str();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        logInfo("Could not open buffer (%d) metadata file for reading: %d (%s).\n", priv->index, err,
                strerror(err));
        return;
    }
    uint8_t rec[kMetaSize];
    ssize_t n = safe_read(fd, rec, sizeof rec);
    int err = errno;
    close(fd);
    if (n < 0) {
        logWarn("Failed to read from buffer metadata file: %d (%s).\n", err, strerror(err));
        return;
    }
    // Empty or cut short, as a crash or a full disk leaves a file: damage
    // like a wrong check word.
    if (n != static_cast<ssize_t>(sizeof rec)) {
        logWarn("Short buffer metadata file %s (%ld of %zu bytes), deleting.\n", path, static_cast<long>(n),
                sizeof rec);
        unlink(path);
        return;
    }
    meta_record m;
    if (!meta_decode(rec, &m)) {
        logWarn("Invalid contents of buffer metadata file %s, deleting.\n", path);
        unlink(path);
        return;
    }
    const uint64_t fs = g.framesize;
    bool consistent = m.vformat == g.vformat && m.framesize == static_cast<uint32_t>(g.framesize) &&
                      m.writesize == static_cast<uint32_t>(g.writesize) &&
                      m.fps == static_cast<uint32_t>(g.fps) &&
                      m.nframes == static_cast<uint32_t>(g.nframes) &&
                      m.nbufs == static_cast<uint32_t>(g.nbufs) && m.total == g.total &&
                      m.datalimit == g.datalimit;
    // Positions outside the ring would send reads outside this buffer's
    // region of the disks: a damaged file is dropped like a foreign one.
    consistent = consistent && m.write_pos < g.total && m.read_start < g.total &&
                 m.write_pos % fs == 0 && m.read_start % fs == 0 && m.bytes_written % fs == 0 &&
                 m.bytes_written <= g.datalimit &&
                 m.read_start == (m.write_pos + g.total - m.bytes_written) % g.total;
    if (!consistent) {
        logInfo("Inconsistent buffer metadata file %s, deleting.\n", path);
        unlink(path);
        return;
    }
    priv->write_pos = m.write_pos;
    priv->bytes_written = m.bytes_written;
    priv->read_start = m.read_start;
    priv->submit_pos = 0;
    priv->user_data = m.user_data;
    uint64_t frames = m.bytes_written / fs;
    priv->mark_in = m.mark_in;
    priv->mark_out = m.mark_out;
    if (frames > 0 && !(m.mark_in <= m.mark_out && m.mark_out < frames)) {
        priv->mark_in = 0;
        priv->mark_out = static_cast<uint32_t>(frames - 1);
    }
    if (frames > 0)
        priv->state = IDLE;
}

// ---- completion handling (main thread) -----------------------------------

void free_item(file_priv* priv, file_item* item)
{
    priv->free_items.push_back(item);
}

// Every write that leaves the engine, retired or aborted, lowers the count
// once. Reaching 0 counts as a finished write, so that the metadata of a
// stopped recording is still written after a reset gave up on a request.
void drop_outstanding(file_priv* priv, unsigned* finished)
{
    if (priv->outstanding > 0 && --priv->outstanding == 0)
        ++*finished;
}

// Mutex held. Hands completed writes back in ring order.
void retire_writes(file_priv* priv, unsigned* finished)
{
    for (;;) {
        file_item* prev = nullptr;
        file_item* item = priv->completed.head;
        while (item && !item->aborted && item->offset != priv->write_pos) {
            prev = item;
            item = item->next;
        }
        if (!item)
            return;
        priv->completed.unlink(item, prev);
        int error = 0;
        if (!item->aborted) {
            priv->write_pos = (item->offset + item->length) % g.total;
            priv->bytes_written += item->length;
            priv->meta_dirty = true;
            error = item->error;
        }
        item->buf->complete(item->buf, error);
        drop_outstanding(priv, finished);
        free_item(priv, item);
    }
}

// Mutex held.
void file_buffer_complete(file_priv* priv, file_item* item, unsigned* finished)
{
    item->t_completed = getMonotonicTimeMs();
    logTrace("%s(): %4lu ms to %s item %p\n", __func__,
             static_cast<unsigned long>(item->t_completed - item->t_queued),
             item->write ? "write" : "read", static_cast<void*>(item));
    if (item->aborted) {
        item->error = 0;
        item->buf->complete(item->buf, 0);
        if (item->write)
            drop_outstanding(priv, finished);
        free_item(priv, item);
        return;
    }
    uint64_t& bytes = item->error ? g.period_failed : item->write ? g.period_written : g.period_read;
    bytes += item->length;
    if (!item->write) {
        item->buf->complete(item->buf, item->error);
        free_item(priv, item);
        return;
    }
    priv->completed.push_back(item);
    ++*finished;
    retire_writes(priv, finished);
}

// Mutex held; the recording has ended and its last write retired. A buffer
// that holds no frame is EMPTY again, free for the next recording;
// otherwise its record is written.
void file_finish_recording(file_priv* priv)
{
    if (valid_bytes(priv) < g.framesize) {
        if (priv->state == IDLE)
            priv->state = EMPTY;
        return;
    }
    file_write_meta(priv, true);
}

void file_commit_progress(file_priv* priv, unsigned finished)
{
    std::lock_guard<std::mutex> lock(priv->mutex);
    if (priv->bytes_written > g.datalimit) {
        uint64_t excess = priv->bytes_written - g.datalimit;
        priv->read_start = (priv->read_start + excess) % g.total;
        priv->bytes_written = g.datalimit;
    }
    if (finished > 0 && priv->outstanding == 0 && priv->state != EMPTY && priv->state != RECORDING)
        file_finish_recording(priv);
}

void handle_events(file_priv* priv, const io_event* events, int count)
{
    unsigned finished = 0;
    {
        std::lock_guard<std::mutex> lock(priv->mutex);
        for (int i = 0; i < count; ++i) {
            auto* buf = static_cast<videobuf_buffer*>(events[i].data);
            file_item* prev = nullptr;
            file_item* item = priv->queued.head;
            while (item && item->buf != buf) {
                prev = item;
                item = item->next;
            }
            if (!item) {
                reportError("Got completion event for unqueued buffer %3d.\n",
                            buf ? static_cast<int>(buf->index) : -1);
                continue;
            }
            priv->queued.unlink(item, prev);
            // The result is unsigned in libaio's record; a short transfer
            // counts as success.
            long res = static_cast<long>(events[i].res);
            if (res < 0)
                item->error = static_cast<int>(-res);
            file_buffer_complete(priv, item, &finished);
        }
    }
    file_commit_progress(priv, finished);
}

// One fetch of at most `want` events; blocking up to timeout_ms (0: not at
// all). Returns the events handled, or -1 when the context failed.
int fetch_events(file_priv* priv, uint64_t want, int timeout_ms)
{
    io_event events[kEventBatch];
    long nr = static_cast<long>(std::min<uint64_t>(want, kEventBatch));
    struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int rc;
    do {
        rc = io_getevents(priv->ctx, timeout_ms > 0 ? 1 : 0, nr, events, &ts);
    } while (rc == -EINTR);
    if (rc < 0) {
        reportError("could not get completed AIO events: %d (%s)", -rc, strerror(-rc));
        return -1;
    }
    handle_events(priv, events, rc);
    return rc;
}

// Fetches `count` completion events. Every event fetched counts, matched or
// not, and the wait is bounded: events that have not arrived in time are
// carried over. A carried count is only ever fetched without blocking, so a
// tick that no event follows costs one bounded wait, not one per later
// notification.
void file_io_complete(file_priv* priv, uint64_t count)
{
    if (!priv->ctx_valid)
        return;
    while (count + priv->carry > 0) {
        int got = fetch_events(priv, count + priv->carry, 0);
        if (got < 0)
            return;
        if (got == 0)
            break;
        uint64_t n = static_cast<uint64_t>(got);
        uint64_t for_count = std::min(n, count);
        count -= for_count;
        priv->carry -= std::min(n - for_count, priv->carry);
    }
    uint64_t start = getMonotonicTimeMs();
    while (count > 0) {
        uint64_t spent = getMonotonicTimeMs() - start;
        int left = g.timing.fetch_timeout_ms - static_cast<int>(std::min<uint64_t>(spent, INT_MAX));
        if (left <= 0) {
            logWarn("io_getevents didn't return any completed events.\n");
            priv->carry += count;
            return;
        }
        int got = fetch_events(priv, count, left);
        if (got < 0)
            return;
        count -= std::min(static_cast<uint64_t>(got), count);
    }
}

// Finishes n announced completions: failed submissions first, then AIO
// events.
void handle_count(file_priv* priv, uint64_t n)
{
    unsigned finished = 0;
    uint64_t taken = 0;
    {
        std::lock_guard<std::mutex> lock(priv->mutex);
        while (taken < n && !priv->errors.empty()) {
            file_buffer_complete(priv, priv->errors.pop_front(), &finished);
            ++taken;
        }
    }
    if (taken > 0)
        file_commit_progress(priv, finished);
    file_io_complete(priv, n - taken);
}

void file_notify(int fd, void* user)
{
    auto* priv = static_cast<file_priv*>(user);
    uint64_t n = 0;
    if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
        int err = errno;
        if (err != EAGAIN)
            reportError("error reading eventfd: %d (%s).\n", err, strerror(err));
        n = 0;
    }
    handle_count(priv, n);
}

// ---- workers -------------------------------------------------------------

void* file_thread(void* arg)
{
    auto* priv = static_cast<file_priv*>(arg);
    for (;;) {
        while (sem_wait(&priv->sem) != 0 && errno == EINTR) {
        }
        std::unique_lock<std::mutex> lock(priv->mutex);
        // One worker at a time writes the metadata file; the others go on
        // submitting meanwhile.
        while (priv->meta_pending && !priv->meta_busy)
            file_meta_work(priv, lock);
        file_item* item = priv->todo.pop_front();
        if (!item) {
            // A wake-up for metadata work that another worker took, or the
            // end: each ending worker wakes the next.
            if (!priv->exiting)
                continue;
            lock.unlock();
            sem_post(&priv->sem);
            return nullptr;
        }
        if (item->aborted) {
            priv->errors.push_back(item);
            lock.unlock();
            post_eventfd(priv);
            continue;
        }
        if (item->write) {
            item->offset = priv->submit_pos;
            priv->submit_pos = (priv->submit_pos + item->length) % g.total;
            priv->submitted += item->length;
        }
        priv->queued.push_back(item);

        uint64_t chunk = item->offset / g.writesize;
        item->second_disk = (chunk & 1) != 0;
        item->disk_offset = (chunk / 2) * g.writesize + item->offset % g.writesize;
        item->t_submitted = getMonotonicTimeMs();
        struct iocb* cb = &item->iocb;
        std::memset(cb, 0, sizeof *cb);
        item->iov.iov_base = item->buf->data;
        item->iov.iov_len = item->length;
        cb->data = item->buf;
        cb->aio_lio_opcode = item->opcode;
        cb->aio_reqprio = static_cast<short>(item->ioprio);
        cb->aio_fildes = g.fd[item->second_disk ? 1 : 0];
        cb->u.v.vec = &item->iov;
        cb->u.v.nr = 1;
        cb->u.v.offset = static_cast<long long>(priv->disk_base + item->disk_offset);
        cb->u.c.flags = kIocbFlagResfd | kIocbFlagIoprio;
        cb->u.c.resfd = static_cast<unsigned>(priv->eventfd);
        bool is_write = item->write;
        lock.unlock();

        if (is_write)
            logTrace("%s(): write item %p\n", __func__, static_cast<void*>(item));
        else
            logTrace("%s(): read item  %p\n", __func__, static_cast<void*>(item));
        int rc = io_submit(priv->ctx, 1, &cb);
        if (rc == -EPERM && !is_write && cb->aio_reqprio == kPrioRealtime7) {
            // Without CAP_SYS_ADMIN/CAP_SYS_NICE the kernel refuses the
            // real-time I/O class: read at best effort from now on.
            g_read_prio.store(kPrioBestEffort7);
            if (!g_read_prio_warned.exchange(true))
                logWarn("Real-time I/O priority refused, reading at best-effort priority.\n");
            cb->aio_reqprio = kPrioBestEffort7;
            rc = io_submit(priv->ctx, 1, &cb);
        }
        if (rc == 1)
            continue;
        // libaio reports failure as the negative result, not in errno.
        int err = rc == 0 ? EBUSY : -rc;
        lock.lock();
        file_item* prev = nullptr;
        file_item* it = priv->queued.head;
        while (it && it != item) {
            prev = it;
            it = it->next;
        }
        if (it)
            priv->queued.unlink(item, prev);
        item->error = err;
        priv->errors.push_back(item);
        lock.unlock();
        post_eventfd(priv);
        reportError("Failed to submit AIO job: %d (%s).\n", err, strerror(err));
    }
}

int start_worker(file_priv* priv, pthread_t* thread)
{
    if (!g_no_realtime_threads.load()) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        struct sched_param sp {};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
        int rc = pthread_create(thread, &attr, file_thread, priv);
        pthread_attr_destroy(&attr);
        if (rc != EPERM)
            return rc;
        // No CAP_SYS_NICE and no RLIMIT_RTPRIO: run at normal priority.
        g_no_realtime_threads.store(true);
        if (!g_realtime_warned.exchange(true))
            logWarn("Real-time scheduling refused, I/O workers run at normal priority.\n");
    }
    return pthread_create(thread, nullptr, file_thread, priv);
}

// ---- items and context ---------------------------------------------------

void file_alloc_bufitems(file_priv* priv)
{
    std::lock_guard<std::mutex> lock(priv->mutex);
    priv->free_items.clear();
    priv->todo.clear();
    priv->queued.clear();
    priv->completed.clear();
    priv->errors.clear();
    priv->pool.reset();
    if (priv->ctx_valid) {
        io_destroy(priv->ctx);
        priv->ctx_valid = false;
    }
    priv->outstanding = 0;

    if (g.nbufs <= INT_MAX)
        priv->pool.reset(new (std::nothrow) file_item[g.nbufs]());
    if (!priv->pool) {
        reportError("Failed to allocate memory for buffer file descriptors.\n");
        return;
    }
    for (uint64_t i = 0; i < g.nbufs; ++i)
        priv->free_items.push_back(&priv->pool[i]);
    priv->ctx = nullptr;
    int rc = io_setup(static_cast<int>(g.nbufs), &priv->ctx);
    if (rc < 0) {
        reportError("Failed to create an AIO context for %ld jobs: %d (%s).\n",
                    static_cast<long>(g.nbufs), -rc, strerror(-rc));
        return;
    }
    priv->ctx_valid = true;
}

// ---- rate report ---------------------------------------------------------

void split_hundredths(uint64_t bytes, uint64_t unit, uint64_t per_ms, int* whole, int* frac)
{
    // bytes per second in units, with two decimals
    unsigned __int128 h = static_cast<unsigned __int128>(bytes) * 100;
    if (per_ms)
        h = h * 1000 / per_ms;
    h /= unit;
    *whole = static_cast<int>(std::min<unsigned __int128>(h / 100, INT_MAX));
    *frac = static_cast<int>(h % 100);
}

void file_rate_report(uint64_t id, void*)
{
    g.total_read += g.period_read;
    g.total_written += g.period_written;
    g.total_failed += g.period_failed;
    uint64_t now = getMonotonicTimeMs();
    bool moved = g.period_read || g.period_written || g.period_failed;
    if (moved && g.last_report_ms && now > g.last_report_ms) {
        uint64_t elapsed = now - g.last_report_ms;
        int r[2], w[2], f[2];
        split_hundredths(g.period_read, 1u << 20, elapsed, &r[0], &r[1]);
        split_hundredths(g.period_written, 1u << 20, elapsed, &w[0], &w[1]);
        split_hundredths(g.period_failed, 1u << 20, elapsed, &f[0], &f[1]);
        logDebug("I/O rate: in=%d.%02d MB/s, out=%d.%02d MB/s, errors=%d.%02d MB/s\n", r[0], r[1], w[0],
                 w[1], f[0], f[1]);
        split_hundredths(g.total_read, 1u << 30, 0, &r[0], &r[1]);
        split_hundredths(g.total_written, 1u << 30, 0, &w[0], &w[1]);
        split_hundredths(g.total_failed, 1u << 30, 0, &f[0], &f[1]);
        logDebug("   total: in=%d.%02d GB, out=%d.%02d GB, errors=%d.%02d GB\n", r[0], r[1], w[0], w[1],
                 f[0], f[1]);
    }
    g.period_read = g.period_written = g.period_failed = 0;
    g.last_report_ms = now;
    timer_rearm(id, kRateReportMs);
}

bool lists_busy(file_priv* priv)
{
    std::lock_guard<std::mutex> lock(priv->mutex);
    return !priv->queued.empty() || !priv->todo.empty() || !priv->errors.empty();
}

bool request_incomplete(const file_priv* priv)
{
    return !priv || !g.params_set || !priv->ctx_valid;
}

file_item* take_item(file_priv* priv, videobuf_buffer* buf, uint64_t length, bool write)
{
    file_item* item = priv->free_items.pop_front();
    if (!item)
        return nullptr;
    item->buf = buf;
    item->length = length;
    item->offset = 0;
    item->write = write;
    item->opcode = write ? kOpcodeWrite : kOpcodeRead;
    item->ioprio = write ? kPrioBestEffort7 : g_read_prio.load();
    item->error = 0;
    item->aborted = false;
    item->t_queued = getMonotonicTimeMs();
    item->t_submitted = item->t_completed = 0;
    return item;
}

bool mul_fits(uint64_t a, uint64_t b, uint64_t* out)
{
    return !__builtin_mul_overflow(a, b, out);
}

// A deletion reaches the disk with its directory. A sync of every file
// system would wait for every disk of the machine, the recording disks
// under load included, and hold the main thread for seconds.
void flush_directory_of(const std::string& path)
{
    if (fsync_directory(directory_of(path).c_str()) != 0)
        sync();
}

} // namespace

// ---- interface -----------------------------------------------------------

void file_set_timing(const file_timing& timing)
{
    g.timing = timing;
}

int file_setparams(const file_params* params)
{
    if (!params || !params->devices[0] || !params->devices[1]) {
        reportError("Missing parameters in file_setparams().\n");
        return -EINVAL;
    }
    const file_params& p = *params;
    if ((p.framesize & kFrameMask) != 0 || p.framesize < kFrameAlign) {
        reportError("Frame size error in file_setparams(), size=%" PRIx64 ", mask=%x.\n", p.framesize,
                    static_cast<unsigned>(kFrameMask));
        return -EINVAL;
    }
    if (p.nbufs < kMinRequests) {
        reportError("Invalid request buffer count in file_setparams().\n");
        return -EINVAL;
    }
    // A write size of 0 would divide by zero in the ring mapping.
    if (p.writesize == 0 || p.writesize % p.framesize != 0) {
        reportError("Invalid write buffer size: not a multiple of the frame size.\n");
        return -EINVAL;
    }
    uint64_t datalimit;
    if (!mul_fits(p.framesize, p.nframes, &datalimit) || datalimit <= p.framesize) {
        reportError("Invalid Frame/FPS/BufferSeconds values in file_setparams().\n");
        return -EINVAL;
    }
    uint64_t requests;
    if (!mul_fits(p.writesize, p.nbufs, &requests)) {
        reportError("Invalid request buffer count in file_setparams().\n");
        return -EINVAL;
    }
    // Ring: the data limit plus room for every request in flight, rounded up
    // to whole chunk pairs so that both disks hold the same share. Disk
    // offsets are signed 64-bit.
    uint64_t pair, total;
    if (!mul_fits(p.writesize, 2, &pair) || __builtin_add_overflow(datalimit, requests, &total) ||
        __builtin_add_overflow(total, pair - 1, &total) || (total = total / pair * pair) > INT64_MAX) {
        reportError("Invalid Frame/FPS/BufferSeconds values in file_setparams().\n");
        return -EINVAL;
    }
    if (g.open_count.load() > 0) {
        reportError("Re-setting global buffer parameters while buffers are active.\n");
        return -EBUSY;
    }

    logInfo("params->vformat  =%d\n", static_cast<int>(p.vformat));
    logInfo("params->writesize=%ld\n", static_cast<long>(p.writesize));
    logInfo("params->nbufs    =%ld\n", static_cast<long>(p.nbufs));
    logInfo("params->framesize=%ld\n", static_cast<long>(p.framesize));
    logInfo("params->nframes  =%ld\n", static_cast<long>(p.nframes));
    logInfo("params->fps      =%ld\n", static_cast<long>(p.fps));
    logInfo("total =%ld\n", static_cast<long>(total));
    g.devices[0] = p.devices[0];
    g.devices[1] = p.devices[1];
    g.vformat = p.vformat;
    g.framesize = p.framesize;
    g.writesize = p.writesize;
    g.fps = p.fps;
    g.nframes = p.nframes;
    g.nbufs = p.nbufs;
    g.datalimit = datalimit;
    g.total = total;
    g.params_set = true;

    if (g.disks_open) {
        logInfo("File buffer size is: %ld GiB\n", static_cast<long>(g.total >> 30));
        return 0;
    }

    uint64_t size[2] = {0, 0};
    int fd[2] = {-1, -1};
    int rc = 0;
    for (int i = 0; i < 2 && rc == 0; ++i) {
        const char* device = g.devices[i].c_str();
        fd[i] = open(vqe_common::rootedPath(device).c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
        if (fd[i] < 0) {
            int err = errno;
            reportError("Failed to open device %s: %s (%d).\n", device, strerror(err), err);
            rc = -err;
            break;
        }
        off_t end = lseek(fd[i], 0, SEEK_END);
        if (end < 0) {
            int err = errno;
            reportError("Failed to get size of %s: %d (%s).\n", device, err, strerror(err));
            rc = -err;
            break;
        }
        size[i] = static_cast<uint64_t>(end);
    }
    if (rc != 0) {
        for (int& d : fd)
            if (d >= 0)
                close(d);
        return rc;
    }
    g.fd[0] = fd[0];
    g.fd[1] = fd[1];
    g.disks_open = true;
    g.usable = static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(size[0], size[1])) * 3 / 4);
    logInfo("File buffer size is: %ld GiB\n", static_cast<long>(g.total >> 30));
    return 0;
}

file_priv* file_open(int index)
{
    if (index < 0) {
        reportError("Invalid buffer index %d in file_open().\n", index);
        return nullptr;
    }
    file_priv* priv = new (std::nothrow) file_priv();
    if (!priv) {
        reportError("Out of memory while preparing file engine data.\n");
        return nullptr;
    }
    g.open_count.fetch_add(1);
    priv->index = index;
    if (sem_init(&priv->sem, 0, 0) == 0)
        priv->sem_ok = true;
    char name[32];
    snprintf(name, sizeof name, "/buffer_%02d", index);
    priv->meta_path = std::string(product_dir) + name;

    if (!g.disks_open || !g.params_set) {
        reportError("Recording device is not open as it should be.\n");
        file_close(priv);
        return nullptr;
    }
    // This buffer's share of each disk: [index * total / 2, (index + 1) * total / 2).
    uint64_t half = g.total / 2;
    uint64_t base, end;
    bool fits = mul_fits(static_cast<uint64_t>(index), half, &base) &&
                !__builtin_add_overflow(base, half - 1, &end) && end <= INT64_MAX;
    priv->disk_base = fits ? base : 0;
    logDebug("Usable disk size is: %ld GiB, file %d end is at %ld GiB (size=%ld GiB).\n",
             static_cast<long>(g.usable >> 30), index, static_cast<long>(fits ? end >> 30 : LONG_MAX),
             static_cast<long>(g.total >> 30));
    if (!fits || g.usable < end) {
        reportError("Disk size is too small.\n");
        std::string rbuf = vqe_common::rootedPath(kRbufCountPath);
        if (unlink(rbuf.c_str()) != 0)
            logWarn("unlink failed %s.\n", kRbufCountPath);
        flush_directory_of(rbuf);
        file_close(priv);
        return nullptr;
    }
    if (!priv->sem_ok) {
        reportError("Failed to start I/O worker thread.\n");
        file_close(priv);
        return nullptr;
    }

    priv->eventfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (priv->eventfd < 0) {
        int err = errno;
        reportError("Failed to open eventfd notification device: %d (%s).\n", err, strerror(err));
        file_close(priv);
        return nullptr;
    }
    if (poll_add(priv->eventfd, MAINLOOP_DIR_IN, "file_notify", file_notify, priv) != 0) {
        file_close(priv);
        return nullptr;
    }
    priv->watched = true;

    for (int i = 0; i < kWorkers; ++i) {
        if (start_worker(priv, &priv->workers[i]) != 0) {
            reportError("Failed to start I/O worker thread.\n");
            file_close(priv);
            return nullptr;
        }
        ++priv->nworkers;
    }

    file_alloc_bufitems(priv);

    if (g.rate_timer == 0)
        g.rate_timer = timer_add(kRateReportMs, "perf_timer", file_rate_report, nullptr);

    priv->state = EMPTY;
    // A record that a crash left half written never landed.
    const std::string temp = priv->meta_path + ".tmp";
    if (unlink(temp.c_str()) == 0)
        logInfo("Deleting old buffer metadata file: %s\n", temp.c_str());
    file_restore_meta(priv);
    return priv;
}

void file_close(file_priv* priv)
{
    if (!priv)
        return;
    if (priv->nworkers > 0 && priv->ctx_valid && lists_busy(priv))
        file_sync(priv);
    // The workers write the metadata job still waiting before they end.
    {
        std::lock_guard<std::mutex> lock(priv->mutex);
        priv->exiting = true;
    }
    for (int i = 0; i < priv->nworkers; ++i)
        sem_post(&priv->sem);
    for (int i = 0; i < priv->nworkers; ++i)
        pthread_join(priv->workers[i], nullptr);
    priv->nworkers = 0;
    if (priv->ctx_valid) {
        // Waits for requests still in the kernel, so the items can go.
        io_destroy(priv->ctx);
        priv->ctx_valid = false;
    }
    priv->pool.reset();
    if (priv->sem_ok)
        sem_destroy(&priv->sem);
    if (g.rate_timer != 0) {
        timer_del(g.rate_timer);
        g.rate_timer = 0;
    }
    stop_meta_timer(priv);
    if (priv->watched)
        poll_del(priv->eventfd);
    if (priv->eventfd >= 0)
        close(priv->eventfd);
    delete priv;
    g.open_count.fetch_sub(1);
}

int file_write(file_priv* priv, videobuf_buffer* buf)
{
    if (request_incomplete(priv)) {
        reportError("Calling file_write() with incomplete file_priv pointer.\n");
        return -EINVAL;
    }
    std::unique_lock<std::mutex> lock(priv->mutex);
    if (priv->state != RECORDING) {
        reportError("Recording buffer is not recording currently.\n");
        return -EINVAL;
    }
    if (!buf || !buf->complete) {
        reportError("Calling file_write() without a frame descriptor.\n");
        return -EINVAL;
    }
    // One write is one stripe chunk; any other size would straddle disks.
    if (buf->size != g.writesize) {
        reportError("Write request of %zu bytes does not match the write size of %" PRIu64 " bytes.\n",
                    buf->size, g.writesize);
        return -EINVAL;
    }
    file_item* item = take_item(priv, buf, g.writesize, true);
    if (!item) {
        reportError("Failed to find free write buffer descriptor, program logic is defect.\n");
        return -ENOMEM;
    }
    ++priv->outstanding;
    priv->todo.push_back(item);
    lock.unlock();
    sem_post(&priv->sem);
    return 0;
}

int file_read(file_priv* priv, videobuf_buffer* buf)
{
    if (request_incomplete(priv)) {
        reportError("Calling file_read() with incomplete file_priv pointer.\n");
        return -EINVAL;
    }
    std::unique_lock<std::mutex> lock(priv->mutex);
    if (priv->state != PLAYING && priv->state != PAUSED) {
        reportError("Recording buffer is not playing currently.\n");
        return -EINVAL;
    }
    if (!buf || !buf->complete) {
        reportError("Calling file_read() without a frame descriptor.\n");
        return -EINVAL;
    }
    const uint64_t fs = g.framesize;
    const uint64_t valid = valid_bytes(priv);
    const uint64_t first = buf->first_frame;
    const uint64_t count = buf->frames;
    uint64_t end_frame, end_bytes;
    if (__builtin_add_overflow(first, count, &end_frame) || !mul_fits(end_frame, fs, &end_bytes) ||
        valid < end_bytes) {
        reportError("selected playback frames are not yet written. Want: %lu - %lu, avail: %lu.\n",
                    static_cast<unsigned long>(first), static_cast<unsigned long>(first + count),
                    static_cast<unsigned long>(valid / fs));
        return -EAGAIN;
    }
    // Frame 0 is the oldest frame kept; computed without leaving [0, ring).
    uint64_t length = count * fs;
    uint64_t offset = (priv->write_pos + g.total - valid + first * fs) % g.total;
    // A read crossing a chunk would take the rest from the wrong disk.
    if (count == 0 || length > buf->size || offset % g.writesize + length > g.writesize) {
        reportError("Read request of %" PRIu64 " frames at frame %" PRIu64
                    " does not fit one stripe chunk or its descriptor.\n",
                    count, first);
        return -EINVAL;
    }
    file_item* item = take_item(priv, buf, length, false);
    if (!item) {
        reportError("Failed to find free read buffer descriptor, program logic is defect.\n");
        return -ENOMEM;
    }
    item->offset = offset;
    priv->todo.push_back(item);
    lock.unlock();
    sem_post(&priv->sem);
    return 0;
}

void file_sync(file_priv* priv)
{
    if (!priv || priv->eventfd < 0)
        return;
    const int attempts = g.timing.sync_attempts;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(priv->mutex);
            if (priv->queued.empty() && priv->todo.empty() && priv->errors.empty())
                return;
            logDebug("%s(): qued = %p, todo = %p, errs = %p\n", __func__,
                     static_cast<void*>(priv->queued.head), static_cast<void*>(priv->todo.head),
                     static_cast<void*>(priv->errors.head));
        }
        // Wait a moment for the next completion instead of spinning.
        struct pollfd pfd = {priv->eventfd, POLLIN, 0};
        poll(&pfd, 1, g.timing.sync_interval_ms);
        uint64_t n = 0;
        if (read(priv->eventfd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) {
            int err = errno;
            if (attempt == attempts - 1 || err != EAGAIN) {
                logWarn("%s(): stop waiting for outstanding events => no reboot", __func__);
                return;
            }
            n = 0;
        }
        handle_count(priv, n);
    }
}

int file_reset(file_priv* priv)
{
    if (!priv || !g.params_set) {
        reportError("Calling file_reset() with incomplete file_priv pointer.\n");
        return -EINVAL;
    }
    file_sync(priv);
    unsigned finished = 0;
    {
        std::lock_guard<std::mutex> lock(priv->mutex);
        stop_meta_timer(priv);
        priv->state = EMPTY;
        // Failed submissions waiting on the error list are given up too:
        // their ring offsets belong to the recording that is gone.
        for (item_list* list : {&priv->todo, &priv->queued, &priv->completed, &priv->errors})
            for (file_item* item = list->head; item; item = item->next)
                item->aborted = true;
        priv->write_pos = priv->read_start = priv->bytes_written = priv->submit_pos = 0;
        priv->mark_in = priv->mark_out = 0;
        // Writes that completed out of order have nothing left to wait for.
        retire_writes(priv, &finished);
        // No record made before the reset may bring the file back; the
        // deletion is the metadata worker's like every file change.
        priv->meta_void_seq = priv->meta_seq;
        priv->meta_stored_gone = true;
        meta_job remove;
        remove.remove = true;
        queue_meta_job(priv, remove);
    }
    return 0;
}

int file_getstate(file_priv* priv)
{
    if (!priv)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(priv->mutex);
    return priv->state;
}

int file_setstate(file_priv* priv, int state)
{
    if (!priv) {
        reportError("file_setmode() called with NULL file_priv pointer.\n");
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(priv->mutex);
    const int from = priv->state;
    switch (state) {
    case IDLE:
        if (from == EMPTY) {
            logWarn("Cannot switch buffer from EMPTY to IDLE state: no data available.\n");
            return -EINVAL;
        }
        priv->state = IDLE;
        stop_meta_timer(priv);
        if (from == RECORDING && priv->outstanding == 0)
            file_finish_recording(priv);
        return 0;
    case RECORDING:
        if (from != EMPTY) {
            logWarn("Cannot record into a buffer that is not EMPTY.\n");
            return -EBUSY;
        }
        // An empty buffer records from the start of its ring.
        priv->write_pos = priv->read_start = priv->bytes_written = priv->submit_pos = 0;
        priv->state = RECORDING;
        priv->meta_dirty = false;
        // A crash while recording keeps what was written up to about one
        // interval before it.
        if (g.timing.meta_interval_ms > 0 && priv->meta_timer == 0)
            priv->meta_timer = timer_add(g.timing.meta_interval_ms, "file_meta", file_meta_tick, priv);
        return 0;
    case PLAYING:
    case PAUSED:
        if (from != IDLE && from != PLAYING && from != PAUSED) {
            logWarn("Cannot switch to playback from EMPTY or RECORDING state.\n");
            return -EINVAL;
        }
        priv->state = state;
        return 0;
    default:
        reportError("Invalid buffer state argument %d passed to file_setstate().\n", state);
        return -EINVAL;
    }
}

long file_nframes(file_priv* priv)
{
    if (request_incomplete(priv)) {
        reportError("Calling file_nframes() with incomplete file_priv pointer.\n");
        return 0;
    }
    std::lock_guard<std::mutex> lock(priv->mutex);
    return static_cast<long>(valid_bytes(priv) / g.framesize);
}

long file_wframepos(file_priv* priv)
{
    if (request_incomplete(priv)) {
        reportError("Calling file_wframepos() with incomplete file_priv pointer.\n");
        return 0;
    }
    std::lock_guard<std::mutex> lock(priv->mutex);
    if (priv->state != RECORDING) {
        reportError("Calling file_wframepos() while the buffer is not recording.\n");
        return 0;
    }
    return static_cast<long>(priv->submit_pos / g.framesize);
}

int file_getmarks(file_priv* priv, uint32_t* in, uint32_t* out)
{
    if (!priv || !in || !out)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(priv->mutex);
    *in = priv->mark_in;
    *out = priv->mark_out;
    return 0;
}

int file_setmarks(file_priv* priv, uint32_t in, uint32_t out)
{
    if (!priv || !g.params_set)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(priv->mutex);
    priv->mark_in = in;
    priv->mark_out = out;
    file_write_meta(priv, false);
    return 0;
}

int file_get_userdata(file_priv* priv, uint64_t* out)
{
    if (!priv || !out)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(priv->mutex);
    *out = priv->user_data;
    return 0;
}

int file_set_userdata(file_priv* priv, const uint64_t* in)
{
    if (!priv || !in || !g.params_set)
        return -EINVAL;
    std::lock_guard<std::mutex> lock(priv->mutex);
    priv->user_data = *in;
    file_write_meta(priv, false);
    return 0;
}

uint64_t file_ringsize()
{
    return g.total;
}

void file_remove_stale_meta(int count)
{
    DIR* dir = opendir(product_dir);
    if (!dir)
        return;
    static const char kPrefix[] = "buffer_";
    const size_t plen = sizeof kPrefix - 1;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, kPrefix, plen) != 0 || name[plen] == '\0')
            continue;
        // Both "buffer_7" and "buffer_07", and the half-written "buffer_07.tmp"
        // of a buffer that no longer exists; digits only, large numbers
        // saturate.
        uint64_t number = 0;
        bool digits = true;
        const char* c = name + plen;
        for (; *c && *c != '.'; ++c) {
            if (*c < '0' || *c > '9') {
                digits = false;
                break;
            }
            number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(*c - '0'), UINT32_MAX);
        }
        if (c == name + plen || (*c != '\0' && strcmp(c, ".tmp") != 0))
            digits = false;
        if (!digits || (count > 0 && number < static_cast<uint64_t>(count)))
            continue;
        std::string path = std::string(product_dir) + "/" + name;
        logInfo("Deleting old buffer metadata file: %s\n", path.c_str());
        unlink(path.c_str());
    }
    closedir(dir);
}
