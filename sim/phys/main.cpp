// sim-phys: the SDI PHY chain of the simulated camera at root/dev/spidev0.0.
#include "phy_chain.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The stop signal may land on any of the model's threads, so the handler
// wakes the main one through a pipe instead of interrupting its wait.
int stop_pipe[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(stop_pipe[1], &byte, 1);
    errno = saved;
}

void waitForStopSignal()
{
    char byte;
    while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    bool addressed = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc)
            root = argv[++i];
        else if (strcmp(argv[i], "--unaddressed") == 0)
            addressed = false;
        else {
            fprintf(stderr, "usage: sim-phys --root DIR [--unaddressed]\n"
                            "Serves DIR/dev/spidev0.0; transcript DIR/sim/phys.log, state DIR/sim/phys/state,\n"
                            "switch words in DIR/sim/phys/switches: present=N, fail-unit=U,\n"
                            "fail=wr-mode|rd-mode|wr-bits|rd-bits.\n");
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (root.empty() || root[0] != '/') {
        fprintf(stderr, "sim-phys: --root DIR (absolute) is required\n");
        return 2;
    }
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        perror("pipe2");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    sim::PhyChain chain(root, addressed);
    std::string error;
    if (chain.start(&error) != 0) {
        fprintf(stderr, "sim-phys: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "sim-phys: SDI PHY chain at %s, transcript %s/sim/phys.log\n", chain.node().c_str(), root.c_str());
    waitForStopSignal();
    chain.stop();
    return 0;
}
