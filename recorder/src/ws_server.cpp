// Beast behind the Boost-free server interface: one io_context on one
// thread, a session per TCP connection.
#include "ws_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace ws_server {

namespace {
struct session;
}

// Once the thread runs, the sessions, timers and flags here belong to it and carry no lock; other
// threads get in through post(). The exceptions are the two atomics and post_mutex. start() fills
// in the settings and callbacks, and listen() sets listen_error, before the thread exists.
struct server::impl {
    settings config;
    handlers callbacks;
    std::map<conn_id, std::shared_ptr<session>> sessions;
    // These are also in `sessions`, so sessions.size() - refusing is the number of ordinary
    // connections.
    unsigned refusing = 0;    // sessions that only get their 503
    std::set<std::shared_ptr<net::steady_timer>> timers;
    conn_id next_id = 1;
    bool stopping = false;
    std::atomic<uint16_t> bound_port{0};
    std::atomic<bool> ended{false};
    std::mutex post_mutex;
    std::thread thread;
    // Declared last: destroyed first, with the handlers still holding
    // sessions, while the members above are still there.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer stop_timer{ioc};

    std::string listen_error;

    void listen();
    void run();
    void do_accept();
    void gone(session& s);
};

namespace {

// One websocket frame of output. Beast writes straight from `data`, so a frame must stay in place
// until on_write() pops it; a deque keeps its front element where it is while others are added or
// removed at the back.
struct frame {
    std::string data;
    bool binary;
    bool fin;     // the message's last frame
};

// Each pending operation's handler holds a shared_ptr to the session, and the owner's map holds
// another until gone(). The session therefore outlives its removal from the map until the last
// handler has run.
struct session : std::enable_shared_from_this<session> {
    session(server::impl& owner, tcp::socket socket, conn_id id, bool refused)
        : owner(owner), id(id), refused(refused), ws(std::move(socket))
    {
    }

    server::impl& owner;
    conn_id id;
    bool refused;             // over the connection limit: answered 503
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> refusal;
    std::deque<frame> queue;
    std::deque<frame> held;   // whole messages waiting for a message in pieces
    bool in_pieces = false;   // a message's first pieces are queued, its last not yet
    // Bytes in `queue` and `held` together, the frame being written included; on_write() takes
    // that one off when it is done.
    size_t unsent = 0;
    // A frame or the close is under way. Beast allows one such write at a time, so send() and
    // close() start write() only while this is false.
    bool writing = false;
    bool open = false;        // handshake done, close not yet started
    bool finished = false;    // gone() called
    bool announced = false;   // the open callback has seen it
    int close_code = -1;      // a close waiting for the queue to drain
    std::string close_text;

    void start()
    {
        // This deadline covers the request and, as answer() sets no new one, the sending of an
        // HTTP answer too.
        const unsigned ms = refused ? owner.config.refusal_timeout_ms : owner.config.handshake_timeout_ms;
        beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(ms));
        http::async_read(beast::get_lowest_layer(ws), buffer, request,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
    }

    // An HTTP answer instead of the upgrade, then the end.
    void answer(http::status status, const char* text)
    {
        // The response is a member because the asynchronous write uses it after this function has
        // returned.
        refusal.version(request.version());
        refusal.result(status);
        if (status == http::status::upgrade_required)
            refusal.set(http::field::upgrade, "websocket");
        else
            refusal.set(http::field::retry_after, "5");
        refusal.set(http::field::connection, "close");
        refusal.set(http::field::content_type, "text/plain");
        refusal.body() = text;
        refusal.keep_alive(false);
        refusal.prepare_payload();
        http::async_write(beast::get_lowest_layer(ws), refusal, [self = shared_from_this()](beast::error_code, size_t) {
            beast::error_code ignored;
            // Ending the sending side first puts the end of the stream behind the answer; end()
            // then closes the socket.
            beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->end();
        });
    }

    void on_request(beast::error_code ec)
    {
        if (ec)
            return end();
        // Tested before the upgrade check, so a connection over the limit gets 503 even for a
        // plain HTTP request.
        if (refused)
            return answer(http::status::service_unavailable, "too many connections, try again later\n");
        if (!websocket::is_upgrade(request))
            return answer(http::status::upgrade_required, "websocket only\n");
        // The websocket stream brings its own timeouts, set below. The TCP stream's deadline has
        // to go, or it would cut a working connection once the handshake time had passed.
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = std::chrono::milliseconds(owner.config.handshake_timeout_ms);
        timeouts.idle_timeout = std::chrono::milliseconds(owner.config.idle_timeout_ms);
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(owner.config.max_message);
        // Each queued frame goes out as exactly one frame, with the boundaries send() gave it.
        ws.auto_fragment(false);
        // The upgrade request has been read already, so it is handed over instead of being read
        // from the socket.
        ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void on_accept(beast::error_code ec)
    {
        if (ec)
            return end();
        // Set before the open callback, so that the callback can already send to this connection
        // or close it.
        open = true;
        announced = true;
        if (owner.stopping) {
            close(websocket::close_code::going_away);
        } else if (owner.callbacks.open && !owner.callbacks.open(id)) {
            close(websocket::close_code::try_again_later, "all consoles taken, try again later");
        }
        // Also after a close was asked for: Beast deals with the client's pings and close frame
        // while a read is pending.
        read();
    }

    void read()
    {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec)
    {
        if (ec)
            return end();
        // Copied out and consumed before the callback, since the next read appends to the same
        // buffer. A message that arrives once a close has begun is read but not passed on.
        std::string data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        if (open && owner.callbacks.message)
            owner.callbacks.message(id, data, !ws.got_text());
        if (!finished)
            read();
    }

    send_result send(const std::string& data, bool binary, part piece)
    {
        if (!open)
            return send_result::gone;
        // Reaching the limit exactly is still accepted. With 16777216 allowed and 16777000 unsent,
        // 216 bytes more are queued, while 217 drop the backlog and close the connection.
        if (unsent + data.size() > owner.config.max_unsent) {
            // A client that does not take what it asked for: what waits
            // for it is dropped and it is told why.
            unsent -= [&] {
                size_t dropped = 0;
                // While a write is under way, frame 0 is in Beast's hands: it is neither counted
                // here nor erased below, and on_write() subtracts it later.
                for (size_t i = writing ? 1 : 0; i < queue.size(); ++i)
                    dropped += queue[i].data.size();
                for (const frame& f : held)
                    dropped += f.data.size();
                return dropped;
            }();
            queue.erase(queue.begin() + (writing && !queue.empty() ? 1 : 0), queue.end());
            held.clear();
            in_pieces = false;
            close(websocket::close_code::policy_error, "reply not taken in time");
            return send_result::too_much;
        }
        unsent += data.size();
        // A whole message must not land between the pieces of another, where the client would take
        // it as a continuation. Sending A1 (more), B (whole), A2 (last) queues A1, holds B, then
        // queues A2 and B behind it.
        if (piece == part::whole && in_pieces) {
            held.push_back(frame{data, binary, true});
        } else {
            // `whole` and `last` both end the message, so a lone `last` makes a complete one.
            queue.push_back(frame{data, binary, piece != part::more});
            in_pieces = piece == part::more;
            if (!in_pieces) {
                for (frame& f : held)
                    queue.push_back(std::move(f));
                held.clear();
            }
        }
        if (!writing)
            write();
        return send_result::ok;
    }

    void close(uint16_t code, const std::string& text = std::string())
    {
        // The first close wins: a later one changes neither code nor text, and send() answers
        // `gone` from here on. Frames already in `queue` still go out before the close.
        if (!open)
            return;
        open = false;
        close_code = code;
        close_text = text;
        // Held messages would go as the rest of the unfinished one.
        for (const frame& f : held)
            unsent -= f.data.size();
        held.clear();
        if (!writing)
            write();
    }

    // Starts the next output step: the front frame if there is one, else a waiting close, else
    // idle. on_write() calls it again, so a single call from send() or close() drains the whole
    // queue.
    void write()
    {
        if (!queue.empty()) {
            writing = true;
            // Text or binary is fixed by a message's first frame; the setting does not alter the
            // continuation frames after it.
            ws.text(!queue.front().binary);
            ws.async_write_some(queue.front().fin, net::buffer(queue.front().data),
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
            return;
        }
        if (close_code >= 0) {
            writing = true;
            websocket::close_reason reason(static_cast<websocket::close_code>(close_code));
            reason.reason = close_text;
            // Cleared so that the close starts once. `writing` stays true until it completes,
            // which is how stop() recognises a close under way.
            close_code = -1;
            ws.async_close(reason, [self = shared_from_this()](beast::error_code) {
                self->writing = false;
                self->end();
            });
            return;
        }
        writing = false;
    }

    // The frame is removed even after an error, and what is left is dropped, since nothing more
    // can reach the client.
    void on_write(beast::error_code ec)
    {
        unsent -= queue.front().data.size();
        queue.pop_front();
        writing = false;
        if (ec) {
            queue.clear();
            unsent = 0;
            return end();
        }
        write();
    }

    // The read, write and close handlers and stop() can each get here for the same session; only
    // the first call has an effect. Closing the socket makes operations still pending complete
    // with an error, which releases their hold on the session.
    void end()
    {
        if (finished)
            return;
        finished = true;
        open = false;
        // Lowered in the same step in which gone() erases the session, so the subtraction in
        // do_accept() cannot go below zero.
        if (refused)
            --owner.refusing;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        owner.gone(*this);
    }
};

} // namespace

void server::impl::gone(session& s)
{
    auto it = sessions.find(s.id);
    if (it == sessions.end())
        return;
    // Keeps `s` valid below, should the map hold the last reference. The entry goes before the
    // callback runs, so there send() already answers `gone` for this id.
    std::shared_ptr<session> keep = it->second;
    sessions.erase(it);
    // Sessions that never finished a handshake were never announced.
    if (s.announced && callbacks.close)
        callbacks.close(s.id);
    // With the last session gone there is nothing to wait for, and the cancelled timer lets the
    // loop end early.
    if (stopping && sessions.empty())
        stop_timer.cancel();
}

void server::impl::do_accept()
{
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            // stop() closes the acceptor, which aborts the pending accept; not renewing it lets
            // the loop run out of work.
            if (ec == net::error::operation_aborted || stopping)
                return;
            // Out of descriptors and the like: try again shortly.
            auto retry = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
            // The handler's own copy of `retry` keeps the timer alive until it fires. The pause
            // keeps a lasting error from spinning the loop.
            retry->async_wait([this, retry](beast::error_code e) {
                if (!e && !stopping)
                    do_accept();
            });
            return;
        }
        // With the default limits, 20 sessions of which 4 are being refused leave 16 ordinary
        // ones, so the next client is refused. At most 16 + 64 = 80 sessions exist at once; beyond
        // that the socket is closed without an answer.
        const bool refused = sessions.size() - refusing >= config.max_connections;
        if (refused && refusing >= config.max_refused) {
            // A flood: the answers themselves are limited.
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            auto s = std::make_shared<session>(*this, std::move(socket), next_id++, refused);
            if (refused)
                ++refusing;
            // Entered before start(), because gone() looks the session up by its id and does
            // nothing without an entry.
            sessions.emplace(s->id, s);
            s->start();
        }
        do_accept();
    });
}

// Called before the thread starts: the port is bound when start() returns.
void server::impl::listen()
{
    // Each step runs only if those before it succeeded, so `ec` ends up with the first failure.
    beast::error_code ec;
    auto address = net::ip::make_address(config.address, ec);
    tcp::endpoint endpoint(address, config.port);
    if (!ec)
        acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        // Only recorded here: start() still returns true, and run() reports the text through the
        // ended callback.
        listen_error = ec.message();
        beast::error_code ignored;
        acceptor.close(ignored);
    } else {
        // Asked from the socket, because a configured port of 0 lets the system choose one.
        bound_port = acceptor.local_endpoint().port();
    }
}

void server::impl::run()
{
    const char* error = nullptr;
    bool exception = false;
    // Declared outside the try block because `error` points into it until the ended callback has
    // returned.
    std::string text;
    try {
        if (!listen_error.empty()) {
            text = listen_error;
            error = text.c_str();
        } else {
            if (callbacks.listening)
                callbacks.listening(bound_port);
            // The pending accept is the loop's first work; without it ioc.run() would return at
            // once.
            do_accept();
            ioc.run();
        }
    } catch (const std::exception& e) {
        text = e.what();
        error = text.c_str();
        exception = true;
    } catch (...) {
        error = "unnamed exception";
        exception = true;
    }
    bound_port = 0;
    {
        // post() tests `ended` under the same mutex, so no task is queued after this block. The
        // lock is released before the callback, where a post() simply returns false.
        std::lock_guard<std::mutex> lock(post_mutex);
        ended = true;
    }
    if (callbacks.ended)
        callbacks.ended(error, exception);
}

server::server() = default;

server::~server()
{
    stop();
}

bool server::start(const settings& config, handlers callbacks)
{
    // A server runs once at a time; stop() clears impl_ and makes another start possible.
    if (impl_)
        return false;
    impl_ = std::make_unique<impl>();
    impl_->config = config;
    impl_->callbacks = std::move(callbacks);
    impl_->listen();
    try {
        // The raw pointer stays valid because stop() joins the thread before it frees impl_.
        impl_->thread = std::thread([p = impl_.get()] { p->run(); });
    } catch (const std::system_error&) {
        impl_.reset();
        return false;
    }
    return true;
}

bool server::post(std::function<void()> task)
{
    if (!impl_)
        return false;
    std::lock_guard<std::mutex> lock(impl_->post_mutex);
    if (impl_->ended)
        return false;
    net::post(impl_->ioc, std::move(task));
    return true;
}

send_result server::send(conn_id id, const std::string& data, bool binary, part piece)
{
    auto it = impl_->sessions.find(id);
    if (it == impl_->sessions.end())
        return send_result::gone;
    return it->second->send(data, binary, piece);
}

void server::close(conn_id id, uint16_t code, const std::string& reason)
{
    auto it = impl_->sessions.find(id);
    if (it != impl_->sessions.end())
        it->second->close(code, reason);
}

void server::after(unsigned ms, std::function<void()> task)
{
    impl* p = impl_.get();
    if (p->stopping)
        return;
    auto timer = std::make_shared<net::steady_timer>(p->ioc, std::chrono::milliseconds(ms));
    p->timers.insert(timer);
    // The handler's copy of `timer` keeps it alive after the erase. A timer that had already
    // expired when stop() came reports no error, hence the second test.
    timer->async_wait([p, timer, task = std::move(task)](beast::error_code ec) {
        p->timers.erase(timer);
        if (!ec && !p->stopping)
            task();
    });
}

bool server::is_open(conn_id id) const
{
    auto it = impl_->sessions.find(id);
    return it != impl_->sessions.end() && it->second->open;
}

void server::stop()
{
    if (!impl_)
        return;
    impl* p = impl_.get();
    // Runs on the server thread, which owns the sessions. If that thread has already ended the
    // task is refused, and only the join and the cleanup remain.
    post([p] {
        p->stopping = true;
        beast::error_code ignored;
        p->acceptor.close(ignored);
        for (auto& timer : p->timers)
            timer->cancel();
        // A copy, because end() erases the session from the map through gone(), which would upset
        // a loop over the map itself.
        std::vector<std::shared_ptr<session>> all;
        for (auto& entry : p->sessions)
            all.push_back(entry.second);
        for (auto& s : all) {
            // Open connections get a proper close with 1001. Those still in the handshake or being
            // refused are cut at once, and those already closing are left to finish under the
            // timer below.
            if (s->open)
                s->close(websocket::close_code::going_away);
            else if (s->close_code < 0 && !s->writing)
                s->end();
        }
        if (!p->sessions.empty()) {
            p->stop_timer.expires_after(std::chrono::milliseconds(p->config.close_wait_ms));
            // Clients that do not answer the close are cut off; every
            // operation then ends and the loop runs out of work.
            p->stop_timer.async_wait([p](beast::error_code ec) {
                // Cancelled by gone() after the last session left.
                if (ec)
                    return;
                std::vector<std::shared_ptr<session>> left;
                for (auto& entry : p->sessions)
                    left.push_back(entry.second);
                for (auto& s : left)
                    s->end();
            });
        }
    });
    if (p->thread.joinable())
        p->thread.join();
    p->sessions.clear();
    impl_.reset();
}

uint16_t server::port() const
{
    return impl_ ? impl_->bound_port.load() : 0;
}

} // namespace ws_server
