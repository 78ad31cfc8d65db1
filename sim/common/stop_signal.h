// The stop of a simulated part's program: SIGINT, SIGTERM or SIGHUP ends its
// wait. The signal may land on any of the part's threads, so the handler
// wakes the main one through a pipe instead of interrupting its wait.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

inline int stop_pipe[2] = {-1, -1};

inline void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(stop_pipe[1], &byte, 1);
    errno = saved;
}

// Before the part starts its threads; false when the pipe cannot be made.
inline bool catchStopSignals()
{
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        perror("pipe2");
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    return true;
}

inline void waitForStopSignal()
{
    char byte;
    while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace sim
