// The websocket console bridge: clients of the websocket server talk to the
// firmware's console 2. A client's line goes to the firmware as
// RPMSG_WS_REQUEST tagged with the client's slot; the console output coming
// back as RPMSG_WS_REPLY pieces is collected into whole replies, each sent
// to the client as one text message (a long one in pieces as it comes). One
// request is in flight at a time; the others wait in turn.
#pragma once

#include "lumivant_priv.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the bridge on the first call (later calls, one per firmware
// link, only reset the reply side). Its wake-up descriptor, or -1.
int ws_init();
// Mainloop watcher of that descriptor: sends the request waiting, if any.
void ws2rproc_handler(int fd, void* user);
// RPMSG_WS_REPLY handler.
void handle_ws_reply(lumivant_priv* priv, uint8_t* message, size_t length);

// Closes every client with 1001 and ends the server thread; the next
// ws_init starts afresh. Registered to run at program end.
void ws_shutdown();

// A request whose reply has brought no output for that long and not ended
// is given up: its client is told FAIL and whatever of its reply still
// comes is dropped up to its end.
constexpr unsigned kWsReplyBoundMs = 60000;

// Limits and waits; tests shorten them. Taken by the next first ws_init.
struct ws_bridge_settings {
    unsigned wait_ms = 5000;               // a second client waits this long
    unsigned reply_bound_ms = kWsReplyBoundMs;
    unsigned handshake_timeout_ms = 10000;
    unsigned idle_timeout_ms = 16000;
    size_t max_message = 16384;            // beyond: closed with 1009
    // A full event log's dump (about 8 MB) fits, with room.
    size_t max_unsent = 16u << 20;
    unsigned max_connections = 16;
};
void ws_bridge_configure(const ws_bridge_settings& settings);
// The port the server listens on, 0 while not listening.
uint16_t ws_bridge_port();

// Console output of one request as it comes back in pieces, cut into the
// messages a client sees. Main thread only.
class ws_reply_collector {
public:
    // Collected text without a reply end goes out from this size on.
    static constexpr size_t kPieceSize = 64 * 1024;

    struct result {
        std::string text;      // to the client; empty: nothing yet
        bool more = false;     // a piece: the message goes on
        bool finished = false; // the request is done
    };
    // Appends a piece and takes out what is complete.
    result add(const char* data, size_t length);
    // Forgets everything: the output of a firmware that has gone.
    void clear()
    {
        text_.clear();
        error_from_ = 0;
        line_start_ = true;
        after_end_ = false;
    }
    // Drops the text collected so far.
    void drop_pending()
    {
        text_.clear();
        error_from_ = 0;
        line_start_ = true;
    }
    const std::string& pending() const { return text_; }

private:
    std::string text_;
    size_t error_from_ = 0;    // where an unseen or unfinished error line may start
    bool line_start_ = true;   // the text starts a line (not a piece's cut)
    bool after_end_ = false;   // a reply ended: its prompt may follow
};

// A client's message as the one console line the firmware gets: refused
// when empty, longer than console 2's line, holding a line end before its
// final one (CR, LF or CR LF), a NUL, or beginning with "*" (an RS485
// header) or "#" (a comment): the firmware would answer none of those.
// The line keeps the client's last line end, or gets LF.
enum class ws_line_check { ok, empty, too_long, several_lines, unanswered };
ws_line_check ws_request_line(const std::string& text, std::string& line);

// The text as valid UTF-8: a byte outside a valid sequence becomes U+FFFD.
std::string ws_utf8_clean(const std::string& text);
