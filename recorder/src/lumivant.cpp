// Firmware loading and link bring-up: remoteproc, the rpmsg_chrdev binding
// of the "vbuf_ctrl" channel, the endpoint, and the registrations that live
// as long as the link.
#include "lumivant_priv.h"

#include "mainloop.h"
#include "rpmsg.h"
#include "utilities.h"
#include "videobuf.h"
#include "ws_bridge.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/device.h"
#include "vqe_common/logger.h"
#include "wire/rpmsg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <time.h>
#include <unistd.h>

using vqe_common::logErrno;
using vqe_common::logInfo;
using vqe_common::logTrace;
using vqe_common::logWarn;
using vqe_common::rootedPath;

namespace {

// The kernel's rpmsg_char ABI.
constexpr unsigned long RPMSG_CREATE_EPT_IOCTL = 0x4028b501;
constexpr unsigned long RPMSG_DESTROY_EPT_IOCTL = 0xb502;
// Argument of the create request, passed to the kernel as it stands, so field order and widths
// must not change.
struct rpmsg_endpoint_info {
    char name[32];
    uint32_t src;
    uint32_t dst;
};
// The request number carries the argument size in bits 16 to 29: in 0x4028b501 that is 0x28, or
// 40, the 32 name bytes plus two 4-byte addresses.
static_assert(sizeof(rpmsg_endpoint_info) == 40, "RPMSG_CREATE_EPT_IOCTL argument");

constexpr const char* kRprocFormat = "/sys/class/remoteproc/remoteproc%u";
constexpr const char* kRpmsgBus = "/sys/bus/rpmsg";
constexpr const char* kChrdevDriver = "rpmsg_chrdev";
// create_endpoint tries rpmsg0 to rpmsg127 and also uses this value, one past the last index, to
// mean that nothing was found.
constexpr unsigned long kMaxEndpointDevices = 128;
// How long the program's end waits for workers still answering.
constexpr unsigned kWorkerWaitAtExitMs = 3000;

// Replaced as a whole by lumivant_set_timing and then adjusted in place by the first
// lumivant_init. lumivant_reset_process_state does not put the defaults back.
lumivant_timing g_timing;
// Raised before use, so the first endpoint is numbered 1. A failed attempt uses up its number too,
// which keeps the names of one process distinct.
unsigned g_endpoint_counter = 0;
bool g_first_call_done = false;
// The error number of the bring-up step that failed, 0 when it had none:
// error lines on the way out may leave any errno behind.
int g_step_error = 0;

// Keeps the first non-zero error of a bring-up and drops later ones. It returns -1 so that a
// failing step can record its error and leave in one statement.
int step_failed(int error)
{
    if (g_step_error == 0)
        g_step_error = error;
    return -1;
}

// Under a simulated root a test may change the link's waits: on a loaded
// machine the ping watchdog's stop signal can come later than the real
// period, and the remoteproc state poll and settle wait of a second each make
// every start and stop seconds long. A real camera has no root.
void applyRootedSettings()
{
    g_timing.watchdog_ms = static_cast<int>(rooted_setting_ms("DKX_PING_WATCHDOG_MS", g_timing.watchdog_ms, 3600000));
    // The whole wait for a state change stays as it was unless set: a loaded
    // machine may start the simulated firmware more slowly than a camera
    // starts the real one.
    const long all_ms = static_cast<long>(g_timing.state_tries * g_timing.state_poll_ms);
    // With the default timing the present wait is 11 tries of 1000 ms, so 11000 ms.
    const long wait_ms = rooted_setting_ms("DKX_RPROC_WAIT_MS", all_ms, 3600000);
    const long poll_ms = rooted_setting_ms("DKX_RPROC_POLL_MS", g_timing.state_poll_ms, g_timing.state_poll_ms);
    if (poll_ms != static_cast<long>(g_timing.state_poll_ms)) {
        g_timing.state_poll_ms = static_cast<unsigned>(poll_ms);
        // The settle wait can only shrink here: with a poll of 50 ms a settle of 1000 ms becomes
        // 50 ms, while one of 20 ms stays.
        g_timing.settle_ms = std::min(g_timing.settle_ms, g_timing.state_poll_ms);
    }
    // Rounds up so that the tries cover the whole wait: 11000 ms at 300 ms gives 11299 / 300 = 37
    // tries, or 11100 ms. A poll of 0 would divide by zero, so the number of tries then stays as
    // it was.
    if (poll_ms > 0)
        g_timing.state_tries = static_cast<unsigned>((wait_ms + poll_ms - 1) / poll_ms);
}

void sleepMs(unsigned ms)
{
    // Split because nanosleep refuses a nanosecond part of a full second or more: 1500 ms becomes
    // 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in ts, so the next turn sleeps only the rest
    // and signals do not stretch the wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Sysfs attributes: opened with O_TRUNC as a shell redirection does, so a
// plain file holds exactly what was written. The count or -1 with errno.
int file_write(const char* path, const char* text)
{
    logTrace("Enter %s()\n", __func__);
    // Without O_CREAT a missing attribute is an error here instead of a new plain file.
    int fd = open(rootedPath(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        reportError("Failed to write to file %s: %s (%d)\n", path, strerror(e), e);
        errno = e;
        return -1;
    }
    ssize_t n = safe_write(fd, text, strlen(text));
    // close() may change errno, and the callers build their message and the recorded step error
    // from it, so the value left by the write is put back afterwards.
    int e = errno;
    close(fd);
    errno = e;
    return static_cast<int>(n);
}

// Up to 128 bytes, not terminated. The count or -1 with errno.
int file_read(const char* path, char buffer[LUMIVANT_NAME_SIZE])
{
    logTrace("Enter %s()\n", __func__);
    int fd = open(rootedPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        reportError("Failed to read from file %s: %s (%d)\n", path, strerror(e), e);
        errno = e;
        return -1;
    }
    // Since no terminator is added, the buffer is only meaningful together with the returned
    // count; begins() takes both.
    ssize_t n = safe_read(fd, buffer, LUMIVANT_NAME_SIZE);
    int e = errno;
    close(fd);
    errno = e;
    return static_cast<int>(n);
}

// Tests a file_read result against a word. The length check comes first so that bytes the read did
// not fill are never compared: "offline" needs at least 7 bytes, "offline" with its newline
// matches, and a count of 0 or -1 gives false.
bool begins(const char* text, int length, const char* word)
{
    size_t n = strlen(word);
    return length >= 0 && static_cast<size_t>(length) >= n && strncmp(text, word, n) == 0;
}

// Self-test leftovers of an earlier run would show stale results.
void removeSelftestFiles()
{
    // Without the display daemon there is no display directory and no page
    // to remove; opening it would report an error.
    int dir = access(rootedPath("/tmp/display").c_str(), F_OK) == 0 ? display_dir_open() : -1;
    if (dir >= 0) {
        display_page_write(dir, "selftest_start", "selftest_start.tmp", "");
        display_page_write(dir, "selftest_done", "selftest_done.tmp", "");
        display_page_write(dir, "ssdtest_start", "ssdtest_start.tmp", "");
        close(dir);
    }
    // The results are ignored because a missing file is already the wanted state.
    unlink(rootedPath("/tmp/system_test.txt").c_str());
    unlink(rootedPath("/tmp/system_test.xml").c_str());
}

// atexit takes a function without arguments, so this wrapper supplies the time limit.
void waitWorkersAtExit()
{
    rpmsg_wait_workers(kWorkerWaitAtExitMs);
}

// Takes the endpoint down in the reverse order of create_endpoint: the close message while the
// descriptor is still open, then the kernel's endpoint, then both descriptors. The result reflects
// the ioctl alone; failed closes are reported but do not change it.
int destroy_endpoint(lumivant_priv* priv)
{
    logTrace("Enter %s()\n", __func__);
    rpmsg_link& link = *priv->link;
    uint8_t close_message[wire::kHeaderSize];
    wire::rpmsg_header::request(wire::RPMSG_LINK_CLOSE).encode(wire::mut_bytes{close_message, sizeof close_message});
    rpmsg_send(priv, close_message, sizeof close_message);

    int result = 0;
    if (vqe_common::devIoctl(link.msg_fd, RPMSG_DESTROY_EPT_IOCTL, nullptr) != 0) {
        int e = errno;
        reportError("Failed to destroy RPMsg endpoint for LumiVant channel: %s (%d).\n", strerror(e), e);
        result = -1;
    }
    // Closed whatever the ioctl said: a descriptor kept here would leak with
    // the context.
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.closed = true;
        if (link.msg_fd >= 0) {
            if (vqe_common::devClose(link.msg_fd) != 0) {
                int e = errno;
                reportError("Failed to close priv->msg_fd: %s (%d).\n", strerror(e), e);
            }
            // Reset even when the close reported an error, because the kernel may hand the same
            // number to another file and later checks for msg_fd >= 0 must not take it for the
            // endpoint.
            link.msg_fd = -1;
        }
    }
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        if (priv->ctl_fd >= 0) {
            if (vqe_common::devClose(priv->ctl_fd) != 0) {
                int e = errno;
                reportError("Failed to close priv->ctl_fd: %s (%d).\n", strerror(e), e);
            }
            priv->ctl_fd = -1;
        }
    }
    return result;
}

} // namespace

// Copies the whole struct without a lock. Values set before the first lumivant_init can still be
// changed there by the settings of a simulated root.
void lumivant_set_timing(const lumivant_timing& timing)
{
    g_timing = timing;
}

// Refers to the live global, so a caller that keeps the reference sees later changes.
const lumivant_timing& lumivant_get_timing()
{
    return g_timing;
}

// The next lumivant_init counts as the first again and repeats the rooted settings and the
// self-test clean-up. The exit handler is not registered twice, because its own flag is not reset
// here.
void lumivant_reset_process_state()
{
    g_endpoint_counter = 0;
    g_first_call_done = false;
    rpmsg_reset_missed_pings();
}

// Searches through the simulated root if there is one. When the directory cannot be opened or
// holds no match, out keeps its old content, so callers must check the result before using it.
int finddir(const char* path, const char* prefix, char out[LUMIVANT_NAME_SIZE])
{
    logTrace("Enter %s()\n", __func__);
    DIR* dir = opendir(rootedPath(path).c_str());
    if (dir == nullptr) {
        int e = errno;
        reportError("Failed to open directory %s: %s (%d).\n", path, strerror(e), e);
        return step_failed(e);
    }
    size_t n = strlen(prefix);
    int result = -1;
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix, n) == 0) {
            // Leaves room for the terminator: a name longer than 127 characters is cut to 127.
            size_t length = strnlen(entry->d_name, LUMIVANT_NAME_SIZE - 1);
            memcpy(out, entry->d_name, length);
            out[length] = '\0';
            result = 0;
            break;
        }
    }
    closedir(dir);
    return result;
}

// Writes "stop" and then polls the state attribute until it reads "offline". start_remote uses it
// to clear a processor left running, lumivant_destroy to end a cycle. By default it gives up after
// 11 reads a second apart.
int stop_remote(lumivant_priv* priv)
{
    logTrace("Enter %s()\n", __func__);
    if (priv == nullptr) {
        logErrno(__func__, __LINE__, -EINVAL, "called with invalid arguments\n");
        return -1;
    }
    char state_path[LUMIVANT_PATH_SIZE + 16];
    snprintf(state_path, sizeof state_path, "%s/state", priv->rproc_path);
    if (file_write(state_path, "stop") < 0) {
        int e = errno;
        reportError("Failed to stop LumiVant firmware: %s (%d).\n", strerror(e), e);
        return step_failed(e);
    }
    for (unsigned i = 0; i < g_timing.state_tries; ++i) {
        // The wait comes before the read, so even an immediate stop costs one poll period.
        sleepMs(g_timing.state_poll_ms);
        char state[LUMIVANT_NAME_SIZE];
        int n = file_read(state_path, state);
        if (n < 0)
            return step_failed(errno);
        if (begins(state, n, "offline")) {
            logInfo("Remote processor stopped\n");
            return 0;
        }
    }
    logErrno(__func__, __LINE__, -ETIME, "Failed to stop remote processor\n");
    return step_failed(ETIME);
}

// Brings the processor to "offline", names the firmware, starts it and polls for "running". An
// attribute that cannot be read or written ends the bring-up, but running out of tries does not: 0
// then only means that the start was requested.
int start_remote(lumivant_priv* priv)
{
    logTrace("Enter %s()\n", __func__);
    logInfo("Loading LumiVant firmware...\n");
    char path[LUMIVANT_PATH_SIZE + LUMIVANT_NAME_SIZE];
    snprintf(path, sizeof path, "/lib/firmware/%s", priv->firmware);
    if (access(rootedPath(path).c_str(), F_OK) != 0) {
        int e = errno;
        reportError("Firmware file %s not accessible: %s (%d).\n", path, strerror(e), e);
        return step_failed(e);
    }

    char state_path[LUMIVANT_PATH_SIZE + 16];
    snprintf(state_path, sizeof state_path, "%s/state", priv->rproc_path);
    // A processor left running (a recorder killed before its tear-down)
    // refuses a new firmware and a second "start": stop it first.
    char state[LUMIVANT_NAME_SIZE];
    int n = file_read(state_path, state);
    if (n < 0)
        return step_failed(errno);
    // Every state that does not begin with "offline" takes this way, "crashed" as well as
    // "running".
    if (!begins(state, n, "offline")) {
        logWarn("Remote processor is not offline, stopping it first\n");
        if (stop_remote(priv) != 0)
            return -1;
    }

    snprintf(path, sizeof path, "%s/firmware", priv->rproc_path);
    // The name has to be in place before "start" is written, since remoteproc loads the file named
    // here when it starts.
    if (file_write(path, priv->firmware) < 0) {
        int e = errno;
        reportError("Failed to load LumiVant firmware: %s (%d).\n", strerror(e), e);
        return step_failed(e);
    }
    if (file_write(state_path, "start") < 0) {
        int e = errno;
        reportError("Failed to start LumiVant firmware: %s (%d).\n", strerror(e), e);
        return step_failed(e);
    }
    bool running = false;
    for (unsigned i = 0; i < g_timing.state_tries && !running; ++i) {
        sleepMs(g_timing.state_poll_ms);
        n = file_read(state_path, state);
        if (n < 0)
            return step_failed(errno);
        if (begins(state, n, "running")) {
            logInfo("Remote processor started\n");
            running = true;
        }
    }
    // The channel search that follows fails when it really did not start.
    if (!running)
        logErrno(__func__, __LINE__, -ETIME, "Failed to start remote processor\n");

    // A failure is only reported, because the driver may be there already. If it is not, the bind
    // in get_channel fails and ends the bring-up.
    if (vqe_common::runShellCommand("modprobe rpmsg_char") != 0)
        reportError("system call failed: modprobe\n");
    sleepMs(g_timing.settle_ms);
    return 0;
}

// Finds the virtio device below the remoteproc instance, then the channel below that, and hands
// the channel to rpmsg_chrdev. The two names stay in the context because create_endpoint builds
// its path from them, so it must run after this.
int get_channel(lumivant_priv* priv, const char* channel)
{
    logTrace("Enter %s()\n", __func__);
    if (finddir(priv->rproc_path, "virtio", priv->virtio_name) != 0) {
        reportError("Failed to find LumaVant virtio instance.\n");
        return -1;
    }
    char prefix[LUMIVANT_NAME_SIZE];
    // snprintf returns the length the full text would have had, so 128 or more means it was cut.
    // Searching by prefix is needed because the kernel appends addresses to the device name, as in
    // "virtio0.vbuf_ctrl.-1.1024".
    if (snprintf(prefix, sizeof prefix, "%s.%s", priv->virtio_name, channel) >= static_cast<int>(sizeof prefix))
        logWarn("Channel prefix %s cut to %zu characters\n", prefix, sizeof prefix - 1);
    char path[LUMIVANT_PATH_SIZE + 3 * LUMIVANT_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", priv->rproc_path, priv->virtio_name);
    if (finddir(path, prefix, priv->channel_dir) != 0) {
        reportError("Failed to find LumiVant RPMsg channel.\n");
        return -1;
    }
    snprintf(path, sizeof path, "%s/%s/%s/driver_override", priv->rproc_path, priv->virtio_name,
             priv->channel_dir);
    // Must precede the bind: the override is what makes the bus accept this driver for a channel
    // whose own name does not match it.
    if (file_write(path, kChrdevDriver) < 0) {
        int e = errno;
        reportError("Failed to override the RPMsg driver name: %s (%d).\n", strerror(e), e);
        return step_failed(e);
    }
    snprintf(path, sizeof path, "%s/drivers/%s/bind", kRpmsgBus, kChrdevDriver);
    if (file_write(path, priv->channel_dir) < 0) {
        int e = errno;
        reportError("Failed to bind RPMsg driver to LumiVant virtio instance.\n");
        return step_failed(e);
    }
    return 0;
}

// Asks the control device for a new endpoint, finds the rpmsg device that appeared for it by its
// name, and opens that. On failure, descriptors opened so far stay in the context, and
// lumivant_destroy closes them.
int create_endpoint(lumivant_priv* priv, const char* channel)
{
    logTrace("Enter %s()\n", __func__);
    char ctrl_name[LUMIVANT_NAME_SIZE];
    char path[LUMIVANT_PATH_SIZE + 3 * LUMIVANT_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s/%s/rpmsg", priv->rproc_path, priv->virtio_name, priv->channel_dir);
    if (finddir(path, "rpmsg_ctrl", ctrl_name) != 0) {
        reportError("Failed to find RPMsg control device for LumiVant channel.\n");
        return -1;
    }
    snprintf(path, sizeof path, "/dev/%s", ctrl_name);
    priv->ctl_fd = vqe_common::devOpen(rootedPath(path).c_str(), O_RDWR | O_CLOEXEC);
    if (priv->ctl_fd < 0) {
        int e = errno;
        reportError("Failed to open RPMsg control device for LumiVant channel: %s (%d).\n", strerror(e), e);
        return step_failed(e);
    }

    rpmsg_endpoint_info info{};
    // The kernel takes at most 31 characters of the name.
    std::string name = std::string(channel) + "_ep" + std::to_string(++g_endpoint_counter);
    // std::string::copy adds no terminator; the name ends properly because info was zeroed and the
    // last of its 32 bytes is never written.
    name.copy(info.name, sizeof info.name - 1);
    info.src = 0;
    info.dst = 0xFFFFFFFF;
    if (vqe_common::devIoctl(priv->ctl_fd, RPMSG_CREATE_EPT_IOCTL, &info) != 0) {
        int e = errno;
        reportError("Failed to create RPMsg endpoint for LumiVant channel: %s (%d).\n", strerror(e), e);
        return step_failed(e);
    }

    // The endpoint device whose name file holds exactly our name: a name
    // that merely begins with it ("vbuf_ctrl_ep1" in "vbuf_ctrl_ep12") is
    // another endpoint.
    size_t name_length = strlen(info.name);
    unsigned long found = kMaxEndpointDevices;
    for (unsigned long n = 0; n < kMaxEndpointDevices && found == kMaxEndpointDevices; ++n) {
        snprintf(path, sizeof path, "/sys/class/rpmsg/%s/rpmsg%lu/name", ctrl_name, n);
        std::string real = rootedPath(path);
        // Device numbers may have gaps, so a missing entry does not end the search.
        if (access(real.c_str(), F_OK) != 0)
            continue;
        int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            reportError("Failed to open file %s for reading: %s (%d).\n", path, strerror(e), e);
            return step_failed(e);
        }
        char text[LUMIVANT_NAME_SIZE];
        ssize_t got;
        do {
            got = read(fd, text, sizeof text);
        } while (got < 0 && (errno == EINTR || errno == EAGAIN));
        close(fd);
        if (got <= 0) {
            reportError("Unable to find RPMsg endpoint device for %s:%s.\n", ctrl_name, info.name);
            return -1;
        }
        size_t length = static_cast<size_t>(got);
        // For "vbuf_ctrl_ep1", 13 characters long, the byte at index 13 decides: a newline is a
        // match, the '2' of "vbuf_ctrl_ep12" is not. That byte is looked at only when more than 13
        // were read.
        if (length >= name_length && strncmp(text, info.name, name_length) == 0 &&
            (length == name_length || text[name_length] == '\n' || text[name_length] == '\0'))
            found = n;
    }
    if (found == kMaxEndpointDevices) {
        reportError("Unable to find RPMsg endpoint device for %s:%s.\n", ctrl_name, info.name);
        return -1;
    }

    snprintf(path, sizeof path, "/dev/rpmsg%lu", found);
    rpmsg_link& link = *priv->link;
    int open_errno = 0;
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        // Opened under the mutex because that orders every use of the descriptor. With O_NONBLOCK
        // a read that finds no message returns at once instead of holding up the mainloop.
        link.msg_fd = vqe_common::devOpen(rootedPath(path).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // Copied before the lock is released, so nothing in between can change the errno that
        // belongs to the open.
        open_errno = errno;
    }
    if (link.msg_fd < 0) {
        reportError("Failed to open RPMsg endpoint device %s: %s (%d).\n", path, strerror(open_errno), open_errno);
        return step_failed(open_errno);
    }

    uint8_t open_message[wire::kHeaderSize];
    wire::rpmsg_header::request(wire::RPMSG_LINK_OPEN).encode(wire::mut_bytes{open_message, sizeof open_message});
    // Travels over the endpoint itself, so it can only follow the open. Its result is not checked.
    rpmsg_send(priv, open_message, sizeof open_message);
    return 0;
}

// Runs the bring-up steps in order and stops at the first that fails. The caller owns the returned
// context and frees it with lumivant_destroy; after a failure everything built so far has already
// been torn down. The mainloop must exist, since the link registers two descriptors and a timer
// with it.
lumivant_priv* lumivant_init(unsigned rproc_index, const char* firmware, const char* channel)
{
    logTrace("Enter %s()\n", __func__);
    lumivant_priv* priv = new (std::nothrow) lumivant_priv();
    if (priv == nullptr) {
        logErrno(__func__, __LINE__, -ENOMEM, "Failed to allocate memory for RPMsg handler.\n");
        errno = ENOMEM;
        return nullptr;
    }
    if (!g_first_call_done) {
        g_first_call_done = true;
        // Has to come before start_remote, which already uses the poll, try and settle values.
        applyRootedSettings();
        removeSelftestFiles();
        static bool exit_wait_registered = false;
        if (!exit_wait_registered) {
            exit_wait_registered = true;
            atexit(waitWorkersAtExit);
        }
    }
    try {
        priv->link = std::make_shared<rpmsg_link>();
    } catch (const std::bad_alloc&) {
        reportError("%s(): mtx_init() failed\n", __func__);
        // Plain delete, because lumivant_destroy reads through priv->link, which is still null
        // here.
        delete priv;
        errno = ENOMEM;
        return nullptr;
    }
    // The new context is all zeros, and 0 is a valid descriptor. The tear-down recognises what was
    // never opened by -1, so these fields are set before any step can fail.
    priv->ctl_fd = -1;
    priv->rproc_index = rproc_index;
    priv->rpmsg_timer = RPMSG_TIMER_NONE;
    priv->config_fd = -1;
    priv->ws_fd = -1;
    snprintf(priv->rproc_path, sizeof priv->rproc_path, kRprocFormat, rproc_index);
    snprintf(priv->firmware, sizeof priv->firmware, "%s", firmware);

    // Cleared for each cycle, or an error from an earlier bring-up would be taken for this one's
    // first.
    g_step_error = 0;
    if (start_remote(priv) == 0 && get_channel(priv, channel) == 0 && create_endpoint(priv, channel) == 0 &&
        poll_add(priv->link->msg_fd, MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv) == 0) {
        // The watchdog starts only after the endpoint's handler is registered, so its period does
        // not run during the slow firmware start.
        priv->rpmsg_timer = timer_add(g_timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv);
        priv->ws_fd = ws_init();
        if (priv->ws_fd < 0)
            step_failed(errno);
        else if (poll_add(priv->ws_fd, MAINLOOP_DIR_IN, "ws2rproc", ws2rproc_handler, priv) == 0)
            return priv;
    }
    // The tear-down may fail steps of its own; the answer is the first.
    const int failure = g_step_error;
    // Works on a half-built context, as the fields show which parts exist. It can change errno, so
    // the saved error is put back after it.
    lumivant_destroy(priv);
    errno = failure;
    return nullptr;
}

// Removes the mainloop registrations first, since their callbacks hold this context as a plain
// pointer, then closes the endpoint, stops the processor and frees the context.
void lumivant_destroy(lumivant_priv* priv)
{
    if (priv == nullptr)
        return;
    logTrace("Enter %s()\n", __func__);
    if (priv->videobuf != nullptr) {
        videobuf_destroy(priv->videobuf);
        priv->videobuf = nullptr;
    }
    if (priv->rpmsg_timer != RPMSG_TIMER_NONE) {
        timer_del(priv->rpmsg_timer);
        priv->rpmsg_timer = RPMSG_TIMER_NONE;
    }
    // The mainloop finds a watcher by its descriptor number, so this must happen before
    // destroy_endpoint closes the descriptor and sets it to -1.
    if (priv->link->msg_fd >= 0)
        poll_del(priv->link->msg_fd);
    if (priv->ws_fd >= 0)
        poll_del(priv->ws_fd);

    destroy_endpoint(priv);
    // A write in progress on another thread ends before the context goes.
    {
        std::lock_guard<std::mutex> lock(priv->link->mutex);
    }
    // An unfinished settings file stays on disk as its ".tmp".
    if (priv->config_fd >= 0) {
        close(priv->config_fd);
        priv->config_fd = -1;
    }
    // The path is filled in before the first bring-up step, so a failed start also ends with a
    // stop. The result is not used: the context goes either way.
    if (priv->rproc_path[0] != '\0')
        stop_remote(priv);
    // Drops only this context's share of the link. A worker that still holds one keeps the record
    // alive and finds it marked closed.
    delete priv;
}
