/*
 * Plays the firmware's side of a message socket: tests send requests through it, and one
 * background thread reads what comes back. serve polls the socket and a wake pipe and hands what
 * it reads to take, which files a message as the answer to a waiting request or as a message in
 * its own right. mutex_ guards the state shared with the tests, and changed_ wakes those waiting
 * on it. read_mutex_ spans a read and its recording and is locked before mutex_.
 */
#include "scripted_firmware.h"

#include "wire/wire.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

std::vector<uint8_t> link_message(uint16_t id, bool request, uint16_t tag, int32_t status,
                                  const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes(wire::kHeaderSize + payload.size());
    wire::rpmsg_header h;
    // The id and the request bit share one field: id 110 gives 0xdd (110 * 2 + 1) as a request and
    // 0xdc as an answer.
    h.cmd = wire::cmd_of(id, request);
    h.tag = tag;
    h.status = status;
    h.encode(wire::mut_bytes{bytes.data(), bytes.size()});
    std::copy(payload.begin(), payload.end(), bytes.begin() + wire::kHeaderSize);
    return bytes;
}

ScriptedFirmware::ScriptedFirmware()
{
    // Non-blocking at both ends, so waking the reader can't stall a caller and draining can't
    // stall the reader.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    // Started last, since serve polls wake_[0] from its first pass.
    thread_ = std::thread([this] { serve(); });
}

ScriptedFirmware::~ScriptedFirmware()
{
    {
        // quit_ is set before the byte is written, so the pass that the byte wakes finds it set.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    (void)!write(wake_[1], "q", 1);
    // The reader uses the socket and the pipe until it returns, so they are closed after the join.
    thread_.join();
    if (fd_ >= 0)
        close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void ScriptedFirmware::attach(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
        hung_up_ = false;
        attaches_++;
        // Requests sent on the previous link can get no answer on this one. Stored answers,
        // recorded messages and the tag count carry over.
        waiting_.clear();
        changed_.notify_all();
    }
    (void)!write(wake_[1], "a", 1);
}

void ScriptedFirmware::detach()
{
    // A message the reader has taken off the socket is recorded before
    // the stop completes.
    std::lock_guard<std::mutex> reading(read_mutex_);
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With fd_ at -1 the reader gives up this descriptor when it compares the two, which
        // leaves the drain below to this thread. take locks mutex_ itself, so the lock ends before
        // the drain.
        fd = fd_;
        fd_ = -1;
    }
    // What Linux sent before the stop had reached the firmware: keep it.
    if (fd >= 0) {
        uint8_t buffer[1024];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            take(buffer, static_cast<size_t>(n));
        close(fd);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    (void)!write(wake_[1], "d", 1);
}

InProcessFirmware ScriptedFirmware::hooks()
{
    InProcessFirmware h;
    h.start = [this](int fd) { attach(fd); };
    h.stop = [this] { detach(); };
    return h;
}

int ScriptedFirmware::request(uint16_t id, const std::vector<uint8_t>& payload, int tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Chosen tags count up from 1 and are cut to the header's 16 bits: the 65536th is 0.
    if (tag < 0)
        tag = next_tag_++ & 0xffff;
    std::vector<uint8_t> bytes = link_message(id, true, static_cast<uint16_t>(tag), 0, payload);
    // Recorded before the send: the answer may come back before send returns.
    waiting_[tag] = id;
    // An older answer under a reused tag would satisfy answer at once.
    answers_.erase(tag);
    if (fd_ < 0 || send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        int e = fd_ < 0 ? ENOTCONN : errno;
        waiting_.erase(tag);
        errno = e;
        return -1;
    }
    return tag;
}

int ScriptedFirmware::send_raw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        errno = ENOTCONN;
        return -1;
    }
    // A request among the bytes waits for its one answer like any other.
    wire::rpmsg_header h;
    bool is_request = h.decode(wire::const_bytes{bytes.data(), bytes.size()}) && h.is_request();
    if (is_request) {
        waiting_[h.tag] = h.id();
        answers_.erase(h.tag);
    }
    if (send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (is_request)
            waiting_.erase(h.tag);
        return -1;
    }
    return 0;
}

void ScriptedFirmware::take(const uint8_t* data, size_t size)
{
    LinkMessage m;
    m.bytes.assign(data, data + size);
    wire::rpmsg_header h;
    if (h.decode(wire::const_bytes{data, size})) {
        m.id = h.id();
        m.request = h.is_request();
        m.tag = h.tag;
        m.status = h.status;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(m);
    // Requests and messages shorter than a header go to received_; the rest are answers.
    if (size >= wire::kHeaderSize && !m.request) {
        auto w = waiting_.find(m.tag);
        if (w == waiting_.end()) {
            // The first answer moved its tag from waiting_ to answers_, which tells a repeat from
            // an answer nobody asked for.
            problems_.push_back((answers_.count(m.tag) ? "second answer, tag " : "answer without request, tag ") +
                                std::to_string(m.tag) + " id " + std::to_string(m.id));
        } else {
            // A wrong id is noted, yet the message still settles the request: answer returns it
            // and outstanding falls.
            if (w->second != m.id)
                problems_.push_back("answer with id " + std::to_string(m.id) + " to request id " +
                                    std::to_string(w->second));
            waiting_.erase(w);
            answers_[m.tag] = m;
        }
    } else {
        received_.push_back(m);
    }
    changed_.notify_all();
}

void ScriptedFirmware::serve()
{
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_)
                return;
            // At end-of-file a socket stays readable, so polling it further would spin. The pipe
            // alone is polled until the next attach.
            fd = hung_up_ ? -1 : fd_;
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        poll(fds, fd >= 0 ? 2 : 1, -1);
        if (fds[0].revents) {
            char drain[16];
            (void)!read(wake_[0], drain, sizeof drain);
        }
        if (fd < 0 || fds[1].revents == 0)
            continue;
        uint8_t buffer[1024];
        std::lock_guard<std::mutex> reading(read_mutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        // The link may have been replaced or closed during the poll. Receiving under mutex_ keeps
        // the descriptor open for the recv.
        if (fd != fd_)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // take needs mutex_; read_mutex_ stays held, which makes detach wait for the recording.
        lock.unlock();
        if (n > 0) {
            take(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            lock.lock();
            // attach takes just mutex_ and may have put in a new link since, which must not be
            // marked as hung up.
            if (fd == fd_)
                hung_up_ = true;
            changed_.notify_all();
        }
    }
}

bool ScriptedFirmware::answer(int tag, LinkMessage& out, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    bool got = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return answers_.count(tag) != 0; });
    if (got)
        out = answers_[tag];
    return got;
}

std::vector<LinkMessage> ScriptedFirmware::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<LinkMessage> ScriptedFirmware::all_received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
}

size_t ScriptedFirmware::count_received(uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const LinkMessage& m : received_)
        n += m.id == id;
    return n;
}

bool ScriptedFirmware::wait_received(uint16_t id, size_t count, int timeout_ms)
{
    return wait_until([&] { return count_received(id) >= count; }, timeout_ms);
}

// Runs the condition unlocked, as it may call methods that lock mutex_, such as count_received. A
// change between the check and the wait, or one that doesn't signal changed_, is caught by
// checking again after about 5 ms. The condition gets a last check at the deadline.
bool ScriptedFirmware::wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        lock.unlock();
        if (condition())
            return true;
        lock.lock();
        if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return condition();
        }
    }
}

std::vector<std::string> ScriptedFirmware::problems() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

size_t ScriptedFirmware::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

bool ScriptedFirmware::hung_up() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hung_up_;
}

int ScriptedFirmware::attaches() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attaches_;
}

} // namespace sim
