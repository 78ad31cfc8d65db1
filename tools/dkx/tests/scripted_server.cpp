/*
 * Answers control requests from a script on a thread of its own, one connection at a time. run()
 * reads a 20-byte header and its payload, records the request, takes the next answer and sends it
 * behind a copy of the request's header. The test's thread sets answers with script() and reads
 * the record with requests(); both share a mutex with run(). Answers should be in place before the
 * client that needs them is started.
 */
#include "scripted_server.h"

#include "ctrl_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dkx_testing {

Answer words(const std::vector<uint32_t>& w)
{
    Answer a;
    a.bytes.resize(4 * w.size());
    for (size_t i = 0; i < w.size(); ++i)
        dkx::put_be32(a.bytes.data() + 4 * i, w[i]);
    return a;
}

Answer status(int32_t s)
{
    return words({static_cast<uint32_t>(s)});
}

Answer raw_length(uint32_t len, size_t send_bytes)
{
    Answer a;
    a.bytes.assign(send_bytes, 0);
    a.length = len;
    return a;
}

Answer close_now()
{
    Answer a;
    a.what = Answer::CLOSE;
    return a;
}

Answer reset_now()
{
    Answer a;
    a.what = Answer::RESET;
    return a;
}

ScriptedServer::ScriptedServer()
{
    // Close-on-exec keeps the listening socket out of the client processes, which could otherwise
    // hold the port open.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 4);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(stop_fd_) != 0)
        abort();
    // Started last, because run() uses the listening socket and the stop pipe at once.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer()
{
    // The byte is never read, so every later wait in the thread sees it too. The descriptors are
    // closed after the join, since the thread uses them until then.
    if (write(stop_fd_[1], "x", 1) != 1)
        abort();
    thread_.join();
    close(listen_fd_);
    close(stop_fd_[0]);
    close(stop_fd_[1]);
}

void ScriptedServer::script(std::vector<Answer> answers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
}

std::vector<Request> ScriptedServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

namespace {

// Waits for `fd` or the stop pipe; false when stopping.
bool wait_readable(int fd, int stop)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    // A stop wins over a readable socket. Errors and hang-ups on `fd` also count as readable and
    // show up in the call that follows.
    return (p[1].revents & POLLIN) == 0;
}

// False on a stop, an error or the peer's close. With n = 0 it returns true without waiting, as
// for a request without payload.
bool read_exact(int fd, int stop, uint8_t* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (!wait_readable(fd, stop))
            return false;
        const ssize_t r = recv(fd, out + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

void reset(int fd)
{
    // Lingering with a time of zero makes close() send a reset instead of an orderly end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

} // namespace

void ScriptedServer::run()
{
    for (;;) {
        if (!wait_readable(listen_fd_, stop_fd_[0]))
            return;
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        if (reset_on_accept_) {
            reset(fd);
            continue;
        }
        for (;;) {
            uint8_t head[20];
            if (!read_exact(fd, stop_fd_[0], head, sizeof head))
                break;
            Request r;
            const dkx::header h = dkx::decode_header(head);
            r.tag = h.tag;
            r.cmd = h.cmd;
            std::vector<uint8_t> payload(std::min<uint32_t>(h.len, 1004));
            if (!read_exact(fd, stop_fd_[0], payload.data(), payload.size()))
                break;
            for (size_t i = 0; i + 4 <= payload.size(); i += 4)
                r.words.push_back(dkx::get_be32(payload.data() + i));
            Answer a = status(0);
            {
                // The request is recorded before its reply goes out, so once a client has its
                // reply, requests() already holds what it sent.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
                if (next_ < answers_.size())
                    a = answers_[next_++];
            }
            if (a.what == Answer::CLOSE) {
                close(fd);
                break;
            }
            if (a.what == Answer::RESET) {
                reset(fd);
                break;
            }
            std::vector<uint8_t> out(head, head + 20);
            // Only the length at offset 16 changes; tag and command go back as they came.
            dkx::put_be32(out.data() + 16, a.length >= 0 ? static_cast<uint32_t>(a.length)
                                                         : static_cast<uint32_t>(a.bytes.size()));
            out.insert(out.end(), a.bytes.begin(), a.bytes.end());
            send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            // A reply cut short ends the connection.
            if (a.length >= 0 && static_cast<size_t>(a.length) != a.bytes.size())
                break;
        }
        close(fd);
    }
}

} // namespace dkx_testing
