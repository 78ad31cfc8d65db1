// Power, boot image and maintenance handlers.
#include "maintenance.h"

#include "lumivant_priv.h"
#include "mainloop.h"
#include "rpmsg.h"
#include "utilities.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/logger.h"
#include "wire/records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using vqe_common::logInfo;
using vqe_common::logTrace;
using vqe_common::rootedPath;
using vqe_common::runCommand;

namespace {

// Carries out maintenance requests: each handler reads its payload behind the message header, acts
// on files or runs commands, and sends back a status, in most cases as a bare header written over
// the request itself. Quick work is done and answered in the handler; the log switch, the log copy
// and the error table go through startWorker, and their work functions answer from the worker.
// Shutdown and the boot-image switch answer first, pause, and only then ask the mainloop to exit,
// so that order must stay. File paths go through rootedPath, and errno carries failures to
// get_error, which is why it is saved or cleared around other calls.
constexpr const char* kMounts = "/proc/mounts";
constexpr const char* kSdBootMark = "rootfs / rootfs";
constexpr const char* kBootBin = "/run/media/mmcblk0p1/boot.bin";
constexpr const char* kBoot0032Bin = "/run/media/mmcblk0p1/boot0032.bin";
constexpr const char* kBootBinTmp = "/run/media/mmcblk0p1/boot.bin_tmp";
constexpr const char* kAppImage = "/run/media/mmcblk0p1/appimage.txt";
constexpr const char* kBootSlots = "/run/media/mmcblk0p1/boot-slots.txt";
constexpr long long kSmallestBootImage = 0x100000;   // 1 MiB
constexpr const char* kWatchdogFlag = "/run/media/mmcblk0p2/wd_disable";
constexpr const char* kVoltwardCli = "/usr/bin/voltward-cli";
constexpr const char* kLogFlag = "/run/media/mmcblk0p2/log_enable";
constexpr const char* kStoredLogs = "/run/media/mmcblk0p2/logs";
constexpr const char* kSdCard = "/run/media/mmcblk1p1/";
constexpr const char* kCopyLogs = "/usr/bin/copylogs.sh";
constexpr const char* kPanelmonCli = "panelmon-cli";
constexpr const char* kErrorTableCommand = "panelmon-cli -g";
constexpr size_t kMountsLine = 1024;

constexpr int kStatusNotSupported = 95;

const char* const kEditions[] = {"kx", "brel"};
// Both tables are indexed by the requested image number, so their order must agree: image 1 is
// "brel" in kEditions, and the slot text at index 1 likewise puts brel in boot.bin.
const char* const kBootSlotTexts[] = {"boot.bin=kx\nboot0032.bin=brel\n", "boot.bin=brel\nboot0032.bin=kx\n"};

void sleepMs(unsigned ms)
{
    // 250 ms becomes 0 s and 250000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the remaining time back into ts, so the loop sleeps only the rest instead of starting again.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void answer(lumivant_priv* priv, uint8_t* message, int status)
{
    // The request buffer doubles as the reply, cut to its header, so a handler must have read what
    // it needs from the payload before answering.
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE);
}

void answer(rpmsg_work& work, int status)
{
    rpmsg_reply(*work.link, work.message, work.message, status, RPMSG_HEADER_SIZE);
}

// A command's result as a status: 0, or the errno of a command that could
// not start, or 22 for one that failed.
int commandStatus(const std::vector<std::string>& argv)
{
    // Cleared first, so that an errno left by earlier code is not reported as the reason this
    // command failed.
    errno = 0;
    if (runCommand(argv) == 0)
        return 0;
    return get_error();
}

bool exists(const char* path)
{
    // Any access failure counts as absent, not just a missing file.
    return access(rootedPath(path).c_str(), F_OK) == 0;
}

// A detached worker answers; when none can start the request is answered
// with 12 or 11 here.
void startWorker(lumivant_priv* priv, uint8_t* message, size_t length, rpmsg_work_fn work)
{
    const int status = rpmsg_start_worker(priv, message, length, work);
    if (status != 0) {
        reportError("Failed to start worker thread\n");
        answer(priv, message, status);
    }
}

// True means "refuse the switch" and covers two cases: the mount table shows an SD card boot, or
// it cannot be read at all. `status` is written only when the result is true; on false the
// caller's value stays.
bool bootedFromSdCard(int* status)
{
    FILE* mounts = fopen(rootedPath(kMounts).c_str(), "r");
    if (mounts == nullptr) {
        const int e = errno;
        reportError("Can not open file '%s' for reading: %s (%d)\n", kMounts, strerror(e), e);
        *status = kStatusNotSupported;
        return true;
    }
    char line[kMountsLine];
    bool sd = false;
    // `sd` is tested before the next read, so the scan stops at the first line holding the mark.
    while (!sd && fgets(line, sizeof line, mounts) != nullptr)
        sd = strstr(line, kSdBootMark) != nullptr;
    fclose(mounts);
    if (sd) {
        logInfo("Can not switch appimage when booting from SD card\n");
        // No call has failed here, so errno is cleared to make get_error give its general failure
        // value, 22, rather than a leftover.
        errno = 0;
        *status = get_error();
    }
    return sd;
}

// Writes `text` to a new file; false with errno when it cannot be opened.
bool writeText(const char* path, const char* text)
{
    FILE* file = fopen(rootedPath(path).c_str(), "w");
    if (file == nullptr)
        return false;
    fputs(text, file);
    fclose(file);
    return true;
}

void logPersistentWork(rpmsg_work& work)
{
    // Only the value 1 switches logging on; every other value switches it off and also removes the
    // stored logs.
    const bool on = work.message[RPMSG_HEADER_SIZE] == 1;
    if (on) {
        answer(work, commandStatus({"touch", rootedPath(kLogFlag)}));
        return;
    }
    // The flag goes before the logs. If it cannot be removed, the error is answered and the stored
    // logs are kept. A flag or log directory that is already absent counts as success, so
    // switching off twice answers 0.
    if (exists(kLogFlag)) {
        const int status = commandStatus({"rm", rootedPath(kLogFlag)});
        if (status != 0) {
            answer(work, status);
            return;
        }
    }
    answer(work, exists(kStoredLogs) ? commandStatus({"rm", "-rf", rootedPath(kStoredLogs)}) : 0);
}

void copyLogWork(rpmsg_work& work)
{
    if (access(rootedPath(kSdCard).c_str(), F_OK) != 0) {
        // reportError may change errno, so the value from access is kept and put back for
        // get_error.
        const int e = errno;
        reportError("sdcard not available: %s\n", kSdCard);
        errno = e;
        answer(work, get_error());
        return;
    }
    answer(work, commandStatus({kCopyLogs}));
}

void syserrWork(rpmsg_work& work)
{
    // The reply is built in a zeroed buffer of its own, because it carries text after the header.
    // The request's header is copied in first and the command output is read directly behind it.
    uint8_t reply[RPMSG_MAX_MESSAGE] = {};
    memcpy(reply, work.message, RPMSG_HEADER_SIZE);
    char* text = reinterpret_cast<char*>(reply + RPMSG_HEADER_SIZE);
    const int rc = read_command_output(kErrorTableCommand, text, wire::kMaxPayload);
    // The text sent is capped at kSyserrMaxText and its length leaves out the terminating NUL. It
    // is sent whatever the status is; a negative result is negated, so -5 goes out as 5.
    const size_t length = strnlen(text, wire::kSyserrMaxText);
    rpmsg_reply(*work.link, work.message, reply, rc < 0 ? -rc : rc, RPMSG_HEADER_SIZE + length);
}

} // namespace

void handle_shutdown(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    wire::u16_payload mode;
    mode.decode(wire::const_bytes{message + RPMSG_HEADER_SIZE, wire::u16_payload::kSize});
    // This check also protects the exit policy: mode 3 would otherwise reach mainloop_exit as the
    // bit for a firmware restart.
    if (mode.value > wire::SHUTDOWN_UPDATE) {
        reportError("Shutdown mode: %d is not valid\n", mode.value);
        answer(priv, message, EINVAL);
        return;
    }
    // The answer goes out before the exit is requested, and the pause gives it time to arrive. The
    // mainloop serves nothing else during those 250 ms.
    answer(priv, message, 0);
    sleepMs(MAINTENANCE_EXIT_PAUSE_MS);
    // Modes 0, 1, 2 are the bits of power off, reboot and update.
    mainloop_exit(mode.value);
}

void handle_appimage(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    wire::u16_payload image;
    image.decode(wire::const_bytes{message + RPMSG_HEADER_SIZE, wire::u16_payload::kSize});
    // The value later indexes kEditions and kBootSlotTexts, which have two entries each.
    if (image.value > 1) {
        reportError("Bootimage ID: %d is not valid\n", image.value);
        answer(priv, message, EINVAL);
        return;
    }
    int status = 0;
    if (bootedFromSdCard(&status)) {
        answer(priv, message, status);
        return;
    }

    struct stat st;
    // The other image is checked before any rename, so a refusal up to this point leaves the boot
    // files as they were.
    if (stat(rootedPath(kBoot0032Bin).c_str(), &st) != 0) {
        const int e = errno;
        reportError("boot0032.bin is missing, refusing to switch: %s\n", strerror(e));
        answer(priv, message, e);
        return;
    }
    // The limit is 1048576 bytes: a file one byte smaller is refused, one of exactly that size is
    // accepted.
    if (st.st_size < kSmallestBootImage) {
        reportError("boot0032.bin is implausibly small (%lld bytes), refusing to switch\n",
                    static_cast<long long>(st.st_size));
        answer(priv, message, EINVAL);
        return;
    }

    const std::string boot = rootedPath(kBootBin);
    const std::string other = rootedPath(kBoot0032Bin);
    const std::string tmp = rootedPath(kBootBinTmp);
    // The two images trade names in three renames through boot.bin_tmp. Without the temporary
    // name, renaming boot0032.bin to boot.bin would replace the current image and leave nothing to
    // switch back to.
    if (rename(boot.c_str(), tmp.c_str()) != 0) {
        const int e = errno;
        reportError("Failed to rename boot.bin to boot.bin_tmp: %s\n", strerror(e));
        answer(priv, message, e);
        return;
    }
    if (rename(other.c_str(), boot.c_str()) != 0) {
        const int e = errno;
        reportError("Failed to rename boot0032.bin to boot.bin: %s - rolling back\n", strerror(e));
        // Puts the old image back under boot.bin. The answer carries the error of the rename that
        // failed first, whether or not the rollback works.
        if (rename(tmp.c_str(), boot.c_str()) != 0) {
            const int r = errno;
            reportError("Rollback also failed: %s - boot.bin may now be MISSING, needs manual recovery\n",
                        strerror(r));
        }
        answer(priv, message, e);
        return;
    }
    // From here on boot.bin holds the new image: later failures do not undo
    // the switch.
    if (rename(tmp.c_str(), other.c_str()) != 0) {
        const int e = errno;
        reportError("Failed to rename boot.bin_tmp to boot0032.bin: %s - switch still succeeds, but switching "
                    "back later will fail until this is fixed\n",
                    strerror(e));
    }
    // Of the steps after the switch, only this one answers with an error and skips the reboot;
    // failures with the slot text or the boot state are logged and the reboot goes ahead.
    if (!writeText(kAppImage, kEditions[image.value])) {
        const int e = errno;
        reportError("Can not open file '%s' for writing: %s (%d)\n", kAppImage, strerror(e), e);
        answer(priv, message, e);
        return;
    }
    if (!writeText(kBootSlots, kBootSlotTexts[image.value])) {
        const int e = errno;
        reportError("Can not open file '%s' for writing: %s (%d)\n", kBootSlots, strerror(e), e);
    }
    if (runCommand({"tormelind-fw-setenv.sh", "bootstate", "firstboot"}) != 0)
        reportError("Failed to reset bootstate via fw_setenv\n");

    answer(priv, message, 0);
    sleepMs(MAINTENANCE_EXIT_PAUSE_MS);
    mainloop_exit(MAINLOOP_EXIT_BIT_REBOOT);
}

void handle_wdoff(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    const bool off = message[RPMSG_HEADER_SIZE] == 1;
    int status = 0;
    if (off) {
        // The flag file is created first, and the command runs only when that worked. The answer
        // therefore carries the status of the first step that failed.
        status = commandStatus({"touch", rootedPath(kWatchdogFlag)});
        if (status == 0)
            status = commandStatus({kVoltwardCli, "-w"});
    } else if (exists(kWatchdogFlag)) {
        // Switching the watchdog back on only removes the flag file.
        status = commandStatus({"rm", rootedPath(kWatchdogFlag)});
    }
    answer(priv, message, status);
}

void handle_log_persistant(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    startWorker(priv, message, length, logPersistentWork);
}

void handle_copy_log(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    startWorker(priv, message, length, copyLogWork);
}

void handle_display(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::display_record record;
    record.decode(wire::const_bytes{message + RPMSG_HEADER_SIZE, length - RPMSG_HEADER_SIZE});
    // The record gives the text with a length, so it is copied into a string to get the
    // terminating NUL that c_str provides.
    const std::string text(record.text, record.text_len);
    const int rc = display_status(record.page_id, text.c_str());
    // Results below -1 are negated error numbers, so -5 is answered as 5; -1 and positive results
    // take their status from get_error.
    int status = 0;
    if (rc < -1)
        status = -rc;
    else if (rc != 0)
        status = get_error();
    answer(priv, message, status);
}

void handle_logging(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    // The text may fill the payload without a NUL, so the search for its end is bounded by the
    // payload length.
    const std::string text(reinterpret_cast<const char*>(message + RPMSG_HEADER_SIZE),
                           strnlen(reinterpret_cast<const char*>(message + RPMSG_HEADER_SIZE),
                                   length - RPMSG_HEADER_SIZE));
    logInfo("R5: %s\n", text.c_str());
    answer(priv, message, 0);
}

void handle_syserr(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    startWorker(priv, message, length, syserrWork);
}

void handle_syserr_clear(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    // Unlike reading the table, clearing it runs in the handler itself, so the mainloop waits for
    // the command.
    answer(priv, message, commandStatus({kPanelmonCli, "-c"}));
}
