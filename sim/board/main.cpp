// sim-board: serves the simulated camera board under a root until SIGTERM
// or SIGINT, then stops its firmware and removes its nodes.
#include "board.h"
#include "camera_tools.h"
#include "display.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kUsage =
    "usage: sim-board --root DIR [options] [-- firmware options]\n"
    "\n"
    "Lays out the simulated board under DIR (remoteproc files, the RPMsg bind\n"
    "file, disk images, a modprobe stand-in) and serves it: writing \"start\" to\n"
    "sys/class/remoteproc/remoteproc0/state runs the firmware named in its\n"
    "\"firmware\" file from DIR/lib/firmware, \"stop\" stops it. Console 0 of the\n"
    "firmware is a pseudo-terminal that stays the same across restarts. Prints\n"
    "the paths and then \"ready\" on standard output.\n"
    "\n"
    "options:\n"
    "  --root DIR           the camera root (required)\n"
    "  --firmware FILE      install FILE as lib/firmware/lumivant-firmware.elf\n"
    "                       (default: the 32-bit ARM build of the firmware)\n"
    "  --qemu PATH          the emulator of ARM firmware (default qemu-arm)\n"
    "  --eeprom WHAT        the inventory EEPROM: valid (default), erased, absent,\n"
    "                       short, or a FILE holding its bytes\n"
    "  --sd-boot            the system shows as booted from the SD card\n"
    "  --no-sd-card         no SD card is mounted\n"
    "  --stop-grace MS      SIGTERM to SIGKILL on stop (default 2000)\n"
    "  --disk-fallback DIR  where the disk images go when DIR cannot hold them\n"
    "  --no-disks           no disk images\n"
    "  --disk-size BYTES    apparent size of each disk image (default 64 MiB)\n"
    "  --videobuf-memory BYTES  reserved DMA memory of the video buffer device\n"
    "                       (default 256 MiB, at most 2 GiB; 0: no device)\n"
    "  --frame-rate FPS     frames per second of the video source (default: the\n"
    "                       recording rate the firmware configures)\n"
    "  --standin-tools      keep the stand-ins of the shell tools in usr/bin\n"
    "  --help               this text\n"
    "\n"
    "Also serves the status display dev/fb0, whose picture is sim/display.png,\n"
    "and the video buffer device dev/dkx_videobuf, whose frame source logs each\n"
    "descriptor it completes in sim/videobuf.log.\n";

// The whole text has to be a number: "12x" and an empty text are refused. errno is cleared first
// because strtoul sets it on overflow but does not reset it on success. The output is overwritten
// even when the result is false.
bool parseNumber(const char* text, unsigned long& out)
{
    char* end = nullptr;
    errno = 0;
    out = strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool parseRate(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    out = strtod(text, &end);
    // The range test also refuses NaN, which fails every comparison, and infinity. Zero is refused
    // because in the options it means the firmware's own rate.
    return errno == 0 && end != text && *end == '\0' && out > 0 && out <= 100000;
}

// Creates the parents of `path`, and the file when there is content for it.
void writeIfMissing(const std::string& path, const char* content)
{
    // Makes a directory for each prefix that ends before a slash: "/a/b/c" creates /a and /a/b,
    // and "/a/b/" does the same. The search starts at 1 to pass over a leading slash. mkdir
    // failing on a directory that exists is expected and ignored.
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
    if (content == nullptr)
        return;
    // The "x" makes fopen fail when the file exists, so the root's own content is kept.
    FILE* file = fopen(path.c_str(), "wx");
    if (file == nullptr)
        return;
    fputs(content, file);
    fclose(file);
}

} // namespace

// Reads the options, blocks the stop signals, starts the board, the display and the tools in that
// order, prints the paths and then sleeps until a stop signal arrives. Returns 2 for bad usage, 1
// when a part cannot start, and 0 after a normal stop or the help text.
int main(int argc, char* argv[])
{
    sim::BoardOptions options;
    bool install_tools = true;
#ifdef SIM_DEFAULT_FIRMWARE
    // Set before the options are read, so --firmware can override it. A default that cannot be
    // read is left out, and the notice below then appears unless another file is given.
    if (access(SIM_DEFAULT_FIRMWARE, R_OK) == 0)
        options.firmware_file = SIM_DEFAULT_FIRMWARE;
#endif
#ifdef SIM_DISK_FALLBACK_DIR
    options.disk_fallback_dir = SIM_DISK_FALLBACK_DIR;
#endif
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value matches only when another argument follows; as the last
        // argument it ends up in the bad option branch.
        bool has_value = i + 1 < argc;
        unsigned long number = 0;
        double rate = 0;
        if (a == "--root" && has_value) {
            options.root = argv[++i];
        } else if (a == "--firmware" && has_value) {
            options.firmware_file = argv[++i];
        } else if (a == "--eeprom" && has_value) {
            const std::string v = argv[++i];
            if (v == "erased")
                options.host.eeprom = sim::EepromContent::erased;
            else if (v == "absent")
                options.host.eeprom = sim::EepromContent::absent;
            else if (v == "short")
                options.host.eeprom = sim::EepromContent::short_chip;
            else if (v == "valid")
                options.host.eeprom = sim::EepromContent::valid;
            else {
                // Any other word is taken as a path, so a file that is itself called "erased" has
                // to be given as ./erased.
                options.host.eeprom = sim::EepromContent::image;
                options.host.eeprom_image = v;
            }
        } else if (a == "--sd-boot") {
            options.host.sd_boot = true;
        } else if (a == "--no-sd-card") {
            options.host.no_sd_card = true;
        } else if (a == "--qemu" && has_value) {
            options.qemu = argv[++i];
        } else if (a == "--stop-grace" && has_value && parseNumber(argv[i + 1], number)) {
            // The number was parsed from the next argument without moving on, and only now is that
            // argument skipped. Had parsing failed, i would still point at the option, and the
            // error message would name it.
            options.stop_grace_ms = static_cast<unsigned>(number);
            ++i;
        } else if (a == "--disk-fallback" && has_value) {
            options.disk_fallback_dir = argv[++i];
        } else if (a == "--no-disks") {
            // A size of 0 for the first disk turns off both images. A later --disk-size turns them
            // on again, since the last option wins.
            options.sda_size = 0;
        } else if (a == "--disk-size" && has_value && parseNumber(argv[i + 1], number) && number != 0) {
            // Zero does not get here, because it would silently mean no disks.
            options.sda_size = options.sdb_size = number;
            ++i;
        } else if (a == "--videobuf-memory" && has_value && parseNumber(argv[i + 1], number)) {
            // Zero is accepted here and means no video buffer device.
            options.videobuf_reserved = number;
            ++i;
        } else if (a == "--frame-rate" && has_value && parseRate(argv[i + 1], rate)) {
            options.videobuf_frame_rate = rate;
            ++i;
        } else if (a == "--standin-tools") {
            install_tools = false;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--") {
            // Takes everything that is left, even words that look like options of this program,
            // and so ends the outer loop too.
            for (++i; i < argc; ++i)
                options.firmware_args.push_back(argv[i]);
        } else {
            fprintf(stderr, "sim-board: bad option '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (options.root.empty()) {
        fprintf(stderr, "sim-board: --root is required\n%s", kUsage);
        return 2;
    }
    // Only a notice: the board is still laid out and served without a firmware file.
    if (options.firmware_file.empty())
        fprintf(stderr, "sim-board: no firmware installed (give --firmware)\n");

    // The serving thread inherits this mask; the firmware gets a clean one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // Must come before any thread is started and before sigwait, which needs the signals blocked.
    // A signal that arrives during startup stays pending and ends the program as soon as it
    // reaches the wait.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a socket or pipe whose other end has closed then fails with EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    // The built tools take the stand-ins' place unless asked otherwise.
    options.host.standin_tools = !install_tools;
    // The board takes its options by value, so changes made to them after this line do not reach
    // it.
    sim::Board board(options);
    std::string error;
    if (board.start(&error) != 0) {
        fprintf(stderr, "sim-board: %s\n", error.c_str());
        return 1;
    }
    // The status display, its font, and the edition its default page shows
    // unless the root already has its own.
    sim::Display display(options.root);
    int display_result = display.start();
    // Both calls share one result, a negative errno on failure, which is why it is negated for
    // strerror below.
    if (display_result == 0)
        display_result = sim::installDisplayFont(options.root);
    if (display_result != 0) {
        fprintf(stderr, "sim-board: display: %s\n", strerror(-display_result));
        board.stop();
        return 1;
    }
    // What the camera's own filesystem has: /tmp, the SD card partition of
    // the error list, the log directory.
    for (const char* dir : {"/tmp", "/run/media/mmcblk0p2", "/var/log"})
        writeIfMissing(options.root + dir + "/", nullptr);
    writeIfMissing(options.root + "/etc/petalinux/product", "dorniket_brel\n");
    sim::CameraTools tools(options.root);
    if (tools.start(install_tools, &error) != 0) {
        fprintf(stderr, "sim-board: %s\n", error.c_str());
        display.stop();
        board.stop();
        return 1;
    }
    // The paths are read only after the start, because the console paths are empty until then.
    const sim::BoardPaths& p = board.paths();
    printf("root: %s\n", options.root.c_str());
    printf("console 0: %s\n", p.console0.c_str());
    printf("console 1: %s\n", p.console1.c_str());
    printf("eeprom: %s/%s\n", options.root.c_str(), sim::kEepromFile);
    printf("commands log: %s/%s\n", options.root.c_str(), sim::kCommandsLog);
    printf("remoteproc: %s\n", p.rproc.c_str());
    printf("relay log: %s\n", p.relay_log.c_str());
    printf("firmware log: %s\n", p.firmware_log.c_str());
    printf("sdi phys: %s\n", tools.phyNode().c_str());
    if (board.videobuf() != nullptr)
        printf("video buffer log: %s\n", p.videobuf_log.c_str());
    printf("display: %s\n", display.pngPath().c_str());
    printf("ready\n");
    // Output to a pipe is buffered, and the program now blocks; without the flush, a script
    // waiting for "ready" would not see it until the end.
    fflush(stdout);

    int signal_number = 0;
    // The three blocked signals, SIGHUP among them, all lead to the same orderly stop, so the
    // number is not looked at.
    sigwait(&stop_signals, &signal_number);
    tools.stop();
    display.stop();
    board.stop();
    return 0;
}
