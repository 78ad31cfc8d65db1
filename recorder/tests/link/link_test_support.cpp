/*
 * Drives the recorder's mainloop from a test and inspects what it leaves behind. runUntil() puts a
 * Run record on its stack and a one-millisecond timer in the loop; check() rearms that timer until
 * the condition holds or the deadline passes, then ends the loop. mainloop_init() must have been
 * called before.
 */
#include "link_test_support.h"

#include "vqe_common/device.h"

#include <chrono>
#include <dirent.h>
#include <unistd.h>

namespace link_testing {

void freeContext(lumivant_priv* priv)
{
    if (priv->link->msg_fd >= 0)
        vqe_common::devClose(priv->link->msg_fd);
    delete priv;
}

void handle_unbuilt(lumivant_priv* priv, uint8_t* message, size_t)
{
    constexpr int kNoHandler = 95;
    // The request's buffer serves as the reply's buffer too, so the reply is the header alone.
    rpmsg_reply(priv, message, message, kNoHandler, RPMSG_HEADER_SIZE);
}

namespace {

struct Run {
    const std::function<bool()>* done;
    std::chrono::steady_clock::time_point deadline;
    bool ended_here = false;
};

void check(uint64_t id, void* user)
{
    auto* run = static_cast<Run*>(user);
    if ((*run->done)() || std::chrono::steady_clock::now() >= run->deadline) {
        run->ended_here = true;
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        return;
    }
    // The timer fires once per arming, so each check has to arm the next.
    timer_rearm(id, 1);
}

} // namespace

int runUntil(const std::function<bool()>& done, int timeout_ms)
{
    Run run{&done, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)};
    uint64_t timer = timer_add(1, "test_check", check, &run);
    int flags = mainloop_run();
    // run lives on this stack frame, so the timer must be gone before returning, also when the
    // loop ended by itself.
    timer_del(timer);
    // A terminate bit that came from elsewhere stays visible to the caller.
    if (run.ended_here)
        flags &= ~static_cast<int>(MAINLOOP_EXIT_TERMINATE);
    return flags;
}

void runFor(int ms)
{
    runUntil([] { return false; }, ms);
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& l : lines)
        if (l == text)
            return true;
    return false;
}

bool hasLinePrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

int openDescriptors()
{
    // Counts the entries except "." and "..".
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

} // namespace link_testing
