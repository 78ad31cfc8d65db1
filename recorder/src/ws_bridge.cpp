// The websocket console bridge. The server thread takes client messages and
// queues them; the main thread sends requests to the firmware and collects
// its output. They share the queue, the request handed over and the owner
// of the request sent under s_wsx_mutex, and the eventfd that only wakes the
// mainloop: what to send sits in the record, so a wake-up without a waiting
// request sends nothing and two wake-ups never make a bad slot. A waiting
// request has its own deadline on the server thread, which never blocks.
// The firmware stamps its output with the newest request's tag, so output
// is routed by which request is owed, never by the tag: a request stays
// owed until its reply ends, and only then may the next one go.
// Console text is never logged, only its size: it carries passwords.
#include "ws_bridge.h"

#include "mainloop.h"
#include "rpmsg.h"
#include "utilities.h"
#include "ws_server.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"
#include "wire/records.h"
#include "wire/rpmsg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

using vqe_common::logDebug;
using vqe_common::logError;
using vqe_common::logTrace;
using vqe_common::logWarn;

namespace {

constexpr unsigned long kSlots = 4;
constexpr uint16_t kPort = 9001;
constexpr uint16_t kCloseTryAgain = 1013;
// uWebSockets' "dropped" send status, kept for the log line.
constexpr int kSendDropped = 2;

struct request_record {
    ws_server::conn_id owner = 0;
    unsigned long slot = 0;
    std::string text;
    uint64_t number = 0;        // names it for its deadline
};

std::mutex s_wsx_mutex;
ws_server::conn_id ws_slots[kSlots];   // 0: free
std::deque<request_record> s_waiting;  // in turn, behind the request in flight
bool s_in_progress = false;            // a request is handed over or sent, its reply not ended
bool s_handed = false;                 // ws_request waits for the main thread
request_record ws_request;
bool s_request_sent = false;           // sent to the firmware, reply not ended
ws_server::conn_id s_sent_owner = 0;   // who gets the output of the sent request
unsigned long s_sent_slot = 0;
// A given-up request's reply may still come: dropped up to its end.
bool s_drain = false;
bool s_stopping = false;
uint64_t s_numbers = 0;
uint64_t s_bound_timer = 0;            // main thread only
uint64_t s_sent_count = 0;             // main thread only: names the bound's request
ws_server::conn_id s_lost_conn = 0;    // server thread only: its loss is logged

int wsx_eventfd = -1;
ws_server::server* ws_loop = nullptr;
ws_reply_collector g_collector;
ws_bridge_settings g_settings;
bool g_started = false;

// With s_wsx_mutex held.
void wsx_wakeup()
{
    uint64_t one = 1;
    if (safe_write(wsx_eventfd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        logWarn("%s(): safe_write(%lu) didn't wrote expected amount of bytes\n", "wsx_wakeup",
                static_cast<unsigned long>(one));
}

// With s_wsx_mutex held: the next request in turn goes, or the console is free.
void next_request()
{
    if (s_stopping || s_waiting.empty()) {
        s_in_progress = false;
        return;
    }
    ws_request = std::move(s_waiting.front());
    s_waiting.pop_front();
    s_handed = true;
    wsx_wakeup();
}

// Server thread.
bool ws_open(ws_server::conn_id id)
{
    logTrace("ws open: waiting for s_wsx_mutex ...\n");
    std::lock_guard<std::mutex> lock(s_wsx_mutex);
    for (unsigned long i = 0; i < kSlots; ++i) {
        if (ws_slots[i] == 0) {
            ws_slots[i] = id;
            logWarn("ws open: ws[%lu]\n", i);
            logTrace("ws open: done\n");
            return true;
        }
    }
    logWarn("ws open: no free slot, closing\n");
    return false;
}

void ws_close(ws_server::conn_id id)
{
    std::lock_guard<std::mutex> lock(s_wsx_mutex);
    for (unsigned long i = 0; i < kSlots; ++i) {
        if (ws_slots[i] == id) {
            logWarn("ws close: ws[%lu]\n", i);
            ws_slots[i] = 0;
        }
    }
}

unsigned long slot_of(ws_server::conn_id id)
{
    for (unsigned long i = 0; i < kSlots; ++i)
        if (ws_slots[i] == id)
            return i;
    return kSlots;
}

// Server thread: a waiting request's time is up unless it went meanwhile.
void wait_timed_out(uint64_t number)
{
    ws_server::conn_id owner = 0;
    {
        std::lock_guard<std::mutex> lock(s_wsx_mutex);
        auto it = std::find_if(s_waiting.begin(), s_waiting.end(),
                               [number](const request_record& r) { return r.number == number; });
        if (it == s_waiting.end())
            return;
        owner = it->owner;
        s_waiting.erase(it);
    }
    logWarn("ws message: ws waiting for s_in_progress_cv timeout\n");
    ws_loop->close(owner, kCloseTryAgain, "console busy, try again later");
}

void ws_message(ws_server::conn_id id, const std::string& text, bool binary)
{
    if (text == "echo") {
        ws_loop->send(id, text, binary);
        return;
    }
    // A line the firmware would never answer is refused at once: it would
    // hold every client up, and text without a line end would be glued to
    // the next client's command.
    std::string line;
    const ws_line_check check = ws_request_line(text, line);
    logTrace("ws message: waiting for s_wsx_mutex ...\n");
    std::unique_lock<std::mutex> lock(s_wsx_mutex);
    const unsigned long slot = slot_of(id);
    if (check != ws_line_check::ok || slot >= kSlots) {
        lock.unlock();
        if (slot >= kSlots)
            logWarn("ws message: ws[%lu] index out of range\n", slot);
        else if (check == ws_line_check::too_long)
            logWarn("ws message: ws[%lu]: size %lu > %u\n", slot, static_cast<unsigned long>(text.size()),
                    static_cast<unsigned>(wire::kWsConsoleMaxLine));
        else
            logWarn("ws message: ws[%lu]: not one console line\n", slot);
        ws_loop->send(id, "FAIL\n", binary);
        return;
    }
    if (s_stopping)
        return;
    request_record request{id, slot, std::move(line), ++s_numbers};
    logDebug("ws message: ws[%lu] %zu bytes\n", slot, text.size());
    if (!s_in_progress) {
        s_in_progress = true;
        ws_request = std::move(request);
        s_handed = true;
        wsx_wakeup();
        logTrace("ws message: ws[%lu] done\n", slot);
        return;
    }
    // The request in flight stays its client's: a waiting one only gives
    // up itself, after its own wait.
    logTrace("ws message: ws waiting for s_in_progress_cv ...\n");
    const uint64_t number = request.number;
    s_waiting.push_back(std::move(request));
    lock.unlock();
    ws_loop->after(g_settings.wait_ms, [number] { wait_timed_out(number); });
}

// Main thread: hands a piece of reply to the server thread for the
// connection that made the request; a connection that has gone gets nothing.
void ws_send(unsigned long slot, ws_server::conn_id conn, std::string text, ws_server::part piece)
{
    ws_server::server* loop = ws_loop;
    bool posted = loop != nullptr && loop->post([loop, slot, conn, piece, text = std::move(text)] {
        std::string clean = ws_utf8_clean(text);
        logDebug("ws_send(%lu): got reply: %zu bytes\n", slot, clean.size());
        ws_server::send_result r = conn == 0 ? ws_server::send_result::gone : loop->send(conn, clean, false, piece);
        // The rest of a reply that could not go fails the same way: said once.
        if (r != ws_server::send_result::ok && (conn == 0 || conn != s_lost_conn)) {
            s_lost_conn = conn;
            if (r == ws_server::send_result::gone)
                logWarn("ws_send(%lu): ws is a nullptr for msg: %zu bytes\n", slot, clean.size());
            else
                logWarn("ws_send(%lu): ws->send() result %d for msg: %zu bytes\n", slot, kSendDropped,
                        clean.size());
        }
        logTrace("ws_send(%lu): done\n", slot);
    });
    if (!posted)
        logWarn("ws_send(%lu): websocket thread stopped\n", slot);
}

// Main thread: the request sent is over; the next may go.
void end_sent_request()
{
    if (s_bound_timer != 0) {
        timer_del(s_bound_timer);
        s_bound_timer = 0;
    }
    std::lock_guard<std::mutex> lock(s_wsx_mutex);
    s_request_sent = false;
    next_request();
}

// Main thread: the request sent gets no reply end any more; its client
// hears FAIL. With `drain`, the firmware may still answer it: that output
// is dropped up to its end rather than given to the next client.
void give_up_sent_request(bool drain)
{
    unsigned long slot;
    ws_server::conn_id owner;
    {
        std::lock_guard<std::mutex> lock(s_wsx_mutex);
        if (!s_request_sent)
            return;
        slot = s_sent_slot;
        owner = s_sent_owner;
        s_drain = drain;
    }
    ws_send(slot, owner, "FAIL\n", ws_server::part::last);
    end_sent_request();
}

void reply_bound_passed(uint64_t, void* user)
{
    // A timer left in an earlier link's loop belongs to a request gone with it.
    if (reinterpret_cast<uintptr_t>(user) != s_sent_count)
        return;
    s_bound_timer = 0;
    logWarn("ws_send(%lu): no reply end after %u ms, given up\n", s_sent_slot, g_settings.reply_bound_ms);
    // No output yet proves nothing: the line may wait in console 2 while
    // another console holds the firmware's loop, and run later.
    give_up_sent_request(true);
}
uint16_t configured_port()
{
    if (vqe_common::cameraRoot().empty())
        return kPort;
    // Simulated cameras and tests run side by side: each takes a free port
    // unless told which.
    const char* value = getenv("CAMERA_WS_PORT");
    if (value == nullptr || *value == '\0')
        return 0;
    char* end = nullptr;
    unsigned long port = strtoul(value, &end, 10);
    if (*end != '\0' || port > 65535) {
        logWarn("CAMERA_WS_PORT '%s' is no port, using %u\n", value, static_cast<unsigned>(kPort));
        return kPort;
    }
    return static_cast<uint16_t>(port);
}

void start_server()
{
    // Connection numbers start afresh with a new server.
    s_lost_conn = 0;
    ws_server::settings config;
    // A simulated camera serves this machine only.
    config.address = vqe_common::cameraRoot().empty() ? "0.0.0.0" : "127.0.0.1";
    config.port = configured_port();
    config.handshake_timeout_ms = g_settings.handshake_timeout_ms;
    config.idle_timeout_ms = g_settings.idle_timeout_ms;
    config.max_message = g_settings.max_message;
    config.max_unsent = g_settings.max_unsent;
    config.max_connections = g_settings.max_connections;

    ws_server::handlers callbacks;
    callbacks.open = ws_open;
    callbacks.close = ws_close;
    callbacks.message = ws_message;
    callbacks.listening = [](uint16_t port) {
        logDebug("ws app: listening on port %u\n", static_cast<unsigned>(port));
    };
    callbacks.ended = [port = config.port](const char* error, bool exception) {
        if (exception) {
            printf("%s\n", error);
            fflush(stdout);
            logError("ws_server %s exception\n", strcmp(error, "unnamed exception") == 0 ? "unnamed" : "named");
        } else if (error != nullptr) {
            logWarn("ws app: cannot listen on port %u: %s\n", static_cast<unsigned>(port), error);
        } else {
            std::lock_guard<std::mutex> lock(s_wsx_mutex);
            if (s_stopping)
                return;
        }
        logError("leaving thread\n");
        vqe_common::callErrorHook("ws_server", __LINE__);
    };
    ws_loop = new ws_server::server();
    if (!ws_loop->start(config, std::move(callbacks))) {
        delete ws_loop;
        ws_loop = nullptr;
        reportError("ws app: cannot start the server thread\n");
    }
}

} // namespace

namespace {

bool utf8_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

size_t utf8_length(unsigned char c)
{
    if ((c & 0xE0) == 0xC0)
        return 2;
    if ((c & 0xF0) == 0xE0)
        return 3;
    if ((c & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// Where text may be cut so that no UTF-8 sequence the next piece completes
// is split: mending each part then gives what mending the whole would.
size_t utf8_cut(const std::string& text, size_t cut)
{
    size_t lead = cut;
    while (lead > 0 && cut - lead < 3 && utf8_continuation(static_cast<unsigned char>(text[lead - 1])))
        --lead;
    if (lead == 0)
        return cut;
    --lead;
    return utf8_length(static_cast<unsigned char>(text[lead])) > cut - lead ? lead : cut;
}

} // namespace

ws_reply_collector::result ws_reply_collector::add(const char* data, size_t length)
{
    // Only the new bytes and the few before them can make an end or an error
    // line: the older text was examined when it came.
    const size_t old_size = text_.size();
    size_t window = old_size > 6 ? old_size - 6 : 0;
    text_.append(data, length);
    result r;
    auto starts_line = [this](size_t pos) { return pos == 0 ? line_start_ : text_[pos - 1] == '\n'; };
    // The prompt printed after a reply's end belongs to that reply, already
    // sent: it never opens the next one.
    if (after_end_) {
        if (text_ == "=")
            return r;
        after_end_ = false;
        if (text_.compare(0, 2, "=>") == 0) {
            text_.erase(0, 2);
            window = 0;
        }
    }
    // A whole line "OK" or "FAIL", the last one of its kind, ends the reply.
    for (const char* word : {"OK", "FAIL"}) {
        size_t n = strlen(word);
        size_t pos = std::string::npos;
        for (size_t at = text_.find(word, window); at != std::string::npos; at = text_.find(word, at + 1))
            pos = at;
        if (pos != std::string::npos && starts_line(pos) &&
            text_.compare(pos + n, 2, "\r\n") == 0) {
            r.text = text_.substr(0, pos + n + 2);
            r.finished = true;
            clear();
            after_end_ = true;
            return r;
        }
    }
    // Complete "ERROR:" lines go out at once; the reply goes on.
    size_t cut = std::string::npos;
    size_t pos = text_.find("ERROR:", std::min(error_from_, window));
    error_from_ = text_.size() > 5 ? text_.size() - 5 : 0;
    for (; pos != std::string::npos; pos = text_.find("ERROR:", pos + 1)) {
        if (!starts_line(pos))
            continue;
        size_t end = text_.find("\r\n", pos + 6);
        if (end == std::string::npos) {
            error_from_ = pos;
            break;
        }
        cut = end + 2;
    }
    // A long reply goes in pieces as it comes, each up to a line end, so that
    // the line that may end it stays to be looked at.
    if (cut == std::string::npos && text_.size() >= kPieceSize) {
        const size_t line_end = text_.rfind("\r\n");
        cut = line_end != std::string::npos && line_end > 0 ? line_end + 2
                                                            : utf8_cut(text_, text_.size() - std::min<size_t>(text_.size(), 7));
        if (cut == 0)
            return r;
        r.more = true;
    }
    if (cut != std::string::npos) {
        r.text = text_.substr(0, cut);
        line_start_ = text_[cut - 1] == '\n';
        text_.erase(0, cut);
        error_from_ = error_from_ >= cut ? error_from_ - cut : 0;
    }
    return r;
}

ws_line_check ws_request_line(const std::string& text, std::string& line)
{
    size_t length = text.size();
    char end = '\n';
    if (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        end = text[length - 1];
        --length;
        // CR LF is one line end, as the console itself sends it.
        if (end == '\n' && length > 0 && text[length - 1] == '\r')
            --length;
    }
    if (text.find_first_of("\r\n") < length)
        return ws_line_check::several_lines;
    if (length == 0)
        return ws_line_check::empty;
    if (length > wire::kWsConsoleMaxLine)
        return ws_line_check::too_long;
    // The firmware ends its line at a NUL and reads a leading "*" as an
    // RS485 header; it runs no line that begins with "#".
    if (text.find('\0') < length || text[0] == '*' || text[0] == '#')
        return ws_line_check::unanswered;
    line.assign(text, 0, length);
    line += end;
    return ws_line_check::ok;
}

std::string ws_utf8_clean(const std::string& text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len = 0;
        uint32_t min = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        }
        bool valid = len != 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(text, i, len);
            i += len;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

int ws_init()
{
    logTrace("Enter %s()\n", __func__);
    if (!g_started) {
        wsx_eventfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wsx_eventfd < 0) {
            int e = errno;
            reportError("ws app: eventfd failed: %s (%d)\n", strerror(e), e);
            errno = e;
            return -1;
        }
        g_started = true;
        // Under a simulated root a test may shorten the reply bound.
        g_settings.reply_bound_ms = static_cast<unsigned>(
            rooted_setting_ms("DKX_WS_REPLY_BOUND_MS", g_settings.reply_bound_ms, 3600000));
        s_bound_timer = 0;
        {
            std::lock_guard<std::mutex> lock(s_wsx_mutex);
            s_in_progress = false;
            s_stopping = false;
        }
        static bool exit_registered = false;
        if (!exit_registered) {
            exit_registered = true;
            atexit(ws_shutdown);
        }
        start_server();
        return wsx_eventfd;
    }
    // A new link: output of the old firmware is gone with it. A request it
    // had taken will never be answered (this, not a missing answer, is what
    // tells that the firmware dropped a line); one not yet sent goes to the new.
    g_collector.clear();
    // The bound's timer went with the old link's loop, or fires for nothing.
    s_bound_timer = 0;
    give_up_sent_request(false);
    {
        std::lock_guard<std::mutex> lock(s_wsx_mutex);
        s_drain = false;
        if (s_handed)
            wsx_wakeup();
    }
    return wsx_eventfd;
}

void ws2rproc_handler(int fd, void* user)
{
    logTrace("Enter %s()\n", __func__);
    auto* priv = static_cast<lumivant_priv*>(user);
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
    uint8_t message[wire::kHeaderSize + wire::kWsRequestMaxText];
    size_t length;
    {
        logTrace("%s(): waiting for s_wsx_mutex ...\n", __func__);
        std::lock_guard<std::mutex> lock(s_wsx_mutex);
        if (!s_handed)
            return;
        s_handed = false;
        length = std::min(ws_request.text.size(), wire::kWsRequestMaxText);
        wire::rpmsg_header::request(wire::RPMSG_WS_REQUEST, static_cast<uint16_t>(ws_request.slot))
            .encode(wire::mut_bytes{message, wire::kHeaderSize});
        memcpy(message + wire::kHeaderSize, ws_request.text.data(), length);
        logDebug("%s(): index = %lu\n", __func__, ws_request.slot);
        s_request_sent = true;
        s_sent_owner = ws_request.owner;
        s_sent_slot = ws_request.slot;
    }
    ++s_sent_count;
    s_bound_timer = timer_add(static_cast<int>(g_settings.reply_bound_ms), "ws_reply_bound", reply_bound_passed,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(s_sent_count)));
    rpmsg_send(priv, message, wire::kHeaderSize + length);
}

void handle_ws_reply(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("%s(): waiting for s_wsx_mutex ...\n", __func__);
    wire::rpmsg_header header;
    header.decode(wire::const_bytes{message, length});
    const unsigned long slot = header.tag;
    const size_t size = length - wire::kHeaderSize;
    if (slot >= kSlots) {
        logWarn("%s(): index %lu out of range for msg %zu bytes\n", __func__, slot, size);
    } else {
        ws_reply_collector::result r = g_collector.add(reinterpret_cast<const char*>(message) + wire::kHeaderSize, size);
        bool drained = false;
        bool sent;
        ws_server::conn_id owner;
        {
            std::lock_guard<std::mutex> lock(s_wsx_mutex);
            drained = s_drain;
            if (s_drain && r.finished)
                s_drain = false;
            sent = s_request_sent;
            owner = s_sent_owner;
        }
        // A reply still coming is not stuck: the bound counts from its last output.
        if (sent && !drained && s_bound_timer != 0)
            timer_rearm(s_bound_timer, static_cast<int>(g_settings.reply_bound_ms));
        if (!drained && !r.text.empty())
            ws_send(slot, sent ? owner : 0, std::move(r.text), r.more ? ws_server::part::more : ws_server::part::last);
        if (!drained && !sent) {
            // Output outside a request sent belongs to no client, nor to
            // the next request.
            g_collector.drop_pending();
        } else if (!drained && r.finished) {
            logTrace("ws_send(%lu): waiting for s_in_progress_mutex ...\n", slot);
            end_sent_request();
        }
    }
    rpmsg_reply(priv, message, message, 0, wire::kHeaderSize);
}

void ws_shutdown()
{
    if (!g_started)
        return;
    {
        std::lock_guard<std::mutex> lock(s_wsx_mutex);
        s_stopping = true;
        s_waiting.clear();
    }
    if (ws_loop != nullptr) {
        ws_loop->stop();
        delete ws_loop;
        ws_loop = nullptr;
    }
    close(wsx_eventfd);
    wsx_eventfd = -1;
    g_collector.clear();
    {
        std::lock_guard<std::mutex> lock(s_wsx_mutex);
        for (unsigned long i = 0; i < kSlots; ++i)
            ws_slots[i] = 0;
        ws_request = request_record{};
        s_handed = false;
        s_waiting.clear();
        s_in_progress = false;
        s_request_sent = false;
        s_sent_owner = 0;
        s_drain = false;
    }
    // The mainloop, with the bound's timer, may already be gone.
    s_bound_timer = 0;
    g_started = false;
}

void ws_bridge_configure(const ws_bridge_settings& settings)
{
    g_settings = settings;
}

uint16_t ws_bridge_port()
{
    return ws_loop != nullptr ? ws_loop->port() : 0;
}

