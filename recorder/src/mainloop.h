// The recorder's single-threaded event loop: descriptor watchers and one-shot
// millisecond timers, each with a name for slow-handler reports. Every handler
// of the application runs inside mainloop_run on the main thread. Deleting an
// entry during a run only marks it; it is freed at the end of the pass, so a
// handler may delete itself or any other entry.
#pragma once

#include <csignal>
#include <cstdint>

// Exit flags returned by mainloop_run; mainloop_exit takes the bit number.
constexpr uint32_t MAINLOOP_EXIT_POWEROFF = 0x01;
constexpr uint32_t MAINLOOP_EXIT_REBOOT = 0x02;
constexpr uint32_t MAINLOOP_EXIT_UPDATE = 0x04;
constexpr uint32_t MAINLOOP_EXIT_RESTART_FW = 0x08;
constexpr uint32_t MAINLOOP_EXIT_TERMINATE = 0x10;
constexpr uint32_t MAINLOOP_EXIT_ERROR = 0x20;

// Bit numbers of the flags above, for mainloop_exit.
enum mainloop_exit_bit : unsigned {
    MAINLOOP_EXIT_BIT_POWEROFF = 0,
    MAINLOOP_EXIT_BIT_REBOOT = 1,
    MAINLOOP_EXIT_BIT_UPDATE = 2,
    MAINLOOP_EXIT_BIT_RESTART_FW = 3,
    MAINLOOP_EXIT_BIT_TERMINATE = 4,
    MAINLOOP_EXIT_BIT_ERROR = 5,
};

// poll_add directions.
enum mainloop_direction : int {
    MAINLOOP_DIR_IN = 0,      // POLLIN
    MAINLOOP_DIR_OUT = 1,     // POLLOUT
    MAINLOOP_DIR_INOUT = 2,   // POLLIN | POLLOUT
    MAINLOOP_DIR_PRI = 3,     // POLLPRI
    MAINLOOP_DIR_NONE = 4,    // only error and hang-up conditions
};

// Most watchers polled at once; a poll_add beyond this fails.
constexpr int MAINLOOP_MAX_WATCHERS = 256;
// A handler, timer or poll overrun beyond this is reported.
constexpr int MAINLOOP_SLOW_MS = 500;
// poll time-out when no timer is pending.
constexpr int MAINLOOP_IDLE_TIMEOUT_MS = 1000;

using mainloop_poll_cb = void (*)(int fd, void* user);
using mainloop_timer_cb = void (*)(uint64_t id, void* user);

int mainloop_init();
void mainloop_destroy();

// Names are borrowed: they must outlive the entry (string literals).
int poll_add(int fd, int direction, const char* name, mainloop_poll_cb callback, void* user);
int poll_del(int fd);

// Returns the new timer's id (1, 2, 3 ...), or 0 when no timer was made.
uint64_t timer_add(int ms, const char* name, mainloop_timer_cb callback, void* user);
void timer_rearm(uint64_t id, int ms);
int timer_del(uint64_t id);

int mainloop_exit(unsigned bit);
// The error number of the step that ends the run with errors, given beside
// its MAINLOOP_EXIT_BIT_ERROR (the first one wins; 0 when it has none).
void mainloop_set_error(int error);
// That error of the last run, 0 when none; kept until mainloop_destroy.
int mainloop_exit_error();
int mainloop_run();

// The signal flag: the number of the first signal received, 0 while none.
// Written from signal handlers (first signal wins), read after every pass.
void mainloop_signal_store(int signal);
int mainloop_signal_get();
void mainloop_signal_reset();

// The loop's clock: milliseconds on a monotonic clock, 0 on failure.
// Null restores the system clock; tests install a fake one.
using mainloop_clock_fn = uint64_t (*)();
void mainloop_set_clock(mainloop_clock_fn clock);
