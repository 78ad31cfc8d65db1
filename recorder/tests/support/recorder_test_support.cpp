/*
 * Backs the test helpers for time, pipes and signals. The mainloop takes its clock as a plain
 * function, so the fake clock's state sits in file-level variables shared by all FakeClock
 * objects. The interrupter watches the calling thread through /proc and signals it once it is
 * blocked in poll.
 */
#include "recorder_test_support.h"

#include "mainloop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace recorder_testing {
namespace {

uint64_t g_now = 0;
std::deque<uint64_t> g_script;
int g_reads = 0;

uint64_t fake_clock_read()
{
    ++g_reads;
    // A scripted value wins without changing g_now: with g_now 100 and the script {5, 0}, three
    // readings give 5, 0 and 100.
    uint64_t value = g_now;
    if (!g_script.empty()) {
        value = g_script.front();
        g_script.pop_front();
    }
    if (value == 0)
        errno = EINVAL;
    return value;
}

// Whether thread `tid` of this process is blocked in poll() or ppoll().
bool in_poll(pid_t tid)
{
    // The file begins with the number of the blocking system call; for a running thread it holds a
    // word instead, so the extraction fails.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return false;
    return number == SYS_poll || number == SYS_ppoll;
}

} // namespace

FakeClock::FakeClock(uint64_t start)
{
    g_now = start;
    g_script.clear();
    g_reads = 0;
    mainloop_set_clock(fake_clock_read);
}

FakeClock::~FakeClock()
{
    mainloop_set_clock(nullptr);
}

void FakeClock::advance(uint64_t ms)
{
    g_now += ms;
}

void FakeClock::set(uint64_t ms)
{
    g_now = ms;
}

uint64_t FakeClock::now()
{
    return g_now;
}

void FakeClock::script(std::initializer_list<uint64_t> readings)
{
    g_script.assign(readings.begin(), readings.end());
}

int FakeClock::reads()
{
    return g_reads;
}

Pipe::Pipe()
{
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        ADD_FAILURE() << "pipe2: " << strerror(errno);
}

Pipe::~Pipe()
{
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

void Pipe::put(const std::string& bytes) const
{
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string Pipe::drain() const
{
    std::string out;
    char buffer[256];
    ssize_t n;
    // With the write end open, an empty pipe ends the loop with EAGAIN; with it closed, with end
    // of file.
    while ((n = read(fds_[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

void Pipe::closeWriteEnd()
{
    if (fds_[1] >= 0)
        close(fds_[1]);
    // Keeps the destructor from closing a number that may be in use again.
    fds_[1] = -1;
}

PollInterrupter::PollInterrupter(int signal)
{
    // Must be read here: inside the lambda it would name the helper thread.
    const pid_t target = static_cast<pid_t>(syscall(SYS_gettid));
    const pid_t process = getpid();
    thread_ = std::thread([this, target, process, signal] {
        // Bounds the wait, so join() returns false when the target never polls.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (in_poll(target)) {
                sent_ = syscall(SYS_tgkill, process, target, signal) == 0;
                return;
            }
            std::this_thread::yield();
        }
    });
}

PollInterrupter::~PollInterrupter()
{
    join();
}

bool PollInterrupter::join()
{
    // sent_ is not atomic; joining first makes the thread's write visible here.
    if (!joined_ && thread_.joinable())
        thread_.join();
    joined_ = true;
    return sent_;
}

SignalAction::SignalAction(int signal, void (*handler)(int)) : signal_(signal)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, &previous_);
}

SignalAction::~SignalAction()
{
    sigaction(signal_, &previous_, nullptr);
}

} // namespace recorder_testing
