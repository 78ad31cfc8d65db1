// PING exchanges per second through rpmsg_handler, over a socket pair and
// through the simulated board's relay, each as a ratio to a raw SEQPACKET
// echo measured in the same run; and heap allocations per exchange on the
// receive path (none expected).
#include "alloc_probe.h"
#include "link_context.h"
#include "lumivant_priv.h"
#include "rpmsg.h"

#include "board.h"
#include "vqe_common/device.h"
#include "vqe_common/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The low bit of the first byte is set here and cleared in rawEcho's answer, so 0xa1 comes back as
// 0xa0.
const uint8_t kPing[8] = {0xa1, 0, 0, 0, 0, 0, 0, 0};

double seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Waits at most 5000 ms and does not report a timeout; the caller goes on to its read either way.
void waitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
}

bool writeAttr(const std::string& path, const char* text)
{
    // There is no O_CREAT, so the attribute must already exist; a missing one returns false.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// The firmware's end sends a ping and waits for the answer; Linux's end is
// served by `serve` (the recorder's handler, or a raw echo).
template <typename Serve>
double exchangesPerSecond(int firmware_fd, int linux_fd, int count, Serve serve)
{
    uint8_t answer[16];
    auto start = std::chrono::steady_clock::now();
    // One message is in flight at a time: the next ping goes out only after the last answer is
    // read, so the figure is a round-trip rate, not a throughput with queued messages.
    for (int i = 0; i < count; ++i) {
        send(firmware_fd, kPing, sizeof kPing, 0);
        waitReadable(linux_fd);
        serve(linux_fd);
        waitReadable(firmware_fd);
        recv(firmware_fd, answer, sizeof answer, 0);
    }
    return count / seconds(start);
}

// The baseline keeps the same device read and write and answers with as many bytes as it read, but
// does no dispatching.
void rawEcho(int fd)
{
    uint8_t message[496];
    ssize_t n = vqe_common::devRead(fd, message, sizeof message);
    message[0] &= 0xfe;
    vqe_common::devWrite(fd, message, static_cast<size_t>(n));
}

} // namespace

int main(int argc, char* argv[])
{
    bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const int count = smoke ? 500 : 50000;
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_ERR);

    // Over a socket pair.
    int pair[2];
    // SEQPACKET keeps message boundaries, so one read takes exactly one ping.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 1;
    // Only Linux's end is non-blocking; the firmware's end stays blocking, so its recv waits for
    // the answer.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    lumivant_priv* priv = link_testing::makeContext(pair[0]);
    auto handler = [&](int fd) { rpmsg_poll_cb(fd, priv); };
    exchangesPerSecond(pair[1], pair[0], count / 10, handler); // warm up
    double raw = exchangesPerSecond(pair[1], pair[0], count, rawEcho);
    // Read after the warm-up and the raw run, so that the difference covers the handler's
    // exchanges alone, without first-use allocations.
    uint64_t allocations = recorder_testing::allocationCount();
    double through = exchangesPerSecond(pair[1], pair[0], count, handler);
    allocations = recorder_testing::allocationCount() - allocations;
    printf("socket pair: rpmsg_handler %.0f exchanges/s, raw echo %.0f/s, ratio %.2f\n", through, raw,
           through / raw);
    printf("receive path: %.3f allocations per exchange\n", static_cast<double>(allocations) / count);
    close(pair[1]);
    // The context gives up the descriptor before it is deleted; the bench closes it itself.
    priv->link->msg_fd = -1;
    close(pair[0]);
    delete priv;

    // Through the board's relay: bring the channel up by hand.
    char root_template[] = "/tmp/rpmsg-bench-XXXXXX";
    if (mkdtemp(root_template) == nullptr)
        return 1;
    std::string root = root_template;
    int firmware_fd = -1;
    sim::BoardOptions o;
    o.root = root;
    o.sda_size = 0;
    // Runs when the board starts its firmware. Clearing the status flags makes the descriptor
    // blocking, as the exchange loop's recv expects; storing it lets the wait below see it.
    o.in_process.start = [&](int fd) {
        fcntl(fd, F_SETFL, 0);
        firmware_fd = fd;
    };
    o.in_process.stop = [&] {
        close(firmware_fd);
        firmware_fd = -1;
    };
    int result = 0;
    {
        // The board lives in this inner scope so that it is destroyed before its root directory is
        // removed below.
        sim::Board board(o);
        std::string error;
        if (board.start(&error) != 0) {
            fprintf(stderr, "board: %s\n", error.c_str());
            return 1;
        }
        const sim::BoardPaths& p = board.paths();
        // The name goes in before "start", since the start loads whichever firmware is named at
        // that moment.
        writeAttr(p.firmware, sim::kFirmwareName);
        writeAttr(p.state, "start");
        board.wait_until([&] { return board.firmware_running() && firmware_fd >= 0; }, 5000);
        // The override must be in place before the bind, because it decides which driver may take
        // the channel.
        writeAttr(p.channel + "/driver_override", "rpmsg_chrdev");
        writeAttr(p.bind, sim::kChannelDir);
        int ctrl = -1;
        // The control node may appear some time after the bind, so the open is retried for up to
        // 5000 ms; ctrl stays negative if it never succeeds.
        board.wait_until([&] { return (ctrl = vqe_common::devOpen(p.ctrl_node.c_str(), O_RDWR)) >= 0; }, 5000);
        // Passed to the ioctl as raw memory, so the field order and the 32-byte name must not
        // change.
        struct {
            char name[32];
            uint32_t src;
            uint32_t dst;
        } info{};
        strcpy(info.name, "vbuf_ctrl_ep1");
        info.dst = 0xffffffff;
        int endpoint = -1;
        if (ctrl >= 0 && vqe_common::devIoctl(ctrl, sim::RPMSG_CREATE_EPT_IOCTL, &info) == 0)
            endpoint = vqe_common::devOpen((root + "/dev/rpmsg0").c_str(), O_RDWR | O_NONBLOCK);
        if (endpoint < 0 || firmware_fd < 0) {
            fprintf(stderr, "board: the channel did not come up\n");
            result = 1;
        } else {
            // The firmware's end takes this message off before any exchange; left queued, it would
            // be read as the first ping's answer and put every later answer one behind.
            const uint8_t open_message[8] = {0xdd, 0, 0, 0, 0, 0, 0, 0};
            vqe_common::devWrite(endpoint, open_message, sizeof open_message);
            uint8_t heard[16];
            recv(firmware_fd, heard, sizeof heard, 0);
            lumivant_priv* relayed = link_testing::makeContext(endpoint);
            auto relay_handler = [&](int fd) { rpmsg_poll_cb(fd, relayed); };
            exchangesPerSecond(firmware_fd, endpoint, count / 10, relay_handler);
            // Both relay runs use a fifth of the count, 10000 exchanges in a full run and 100 in a
            // smoke run, so their ratio compares like with like.
            double relay_raw = exchangesPerSecond(firmware_fd, endpoint, count / 5, rawEcho);
            double relay_through = exchangesPerSecond(firmware_fd, endpoint, count / 5, relay_handler);
            printf("board relay: rpmsg_handler %.0f exchanges/s, raw echo %.0f/s, ratio %.2f\n", relay_through,
                   relay_raw, relay_through / relay_raw);
            relayed->link->msg_fd = -1;
            delete relayed;
            vqe_common::devClose(endpoint);
        }
        if (ctrl >= 0)
            vqe_common::devClose(ctrl);
    }
    std::string cleanup = "rm -rf '" + root + "'";
    if (system(cleanup.c_str()) != 0)
        result = 1;
    // A single allocation in the measured socket-pair run fails the bench, whatever the relay did.
    if (allocations != 0)
        result = 1;
    return result;
}
