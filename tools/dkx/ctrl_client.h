// Client side of the recorder's control socket, shared by dkx_cli and
// dkx_ctrl: the 20-byte header ("DKXCTRL_", tag, command, length) with
// big-endian words behind it, sends that never raise SIGPIPE, reads of an
// exact size and one request/reply exchange. Messages of the socket
// failures go to standard error; each client words the rest itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dkx {

constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxPayload = 1004;

enum : uint32_t {
    CTRL_RECORD_START = 0x1001,
    CTRL_RECORD_STOP = 0x1002,
    CTRL_PLAY_START = 0x2001,
    CTRL_PLAY_PAUSE = 0x2002,
    CTRL_PLAY_SWITCH = 0x2003,
    CTRL_PLAY_SEEK = 0x2004,
    CTRL_PLAY_MARK = 0x2005,
    CTRL_PLAY_GETSTATE = 0x2007,
    CTRL_GET_FILES = 0x3001,
    CTRL_GET_FILEINFO = 0x3002,
    CTRL_FILE_RESET = 0x3003,
    CTRL_SET_LOGLEVEL = 0x4001,
    CTRL_TERMINATE = 0x4002,
};

struct header {
    uint32_t tag = 0;
    uint32_t cmd = 0;
    uint32_t len = 0;
};

uint32_t get_be32(const uint8_t* p);
void put_be32(uint8_t* p, uint32_t v);
// The request: header (tag = the command) and the words.
std::vector<uint8_t> encode_request(uint32_t cmd, const std::vector<uint32_t>& words);
// The header's fields; the magic is not looked at.
header decode_header(const uint8_t* bytes);

// All of `size` bytes out; EINTR and EAGAIN retried, no SIGPIPE. 0, or -1
// with errno (a write of nothing counts as EPIPE).
int send_all(int fd, const void* data, size_t size);
// Exactly `size` bytes in. 0, or -1 with errno (ECONNRESET at end of stream).
int recv_exact(int fd, void* data, size_t size);

// Prints "could not <what>: <errno> (<text>)" on standard error.
void report_errno(const char* what);

// A reply as the clients tell it apart.
struct reply {
    enum kind_t { DATA, STATUS, WRONG_SIZE } kind = DATA;
    std::vector<uint32_t> words;  // DATA: the expected words
    int32_t status = 0;           // STATUS: the word
};

// One exchange: the request out, the reply header and payload in. 0 with
// the reply; -1 after the failure's message (the socket is left to the
// caller). `payload_what` names the payload read in that message.
int exchange(int fd, uint32_t cmd, const std::vector<uint32_t>& words, size_t expected_bytes,
             const char* payload_what, reply* out);

// Connects to address (dotted IPv4) and port; the socket, or -1 after the
// message ("open socket" / "connect to remote").
int connect_to(uint32_t addr_network_order, uint16_t port);

} // namespace dkx
