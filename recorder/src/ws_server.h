// The websocket server of the network console: TCP, the HTTP upgrade and
// websocket framing on a thread of its own. This header stays free of
// Boost; the server's one source file is the only one that includes Beast,
// so it is compiled once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ws_server {

// Connections are named by a number never used twice in a process.
using conn_id = uint64_t;

struct settings {
    std::string address = "0.0.0.0";
    uint16_t port = 9001;                  // 0: any free port
    unsigned handshake_timeout_ms = 10000;
    unsigned idle_timeout_ms = 16000;      // with pings at half of it
    size_t max_message = 16384;            // longer messages close with 1009
    size_t max_unsent = 16u << 20;         // per connection; beyond: closed with 1008
    unsigned max_connections = 16;         // TCP connections, handshakes included
    unsigned max_refused = 64;             // beyond the limit, answered 503 at once
    unsigned refusal_timeout_ms = 2000;    // for the refused client's request
    unsigned close_wait_ms = 1500;         // how long stop() waits for closes
};

// Called on the server thread.
struct handlers {
    // A connection finished its handshake; false closes it with 1013.
    std::function<bool(conn_id)> open;
    std::function<void(conn_id, const std::string& data, bool binary)> message;
    // A connection that was opened has gone.
    std::function<void(conn_id)> close;
    std::function<void(uint16_t port)> listening;
    // The thread ends: `error` is null after a normal end, else what ended it.
    std::function<void(const char* error, bool exception)> ended;
};

enum class send_result { ok, gone, too_much };

// A message goes whole, or in pieces: `more` pieces, then the `last` (a
// `last` with no piece before it is a whole message). Whole messages sent
// meanwhile wait until the last piece has gone.
enum class part { whole, more, last };

class server {
public:
    server();
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Starts the thread; false when it could not be started.
    bool start(const settings& config, handlers callbacks);
    // Runs `task` on the server thread, after what is queued before it.
    // False when the thread has ended (the task is dropped).
    bool post(std::function<void()> task);
    // Server thread only.
    send_result send(conn_id id, const std::string& data, bool binary, part piece = part::whole);
    // Closes after what is queued for it has gone.
    void close(conn_id id, uint16_t code, const std::string& reason = std::string());
    // Runs `task` on the server thread in `ms`; dropped when it stops.
    void after(unsigned ms, std::function<void()> task);
    bool is_open(conn_id id) const;
    // Closes every connection with 1001 and joins the thread.
    void stop();
    // The bound port once listening, else 0.
    uint16_t port() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

} // namespace ws_server
