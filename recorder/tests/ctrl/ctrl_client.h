// A plain TCP client for the control server tests, driven from the test's
// own thread between mainloop passes: the test spells every byte itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ctrl_testing {

// Header and big-endian words, exactly as a client puts them on the wire.
std::vector<uint8_t> message(uint32_t tag, uint32_t cmd, const std::vector<uint32_t>& words = {},
                             const char* magic = "DKXCTRL_");
// A header announcing `len` payload bytes, without the payload.
std::vector<uint8_t> header(uint32_t tag, uint32_t cmd, uint32_t len);
uint32_t be32(const uint8_t* p);

class Client {
public:
    explicit Client(uint16_t port, int rcvbuf = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::vector<uint8_t>& bytes);
    // Reads what is there without waiting; true once the peer closed.
    bool poll();
    // Ends with a reset instead of an orderly close.
    void reset();
    int fd() const { return fd_; }
    std::vector<uint8_t> in;
    bool closed = false;

private:
    int fd_ = -1;
};

// A reply taken apart.
struct Reply {
    uint32_t tag = 0;
    uint32_t cmd = 0;
    std::vector<uint32_t> words;
};
// Takes the first complete reply off `in`; false while none is complete.
bool takeReply(std::vector<uint8_t>& in, Reply* out);

} // namespace ctrl_testing
