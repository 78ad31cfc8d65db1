#include "voltward_updater.h"

#include "intel_hex.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/logger.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace updater {
namespace {

using namespace vqe_common;

constexpr char kOk[] = "OK\r\n";
constexpr int kLockTries = 31;
constexpr int kLockPauseMs = 100;
constexpr int kReadTries = 11;
constexpr int kReadPauseMs = 100;

void printUsage()
{
    logInfo("Welcome to the updater for the power microcontroller.\n");
    logInfo("Only one option per call allowed:\n");
    logInfo("verbose  -v  Set log level to verbose.\n");
    logInfo("flash    -f  Update power controller with specified file. e.g. /tmp/firmware\n");
    logInfo("info     -i  Get and print the version of the power controller\n");
    logInfo("clear    -c  Clear the error log of the power controller\n");
    logInfo("reboot   -r  Reboot the system \n");
    logInfo("shutdown -s  Shutdown the system \n");
}

// While avrdude writes the flash the tool must live to report how it ended.
class IgnoreStopSignals {
public:
    IgnoreStopSignals()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &ignore, &saved_[i]);
    }
    ~IgnoreStopSignals()
    {
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &saved_[i], nullptr);
    }
    IgnoreStopSignals(const IgnoreStopSignals&) = delete;
    IgnoreStopSignals& operator=(const IgnoreStopSignals&) = delete;

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[3];
};

int runAvrdude(const std::string& port, const std::string& firmware)
{
    const std::vector<std::string> argv{"avrdude", "-p", "attiny1634", "-c", "arduino", "-P", port,
                                        "-b", "38400", "-U", "flash:w:" + firmware};
    std::string joined;
    for (const std::string& arg : argv)
        joined += (joined.empty() ? "" : " ") + arg;
    logDebug("Starting avr-dude command: %s\n", joined.c_str());

    int status;
    {
        IgnoreStopSignals guard;
        status = runCommand(argv);
    }
    const int error = errno;
    char reason[96];
    if (status == -1)
        snprintf(reason, sizeof reason, "avrdude could not be started: %s", strerror(error));
    else if (WIFSIGNALED(status))
        snprintf(reason, sizeof reason, "avrdude was killed by signal %d", WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        snprintf(reason, sizeof reason, "avrdude ended with status %d", WEXITSTATUS(status));
    else
        return 0;
    logError("Error while running avr-dude command (%s). The power microcontroller waits in its boot loader "
             "and its firmware may be incomplete: run the update again.\n",
             reason);
    return 1;
}

// One text command and its OK; the answer goes to `answer`.
int exchange(UpdaterContext& context, const char* command, std::string* answer = nullptr)
{
    if (sendCommand(context.fd, command, context.write_mutex) != 0)
        return 1;
    bool confirmed = false;
    const std::string text = receiveResponse(context, &confirmed);
    if (!confirmed) {
        std::string word(command);
        word.pop_back();
        logError("No answer from the power microcontroller to \"%s\".\n", word.c_str());
        return 1;
    }
    if (answer != nullptr)
        *answer = text;
    return 0;
}

int flash(UpdaterContext& context)
{
    logDebug("Flash bootloader firmware\n");
    std::string problem;
    const bool readable = access(context.firmware_path.c_str(), R_OK) == 0;
    if (!readable || !checkFirmwareImage(context.firmware_path, problem)) {
        if (!readable)
            logError("Error: The firmware file %s does not exists. Aborting!\n", context.firmware_path.c_str());
        else
            logError("Error: The firmware file %s is not a usable image: %s. Aborting!\n",
                     context.firmware_path.c_str(), problem.c_str());
        removeUartLock(context.fd);
        close(context.fd);
        return -1;
    }
    const int sent = sendCommand(context.fd, "update\r", context.write_mutex);
    bool confirmed = false;
    if (sent == 0)
        receiveResponse(context, &confirmed);
    // A chip already in its boot loader answers no text; avrdude is how it is recovered.
    if (!confirmed)
        logWarn("The power microcontroller did not confirm the update command, trying avrdude anyway.\n");
    removeUartLock(context.fd);
    close(context.fd);
    context.fd = -1;
    return runAvrdude(context.port, context.firmware_path);
}

int run(UpdaterContext& context, int argc, char** argv)
{
    if (argc < 2 || parseArgs(context, argc, argv) != 0) {
        printUsage();
        return -1;
    }
    setLogLevel(context.log_level);

    if (!(context.info || context.clear || context.flash || context.reboot || context.shutdown))
        return 0;

    logDebug("Opening UART port %s\n", context.port.c_str());
    context.fd = open(context.port.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (context.fd < 0) {
        logError("Error opening UART %s: %s\n", context.port.c_str(), strerror(errno));
        return -1;
    }
    if (setUartAttributes(context.fd, B38400) != 0) {
        logError("Error setting UART attributes.\n");
        close(context.fd);
        return -1;
    }

    int status = 0;
    if (context.info) {
        logDebug("Get version from bootloader\n");
        std::string answer;
        status = exchange(context, "version\r", &answer);
        if (status == 0) {
            fwrite(answer.data(), 1, answer.size(), stdout);
            fputc('\n', stdout);
            fflush(stdout);
        }
    } else if (context.clear) {
        logDebug("Clear bootloader error eeprom\n");
        status = exchange(context, "clearlog\r");
    } else if (context.flash) {
        return flash(context);
    } else if (context.reboot) {
        logDebug("Reboot system\n");
        status = exchange(context, "reboot\r");
    } else {
        logDebug("Shutdown system\n");
        status = exchange(context, "shutdown\r");
    }
    close(context.fd);
    context.fd = -1;
    return status;
}

} // namespace

int parseArgs(UpdaterContext& context, int argc, char** argv)
{
    static const option long_options[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"info", no_argument, nullptr, 'i'},
        {"flash", required_argument, nullptr, 'f'},
        {"clear", no_argument, nullptr, 'c'},
        {"reboot", no_argument, nullptr, 'r'},
        {"shutdown", no_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0; // a full reset, so the tool can run more than once in a process
    int c;
    while ((c = getopt_long(argc, argv, ":hvicrsf:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'v': context.log_level = LOG_LEVEL_DBG; break;
        case 'i': context.info = true; break;
        case 'f':
            context.flash = true;
            context.firmware_path = optarg;
            break;
        case 'c': context.clear = true; break;
        case 'r': context.reboot = true; break;
        case 's': context.shutdown = true; break;
        case 'h':
        case ':':
        case '?': return -1;
        default: logWarn("unhandled option (%d)\n", c); break;
        }
    }
    return 0;
}

int setUartAttributes(int fd, speed_t speed)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        logError("Error from tcgetattr: %s\n", strerror(errno));
        return -1;
    }
    cfsetospeed(&tio, speed);
    cfsetispeed(&tio, speed);
    cfmakeraw(&tio);
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        logError("Error from tcsetattr: %s\n", strerror(errno));
        return -1;
    }
    logDebug("Set lock for uart\n");
    if (ioctl(fd, TIOCEXCL) != 0) {
        logError("Error unable to lock the device: %s\n", strerror(errno));
        return -1;
    }
    for (int round = 0; round < kLockTries; ++round) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            logDebug("Taking the lock took %d rounds\n", round);
            return 0;
        }
        const int error = errno;
        if (error != EWOULDBLOCK || round == kLockTries - 1) {
            logError("Error set device lock: %d (%s)\n", error, strerror(error));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockPauseMs));
    }
    return -1;
}

void removeUartLock(int fd)
{
    const bool unlocked = flock(fd, LOCK_UN) == 0;
    const bool shared = ioctl(fd, TIOCNXCL) == 0;
    logDebug("Remove lock for uart %s\n", unlocked && shared ? "done" : "failed");
}

int sendCommand(int fd, const std::string& command, std::mutex& mutex)
{
    std::lock_guard<std::mutex> lock(mutex);
    const ssize_t written = write(fd, command.data(), command.size());
    if (written < static_cast<ssize_t>(command.size())) {
        logError("Can not send command, error: %s\n", written < 0 ? strerror(errno) : "short write");
        return -1;
    }
    tcdrain(fd);
    return 0;
}

bool stripOkReply(std::string& text)
{
    const size_t at = text.find(kOk);
    if (at == std::string::npos)
        return false;
    text.erase(at, sizeof kOk - 1);
    return true;
}

std::string receiveResponse(UpdaterContext& context, bool* confirmed)
{
    std::string collected;
    if (confirmed != nullptr)
        *confirmed = false;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        char buffer[255];
        const ssize_t n = read(context.fd, buffer, sizeof buffer);
        if (n < 0) {
            logError("Error while reading from UART: %s\n", strerror(errno));
            continue;
        }
        if (n == 0)
            continue; // half a second without data
        collected.append(buffer, static_cast<size_t>(n));
        if (stripOkReply(collected)) {
            if (confirmed != nullptr)
                *confirmed = true;
            return collected;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadPauseMs));
    }
    return {};
}

int updaterMain(int argc, char** argv)
{
    UpdaterContext context;
    context.port = rootedPath(context.port);
    return run(context, argc, argv);
}

} // namespace updater
