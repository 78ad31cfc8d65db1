/*
 * Stands between the file engine and libaio, sync and fsync: the __wrap_ functions log what
 * passes, apply an armed fault and otherwise go on to the __real_ ones. The functions in aio_seam
 * arm faults and read the logs, while the engine's threads run the wrappers; both sides meet in
 * one State guarded by its mutex. The real calls are made after the lock is given up, so a
 * blocking fetch or a slow flush does not stop the test from arming or asking. reset() has to run
 * on the test's own thread, because the fsync wrapper tells workers from it by the thread id
 * stored there.
 */
#include "aio_seam.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <libaio.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
// With --wrap the linker sends a call of io_submit to __wrap_io_submit and binds __real_io_submit
// to the library's function. C linkage keeps the names unmangled so that they match.
int __real_io_submit(io_context_t ctx, long nr, struct iocb* ios[]);
int __real_io_getevents(io_context_t ctx, long min_nr, long nr, struct io_event* events,
                        struct timespec* timeout);
int __wrap_io_submit(io_context_t ctx, long nr, struct iocb* ios[]);
int __real_io_setup(int maxevents, io_context_t* ctxp);
int __wrap_io_setup(int maxevents, io_context_t* ctxp);
int __wrap_io_getevents(io_context_t ctx, long min_nr, long nr, struct io_event* events,
                        struct timespec* timeout);
void __real_sync();
void __wrap_sync();
int __real_fsync(int fd);
int __wrap_fsync(int fd);
}

namespace {

// An armed failure: the first completion whose data pointer equals this one is changed, and the
// entry is used up with it.
struct FailedCompletion {
    const void* data;
    int err;
};

struct State {
    std::mutex mutex;
    std::vector<aio_seam::Submission> submissions;
    int fail_rc = 0;
    int fail_count = 0;
    bool hold_next = false;
    // The seam keeps the pointer alone, so the iocb must stay valid until release_held() or
    // drop_held(). Non-null is what holding() reports.
    struct iocb* held = nullptr;
    io_context_t held_ctx = nullptr;
    std::vector<FailedCompletion> failed;
    std::vector<void*> strays;
    bool refuse_rt_reads = false;
    // The eventfd of the last logged request, where injected ticks go. It is -1 until a first
    // submission has been seen, and tick() then writes nothing.
    int last_resfd = -1;
    size_t events = 0;
    int setup_rc = 0;
    std::vector<std::string> flushes;
    std::vector<std::string> reset_thread_flushes;
    std::thread::id reset_thread;
    bool hold_fsyncs = false;
    // reset() does not zero this: the waiters it wakes count themselves out.
    int fsyncs_waiting = 0;
    int fail_fsyncs = 0;
    std::condition_variable fsync_released;
};

State& state()
{
    static State s;
    return s;
}

// An eventfd takes an 8-byte integer and adds it to its counter, so this stands for one
// completion.
void tick(int fd)
{
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) != sizeof one)
        std::abort();
}

} // namespace

int __wrap_io_submit(io_context_t ctx, long nr, struct iocb* ios[])
{
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (long i = 0; i < nr; ++i) {
            const struct iocb* cb = ios[i];
            // u.v and u.c are two views of one union: the vector view gives the segments and the
            // offset, the common view the flags and the eventfd.
            const auto* iov = static_cast<const struct iovec*>(cb->u.v.vec);
            aio_seam::Submission sub{};
            sub.opcode = cb->aio_lio_opcode;
            sub.reqprio = cb->aio_reqprio;
            sub.flags = cb->u.c.flags;
            sub.fd = cb->aio_fildes;
            sub.offset = cb->u.v.offset;
            sub.segments = cb->u.v.nr;
            // The length is logged for a single segment; with several segments or no array it is
            // 0.
            sub.length = iov && cb->u.v.nr == 1 ? iov->iov_len : 0;
            sub.data = cb->data;
            sub.resfd = cb->u.c.resfd;
            // Logged before the faults are looked at, so refused and held requests show up in
            // submissions() too.
            s.submissions.push_back(sub);
            s.last_resfd = static_cast<int>(cb->u.c.resfd);
        }
        // The I/O class sits above bit 13 of the priority: 0x2007 >> 13 is 1 (real-time) and is
        // refused, 0x4007 >> 13 is 2 (best-effort) and passes. This refusal comes first and does
        // not use up a counted failure.
        if (s.refuse_rt_reads && nr == 1 && ios[0]->aio_lio_opcode == IO_CMD_PREADV &&
            (ios[0]->aio_reqprio >> 13) == 1)
            return -EPERM;
        if (s.fail_count > 0) {
            --s.fail_count;
            return s.fail_rc;
        }
        // The result 1 tells the engine that its request was accepted, yet the kernel has not seen
        // it, so no completion comes before release_held().
        if (s.hold_next && nr == 1) {
            s.hold_next = false;
            s.held = ios[0];
            s.held_ctx = ctx;
            return 1;
        }
    }
    return __real_io_submit(ctx, nr, ios);
}

int __wrap_io_setup(int maxevents, io_context_t* ctxp)
{
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.setup_rc != 0) {
            int rc = s.setup_rc;
            s.setup_rc = 0;
            return rc;
        }
    }
    return __real_io_setup(maxevents, ctxp);
}

int __wrap_io_getevents(io_context_t ctx, long min_nr, long nr, struct io_event* events,
                        struct timespec* timeout)
{
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A stray is returned alone and at once, whatever min_nr and the timeout say. Real events
        // stay in the kernel for the next fetch.
        if (!s.strays.empty() && nr > 0) {
            std::memset(&events[0], 0, sizeof events[0]);
            events[0].data = s.strays.front();
            s.strays.erase(s.strays.begin());
            ++s.events;
            return 1;
        }
    }
    // Called without the lock, since it can block for the whole timeout.
    int rc = __real_io_getevents(ctx, min_nr, nr, events, timeout);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (rc > 0)
        s.events += static_cast<size_t>(rc);
    // On a timeout (0) or an error (negative) the loop does not run, and armed failures stay
    // armed.
    for (int i = 0; i < rc; ++i) {
        for (auto it = s.failed.begin(); it != s.failed.end(); ++it) {
            if (it->data == events[i].data) {
                // res is unsigned, so the negative value goes through long to keep its sign: err 5
                // is read back as -5.
                events[i].res = static_cast<unsigned long>(static_cast<long>(-it->err));
                s.failed.erase(it);
                break;
            }
        }
    }
    return rc;
}

void __wrap_sync()
{
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.flushes.push_back("sync");
    }
    __real_sync();
}

int __wrap_fsync(int fd)
{
    struct stat st;
    // The inode names the file without a path. If fstat fails nothing is logged, and the real
    // fsync reports the error.
    if (fstat(fd, &st) == 0) {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        const std::string flush = "fsync " + std::to_string(st.st_ino);
        s.flushes.push_back(flush);
        if (std::this_thread::get_id() == s.reset_thread)
            s.reset_thread_flushes.push_back(flush);
        const bool worker = std::this_thread::get_id() != s.reset_thread;
        // Failures are taken before holds, so a counted failure returns at once even while fsyncs
        // are held. Directories are exempt from both.
        if (S_ISREG(st.st_mode) && worker && s.fail_fsyncs > 0) {
            --s.fail_fsyncs;
            errno = EIO;
            return -1;
        }
        // The test's own thread is never held: it could not release itself.
        if (S_ISREG(st.st_mode) && s.hold_fsyncs && worker) {
            ++s.fsyncs_waiting;
            // The wait gives up the mutex, so other threads can still log flushes, read the count
            // and release. The predicate sends a spurious wake-up back to waiting.
            s.fsync_released.wait(lock, [&s] { return !s.hold_fsyncs; });
            --s.fsyncs_waiting;
        }
    }
    return __real_fsync(fd);
}

namespace aio_seam {

// Disarms the faults and empties the logs. A held request is forgotten, not submitted, and waiting
// fsyncs are let go.
void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.submissions.clear();
    s.fail_rc = s.fail_count = 0;
    s.hold_next = false;
    s.held = nullptr;
    s.held_ctx = nullptr;
    s.failed.clear();
    s.strays.clear();
    s.refuse_rt_reads = false;
    s.events = 0;
    s.setup_rc = 0;
    s.flushes.clear();
    s.reset_thread_flushes.clear();
    s.reset_thread = std::this_thread::get_id();
    s.hold_fsyncs = false;
    s.fail_fsyncs = 0;
    s.fsync_released.notify_all();
}

void fail_setup(int rc)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setup_rc = rc;
}

size_t events_fetched()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.events;
}

std::vector<Submission> submissions()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.submissions;
}

void fail_submissions(int rc, int count)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fail_rc = rc;
    s.fail_count = count;
}

void hold_next_submission()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hold_next = true;
}

bool holding()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.held != nullptr;
}

// The pointer is taken out under the lock, so one request cannot be submitted twice. It goes
// straight to the real call: it is not logged again and meets no other armed fault.
void release_held()
{
    State& s = state();
    struct iocb* cb;
    io_context_t ctx;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        cb = s.held;
        ctx = s.held_ctx;
        s.held = nullptr;
    }
    if (cb && __real_io_submit(ctx, 1, &cb) != 1)
        std::abort();
}

void drop_held()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.held = nullptr;
}

// Matched by pointer, one completion per call: arming the same descriptor twice fails two of its
// completions.
void fail_completion(const void* descriptor, int err)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failed.push_back({descriptor, err});
}

void inject_stray_event(void* descriptor)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Queued before the tick, so that a thread woken by the eventfd finds the stray waiting.
    s.strays.push_back(descriptor);
    tick(s.last_resfd);
}

void inject_stray_tick()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    tick(s.last_resfd);
}

void refuse_realtime_reads(bool on)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refuse_rt_reads = on;
}

std::vector<std::string> flushes()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.flushes;
}

std::vector<std::string> flushes_on_reset_thread()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reset_thread_flushes;
}

void hold_file_fsyncs()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hold_fsyncs = true;
}

void fail_file_fsyncs(int count)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fail_fsyncs = count;
}

int fsyncs_waiting()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fsyncs_waiting;
}

void release_fsyncs()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hold_fsyncs = false;
    s.fsync_released.notify_all();
}

} // namespace aio_seam
