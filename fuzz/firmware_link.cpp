// Firmware link input: Linux's end of the link socket played from the
// input. The firmware makes requests through the facade and runs main-loop
// passes; whenever it waits (and whenever its time moves) the scripted Linux
// end sends what the input says: answers with any id, tag, status, length
// and payload, stray and duplicate answers, console-2 text, link open and
// close, a hang-up. A request left without a scripted answer gets a plain
// one, so every request ends.
//
// Beyond the sanitizers: every facade call returns one of its documented
// results and leaves no request waiting; every message the firmware sends
// is a request of the catalogue with an allowed length; console 2's ring
// never counts more lines than it holds; a console-2 line answered on an
// undisturbed link ends its reply in "OK" or "FAIL" (then the prompt, when
// the line left it on), and is "FAIL" alone for a line holding a NUL.

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "base/errors.h"
#include "board/board.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/camera_power_on.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "link/link_standins.h"
#include "link/rproc.h"
#include "link/rproc_facade.h"
#include "main/main.h"
#include "settings/settings.h"
#include "wire/wire.h"
#include "support/fuzz_input.h"

namespace {

// ---- the input ----

fuzz_support::input_reader in;

bool more()
{
    return in.more();
}

uint8_t peek()
{
    return in.peek();
}

uint8_t byte()
{
    return in.byte();
}

uint16_t u16()
{
    uint16_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
}

void bytes(uint8_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = byte();
}

// Op bytes below this are Linux's actions, the others the firmware's.
constexpr uint8_t LINUX_OPS = 0x80;

// ---- Linux's end ----

std::string link_path;
size_t queued_before;
int peer = -1;
memory_console consoles[2];

struct request_seen {
    bool open = false;   // sent and not answered by the script yet
    uint16_t id = 0;
    uint16_t tag = 0;
};
request_seen last_request;
std::vector<uint8_t> last_answer;
std::string ws_text;      // what console 2 sent, in order
bool disturbed;           // the script sent more than plain answers

bool wait_until(bool (*done)())
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (done())
            return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 5)
            return false;
        sched_yield();
    }
}

void connect_peer()
{
    if (peer >= 0)
        return;
    peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(peer >= 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, link_path.c_str(), sizeof a.sun_path - 1);
    check(connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    check(wait_until([] { return host_link_peer_connected(); }));
}

// One datagram, and the wait until the link's reader has queued it, so the
// firmware sees it at its next look and runs are repeatable.
void send_datagram(const uint8_t *data, size_t n)
{
    connect_peer();
    queued_before = host_link_queued();
    if (send(peer, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        abort();
    check(wait_until([] { return host_link_queued() > queued_before; }));
}

// The socket closed, and the end of the link queued for the firmware.
void hang_up()
{
    if (peer < 0)
        return;
    queued_before = host_link_queued();
    close(peer);
    peer = -1;
    check(wait_until([] { return !host_link_peer_connected() && host_link_queued() > queued_before; }));
}

// Takes what the firmware sent: every message a request of the catalogue
// going to Linux, with an allowed length.
void take_firmware_messages()
{
    if (peer < 0)
        return;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = recv(peer, buf, sizeof buf, MSG_TRUNC);
        if (n < 0) {
            check(errno == EAGAIN || errno == EWOULDBLOCK);
            return;
        }
        if (n == 0)
            return;
        check(static_cast<size_t>(n) <= wire::kMaxMessage);
        wire::message_view m;
        check(m.decode(wire::const_bytes(buf, static_cast<size_t>(n))));
        check(m.header.is_request() && m.header.status == 0);
        const wire::catalogue_entry *e = wire::find_entry(m.header.id());
        check(e != nullptr && e->dir == wire::direction::to_linux);
        check(wire::size_ok(*e, static_cast<size_t>(n)));
        if (m.header.id() == wire::RPMSG_WS_REPLY)
            ws_text.append(reinterpret_cast<const char *>(m.payload.data), m.payload.size);
        last_request = {true, m.header.id(), m.header.tag};
    }
}

void send_message(const wire::rpmsg_header &h, const uint8_t *payload, size_t n)
{
    std::vector<uint8_t> msg(wire::kHeaderSize + n);
    h.encode(wire::mut_bytes(msg.data(), msg.size()));
    if (n)
        memcpy(msg.data() + wire::kHeaderSize, payload, n);
    last_answer = msg;
    send_datagram(msg.data(), msg.size());
}

void plain_answer()
{
    const wire::catalogue_entry *e = wire::find_entry(last_request.id);
    std::vector<uint8_t> payload(e ? e->answer_max : 0, 0);
    last_request.open = false;
    send_message(wire::rpmsg_header::answer(last_request.id, last_request.tag, 0), payload.data(),
                 payload.size());
}

void link_open()
{
    send_message(wire::rpmsg_header::request(wire::RPMSG_LINK_OPEN), nullptr, 0);
}

jmp_buf firmware_exit;

// One scripted action of Linux.
void linux_op(uint8_t op)
{
    disturbed = true;
    switch (op % 8) {
    case 0:
    case 1:
    case 2: { // an answer: to the last request, or to any id
        uint8_t form = byte();
        uint16_t id = last_request.id, tag = last_request.tag;
        if (form & 1)
            id = byte() % wire::kIdCount;
        if (form & 2)
            tag = u16();
        wire::rpmsg_header h = wire::rpmsg_header::answer(id, tag, 0);
        if (form & 4)
            h.cmd |= 1;   // the request bit on an answer
        uint8_t s = byte();
        if (s >= 0xf0)
            h.status = static_cast<int32_t>(u16() | (u16() << 16));
        else if (s >= 0xc0)
            h.status = s - 0xc0;
        size_t n;
        uint8_t l = byte();
        if (l < 0x80) {
            const wire::catalogue_entry *e = wire::find_entry(id);
            long base = e ? e->answer_max : 0;
            long v = base + (l % 7) - 3;
            n = v < 0 ? 0 : static_cast<size_t>(v);
        } else {
            n = (static_cast<size_t>(l - 0x80) << 8 | byte()) % (wire::kMaxPayload + 16);
        }
        std::vector<uint8_t> payload(n);
        bytes(payload.data(), n);
        // The transport drops a message above 496 bytes: no answer then.
        if (id == last_request.id && tag == last_request.tag && wire::kHeaderSize + n <= wire::kMaxMessage)
            last_request.open = false;
        send_message(h, payload.data(), payload.size());
        break;
    }
    case 3: { // console-2 text
        uint16_t tag = u16();
        size_t n = byte() % 64;
        std::vector<uint8_t> text(n);
        bytes(text.data(), n);
        send_message(wire::rpmsg_header::request(wire::RPMSG_WS_REQUEST, tag), text.data(), n);
        break;
    }
    case 4: // the same answer once more
        if (!last_answer.empty())
            send_datagram(last_answer.data(), last_answer.size());
        break;
    case 5: { // raw bytes
        size_t n = 1 + u16() % 600;
        std::vector<uint8_t> raw(n);
        bytes(raw.data(), n);
        send_datagram(raw.data(), raw.size());
        break;
    }
    case 6:
        if (byte() & 1)
            hang_up();
        else
            link_open();
        break;
    case 7:
        if (byte() == 0x5a)
            send_message(wire::rpmsg_header::request(wire::RPMSG_LINK_CLOSE), nullptr, 0);
        break;
    }
}

// Linux's side runs whenever the firmware's time moves: while it waits for
// an answer or a bind, and during its delays.
void linux_side(uint64_t, void *)
{
    take_firmware_messages();
    while (more() && peek() < LINUX_OPS) {
        linux_op(byte());
        take_firmware_messages();
    }
    if (last_request.open) {
        plain_answer();
    } else if (g_rproc.ept.rdev != nullptr && g_rproc.ept.dest_addr == RPMSG_ADDR_ANY) {
        // Waiting for a bind.
        link_open();
    }
}

// ---- the firmware's side ----

const int documented[] = {0,
                          -FW_EPERM,
                          -FW_ENOMEM,
                          -FW_EFAULT,
                          -FW_EBUSY,
                          -FW_ENODEV,
                          -FW_EINVAL,
                          -FW_ELINK_UNBOUND,
                          RPMSG_ERR_DEV_STATE,
                          RPMSG_ERR_BUFF_SIZE};

void check_result(int rc)
{
    bool ok = rc > 0;
    for (int d : documented)
        ok = ok || rc == d;
    if (!ok)
        fprintf(stderr, "result %d\n", rc);
    check(ok);
    check(g_rproc.waiting == 0);
}

void check_console2()
{
    const console_file *f = console_itf_get_file(CONSOLE_WEBSOCKET);
    const rg_buffer *rb = &f->ring;
    uint16_t len = rg_buffer_length(rb);
    check(len <= rg_buffer_size(rb));
    unsigned ends = 0;
    for (uint16_t i = 0; i < len; i++)
        if (rb->data[(rb->tail + i) & (rb->size - 1u)] == '\r')
            ends++;
    check(f->pending <= ends);
}

// The next complete line of console 2, as the main loop will read it.
bool console2_line(std::string *line)
{
    const console_file *f = console_itf_get_file(CONSOLE_WEBSOCKET);
    if (f->dev == nullptr || f->pending == 0)
        return false;
    const rg_buffer *rb = &f->ring;
    line->clear();
    for (uint16_t i = 0; i < rg_buffer_length(rb); i++) {
        char c = static_cast<char>(rb->data[(rb->tail + i) & (rb->size - 1u)]);
        if (c == '\r')
            return true;
        line->push_back(c);
    }
    return false;
}

bool ends_with(const std::string &s, const char *end)
{
    size_t n = strlen(end);
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// Not on the stack: Linux closing the link ends the input inside a pass.
std::string line;

void pass()
{
    const bool console2 = main_loop_console_index() == CONSOLE_WEBSOCKET && console2_line(&line);
    ws_text.clear();
    // A link Linux dropped takes console 2's replies with it until rebuilt,
    // and what waits in the queue (a hang-up, a stray answer) may disturb
    // the replies' requests.
    disturbed = g_rproc.lost != 0 || peer < 0 || host_link_queued() != 0;
    const bool ran = main_loop_pass();
    take_firmware_messages();
    check_console2();
    // The prompt follows the setting as the line left it ("prompt 1",
    // "reset_settings").
    const bool prompt = (g_core_settings.flags & CORE_FLAG_PROMPT) != 0;
    // A "*" line carries a header; a broadcast one runs silently.
    bool silent = false;
    if (line.size() >= 3 && line[0] == '*' && line[2] == '%') {
        silent = line[1] == 1 && g_core_settings.bc_master == 0;
        line.erase(0, 3);
    }
    const bool nul = line.find('\0') != std::string::npos;
    if (ran && console2 && !disturbed && !silent && (nul || (!line.empty() && line[0] != '#'))) {
        std::string reply = ws_text;
        if (prompt) {
            check(ends_with(reply, "=>"));
            reply.resize(reply.size() - 2);
        }
        if (nul)
            check(reply == "\r\nFAIL\r\n");
        else
            check(ends_with(reply, "OK\r\n") || ends_with(reply, "FAIL\r\n"));
    }
}

// Static, not on the heap: Linux closing the link ends the firmware in the
// middle of a call, and the input ends there without unwinding.
uint8_t file[1200];
uint8_t xfer[wire::rpmsg_test_xfer::kSize];
char syserr_text[500];

void facade(uint8_t which)
{
    uint8_t buf[512];
    bytes(buf, 32);
    char name[40];
    size_t name_len = byte() % 33;
    for (size_t i = 0; i < name_len; i++)
        name[i] = static_cast<char>('a' + byte() % 26);
    name[name_len] = '\0';
    uint32_t size = 1 + u16() % 1200;
    memset(file, 0x5a, size);
    uint32_t word;
    memcpy(&word, buf, sizeof word);
    int rc = 0;
    switch (which % 40) {
    case 0: rc = sys_access_rproc_set_vidbuf_config(buf[0] % 8, buf[1] % 8, buf[2], word); break;
    case 1: rc = sys_access_rproc_start_vidbuf(); break;
    case 2: rc = sys_access_rproc_stop_vidbuf(); break;
    case 3: rc = sys_access_rproc_term_vidbuf(); break;
    case 4: rc = sys_access_rproc_set_rec_start(buf); break;
    case 5: rc = sys_access_rproc_set_rec_stop(); break;
    case 6: rc = sys_access_rproc_get_rec_info(buf); break;
    case 7: rc = sys_access_rproc_set_play(buf, buf + 12); break;
    case 8: rc = sys_access_rproc_set_play_stop(buf); break;
    case 9: rc = sys_access_rproc_set_play_pause(); break;
    case 10: rc = sys_access_rproc_set_play_seek(&word); break;
    case 11: rc = sys_access_rproc_get_play_info(buf); break;
    case 12: rc = sys_access_rproc_set_play_mark(buf); break;
    case 13: rc = sys_access_rproc_get_file_info(word, buf); break;
    case 14: rc = sys_access_rproc_set_file_free(word); break;
    case 15: rc = sys_access_rproc_read_file(name, file, size, buf[0]); break;
    case 16: rc = sys_access_rproc_write_file(name, file, size, buf[0]); break;
    case 17: rc = sys_access_rproc_get_buffer_config(buf); break;
    case 18: rc = sys_access_rproc_get_ssd_health(buf, 2); break;
    case 19:
        memset(xfer, buf[0], sizeof xfer);
        rc = sys_access_rproc_do_ssd_selftest(xfer);
        break;
    case 20:
        memset(xfer, buf[0], sizeof xfer);
        rc = sys_access_rproc_do_selftest(xfer);
        break;
    case 21: rc = sys_access_rproc_display_text(buf[0], name); break;
    case 22: rc = sys_access_rproc_set_ipv4_addr(name, static_cast<uint32_t>(name_len + 1)); break;
    case 23: rc = sys_access_rproc_get_ipv4_addr(reinterpret_cast<char *>(buf)); break;
    case 24: rc = sys_access_rproc_logging(file, size % 600); break;
    case 25: rc = sys_access_rproc_disable_wd(buf[0]); break;
    case 26: rc = sys_access_rproc_persistent_log(buf[0]); break;
    case 27: rc = sys_access_rproc_copy_log(); break;
    case 28: rc = sys_access_rpoc_os_version(reinterpret_cast<char *>(buf)); break;
    case 29:
        rc = sys_access_rproc_syserr(syserr_text, 1 + buf[0] % sizeof syserr_text);
        break;
    case 30: rc = sys_access_rproc_syserr_clear(); break;
    case 31: rc = sys_access_rproc_inventory_read(buf); break;
    case 32: rc = sys_access_rproc_inventory_write(buf); break;
    case 33: rc = sys_access_rproc_inventory_erase(); break;
    case 34: rc = sys_access_rproc_poll(); break;
    case 35: {
        uint32_t mode = buf[0] % 4;
        rc = do_dev_ioctl(&rproc_dev, RPROC_IOCTL_SHUTDOWN, &mode, sizeof mode);
        break;
    }
    case 36: rc = do_dev_ioctl(&rproc_dev, RPROC_IOCTL_SYSTEM_ID, buf, 12); break;
    case 37: rc = do_dev_ioctl(&rproc_dev, RPROC_IOCTL_LOADER_VERSION, buf, 32); break;
    case 38: rc = do_dev_ioctl(&rproc_dev, RPROC_IOCTL_WATCHDOG, nullptr, 0); break;
    case 39: {
        uint16_t image = buf[0];
        rc = do_dev_ioctl(&rproc_dev, RPROC_IOCTL_SWITCH_APPIMAGE, &image, sizeof image);
        break;
    }
    }
    take_firmware_messages();
    check_result(rc);
}

void firmware_op(uint8_t op)
{
    if (op & 1) {
        facade(byte());
    } else {
        unsigned n = 1 + byte() % 6;
        for (unsigned i = 0; i < n; i++)
            pass();
    }
}

void reset_firmware()
{
    hang_up();
    if (sys_access_available(SYS_DEV_RPROC))
        sys_access_unregister_device(SYS_DEV_RPROC);
    rproc_reset();
    // What the last input's Linux left queued goes nowhere (no endpoint).
    remoteproc_get_notification(nullptr, 0);
    check(host_link_queued() == 0);
    board_power_on_reset();
    check(xil_intc_init() == 0);
    check(init_cpu_device() == 0);
    check(console_itf_register_device(0, &consoles[0].dev) == 0);
    check(console_itf_register_device(1, &consoles[1].dev) == 0);
    console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    check(host_clock_observe(linux_side, nullptr) == 0);
    // Console-2 lines change the settings (the prompt among them): each
    // input starts from the same ones.
    g_core_settings = core_settings{};
    reset_persistent_core_settings();
    reset_core_settings_fields(&g_core_settings);
    g_dbg_level = 0;
    g_print_mode = 0;
    last_request = request_seen{};
    last_answer.clear();
}

} // namespace

// Linux closing the link ends the firmware (product_exit): here it ends the
// input. The link's call is taken on its way (-Wl,--wrap).
extern "C" [[noreturn]] void __wrap__Z12product_exitv()
{
    longjmp(firmware_exit, 1);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/fuzz-link-XXXXXX";
    check(mkdtemp(&t[0]) != nullptr);
    link_path = t + "/link";
    // One listening socket for the whole run; each input connects anew.
    check(host_link_listen(link_path.c_str()) == 0);
    atexit([] {
        host_link_shutdown();
        rmdir(link_path.substr(0, link_path.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    in = {data, size};
    reset_firmware();
    if (setjmp(firmware_exit) == 0) {
        connect_peer();
        link_open();
        check(init_rproc_device() == 0);
        check(do_dev_ioctl(&rproc_dev, RPROC_IOCTL_OPEN, nullptr, 0) == 0);
        // The main loop starts at console 0, as after start-up.
        while (main_loop_console_index() != 0)
            main_loop_pass();
        while (more()) {
            uint8_t op = byte();
            if (op < LINUX_OPS)
                linux_op(op);
            else
                firmware_op(op);
            consoles[0].take();
            consoles[1].take();
        }
        for (unsigned i = 0; i < 2 * CONSOLE_COUNT; i++)
            pass();
    }
    host_clock_unobserve(linux_side, nullptr);
    return 0;
}
