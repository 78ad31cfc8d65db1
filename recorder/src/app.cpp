#include "app.h"

#include "ctrl.h"
#include "lumivant.h"
#include "lumivant_priv.h"
#include "mainloop.h"
#include "utilities.h"

#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace vqe_common;

namespace {

const char k_log_file[] = "/var/log/dkx-videobuf-app.log";
const char k_ssd_a[] = "/dev/sda";
const char k_ssd_b[] = "/dev/sdb";
const char k_packlogs[] = "/usr/bin/packlogs.sh";
const char k_setenv[] = "tormelind-fw-setenv.sh";
const char k_update_clean[] = "/update/clean";

const char k_firmware[] = "lumivant-firmware.elf";
const char k_channel[] = "vbuf_ctrl";

// Error events of the recorder's start-up and exit policy.
constexpr uint32_t k_event_ssd_missing = 11;
constexpr uint32_t k_event_firmware_restart = 12;
constexpr uint32_t k_event_ended_with_errors = 13;

const int k_signals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

struct OptionRange {
    const char* short_name;
    const char* long_name;
    uint32_t min;
    uint32_t max;
};

const OptionRange k_frames_option = {"-f", "--frames", 1000, 30000};
const OptionRange k_bufs_option = {"-b", "--bufs", 1, 20};

bool is_option(const char* arg, const OptionRange& option)
{
    return strcmp(arg, option.short_name) == 0 || strcmp(arg, option.long_name) == 0;
}

// Checks the value that follows option argv[*index] and steps past it.
// false after the message and the usage on standard error.
bool parseOptionValue(int argc, char* argv[], int* index, const OptionRange& option)
{
    const char* name = argv[*index];
    if (*index + 1 >= argc) {
        fprintf(stderr, "Missing parameter to %s option.\n\n", name);
        printUsage(stderr, argv[0]);
        return false;
    }
    const char* text = argv[++*index];
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = strtoul(text, &end, 0);
    if (*text == '\0' || end == nullptr || *end != '\0') {
        fprintf(stderr, "Cannot parse parameter to %s option as integer.\n\n", name);
        printUsage(stderr, argv[0]);
        return false;
    }
    const uint32_t value = static_cast<uint32_t>(parsed);
    if (value < option.min || value > option.max) {
        fprintf(stderr, "Parameter to %s option is out of range (%d .. %d).\n\n", name, static_cast<int>(option.min),
                static_cast<int>(option.max));
        printUsage(stderr, argv[0]);
        return false;
    }
    return true;
}

enum class OptionsResult { Run, Usage, Error };

OptionsResult parseOptions(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printUsage(stdout, argv[0]);
            return OptionsResult::Usage;
        }
        // Frames and buffers come from the firmware's buffer configuration;
        // the options are only checked.
        if (is_option(arg, k_frames_option)) {
            if (!parseOptionValue(argc, argv, &i, k_frames_option))
                return OptionsResult::Error;
        } else if (is_option(arg, k_bufs_option)) {
            if (!parseOptionValue(argc, argv, &i, k_bufs_option))
                return OptionsResult::Error;
        } else if (strcmp(arg, "-v") == 0) {
            setLogLevel(LOG_LEVEL_DBG);
        } else if (strcmp(arg, "-vv") == 0) {
            setLogLevel(LOG_LEVEL_TRC);
        }
    }
    return OptionsResult::Run;
}

void sendSystemEvent(uint32_t error_id)
{
    VqeErrorEventMsg event;
    event.set_appid(APPID_VIDEO);
    event.set_event(ERROR_EVENT_SYSTEM);
    event.set_errorid(error_id);
    sendErrorEvent(event);
}

bool exists(const char* path)
{
    return access(rootedPath(path).c_str(), F_OK) == 0;
}

void installSignalHandlers()
{
    mainloop_signal_reset();
    struct sigaction action {};
    action.sa_handler = catchSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the mainloop's poll must return with EINTR.
    action.sa_flags = 0;
    for (int signal : k_signals)
        sigaction(signal, &action, nullptr);
}

// errno as the messages print it: positive, whichever sign a module left.
int positiveErrno()
{
    return errno < 0 ? -errno : errno;
}

// `error`: of the step that ended the run, 0 when none did.
void warnProgramFailed(int error)
{
    logWarn("Program failed: %d (%s).\n", error, strerror(error));
}

void rebootIntoUpdate()
{
    const int status = runCommand({k_setenv, "bootstate", "update"});
    if (status != 0)
        reportError("system call failed: fw_setenv\n");
    const std::string clean = rootedPath(k_update_clean);
    if (unlink(clean.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        reportError("Failed to remove %s: %s (%d)\n", k_update_clean, strerror(error), error);
    }
}

constexpr int k_next_cycle = INT32_MIN;

// What the exit flags of one run mean: a process status, or the next cycle.
int applyExitPolicy(int run_result, int run_error)
{
    // mainloop_run only fails without a state or inside a run; neither can
    // happen here, but an error is the safe reading.
    const uint32_t flags = run_result < 0 ? MAINLOOP_EXIT_ERROR : static_cast<uint32_t>(run_result);

    if (flags & MAINLOOP_EXIT_POWEROFF) {
        logInfo("System will be powered of\n");
        storeLogFiles();
        sendPowerOffMsgToSystem(0);
        warnProgramFailed(run_error);
        return static_cast<int>(flags);
    }
    if (flags & MAINLOOP_EXIT_REBOOT) {
        logInfo("System will be rebooted\n");
        storeLogFiles();
        sendPowerOffMsgToSystem(1);
        warnProgramFailed(run_error);
        return static_cast<int>(flags);
    }
    if (flags & MAINLOOP_EXIT_UPDATE) {
        logInfo("System will be rebooted with update\n");
        rebootIntoUpdate();
        sendPowerOffMsgToSystem(1);
        warnProgramFailed(run_error);
        return static_cast<int>(flags);
    }
    if (flags & MAINLOOP_EXIT_ERROR) {
        logInfo("Application will be terminated with errors\n");
        sendSystemEvent(k_event_ended_with_errors);
        warnProgramFailed(run_error);
        return 1;
    }
    if (flags & MAINLOOP_EXIT_TERMINATE) {
        logInfo("Application will be terminated\n");
        logInfo("Program succeeded\n");
        return 0;
    }
    if (flags & MAINLOOP_EXIT_RESTART_FW) {
        logInfo("Lumivant firmware will be restarted\n");
        sendSystemEvent(k_event_firmware_restart);
        return k_next_cycle;
    }
    logInfo("Application will be terminated with errors\n");
    logInfo("Program succeeded\n");
    return 0;
}

// One firmware-link cycle: mainloop, link, run, tear-down, decision.
int runCycle()
{
    const int rc = mainloop_init();
    if (rc != 0) {
        const int error = rc < 0 ? -rc : rc;
        reportError("Failed to init mainloop: %d (%s).\n", error, strerror(error));
        return -1;
    }
    lumivant_priv* link = lumivant_init(0, k_firmware, k_channel);
    if (link == nullptr) {
        const int error = positiveErrno();
        reportError("Failed to initialize lumivant communication: %d (%s).\n", error, strerror(error));
        mainloop_destroy();
        return -1;
    }
    // The control socket is optional: without it the cycle runs on.
    ctrl_server* ctrl = ctrl_start(&link->videobuf);
    const int flags = mainloop_run();
    const int run_error = mainloop_exit_error();
    ctrl_destroy(ctrl);
    lumivant_destroy(link);
    mainloop_destroy();
    return applyExitPolicy(flags, run_error);
}

} // namespace

void printUsage(FILE* out, const char* program)
{
    fprintf(out, "Usage: %s --help\n", program);
    fprintf(out, "       %s [--frames <NUM>] [--bufs <NUM>]\n", program);
    fprintf(out, "where\n");
    fprintf(out, "    --help    print this help.\n");
    fprintf(out, "    --frames  set buffer size to <NUM> frames.\n");
    fprintf(out, "    --bufs    set buffer count to <NUM>.\n");
}

void catchSignal(int signal)
{
    mainloop_signal_store(signal);
}

void storeLogFiles()
{
    logInfo("Packlogs and rotate.\n");
    // A script that cannot start or that fails is reported alike; the
    // power action goes on either way.
    if (runCommand({k_packlogs}) != 0)
        reportError("Error while running packlogs script!\n");
    sync();
}

int sendPowerOffMsgToSystem(int mode)
{
    VqeSystemMsg message;
    message.set_appid(APPID_VIDEO);
    if (mode == 0)
        message.set_cmd(SYS_CMD_SHUTDOWN);
    else if (mode == 1)
        message.set_cmd(SYS_CMD_REBOOT);
    else
        return -1;
    try {
        // The send reports its own failure; a lost request must not read
        // as sent.
        return sendSystemMessage(message) == 0 ? 0 : -1;
    } catch (const nng::exception& e) {
        reportError("exception caught: %s: %s\n", e.who(), e.what());
    } catch (const std::exception& e) {
        reportError("exception caught: %s\n", e.what());
    }
    return -1;
}

void reportInternalError(const char* function, unsigned long line)
{
    // Runs wherever an error is reported; nothing may escape from here. A
    // failed publication reports to the hook again, which the library's
    // re-entry guard drops, so the failure is logged once and no more.
    try {
        VqeErrorEventMsg event;
        event.set_appid(APPID_VIDEO);
        event.set_event(ERROR_EVENT_LOG);
        event.set_errorid(0);
        if (function != nullptr)
            event.set_errorstr(std::string(function) + ":" + std::to_string(line));
        sendErrorEvent(event);
    } catch (...) {
    }
}

int recorder_main(int argc, char* argv[])
{
    logInfo("Program started\n");

    switch (parseOptions(argc, argv)) {
    case OptionsResult::Usage:
        return 0;
    case OptionsResult::Error:
        return 1;
    case OptionsResult::Run:
        break;
    }

    setup_storage_dirs();
    if (stdoutIsDevNull())
        openLogFile(rootedPath(k_log_file).c_str());
    setErrorHook(reportInternalError);

    if (!exists(k_ssd_a) || !exists(k_ssd_b)) {
        logWarn("SSD access failed\n");
        sendSystemEvent(k_event_ssd_missing);
        return -1;
    }

    installSignalHandlers();

    for (;;) {
        const int status = runCycle();
        if (status != k_next_cycle)
            return status;
    }
}
