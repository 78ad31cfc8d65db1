/*
 * Runs each function on its own detached thread, yet strictly in the order of the starts. A start
 * draws a ticket, and the thread waits until g_serving reaches it, runs its function and passes
 * the turn on. The counters share one mutex, and a ticket left without a thread is skipped.
 */
#include "smartd_workers.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>

namespace {

// Workers run one at a time, in the order they were started: a quick
// record start and stop must leave smartd running, whatever order the
// threads get the processor in.
std::mutex g_order_mutex;
std::condition_variable g_order_turn;
uint64_t g_next_ticket = 0;
uint64_t g_serving = 0;
std::set<uint64_t> g_abandoned;

struct job {
    void (*entry)();
    uint64_t ticket;
};

// With g_order_mutex held.
void advance()
{
    ++g_serving;
    // With ticket 3 ending and 4 abandoned, g_serving steps to 4, finds and erases it, and stops
    // at 5.
    while (g_abandoned.erase(g_serving) != 0)
        ++g_serving;
    g_order_turn.notify_all();
}

void* run_entry(void* arg)
{
    std::unique_ptr<job> j(static_cast<job*>(arg));
    {
        std::unique_lock<std::mutex> lock(g_order_mutex);
        g_order_turn.wait(lock, [&] { return g_serving == j->ticket; });
    }
    // Runs without the mutex, so other starts can still draw tickets while this worker is busy.
    j->entry();
    std::lock_guard<std::mutex> lock(g_order_mutex);
    advance();
    return nullptr;
}

int start_thread(void (*entry)())
{
    auto* j = new (std::nothrow) job{entry, 0};
    if (j == nullptr)
        return ENOMEM;
    {
        std::lock_guard<std::mutex> lock(g_order_mutex);
        j->ticket = g_next_ticket++;
    }
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        r = pthread_create(&thread, &attr, run_entry, j);
        pthread_attr_destroy(&attr);
    }
    if (r != 0) {
        std::lock_guard<std::mutex> lock(g_order_mutex);
        // No thread will take this turn. If it is already due it passes on here, otherwise
        // advance() skips it later.
        if (j->ticket == g_serving)
            advance();
        else
            g_abandoned.insert(j->ticket);
        delete j;
        return r;
    }
    return 0;
}

detached_start_fn g_starter = start_thread;

} // namespace

int start_detached(void (*entry)())
{
    return g_starter(entry);
}

bool smartd_workers_wait(unsigned timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_order_mutex);
    // Workers started during the wait count too, as g_next_ticket is read again at each wakeup.
    return g_order_turn.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [] { return g_serving == g_next_ticket; });
}

void set_detached_starter(detached_start_fn starter)
{
    g_starter = starter != nullptr ? starter : start_thread;
}
