// Fault injection for the file engine's tests: io_setup, io_submit and
// io_getevents are wrapped at link time (-Wl,--wrap) in the test binary
// only. With no fault armed they pass straight through to libaio. sync and
// fsync are wrapped too, to see what the engine flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aio_seam {

// What the engine handed to the kernel, one record per io_submit call.
struct Submission {
    short opcode;
    short reqprio;
    unsigned flags;
    int fd;
    long long offset;
    size_t length;
    size_t segments;
    const void* data;  // the frame descriptor
    unsigned resfd;
};

void reset();
std::vector<Submission> submissions();
// Completion events handed to the engine so far (injected ones included).
size_t events_fetched();

// The next `count` submissions return `rc` without reaching the kernel.
void fail_submissions(int rc, int count = 1);

// The next submission is accepted (result 1) but kept back until released.
void hold_next_submission();
bool holding();
// Hands the held request to the kernel now.
void release_held();
// Forgets the held request without submitting it (its item is gone).
void drop_held();

// Completions of this descriptor come back with the result -err.
void fail_completion(const void* descriptor, int err);

// A completion event for `descriptor` that no request produced: the next
// fetch returns it first, and the eventfd is ticked for it as the kernel
// would.
void inject_stray_event(void* descriptor);
// A tick on the eventfd with no event behind it.
void inject_stray_tick();

// The next io_setup returns `rc` without making a context.
void fail_setup(int rc);

// Reads in the real-time I/O class are refused with -EPERM, as the kernel
// does without CAP_SYS_ADMIN / CAP_SYS_NICE.
void refuse_realtime_reads(bool on);

// Flushes since the last reset, in order: "sync" for every file system,
// "fsync <inode>" for one file or directory.
std::vector<std::string> flushes();
// Those of the flushes made on the thread that called reset().
std::vector<std::string> flushes_on_reset_thread();

// fsync of a regular file on any other thread than the one that called
// reset() waits, as on a loaded disk, until released.
void hold_file_fsyncs();
// The next `count` fsync calls of a regular file on other threads fail
// with EIO.
void fail_file_fsyncs(int count);
// fsync calls waiting now.
int fsyncs_waiting();
// Lets the waiting and all later fsync calls through.
void release_fsyncs();

} // namespace aio_seam
