/*
 * Serves a simulated device over a Unix socket. One thread polls the stop pipe, the listener and
 * the control socket of each connection, and turns requests into handler calls. A connection has
 * to open the device before its other requests are served; the open creates a second socket pair,
 * over which wake() sends one-byte tokens to the client. The mutex guards the tables of opens and
 * mappings, which wake(), rearm() and mappings() share with that thread. It is not held during
 * handler calls, so a handler may call those three.
 */
#include "devnode.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

using vqe_common::DeviceAnswer;
using vqe_common::DeviceMapRequest;
using vqe_common::DeviceRequest;

// The defaults let a device be opened and refuse the rest, so a handler overrides just what its
// device supports.
int DeviceHandler::open(uint32_t, int)
{
    return 0;
}

void DeviceHandler::release(uint32_t) {}

int DeviceHandler::ioctl(uint32_t, uint32_t, std::vector<uint8_t>&)
{
    return -ENOTTY;
}

int DeviceHandler::map(uint32_t, uint32_t, const DeviceMapRequest&, int&, uint64_t&)
{
    return -ENODEV;
}

void DeviceHandler::unmap(uint32_t, uint32_t) {}

int DeviceHandler::read(uint32_t, size_t, std::vector<uint8_t>&)
{
    return -EINVAL;
}

DeviceNode::DeviceNode(std::string path, DeviceHandler& handler, DeviceNodeOptions options)
    : path_(std::move(path)), handler_(handler), options_(options)
{
}

// The handler must still be alive here, because stop() ends the remaining opens through it.
DeviceNode::~DeviceNode()
{
    stop();
}

int DeviceNode::start()
{
    if (listen_fd_ >= 0)
        return -EBUSY;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as the field is refused too, since the copy needs room for its final zero.
    if (path_.size() >= sizeof a.sun_path)
        return -ENAMETOOLONG;
    strcpy(a.sun_path, path_.c_str());
    // A socket file left by an earlier run would make bind() fail.
    unlink(path_.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        chmod(path_.c_str(), options_.mode) != 0) {
        // Saved first, because close() and unlink() may overwrite errno.
        int error = errno;
        close(fd);
        unlink(path_.c_str());
        return -error;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        int error = errno;
        close(fd);
        unlink(path_.c_str());
        return -error;
    }
    // Set before the thread starts, as serve() reads it without the lock.
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
    return 0;
}

// Does nothing when the node is not running. The byte in the pipe wakes poll(), and the join comes
// before the closes because serve() still uses those descriptors. A handler must not call this: it
// runs on the very thread being joined.
void DeviceNode::stop()
{
    if (listen_fd_ < 0)
        return;
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
    close(stop_[0]);
    close(stop_[1]);
    stop_[0] = stop_[1] = -1;
}

// Keeps at most one token outstanding per open: further wakes do nothing until rearm(). A send
// that fails leaves token_out false, so a later wake can try again.
void DeviceNode::wake(uint32_t open_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = opens_.find(open_id);
    if (o == opens_.end() || o->second.data < 0 || o->second.token_out)
        return;
    char token = 1;
    if (send(o->second.data, &token, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
        o->second.token_out = true;
        ++o->second.tokens_sent;
    }
}

// Allows the next token and returns how many were sent so far. Two wakes in a row send one token,
// and rearm() then returns 1; the next wake sends the second.
uint32_t DeviceNode::rearm(uint32_t open_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = opens_.find(open_id);
    if (o == opens_.end())
        return 0;
    o->second.token_out = false;
    o->second.tokens_covered = o->second.tokens_sent;
    return o->second.tokens_sent;
}

size_t DeviceNode::mappings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return maps_.size();
}

size_t DeviceNode::mappings(uint32_t open_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& m : maps_)
        n += m.second == open_id;
    return n;
}

void DeviceNode::serve()
{
    for (;;) {
        // Rebuilt each round, with two fixed entries in front, so ids[i] belongs to fds[i + 2]. A
        // connection accepted in this round is first polled in the next.
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& o : opens_) {
                fds.push_back({o.second.control, POLLIN, 0});
                ids.push_back(o.first);
            }
        }
        // After an interrupted wait revents is still zero, so the round falls through without
        // doing anything.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                Open o;
                o.control = c;
                opens_[next_open_++] = o;
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            if (fds[i + 2].revents != 0 && !onRequest(ids[i], fds[i + 2].fd))
                endOpen(ids[i]);
        }
    }
    // The ids are copied first because endOpen() takes the mutex itself and erases from opens_.
    std::vector<uint32_t> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : opens_)
            left.push_back(o.first);
    }
    for (uint32_t id : left)
        endOpen(id);
}

// Answers one request; false when the connection is over.
bool DeviceNode::onRequest(uint32_t open_id, int control)
{
    DeviceRequest request;
    int got = vqe_common::receiveDeviceRequest(control, request);
    // Readiness without a message is not the end of the connection.
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (got <= 0)
        return false;

    bool opened;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opened = opens_[open_id].opened;
    }
    DeviceAnswer answer;
    answer.kind = request.kind;
    if (request.kind == vqe_common::DEV_REQ_OPEN) {
        // A second open is refused, but the connection and its first open stay.
        if (opened)
            return vqe_common::sendDeviceAnswer(control, DeviceAnswer{request.kind, -EINVAL, 0, {}}) == 0;
        int result = handler_.open(open_id, static_cast<int>(request.code));
        int pair[2] = {-1, -1};
        if (result >= 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            result = -errno;
        if (result < 0) {
            vqe_common::sendDeviceOpenAnswer(control, result, 0, 0, -1);
            // The open is not yet marked opened, so endOpen() will not release it a second time.
            handler_.release(open_id);
            return false;
        }
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer goes out, so wake() already works when the client learns
            // of the open.
            Open& o = opens_[open_id];
            o.data = pair[0];
            o.opened = true;
        }
        int sent = vqe_common::sendDeviceOpenAnswer(control, 0, options_.max_message, options_.open_flags, pair[1]);
        close(pair[1]);
        return sent == 0;
    }
    if (!opened)
        return false;

    switch (request.kind) {
    case vqe_common::DEV_REQ_IOCTL: {
        std::vector<uint8_t> argument = request.argument;
        unsigned direction = 0;
        size_t size = 0;
        vqe_common::deviceIoctlShape(request.code, direction, size);
        // The request code fixes the argument's size. Without the write direction the handler gets
        // that many zero bytes, whatever the client sent; with it, a wrong length is answered with
        // -EFAULT and the handler is not called.
        if (!(direction & _IOC_WRITE))
            argument.assign(size, 0);
        else if (argument.size() != size)
            answer.result = -EFAULT;
        if (answer.result == 0) {
            answer.result = handler_.ioctl(open_id, request.code, argument);
            if ((direction & _IOC_READ) && answer.result >= 0) {
                // The answer has the size from the code even if the handler changed the buffer's
                // length.
                argument.resize(size);
                answer.bytes = argument;
            }
        }
        break;
    }
    case vqe_common::DEV_REQ_MMAP: {
        DeviceMapRequest map;
        if (!vqe_common::decodeDeviceMapRequest(request, map))
            return vqe_common::sendDeviceMapAnswer(control, -EINVAL, 0, -1, 0) == 0;
        uint32_t id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken before the handler runs, since map() is given the id; a failed mapping uses
            // one up.
            id = next_map_++;
        }
        int memory = -1;
        uint64_t offset = 0;
        int result = handler_.map(open_id, id, map, memory, offset);
        if (result >= 0 && memory < 0)
            result = -ENODEV;
        if (result >= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            maps_[id] = open_id;
        }
        return vqe_common::sendDeviceMapAnswer(control, result, id, memory, offset) == 0;
    }
    case vqe_common::DEV_REQ_MUNMAP: {
        bool known;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto m = maps_.find(request.code);
            // An id that belongs to another open counts as unknown, so a client can unmap only its
            // own.
            known = m != maps_.end() && m->second == open_id;
            if (known)
                maps_.erase(m);
        }
        if (known)
            handler_.unmap(open_id, request.code);
        else
            answer.result = -EINVAL;
        break;
    }
    case vqe_common::DEV_REQ_READ: {
        if ((options_.open_flags & vqe_common::DEV_OPEN_READ_BY_REQUEST) == 0) {
            answer.result = -EINVAL;
            break;
        }
        std::vector<uint8_t> out;
        // Limits the read so that the answer and its header fit in one frame.
        size_t size = request.code < vqe_common::DEV_FRAME_MAX - vqe_common::DEV_ANSWER_HEADER
                          ? request.code
                          : vqe_common::DEV_FRAME_MAX - vqe_common::DEV_ANSWER_HEADER;
        answer.result = handler_.read(open_id, size, out);
        if (answer.result >= 0) {
            if (out.size() > size)
                out.resize(size);
            // The client gets the count of bytes delivered, not the handler's own non-negative
            // result.
            answer.result = static_cast<int32_t>(out.size());
            answer.bytes = out;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Read after the handler has run, so a rearm() made during the read is counted.
        answer.value = opens_[open_id].tokens_covered;
        break;
    }
    default:
        answer.result = -EINVAL;
        break;
    }
    return vqe_common::sendDeviceAnswer(control, answer) == 0;
}

// The connection is gone: its mappings go with it, then the open.
void DeviceNode::endOpen(uint32_t open_id)
{
    Open o;
    std::vector<uint32_t> maps;
    {
        // Once the entry is erased under the lock, wake() can no longer find it, so the
        // descriptors can be closed below without a token going to a closed one.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = opens_.find(open_id);
        if (found == opens_.end())
            return;
        o = found->second;
        opens_.erase(found);
        for (auto m = maps_.begin(); m != maps_.end();) {
            if (m->second == open_id) {
                maps.push_back(m->first);
                m = maps_.erase(m);
            } else {
                ++m;
            }
        }
    }
    close(o.control);
    if (o.data >= 0)
        close(o.data);
    for (uint32_t id : maps)
        handler_.unmap(open_id, id);
    if (o.opened)
        handler_.release(open_id);
}

} // namespace sim
