#include "mainloop.h"

#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <unistd.h>

namespace {

struct Watcher {
    Watcher* next;
    bool deleted;
    int fd;
    short events;
    const char* name;
    mainloop_poll_cb callback;
    void* user;
};

struct Timer {
    Timer* next;
    uint64_t id;
    bool done;
    int remaining_ms;
    const char* name;
    mainloop_timer_cb callback;
    void* user;
};

struct MainloopState {
    int running;
    int stop;
    uint32_t exit_flags;
    int exit_error;    // the error of the step that ended the run with errors
    uint64_t timer_counter;
    Watcher* watchers;
    Timer* timers;
    // Watchers not marked deleted; never more than the poll set holds.
    int live_watchers;
    int poll_count;
    // The watchers' records, then the signal wake-up's.
    pollfd poll_set[MAINLOOP_MAX_WATCHERS + 1];
    // The watcher each poll record was filled from. A watcher is freed only
    // at the end of a pass and poll_add reuses the entry of a known
    // descriptor, so this is the watcher a lookup by descriptor would find.
    Watcher* poll_owner[MAINLOOP_MAX_WATCHERS];
};

MainloopState* g_state = nullptr;

volatile sig_atomic_t g_signal = 0;

// Wakes the poll when a signal is stored. The flag alone is missed when the
// signal lands between its check and the poll, or on another thread than
// the loop's: the loop would sleep until its next timer.
int g_wake_read = -1;
volatile sig_atomic_t g_wake_write = -1;

void drain_wake()
{
    char bytes[64];
    while (g_wake_read >= 0 && read(g_wake_read, bytes, sizeof bytes) > 0) {
    }
}

void close_wake()
{
    const int write_end = g_wake_write;
    g_wake_write = -1;
    if (write_end >= 0)
        close(write_end);
    if (g_wake_read >= 0)
        close(g_wake_read);
    g_wake_read = -1;
}

mainloop_clock_fn g_clock = nullptr;

uint64_t now_ms()
{
    return g_clock != nullptr ? g_clock() : vqe_common::getMonotonicTimeMs();
}

// Time between two readings; a failed reading (0) or a clock that went back
// counts as no time.
int64_t elapsed_ms(uint64_t from, uint64_t to)
{
    if (from == 0 || to == 0 || to < from)
        return 0;
    const uint64_t d = to - from;
    return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
}

const short k_direction_events[] = {
    POLLIN,
    POLLOUT,
    POLLIN | POLLOUT,
    POLLPRI,
    0,
};

Watcher* find_watcher(int fd)
{
    for (Watcher* w = g_state->watchers; w != nullptr; w = w->next)
        if (w->fd == fd)
            return w;
    return nullptr;
}

Timer* find_timer(uint64_t id)
{
    for (Timer* t = g_state->timers; t != nullptr; t = t->next)
        if (t->id == id)
            return t;
    return nullptr;
}

void free_deleted_watchers()
{
    Watcher** link = &g_state->watchers;
    while (*link != nullptr) {
        Watcher* w = *link;
        if (w->deleted) {
            *link = w->next;
            delete w;
        } else {
            link = &w->next;
        }
    }
}

void free_done_timers()
{
    Timer** link = &g_state->timers;
    while (*link != nullptr) {
        Timer* t = *link;
        if (t->done) {
            *link = t->next;
            delete t;
        } else {
            link = &t->next;
        }
    }
}

int pass_timeout_ms()
{
    int timeout = -1;
    for (const Timer* t = g_state->timers; t != nullptr; t = t->next) {
        // A negative remaining time fires on the next pass without forcing
        // this poll to return early.
        if (t->done || t->remaining_ms < 0)
            continue;
        if (timeout < 0 || t->remaining_ms < timeout)
            timeout = t->remaining_ms;
    }
    return timeout < 0 ? MAINLOOP_IDLE_TIMEOUT_MS : timeout;
}

void fill_poll_set()
{
    int n = 0;
    for (Watcher* w = g_state->watchers; w != nullptr; w = w->next) {
        if (w->deleted)
            continue;
        g_state->poll_set[n] = pollfd{w->fd, w->events, 0};
        g_state->poll_owner[n] = w;
        ++n;
    }
    g_state->poll_count = n;
    g_state->poll_set[n] = pollfd{g_wake_read, POLLIN, 0};
}

void handle_timers(int64_t elapsed)
{
    for (Timer* t = g_state->timers; t != nullptr; t = t->next) {
        const int64_t r = static_cast<int64_t>(t->remaining_ms) - elapsed;
        t->remaining_ms = r < INT_MIN ? INT_MIN : static_cast<int>(r);
    }
    // Timers added by a callback go to the head and wait for the next pass.
    for (Timer* t = g_state->timers; t != nullptr; t = t->next) {
        if (t->done || t->remaining_ms >= 1)
            continue;
        t->done = true;
        const uint64_t start = now_ms();
        t->callback(t->id, t->user);
        const int64_t took = elapsed_ms(start, now_ms());
        if (took > MAINLOOP_SLOW_MS)
            reportError("Timer %s handler took %ld ms.\n", t->name, static_cast<long>(took));
    }
}

void poll_handle()
{
    for (int i = 0; i < g_state->poll_count; ++i) {
        const pollfd& p = g_state->poll_set[i];
        if (p.revents == 0)
            continue;
        Watcher* w = g_state->poll_owner[i];
        if (w->deleted)
            continue;
        const uint64_t start = now_ms();
        w->callback(p.fd, w->user);
        const int64_t took = elapsed_ms(start, now_ms());
        if (took > MAINLOOP_SLOW_MS)
            reportError("Poll %s handler took %ld ms.\n", w->name, static_cast<long>(took));
    }
}

// Every way out of a run leaves the state ready for the next one.
int end_run(int result)
{
    g_state->running = 0;
    g_state->stop = 0;
    return result;
}

} // namespace

int mainloop_init()
{
    if (g_state != nullptr) {
        reportError("Trying to re-initialize mainloop!\n");
        return -EINVAL;
    }
    g_state = new (std::nothrow) MainloopState();
    if (g_state == nullptr) {
        reportError("Could not allocate mainloop data!\n");
        return -ENOMEM;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        const int error = errno;
        reportError("Could not create mainloop wake-up pipe: %s\n", strerror(error));
        delete g_state;
        g_state = nullptr;
        return -error;
    }
    g_wake_read = fds[0];
    g_wake_write = fds[1];
    return 0;
}

void mainloop_destroy()
{
    if (g_state == nullptr)
        return;
    if (g_state->running) {
        // Freeing the state under a running pass would leave it walking freed
        // entries; the run's caller destroys it afterwards.
        reportError("Mainloop destroy called while running.\n");
        return;
    }
    for (Watcher* w = g_state->watchers; w != nullptr;) {
        Watcher* next = w->next;
        delete w;
        w = next;
    }
    for (Timer* t = g_state->timers; t != nullptr;) {
        Timer* next = t->next;
        delete t;
        t = next;
    }
    delete g_state;
    g_state = nullptr;
    close_wake();
}

int poll_add(int fd, int direction, const char* name, mainloop_poll_cb callback, void* user)
{
    if (g_state == nullptr) {
        reportError("Trying to add poll file descriptor before mainloop_init().\n");
        return -1;
    }
    if (direction < 0 || direction > MAINLOOP_DIR_NONE) {
        reportError("Invalid value %d passed for I/O direction.\n", direction);
        return -1;
    }
    Watcher* w = find_watcher(fd);
    const bool adds_live = w == nullptr || w->deleted;
    if (adds_live && g_state->live_watchers >= MAINLOOP_MAX_WATCHERS) {
        reportError("Too many poll file descriptors (max %d).\n", MAINLOOP_MAX_WATCHERS);
        return -1;
    }
    if (w == nullptr) {
        w = new (std::nothrow) Watcher();
        if (w == nullptr) {
            reportError("Could not allocate poll file descriptor data.\n");
            return -1;
        }
        w->fd = fd;
        w->name = name;
        w->next = g_state->watchers;
        g_state->watchers = w;
    }
    // A known descriptor keeps its entry and its name; a deleted mark is lifted.
    w->events = k_direction_events[direction];
    w->callback = callback;
    w->user = user;
    w->deleted = false;
    if (adds_live)
        ++g_state->live_watchers;
    return 0;
}

int poll_del(int fd)
{
    if (g_state == nullptr) {
        reportError("Trying to del file descriptor before mainloop_init().\n");
        return -1;
    }
    Watcher* w = find_watcher(fd);
    if (w != nullptr && !w->deleted) {
        w->deleted = true;
        --g_state->live_watchers;
    }
    if (!g_state->running)
        free_deleted_watchers();
    return 0;
}

uint64_t timer_add(int ms, const char* name, mainloop_timer_cb callback, void* user)
{
    if (g_state == nullptr) {
        reportError("Mainloop add timer called before mainloop_init().\n");
        return 0;
    }
    Timer* t = new (std::nothrow) Timer();
    if (t == nullptr) {
        reportError("Could not allocate timer description data.\n");
        return 0;
    }
    t->id = ++g_state->timer_counter;
    t->remaining_ms = ms;
    t->name = name;
    t->callback = callback;
    t->user = user;
    t->next = g_state->timers;
    g_state->timers = t;
    return t->id;
}

void timer_rearm(uint64_t id, int ms)
{
    if (g_state == nullptr)
        return;
    Timer* t = find_timer(id);
    if (t == nullptr)
        return;
    t->remaining_ms = ms;
    t->done = false;
}

int timer_del(uint64_t id)
{
    if (g_state == nullptr) {
        reportError("Mainloop del timer called before mainloop_init().\n");
        return -1;
    }
    Timer* t = find_timer(id);
    if (t != nullptr)
        t->done = true;
    if (!g_state->running)
        free_done_timers();
    return 0;
}

int mainloop_exit(unsigned bit)
{
    if (g_state == nullptr) {
        reportError("Mainloop exit called before mainloop_init().\n");
        return -1;
    }
    if (!g_state->running) {
        reportError("Mainloop exit called before mainloop_run().\n");
        return -1;
    }
    g_state->stop = 1;
    g_state->exit_flags |= 1u << (bit % 32);
    return 0;
}

void mainloop_set_error(int error)
{
    if (g_state != nullptr && g_state->exit_error == 0)
        g_state->exit_error = error < 0 ? -error : error;
}

int mainloop_exit_error()
{
    return g_state != nullptr ? g_state->exit_error : 0;
}

int mainloop_run()
{
    if (g_state == nullptr) {
        reportError("Mainloop run called before mainloop_init().\n");
        return -1;
    }
    if (g_state->running) {
        reportError("Mainloop run called recursively.\n");
        return -1;
    }
    g_state->running = 1;

    uint64_t previous = now_ms();
    if (previous == 0) {
        const int error = errno;
        reportError("Could not read current system clock: %s\n", strerror(error));
        if (g_state->exit_error == 0)
            g_state->exit_error = error != 0 ? error : EIO;
        return end_run(MAINLOOP_EXIT_ERROR);
    }

    for (;;) {
        if (g_state->stop)
            break;
        // A signal that came before this pass's poll would not wake it: the
        // loop would sleep until the next timer.
        if (g_signal != 0) {
            g_state->exit_flags |= MAINLOOP_EXIT_TERMINATE;
            break;
        }
        if (g_state->watchers == nullptr && g_state->timers == nullptr)
            return end_run(MAINLOOP_EXIT_TERMINATE);

        const int timeout = pass_timeout_ms();
        fill_poll_set();

        const uint64_t before = now_ms();
        const int ready = poll(g_state->poll_set, static_cast<nfds_t>(g_state->poll_count + 1), timeout);
        const int poll_errno = errno;
        const uint64_t after = now_ms();
        const int64_t spent = elapsed_ms(before, after);
        if (spent - timeout > MAINLOOP_SLOW_MS) {
            reportError("Long timeout (%d, max %d) in poll().\n",
                        static_cast<int>(spent > INT_MAX ? INT_MAX : spent), timeout);
            // What ended the run, for the exit message.
            if (g_state->exit_error == 0)
                g_state->exit_error = ETIME;
            return end_run(MAINLOOP_EXIT_ERROR);
        }

        const uint64_t now = now_ms();
        if (now == 0) {
            const int error = errno;
            reportError("Could not read current system time: %s\n", strerror(error));
            g_state->exit_flags |= MAINLOOP_EXIT_ERROR;
            if (g_state->exit_error == 0)
                g_state->exit_error = error;
            break;
        }

        handle_timers(elapsed_ms(previous, now));

        if (ready < 0) {
            if (poll_errno == EINTR || poll_errno == EAGAIN) {
                // The timers above were charged up to now; the next pass
                // must not charge this stretch again.
                previous = now;
                continue;
            }
            reportError("Error waiting for data in mainloop: %s\n", strerror(poll_errno));
            g_state->exit_flags |= MAINLOOP_EXIT_ERROR;
            if (g_state->exit_error == 0)
                g_state->exit_error = poll_errno;
            break;
        }

        if (g_state->poll_set[g_state->poll_count].revents != 0)
            drain_wake();
        poll_handle();
        free_deleted_watchers();
        free_done_timers();

        if (g_signal != 0) {
            g_state->exit_flags |= MAINLOOP_EXIT_TERMINATE;
            break;
        }
        previous = now;
    }

    vqe_common::logInfo("exiting with exit code 0x%08x\n", g_state->exit_flags);
    return end_run(static_cast<int>(g_state->exit_flags));
}

void mainloop_signal_store(int signal)
{
    // One compare-and-swap: a second signal arriving inside this handler
    // cannot overwrite the first one's number.
    __sync_bool_compare_and_swap(&g_signal, 0, signal);
    const int wake = g_wake_write;
    if (wake >= 0) {
        // Full pipe: a wake-up is already pending.
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wake, &byte, 1);
        errno = saved;
    }
}

int mainloop_signal_get()
{
    return g_signal;
}

void mainloop_signal_reset()
{
    g_signal = 0;
    drain_wake();
}

void mainloop_set_clock(mainloop_clock_fn clock)
{
    g_clock = clock;
}
