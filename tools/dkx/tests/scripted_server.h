// A scripted control server for the client tests: listens on a free
// loopback port, records every request and answers each from a script.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dkx_testing {

struct Request {
    uint32_t tag = 0;
    uint32_t cmd = 0;
    std::vector<uint32_t> words;
};

// What the server does with one request.
struct Answer {
    enum { BYTES, CLOSE, RESET } what = BYTES;
    std::vector<uint8_t> bytes;  // the reply's payload as it goes out
    int64_t length = -1;         // the header's length when not the payload's
};

// A reply echoing the request's tag and command with these words.
Answer words(const std::vector<uint32_t>& w);
Answer status(int32_t s);
// A reply header announcing `len` bytes, followed by `len` zero bytes (at most 1024).
Answer raw_length(uint32_t len, size_t send_bytes);
Answer close_now();
Answer reset_now();

class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    uint16_t port() const { return port_; }
    // Answers for the coming requests in order; after the last, status 0.
    void script(std::vector<Answer> answers);
    std::vector<Request> requests();
    // Answers before reading anything: the connection is reset at once.
    void reset_on_accept() { reset_on_accept_ = true; }

private:
    void run();
    int listen_fd_ = -1;
    int stop_fd_[2] = {-1, -1};
    uint16_t port_ = 0;
    bool reset_on_accept_ = false;
    std::mutex mutex_;
    std::vector<Answer> answers_;
    size_t next_ = 0;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace dkx_testing
