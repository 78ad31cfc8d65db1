// sim-voltward: the power service stand-in of the simulated camera, with the
// power microcontroller model behind it (its UART at root/dev/ttyPS1) and the
// avrdude stand-in installed as root/usr/bin/avrdude.
#include "powermcu.h"
#include "powermcu_power.h"
#include "stop_signal.h"
#include "voltward_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void usage(FILE* out)
{
    fprintf(out,
            "usage: sim-voltward --root DIR [--version TEXT] [--errors TEXT] [--volt MV] [--fan PERCENT]\n"
            "                    [--avrdude PROGRAM]\n"
            "Listens on DIR/tmp/channel_sys.ipc, logs each message to DIR/sim/voltward.log and\n"
            "answers requests on DIR/tmp/channel_cli.ipc from the power microcontroller model in\n"
            "DIR/sim/powermcu (its UART: DIR/dev/ttyPS1). Switch words: DIR/sim/voltward.switches\n"
            "(silent, late=MS, other-first, deaf), DIR/sim/powermcu/switches (silent, split, no-ok,\n"
            "no-ok=WORD, hold=MS), DIR/sim/powermcu/avrdude.switches (halfway, exit=N, signal=N,\n"
            "delay=MS). DIR/sim/powermcu/example.hex is an image to flash.\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Each option has only its long form, except help: the short option string is "h", so "-r DIR"
    // ends in the default case with exit code 2.
    static const option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"version", required_argument, nullptr, 'V'},
        {"errors", required_argument, nullptr, 'e'},
        {"volt", required_argument, nullptr, 'u'},
        {"fan", required_argument, nullptr, 'f'},
        {"avrdude", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string root;
    std::string avrdude = SIM_AVRDUDE;
    sim::PowerMcuState initial;
    int c;
    while ((c = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        switch (c) {
        case 'r': root = optarg; break;
        case 'V': initial.version = optarg; break;
        case 'e': initial.error_log = optarg; break;
        case 'u': initial.voltage_mv = atoi(optarg); break;
        case 'f': initial.fan = atoi(optarg); break;
        case 'a': avrdude = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    // Paths below are built by appending "/..." to the root, so "/cam//" is cut to "/cam" first. A
    // lone "/" is kept rather than emptied.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // The root must be absolute, and words left over after the options are refused rather than
    // ignored.
    if (root.empty() || root[0] != '/' || optind != argc) {
        usage(stderr);
        return 2;
    }

    if (!sim::catchStopSignals())
        return 1;

    sim::PowerMcuUart uart(root);
    // The values from the options become the chip's first state. The service's backend opens the
    // same root later, so with --fan 77 a fan request is answered with 77.
    uart.store().create(initial);
    std::string error;
    if (uart.start(&error) != 0) {
        fprintf(stderr, "sim-voltward: power microcontroller UART: %s\n", error.c_str());
        return 1;
    }
    // A valid image to try the updater's flash with.
    {
        const std::string example = uart.store().dir() + "/example.hex";
        // An example image that is already there is kept, so edits to it survive a restart.
        if (access(example.c_str(), F_OK) != 0)
            if (FILE* file = fopen(example.c_str(), "w")) {
                // Intel HEX text: the last byte of each record is a checksum, so a changed byte
                // needs a new one. The :00000001FF record ends the image.
                fputs(":100000000C9434000C943E000C943E000C943E0082\n"
                      ":080010000C943E000C943E002C\n"
                      ":00000001FF\n",
                      file);
                fclose(file);
            }
    }
    // The updater's command runner looks in the root's usr/bin first.
    mkdir((root + "/usr").c_str(), 0755);
    mkdir((root + "/usr/bin").c_str(), 0755);
    const std::string avrdude_link = root + "/usr/bin/avrdude";
    // An avrdude already present under the root stays, so --avrdude counts only when there is
    // none. A failed link is reported, but the service still starts.
    if (access(avrdude_link.c_str(), F_OK) != 0 && symlink(avrdude.c_str(), avrdude_link.c_str()) != 0)
        fprintf(stderr, "sim-voltward: cannot install %s: %s\n", avrdude_link.c_str(), strerror(errno));

    sim::VoltwardService service(root, std::make_shared<sim::PowerMcuPower>(root));
    // This has to come before start, which already asks for the switches: with "deaf" in the file,
    // start succeeds without listening.
    service.watchSwitchFile(true);
    if (service.start(&error) != 0) {
        fprintf(stderr, "sim-voltward: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "sim-voltward: listening under %s, log %s, power microcontroller UART %s (%s)\n",
            root.c_str(), service.logPath().c_str(), uart.portLink().c_str(), uart.slavePath().c_str());
    sim::waitForStopSignal();
    // Stopping the service joins its thread, so no request is still being handled when the UART
    // model goes down.
    service.stop();
    uart.stop();
    return 0;
}
