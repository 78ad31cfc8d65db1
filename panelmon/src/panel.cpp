/*
 * Runs the daemon that draws status pages, network states and errors on a small display. The main
 * loop dispatches bus signals, draws queued error events and at intervals steps through the text
 * pages in a directory, ending each round with product, build and IP address. An error event is
 * queued by the listener's callback, drawn by the main loop and saved as a page, so that it
 * returns in later rounds. Shared state lives in one global object: mutexes guard the event queue,
 * the early reports and drawing, while the page position belongs to the main thread. Stopping
 * undoes what start had completed.
 */
#include "panel.h"

#include "framebuffer.h"
#include "network.h"

#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vqe_common;

namespace {

// A longer page is cut at this size by readPage().
constexpr size_t kPageMax = 4096;
// A hold on the display is slept in slices this long, so that a stop ends it.
constexpr unsigned kHoldSliceMs = 50;
constexpr char kErrorPagePrefix[] = "error_";

// Process-wide state of the daemon.
struct PanelGlobals {
    // Both strings are empty until loadProductInfo() has run.
    std::string product_code;
    std::string build_version;
    std::deque<ErrorEvent> queue;
    std::mutex queue_mutex;
    // Own error reports made before the error listener runs: a publish
    // would find nobody on the channel, so they wait for it.
    std::mutex early_mutex;
    bool listener_ready = false;
    std::vector<VqeErrorEventMsg> early_reports;
    std::atomic<bool> stop{false};
    std::atomic<int> signal_number{0};
    // Held through drawing and the hold that follows, so a second caller of render() waits until
    // the first text has had its time.
    std::mutex display_mutex;
    bool force_refresh = false; // main thread only
    // Name of the page shown last, used as the position in the round; empty means that the next
    // step starts with the first page.
    std::string last_file;
    // Text last drawn by displayPanelText(). Direct calls of render() do not update it, which is
    // why they are followed by a forced refresh.
    std::string last_text;
    PanelTiming timing;
    uint8_t canvas[kCanvasSize];
};

PanelGlobals& globals()
{
    static PanelGlobals* g = new PanelGlobals(); // lives past exit handlers
    return *g;
}

struct InitPanelGlobals {
    // Creates the globals before main starts, so a signal handler finds them built and does not
    // run their construction itself.
    InitPanelGlobals() { globals(); }
} initPanelGlobals;

void defaultSleep(unsigned ms)
{
    // Splits milliseconds into seconds and nanoseconds: 1250 becomes 1 s and 250000000 ns, keeping
    // the second field below one full second as nanosleep requires.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On an interruption nanosleep stores the remaining time in the same variable, so the retry
    // sleeps just the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void panelSleep(unsigned ms)
{
    if (globals().timing.sleep)
        globals().timing.sleep(ms);
    else
        defaultSleep(ms);
}

// Keeps the display for `ms`, or until the daemon is told to stop: a stop
// must not wait for what is shown or queued.
void holdDisplay(unsigned ms)
{
    // A hold of 120 ms is slept as 50, 50 and 20. The stop flag is read before each slice, so a
    // stop during a long hold takes effect within about one slice.
    while (ms > 0 && !globals().stop.load()) {
        const unsigned slice = std::min(ms, kHoldSliceMs);
        panelSleep(slice);
        ms -= slice;
    }
}

std::string pageDirectoryPath()
{
    std::string path = rootedPath(kPageDirectory);
    // With a trailing slash, lstat and O_NOFOLLOW would follow a link at the last name, and
    // removePageDirectory() would split off an empty name. The size test keeps a plain "/" intact.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A descriptor of the page directory if it is a real directory of ours.
int openPageDirectory()
{
    const int fd = open(pageDirectoryPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks are made on the open descriptor, so they apply to the very directory that is used
    // afterwards, even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        // Set after close(), which may change errno; callers print this value.
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Creates the page directory: only root programs write pages, and nothing
// planted at its name is followed. A directory of another user is not used.
// 0, or -1.
int makePageDirectory()
{
    const std::string path = pageDirectoryPath();
    struct stat st;
    // lstat looks at the name itself, so a link counts as something other than a directory and is
    // unlinked, leaving its target alone.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid != geteuid()) {
            reportError("page directory %s belongs to user %u, not used\n", path.c_str(),
                        static_cast<unsigned>(st.st_uid));
            return -1;
        }
        if (!S_ISDIR(st.st_mode) && unlink(path.c_str()) != 0) {
            reportError("cannot remove %s: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
    }
    // An existing directory is accepted here because it is opened and checked again below, which
    // also covers one that appeared after the first look.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        reportError("cannot create %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    const int fd = openPageDirectory();
    if (fd < 0) {
        reportError("page directory %s is not usable: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // The umask may have removed bits from the mode given to mkdir, so the mode is set once more.
    fchmod(fd, 0755);
    close(fd);
    return 0;
}

// Empties and removes a directory through descriptors, never following a
// link. 0, or an errno value.
int removeTreeAt(int parent, const char* name)
{
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // On success the stream owns the descriptor and closedir() releases both; on failure it must
    // be closed by hand.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    int result = 0;
    // Names are collected before anything is deleted, since removing entries during readdir could
    // affect which ones it still returns.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    for (const std::string& n : names) {
        if (unlinkat(dirfd(dir), n.c_str(), 0) == 0)
            continue;
        // unlinkat without AT_REMOVEDIR refuses a directory with EISDIR on Linux or EPERM under
        // POSIX, so both lead to the recursive call. The first error is remembered while the
        // remaining entries are still tried.
        if (errno == EISDIR || errno == EPERM) {
            const int sub = removeTreeAt(dirfd(dir), n.c_str());
            if (sub != 0 && result == 0)
                result = sub;
        } else if (result == 0) {
            result = errno;
        }
    }
    closedir(dir);
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && result == 0)
        result = errno;
    return result;
}

int removePageDirectory()
{
    const std::string path = pageDirectoryPath();
    // For "/a/b" the slash is at 2, giving parent "/a" and name "b"; for "/a" it is at 0 and the
    // parent becomes "/".
    const size_t slash = path.rfind('/');
    const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    const int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno;
    struct stat st;
    int result = 0;
    if (fstatat(parent, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0)
        result = errno;
    else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        result = EPERM;
    else
        result = removeTreeAt(parent, path.c_str() + slash + 1);
    close(parent);
    return result;
}

std::vector<std::string> listPages(int fd)
{
    std::vector<std::string> names;
    // closedir() closes what it was given, so the listing works on a duplicate and the caller can
    // go on opening pages through the original. Both share one read position, so a descriptor can
    // be listed once.
    const int copy = dup(fd);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0)
            close(copy);
        return names;
    }
    while (dirent* entry = readdir(dir))
        names.push_back(entry->d_name);
    closedir(dir);
    // The POSIX locale's order: byte by byte.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads a page: false when it cannot be opened or is not a regular file.
bool readPage(int dir, const std::string& name, std::string& text)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the file type
    // check then rejects it. O_NOFOLLOW makes a link fail.
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[kPageMax];
    size_t got = 0;
    // A read may return less than requested, so it repeats until end of file, an error or a full
    // buffer. After a read error the part obtained so far still counts as the page.
    while (got < sizeof buffer) {
        const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.assign(buffer, got);
    return true;
}

bool writePageAt(const std::string& name, const std::string& text)
{
    const int dir = openPageDirectory();
    if (dir < 0)
        return false;
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Saved because closing the directory could overwrite the reason why the open failed.
    const int open_errno = errno;
    close(dir);
    if (fd < 0) {
        errno = open_errno;
        return false;
    }
    // A short write counts as a failure, and so does a failed close, which can report a late write
    // error. If close succeeds, the errno of the write is put back for the caller's message.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_errno = errno;
    if (close(fd) != 0)
        ok = false;
    else
        errno = write_errno;
    return ok;
}

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void showEvent(const ErrorEvent& event)
{
    const std::string text = errorPageText(event.event, event.errorId);
    logDebug("received error %s\n", text.c_str());
    // The error is drawn before its page is written, so file trouble does not delay it. The
    // refresh flag then makes the page display redraw over it even when its own text has not
    // changed.
    render(text, globals().timing.errorHoldMs);
    writeErrorFile(text, event.event, event.errorId);
    globals().force_refresh = true;
}

// Takes events one at a time; the queue mutex is never held while drawing.
// A stop leaves the rest queued.
bool drainEvents()
{
    bool shown = false;
    while (!globals().stop.load()) {
        ErrorEvent event;
        {
            std::lock_guard<std::mutex> lock(globals().queue_mutex);
            if (globals().queue.empty())
                return shown;
            // Moved out under the lock, which ends with this block, so the listener can queue more
            // events during the hold.
            event = std::move(globals().queue.front());
            globals().queue.pop_front();
        }
        // Log events are taken off the queue without being drawn. The daemon's own reports have
        // this type, so one received back does not lead to another error page.
        if (event.event == ERROR_EVENT_LOG)
            continue;
        showEvent(event);
        shown = true;
    }
    return shown;
}

} // namespace

const PanelTiming& panelTiming()
{
    return globals().timing;
}

void setPanelTiming(const PanelTiming& timing)
{
    globals().timing = timing;
}

const std::string& productCode()
{
    return globals().product_code;
}

const std::string& buildVersion()
{
    return globals().build_version;
}

std::string readFile(const std::string& path, bool stripNewlines)
{
    // An unreadable file gives the same empty string as an empty one. Stripping removes line feeds
    // throughout the text but leaves carriage returns.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    if (stripNewlines)
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

void loadProductInfo()
{
    static const struct {
        const char* word;
        const char* code;
    } kEditions[] = {
        {"dorniket_update", "UPD"},
        {"dorniket_kx", "RAPT"},
        {"dorniket_brel", "VQE"},
        {"dorniket_tuvan", "TUV"},
    };
    // Trimmed as the recorder reads the same file: CR LF or a blank after
    // the word must not turn the edition into "???".
    const std::string word = trimmed(readFile(rootedPath(kProductFile), true));
    std::string code = "???";
    if (word.empty())
        code = "XXX";
    for (const auto& edition : kEditions) {
        if (word == edition.word)
            code = edition.code;
    }
    globals().product_code = code;

    const std::string build = readFile(rootedPath(kBuildInfoFile), true);
    if (build.empty())
        globals().build_version = "X.XX.XXXXX";
    else if (build.find('-') != std::string::npos)
        globals().build_version = build.substr(build.rfind('-') + 1);
    else
        globals().build_version = build;
}

std::string errorPageText(int event, uint32_t errorId)
{
    char text[64];
    // The widths are minimums: event 3 with id 42 gives "E: 03000042", and an id of seven digits
    // is printed in full. Even the largest values fit the buffer.
    snprintf(text, sizeof text, "E: %02u%06u", static_cast<unsigned>(event), errorId);
    return text;
}

std::string getPanelDefaultText()
{
    std::string text = globals().product_code + "    " + globals().build_version + "\n";
    // Run levels 0 and 6 mean halt and reboot, and both return before NetworkManager is asked, as
    // its blocking calls would delay the closing message.
    const int level = getRunLevel();
    if (level == 0)
        return text + "Shutting down...";
    if (level == 6)
        return text + "Rebooting...";
    gchar* address = nm_get_enet_ip_addr();
    if (address == nullptr) {
        logWarn("%s:%d %s(): nm_get_enet_ip_addr() failed: NULL\n", "panel.cpp", __LINE__, __func__);
        return text + "IP addr: none";
    }
    text += address;
    g_free(address);
    return text;
}

void render(const std::string& text, unsigned holdMs)
{
    PanelGlobals& g = globals();
    std::lock_guard<std::mutex> lock(g.display_mutex);
    logDebug("render: %s\n", text.c_str());
    // Cleared first so that a shorter text leaves no remains of the previous one. The display
    // mutex is not recursive, so nothing called from here may call render() again.
    memset(g.canvas, 0, sizeof g.canvas);
    draw_text(text.c_str(), g.canvas);
    framebuffer_update(g.canvas);
    holdDisplay(holdMs);
}

void setForceRefresh()
{
    globals().force_refresh = true;
}

// Each call moves one step: with pages A and B, successive calls show A, B, the default text and
// then A again. It returns false only when the chosen page cannot be read.
bool displayPanelText()
{
    PanelGlobals& g = globals();
    const std::string dir_name = kPageDirectory;
    std::string text;
    bool found = false;
    const int dir = openPageDirectory();
    if (dir < 0) {
        logWarn("%s(): Can not open %s directory: %d\n", __func__, kPageDirectory, -1);
    } else {
        for (const std::string& name : listPages(dir)) {
            // Names containing ".tmp" are passed over, so a writer can prepare a page under such a
            // name and rename it when complete.
            if (name == "." || name == ".." || name.find(".tmp") != std::string::npos)
                continue;
            logDebug("%s(): File in %s: %s\n", __func__, kPageDirectory, name.c_str());
            logDebug("%s(): Compare result: %s-%s\n", __func__, name.c_str(), g.last_file.c_str());
            // The list is sorted, so the first greater name is the next page. Comparing names
            // instead of counting positions keeps the round going when pages are added or removed
            // in between.
            if (name.compare(g.last_file) > 0) {
                g.last_file = name;
                found = true;
                logDebug("%s(): Found next file: %s\n", __func__, name.c_str());
                break;
            }
        }
        // The position has already advanced, so the following call tries the next page and does
        // not get stuck on this one.
        if (found && !readPage(dir, g.last_file, text)) {
            close(dir);
            return false;
        }
        close(dir);
    }
    if (!found) {
        g.last_file.clear();
        text = getPanelDefaultText();
    }
    // Unchanged text is not drawn again, so a round with just the default text leaves the display
    // alone.
    if (g.force_refresh || text != g.last_text) {
        logDebug("%s(): Got new panel text: %s\n", __func__, text.c_str());
        render(text, 0);
        g.last_text = text;
        g.force_refresh = false;
    }
    return true;
}

void writeErrorFile(const std::string& text, int event, uint32_t errorId)
{
    // Event 3 with id 42 becomes "error_3_42". A repeat of the same error overwrites its page
    // instead of adding another.
    const std::string name = kErrorPagePrefix + std::to_string(event) + "_" + std::to_string(errorId);
    const std::string path = std::string(kPageDirectory) + name;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        errno = 0;
        if (writePageAt(name, text))
            return;
        logWarn("could not write error file %s (attempt %d): %s (%d)\n", path.c_str(), attempt, strerror(errno),
                errno);
        // The directory may be gone or replaced, so it is made again before the second and last
        // attempt.
        if (attempt == 1)
            makePageDirectory();
    }
    logError("error %s is not shown permanently on the display\n", text.c_str());
    callErrorHook("writeErrorFile", __LINE__);
}

void onErrorEvent(const ErrorEvent& event)
{
    std::lock_guard<std::mutex> lock(globals().queue_mutex);
    // Just queues the event; drawing is left to the main loop, so the caller does not wait for a
    // hold on the display.
    globals().queue.push_back(event);
}

void handleSignal(int signum)
{
    // The number is stored before the flag, so a loop that sees the stop also finds the number.
    // Plain atomic stores are used because little else is allowed in a signal handler.
    globals().signal_number.store(signum);
    globals().stop.store(true);
}

void reportInternalError(const char* function, unsigned long line)
{
    VqeErrorEventMsg event;
    event.set_appid(APPID_PANELMON);
    event.set_event(ERROR_EVENT_LOG);
    event.set_errorid(0);
    event.set_errorstr(std::string(function) + ":" + std::to_string(line));
    {
        std::lock_guard<std::mutex> lock(globals().early_mutex);
        // The flag is tested and the report is kept under one lock, so a report cannot slip in
        // after sendEarlyReports() has taken the list.
        if (!globals().listener_ready) {
            globals().early_reports.push_back(std::move(event));
            return;
        }
    }
    sendErrorEvent(event);
}

// The listener runs (or will never run): the reports kept so far go out.
void sendEarlyReports()
{
    std::vector<VqeErrorEventMsg> reports;
    {
        std::lock_guard<std::mutex> lock(globals().early_mutex);
        globals().listener_ready = true;
        reports.swap(globals().early_reports);
    }
    // Sent after the lock is released, because an error raised while sending may come back through
    // reportInternalError(), which takes the same mutex.
    for (const VqeErrorEventMsg& event : reports)
        sendErrorEvent(event);
}

int panelmon_main(int argc, char* argv[], const PanelTiming& timing)
{
    PanelGlobals& g = globals();
    // Position, flags and queues are reset here because the globals live as long as the process,
    // and a second call must not start with an old stop request.
    g.timing = timing;
    g.stop.store(false);
    g.signal_number.store(0);
    g.force_refresh = false;
    g.last_file.clear();
    g.last_text.clear();
    {
        std::lock_guard<std::mutex> lock(g.queue_mutex);
        g.queue.clear();
    }
    auto step = [&](int n) {
        if (timing.startStep)
            timing.startStep(n);
    };

    {
        std::lock_guard<std::mutex> lock(g.early_mutex);
        g.listener_ready = false;
        g.early_reports.clear();
    }
    if (stdoutIsDevNull())
        openLogFile(rootedPath(kPanelLog).c_str());
    // Installed after the early list is reset, so reports raised during start are kept until the
    // listener is ready.
    setErrorHook(reportInternalError);
    setLogLevel(argc > 1 && strcmp(argv[1], "-v") == 0 ? LOG_LEVEL_DBG : LOG_LEVEL_INFO);
    logInfo("start panel\n");

    // What start has set up, so that stop releases exactly that.
    std::unique_ptr<ErrorHandlerPanel> handler;
    bool display_open = false;
    bool font_loaded = false;
    bool pages_made = false;
    GDBusProxy* device = nullptr;
    struct sigaction old_term {}, old_int {};
    bool signals_set = false;

    try {
        step(3);
        loadProductInfo();
        step(4);
        handler = std::make_unique<ErrorHandlerPanel>(rootedPath(kErrorDirectory));
        const char* names[] = {"active", "passive"};
        ErrorList* lists[] = {&handler->getActiveErrors(), &handler->getPassiveErrors()};
        for (int i = 0; i < 2; ++i) {
            for (const VqeErrorEventMsg& e : *lists[i]) {
                const int event = static_cast<int>(e.event());
                logInfo("stored error (%s): event %s, id %u, count %u, '%s'\n", names[i],
                        ErrorEvents_IsValid(event) ? ErrorEvents_Name(static_cast<ErrorEvents>(event)).c_str() : "",
                        e.errorid(), e.count(), e.errorstr().c_str());
            }
        }
        step(5);
        framebuffer_init();
        // Set after the call has returned, so an exception inside it leaves the flag false and the
        // cleanup skips this part. The flags below follow the same rule.
        display_open = true;
        step(6);
        const std::string font = rootedPath(kFontFile);
        const int ft = freetype_init(font.c_str(), kFontPixels);
        // g_error() ends the process, so the lines after it run only with a loaded font.
        if (ft != 0)
            g_error("freetype_init() failed: %d => exiting", ft);
        font_loaded = true;
        step(7);
        // A failure is not fatal: the display can still show the default text, and
        // writeErrorFile() tries to make the directory again when a page is due.
        pages_made = makePageDirectory() == 0;
        displayPanelText();
        step(8);
        struct sigaction action {};
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        // The previous actions are saved and put back at the end. A signal arriving from here on
        // sets the flag, which the first pass of the loop notices.
        sigaction(SIGTERM, &action, &old_term);
        sigaction(SIGINT, &action, &old_int);
        signals_set = true;
        step(9);
        device = nm_get_enet_device_proxy();
        // Without a device the daemon carries on; the panel just gets no link state messages.
        if (device == nullptr)
            logWarn("%s:%d %s(): could not get the enet device proxy\n", "panel.cpp", __LINE__, "main");
        else if (g_signal_connect(device, "g-signal", G_CALLBACK(handleEnetStateChange), nullptr) == 0)
            logWarn("%s:%d %s(): could not connect enet state changed signal\n", "panel.cpp", __LINE__, "main");
        step(10);
        // Both callbacks are set before the handler starts, so its first event and the ready
        // notice find them. If the start fails, the early reports are sent anyway, since no ready
        // notice can be relied on.
        handler->setCallback(onErrorEvent);
        handler->setReadyCallback(sendEarlyReports);
        if (handler->startErrorHandler() != 0)
            sendEarlyReports();

        uint32_t pass = 0;
        for (;;) {
            if (g.stop.load()) {
                logInfo("Caught signal number %d, stopping main loop.\n", g.signal_number.load());
                break;
            }
            // Link state signals are dispatched here, on this thread.
            g_main_context_iteration(nullptr, FALSE);
            if (drainEvents())
                pass = timing.passesPerStep;
            if (g.stop.load())
                continue;
            // A setting of 0 shows a page on each pass; testing it first also avoids a division by
            // zero.
            if (timing.passesPerStep == 0 || pass % timing.passesPerStep == 0)
                displayPanelText();
            ++pass;
            panelSleep(timing.passMs);
        }
    } catch (...) {
        // An exception from start or from the loop ends here, and the cleanup below still runs
        // with the flags set so far.
        logError("unhandled exception\n");
        callErrorHook("main", __LINE__);
    }

    // The pages go first, so the last displayPanelText() finds none and shows the default text,
    // which at run level 0 or 6 is the shutdown or reboot message. It has to precede closing the
    // framebuffer and font it draws with.
    if (pages_made) {
        const int error = removePageDirectory();
        if (error != 0)
            logInfo("deleting %s failed: %d\n", kPageDirectory, error);
    }
    if (display_open && font_loaded)
        displayPanelText();
    if (device != nullptr)
        g_object_unref(device);
    handler.reset();
    if (display_open)
        framebuffer_close();
    if (font_loaded)
        freetype_done();
    if (signals_set) {
        // Restored late, so a second signal during the cleanup merely sets the flags again and
        // does not cut it short.
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGINT, &old_int, nullptr);
    }
    logInfo("shutdown panel\n");
    setErrorHook(nullptr);
    return 0;
}
