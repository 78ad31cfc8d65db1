/*
 * Replaces the global operator new and delete with versions over malloc and free that keep two
 * atomic counters. Both forms of new count in allocate, while the non-throwing one first asks
 * nothrow_should_fail whether to use up a requested failure.
 */
#include "alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<int> g_fail_nothrow{0};

void* allocate(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte.
    return std::malloc(size == 0 ? 1 : size);
}

bool nothrow_should_fail()
{
    int n = g_fail_nothrow.load(std::memory_order_relaxed);
    while (n > 0) {
        // A failed exchange reloads n, so racing callers never use up more than was asked: with a
        // count of 2, three callers get two failures.
        if (g_fail_nothrow.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

} // namespace

namespace recorder_testing {

uint64_t allocationCount()
{
    return g_allocations.load(std::memory_order_relaxed);
}

void failNothrowAllocations(int count)
{
    // Replaces what is left of an earlier request; 0 cancels it.
    g_fail_nothrow.store(count, std::memory_order_relaxed);
}

} // namespace recorder_testing

// Every plain form is replaced together, so that allocation and release
// always meet in malloc and free (the sanitizer checks that they match).
void* operator new(std::size_t size)
{
    void* p = allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // A forced failure returns before allocate and so is not counted.
    if (nothrow_should_fail())
        return nullptr;
    return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    // Forwarding makes an array request use up one failure or add one to the count, not two.
    return operator new(size, tag);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
