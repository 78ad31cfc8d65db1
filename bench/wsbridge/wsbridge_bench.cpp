// A 200-line console reply (one RPMSG_WS_REPLY per line, about 20 KB)
// through rpmsg_handler and the websocket reply collector, per message, as
// a ratio to PING exchanges through rpmsg_handler in the same run.
#include "link_context.h"
#include "lumivant_priv.h"
#include "rpmsg.h"
#include "ws_bridge.h"

#include "vqe_common/logger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Gives up after five seconds, so a message that never gets an answer delays the run instead of
// hanging it at this point.
void waitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
}

// Messages per second: the firmware end sends each and waits for its answer.
double messagesPerSecond(int firmware_fd, int linux_fd, lumivant_priv* priv,
                         const std::vector<std::vector<uint8_t>>& messages, int rounds)
{
    uint8_t answer[496];
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& m : messages) {
            // One message is under way at a time, so the rate measures full round trips, not
            // queued throughput. Each message has to be answered, reply lines included.
            send(firmware_fd, m.data(), m.size(), 0);
            waitReadable(linux_fd);
            rpmsg_poll_cb(linux_fd, priv);
            waitReadable(firmware_fd);
            recv(firmware_fd, answer, sizeof answer, 0);
        }
    }
    return static_cast<double>(rounds) * messages.size() / seconds(start);
}

// An 8-byte header, then the payload. The id's low seven bits sit above a set bit 0 in the first
// byte and the rest go in the second: 89 gives 179 and 0, 200 would give 145 and 1.
std::vector<uint8_t> request(uint16_t id, const std::string& payload)
{
    std::vector<uint8_t> m(8 + payload.size(), 0);
    m[0] = static_cast<uint8_t>((id << 1) | 1);
    m[1] = static_cast<uint8_t>(id >> 7);
    std::copy(payload.begin(), payload.end(), m.begin() + 8);
    return m;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const int rounds = smoke ? 3 : 300;
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_OFF);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 1;
    // Only the end that rpmsg_poll_cb reads is non-blocking; the firmware end still blocks in
    // recv.
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    lumivant_priv* priv = link_testing::makeContext(pair[0]);

    std::vector<std::vector<uint8_t>> reply;
    for (int i = 0; i < 199; ++i) {
        char line[128];
        // Each line is 96 bytes (14 of name and equals sign, 80 padded, 2 of line end), so 199 of
        // them and the OK make 19108.
        snprintf(line, sizeof line, "setting_%03d = %-80d\r\n", i, i);
        reply.push_back(request(89, line));
    }
    reply.push_back(request(89, "OK\r\n"));
    size_t bytes = 0;
    for (const auto& m : reply)
        bytes += m.size() - 8;
    const std::vector<std::vector<uint8_t>> ping = {request(80, "")};

    messagesPerSecond(pair[1], pair[0], priv, reply, 1); // warm up
    // 200 times the rounds, so that PING sends as many messages as the 200-line reply.
    double pings = messagesPerSecond(pair[1], pair[0], priv, ping, rounds * 200);
    double lines = messagesPerSecond(pair[1], pair[0], priv, reply, rounds);
    printf("reply of %zu lines, %zu bytes: %.0f messages/s through the collector, PING %.0f/s, ratio %.2f\n",
           reply.size(), bytes, lines, pings, lines / pings);

    close(pair[1]);
    // Cleared before the close, so the context no longer names a closed descriptor when it is
    // deleted.
    priv->link->msg_fd = -1;
    close(pair[0]);
    delete priv;
    return 0;
}
