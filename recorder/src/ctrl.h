// The control socket: a TCP server, one client session at a time, through
// which a program drives recording and playback of the videobuf engine
// directly. Messages are big-endian 32-bit words behind a 20-byte header
// ("DKXCTRL_", tag, command, payload length); a reply repeats the header
// with its own length. Everything runs on the main thread inside the
// mainloop, and nothing a client sends or fails to read can block it.
#pragma once

#include <cstddef>
#include <cstdint>

struct videobuf_engine;
struct ctrl_server;

constexpr char CTRL_MAGIC[8] = {'D', 'K', 'X', 'C', 'T', 'R', 'L', '_'};
constexpr size_t CTRL_HEADER_SIZE = 20;
constexpr size_t CTRL_MESSAGE_MAX = 1024;

enum ctrl_command : uint32_t {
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

// The listening address: IPv4 address in network byte order, port in host
// byte order (0 takes a free port).
struct ctrl_address {
    uint32_t addr;
    uint16_t port;
};

// The listen setting: environment variable, form "ADDR:PORT", and default.
constexpr const char CTRL_LISTEN_ENV[] = "DKX_CTRL_LISTEN";
constexpr const char CTRL_LISTEN_DEFAULT[] = "127.0.0.1:2049";

// 0 with the address of "ADDR:PORT" (dotted IPv4, decimal port 0..65535),
// -EINVAL for anything else.
int ctrl_parse_address(const char* text, ctrl_address* out);

// Waits of a session; tests shorten them.
struct ctrl_timing {
    int message_timeout_ms = 5000;  // a message begun must be complete within this
    int keepalive_idle_s = 60;      // TCP keep-alive of the session socket
    int keepalive_interval_s = 10;
    int keepalive_count = 3;
};
void ctrl_set_timing(const ctrl_timing& timing);
const ctrl_timing& ctrl_get_timing();

// Opens the listening socket and registers it with the mainloop. The engine
// is looked up through `engine` at every command, since it is replaced at
// every buffer configuration; a null engine answers -EINVAL. Null (logged)
// when the socket cannot be set up.
ctrl_server* ctrl_init(videobuf_engine* const* engine, const ctrl_address* address);
// Closes the session, removes both watchers, closes the sockets, frees.
void ctrl_destroy(ctrl_server* server);

// ctrl_init on the address of the listen setting (the default when unset);
// a malformed setting is logged and gives null.
ctrl_server* ctrl_start(videobuf_engine* const* engine);

// The port the server listens on (host byte order), 0 for null.
uint16_t ctrl_port(const ctrl_server* server);
// The session's socket, -1 without a session; for tests.
int ctrl_session_socket(const ctrl_server* server);
