/*
 * Speaks just enough of the websocket protocol to drive a server over loopback, with frames built
 * by hand. readSome() collects bytes from the socket in buffered_, and readHead(), receive() and
 * readAll() take their data from there, so bytes that arrive together with the HTTP head wait for
 * the next call. A connection has to be opened first, with connect() for the upgrade or
 * connectTcp() for a bare stream.
 */
#include "ws_test_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace link_testing {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds a final, masked frame; clients must mask what they send, and the second byte's top bit
// says so.
std::string frame(uint8_t opcode, const std::string& payload)
{
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    size_t n = payload.size();
    // Up to 125 the length sits in the second byte; 126 and 127 announce 2 or 8 length bytes, high
    // byte first. A payload of 300 gives 0xFE 0x01 0x2C.
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

} // namespace

WsClient::~WsClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// A failed attempt leaves the descriptor in fd_ for the destructor; if socket() itself fails, fd_
// is -1 and ::connect() reports the error.
bool WsClient::connectTcp(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool WsClient::connect(uint16_t port, const std::string& path)
{
    if (!connectTcp(port))
        return false;
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
    if (!sendRaw(request))
        return false;
    handshakeResponse = readHead(5000);
    return handshakeResponse.compare(0, 12, "HTTP/1.1 101") == 0;
}

std::string WsClient::readHead(int timeout_ms)
{
    int64_t deadline = nowMs() + timeout_ms;
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(static_cast<int>(deadline - nowMs())))
            return std::string();
    }
    std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    return head;
}

bool WsClient::sendRaw(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program. send() may take part of the bytes, hence the
        // loop.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WsClient::send(const std::string& payload, uint8_t opcode)
{
    return sendRaw(frame(opcode, payload));
}

bool WsClient::readSome(int timeout_ms)
{
    // poll() takes a negative time-out as no limit, so a deadline already passed must stop here.
    if (timeout_ms <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        ended = true;
        return false;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Takes whole frames off the buffer, reading more when none is complete; fragments are joined in
// data, and out is written just for a finished message.
bool WsClient::receive(Message& out, int timeout_ms)
{
    int64_t deadline = nowMs() + timeout_ms;
    std::string data;
    uint8_t first_opcode = 0;
    for (;;) {
        // One whole frame in the buffer?
        const auto* b = reinterpret_cast<const unsigned char*>(buffered_.data());
        size_t have = buffered_.size();
        if (have >= 2) {
            size_t length = b[1] & 0x7F;
            size_t header = 2;
            if (length == 126 && have >= 4) {
                length = (static_cast<size_t>(b[2]) << 8) | b[3];
                header = 4;
            } else if (length == 127 && have >= 10) {
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | b[2 + i];
                header = 10;
            } else if (length >= 126) {
                // The extended length has not fully arrived. The marker is tested before the sum
                // below, which would wrap around with it.
                header = SIZE_MAX;
            }
            if (header != SIZE_MAX && have >= header + length) {
                bool fin = (b[0] & 0x80) != 0;
                uint8_t opcode = b[0] & 0x0F;
                std::string payload = buffered_.substr(header, length);
                buffered_.erase(0, header + length);
                if (opcode == 9) {
                    ++pings;
                    if (autoPong)
                        send(payload, 10);
                    continue;
                }
                if (opcode == 10)
                    continue;
                if (opcode == 8) {
                    // The code is two bytes, high first: 0x03 0xE8 is 1000. 1005 is the protocol's
                    // value for a close frame without a code.
                    closeCode = payload.size() >= 2
                                    ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                    : 1005;
                    closeReason = payload.size() > 2 ? payload.substr(2) : std::string();
                    send(payload.substr(0, 2), 8);
                    return false;
                }
                // Continuation frames carry opcode 0, so the message keeps the type of its first
                // frame.
                if (opcode != 0)
                    first_opcode = opcode;
                data += payload;
                if (fin) {
                    out.opcode = first_opcode;
                    out.data = data;
                    return true;
                }
                continue;
            }
        }
        if (!readSome(static_cast<int>(deadline - nowMs())))
            return false;
    }
}

bool WsClient::waitClosed(int timeout_ms)
{
    int64_t deadline = nowMs() + timeout_ms;
    Message ignored;
    // Data messages arriving before the close are read and dropped.
    while (closeCode < 0 && !ended) {
        if (nowMs() >= deadline)
            return false;
        receive(ignored, static_cast<int>(deadline - nowMs()));
    }
    return true;
}

std::string WsClient::readAll(int timeout_ms)
{
    int64_t deadline = nowMs() + timeout_ms;
    while (!ended && readSome(static_cast<int>(deadline - nowMs()))) {
    }
    std::string all = buffered_;
    buffered_.clear();
    return all;
}

} // namespace link_testing
