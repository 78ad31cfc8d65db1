#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};

void note_allocation()
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t bench_allocations()
{
    return g_allocations.load(std::memory_order_relaxed);
}

#if BENCH_COUNT_MALLOC
// With malloc wrapped at link time, operator new takes the real one so that
// one allocation counts once.
extern "C" void* __real_malloc(size_t);
extern "C" void* __real_calloc(size_t, size_t);
extern "C" void* __real_realloc(void*, size_t);
extern "C" void* __wrap_malloc(size_t n)
{
    note_allocation();
    return __real_malloc(n);
}
extern "C" void* __wrap_calloc(size_t n, size_t m)
{
    note_allocation();
    return __real_calloc(n, m);
}
extern "C" void* __wrap_realloc(void* p, size_t n)
{
    note_allocation();
    return __real_realloc(p, n);
}
#define BENCH_RAW_MALLOC __real_malloc
#else
#define BENCH_RAW_MALLOC malloc
#endif

// Out of line, so that the compiler does not pair free with operator new.
[[gnu::noinline]] static void release(void* p)
{
    free(p);
}

void* operator new(size_t n)
{
    note_allocation();
    void* p = BENCH_RAW_MALLOC(n == 0 ? 1 : n);
    if (p == nullptr)
        abort();
    return p;
}
void* operator new[](size_t n)
{
    return operator new(n);
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, size_t) noexcept
{
    release(p);
}
