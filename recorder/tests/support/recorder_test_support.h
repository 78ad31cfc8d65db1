// Fixtures for the recorder's unit tests: a fake loop clock, pipes, and a
// thread that interrupts the main thread's poll with a signal.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <thread>

namespace recorder_testing {

// Replaces the mainloop's clock for the life of the object. Each reading
// takes the next scripted value when there is one, else `now`; a value of 0
// is a failed reading (errno EINVAL). Handlers move `now` to look slow.
class FakeClock {
public:
    explicit FakeClock(uint64_t start = 100000);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    static void advance(uint64_t ms);
    static void set(uint64_t ms);
    static uint64_t now();
    // Readings to hand out before `now` again, in order.
    static void script(std::initializer_list<uint64_t> readings);
    static int reads();
};

// A pipe whose ends close with the object.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void put(const std::string& bytes = "x") const;
    // Reads whatever is there (the read end is non-blocking).
    std::string drain() const;
    void closeWriteEnd();

private:
    int fds_[2] = {-1, -1};
};

// Waits on a thread of its own until the calling thread sits in poll(), then
// sends it `signal` once. The signal's handler must be installed by the test
// without SA_RESTART.
class PollInterrupter {
public:
    explicit PollInterrupter(int signal);
    ~PollInterrupter();
    PollInterrupter(const PollInterrupter&) = delete;
    PollInterrupter& operator=(const PollInterrupter&) = delete;

    // True once the signal was sent; waits for the thread.
    bool join();

private:
    std::thread thread_;
    bool sent_ = false;
    bool joined_ = false;
};

// Installs `handler` for `signal` with an empty mask and no flags (no
// SA_RESTART, so poll() sees EINTR); the previous action comes back with the
// object.
class SignalAction {
public:
    SignalAction(int signal, void (*handler)(int));
    ~SignalAction();
    SignalAction(const SignalAction&) = delete;
    SignalAction& operator=(const SignalAction&) = delete;

private:
    int signal_;
    struct sigaction previous_ {};
};

} // namespace recorder_testing
