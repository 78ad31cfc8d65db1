// Recorder receive path: arbitrary messages from the firmware's end of the
// endpoint (a socket pair) into rpmsg_handler, one per call, through the
// real dispatch table: ids inside and past the table, both directions,
// every length around each minimum.
//
// Beyond the sanitizers: a request gets at most one answer and anything
// else none; an answer carries the request's id and tag, no request bit
// and a status of 0 or above; nothing before the handler reads past the
// bytes that came (the rest of the receive buffer is poisoned); the ping
// watchdog is re-armed by a well-formed ping, with its period, and by
// nothing else; only a short read or the end of the endpoint ends the loop
// in error, and only a power request or the video buffer's termination
// ends it otherwise.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include <sanitizer/asan_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link_context.h"
#include "mainloop.h"
#include "rpmsg.h"
#include "utilities.h"
#include "vqe_common/device.h"
#include "vqe_common/logger.h"
#include "wire/wire.h"

// A broken invariant: say which, then abort (libFuzzer keeps the input).
#define check(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

namespace {

int endpoint_fd = -1;
unsigned rearms;
uint64_t rearm_id;
int rearm_ms;
unsigned exits;
unsigned exit_bit;

} // namespace

// What the receive path calls, seen on the way (the link has -Wl,--wrap).
extern "C" {
ssize_t __real__ZN10vqe_common7devReadEiPvm(int fd, void *buffer, size_t size);
void __real__Z11timer_rearmmi(uint64_t id, int ms);
int __real__Z13mainloop_exitj(unsigned bit);

// The bytes past the message are not the message: poison them, so that a
// read of them before the handler is a sanitizer report.
ssize_t __wrap__ZN10vqe_common7devReadEiPvm(int fd, void *buffer, size_t size)
{
    ssize_t n = __real__ZN10vqe_common7devReadEiPvm(fd, buffer, size);
    if (fd == endpoint_fd && n >= 0 && static_cast<size_t>(n) < size)
        ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(buffer) + n, size - static_cast<size_t>(n));
    return n;
}

void __wrap__Z11timer_rearmmi(uint64_t id, int ms)
{
    rearms++;
    rearm_id = id;
    rearm_ms = ms;
    __real__Z11timer_rearmmi(id, ms);
}

int __wrap__Z13mainloop_exitj(unsigned bit)
{
    exits++;
    exit_bit = bit;
    return __real__Z13mainloop_exitj(bit);
}
}

namespace {

// Handlers may build their answer in the whole receive buffer.
void unpoisoned(lumivant_priv *priv, uint8_t *message, size_t length)
{
    ASAN_UNPOISON_MEMORY_REGION(message, RPMSG_MAX_MESSAGE);
    wire::rpmsg_header h;
    h.decode(wire::const_bytes(message, length));
    rpmsg_cmd_table[h.id()].handler(priv, message, length);
}

uint64_t fake_now;

uint64_t fake_clock()
{
    return fake_now;
}

struct answer {
    wire::rpmsg_header header;
    size_t length;
};

std::vector<answer> answers_from(int fd)
{
    std::vector<answer> out;
    uint8_t buf[1024];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            check(errno == EAGAIN || errno == EWOULDBLOCK);
            return out;
        }
        check(n >= static_cast<ssize_t>(wire::kHeaderSize) && n <= static_cast<ssize_t>(wire::kMaxMessage));
        answer a;
        a.header.decode(wire::const_bytes(buf, static_cast<size_t>(n)));
        a.length = static_cast<size_t>(n);
        out.push_back(a);
    }
}

} // namespace

namespace {

std::string root;

void write_file(const std::string &path, const char *text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(fd >= 0);
    check(write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text)));
    close(fd);
}

// Everything the handlers wrote goes before each input: the storage
// directories, flags, display pages and logs start empty every time.
void fresh_root()
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(root, ec))
        if (entry.path().filename() != "usr")
            std::filesystem::remove_all(entry.path(), ec);
    setup_storage_dirs();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A root of its own (in memory when there is /dev/shm): the handlers
    // write settings files, flags and display pages, and run commands.
    std::string t = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    t += "/fuzz-rpmsg-XXXXXX";
    check(mkdtemp(&t[0]) != nullptr);
    root = t;
    setenv("CAMERA_ROOT", root.c_str(), 1);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    // The outside commands the handlers run, as stand-ins that succeed: the
    // root's bin directories come before the system's.
    check(mkdirhier((root + "/usr/bin").c_str(), 0755) == 0);
    for (const char *name : {"copylogs.sh", "packlogs.sh", "voltward-cli", "panelmon-cli", "tormelind-fw-setenv.sh"})
        write_file(root + "/usr/bin/" + name, "#!/bin/sh\nexit 0\n", 0755);
    vqe_common::openLogFile("/dev/null");
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_TRC);
    mainloop_set_clock(fake_clock);
    for (uint16_t id = 0; id < RPMSG_CMD_TABLE_SIZE; id++)
        if (rpmsg_cmd_table[id].handler != nullptr)
            rpmsg_set_handler(id, unpoisoned);
    return 0;
}

// Input: messages, each a length byte pair (little endian, taken modulo
// 601) and that many bytes; a length that runs past the input takes what
// is left. Length 0 is a wake-up with nothing to read, 0xffff the end of
// the firmware's side.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumivant_reset_process_state();
    fresh_root();
    check(mainloop_init() == 0);
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
    lumivant_priv *priv = link_testing::makeContext(pair[0]);
    endpoint_fd = pair[0];
    const int period = lumivant_get_timing().watchdog_ms;
    priv->rpmsg_timer = timer_add(period, "rpmsg_timer", rpmsg_timeout, priv);
    check(priv->rpmsg_timer != 0);

    size_t at = 0;
    while (at + 2 <= size) {
        const unsigned word = data[at] | (data[at + 1] << 8);
        at += 2;
        if (word == 0xffff) {
            // The firmware's end goes away: the loop ends with an error.
            close(pair[1]);
            pair[1] = -1;
            exits = 0;
            priv->link->mutex.lock();
            rpmsg_handler(priv);
            check(exits == 1 && exit_bit == MAINLOOP_EXIT_BIT_ERROR);
            break;
        }
        size_t n = word % 601;
        if (n > size - at)
            n = size - at;
        const uint8_t *msg = data + at;
        at += n;
        if (n == 0) {
            // A wake-up with nothing to read is only a warning. (A
            // zero-length datagram would read as the end of the endpoint;
            // the firmware never sends one.)
            exits = 0;
            rearms = 0;
            priv->link->mutex.lock();
            rpmsg_handler(priv);
            check(rpmsg_wait_workers(5000));
            check(exits == 0 && rearms == 0 && answers_from(pair[1]).empty());
            continue;
        }
        check(send(pair[1], msg, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));

        rearms = 0;
        exits = 0;
        priv->link->mutex.lock();
        rpmsg_handler(priv);
        // Requests answered by a worker have their answer once it is done.
        check(rpmsg_wait_workers(5000));

        // What came: the endpoint delivers at most 496 bytes of a datagram.
        const size_t got = n < RPMSG_MAX_MESSAGE ? n : RPMSG_MAX_MESSAGE;
        wire::rpmsg_header h;
        const bool whole_header = h.decode(wire::const_bytes(msg, got));
        std::vector<answer> out = answers_from(pair[1]);
        check(rpmsg_missed_pings() == 0);
        if (!whole_header) {
            check(exits == 1 && exit_bit == MAINLOOP_EXIT_BIT_ERROR);
            check(out.empty() && rearms == 0);
            continue;
        }
        // A message never ends the loop in error; only the power requests
        // and the video buffer's termination end it, for the exit policy
        // (and then the loop takes no more).
        const bool ending = h.id() == wire::RPMSG_SHUTDOWN || h.id() == wire::RPMSG_APPIMAGE ||
                            h.id() == wire::RPMSG_VBUF_TERM;
        check(exits == 0 || (exits == 1 && exit_bit != MAINLOOP_EXIT_BIT_ERROR && ending && h.is_request()));
        if (exits != 0)
            break;
        if (!h.is_request()) {
            check(out.empty());
            check(rearms == 0);
            continue;
        }
        check(out.size() <= 1);
        for (const answer &a : out) {
            check(!a.header.is_request());
            check(a.header.id() == h.id() && a.header.tag == h.tag);
            check(a.header.status >= 0);
        }
        const bool ping = h.id() == wire::RPMSG_PING && got == wire::kHeaderSize;
        if (ping) {
            check(out.size() == 1 && out[0].header.status == 0 && out[0].length == wire::kHeaderSize);
            check(rearms == 1 && rearm_id == priv->rpmsg_timer && rearm_ms == period);
        } else {
            check(rearms == 0);
        }
    }

    timer_del(priv->rpmsg_timer);
    if (pair[1] >= 0)
        close(pair[1]);
    endpoint_fd = -1;
    vqe_common::devClose(priv->link->msg_fd);
    delete priv;
    mainloop_destroy();
    return 0;
}
