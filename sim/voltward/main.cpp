// sim-voltward: the power service stand-in of the simulated camera.
#include "voltward_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int)
{
    stopping = 1;
}

void usage(FILE* out)
{
    fprintf(out,
            "usage: sim-voltward --root DIR [--version TEXT] [--errors TEXT] [--volt MV] [--fan PERCENT]\n"
            "Listens on DIR/tmp/channel_sys.ipc, logs each message to DIR/sim/voltward.log\n"
            "and answers requests on DIR/tmp/channel_cli.ipc. Switch words in\n"
            "DIR/sim/voltward.switches: silent, late=MS, other-first, deaf.\n");
}

} // namespace

int main(int argc, char** argv)
{
    static const option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"version", required_argument, nullptr, 'V'},
        {"errors", required_argument, nullptr, 'e'},
        {"volt", required_argument, nullptr, 'u'},
        {"fan", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string root;
    sim::FixedPower::Values values;
    int c;
    while ((c = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        switch (c) {
        case 'r': root = optarg; break;
        case 'V': values.version = optarg; break;
        case 'e': values.error_log = optarg; break;
        case 'u': values.voltage_mv = atoi(optarg); break;
        case 'f': values.fan = atoi(optarg); break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (root.empty() || root[0] != '/' || optind != argc) {
        usage(stderr);
        return 2;
    }

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    sim::VoltwardService service(root, std::make_shared<sim::FixedPower>(values));
    service.watchSwitchFile(true);
    std::string error;
    if (service.start(&error) != 0) {
        fprintf(stderr, "sim-voltward: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "sim-voltward: listening under %s, log %s\n", root.c_str(), service.logPath().c_str());
    while (!stopping)
        pause();
    service.stop();
    return 0;
}
