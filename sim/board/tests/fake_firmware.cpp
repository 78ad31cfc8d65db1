// A stand-in firmware process for the board's and the end-to-end tests: it
// takes the endpoint options the board passes, listens on the link socket,
// writes its pid beside the socket and logs each message from Linux as a
// hex line ("fake-firmware.log").
//   --help             names the endpoint options, as the firmware does
//   --ignore-term      ignore SIGTERM (the board must kill it)
//   --exit-on-close    exit with status 0 after RPMSG_LINK_CLOSE
//   --ping-once        send one RPMSG_PING request after the first message
//   --ping-ms N        after the first message, send RPMSG_PING every N ms
//                      as the firmware's heartbeat does
//   --send HEX         send this message once after the first message
//                      (repeatable; sent in order, one per heartbeat, a
//                      request only once the one before it was answered, so
//                      a recorder held up by a loaded machine gets them at
//                      the same pace)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t g_terminated = 0;

void onTerm(int)
{
    g_terminated = 1;
}

std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char* argv[])
{
    std::string link;
    bool exit_on_close = false;
    bool ping_once = false;
    int ping_ms = 0;
    std::vector<std::vector<unsigned char>> to_send;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            puts("usage: fake-firmware --link PATH [--fpga FILE] [test options]");
            return 0;
        }
        if (strcmp(argv[i], "--link") == 0 && i + 1 < argc)
            link = argv[++i];
        else if (strcmp(argv[i], "--ignore-term") == 0)
            signal(SIGTERM, SIG_IGN);
        else if (strcmp(argv[i], "--exit-on-close") == 0)
            exit_on_close = true;
        else if (strcmp(argv[i], "--ping-once") == 0)
            ping_once = true;
        else if (strcmp(argv[i], "--ping-ms") == 0 && i + 1 < argc)
            ping_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--send") == 0 && i + 1 < argc)
            to_send.push_back(fromHex(argv[++i]));
    }
    if (link.empty() || link.size() >= sizeof(sockaddr_un::sun_path))
        return 2;
    // SIGTERM ends it once what Linux sent before is logged (unless ignored).
    struct sigaction term {};
    sigaction(SIGTERM, nullptr, &term);
    if (term.sa_handler != SIG_IGN) {
        term = {};
        term.sa_handler = onTerm;
        sigaction(SIGTERM, &term, nullptr);
    }
    std::string dir = link.substr(0, link.rfind('/'));
    FILE* pid = fopen((dir + "/fake-firmware.pid").c_str(), "w");
    if (pid != nullptr) {
        fprintf(pid, "%d\n", static_cast<int>(getpid()));
        fclose(pid);
    }
    FILE* log = fopen((dir + "/fake-firmware.log").c_str(), "a");

    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, link.c_str());
    unlink(link.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0)
        return 3;
    const unsigned char ping[8] = {0xa1, 0, 0, 0, 0, 0, 0, 0};
    for (;;) {
        int peer = accept(listener, nullptr, nullptr);
        if (peer < 0)
            return 4;
        bool heard = false;
        bool pinged = false;
        size_t next_send = 0;
        long long next_beat = 0;
        // The answer the last request sent waits for: its command without
        // the request bit, and its tag.
        bool awaiting = false;
        unsigned char awaited[4] = {};
        for (;;) {
            int timeout = -1;
            if (heard && (ping_ms > 0 || next_send < to_send.size()))
                timeout = static_cast<int>(std::max(0LL, next_beat - nowMs()));
            pollfd p{peer, POLLIN, 0};
            int ready = g_terminated ? -1 : poll(&p, 1, timeout);
            if (g_terminated) {
                unsigned char rest[512];
                ssize_t n;
                while ((n = recv(peer, rest, sizeof rest, MSG_DONTWAIT)) > 0 && log != nullptr) {
                    for (ssize_t i = 0; i < n; ++i)
                        fprintf(log, "%02x", rest[i]);
                    fprintf(log, "\n");
                }
                if (log != nullptr)
                    fflush(log);
                return 0;
            }
            if (ready < 0)
                continue;
            if (ready == 0) {
                if (next_send < to_send.size() && !awaiting) {
                    const std::vector<unsigned char>& m = to_send[next_send++];
                    send(peer, m.data(), m.size(), MSG_NOSIGNAL);
                    if (m.size() >= 4 && (m[0] & 1) != 0) {
                        awaiting = true;
                        awaited[0] = static_cast<unsigned char>(m[0] & ~1u);
                        std::copy(m.begin() + 1, m.begin() + 4, awaited + 1);
                    }
                }
                if (ping_ms > 0)
                    send(peer, ping, sizeof ping, MSG_NOSIGNAL);
                next_beat = nowMs() + (ping_ms > 0 ? ping_ms : 100);
                continue;
            }
            unsigned char message[512];
            ssize_t n = recv(peer, message, sizeof message, 0);
            if (n <= 0)
                break;
            if (log != nullptr) {
                for (ssize_t i = 0; i < n; ++i)
                    fprintf(log, "%02x", message[i]);
                fprintf(log, "\n");
                fflush(log);
            }
            if (awaiting && n >= 4 && memcmp(message, awaited, 4) == 0)
                awaiting = false;
            if (!heard) {
                heard = true;
                next_beat = nowMs() + (ping_ms > 0 ? ping_ms : 100);
            }
            if (ping_once && !pinged) {
                send(peer, ping, sizeof ping, MSG_NOSIGNAL);
                pinged = true;
            }
            if (exit_on_close && n >= 2 && message[0] == 223 && message[1] == 0)
                return 0;
        }
        close(peer);
    }
}
