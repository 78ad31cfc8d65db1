// Settings file store: the Linux end of the firmware's file reader and
// writer. The store never looks inside a file; the firmware checks its own
// records and falls back to defaults.
#include "config_store.h"

#include "lumivant_priv.h"
#include "rpmsg.h"
#include "utilities.h"

#include "vqe_common/logger.h"
#include "wire/records.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vqe_common::logDebug;
using vqe_common::logErrno;
using vqe_common::logTrace;
using vqe_common::logWarn;

namespace {

constexpr size_t kChunk = wire::kMaxPayload;   // 488 bytes per load
constexpr const char* kTmpSuffix = ".tmp";

// The request's name, cut to CONFIG_NAME_MAX characters and terminated.
struct RequestName {
    bool persistent = false;
    uint32_t value = 0;
    char name[CONFIG_NAME_MAX + 1] = {};
    size_t length = 0;
};

bool decodeRequest(wire::config_req_form form, const uint8_t* message, size_t length, RequestName& out)
{
    wire::rpmsg_config_req req;
    if (length < RPMSG_HEADER_SIZE ||
        !req.decode(form, wire::const_bytes{message + RPMSG_HEADER_SIZE, length - RPMSG_HEADER_SIZE}))
        return false;
    out.persistent = req.persistent();
    out.value = req.value;
    out.length = req.name_len < CONFIG_NAME_MAX ? req.name_len : CONFIG_NAME_MAX;
    memcpy(out.name, req.name, out.length);
    out.name[out.length] = '\0';
    return true;
}

// The name as a log line may show it: printable characters as they are,
// the others as \xNN, so a name cannot forge or split a line.
std::string printableName(const char* name, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// False, after answering 22, when the name could leave the directory.
bool acceptName(const RequestName& request)
{
    if (config_name_valid(request.name, request.length))
        return true;
    reportError("Refusing configuration file name '%s'\n", printableName(request.name, request.length).c_str());
    return false;
}

// Opens a finished file for reading: only a regular file reached without a
// link, and never waiting on a FIFO. The descriptor, or -1 with errno
// (EINVAL for anything but a regular file, logged with its path).
int openFinished(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ELOOP)
            return -1;
    } else {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            return fd;
        close(fd);
    }
    reportError("Configuration file '%s' is not a regular file\n", path.c_str());
    errno = EINVAL;
    return -1;
}

void resetTransfer(lumivant_priv* priv)
{
    priv->config_name[0] = '\0';
    priv->config_fd = -1;
    priv->config_received = 0;
    priv->config_size = 0;
    priv->config_persistent = false;
}

// The flush after a transfer: the directory that holds the settings, which
// makes the rename durable. A sync of every file system would wait on every
// disk of the machine, the SSDs included, and hold the main thread for
// seconds.
void flushStorage(bool persistent)
{
    if (fsync_directory(persistent ? persistent_dir : product_dir) != 0)
        sync();
}

void answerStatus(lumivant_priv* priv, uint8_t* message, int status)
{
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE);
}

static_assert(sizeof(lumivant_priv::config_name) == CONFIG_NAME_MAX + 1, "name and terminator");

} // namespace

bool config_name_valid(const char* name, size_t length)
{
    if (name == nullptr || length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(isascii(c) && (isalnum(c) || c == '_')))
            return false;
    }
    return true;
}

std::string config_filename(bool persistent, const char* name, const char* suffix)
{
    logTrace("Enter %s()\n", __func__);
    std::string path = persistent ? persistent_dir : product_dir;
    path += "/config_";
    path += name;
    path += suffix;
    return path;
}

void handle_config_info(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    RequestName request;
    int status = EINVAL;
    uint32_t size = 0;
    if (decodeRequest(wire::config_req_form::name, message, length, request) && acceptName(request)) {
        const int fd = openFinished(config_filename(request.persistent, request.name, ""));
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            size = static_cast<uint32_t>(st.st_size);
            status = 0;
        } else {
            status = get_error();
        }
        if (fd >= 0)
            close(fd);
    }
    // Failures carry the size 0 too: the firmware reads 12 bytes either way.
    wire::u32_payload payload;
    payload.value = size;
    payload.encode(wire::mut_bytes{message + RPMSG_HEADER_SIZE, wire::u32_payload::kSize});
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE + wire::u32_payload::kSize);
}

void handle_config_load(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    RequestName request;
    if (!decodeRequest(wire::config_req_form::offset, message, length, request) ||
        !acceptName(request)) {
        answerStatus(priv, message, EINVAL);
        return;
    }
    const int fd = openFinished(config_filename(request.persistent, request.name, ""));
    if (fd < 0) {
        answerStatus(priv, message, get_error());
        return;
    }
    uint8_t* payload = message + RPMSG_HEADER_SIZE;
    ssize_t n;
    do {
        n = pread(fd, payload, kChunk, static_cast<off_t>(request.value));
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    const int read_errno = errno;
    close(fd);
    if (n > 0) {
        rpmsg_reply(priv, message, message, 0, RPMSG_HEADER_SIZE + static_cast<size_t>(n));
        return;
    }
    // At or past the end nothing is pending: 22.
    errno = n < 0 ? read_errno : 0;
    answerStatus(priv, message, get_error());
}

void handle_config_open(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    RequestName request;
    if (!decodeRequest(wire::config_req_form::size, message, length, request) ||
        !acceptName(request)) {
        answerStatus(priv, message, EINVAL);
        return;
    }
    if (priv->config_fd >= 0) {
        close(priv->config_fd);
        const std::string old = config_filename(priv->config_persistent, priv->config_name, kTmpSuffix);
        logDebug("config_open %s\n", old.c_str());
        unlink(old.c_str());
    }
    resetTransfer(priv);

    const std::string tmp = config_filename(request.persistent, request.name, kTmpSuffix);
    logDebug("config_open %s\n", tmp.c_str());
    // Never through a link planted at the name, never waiting on a FIFO.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        logWarn("Can not open configuration file '%s' for writing: %s (%d)\n", tmp.c_str(), strerror(e), e);
        errno = e;
        answerStatus(priv, message, get_error());
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        reportError("Configuration file '%s' is not a regular file\n", tmp.c_str());
        answerStatus(priv, message, EINVAL);
        return;
    }
    priv->config_fd = fd;
    priv->config_size = request.value;
    priv->config_persistent = request.persistent;
    memcpy(priv->config_name, request.name, request.length + 1);
    answerStatus(priv, message, 0);
}

void handle_config_save(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    const size_t count = length - RPMSG_HEADER_SIZE;
    if (priv->config_fd >= 0) {
        const ssize_t n = safe_write(priv->config_fd, message + RPMSG_HEADER_SIZE, count);
        if (n >= 0 && static_cast<size_t>(n) == count) {
            priv->config_received += static_cast<uint32_t>(count);
            answerStatus(priv, message, 0);
            return;
        }
    }
    answerStatus(priv, message, get_error());
}

void handle_config_close(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    int status = 0;
    if (priv->config_fd < 0) {
        logErrno(__func__, __LINE__, -EINVAL, "Lumivant configuration file not open for writing.\n");
        status = get_error();
    } else if (priv->config_received != priv->config_size) {
        logErrno(__func__, __LINE__, -EINVAL,
                 "Lumivant configuration file incompletely transferred: %d instead of %d bytes.\n",
                 static_cast<int>(priv->config_received), static_cast<int>(priv->config_size));
        status = get_error();
    } else {
        const int fd = priv->config_fd;
        priv->config_fd = -1;
        priv->config_received = 0;
        priv->config_size = 0;
        // The rename may reach the disk before the data: without this a
        // power cut right after activation leaves an empty file.
        if (fsync(fd) != 0) {
            const int e = errno;
            close(fd);
            reportError("Failed to flush configuration file '%s': %s (%d)\n",
                        config_filename(priv->config_persistent, priv->config_name, kTmpSuffix).c_str(),
                        strerror(e), e);
            status = e;
        } else if (close(fd) != 0) {
            status = get_error();
        } else {
            const std::string tmp = config_filename(priv->config_persistent, priv->config_name, kTmpSuffix);
            const std::string finished = config_filename(priv->config_persistent, priv->config_name, "");
            const int renamed = rename(tmp.c_str(), finished.c_str());
            const int e = errno;
            logDebug("config_close %s\n", finished.c_str());
            flushStorage(priv->config_persistent);
            priv->config_name[0] = '\0';
            priv->config_persistent = false;
            errno = e;
            answerStatus(priv, message, renamed == 0 ? 0 : get_error());
            return;
        }
    }
    flushStorage(priv->config_persistent);
    priv->config_name[0] = '\0';
    priv->config_persistent = false;
    answerStatus(priv, message, status);
}
