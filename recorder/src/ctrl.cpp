/*
 * Serves a small binary control protocol over TCP for the videobuf engine, one session at a time,
 * all from main-loop callbacks. ctrl_start reads the listen address and ctrl_init opens the
 * listener; ctrl_acceptor then creates the session, and ctrl_session_data collects a message in
 * stages: magic, header, payload. A complete message goes to ctrl_reply, which has run_command
 * build the answer and sends it from the buffer the request arrived in. The server object is the
 * user pointer of every callback and owns the session, so it must live until ctrl_destroy has
 * taken its descriptors out of the loop.
 */
#include "ctrl.h"

#include "mainloop.h"
#include "videobuf.h"

#include "vqe_common/logger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

using namespace vqe_common;

namespace {

// Shared by the whole process and read at the moment of use: a change reaches the next message
// timer and the next accepted socket, not those already set up.
ctrl_timing g_timing;

// A message runs MAGIC, HEADER, PAYLOAD, PROCESSING and back to MAGIC. PAYLOAD is skipped when the
// header announces a length of 0.
enum session_state : int { STATE_PROCESSING = 0, STATE_MAGIC = 1, STATE_HEADER = 2, STATE_PAYLOAD = 3 };

constexpr uint64_t k_no_timer = 0;

} // namespace

// One client connection. It owns its descriptor and its timer, and close_session releases both.
struct ctrl_session {
    int fd = -1;
    int state = STATE_MAGIC;
    size_t received = 0;
    // Counted from the start of the buffer, like received, so the next read asks for wanted -
    // received bytes. It grows from stage to stage while received keeps its value.
    size_t wanted = sizeof CTRL_MAGIC;
    uint64_t timer = k_no_timer;    // the message deadline while one is begun
    // INET_ADDRSTRLEN already counts the terminator; the 8 extra bytes hold the colon and up to
    // five port digits.
    char peer[INET_ADDRSTRLEN + 8] = {};
    // Holds the request and afterwards its reply, which is written over the payload behind the
    // same header.
    uint8_t buffer[CTRL_MESSAGE_MAX] = {};
};

struct ctrl_server {
    int fd = -1;
    uint16_t port = 0;
    // Points to the owner's engine pointer, not to the engine, so the engine can be replaced or
    // set to null while the server runs. The pointer it refers to must outlive the server.
    videobuf_engine* const* engine = nullptr;
    ctrl_session* session = nullptr;
};

namespace {

// Reads a big-endian word: the bytes 00 00 01 02 give 258. Widening to uint32_t before the shift
// keeps a top byte of 0x80 or more out of the sign bit of an int.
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

void put_be64(uint8_t* p, uint64_t v)
{
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// Writes "address:port" for the log, cut to size. The address stays "?" if it cannot be converted.
void format_peer(const sockaddr_in& addr, char* out, size_t size)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    snprintf(out, size, "%s:%u", text, static_cast<unsigned>(ntohs(addr.sin_port)));
}

// May be called with no timer armed. Clearing the id also makes message_timeout ignore a late call
// for the old timer.
void disarm(ctrl_session* s)
{
    if (s->timer != k_no_timer)
        timer_del(s->timer);
    s->timer = k_no_timer;
}

// Ends the session and frees it, so callers must not touch their session pointer afterwards. Does
// nothing without a session.
void close_session(ctrl_server* server)
{
    ctrl_session* s = server->session;
    if (s == nullptr)
        return;
    disarm(s);
    // Leaves the loop before the close: once closed, the descriptor number can be given to another
    // file, which the loop would then watch by mistake.
    poll_del(s->fd);
    close(s->fd);
    logInfo("CONTROL: session with %s ended.\n", s->peer);
    server->session = nullptr;
    delete s;
}

void message_timeout(uint64_t id, void* user)
{
    auto* server = static_cast<ctrl_server*>(user);
    ctrl_session* s = server->session;
    // An id that differs belongs to an earlier message or session and must not end the present
    // one.
    if (s == nullptr || s->timer != id)
        return;
    // Cleared first, so that close_session does not delete the timer that is being handled right
    // now.
    s->timer = k_no_timer;
    reportError("CONTROL: message from %s not complete within %d ms, closing the session.\n", s->peer,
                g_timing.message_timeout_ms);
    close_session(server);
}

// The status of a failed engine call: the engine's own error number, else
// errno when a call on the way set it, else EINVAL (warnings set none).
int32_t failure_status(int result)
{
    // -1 counts as a bare failure mark, not as -EPERM. So -22 is returned as it is, -1 with errno
    // 2 becomes -2, and -1 with errno 0 becomes -EINVAL. Callers must clear errno before the
    // engine call.
    if (result < 0 && result != -1)
        return result;
    const int error = errno;
    if (error != 0)
        return error > 0 ? -error : error;
    return -EINVAL;
}

// Builds the reply's payload behind the header; its length, or -1 for no reply.
int run_command(ctrl_server* server, uint32_t cmd, const uint8_t* payload, uint32_t len, uint8_t* out)
{
    // The usual answer is one signed word in big-endian two's complement: -22 goes out as FF FF FF
    // EA.
    auto status = [out](int32_t value) {
        put_be32(out, static_cast<uint32_t>(value));
        return 4;
    };
    auto exact = [len](uint32_t size) { return len == size; };

    // Handles the commands that need no engine and turns unknown ones away first, so an unknown
    // command gets -EOPNOTSUPP whatever its length and even without an engine.
    switch (cmd) {
    case 0:
        // No reply is sent for command 0, but the session stays open and waits for the next
        // message.
        reportError("ctrl_reply() called without an inbound message.\n");
        return -1;
    case CTRL_SET_LOGLEVEL:
        if (!exact(4))
            return status(-EINVAL);
        setLogLevel(static_cast<uint8_t>(get_be32(payload)));
        return status(0);
    case CTRL_TERMINATE:
        if (!exact(0))
            return status(-EINVAL);
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        return status(0);
    case CTRL_RECORD_START:
    case CTRL_RECORD_STOP:
    case CTRL_PLAY_START:
    case CTRL_PLAY_PAUSE:
    case CTRL_PLAY_SWITCH:
    case CTRL_PLAY_SEEK:
    case CTRL_PLAY_MARK:
    case CTRL_PLAY_GETSTATE:
    case CTRL_GET_FILES:
    case CTRL_GET_FILEINFO:
    case CTRL_FILE_RESET:
        break;
    default:
        return status(-EOPNOTSUPP);
    }

    // The payload reads further down rely on this check: 4 or 8 bytes to start recording, 12 to
    // start playing, none for the four commands without arguments, and 4 for the rest.
    const bool sizes_ok = cmd == CTRL_RECORD_START ? (len == 4 || len == 8)
                              : cmd == CTRL_PLAY_START ? len == 12
                              : (cmd == CTRL_RECORD_STOP || cmd == CTRL_PLAY_PAUSE || cmd == CTRL_PLAY_GETSTATE ||
                                 cmd == CTRL_GET_FILES)
                                  ? len == 0
                                  : len == 4;
    if (!sizes_ok)
        return status(-EINVAL);

    // Looked up now: the engine of the last command may be gone.
    videobuf_engine* engine = server->engine != nullptr ? *server->engine : nullptr;
    if (engine == nullptr) {
        logWarn("CONTROL: no videobuf engine configured.\n");
        return status(-EINVAL);
    }

    // failure_status reads errno, so a value left by earlier work would otherwise be reported as
    // the cause of this command's failure.
    errno = 0;
    int rc = 0;
    switch (cmd) {
    case CTRL_RECORD_START: {
        wire::videobuf_record_params params;
        params.buffer = static_cast<int32_t>(get_be32(payload));
        // The second word is optional. Any value but 0 sets kFlagOnce; a 4-byte payload leaves the
        // flags at 0.
        params.flags = len == 8 && get_be32(payload + 4) != 0 ? wire::videobuf_record_params::kFlagOnce : 0;
        params.user_data = 0;
        rc = videobuf_record_start(engine, &params);
        return status(rc < 0 ? failure_status(rc) : 0);
    }
    case CTRL_RECORD_STOP:
        rc = videobuf_record_stop(engine);
        return status(rc < 0 ? failure_status(rc) : 0);
    case CTRL_PLAY_START: {
        wire::videobuf_play_params params;
        params.flags = get_be32(payload);
        params.buffer = static_cast<int32_t>(get_be32(payload + 4));
        params.frame = static_cast<int32_t>(get_be32(payload + 8));
        rc = videobuf_play_start(engine, &params, nullptr);
        return status(rc < 0 ? failure_status(rc) : 0);
    }
    case CTRL_PLAY_PAUSE:
        rc = videobuf_play_pause(engine);
        return status(rc < 0 ? failure_status(rc) : 0);
    case CTRL_PLAY_SWITCH: {
        wire::videobuf_play_params params;
        // Takes the current play parameters and changes only the buffer. With buffer 2 at frame
        // 100 and a payload of 5, playing starts on buffer 5 at frame 100 with the same flags.
        rc = videobuf_play_getstate(engine, &params);
        if (rc < 0)
            return status(failure_status(rc));
        params.buffer = static_cast<int32_t>(get_be32(payload));
        // Cleared again, because the state query may leave errno set even when it succeeds.
        errno = 0;
        rc = videobuf_play_start(engine, &params, nullptr);
        return status(rc < 0 ? failure_status(rc) : 0);
    }
    case CTRL_PLAY_SEEK: {
        const uint32_t word = get_be32(payload);
        play_seek_result result{};
        rc = videobuf_play_seek(engine, &word, &result);
        if (rc < 0)
            return status(failure_status(rc));
        // Success answers 12 bytes and failure 4, so the client tells them apart by the reply
        // length. The state and file-info queries follow the same rule with 12 and 36 bytes.
        put_be32(out, result.before);
        put_be32(out + 4, result.after);
        put_be32(out + 8, result.frames);
        return 12;
    }
    case CTRL_PLAY_MARK: {
        // The word is the mark type, set at the current frame of the buffer played.
        wire::videobuf_mark_params mark;
        mark.buffer = 0;
        mark.type = get_be32(payload);
        mark.position = -1;
        rc = videobuf_play_mark(engine, &mark);
        return status(rc < 0 ? failure_status(rc) : 0);
    }
    case CTRL_PLAY_GETSTATE: {
        wire::videobuf_play_params params;
        rc = videobuf_play_getstate(engine, &params);
        if (rc < 0)
            return status(failure_status(rc));
        put_be32(out, params.flags);
        put_be32(out + 4, static_cast<uint32_t>(params.buffer));
        put_be32(out + 8, static_cast<uint32_t>(params.frame));
        return 12;
    }
    case CTRL_GET_FILES:
        rc = videobuf_getfiles(engine);
        // Here a result of 0 or more is the answer itself; the other status replies turn it into
        // 0.
        return status(rc < 0 ? failure_status(rc) : rc);
    case CTRL_GET_FILEINFO: {
        wire::videobuf_fileinfo info;
        rc = videobuf_getfileinfo(engine, get_be32(payload), &info);
        if (rc < 0)
            return status(failure_status(rc));
        put_be32(out, info.index);
        put_be32(out + 4, info.state);
        put_be32(out + 8, info.recorded_frames);
        put_be32(out + 12, info.capacity_frames);
        // The one 64-bit field fills bytes 16 to 23, so the next word starts at 24 and the last
        // one ends at 36.
        put_be64(out + 16, info.ring_size);
        put_be32(out + 24, info.position);
        put_be32(out + 28, info.mark_in);
        put_be32(out + 32, info.mark_out);
        return 36;
    }
    case CTRL_FILE_RESET:
        rc = videobuf_file_reset(engine, static_cast<int>(get_be32(payload)));
        return status(rc < 0 ? failure_status(rc) : 0);
    default:
        return status(-EOPNOTSUPP);
    }
}

// Runs the complete message in the session buffer and writes the reply
// without waiting: a client that does not take it loses the session.
void ctrl_reply(ctrl_server* server)
{
    // Needs a whole message in the buffer, with its length already checked by ctrl_session_data;
    // the copy below depends on that bound. The session may be gone on return.
    ctrl_session* s = server->session;
    // The deadline covers the arrival of the message, not the time the command takes.
    disarm(s);
    s->state = STATE_PROCESSING;
    const uint32_t cmd = get_be32(s->buffer + 12);
    const uint32_t len = get_be32(s->buffer + 16);
    uint8_t payload[CTRL_MESSAGE_MAX - CTRL_HEADER_SIZE];
    // Copied out because run_command writes its answer over the place where the payload lies.
    memcpy(payload, s->buffer + CTRL_HEADER_SIZE, len);
    const int reply_len = run_command(server, cmd, payload, len, s->buffer + CTRL_HEADER_SIZE);
    if (reply_len >= 0) {
        // Only the length word changes; the other header bytes go back as received, so the client
        // can match the reply to its command.
        put_be32(s->buffer + 16, static_cast<uint32_t>(reply_len));
        const size_t total = CTRL_HEADER_SIZE + static_cast<size_t>(reply_len);
        ssize_t sent;
        do
            sent = send(s->fd, s->buffer, total, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        // A short write counts as a failure too: the remainder is not queued anywhere, and the
        // client would take the next reply for the rest of this one. MSG_NOSIGNAL turns a vanished
        // peer into an error instead of a SIGPIPE.
        if (sent != static_cast<ssize_t>(total)) {
            reportError("failed to write to session control socket.\n");
            close_session(server);
            return;
        }
    }
    s->state = STATE_MAGIC;
    s->received = 0;
    s->wanted = sizeof CTRL_MAGIC;
}

// At most one complete message per readable event: the bytes of the next
// stay in the socket for the next pass, so a flood cannot hold the loop.
void ctrl_session_data(int fd, void* user)
{
    auto* server = static_cast<ctrl_server*>(user);
    ctrl_session* s = server->session;
    // Ignores an event for a descriptor that is no longer the session's.
    if (s == nullptr || s->fd != fd)
        return;
    for (;;) {
        const ssize_t n = recv(fd, s->buffer + s->received, s->wanted - s->received, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            close_session(server);
            return;
        }
        // The peer has closed its side, whether between messages or in the middle of one.
        if (n == 0) {
            close_session(server);
            return;
        }
        // Armed by the first bytes of a message and not extended by later ones, so a client that
        // trickles single bytes still has to finish in time. Between messages no deadline runs.
        if (s->timer == k_no_timer && s->state == STATE_MAGIC && s->received == 0)
            s->timer = timer_add(g_timing.message_timeout_ms, "ctrl_message", message_timeout, server);
        s->received += static_cast<size_t>(n);
        if (s->received < s->wanted)
            return;
        if (s->state == STATE_MAGIC) {
            // There is no search for the next magic: once the framing is lost, the session ends.
            if (memcmp(s->buffer, CTRL_MAGIC, sizeof CTRL_MAGIC) != 0) {
                reportError("CONTROL: invalid MAGIC in request.\n");
                close_session(server);
                return;
            }
            s->state = STATE_HEADER;
            s->wanted = CTRL_HEADER_SIZE;
            continue;
        }
        if (s->state == STATE_HEADER) {
            // Added in 64 bits: a length of 0xFFFFFFFF would wrap in 32 bits to a total smaller
            // than the header and pass the limit.
            const uint64_t total = CTRL_HEADER_SIZE + uint64_t{get_be32(s->buffer + 16)};
            if (total > CTRL_MESSAGE_MAX) {
                reportError("CONTROL: invalid total message length %" PRIu64 " detected.\n", total);
                close_session(server);
                return;
            }
            s->wanted = static_cast<size_t>(total);
            // Without a payload the message is complete now. Another read would ask for 0 bytes,
            // get 0 and look like a closed connection.
            if (total > CTRL_HEADER_SIZE) {
                s->state = STATE_PAYLOAD;
                continue;
            }
        }
        ctrl_reply(server);
        return;
    }
}

// Lets the kernel find a peer that vanished while the session is idle and would otherwise block
// new clients. With idle 10 s, interval 5 s and count 3, a dead peer is noticed after about 25 s.
// A failure only costs this detection.
void set_keepalive(int fd)
{
    const int on = 1;
    const int values[][2] = {{TCP_KEEPIDLE, g_timing.keepalive_idle_s},
                             {TCP_KEEPINTVL, g_timing.keepalive_interval_s},
                             {TCP_KEEPCNT, g_timing.keepalive_count}};
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    // Stops at the first option that fails, so the errno logged below belongs to it.
    for (const auto& v : values)
        ok = ok && setsockopt(fd, IPPROTO_TCP, v[0], &v[1], sizeof v[1]) == 0;
    if (!ok)
        logWarn("CONTROL: could not set keep-alive on the session socket: %s\n", strerror(errno));
}

void ctrl_acceptor(int, void* user)
{
    auto* server = static_cast<ctrl_server*>(user);
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    const int fd = accept4(server->fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC);
    if (fd < 0) {
        // A connection that went away before it was taken is no error.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            reportError("could not accept incoming connection: %s\n", strerror(errno));
        return;
    }
    // The second client is accepted and closed at once, so it sees the refusal instead of waiting
    // in the queue.
    if (server->session != nullptr) {
        logInfo("rejecting incoming connection: another session is already active.\n");
        close(fd);
        return;
    }
    auto* s = new (std::nothrow) ctrl_session();
    if (s == nullptr) {
        reportError("could not start CONTROL connection: cannot allocate session data\n");
        close(fd);
        return;
    }
    s->fd = fd;
    format_peer(addr, s->peer, sizeof s->peer);
    server->session = s;
    // accept4 was not asked for a non-blocking socket, and the read loop goes on until nothing is
    // left, so a blocking one would stall the main loop in the middle of a message.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        reportError("could not make CONTROL socket non-blocking: %s\n", strerror(errno));
        // Undone by hand here and below: close_session would also call poll_del on a descriptor
        // that is not yet in the loop.
        close(fd);
        server->session = nullptr;
        delete s;
        return;
    }
    set_keepalive(fd);
    if (poll_add(fd, MAINLOOP_DIR_IN, "ctrl_session", ctrl_session_data, server) != 0) {
        reportError("could not start CONTROL connection: %s cannot be watched\n", s->peer);
        close(fd);
        server->session = nullptr;
        delete s;
        return;
    }
    logInfo("CONTROL: session started with %s.\n", s->peer);
}

} // namespace

void ctrl_set_timing(const ctrl_timing& timing)
{
    g_timing = timing;
}

const ctrl_timing& ctrl_get_timing()
{
    return g_timing;
}

// Takes "ADDR:PORT" with a dotted IPv4 address, not a host name. On success addr is in network
// byte order and port in host order; on failure out is left untouched.
int ctrl_parse_address(const char* text, ctrl_address* out)
{
    if (text == nullptr || out == nullptr)
        return -EINVAL;
    const char* colon = strrchr(text, ':');
    if (colon == nullptr || colon == text || colon[1] == '\0')
        return -EINVAL;
    char host[INET_ADDRSTRLEN] = {};
    const size_t host_len = static_cast<size_t>(colon - text);
    // At most 15 characters fit, which leaves the last zero byte of host as the terminator.
    if (host_len >= sizeof host)
        return -EINVAL;
    memcpy(host, text, host_len);
    in_addr addr{};
    if (inet_pton(AF_INET, host, &addr) != 1)
        return -EINVAL;
    unsigned long port = 0;
    for (const char* p = colon + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -EINVAL;
        port = port * 10 + static_cast<unsigned long>(*p - '0');
        // Tested after each digit, so a long row of digits cannot overflow: "65536" fails on its
        // last digit. Port 0 passes and lets the kernel choose one.
        if (port > 65535)
            return -EINVAL;
    }
    out->addr = addr.s_addr;
    out->port = static_cast<uint16_t>(port);
    return 0;
}

// Returns a listening server that the caller must hand to ctrl_destroy, or null with everything
// undone.
ctrl_server* ctrl_init(videobuf_engine* const* engine, const ctrl_address* address)
{
    if (address == nullptr) {
        reportError("ctrl_init() called without an address.\n");
        return nullptr;
    }
    auto* server = new (std::nothrow) ctrl_server();
    if (server == nullptr) {
        reportError("Failed to allocate CTRL data.\n");
        errno = ENOMEM;
        return nullptr;
    }
    server->engine = engine;
    // Non-blocking: a connection that is gone before accept must not stall the loop.
    server->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->fd < 0) {
        reportError("could not open IPv4 listening socket: %s\n", strerror(errno));
        delete server;
        return nullptr;
    }
    const int on = 1;
    // Allows a restart to bind the port while old connections still linger in TIME_WAIT. Failing
    // to set it does not stop the start.
    if (setsockopt(server->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        logInfo("could not set socket options on the listening socket: %s\n", strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address->addr;
    addr.sin_port = htons(address->port);
    socklen_t addr_len = sizeof addr;
    // The chain below stops at the first call that fails, so errno still belongs to the text
    // chosen. Each text is a format with one place for the error string.
    const char* failure = nullptr;
    if (bind(server->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        failure = "could not bind the listening socket to given address/port: %s\n";
    else if (listen(server->fd, 1) != 0)
        failure = "could not enable the listening socket: %s\n";
    else if (getsockname(server->fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0)
        failure = "could not read the listening socket's address: %s\n";
    if (failure != nullptr) {
        reportError(failure, strerror(errno));
        close(server->fd);
        delete server;
        return nullptr;
    }
    // Read back from the socket, so a requested port 0 shows up as the port really assigned.
    server->port = ntohs(addr.sin_port);
    if (poll_add(server->fd, MAINLOOP_DIR_IN, "ctrl_server", ctrl_acceptor, server) != 0) {
        reportError("could not watch the control listening socket.\n");
        close(server->fd);
        delete server;
        return nullptr;
    }
    char where[INET_ADDRSTRLEN + 8];
    format_peer(addr, where, sizeof where);
    logInfo("CONTROL: listening on %s.\n", where);
    return server;
}

// Ends the session first, then the listener, and frees the server last because both callbacks
// point to it. Accepts null.
void ctrl_destroy(ctrl_server* server)
{
    if (server == nullptr)
        return;
    close_session(server);
    poll_del(server->fd);
    close(server->fd);
    delete server;
}

ctrl_server* ctrl_start(videobuf_engine* const* engine)
{
    const char* setting = getenv(CTRL_LISTEN_ENV);
    // The default applies only when the variable is unset. An empty value is parsed, refused, and
    // leaves the program without a control socket.
    if (setting == nullptr)
        setting = CTRL_LISTEN_DEFAULT;
    ctrl_address address{};
    if (ctrl_parse_address(setting, &address) != 0) {
        reportError("CONTROL: %s=\"%s\" is not ADDR:PORT; running without the control socket.\n", CTRL_LISTEN_ENV,
                    setting);
        return nullptr;
    }
    return ctrl_init(engine, &address);
}

uint16_t ctrl_port(const ctrl_server* server)
{
    return server != nullptr ? server->port : 0;
}

// -1 without a server or session. The descriptor still belongs to the session, so the caller must
// not close it.
int ctrl_session_socket(const ctrl_server* server)
{
    return server != nullptr && server->session != nullptr ? server->session->fd : -1;
}
