// Cost of one mainloop pass with the application's shape (about 30 watchers,
// 5 pending timers, one descriptor ready per pass) as a ratio against a bare
// poll() loop doing the same work on the same descriptors, and the heap
// allocations per pass. "--smoke" runs a few passes only.
#include "mainloop.h"

#include "alloc_probe.h"
#include "vqe_common/logger.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_watchers = 30;
constexpr int k_timers = 5;

struct Ring {
    std::vector<int> fds;
    long passes_left = 0;
};

// Consumes this descriptor's event and makes the next one ready.
inline bool pass_on(Ring& ring, int index)
{
    uint64_t value;
    if (read(ring.fds[index], &value, sizeof(value)) != sizeof(value))
        return false;
    const uint64_t one = 1;
    if (write(ring.fds[(index + 1) % k_watchers], &one, sizeof(one)) != sizeof(one))
        return false;
    return --ring.passes_left > 0;
}

Ring* g_ring = nullptr;

void on_ready(int fd, void* user)
{
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(user));
    (void)fd;
    if (!pass_on(*g_ring, index))
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

void on_timer(uint64_t, void*) {}

double ns_per_pass(std::chrono::steady_clock::duration d, long passes)
{
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(passes);
}

double run_bare(Ring& ring, long passes)
{
    ring.passes_left = passes;
    const uint64_t one = 1;
    if (write(ring.fds[0], &one, sizeof(one)) != sizeof(one))
        return -1;
    std::vector<pollfd> set(k_watchers);
    const auto start = std::chrono::steady_clock::now();
    bool going = true;
    while (going) {
        for (int i = 0; i < k_watchers; ++i)
            set[i] = pollfd{ring.fds[i], POLLIN, 0};
        if (poll(set.data(), set.size(), 1000) <= 0)
            return -1;
        for (int i = 0; i < k_watchers && going; ++i)
            if (set[i].revents != 0)
                going = pass_on(ring, i);
    }
    return ns_per_pass(std::chrono::steady_clock::now() - start, passes);
}

double run_mainloop(Ring& ring, long passes, double* allocations_per_pass)
{
    if (mainloop_init() != 0)
        return -1;
    for (int i = 0; i < k_watchers; ++i)
        poll_add(ring.fds[i], MAINLOOP_DIR_IN, "bench", on_ready, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    for (int i = 0; i < k_timers; ++i)
        timer_add(60000 + i * 1000, "bench_timer", on_timer, nullptr);
    g_ring = &ring;
    ring.passes_left = passes;
    const uint64_t one = 1;
    if (write(ring.fds[0], &one, sizeof(one)) != sizeof(one))
        return -1;
    const uint64_t allocations_before = recorder_testing::allocationCount();
    const auto start = std::chrono::steady_clock::now();
    const int flags = mainloop_run();
    const auto took = std::chrono::steady_clock::now() - start;
    // Only the run: set-up above and tear-down below are outside the passes.
    *allocations_per_pass =
        static_cast<double>(recorder_testing::allocationCount() - allocations_before) / static_cast<double>(passes);
    mainloop_destroy();
    if (flags != static_cast<int>(MAINLOOP_EXIT_TERMINATE))
        return -1;
    return ns_per_pass(took, passes);
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    // The loop's exit line per run is no part of the measurement.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_WARN);
    const long passes = smoke ? 2000 : 200000;
    const int rounds = smoke ? 1 : 5;

    Ring ring;
    for (int i = 0; i < k_watchers; ++i) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            perror("eventfd");
            return 1;
        }
        ring.fds.push_back(fd);
    }

    // Best of several rounds each, interleaved, so that both see the same
    // machine load.
    double bare = 0;
    double loop = 0;
    double allocations = 0;
    for (int r = 0; r < rounds; ++r) {
        const double b = run_bare(ring, passes);
        double a = 0;
        const double l = run_mainloop(ring, passes, &a);
        if (b < 0 || l < 0) {
            fprintf(stderr, "mainloop_bench: a run failed\n");
            return 1;
        }
        bare = (r == 0 || b < bare) ? b : bare;
        loop = (r == 0 || l < loop) ? l : loop;
        allocations = a > allocations ? a : allocations;
    }
    printf("mainloop_bench: %d watchers, %d timers, %ld passes x %d rounds\n", k_watchers, k_timers, passes, rounds);
    printf("  bare poll loop   %8.0f ns/pass\n", bare);
    printf("  mainloop         %8.0f ns/pass\n", loop);
    printf("  ratio            %8.2f\n", loop / bare);
    printf("  heap allocations %8.3f per pass\n", allocations);
    for (int fd : ring.fds)
        close(fd);
    // A pass must not allocate; that is a fault even in a smoke run.
    return allocations == 0 ? 0 : 1;
}
