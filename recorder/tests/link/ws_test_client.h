// A small websocket client over a plain socket, for tests that need to say
// exactly what goes on the wire: raw frames, invalid UTF-8, no pong, plain
// HTTP. Blocking, every wait with a time-out.
#pragma once

#include <cstdint>
#include <string>

namespace link_testing {

class WsClient {
public:
    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // TCP connect to 127.0.0.1:port.
    bool connectTcp(uint16_t port);
    // TCP connect and the upgrade; true on "101".
    bool connect(uint16_t port, const std::string& path = "/");
    // Writes bytes as they are.
    bool sendRaw(const std::string& bytes);
    // One masked frame; opcode 1 text, 2 binary.
    bool send(const std::string& payload, uint8_t opcode = 1);
    bool sendBinary(const std::string& payload) { return send(payload, 2); }

    struct Message {
        uint8_t opcode = 0;
        std::string data;
    };
    // The next data message. Pings are answered (unless autoPong is off)
    // and counted. False on time-out, close (closeCode set) or end.
    bool receive(Message& out, int timeout_ms = 5000);
    // Waits for the close frame or the end of the connection.
    bool waitClosed(int timeout_ms = 5000);
    // The HTTP answer's head, up to its empty line ("" when none came).
    std::string readHead(int timeout_ms = 5000);
    // Reads whatever comes until the peer closes the TCP connection.
    std::string readAll(int timeout_ms = 5000);

    int closeCode = -1;    // from the peer's close frame
    std::string closeReason;
    bool ended = false;    // TCP end seen
    int pings = 0;
    bool autoPong = true;
    std::string handshakeResponse;

private:
    bool readSome(int timeout_ms);
    std::string buffered_;
    int fd_ = -1;
};

} // namespace link_testing
