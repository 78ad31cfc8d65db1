#include "smartd_workers.h"

#include <cerrno>
#include <pthread.h>

namespace {

void* run_entry(void* entry)
{
    reinterpret_cast<void (*)()>(entry)();
    return nullptr;
}

int start_thread(void (*entry)())
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return ENOMEM;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int r = pthread_create(&thread, &attr, run_entry, reinterpret_cast<void*>(entry));
    pthread_attr_destroy(&attr);
    return r;
}

detached_start_fn g_starter = start_thread;

} // namespace

// The daemon control itself comes with the SSD health service.
void smartd_stop() {}

void smartd_start() {}

int start_detached(void (*entry)())
{
    return g_starter(entry);
}

void set_detached_starter(detached_start_fn starter)
{
    g_starter = starter != nullptr ? starter : start_thread;
}
