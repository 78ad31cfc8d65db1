/*
 * Builds, sends and takes apart the messages of a TCP protocol for tests: a 20-byte header of 8
 * magic bytes and three big-endian words (tag, command, payload length), then the payload. The
 * client connects over loopback without blocking, so a test can let the server's loop run between
 * its calls. Bytes received by poll() gather in `in`, from whose front takeReply() cuts one
 * complete message at a time.
 */
#include "ctrl_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ctrl_testing {

namespace {

void put(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

} // namespace

uint32_t be32(const uint8_t* p)
{
    // Each byte is widened before the shift; as an int, a first byte of 0x80 or more would not fit
    // after a shift by 24. The bytes 00 00 00 14 give 20.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::vector<uint8_t> header(uint32_t tag, uint32_t cmd, uint32_t len)
{
    // `len` is written as given and no payload is added, so a header can announce a length
    // independently of what follows.
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>("DKXCTRL_"), reinterpret_cast<const uint8_t*>("DKXCTRL_") + 8);
    put(out, tag);
    put(out, cmd);
    put(out, len);
    return out;
}

std::vector<uint8_t> message(uint32_t tag, uint32_t cmd, const std::vector<uint32_t>& words, const char* magic)
{
    std::vector<uint8_t> out(magic, magic + 8);
    put(out, tag);
    put(out, cmd);
    // The length counts bytes: three words give 12, and a message of 32 bytes in all.
    put(out, static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words)
        put(out, w);
    return out;
}

Client::Client(uint16_t port, int rcvbuf)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    // Set before connecting, as TCP settles its window scaling during the connection setup.
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Without waiting: a full backlog holds the connection until the
    // server's loop runs.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const int rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
}

Client::~Client()
{
    if (fd_ >= 0)
        close(fd_);
}

void Client::send(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a
        // SIGPIPE that ends the test program. A full socket buffer also fails the assertion, as
        // nothing here waits.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << strerror(errno);
        done += static_cast<size_t>(n);
    }
}

bool Client::poll()
{
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in.insert(in.end(), buf, buf + n);
            continue;
        }
        // Zero is the peer's orderly end. Having nothing to read, or an interrupted call, leaves
        // the connection counted as open.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            closed = true;
        return closed;
    }
}

void Client::reset()
{
    // Lingering for zero seconds makes close() send a reset instead of the normal end of stream.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
}

bool takeReply(std::vector<uint8_t>& in, Reply* out)
{
    if (in.size() < 20)
        return false;
    const uint32_t len = be32(in.data() + 16);
    // Until the payload is complete, `in` and `out` stay untouched and the caller can try again
    // after more input. A length of 8 needs 28 bytes and yields two words.
    if (in.size() < 20 + len)
        return false;
    EXPECT_EQ(0, memcmp(in.data(), "DKXCTRL_", 8));
    out->tag = be32(in.data() + 8);
    out->cmd = be32(in.data() + 12);
    out->words.clear();
    for (uint32_t i = 0; i + 4 <= len; i += 4)
        out->words.push_back(be32(in.data() + 20 + i));
    in.erase(in.begin(), in.begin() + 20 + len);
    return true;
}

} // namespace ctrl_testing
