// RPMsg receive path, replies and the ping watchdog.
#include "rpmsg.h"

#include "mainloop.h"

#include "vqe_common/device.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"
#include "wire/rpmsg.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <poll.h>
#include <system_error>
#include <thread>

using vqe_common::logInfo;
using vqe_common::logTrace;
using vqe_common::logWarn;

namespace {

// Carries messages between the endpoint descriptor and the handlers. rpmsg_poll_cb takes the link
// mutex; rpmsg_handler reads one message, releases the mutex, checks id, direction and size
// against rpmsg_cmd_table and then runs the handler on the calling thread. Answers go through
// writeMessage, which takes the same mutex again, so a handler must run unlocked. Work that
// outlives its handler moves to a detached worker holding its own message copy and link reference.
// The worker count also tells rpmsg_timeout whether the firmware is still waiting for an answer.
constexpr int kStatusNoHandler = 95;
constexpr int kStatusWrongSize = 90;
constexpr int kStatusNoThread = 11;
constexpr int kStatusNoMemory = 12;

// A ping that arrives does not clear this count, so misses add up over firmware restarts until
// rpmsg_reset_missed_pings is called.
std::atomic<int> g_missed_pings{0};
std::atomic<rpmsg_clock_fn> g_clock{nullptr};

// Static storage starts as null, which means that the table's own handler is used.
std::atomic<rpmsg_handler_fn> g_handler_override[RPMSG_CMD_TABLE_SIZE];

// Guards g_workers and g_owed_since, which must change together.
std::mutex g_workers_mutex;
std::condition_variable g_workers_done;
size_t g_workers = 0;
uint64_t g_owed_since = 0;   // clock reading when g_workers last left 0

uint64_t clockMs()
{
    rpmsg_clock_fn clock = g_clock.load();
    return clock != nullptr ? clock() : vqe_common::getMonotonicTimeMs();
}

uint16_t headerId(const uint8_t* message)
{
    wire::rpmsg_header h;
    h.decode(wire::const_bytes{message, RPMSG_HEADER_SIZE});
    return h.id();
}

bool endpointHasInput(rpmsg_link& link)
{
    // The closed flag and the descriptor are checked under the mutex that the read and write paths
    // also hold.
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.closed || link.msg_fd < 0)
        return false;
    pollfd p{link.msg_fd, POLLIN, 0};
    // The zero time-out makes this a mere look. A hang-up or error on the descriptor also yields
    // 1, so a dead endpoint counts as input and is left for the read to report.
    return poll(&p, 1, 0) == 1;
}

void writeMessage(rpmsg_link& link, const uint8_t* message, size_t length, const char* full_text)
{
    // Held across the write as well, so the closed check stays valid for the descriptor used, and
    // workers and the loop write one at a time.
    std::lock_guard<std::mutex> lock(link.mutex);
    // The cycle this message belongs to has ended: its descriptor is closed
    // and its number may already serve the next cycle's endpoint.
    if (link.closed) {
        logWarn("Link to LumiVant firmware is closed, dropping message %u.\n",
                static_cast<unsigned>(headerId(message)));
        return;
    }
    ssize_t n;
    do {
        n = vqe_common::devWrite(link.msg_fd, message, length);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return;
    // Saved first, because the reporting calls may change errno. A full queue drops the message:
    // nothing is kept for another try.
    int e = errno;
    if (e == EAGAIN)
        reportError("%s", full_text);
    else
        reportError("Error sending message towards LumiVant firmware: %s (%d).\n", strerror(e), e);
}

} // namespace

void rpmsg_set_handler(uint16_t id, rpmsg_handler_fn handler)
{
    if (id < RPMSG_CMD_TABLE_SIZE)
        g_handler_override[id] = handler;
}

void rpmsg_set_clock(rpmsg_clock_fn clock)
{
    g_clock = clock;
}

int rpmsg_missed_pings()
{
    return g_missed_pings.load();
}

void rpmsg_reset_missed_pings()
{
    g_missed_pings = 0;
}

void rpmsg_reply(rpmsg_link& link, const uint8_t* request, uint8_t* reply, int status, size_t length)
{
    wire::rpmsg_header in;
    // Decoded before anything is written, since request and reply may be the same buffer. Only the
    // header is filled in here; the caller has already placed the payload behind it.
    in.decode(wire::const_bytes{request, RPMSG_HEADER_SIZE});
    // |status| without overflow at INT_MIN.
    uint32_t magnitude = status < 0 ? 0u - static_cast<uint32_t>(status) : static_cast<uint32_t>(status);
    // Callers may pass either sign: -22 and 22 both go out as 22.
    wire::rpmsg_header out = wire::rpmsg_header::answer(in.id(), in.tag, static_cast<int32_t>(magnitude));
    out.encode(wire::mut_bytes{reply, RPMSG_HEADER_SIZE});
    writeMessage(link, reply, length, "Message queue towards LumiVant firmware is full. Dropping reponse.\n");
}

// For handlers on the loop. A worker uses the overload with the link, because its own reference
// stays valid whatever priv->link points to by then.
void rpmsg_reply(lumivant_priv* priv, const uint8_t* request, uint8_t* reply, int status, size_t length)
{
    rpmsg_reply(*priv->link, request, reply, status, length);
}

void rpmsg_send(rpmsg_link& link, const void* message, size_t length)
{
    writeMessage(link, static_cast<const uint8_t*>(message), length,
                 "Message queue towards LumiVant firmware is full.\n");
}

void rpmsg_send(lumivant_priv* priv, const void* message, size_t length)
{
    rpmsg_send(*priv->link, message, length);
}

int get_error()
{
    // Taken before the trace call, which may itself change errno.
    int e = errno;
    logTrace("Enter %s()\n", __func__);
    return e != 0 ? e : EINVAL;
}

void rpmsg_poll_cb(int, void* user)
{
    if (user == nullptr) {
        mainloop_exit(MAINLOOP_EXIT_BIT_ERROR);
        return;
    }
    auto* priv = static_cast<lumivant_priv*>(user);
    // Locked by hand because rpmsg_handler does the unlocking, on each of its paths after the
    // read.
    priv->link->mutex.lock();
    rpmsg_handler(priv);
}

void rpmsg_handler(lumivant_priv* priv)
{
    rpmsg_link& link = *priv->link;
    uint8_t message[RPMSG_MAX_MESSAGE];
    ssize_t n;
    for (;;) {
        n = vqe_common::devRead(link.msg_fd, message, sizeof message);
        if (n >= 0 || errno != EINTR)
            break;
        logWarn("%s(): 'interrupted systemcall' condition occured\n", __func__);
    }
    // A wake-up without a message is harmless: the loop carries on and polls again.
    if (n < 0 && errno == EAGAIN) {
        logWarn("%s(): 'no data' condition occured\n", __func__);
        link.mutex.unlock();
        return;
    }
    if (n <= 0) {
        // End-of-file is the link going away, no error of the read: errno
        // holds whatever an earlier call left there.
        int e = n < 0 ? errno : 0;
        link.mutex.unlock();
        reportError("Failed to read RPMsg from LumiVant: %s (%d).\n", strerror(e), e);
        mainloop_set_error(e);
        mainloop_exit(MAINLOOP_EXIT_BIT_ERROR);
        return;
    }
    // Released before dispatch: the mutex is not recursive, so a handler that replies would
    // otherwise deadlock in writeMessage.
    link.mutex.unlock();

    size_t length = static_cast<size_t>(n);
    // Without a whole header there is no id or tag to answer with, so this ends the loop, whereas
    // a wrong size for a known id is merely answered.
    if (length < RPMSG_HEADER_SIZE) {
        reportError("Invalid short read of size %lu from LumiVant.\n", static_cast<unsigned long>(length));
        mainloop_exit(MAINLOOP_EXIT_BIT_ERROR);
        return;
    }
    wire::rpmsg_header header;
    header.decode(wire::const_bytes{message, length});
    const unsigned id = header.id();
    const bool request = header.is_request();
    const char* kind = request ? "request" : "response";

    // Id 127 is the last with a slot; from 128 up the null entry is handled like an id without a
    // handler.
    const rpmsg_cmd_entry* entry = id < RPMSG_CMD_TABLE_SIZE ? &rpmsg_cmd_table[id] : nullptr;
    rpmsg_handler_fn handler = nullptr;
    if (entry != nullptr) {
        // An override counts only where the table accepts requests, so it cannot open an id that
        // the table keeps closed.
        handler = g_handler_override[id].load(std::memory_order_relaxed);
        if (handler == nullptr || entry->request != 1)
            handler = entry->handler;
    }
    if (entry == nullptr || handler == nullptr || entry->request != (request ? 1 : 0)) {
        logInfo("invalid LumiVant %s: %d.\n", kind, static_cast<int>(id));
        // Only a request gets the error answer; an unexpected response is logged and dropped.
        if (request)
            rpmsg_reply(priv, message, message, kStatusNoHandler, RPMSG_HEADER_SIZE);
        return;
    }
    // A fixed size must match; a variable one must at least hold the fixed
    // fields, or the handler would read what an earlier message left.
    int expected = entry->size > 0 ? entry->size : entry->min_size;
    // With size 12 only 12 bytes pass. With size -1 and min_size 12, 12 or 40 bytes pass and 11 do
    // not.
    bool wrong = entry->size > 0 ? length != static_cast<size_t>(entry->size)
                                 : length < static_cast<size_t>(entry->min_size);
    if (wrong) {
        logInfo("invalid LumiVant %s size: cmd %d, size %lu, expected %d.\n", kind, static_cast<int>(id),
                static_cast<unsigned long>(length), expected);
        if (request)
            rpmsg_reply(priv, message, message, kStatusWrongSize, RPMSG_HEADER_SIZE);
        return;
    }

    // Handlers answer failures with errno: it must be theirs, not a leftover
    // of an earlier call (the "no data" read above leaves EAGAIN).
    const uint64_t start = clockMs();
    errno = 0;
    handler(priv, message, length);
    const uint64_t took = clockMs() - start;
    // The handler is measured, not interrupted: 500 ms passes silently, 501 ms is reported.
    if (took > static_cast<uint64_t>(RPMSG_SLOW_HANDLER_MS))
        reportError("Lumivant Command %s took %ld ms.\n", entry->name, static_cast<long>(took));
}

void handle_ping(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    // The full period starts again from this ping, and any deferral begun by rpmsg_timeout is
    // forgotten.
    timer_rearm(priv->rpmsg_timer, lumivant_get_timing().watchdog_ms);
    priv->watchdog_deferred_since = 0;
    rpmsg_reply(priv, message, message, 0, RPMSG_HEADER_SIZE);
}

void rpmsg_timeout(uint64_t id, void* user)
{
    // Three questions in order: is input still unread, is an answer still owed, and only then does
    // the expiry count as a miss.
    const int period = lumivant_get_timing().watchdog_ms;
    auto* priv = static_cast<lumivant_priv*>(user);
    if (priv != nullptr) {
        // Pings that came while a handler held the loop still wait on the
        // endpoint, and the loop runs its timers before it reads them: the
        // expiry is judged again once they are read. For at most one more
        // period, so that a stream of other messages cannot put it off.
        const uint64_t now = clockMs();
        if (endpointHasInput(*priv->link)) {
            // Zero means that no deferral is under way. With a period of 5000 and a first deferral
            // at 1000, expiries up to 5999 are put off and one at 6000 goes on.
            if (priv->watchdog_deferred_since == 0)
                priv->watchdog_deferred_since = now;
            if (now - priv->watchdog_deferred_since < static_cast<uint64_t>(period)) {
                timer_rearm(id, 0);
                return;
            }
        }
        priv->watchdog_deferred_since = 0;
    }
    {
        // The firmware blocks on its request until a worker answers it, so
        // it cannot ping meanwhile; a hung worker still ends in a miss.
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        const auto owed_max = static_cast<uint64_t>(lumivant_get_timing().owed_answer_max_ms);
        // The time runs from the first of a series of overlapping workers, not the newest, so a
        // steady flow of short ones cannot hold off the watchdog beyond owed_max.
        if (g_workers > 0 && clockMs() - g_owed_since < owed_max) {
            logInfo("No ping received from remote for %d ms while an answer is owed\n", period);
            timer_rearm(id, period);
            return;
        }
    }
    // fetch_add returns the count before the increment: the first four misses see 0 to 3 and
    // restart the firmware, the fifth sees 4 and ends the run with an error.
    const int missed = g_missed_pings.fetch_add(1);
    if (missed <= 3) {
        logWarn("No ping received from remote for %d ms!\n", period);
        mainloop_exit(MAINLOOP_EXIT_BIT_RESTART_FW);
    } else {
        logWarn("No ping received from remote for %d ms, rebooting system!\n", period);
        // What ended the run, for the exit message.
        mainloop_set_error(ETIMEDOUT);
        mainloop_exit(MAINLOOP_EXIT_BIT_ERROR);
    }
}

// On a non-zero result no worker exists and the caller must answer the request itself. The message
// is copied because the dispatcher's buffer is on its stack and may be reused for a reply.
int rpmsg_start_worker(lumivant_priv* priv, const uint8_t* message, size_t length, rpmsg_work_fn work)
{
    std::unique_ptr<rpmsg_work> copy(new (std::nothrow) rpmsg_work());
    if (!copy)
        return kStatusNoMemory;
    copy->link = priv->link;
    copy->length = length < RPMSG_MAX_MESSAGE ? length : RPMSG_MAX_MESSAGE;
    memcpy(copy->message, message, copy->length);
    {
        // Counted before the thread exists, so neither rpmsg_wait_workers nor the watchdog can
        // miss a worker that is just starting.
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        if (g_workers++ == 0)
            g_owed_since = clockMs();
    }
    try {
        rpmsg_work* raw = copy.get();
        // The thread takes the raw pointer into its own unique_ptr. If the constructor throws, the
        // lambda never ran and `copy` still frees the record.
        std::thread([raw, work] {
            std::unique_ptr<rpmsg_work> own(raw);
            errno = 0;
            work(*own);
            // Frees the message copy and link reference before the count drops, so a waiter that
            // sees zero knows they are gone.
            own.reset();
            std::lock_guard<std::mutex> lock(g_workers_mutex);
            --g_workers;
            g_workers_done.notify_all();
        }).detach();
        // The worker may already have deleted the record; release() only forgets the pointer and
        // does not touch it.
        copy.release();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        --g_workers;
        return kStatusNoThread;
    }
    return 0;
}

bool rpmsg_wait_workers(unsigned timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_workers_mutex);
    // The result is the predicate's value, so a count that reaches zero just as the time runs out
    // still gives true.
    return g_workers_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_workers == 0; });
}

size_t rpmsg_active_workers()
{
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    return g_workers;
}
