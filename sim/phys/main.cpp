// sim-phys: the SDI PHY chain of the simulated camera at root/dev/spidev0.0.
#include "phy_chain.h"
#include "stop_signal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// Exit codes: 0 after a stop signal or --help, 1 when start-up fails, 2 for wrong usage.
int main(int argc, char** argv)
{
    std::string root;
    bool addressed = true;
    for (int i = 1; i < argc; ++i) {
        // A trailing --root without a value fails this test and ends in the usage text below.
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
    // An empty root would turn the node path into the host's own /dev/spidev0.0, which
    // chain.start() unlinks before binding.
    if (root.empty() || root[0] != '/') {
        fprintf(stderr, "sim-phys: --root DIR (absolute) is required\n");
        return 2;
    }
    if (!sim::catchStopSignals())
        return 1;

    sim::PhyChain chain(root, addressed);
    std::string error;
    if (chain.start(&error) != 0) {
        fprintf(stderr, "sim-phys: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "sim-phys: SDI PHY chain at %s, transcript %s/sim/phys.log\n", chain.node().c_str(), root.c_str());
    sim::waitForStopSignal();
    // Waits for the serving thread to finish; the destructor's second stop() then has nothing left
    // to do.
    chain.stop();
    return 0;
}
