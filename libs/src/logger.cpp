#include "vqe_common/logger.h"

#include "vqe_common/system.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace vqe_common {
namespace {

// Read by every logging thread; the programs set them at start-up, the
// level also at run time from the control socket.
std::atomic<uint8_t> g_level{LOG_LEVEL_INFO};
std::atomic<ErrorHook> g_hook{nullptr};
std::atomic<FILE*> g_stream{nullptr};

// Keeps prefix, text and flush of one line together.
std::mutex g_line_mutex;

// Whether standard output was the null device at the first message; held for
// the life of the process, so a later redirection of fd 1 changes nothing.
std::once_flag g_null_once;
bool g_stdout_is_null = false;

thread_local bool t_in_hook = false;

FILE* currentStream()
{
    FILE* s = g_stream.load(std::memory_order_relaxed);
    if (s == nullptr) {
        FILE* expected = nullptr;
        if (g_stream.compare_exchange_strong(expected, stdout, std::memory_order_relaxed))
            return stdout;
        return expected;
    }
    return s;
}

} // namespace

void logWrite(const char* format, va_list arguments, int priority, const char* tag)
{
    FILE* stream = currentStream();
    std::call_once(g_null_once, [] { g_stdout_is_null = stdoutIsDevNull(); });

    if (g_stdout_is_null && stream == stdout) {
        vsyslog(priority, format, arguments);
        return;
    }

    const uint64_t now = getMonotonicTimeMs();
    std::lock_guard<std::mutex> lock(g_line_mutex);
    // openLogFile swaps the stream under this mutex.
    stream = g_stream.load(std::memory_order_relaxed);
    fprintf(stream, "[%6lu.%03lu] *** %s: ", static_cast<unsigned long>(now / 1000),
            static_cast<unsigned long>(now % 1000), tag);
    vfprintf(stream, format, arguments);
    fflush(stream);
}

namespace {

bool levelPasses(uint8_t level)
{
    return g_level.load(std::memory_order_relaxed) >= level;
}

} // namespace

#define VQE_LOG_LEVEL_FUNCTION(name, level, priority, tag) \
    void name(const char* format, ...)                    \
    {                                                     \
        if (!levelPasses(level))                          \
            return;                                       \
        va_list arguments;                                \
        va_start(arguments, format);                      \
        logWrite(format, arguments, priority, tag);       \
        va_end(arguments);                                \
    }

VQE_LOG_LEVEL_FUNCTION(logError, LOG_LEVEL_ERR, LOG_DAEMON | LOG_ERR, "ERR ")
VQE_LOG_LEVEL_FUNCTION(logWarn, LOG_LEVEL_WARN, LOG_DAEMON | LOG_WARNING, "WARN")
VQE_LOG_LEVEL_FUNCTION(logInfo, LOG_LEVEL_INFO, LOG_DAEMON | LOG_NOTICE, "INFO")
VQE_LOG_LEVEL_FUNCTION(logDebug, LOG_LEVEL_DBG, LOG_DAEMON | LOG_DEBUG, "DBG ")
VQE_LOG_LEVEL_FUNCTION(logTrace, LOG_LEVEL_TRC, LOG_DAEMON | LOG_DEBUG, "TRC ")

#undef VQE_LOG_LEVEL_FUNCTION

int logErrno(const char* function, unsigned long line, int code, const char* format, ...)
{
    callErrorHook(function, line);
    if (levelPasses(LOG_LEVEL_ERR)) {
        va_list arguments;
        va_start(arguments, format);
        logWrite(format, arguments, LOG_DAEMON | LOG_ERR, "ERR ");
        va_end(arguments);
    }
    // Statuses sent to peers derive from errno, so they never depend on the
    // log level.
    errno = code;
    return code;
}

void setLogLevel(uint8_t level)
{
    g_level.store(level, std::memory_order_relaxed);
}

uint8_t getLogLevel()
{
    return g_level.load(std::memory_order_relaxed);
}

void setErrorHook(ErrorHook hook)
{
    g_hook.store(hook, std::memory_order_relaxed);
}

ErrorHook getErrorHook()
{
    return g_hook.load(std::memory_order_relaxed);
}

void callErrorHook(const char* function, unsigned long line)
{
    ErrorHook hook = g_hook.load(std::memory_order_relaxed);
    if (hook == nullptr || t_in_hook)
        return;
    struct InHook {
        InHook() { t_in_hook = true; }
        ~InHook() { t_in_hook = false; }
    } in_hook;
    const int saved_errno = errno;
    hook(function, line);
    errno = saved_errno;
}

void openLogFile(const char* path)
{
    FILE* file = fopen(path, "we");
    if (file == nullptr) {
        const int error = errno;
        logError("Failed to open requested log file '%s': %s (%d).\n", path, strerror(error), error);
        return;
    }
    FILE* previous;
    {
        std::lock_guard<std::mutex> lock(g_line_mutex);
        previous = g_stream.exchange(file, std::memory_order_relaxed);
    }
    if (previous != nullptr && previous != stdout)
        fclose(previous);
}

} // namespace vqe_common
