/*
 * Times block-sized reads or writes through libaio, spreading chunks alternately over two
 * descriptors. The loop tops up the queue to its depth, then waits for completions, whose control
 * blocks return to a free stack for the next submissions. The caller must have set up the context
 * and both descriptors.
 */
#include "raw_aio.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kDepth = kRawAioDepth;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

double raw_run(Raw& raw, bool write_mode, uint64_t count, uint64_t block, uint64_t chunk, uint64_t ring,
               std::vector<void*>& memory)
{
    struct iocb cbs[kDepth];
    struct iocb* free_cbs[kDepth];
    int nfree = kDepth;
    for (int i = 0; i < kDepth; ++i)
        free_cbs[i] = &cbs[i];
    uint64_t submitted = 0, done = 0;
    double start = now_s();
    while (done < count) {
        while (nfree > 0 && submitted < count) {
            struct iocb* cb = free_cbs[--nfree];
            uint64_t off = (submitted * block) % ring;
            // Even chunks go to fd[0], odd to fd[1]. With two blocks per chunk, request 3 gives k
            // = 1: fd[1], one block into its first chunk.
            uint64_t k = off / chunk;
            int fd = raw.fd[k % 2];
            long long disk_off = static_cast<long long>((k / 2) * chunk + off % chunk);
            // The buffer follows the control block's slot, so requests in flight never share one;
            // memory needs at least kDepth entries.
            void* mem = memory[static_cast<size_t>(cb - cbs)];
            if (write_mode)
                io_prep_pwrite(cb, fd, mem, block, disk_off);
            else
                io_prep_pread(cb, fd, mem, block, disk_off);
            if (io_submit(raw.ctx, 1, &cb) != 1) {
                fprintf(stderr, "raw io_submit failed\n");
                std::abort();
            }
            ++submitted;
        }
        struct io_event ev[kDepth];
        int got = io_getevents(raw.ctx, 1, kDepth, ev, nullptr);
        // An interrupted wait leaves got negative, so the loop below is skipped and the wait
        // repeats.
        if (got < 0 && got != -EINTR) {
            fprintf(stderr, "raw io_getevents failed: %d\n", got);
            std::abort();
        }
        for (int i = 0; i < got; ++i) {
            if (static_cast<long>(ev[i].res) < 0) {
                fprintf(stderr, "raw request failed: %ld\n", static_cast<long>(ev[i].res));
                std::abort();
            }
            free_cbs[nfree++] = ev[i].obj;
            ++done;
        }
    }
    return now_s() - start;
}

