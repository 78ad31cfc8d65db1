// The firmware as a host program. Console 0 (RS232) is standard input and
// output; --console1-pty adds console 1 (RS485) on a pseudo-terminal. When
// standard input ends, the lines received so far are run and the program
// exits with status 0 (the board's loop never ends).

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "host/host_console.h"
#include "host/host_platform.h"
#include "main/main.h"
#include "platform.h"

namespace {

void usage(FILE *to)
{
    fputs("usage: lumivant-firmware [--console1-pty]\n"
          "  console 0 (RS232) is standard input and output; end it with Ctrl-D\n"
          "  --console1-pty  console 1 (RS485) on a new pseudo-terminal, its path on stderr\n",
          to);
}

} // namespace

int main(int argc, char **argv)
{
    bool console1_pty = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--console1-pty") == 0) {
            console1_pty = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "lumivant-firmware: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // A reader that went away must not kill the camera; writes just fail.
    signal(SIGPIPE, SIG_IGN);
    host_clock_follow_host(true);

    host_console_attach_stdio(0);
    if (console1_pty) {
        char path[128];
        if (host_console_attach_pty(1, path, sizeof path) != 0) {
            fprintf(stderr, "lumivant-firmware: cannot create a pseudo-terminal for console 1\n");
            return 1;
        }
        fprintf(stderr, "console 1 (RS485): %s\n", path);
    }

    firmware_startup();
    if (isatty(STDIN_FILENO))
        fputs("console 0 (RS232) on this terminal: type help, end with Ctrl-D\n", stderr);
    host_console_start();

    // Sleep only after a whole round of consoles found nothing to run.
    unsigned idle_passes = 0;
    for (;;) {
        bool ran_line = main_loop_pass();
        host_console_service();
        if (host_console_input_done(0))
            return 0;
        idle_passes = ran_line ? 0 : idle_passes + 1;
        if (idle_passes >= 3)
            plat_wait_for_interrupt();
    }
}
