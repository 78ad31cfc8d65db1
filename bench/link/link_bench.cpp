// Round trips over the firmware link against a bare SEQPACKET echo of the
// same traffic, measured in the same run:
//   - PING: one 8-byte request, one 8-byte answer;
//   - an 8196-byte settings file read through request 715: one size query
//     and 17 chunks of at most 488 bytes.
// The link side runs the firmware's facade on this thread and linkpeer on
// its own, as in the tests; the baseline is a client and an echo thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "host/board_models.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "link/rproc.h"
#include "link/rproc_facade.h"
#include "linkpeer.h"
#include "wire/wire.h"

namespace {

// With chunks of 488 bytes this takes 16 full ones (7808 bytes) and a last one of 388, so the
// short final chunk is measured too.
constexpr uint32_t FILE_SIZE = 8196;

double now_us()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::micro>>(steady_clock::now().time_since_epoch()).count();
}

// The echo: each request names the length of its reply in its first two bytes.
struct Echo {
    int fds[2] = {-1, -1};
    std::thread thread;

    Echo()
    {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        // SEQPACKET keeps message boundaries, so one recv takes exactly one request and no framing
        // is needed.
        thread = std::thread([this] {
            uint8_t in[wire::kMaxMessage], out[wire::kMaxMessage] = {};
            for (;;) {
                const ssize_t n = ::recv(fds[1], in, sizeof in, 0);
                // Zero means the other end was shut down, which is how the destructor ends this
                // thread.
                if (n <= 0)
                    return;
                // A request too short to hold the length gets a bare header back.
                const size_t reply = n >= 2 ? wire::get_u16(in) : wire::kHeaderSize;
                if (::send(fds[1], out, reply, 0) < 0)
                    return;
            }
        });
    }
    ~Echo()
    {
        ::shutdown(fds[0], SHUT_RDWR);
        // The shutdown wakes the thread from recv. It must be joined before the descriptors are
        // closed, because it still uses fds[1].
        thread.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // One round trip. The request must be at least 2 bytes, to carry the reply length, and neither
    // size may exceed wire::kMaxMessage, the size of the buffers on both sides.
    void exchange(size_t request, size_t reply)
    {
        uint8_t buf[wire::kMaxMessage] = {};
        wire::put_u16(buf, static_cast<uint16_t>(reply));
        if (::send(fds[0], buf, request, 0) < 0 || ::recv(fds[0], buf, sizeof buf, 0) < 0) {
            std::perror("echo");
            std::exit(1);
        }
    }
};

// Mean microseconds per operation, where a read counts as one operation with all its messages.
struct Result {
    double link_us;
    double bare_us;
};

void report(const char* what, const Result& r)
{
    std::printf("%-34s link %9.1f us   bare echo %8.1f us   ratio %6.2f\n", what, r.link_us, r.bare_us,
                r.bare_us > 0 ? r.link_us / r.bare_us : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int pings = smoke ? 200 : 20000;
    const int reads = smoke ? 20 : 2000;

    char dir_template[] = "/tmp/link-bench-XXXXXX";
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string dir = base && *base ? std::string(base) + "/link-bench-XXXXXX" : dir_template;
    // mkdtemp replaces the X characters in place, so it gets the string's own buffer and dir then
    // holds the real name.
    if (!::mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string sock = dir + "/link";
    const std::string store = dir + "/store";
    ::mkdir(store.c_str(), 0755);
    ::mkdir((store + "/persistent").c_str(), 0755);
    {
        std::vector<char> data(FILE_SIZE, 'd');
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the peer starts.
        std::ofstream(store + "/persistent/config_dpc_table_0", std::ios::binary).write(data.data(), data.size());
    }

    board_models_reset();
    board_layer_reset();
    host_clock_follow_host(true);
    // The listening socket has to exist before the peer connects to it below. The || chain stops
    // at the first step that fails.
    if (xil_intc_init() != 0 || init_cpu_device() != 0 || host_link_listen(sock.c_str()) != 0) {
        std::fprintf(stderr, "link_bench: set-up failed\n");
        return 1;
    }
    linkpeer::Options o;
    o.link_path = sock;
    o.store_dir = store;
    linkpeer::Peer peer(o);
    // The peer connects first, and the rproc device is brought up only if that worked.
    if (peer.connect() != 0 || init_rproc_device() != 0) {
        std::fprintf(stderr, "link_bench: the link did not come up\n");
        return 1;
    }

    Result ping{}, read{};
    std::vector<uint8_t> buf(FILE_SIZE);
    {
        double t = now_us();
        for (int i = 0; i < pings; ++i)
            if (do_dev_ioctl(&rproc_dev, RPROC_IOCTL_WATCHDOG, nullptr, 0) != 0) {
                std::fprintf(stderr, "link_bench: ping failed\n");
                return 1;
            }
        // The mean covers the whole loop, so the loop and the result check are part of each
        // figure.
        ping.link_us = (now_us() - t) / pings;

        t = now_us();
        for (int i = 0; i < reads; ++i)
            if (sys_access_rproc_read_file("dpc_table_0", buf.data(), FILE_SIZE, RPROC_FILE_PERSISTENT) != 0) {
                std::fprintf(stderr, "link_bench: read failed\n");
                return 1;
            }
        // One read is the size query plus 17 chunks, so this figure covers 18 round trips.
        read.link_us = (now_us() - t) / reads;
    }
    {
        // The echo lives in this block only: its thread starts after the link has been timed and
        // is gone before the teardown.
        Echo echo;
        double t = now_us();
        for (int i = 0; i < pings; ++i)
            echo.exchange(wire::kHeaderSize, wire::kHeaderSize);
        ping.bare_us = (now_us() - t) / pings;

        // The same messages as the read: the size query, then the chunks.
        const size_t name_req = wire::kHeaderSize + 4 + sizeof("dpc_table_0");
        // A chunk request carries 8 bytes ahead of the name where the size query carries 4. sizeof
        // counts the terminating zero, so the name takes 12 bytes and the two requests are the
        // header plus 20 and plus 16.
        const size_t load_req = wire::kHeaderSize + 8 + sizeof("dpc_table_0");
        t = now_us();
        for (int i = 0; i < reads; ++i) {
            echo.exchange(name_req, wire::kHeaderSize + 4);
            for (uint32_t off = 0; off < FILE_SIZE; off += wire::kMaxPayload) {
                // The last turn starts at offset 7808 and asks for the remaining 8196 - 7808 = 388
                // bytes.
                const uint32_t n = FILE_SIZE - off < wire::kMaxPayload ? FILE_SIZE - off : wire::kMaxPayload;
                echo.exchange(load_req, wire::kHeaderSize + n);
            }
        }
        read.bare_us = (now_us() - t) / reads;
    }

    std::printf("firmware link over the host transport, %d pings and %d reads\n", pings, reads);
    report("PING round trip", ping);
    report("8196-byte read (715)", read);

    // The peer hangs up before the device is unregistered and the host transport shut down; the
    // directory with the socket and the store goes last.
    peer.hang_up();
    sys_access_unregister_device(SYS_DEV_RPROC);
    host_link_shutdown();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
