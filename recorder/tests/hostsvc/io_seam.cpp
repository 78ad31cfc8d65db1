/*
 * Calls that the linker redirects to the __wrap_ functions at the end either fail with a chosen
 * errno or go on to the real function. For fsync, rename and write that choice is made in take(),
 * which notes the call and uses up the failure planned for its name. pwrite takes no part in this
 * and waits on a condition variable while a hold is set. Tests plan from one thread while the
 * wrapped calls may come from others, so one mutex guards the shared state.
 */
#include "io_seam.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
ssize_t __real_write(int fd, const void* buffer, size_t size);
ssize_t __real_pwrite(int fd, const void* buffer, size_t size, off_t offset);
}

namespace io_seam {
namespace {

std::mutex g_mutex;
bool g_record = false;
std::vector<std::string> g_events;
struct Failure {
    int error;
    int count;
    int skip;
};
std::map<std::string, Failure> g_failures;
std::condition_variable g_hold_changed;
bool g_hold = false;
int g_held = 0;

// True with errno set when this call is to fail.
bool take(const std::string& call, const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Noted before the failure is decided, so a call that fails appears among the events too.
    if (g_record)
        g_events.push_back(call + " " + what);
    auto it = g_failures.find(call);
    if (it == g_failures.end() || it->second.count <= 0)
        return false;
    // With count 1 and skip 1 the first call passes here, the second fails, and the third finds
    // count 0 and passes.
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    --it->second.count;
    errno = it->second.error;
    return true;
}

std::string inodeOf(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "?";
    // The inode stays the same across reopening and renaming, so events on one file can be
    // matched.
    return std::to_string(st.st_ino);
}

bool regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

void record(bool on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record = on;
}

void failNext(const std::string& call, int error, int count, int skip)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failures[call] = {error, count, skip};
}

void holdPwrite(bool hold)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = hold;
    g_hold_changed.notify_all();
}

int pwritesHeld()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_held;
}

void waitWhileHeld()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_held;
    // Waiting gives up the mutex, which lets holdPwrite() and pwritesHeld() run. Without a hold it
    // returns at once.
    g_hold_changed.wait(lock, [] { return !g_hold; });
    --g_held;
}

void reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // g_held is left alone: the woken waiters count themselves out.
    g_hold = false;
    g_hold_changed.notify_all();
    g_record = false;
    g_events.clear();
    g_failures.clear();
}

} // namespace io_seam

extern "C" int __wrap_fsync(int fd)
{
    if (io_seam::take("fsync", io_seam::inodeOf(fd)))
        return -1;
    return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to)
{
    if (io_seam::take("rename", std::string(from) + " " + to))
        return -1;
    return __real_rename(from, to);
}

extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t size)
{
    // Tested first, so writes to pipes or sockets neither appear as events nor use up a planned
    // failure.
    if (io_seam::regular(fd) && io_seam::take("write", io_seam::inodeOf(fd)))
        return -1;
    return __real_write(fd, buffer, size);
}

extern "C" ssize_t __wrap_pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    io_seam::waitWhileHeld();
    return __real_pwrite(fd, buffer, size, offset);
}
