// A stand-in firmware process for the board's tests: it takes the endpoint
// options the board passes, listens on the link socket, writes its pid
// beside the socket and logs each message from Linux as a hex line.
//   --ignore-term      ignore SIGTERM (the board must kill it)
//   --exit-on-close    exit with status 0 after RPMSG_LINK_CLOSE
//   --ping-once        send one RPMSG_PING request after the first message
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    std::string link;
    bool exit_on_close = false;
    bool ping_once = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--link") == 0 && i + 1 < argc)
            link = argv[++i];
        else if (strcmp(argv[i], "--ignore-term") == 0)
            signal(SIGTERM, SIG_IGN);
        else if (strcmp(argv[i], "--exit-on-close") == 0)
            exit_on_close = true;
        else if (strcmp(argv[i], "--ping-once") == 0)
            ping_once = true;
    }
    if (link.empty() || link.size() >= sizeof(sockaddr_un::sun_path))
        return 2;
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
    for (;;) {
        int peer = accept(listener, nullptr, nullptr);
        if (peer < 0)
            return 4;
        bool pinged = false;
        unsigned char message[512];
        ssize_t n;
        while ((n = recv(peer, message, sizeof message, 0)) > 0) {
            if (log != nullptr) {
                for (ssize_t i = 0; i < n; ++i)
                    fprintf(log, "%02x", message[i]);
                fprintf(log, "\n");
                fflush(log);
            }
            if (ping_once && !pinged) {
                const unsigned char ping[8] = {0xa1, 0, 0, 0, 0, 0, 0, 0};
                send(peer, ping, sizeof ping, MSG_NOSIGNAL);
                pinged = true;
            }
            if (exit_on_close && n >= 2 && message[0] == 223 && message[1] == 0)
                return 0;
        }
        close(peer);
    }
}
