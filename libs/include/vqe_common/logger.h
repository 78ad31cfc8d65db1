// Process-wide logger of every Linux program: one line format with a level
// tag and a monotonic time stamp, to standard output, a log file or syslog,
// plus the error hook that turns reported errors into bus events.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace vqe_common {

// Called with the reporting function's name and the source line of the report.
using ErrorHook = void (*)(const char* function, unsigned long line);

enum LogLevel : uint8_t {
    LOG_LEVEL_OFF = 0,
    LOG_LEVEL_ERR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DBG = 4,
    LOG_LEVEL_TRC = 5,
};

void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Common writer behind the level functions; priority is a syslog priority.
void logWrite(const char* format, va_list arguments, int priority, const char* tag);

// Reports an error: calls the hook (whatever the level), writes the text at
// ERR, sets errno to `code` exactly as passed and returns it.
int logErrno(const char* function, unsigned long line, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void setLogLevel(uint8_t level);
uint8_t getLogLevel();
void setErrorHook(ErrorHook hook);
ErrorHook getErrorHook();

// Sends all further lines to the file at `path` (truncated). On failure the
// output stays where it was and the failure is logged.
void openLogFile(const char* path);

// The one way the hook is called. A call made while the same thread is
// already inside the hook is skipped, so a hook that itself fails (a
// publication nobody receives) cannot recurse; its error line is written
// before this point and still reaches the log.
void callErrorHook(const char* function, unsigned long line);

} // namespace vqe_common

// The error-report form for the programs: the error line, then the hook with
// the enclosing function's name ("operator()" inside a lambda) and this line.
#define reportError(...)                                          \
    do {                                                          \
        ::vqe_common::logError(__VA_ARGS__);                      \
        ::vqe_common::callErrorHook(__func__, __LINE__);          \
    } while (0)
