/*
 * Gives the recorder its file system and text helpers. At start, setup_storage_dirs reads the
 * product name, trims it, and has mkdirhier create the two storage directories. Display pages go
 * through display_status, which opens the display directory and lets display_page_write replace or
 * delete the page relative to that descriptor. Paths built from the constants here pass through
 * rootedPath before use, while display messages name the plain path.
 */
#include "utilities.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"
#include "vqe_common/logger.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vqe_common::logDebug;
using vqe_common::logWarn;
using vqe_common::rootedPath;

char persistent_dir[STORAGE_DIR_SIZE];
char product_dir[STORAGE_DIR_SIZE];

namespace {

const char k_storage_root[] = "/run/media/mmcblk0p2";
const char k_product_file[] = "/etc/petalinux/product";
const char k_default_product[] = "dorniket";
const char k_persistent_name[] = "persistent";
constexpr size_t k_product_read_max = 127;

const char k_display_dir[] = "/tmp/display";
constexpr mode_t k_page_mode = 0644;

// mkdirhier works on absolute paths of at most this many bytes.
constexpr size_t k_hier_path_max = 2047;

// Output lines are collected while this much room is left; the overflow mark
// replaces the last bytes of the text.
constexpr size_t k_output_min_room = 11;
const char k_overflow_mark[] = "\n...\n";

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void hier_fail()
{
    // Reporting may change errno, so it is saved and put back for mkdirhier's caller. The caller
    // must set errno before this call.
    const int error = errno;
    reportError("Failed to create directory hierarchy: %d (%s).\n", error, strerror(error));
    errno = error;
}

// Closes a descriptor on every way out.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    // Closes now; the result of close.
    int release_close()
    {
        const int rc = close(fd_);
        // Forgotten even when close fails, so the destructor can't close the same number again
        // after another thread has been given it.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// The system's name of a page file, for messages.
std::string display_path(const char* name)
{
    return std::string(k_display_dir) + "/" + name;
}

} // namespace

// Works inside the caller's writable buffer, copying nothing: "  ab \n" becomes "ab" with *text
// moved on by two. A caller that owns the memory must keep the original pointer. Text of blanks
// alone ends up as an empty string at its terminator.
void trim(char** text)
{
    if (text == nullptr || *text == nullptr)
        return;
    char* s = *text;
    while (is_blank(*s))
        ++s;
    size_t len = strlen(s);
    while (len > 0 && is_blank(s[len - 1]))
        s[--len] = '\0';
    *text = s;
}

int mkdirhier(const char* path, mode_t mode)
{
    if (path == nullptr) {
        errno = EINVAL;
        hier_fail();
        return -EINVAL;
    }
    char full[k_hier_path_max + 1];
    size_t len = 0;
    if (path[0] == '/') {
        len = strlen(path);
        if (len > k_hier_path_max) {
            errno = ENAMETOOLONG;
            hier_fail();
            return -1;
        }
        memcpy(full, path, len + 1);
    } else {
        if (getcwd(full, sizeof(full)) == nullptr) {
            if (errno == ERANGE)
                errno = ENAMETOOLONG;
            hier_fail();
            return -1;
        }
        const size_t cwd_len = strlen(full);
        const size_t path_len = strlen(path);
        // The 1 is the joining slash: "/home" and "a/b" give 5 + 1 + 3 = 9. A doubled slash, as
        // when the working directory is "/", does no harm because the loop below skips runs of
        // slashes.
        len = cwd_len + 1 + path_len;
        if (len > k_hier_path_max) {
            errno = ENAMETOOLONG;
            hier_fail();
            return -1;
        }
        full[cwd_len] = '/';
        memcpy(full + cwd_len + 1, path, path_len + 1);
    }

    // Each round extends the prefix by one component. "/a//b/" checks "/a", then "/a//b", and
    // stops at the trailing slash; "/" alone makes no calls and succeeds. Directories made before
    // a failure stay in place.
    size_t pos = 0;
    while (pos < len) {
        while (pos < len && full[pos] == '/')
            ++pos;
        if (pos == len)
            break;
        while (pos < len && full[pos] != '/')
            ++pos;
        // The prefix up to this component, cut in place for the calls.
        const char saved = full[pos];
        full[pos] = '\0';
        struct stat st;
        int result = 0;
        // stat follows symbolic links, so a link to a directory passes as a component.
        if (stat(full, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                reportError("Failed to create directory at position %s: %d (%s).\n", full, EEXIST,
                            strerror(EEXIST));
                errno = EEXIST;
                result = -EEXIST;
            }
        } else if (errno == ENOENT) {
            if (mkdir(full, mode) != 0) {
                const int error = errno;
                // Someone else made it meanwhile: as good as ours.
                if (!(error == EEXIST && stat(full, &st) == 0 && S_ISDIR(st.st_mode))) {
                    reportError("Failed to create directory at position %s: %d (%s).\n", full, error,
                                strerror(error));
                    errno = error;
                    result = -1;
                }
            }
        } else {
            const int error = errno;
            reportError("Failed to stat() at position %s: %d (%s).\n", full, error, strerror(error));
            errno = error;
            result = -1;
        }
        // The cut must be undone before the next round, which continues scanning from this very
        // character.
        full[pos] = saved;
        if (result != 0) {
            hier_fail();
            return result;
        }
    }
    return 0;
}

void setup_storage_dirs()
{
    char content[k_product_read_max + 1] = {};
    const std::string product_file = rootedPath(k_product_file);
    const int fd = open(product_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // One byte of the array is kept for the terminator. A missing file, a failed read and an
        // empty file all leave an empty word, which leads to the default product.
        const ssize_t n = safe_read(fd, content, k_product_read_max);
        content[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    char* word = content;
    trim(&word);
    // A file of blanks is as good as an empty one: the word must name a
    // directory of its own, not the partition itself.
    if (*word == '\0')
        word = const_cast<char*>(k_default_product);

    const std::string base = rootedPath(k_storage_root);
    const int product_len = snprintf(product_dir, sizeof(product_dir), "%s/%s", base.c_str(), word);
    const int persistent_len =
        snprintf(persistent_dir, sizeof(persistent_dir), "%s/%s", base.c_str(), k_persistent_name);
    // snprintf returns the length it needed, so a value equal to the array size already means a
    // cut path. Either path being too long keeps both directories from being created.
    if (product_len < 0 || static_cast<size_t>(product_len) >= sizeof(product_dir) || persistent_len < 0 ||
        static_cast<size_t>(persistent_len) >= sizeof(persistent_dir)) {
        reportError("Storage directory path too long.\n");
        return;
    }
    // The results are ignored because mkdirhier reports its own failures, and a failure here
    // doesn't stop the second directory.
    mkdirhier(product_dir, 0755);
    mkdirhier(persistent_dir, 0755);
}

ssize_t safe_read(int fd, void* buffer, size_t n)
{
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r == 0) {
            // End of file: the count so far is returned, which may be 0.
            break;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Bytes already transferred are not reported once a real error occurs; the caller sees
            // only -1 and errno.
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

ssize_t safe_write(int fd, const void* buffer, size_t n)
{
    const auto* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

int read_command_output(const char* command, char* buffer, size_t size)
{
    if (buffer != nullptr && size > 0)
        memset(buffer, 0, size);
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    vqe_common::CommandOutput output;
    if (output.openShell(command) != 0)
        return -1;
    // Too little room for even one pass of the loop, so the command is started but its output is
    // not collected. The buffer, if there is one, stays zeroed.
    if (buffer == nullptr || size < k_output_min_room) {
        output.close();
        return 0;
    }
    size_t len = 0;
    // fgets takes at most room - 1 characters and adds the terminator, so len never reaches size.
    // A long line simply arrives over several passes.
    while (size - len >= k_output_min_room) {
        const size_t room = size - len;
        if (fgets(buffer + len, room > INT_MAX ? INT_MAX : static_cast<int>(room), output.stream()) == nullptr)
            break;
        len += strlen(buffer + len);
    }
    // True exactly when the loop stopped for lack of room. With size 100 that means len is 90 or
    // more; at len 95 the six bytes of the mark go to 89..94, replacing the end of the text and
    // terminating it.
    if (len >= size - (k_output_min_room - 1)) {
        logDebug("data is not completly written\n");
        const size_t mark = sizeof(k_overflow_mark); // with its terminating NUL
        // The 0 case arises only in buffers under 16 bytes, where len can be smaller than the
        // mark.
        memcpy(buffer + (len >= mark ? len - mark : 0), k_overflow_mark, mark);
    }
    output.close();
    return 0;
}

int display_dir_open()
{
    const std::string dir = rootedPath(k_display_dir);
    // panelmon makes the directory world-writable; a link planted in its
    // place must not redirect the root-owned writes.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        reportError("Display text failed, directory '%s' does not exist\n", k_display_dir);
        return -ENOENT;
    }
    return fd;
}

int display_page_write(int dir_fd, const char* final_name, const char* tmp_name, const char* text)
{
    if (*text == '\0') {
        // A page that is already gone counts as deleted.
        if (unlinkat(dir_fd, final_name, 0) != 0 && errno != ENOENT) {
            const int error = errno;
            reportError("Failed to remove file %s: %s (%d)\n", display_path(final_name).c_str(),
                        strerror(error), error);
            return -error;
        }
        return 0;
    }

    // A stale or planted entry under the temporary name goes first; the page
    // is then created afresh, so it can never be written through a link.
    unlinkat(dir_fd, tmp_name, 0);
    // O_EXCL makes the open fail if the name has reappeared since the unlink, instead of reusing
    // what is there.
    FdGuard file(openat(dir_fd, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_page_mode));
    if (file.get() < 0) {
        const int error = errno;
        reportError("Failed to open file %s: %s (%d)\n", display_path(tmp_name).c_str(), strerror(error),
                    error);
        return -ENOENT;
    }
    const size_t len = strlen(text);
    const ssize_t written = safe_write(file.get(), text, len);
    // A short count sets no errno of its own, so EIO stands in for the message.
    const int write_errno = written < 0 ? errno : EIO;
    // close is checked because some file systems report write errors only then. After a failed
    // write it is not reached, and the guard closes the descriptor.
    if (written != static_cast<ssize_t>(len) || file.release_close() != 0) {
        const int error = written != static_cast<ssize_t>(len) ? write_errno : errno;
        reportError("Failed to write to file %s: %s (%d)\n", display_path(tmp_name).c_str(), strerror(error),
                    error);
        unlinkat(dir_fd, tmp_name, 0);
        return -EIO;
    }
    // The rename swaps the page in one step, so a reader finds the old text or the complete new
    // one, never a partial page. Both names must lie in the same directory for this.
    if (renameat(dir_fd, tmp_name, dir_fd, final_name) != 0) {
        const int error = errno;
        reportError("Failed to rename file %s: %s (%d)\n", display_path(tmp_name).c_str(), strerror(error),
                    error);
        unlinkat(dir_fd, tmp_name, 0);
        // The report and the unlink may have changed errno, which the caller needs along with the
        // -1.
        errno = error;
        return -1;
    }
    return 0;
}

int display_status(unsigned id, const char* text)
{
    if (text == nullptr)
        return -EINVAL;
    const int dir_fd = display_dir_open();
    if (dir_fd < 0)
        return dir_fd;
    FdGuard dir(dir_fd);

    // Keeps the number within three digits: id 20 gives "020.txt", and id 300 wraps to 44 and
    // gives "044.txt".
    const unsigned page = id & 0xff;
    char final_name[16];
    char tmp_name[16];
    snprintf(final_name, sizeof(final_name), "%03u.txt", page);
    snprintf(tmp_name, sizeof(tmp_name), "%03u.tmp", page);
    if (*text == '\0')
        logDebug("Deleting display file with ID %u\n", page);
    else
        logDebug("Display text: '%s' with ID %u\n", text, page);
    return display_page_write(dir.get(), final_name, tmp_name, text);
}

int fsync_directory(const char* dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The error is taken before close, which could overwrite errno. Unlike most functions here,
    // this one returns it as a positive number.
    const int error = fsync(fd) != 0 ? errno : 0;
    close(fd);
    return error;
}

long rooted_setting_ms(const char* name, long current, long max)
{
    const char* value = getenv(name);
    if (vqe_common::cameraRoot().empty() || value == nullptr || *value == '\0')
        return current;
    char* end = nullptr;
    const long ms = strtol(value, &end, 10);
    // The whole value must be a number in range. With max 5000, "250" is taken, while "250ms", "0"
    // and "9000" keep current. An empty value never gets here, so reaching the terminator means
    // digits were read.
    if (*end != '\0' || ms <= 0 || ms > max) {
        logWarn("%s '%s' is no period, keeping %ld ms\n", name, value, current);
        return current;
    }
    return ms;
}
