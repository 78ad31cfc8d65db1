// The firmware as a host program, on the host models of the board. Console 0
// (RS232) is standard input and output unless --console0-pty puts it on a
// pseudo-terminal; --console1-pty adds the RS485 bus (raw bus bytes: a line
// is an address, a blank and the command). When standard input ends, the
// lines received so far are run and the program exits with status 0 (the
// board's loop never ends).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "board/sys_access.h"
#include "board/uart.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/lens_models.h"
#include "host/efuse_model.h"
#include "host/isp_block_models.h"
#include "host/clock_models.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "host/isp_model.h"
#include "host/scene_model.h"
#include "main/main.h"
#include "platform.h"

namespace {

void usage(FILE *to)
{
    fputs("usage: lumivant-firmware [options]\n"
          "  console 0 (RS232) is standard input and output; end it with Ctrl-D\n"
          "  --console0-pty      console 0 (RS232) on a new pseudo-terminal instead\n"
          "  --console1-pty      console 1 (RS485 bus) on a new pseudo-terminal\n"
          "  --console0-fd N     console 0 on the open descriptor N (read and written)\n"
          "  --console1-fd N     console 1 on the open descriptor N\n"
          "  --fpga FILE         FPGA register window in FILE (created at its size), shared\n"
          "                      with other processes\n"
          "  --no-led-expander   a board without the status-LED expander (revision 1)\n"
          "  --led-log           print every write to the status-LED expander on stderr\n"
          "  --lens KIND         a lens on the camera: b4 (B4 mount, third UART) or\n"
          "                      motor-drive (controller on the PL I2C bus; needs the\n"
          "                      revision-2 board, so not with --no-led-expander); the\n"
          "                      scene is lit through its iris (a B4 lens starts at f/5.6,\n"
          "                      the controller at its iris table; aperture 1000 = f/5.6)\n"
          "  --lens-log          print the lens's frames and register writes on stderr\n"
          "  --link PATH         the link to Linux: a socket at PATH (owner-only) that\n"
          "                      linkpeer or the recorder connects to; without it the\n"
          "                      link's bring-up fails and the consoles run alone\n"
          "  --scene NAME        what the camera looks at: grey (default), dark, bright,\n"
          "                      backlit, tungsten, black\n"
          "  --scene-log         print the sensor gain, time, aperture and white-balance\n"
          "                      gains on stderr in every frame they change\n"
          "  --efuse FILE        keep the eight user eFuses in FILE (created zeroed), so\n"
          "                      programmed bits stay from one start to the next\n"
          "  --no-genlock-pll    a board without the genlock PLL (only the clock generator)\n"
          "  --genlock-ref REF   the reference on the genlock input: none, 480i59.94, 576i50,\n"
          "                      1080p23.98 ... 1080p59.94, 1080i50, 1080i59.94, 1080i60, or\n"
          "                      the detector word 0xWORD (it lives in the --fpga file)\n"
          "  --clock-log         print every programming of the clock chips on stderr\n"
          "  pseudo-terminal paths are printed on stderr\n",
          to);
}

// No whole line waits in the console: let the next one in, so that piped
// input never overruns its ring and lines are answered in turn. The rest of
// a line that came in pieces is let in too, though its start is in the ring:
// it must get there to end the line (or overflow a ring it is too long for).
bool console_ready(void *ctx)
{
    const console_file *f = console_itf_get_file(static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)));
    return f != nullptr && f->pending == 0 && !(f->flags & CONSOLE_FLAG_OVERFLOW);
}

// A descriptor number the process has open, or -1.
int parse_fd(const char *text)
{
    char *end = nullptr;
    long fd = strtol(text, &end, 10);
    if (end == text || *end != '\0' || fd < 0 || fd > 65535 || fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return -1;
    return static_cast<int>(fd);
}

bool attach_pty(unsigned port, const char *what)
{
    char path[128];
    if (uart_model_attach_pty(port, path, sizeof path) != 0) {
        fprintf(stderr, "lumivant-firmware: cannot create a pseudo-terminal for %s\n", what);
        return false;
    }
    fprintf(stderr, "%s: %s\n", what, path);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool console0_pty = false;
    bool console1_pty = false;
    int console0_fd = -1;
    int console1_fd = -1;
    bool expander = true;
    bool led_log = false;
    bool genlock_pll = true;
    bool clock_log = false;
    const char *genlock_ref = nullptr;
    const char *fpga_file = nullptr;
    const char *link_path = nullptr;
    const char *lens = nullptr;
    bool lens_log = false;
    const char *scene_name = "grey";
    scene_spec scene{};
    scene_by_name(scene_name, &scene);
    bool scene_log = false;
    const char *efuse_file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--console0-pty") == 0) {
            console0_pty = true;
        } else if (strcmp(argv[i], "--console1-pty") == 0) {
            console1_pty = true;
        } else if ((strcmp(argv[i], "--console0-fd") == 0 || strcmp(argv[i], "--console1-fd") == 0) &&
                   i + 1 < argc) {
            int fd = parse_fd(argv[i + 1]);
            if (fd < 0) {
                fprintf(stderr, "lumivant-firmware: '%s' is not an open descriptor\n", argv[i + 1]);
                return 2;
            }
            (argv[i][9] == '0' ? console0_fd : console1_fd) = fd;
            ++i;
        } else if (strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
            link_path = argv[++i];
        } else if (strcmp(argv[i], "--efuse") == 0 && i + 1 < argc) {
            efuse_file = argv[++i];
        } else if (strcmp(argv[i], "--fpga") == 0 && i + 1 < argc) {
            fpga_file = argv[++i];
        } else if (strcmp(argv[i], "--no-led-expander") == 0) {
            expander = false;
        } else if (strcmp(argv[i], "--scene") == 0 && i + 1 < argc) {
            scene_name = argv[++i];
            if (!scene_by_name(scene_name, &scene)) {
                fprintf(stderr, "lumivant-firmware: unknown scene '%s' (grey, dark, bright, backlit, tungsten, black)\n",
                        scene_name);
                return 2;
            }
        } else if (strcmp(argv[i], "--scene-log") == 0) {
            scene_log = true;
        } else if (strcmp(argv[i], "--no-genlock-pll") == 0) {
            genlock_pll = false;
        } else if (strcmp(argv[i], "--clock-log") == 0) {
            clock_log = true;
        } else if (strcmp(argv[i], "--genlock-ref") == 0 && i + 1 < argc) {
            genlock_ref = argv[++i];
            uint32_t word = 0;
            if (genlock_ref_model_parse(genlock_ref, &word) != 0) {
                fprintf(stderr, "lumivant-firmware: unknown genlock reference '%s'\n", genlock_ref);
                return 2;
            }
        } else if (strcmp(argv[i], "--led-log") == 0) {
            led_log = true;
        } else if (strcmp(argv[i], "--lens") == 0 && i + 1 < argc) {
            lens = argv[++i];
            if (strcmp(lens, "b4") != 0 && strcmp(lens, "motor-drive") != 0) {
                fprintf(stderr, "lumivant-firmware: unknown lens '%s' (b4 or motor-drive)\n", lens);
                return 2;
            }
        } else if (strcmp(argv[i], "--lens-log") == 0) {
            lens_log = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "lumivant-firmware: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    if (lens != nullptr && strcmp(lens, "motor-drive") == 0 && !expander) {
        fprintf(stderr, "lumivant-firmware: a motor-drive lens needs the revision-2 board (its PL I2C bus); "
                        "drop --no-led-expander\n");
        return 2;
    }

    // A reader that went away must not kill the camera; writes just fail.
    signal(SIGPIPE, SIG_IGN);
    host_clock_follow_host(true);

    if (fpga_file != nullptr && fpga_model_attach_file(fpga_file) != 0) {
        fprintf(stderr, "lumivant-firmware: cannot map the FPGA register file '%s'\n", fpga_file);
        return 1;
    }
    if (efuse_model_open(efuse_file) != 0) {
        fprintf(stderr, "lumivant-firmware: cannot use the eFuse file '%s'\n", efuse_file);
        return 1;
    }
    if (expander)
        led_expander_model_attach();
    // The board's video PLL locks at once.
    sysctrl_model_set_pll(pll_model_mode::locked);
    sensor_model_attach();
    if (genlock_pll)
        genlock_pll_model_attach();
    video_pll_model_attach();
    codec_model_attach();
    output_timing_model_attach();
    if (clock_log)
        clock_models_log(stderr);
    if (genlock_ref != nullptr) {
        uint32_t word = 0;
        genlock_ref_model_parse(genlock_ref, &word);
        genlock_ref_model_set_word(word);
    }
    isp_models_reset();
    isp_block_models_reset();
    // 50 frames per second until the sensor interface holds a timing; the
    // scene answers what the sensor and white-balance registers hold, one
    // frame late.
    isp_frame_clock_set_period(20 * 100000ull);
    scene_model_attach(scene, 1, 20000, scene_log ? stderr : nullptr);
    if (led_log)
        led_expander_model_log(stderr);
    // The lens's iris lights the scene.
    if (lens != nullptr && strcmp(lens, "b4") == 0) {
        b4_lens_model_attach();
        b4_lens_model_set_value(0x33, B4_LENS_MODEL_IRIS_F56);
        scene_model_set_aperture_source([](void *) { return b4_lens_model_light(); }, nullptr);
        if (lens_log)
            b4_lens_model_log(stderr);
    } else if (lens != nullptr) {
        md_lens_model_attach();
        scene_model_set_aperture_source([](void *) { return md_lens_model_light(); }, nullptr);
        if (lens_log)
            md_lens_model_log(stderr);
    }

    // A console on a descriptor or terminal of its own never ends the program.
    bool console0_stdio = !console0_pty && console0_fd < 0;
    if (console0_fd >= 0) {
        uart_model_attach_fds(UART_RS232, console0_fd, console0_fd);
    } else if (console0_pty) {
        if (!attach_pty(UART_RS232, "console 0 (RS232)"))
            return 1;
        // Its path is out before the start: a line typed at once waits
        // behind the gate, as on standard input, instead of being drained.
        uart_model_set_line_gate(UART_RS232, console_ready, reinterpret_cast<void *>(uintptr_t{0}));
    } else {
        uart_model_attach_fds(UART_RS232, STDIN_FILENO, STDOUT_FILENO);
        uart_model_set_line_gate(UART_RS232, console_ready, reinterpret_cast<void *>(uintptr_t{0}));
    }
    if (console1_fd >= 0)
        uart_model_attach_fds(UART_RS485, console1_fd, console1_fd);
    else if (console1_pty && !attach_pty(UART_RS485, "console 1 (RS485)"))
        return 1;

    if (link_path != nullptr) {
        const int rc = host_link_listen(link_path);
        if (rc != 0) {
            fprintf(stderr, "lumivant-firmware: cannot create the link socket '%s': %s\n", link_path,
                    strerror(-rc));
            return 1;
        }
    }

    // The readers run during the start, as the UARTs receive on the board:
    // lines typed meanwhile reach the consoles and the start's drain
    // discards them. Standard input (and console 0's pseudo-terminal) stays
    // behind its line gate, which opens only in the loop below, so a piped
    // script still runs whole.
    uart_model_start_readers();
    firmware_startup();
    // The link's own report of a failed bring-up goes to console 1, which
    // the board brings up after the link: say it where a person sees it.
    if (!sys_access_available(SYS_DEV_RPROC))
        fprintf(stderr, "lumivant-firmware: the link to Linux is not up%s\n",
                link_path != nullptr ? "" : " (no --link given)");
    if (console0_stdio && isatty(STDIN_FILENO))
        fputs("console 0 (RS232) on this terminal: type help, end with Ctrl-D\n", stderr);

    // Sleep only after a whole round of consoles found nothing to run.
    unsigned idle_passes = 0;
    for (;;) {
        bool ran_line = main_loop_pass();
        uart_model_service();
        if (console0_stdio && link_path == nullptr && uart_model_input_done(UART_RS232) && console_itf_get_file(0)->pending == 0) {
            // What is still in the transmit buffers leaves before we go.
            while (!uart_tx_idle(UART_RS232) || !uart_tx_idle(UART_RS485))
                plat_delay_us(100);
            return 0;
        }
        idle_passes = ran_line ? 0 : idle_passes + 1;
        if (idle_passes >= 3)
            plat_wait_for_interrupt();
    }
}
