/*
 * Carries one request and its reply over a TCP socket for both command-line clients. A caller gets
 * a connected socket from connect_to and hands it to exchange, which encodes the request, sends it
 * whole, reads the 20-byte header, then as many payload bytes as the header announces, and sorts
 * the reply by its length. The functions keep no state between calls. After a failed exchange the
 * stream may stand in the middle of a message, which is why both clients close the socket then.
 */
#include "ctrl_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dkx {

namespace {

// Spelled as single characters so that the array is exactly 8 bytes with no terminator;
// encode_request copies sizeof k_magic.
const uint8_t k_magic[8] = {'D', 'K', 'X', 'C', 'T', 'R', 'L', '_'};

} // namespace

uint32_t get_be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> encode_request(uint32_t cmd, const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> out(kHeaderSize + words.size() * 4);
    memcpy(out.data(), k_magic, sizeof k_magic);
    put_be32(out.data() + 8, cmd);
    put_be32(out.data() + 12, cmd);
    // The length counts payload bytes, not words: two words give 8 here and a message of 28 bytes.
    put_be32(out.data() + 16, static_cast<uint32_t>(words.size() * 4));
    for (size_t i = 0; i < words.size(); ++i)
        put_be32(out.data() + kHeaderSize + 4 * i, words[i]);
    return out;
}

header decode_header(const uint8_t* bytes)
{
    header h;
    h.tag = get_be32(bytes + 8);
    h.cmd = get_be32(bytes + 12);
    h.len = get_be32(bytes + 16);
    return h;
}

int send_all(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EPIPE;
            return -1;
        }
        // A stream socket may take only part of the data, so the next round goes on from here.
        done += static_cast<size_t>(n);
    }
    return 0;
}

int recv_exact(int fd, void* data, size_t size)
{
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, p + done, size - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void report_errno(const char* what)
{
    // Kept first because strerror and fprintf may change errno.
    const int error = errno;
    fprintf(stderr, "could not %s: %d (%s)\n", what, error, strerror(error));
}

int exchange(int fd, uint32_t cmd, const std::vector<uint32_t>& words, size_t expected_bytes,
             const char* payload_what, reply* out)
{
    if (words.size() * 4 > kMaxPayload) {
        errno = EMSGSIZE;
        report_errno("send message to remote");
        return -1;
    }
    const std::vector<uint8_t> request = encode_request(cmd, words);
    if (send_all(fd, request.data(), request.size()) != 0) {
        report_errno("send message to remote");
        return -1;
    }
    uint8_t head[kHeaderSize];
    if (recv_exact(fd, head, sizeof head) != 0) {
        report_errno("recv message header from remote");
        return -1;
    }
    const header h = decode_header(head);
    // Checked before the read because the payload goes into a fixed buffer of kMaxPayload bytes.
    if (h.len > kMaxPayload) {
        errno = EMSGSIZE;
        report_errno(payload_what);
        return -1;
    }
    uint8_t payload[kMaxPayload];
    if (h.len > 0 && recv_exact(fd, payload, h.len) != 0) {
        report_errno(payload_what);
        return -1;
    }
    out->words.clear();
    out->status = 0;
    // The expected size is tested first, so a caller expecting 4 bytes gets its status word as
    // DATA; STATUS arises only when some other size was expected, such as 12 for a seek.
    if (h.len == expected_bytes) {
        out->kind = reply::DATA;
        for (size_t i = 0; i + 4 <= h.len; i += 4)
            out->words.push_back(get_be32(payload + i));
    } else if (h.len == 4) {
        out->kind = reply::STATUS;
        out->status = static_cast<int32_t>(get_be32(payload));
    } else {
        out->kind = reply::WRONG_SIZE;
    }
    return 0;
}

int connect_to(uint32_t addr_network_order, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_errno("open socket");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = addr_network_order;
    addr.sin_port = htons(port);
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Reported before close, which could overwrite errno.
        report_errno("connect to remote");
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace dkx
