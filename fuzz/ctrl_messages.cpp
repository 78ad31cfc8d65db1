// Control socket messages: arbitrary bytes from a TCP client into the real
// control server, in front of a started videobuf engine on the simulated
// video buffer device (or none, when the first byte is even). Beyond the
// sanitizers: every reply is a whole message with the magic and a payload
// of at most 1004 bytes, and the loop never stops taking passes.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ctrl.h"
#include "mainloop.h"
#include "support/engine_root.h"
#include "videobuf.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void stop_pass(uint64_t, void*)
{
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::engine_root("/tmp/fuzz-ctrl.XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 16384)
        return 0;
    fuzz_support::EngineDevice device(fuzz_support::engine_root("/tmp/fuzz-ctrl.XXXXXX"));

    videobuf_engine* engine = nullptr;
    if (data[0] & 1) {
        wire::vbuf_config c;
        c.vformat = 7;
        c.framesize = 7936;
        c.record_fps = 50;
        c.playback_fps = 25;
        c.record_bufs = 2;
        c.record_frames = 1000;
        engine = videobuf_init(VIDEOBUF_DEVICE, &c);
        check(engine != nullptr && videobuf_start(engine) == 0);
    }
    const ctrl_address address{htonl(INADDR_LOOPBACK), 0};
    ctrl_server* server = ctrl_init(&engine, &address);
    check(server != nullptr);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(ctrl_port(server));
    check(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    std::string in;
    bool closed = false;
    // One message per pass at most: enough passes for every message the
    // input can hold, and a few more.
    for (size_t pass = 0; pass < size / 20 + 8 && !closed; ++pass) {
        if (sent < size - 1) {
            const ssize_t n = send(fd, data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        check(timer_add(0, "fuzz_pass", stop_pass, nullptr) != 0);
        check(mainloop_run() >= 0);
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            in.append(buf, static_cast<size_t>(n));
        if (n == 0)
            closed = true;
    }
    // Whole replies only.
    size_t at = 0;
    while (in.size() - at >= 20) {
        const auto* p = reinterpret_cast<const uint8_t*>(in.data() + at);
        check(memcmp(p, "DKXCTRL_", 8) == 0);
        const uint32_t len = be32(p + 16);
        check(len <= 1004 && len % 4 == 0);
        check(in.size() - at >= 20 + len);
        at += 20 + len;
    }
    check(at == in.size());

    close(fd);
    ctrl_destroy(server);
    if (engine != nullptr)
        videobuf_destroy(engine);
    return 0;
}
