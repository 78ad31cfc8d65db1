// Logger throughput from several threads into a file, against plain
// fprintf + fflush of the same lines from the same threads.
#include "bench_root.h"
#include "vqe_common/logger.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace vqe_common;

namespace {

constexpr int kThreads = 4;

// Runs body(t, i) for i from 0 to lines - 1 on each of kThreads threads and returns the wall time,
// with thread start and join included. The body is copied into every thread, so shared state has
// to be reached through a pointer, as the baseline does with its FILE.
template <typename Body> double timeThreads(int lines, Body body)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // The capture is by value because t moves on while the threads already started are still
    // running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([=] {
            for (int i = 0; i < lines; ++i)
                body(t, i);
        });
    // The clock is read only after the last thread has finished.
    for (auto& th : threads)
        th.join();
    return secondsSince(start);
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const int lines = smoke ? 2000 : 100000;
    BenchRoot root;

    const std::string plain_path = root.path() + "/tmp/plain.log";
    FILE* plain = fopen(plain_path.c_str(), "w");
    if (plain == nullptr) {
        perror(plain_path.c_str());
        return 1;
    }
    const double baseline = timeThreads(lines, [plain](int t, int i) {
        // The prefix is formatted from constants, so the baseline pays for formatting and flushing
        // but not for reading a clock.
        fprintf(plain, "[%6lu.%03lu] *** %s: ", 12ul, 345ul, "INFO");
        fprintf(plain, "frame %d of thread %d written to ring %d\n", i, t, i % 7);
        fflush(plain);
    });
    fclose(plain);

    const std::string log_path = root.path() + "/tmp/logger.log";
    openLogFile(log_path.c_str());
    const double logger = timeThreads(lines, [](int t, int i) {
        logInfo("frame %d of thread %d written to ring %d\n", i, t, i % 7);
    });

    // The lines of all threads together: 4 * 2000 = 8000 in a smoke run, 400000 in a full one.
    const double total = double(kThreads) * lines;
    printf("logger: %d threads x %d lines\n", kThreads, lines);
    printf("  fprintf+fflush baseline: %8.0f lines/s\n", total / baseline);
    printf("  logInfo into a file:     %8.0f lines/s\n", total / logger);
    // This is a ratio of times, so above 1 the logger is the slower one, the reverse of the
    // lines/s figures.
    printf("  time ratio logger/baseline: %.2f\n", logger / baseline);
    return 0;
}
