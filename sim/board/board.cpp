/*
 * Plays the remote processor of a camera board inside a root directory, with ordinary files for
 * its sysfs entries and sockets for its device nodes. A single serving thread reacts to writes of
 * "start" and "stop", runs the firmware as a process or in-process, shows its channel once the
 * link is up and opens the control device after a bind. Endpoint messages pass through a queue to
 * the firmware's link, and what the firmware sends goes to the endpoint that spoke first. Callers
 * share only the mutex-guarded part of the state and wake the thread through a pipe.
 */
#include "board.h"
#include "standins.h"

#include "disk_images.h"
#include "videobuf_device.h"
#include "wire/records.h"
#include "vqe_common/device_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using vqe_common::DeviceAnswer;
using vqe_common::DeviceRequest;

namespace sim {

namespace {

// Answered to a client that opens an endpoint. The receive buffers hold one byte more, so a
// message of 500 bytes arrives as 497 and not as a plausible 496.
constexpr size_t kMaxMessage = 496;
constexpr const char* kRproc = "/sys/class/remoteproc/remoteproc0";
constexpr const char* kBindDir = "/sys/bus/rpmsg/drivers/rpmsg_chrdev";
constexpr const char* kRpmsgClass = "/sys/class/rpmsg";
constexpr const char* kCtrlName = "rpmsg_ctrl0";
// A bind counts only while the channel's driver_override holds exactly this text after trimming.
constexpr const char* kDriver = "rpmsg_chrdev";
// The longest socket path below a root: "/dev/dkx_videobuf"; the rpmsg
// nodes "/dev/rpmsg_ctrl0" and "/dev/rpmsgNNNN" stay within it.
constexpr size_t kLongestSocketSuffix = 17;
// createEndpoint tries the numbers 0 to 1023 and answers -ENOSPC after that, which also keeps node
// names to four digits.
constexpr int kMaxEndpoints = 1024;
// How often a starting board knocks on the firmware's link socket.
constexpr int kConnectRetryMs = 10;
// How long an emptied state file may wait for its writer's text.
constexpr int kStateRecheckMs = 500;
// Bounds the kernel queue of each endpoint towards the board.
constexpr int kEndpointSendBuffer = 32 * 1024;

// Strips newlines, spaces and NUL bytes from the end only: "start\n" becomes "start", while a
// leading space stays and keeps a request from matching.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// A missing file and an empty one both give an empty string, and nothing beyond 4096 bytes is
// read. Callers that take empty text for a truncated file therefore treat a missing one the same
// way.
std::string readText(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return {};
    char buffer[4096];
    size_t n = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    return std::string(buffer, n);
}

// Sysfs files change as a whole: write beside, then rename over.
bool writeTextAtomically(const std::string& path, const std::string& text)
{
    // The board's own updates must not look like requests. The temporary file's close event
    // carries another name, and a rename raises no close-write event, so onInotify ignores both.
    std::string tmp = path + ".sim-tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the condition so the stream is closed even after a short write;
    // buffered data that fails to reach the file shows up here as well.
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Returns a non-blocking listening socket, or -1 with errno describing the step that failed.
int listenAt(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL too, so a length equal to the array size is
    // already too long.
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(a.sun_path, path.c_str());
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        // close may overwrite errno, and createEndpoint passes the value on to its client.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Owner only, as the kernel's device nodes of this kind are.
    chmod(path.c_str(), 0600);
    return fd;
}

// Covers at most the first eight bytes, so the result has at most 16 digits: the bytes 0x0a 0xff
// give "0aff".
std::string hex8(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size && i < 8; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Inside single quotes the shell treats everything but the quote itself literally, so a quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool isArmElf(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Twenty bytes reach just past the ELF machine field at offsets 18 and 19, which is read as
    // little-endian. A shorter file fails the length check and counts as not ARM.
    uint8_t header[20] = {};
    ssize_t n = read(fd, header, sizeof header);
    close(fd);
    constexpr uint16_t kMachineArm = 40;
    return n == static_cast<ssize_t>(sizeof header) && memcmp(header, "\177ELF", 4) == 0 &&
           (header[18] | (header[19] << 8)) == kMachineArm;
}

void removeTree(const std::string& path)
{
    // A tree that does not exist is a normal case at start and teardown, so errors are dropped
    // instead of thrown.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

} // namespace

// A pseudo-terminal in raw mode whose both sides the board keeps open; its
// path, or empty (descriptors -1) when the machine has none.
static std::string openTerminal(int& master, int& slave)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)) {
        close(master);
        master = -1;
    }
    if (master < 0)
        return {};
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        termios t;
        if (tcgetattr(slave, &t) == 0) {
            // The default line discipline echoes input, holds it back until a line is complete and
            // rewrites newlines on output; raw mode lets the bytes through unchanged.
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    return name;
}

size_t max_root_length()
{
    // With Linux's 108-byte sun_path this gives 108 - 1 - 17 = 90 characters.
    return sizeof(sockaddr_un::sun_path) - 1 - kLongestSocketSuffix;
}

struct Board::State {
    // Shared with callers.
    mutable std::mutex mutex;
    // Notified after changes that callers can observe. wait_until also looks again by itself, so a
    // missed notification costs it a few milliseconds at most.
    mutable std::condition_variable changed;
    Faults faults;
    bool stop_requested = false;
    // A one-shot request: the serving thread clears it when it picks it up.
    bool remove_channel_requested = false;
    // Mirrors "proc is not offline" for callers, who must not read proc itself. It is already true
    // while the firmware is starting, when the state file still reads "offline".
    bool running = false;
    // Counts starts that passed the checks on name and file and the never_running fault, before it
    // is known whether the process could be created.
    int starts = 0;
    int stops = 0;
    // Zero whenever there is no process to signal or reap, which includes firmware run in-process.
    pid_t pid = 0;
    std::vector<std::string> relay;

    // The serving thread's own.
    std::thread thread;
    // A pipe to interrupt poll: a byte in wake[1] makes the loop go round and look at the shared
    // flags again. Which letter was written does not matter.
    int wake[2] = {-1, -1};
    int inotify = -1;
    int rproc_watch = -1;
    int bind_watch = -1;
    FILE* relay_log = nullptr;
    // On a machine without pseudo-terminals this pair holds the read and the write end of a pipe
    // instead.
    int console_master = -1;
    int console_slave = -1;
    int console1_master = -1;
    int console1_slave = -1;

    // "starting" means the process exists but its link is not connected yet. It becomes "running"
    // when the link is up, or when the process ends before that.
    enum class Proc { offline, starting, running } proc = Proc::offline;
    // Becomes readable when the firmware process ends, which lets poll watch for the exit beside
    // the sockets.
    int pidfd = -1;
    // Can be -1 while proc is running: the firmware has hung up, and what Linux sends is then
    // recorded as dropped.
    int link_fd = -1;
    bool channel = false;
    // Set only while the channel exists and cleared with it. Until then, opens of the control
    // device are refused.
    bool bound = false;
    int ctrl_listen = -1;

    struct Endpoint {
        std::string name;
        int listen_fd = -1;
        int open_control = -1;   // control connection of its one open
    };
    // Keyed by the number N in /dev/rpmsgN.
    std::map<int, Endpoint> endpoints;

    // One client connection to a device node. Requests and answers travel on the control
    // connection; messages use a separate socket pair whose other end the client gets when its
    // open succeeds. Closing the control connection ends the open.
    struct Open {
        int control = -1;
        int data = -1;           // the board's end of the data pair
        int endpoint = -1;       // -1: the control device; -2: an endpoint since destroyed
    };
    std::vector<Open> opens;

    // Messages taken from endpoints that the link has not accepted yet. The loop stops reading
    // endpoints at queue_limit, so a slow firmware holds back its senders.
    std::deque<std::vector<uint8_t>> to_firmware;
    int peer = -1;               // endpoint that spoke first since the firmware started

    std::unique_ptr<VideobufDevice> videobuf;
};

Board::Board(BoardOptions options) : options_(std::move(options)), state_(new State) {}

Board::~Board()
{
    // stop() looks at what is still open, so running it again after an explicit stop closes
    // nothing twice.
    stop();
}

void Board::set_faults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults = faults;
    // The set of polled descriptors depends on the faults (queue_full), so a loop asleep in poll
    // has to rebuild it. Before start there is no pipe and the faults are only stored.
    if (state_->wake[1] >= 0)
        (void)!write(state_->wake[1], "f", 1);
}

// Only asks: the serving thread does the teardown, so a caller that needs the result has to wait
// for it. The firmware keeps running without its channel.
void Board::remove_channel()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->remove_channel_requested = true;
    }
    if (state_->wake[1] >= 0)
        (void)!write(state_->wake[1], "r", 1);
}

bool Board::firmware_running() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
}

int Board::firmware_starts() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->starts;
}

int Board::firmware_stops() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stops;
}

pid_t Board::firmware_pid() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pid;
}

std::vector<std::string> Board::relay_lines() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->relay;
}

bool Board::wait_until(const std::function<bool()>& condition, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
        // The condition usually calls accessors such as firmware_running(), which take this same
        // non-recursive mutex; evaluating it under the lock would deadlock.
        lock.unlock();
        bool done = condition();
        lock.lock();
        if (done)
            return true;
        // Conditions may look at files as well: look again at least every
        // few milliseconds.
        if (state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                    std::chrono::milliseconds(5))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // One last look after the deadline, since the condition may have come true during the
            // final wait.
            lock.unlock();
            return condition();
        }
    }
}

namespace {

int64_t nowMs();

// Everything the serving thread does, with the board's options and paths.
class Server {
public:
    // Keeps references only, so the Board's options, paths and state must outlive the serving
    // thread; Board::stop joins that thread first.
    Server(const BoardOptions& options, const BoardPaths& paths, Board::State& s)
        : o_(options), p_(paths), s_(s)
    {
    }

    void run();
    void shutdown();

private:
    using Proc = Board::State::Proc;

    std::string rooted(const std::string& system_path) const { return o_.root + system_path; }
    std::string ctrlClassDir() const { return rooted(kRpmsgClass) + "/" + kCtrlName; }
    std::string endpointNode(int n) const { return o_.root + "/dev/rpmsg" + std::to_string(n); }
    std::string endpointClassDir(int n) const { return ctrlClassDir() + "/rpmsg" + std::to_string(n); }

    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void notify();
    // Hands out a copy taken under the lock, so callers test a consistent set while set_faults may
    // run in another thread.
    Faults faults() const
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        return s_.faults;
    }

    // A firmware that is still starting reads as "offline", because "running" promises that the
    // link is up.
    const char* stateText() const { return s_.proc == Proc::running ? "running\n" : "offline\n"; }
    void showState();
    void onInotify();
    void onStateWritten();
    void onBindWritten();
    void startFirmware();
    bool spawnFirmware(const std::string& file);
    void tryConnect();
    void linkUp();
    void stopFirmware();
    void firmwareExited();
    void tearDownChannel();
    void onAccept(int listen_fd, int endpoint);
    void onControl(size_t index);
    void closeOpen(size_t index);
    DeviceAnswer openDevice(Board::State::Open& open, int& pass_fd);
    DeviceAnswer ioctlDevice(Board::State::Open& open, const DeviceRequest& request);
    int createEndpoint(const std::string& name);
    void destroyEndpoint(int n);
    void onEndpointData(Board::State::Open& open);
    void flushToFirmware();
    void onLinkData();
    void relayLine(const char* direction, const uint8_t* data, size_t size, bool dropped);
    void noteVideoConfig(const uint8_t* data, size_t size);

    const BoardOptions& o_;
    const BoardPaths& p_;
    Board::State& s_;
    int64_t next_connect_ms_ = 0;
    // When an empty state file is looked at again (0: not pending).
    int64_t state_recheck_ms_ = 0;
};

int64_t nowMs()
{
    // The monotonic clock keeps retry times and deadlines right when the wall clock is set.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Server::log(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "sim-board: %s\n", line);
}

// Takes the mutex itself, so it must not be called with the mutex held.
void Server::notify()
{
    std::lock_guard<std::mutex> lock(s_.mutex);
    s_.changed.notify_all();
}

// Rewrites the state file only when it does not show the state already: a
// needless rename could replace a write that has just landed unread.
void Server::showState()
{
    const char* text = stateText();
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.running = s_.proc != Proc::offline;
    }
    const std::string shown = readText(p_.state);
    if (shown.empty()) {
        // Truncated by a writer whose text is still to come: a rename now
        // would take its write away. Its own event shows the state; a
        // writer that wrote nothing is caught by the re-check.
        state_recheck_ms_ = nowMs() + kStateRecheckMs;
    } else if (shown != text) {
        writeTextAtomically(p_.state, text);
    }
    notify();
}

// Several writes seen in one read lead to a single call per file, because the handlers read the
// file's present text and not the event.
void Server::onInotify()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(s_.inotify, buffer, sizeof buffer);
    bool state_written = false;
    bool bind_written = false;
    for (ssize_t at = 0; n > 0 && at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buffer + at);
        // Records vary in length: the name that follows the header takes e->len bytes, padding
        // included.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0)
            continue;
        if (e->wd == s_.rproc_watch && strcmp(e->name, "state") == 0)
            state_written = true;
        else if (e->wd == s_.bind_watch && strcmp(e->name, "bind") == 0)
            bind_written = true;
    }
    // The state goes before the bind: an in-process start shows its channel at once, and
    // onBindWritten ignores a bind while there is no channel.
    if (state_written)
        onStateWritten();
    if (bind_written)
        onBindWritten();
}

// Turns the text in the state file into a start or a stop, then puts the real state back in the
// file. Refused requests leave proc alone, so their writer reads back the old state.
void Server::onStateWritten()
{
    std::string written = readText(p_.state);
    if (written.empty()) {
        // A later writer has truncated the file: its event follows.
        state_recheck_ms_ = nowMs() + kStateRecheckMs;
        notify();
        return;
    }
    std::string request = trimmed(written);
    // The kernel refuses "start" while running and "stop" while offline;
    // anything else it refuses too. The file then shows the state again.
    if (request == "start" && s_.proc == Proc::offline)
        startFirmware();
    else if (request == "stop" && s_.proc != Proc::offline)
        stopFirmware();
    // Show the state again unless a newer write has landed meanwhile: its
    // own event follows and must find its text.
    if (readText(p_.state) == written)
        showState();
    else
        notify();
}

void Server::startFirmware()
{
    std::string name = trimmed(readText(p_.firmware));
    // The name must be a plain file name below /lib/firmware. A new board's firmware file holds
    // only a newline, which trims to empty, so a start before a name is written is refused here.
    if (name.empty() || name.find('/') != std::string::npos) {
        log("refusing firmware name '%s'", name.c_str());
        return;
    }
    std::string file = rooted("/lib/firmware/") + name;
    if (o_.in_process.start == nullptr && access(file.c_str(), R_OK) != 0) {
        log("firmware %s: %s", file.c_str(), strerror(errno));
        return;
    }
    // proc stays offline and the start is not counted; the caller then shows "offline" in the
    // state file again.
    if (faults().never_running) {
        log("firmware %s accepted but never runs (fault)", name.c_str());
        return;
    }
    // Neither the reply address nor unsent messages may carry over to a new firmware.
    s_.peer = -1;
    s_.to_firmware.clear();
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.starts++;
    }
    if (o_.in_process.start != nullptr) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
            log("link socket pair: %s", strerror(errno));
            return;
        }
        // The board serves one end of the pair and hands the other to the in-process firmware. No
        // connecting is needed, so the link counts as up as soon as the callback returns.
        s_.link_fd = pair[0];
        s_.proc = Proc::starting;
        o_.in_process.start(pair[1]);
        linkUp();
        return;
    }
    if (!spawnFirmware(file))
        return;
    s_.proc = Proc::starting;
    // The first connection attempt is due at once; failed ones are repeated by the run loop.
    next_connect_ms_ = nowMs();
}

// The firmware's --help text (standard output and error), or empty.
std::string helpText(const std::vector<std::string>& command)
{
    std::vector<std::string> args = command;
    args.push_back("--help");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the child if the thread that forked it ends, so a dying board leaves no
        // process behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        syscall(SYS_close_range, 3, ~0u, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent still holds the write end, read would never report the end of the output.
    close(out[1]);
    std::string text;
    // Ends with the output; qemu may start slowly on a loaded machine.
    const int64_t deadline = nowMs() + 60000;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int64_t left = deadline - nowMs();
        if (pid < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        // The size is tested before appending, so the text may pass 65536 by up to one buffer
        // before the loop ends.
        if (n <= 0 || text.size() > 65536)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (pid > 0) {
        // After a timeout or overlong output the child may still be alive. One that has already
        // exited is not reaped yet, so its number cannot belong to another process.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return text;
}

// Builds the command line from what the firmware's help text mentions, then forks. An ARM image is
// run through the emulator, so both the help call and the real start begin with { qemu, file }.
bool Server::spawnFirmware(const std::string& file)
{
    std::vector<std::string> args;
    if (isArmElf(file))
        args.push_back(o_.qemu);
    args.push_back(file);
    // Only the endpoint options this firmware build knows: an unknown one
    // would end it at once.
    std::string help = helpText(args);
    if (help.find("--link") != std::string::npos)
        args.insert(args.end(), {"--link", p_.link_socket});
    else
        log("firmware %s has no link port (--link): Linux cannot reach it", file.c_str());
    if (help.find("--fpga") != std::string::npos)
        args.insert(args.end(), {"--fpga", p_.fpga_file});
    // Consoles on the board's terminals (descriptors 3 and 4 in the child);
    // without these options console 0 is standard input and output.
    bool console0_fd = !p_.console0.empty() && help.find("--console0-fd") != std::string::npos;
    bool console1_fd = s_.console1_master >= 0 && help.find("--console1-fd") != std::string::npos;
    if (console0_fd)
        args.insert(args.end(), {"--console0-fd", "3"});
    if (console1_fd)
        args.insert(args.end(), {"--console1-fd", "4"});
    // The caller's own arguments come after those the board adds.
    args.insert(args.end(), o_.firmware_args.begin(), o_.firmware_args.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A socket file from an earlier firmware goes away, so connecting succeeds only once the new
    // process listens there.
    unlink(p_.link_socket.c_str());
    int err = open(p_.firmware_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, no death signal will come; a changed parent
        // number reveals that case.
        if (getppid() != parent)
            _exit(127);
        // Blocked and ignored signals survive exec, so the firmware would inherit the board's
        // settings and might not react to SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        int null_fd = open("/dev/null", O_RDONLY);
        // With console 0 on descriptor 3, standard input is empty and standard output goes to the
        // log. Otherwise the terminal itself serves as both, or the idle pipe as input and the log
        // as output.
        if (console0_fd) {
            dup2(null_fd, 0);
            dup2(err >= 0 ? err : null_fd, 1);
        } else {
            if (s_.console_master >= 0)
                dup2(s_.console_master, 0);
            if (!p_.console0.empty())
                dup2(s_.console_master, 1);
            else if (err >= 0)
                dup2(err, 1);
        }
        if (err >= 0)
            dup2(err, 2);
        // dup2 clears close-on-exec on the copies.
        if (console0_fd)
            dup2(s_.console_master, 3);
        if (console1_fd)
            dup2(s_.console1_master, 4);
        // Closes everything above the last console descriptor: from 5 with console 1, from 4 with
        // console 0 alone, from 3 with neither.
        syscall(SYS_close_range, console1_fd ? 5 : console0_fd ? 4 : 3, ~0u, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (err >= 0)
        close(err);
    if (pid < 0) {
        log("cannot start the firmware: %s", strerror(errno));
        return false;
    }
    // The child has not been reaped, so its number still refers to it here.
    s_.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.pid = pid;
    }
    log("firmware %s started as process %d", file.c_str(), static_cast<int>(pid));
    return true;
}

// One attempt to reach the firmware's link socket. Until the process listens there the connect
// fails, and the next try is due 10 ms later.
void Server::tryConnect()
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Fits because start() limits the root: "/sim/link.sock" has 14 characters and 17 are
    // reserved.
    strcpy(a.sun_path, p_.link_socket.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // The link is non-blocking only after connecting; from then on a firmware that does not
        // read must not hold up the serving thread.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        s_.link_fd = fd;
        linkUp();
        return;
    }
    if (fd >= 0)
        close(fd);
    next_connect_ms_ = nowMs() + kConnectRetryMs;
}

// The firmware is up: its channel appears before the state says "running",
// so that "running" always implies the channel.
void Server::linkUp()
{
    // Present even with the no_channel fault, where the processor reaches "running" with an empty
    // virtio0 directory.
    fs::create_directories(rooted(kRproc) + "/virtio0");
    if (!faults().no_channel) {
        fs::create_directories(p_.channel);
        // The placeholder must be replaced by the driver's name before a bind is accepted.
        writeTextAtomically(p_.channel + "/driver_override", "(null)\n");
        s_.channel = true;
        // The kernel creates the control device while the bind write is in
        // progress; a plain file cannot hold that write up, so the device is
        // shown with the channel and refuses opens until the bind. The bind's
        // inotify event is queued before the writer can connect, and is
        // handled first.
        fs::create_directories(p_.channel + "/rpmsg/" + kCtrlName);
        fs::create_directories(ctrlClassDir());
        s_.ctrl_listen = listenAt(p_.ctrl_node);
        if (s_.ctrl_listen < 0)
            log("control node %s: %s", p_.ctrl_node.c_str(), strerror(errno));
    }
    s_.proc = Proc::running;
    showState();
}

void Server::stopFirmware()
{
    if (o_.in_process.start != nullptr) {
        // The link closes before the stop callback runs, so in-process firmware finds end-of-file
        // on its own end when asked to stop.
        if (s_.link_fd >= 0) {
            close(s_.link_fd);
            s_.link_fd = -1;
        }
        if (o_.in_process.stop != nullptr)
            o_.in_process.stop();
    }
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        pid = s_.pid;
    }
    if (pid > 0) {
        // The serving thread waits here for up to stop_grace_ms and relays nothing meanwhile.
        // Without a pidfd it cannot watch for the exit and goes straight to SIGKILL.
        kill(pid, SIGTERM);
        pollfd p{s_.pidfd, POLLIN, 0};
        if (s_.pidfd < 0 || poll(&p, 1, static_cast<int>(o_.stop_grace_ms)) != 1) {
            log("firmware %d ignored SIGTERM; killing it", static_cast<int>(pid));
            kill(pid, SIGKILL);
        }
        int status = 0;
        // Reaps the child, trying again when a signal interrupts the wait, before its number is
        // forgotten.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        log("firmware %d stopped", static_cast<int>(pid));
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.pid = 0;
    }
    if (s_.pidfd >= 0) {
        close(s_.pidfd);
        s_.pidfd = -1;
    }
    if (s_.link_fd >= 0) {
        close(s_.link_fd);
        s_.link_fd = -1;
    }
    s_.to_firmware.clear();
    tearDownChannel();
    s_.proc = Proc::offline;
    std::lock_guard<std::mutex> lock(s_.mutex);
    // Also counts stopping a firmware that had already ended by itself, and the stop that belongs
    // to the board's shutdown.
    s_.stops++;
}

// A firmware that ends by itself is a halted core: the kernel still shows
// it running with its channel until someone stops it; what Linux sends is
// lost.
void Server::firmwareExited()
{
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(s_.mutex);
        pid = s_.pid;
    }
    int status = 0;
    // Reaps without blocking. Clearing the pid afterwards keeps a later stopFirmware from
    // signalling a number that may have passed to another process.
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status))
            log("firmware %d exited with status %d", static_cast<int>(pid), WEXITSTATUS(status));
        else
            log("firmware %d ended by signal %d", static_cast<int>(pid), WTERMSIG(status));
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.pid = 0;
    }
    // The pidfd of an ended process stays readable, so leaving it in the poll set would keep the
    // loop spinning.
    close(s_.pidfd);
    s_.pidfd = -1;
    if (s_.link_fd >= 0) {
        close(s_.link_fd);
        s_.link_fd = -1;
    }
    if (s_.proc == Proc::starting) {
        // It never came up: no channel, but the processor counts as started.
        s_.proc = Proc::running;
        showState();
    }
    notify();
}

// Removes the device nodes and ends the opens but leaves proc as it is: after remove_channel the
// state still says "running", while a stop sets "offline" itself afterwards.
void Server::tearDownChannel()
{
    for (auto& [n, e] : s_.endpoints) {
        close(e.listen_fd);
        unlink(endpointNode(n).c_str());
    }
    s_.endpoints.clear();
    if (s_.ctrl_listen >= 0) {
        close(s_.ctrl_listen);
        s_.ctrl_listen = -1;
    }
    unlink(p_.ctrl_node.c_str());
    // The endpoints' class directories lie below this one and go with it.
    removeTree(ctrlClassDir());
    removeTree(rooted(kRproc) + "/virtio0");
    // Descriptors still open read end-of-file once the devices are gone.
    while (!s_.opens.empty())
        closeOpen(s_.opens.size() - 1);
    s_.channel = false;
    s_.bound = false;
    s_.peer = -1;
    notify();
}

void Server::onBindWritten()
{
    // A bind counts only if the channel exists, is not bound yet and already names the driver in
    // driver_override. One written too early is not remembered and has to be written again.
    std::string name = trimmed(readText(p_.bind));
    if (!s_.channel || s_.bound || name != kChannelDir)
        return;
    if (trimmed(readText(p_.channel + "/driver_override")) != kDriver)
        return;
    s_.bound = true;
    notify();
}

void Server::onAccept(int listen_fd, int endpoint)
{
    // A client may have gone away since poll reported it; the non-blocking accept then fails and
    // nothing is recorded.
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0)
        return;
    // There is no data socket yet: the client first has to send an open request on this
    // connection.
    Board::State::Open open;
    open.control = c;
    open.endpoint = endpoint;
    s_.opens.push_back(open);
}

void Server::closeOpen(size_t index)
{
    // Copied because erase destroys the element. Later opens move down by one index, so code that
    // closes several works from the back.
    Board::State::Open open = s_.opens[index];
    s_.opens.erase(s_.opens.begin() + static_cast<long>(index));
    close(open.control);
    if (open.data >= 0)
        close(open.data);
    // Only the connection that holds the endpoint frees it. One refused with -EBUSY is closed here
    // too and must leave the holder's claim in place.
    auto e = s_.endpoints.find(open.endpoint);
    if (e != s_.endpoints.end() && e->second.open_control == open.control)
        e->second.open_control = -1;
}

// Handles one request from a client. A hang-up or receive error ends the open; otherwise there is
// an answer, which is -EINVAL for a second open or for an ioctl before the open.
void Server::onControl(size_t index)
{
    DeviceRequest request;
    int got = vqe_common::receiveDeviceRequest(s_.opens[index].control, request);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        closeOpen(index);
        notify();
        return;
    }
    Board::State::Open& open = s_.opens[index];
    int pass_fd = -1;
    DeviceAnswer answer;
    if (request.kind == vqe_common::DEV_REQ_OPEN && open.data < 0) {
        answer = openDevice(open, pass_fd);
    } else if (request.kind == vqe_common::DEV_REQ_IOCTL && open.data >= 0) {
        answer = ioctlDevice(open, request);
    } else {
        answer.result = -EINVAL;
    }
    answer.kind = request.kind;
    vqe_common::sendDeviceAnswer(open.control, answer, pass_fd);
    // If the board kept its copy of the client's end, the data socket would not report end-of-file
    // when the client closes.
    if (pass_fd >= 0)
        close(pass_fd);
    // A refused open ends the connection, while a failed ioctl leaves the device open.
    if (answer.result < 0 && request.kind == vqe_common::DEV_REQ_OPEN)
        closeOpen(index);
    notify();
}

// On success the client's end of a new socket pair is returned in pass_fd. The control device
// needs a bind first; an endpoint must still exist and have no other open.
DeviceAnswer Server::openDevice(Board::State::Open& open, int& pass_fd)
{
    DeviceAnswer answer;
    if (open.endpoint == -1 && !s_.bound) {
        answer.result = -ENODEV;
        return answer;
    }
    if (open.endpoint >= 0) {
        auto e = s_.endpoints.find(open.endpoint);
        int fault = faults().endpoint_open_errno;
        // The order decides which error wins: a vanished endpoint, then the injected fault, then
        // an endpoint in use.
        if (e == s_.endpoints.end())
            answer.result = -ENODEV;
        else if (fault != 0)
            answer.result = -fault;
        else if (e->second.open_control >= 0)
            answer.result = -EBUSY;
        if (answer.result < 0)
            return answer;
        // Claimed before the socket pair exists. If that fails, onControl closes the open and
        // closeOpen releases the claim.
        e->second.open_control = open.control;
        answer.value = kMaxMessage;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        answer.result = -errno;
        return answer;
    }
    // Only the board's end is non-blocking, so the client's writes wait when the queue is full.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    int bound = kEndpointSendBuffer;
    // Messages waiting on a Unix socket count against their sender's buffer, so the limit belongs
    // on the client's end.
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bound, sizeof bound);
    open.data = pair[0];
    pass_fd = pair[1];
    return answer;
}

DeviceAnswer Server::ioctlDevice(Board::State::Open& open, const DeviceRequest& request)
{
    DeviceAnswer answer;
    Faults f = faults();
    if (open.endpoint == -1 && request.code == RPMSG_CREATE_EPT_IOCTL) {
        if (request.argument.size() != RPMSG_EPT_INFO_SIZE)
            answer.result = -EINVAL;
        else if (f.create_ept_errno != 0)
            answer.result = -f.create_ept_errno;
        else {
            const char* raw = reinterpret_cast<const char*>(request.argument.data());
            // strnlen stops at the size of the name field, so a name without a terminating NUL
            // does not read past it.
            answer.result = createEndpoint(std::string(raw, strnlen(raw, RPMSG_EPT_NAME_SIZE)));
        }
    } else if (open.endpoint >= 0 && request.code == RPMSG_DESTROY_EPT_IOCTL) {
        if (f.destroy_ept_errno != 0) {
            answer.result = -f.destroy_ept_errno;
        } else {
            int n = open.endpoint;
            destroyEndpoint(n);
            // The descriptor stays open after its endpoint is gone; further ioctls on it answer
            // -ENODEV.
            open.endpoint = -2;
        }
    } else if (open.endpoint == -2) {
        answer.result = -ENODEV;
    } else {
        answer.result = -ENOTTY;
    }
    return answer;
}

// Takes the lowest free number and returns 0 or a negative errno. The number itself is not
// returned, so the client finds its endpoint through the name file. With 0 and 2 in use, the next
// one is 1.
int Server::createEndpoint(const std::string& name)
{
    for (int n = 0; n < kMaxEndpoints; ++n) {
        // Numbers used by other drivers' endpoints are taken too.
        if (s_.endpoints.count(n) != 0 || access(endpointClassDir(n).c_str(), F_OK) == 0)
            continue;
        // The directory and name come before the node, so an endpoint that accepts opens can
        // already be looked up by name.
        fs::create_directories(endpointClassDir(n));
        writeTextAtomically(endpointClassDir(n) + "/name", name + "\n");
        Board::State::Endpoint e;
        e.name = name;
        e.listen_fd = listenAt(endpointNode(n));
        if (e.listen_fd < 0) {
            // Saved because the cleanup that follows may change errno.
            int error = errno;
            removeTree(endpointClassDir(n));
            return -error;
        }
        s_.endpoints[n] = e;
        return 0;
    }
    return -ENOSPC;
}

void Server::destroyEndpoint(int n)
{
    auto e = s_.endpoints.find(n);
    if (e == s_.endpoints.end())
        return;
    close(e->second.listen_fd);
    unlink(endpointNode(n).c_str());
    removeTree(endpointClassDir(n));
    // The open descriptor reads end-of-file from now on.
    for (Board::State::Open& open : s_.opens) {
        // Shut down, not closed: the open still owns this descriptor, and closeOpen closes it
        // later. Endpoint -2 also takes it out of the data polling.
        if (open.endpoint == n && open.data >= 0) {
            ::shutdown(open.data, SHUT_RDWR);
            open.endpoint = -2;
        }
    }
    s_.endpoints.erase(e);
}

void Server::relayLine(const char* direction, const uint8_t* data, size_t size, bool dropped)
{
    char line[64];
    // A 12-byte message from Linux that found no link reads, for example, "L>F 12 0a000000ffff0102
    // dropped".
    snprintf(line, sizeof line, "%s %zu %s%s", direction, size, hex8(data, size).c_str(),
             dropped ? " dropped" : "");
    if (s_.relay_log != nullptr) {
        fprintf(s_.relay_log, "%s\n", line);
        // Flushed line by line so that the log can be followed while the board runs.
        fflush(s_.relay_log);
    }
    std::lock_guard<std::mutex> lock(s_.mutex);
    s_.relay.push_back(line);
    s_.changed.notify_all();
}

void Server::onEndpointData(Board::State::Open& open)
{
    uint8_t message[kMaxMessage + 1];
    ssize_t n = recv(open.data, message, sizeof message, MSG_DONTWAIT);
    if (n <= 0) {
        // Only the data socket closes here; the open, and its claim on the endpoint, last until
        // the control connection ends.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(open.data);
            open.data = -1;
        }
        return;
    }
    if (s_.peer < 0)
        s_.peer = open.endpoint;
    size_t size = static_cast<size_t>(n);
    if (s_.link_fd < 0) {
        // Without a firmware the message is still taken and recorded as dropped, so the sender
        // notices no error.
        relayLine("L>F", message, size, true);
        return;
    }
    relayLine("L>F", message, size, false);
    s_.to_firmware.emplace_back(message, message + size);
    // Tries to send at once; what the link does not take waits for POLLOUT in the run loop.
    flushToFirmware();
}

void Server::flushToFirmware()
{
    while (!s_.to_firmware.empty() && s_.link_fd >= 0) {
        const std::vector<uint8_t>& m = s_.to_firmware.front();
        // A SEQPACKET socket takes a message whole or not at all, so no partial write has to be
        // tracked. MSG_NOSIGNAL turns a hang-up into an error where SIGPIPE would end the board.
        ssize_t n = send(s_.link_fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // The message stays at the front of the queue, which preserves the order for the next
        // attempt.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n < 0) {
            // The firmware hung up; its side reads nothing more.
            log("link to the firmware: %s", strerror(errno));
            close(s_.link_fd);
            s_.link_fd = -1;
            s_.to_firmware.clear();
            return;
        }
        s_.to_firmware.pop_front();
    }
}

void Server::onLinkData()
{
    uint8_t message[kMaxMessage + 1];
    ssize_t n = recv(s_.link_fd, message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // The processor still counts as running; the end of the process or a stop request settles the
    // rest.
    if (n <= 0) {
        log("the firmware closed its link");
        close(s_.link_fd);
        s_.link_fd = -1;
        s_.to_firmware.clear();
        notify();
        return;
    }
    size_t size = static_cast<size_t>(n);
    int data = -1;
    // The first speaker's number is kept after its endpoint is destroyed. Output then finds no
    // receiver and is recorded as dropped, unless a new endpoint has taken the number.
    auto e = s_.endpoints.find(s_.peer);
    if (e != s_.endpoints.end()) {
        for (const Board::State::Open& open : s_.opens)
            if (open.control == e->second.open_control)
                data = open.data;
    }
    // A client whose queue is full loses the message, so it cannot hold up the other traffic.
    bool sent = data >= 0 && send(data, message, size, MSG_DONTWAIT | MSG_NOSIGNAL) == n;
    relayLine("F>L", message, size, !sent);
    noteVideoConfig(message, size);
}

// The frame source runs at the recording rate the firmware configures.
void Server::noteVideoConfig(const uint8_t* data, size_t size)
{
    // Runs for messages from the firmware only and skips replies and other ids. The rates are
    // taken even when the message itself was dropped on its way to Linux.
    wire::rpmsg_header header;
    wire::vbuf_config config;
    if (s_.videobuf == nullptr || !header.decode(wire::const_bytes(data, size)) || !header.is_request() ||
        header.id() != wire::RPMSG_VBUF_CONFIG || !config.decode(wire::const_bytes(data, size).from(header.kSize)))
        return;
    s_.videobuf->set_config_rate(config.record_fps);
    s_.videobuf->set_playback_rate(config.playback_fps);
}

// Each pass takes up the callers' requests, rebuilds the poll set from the current state and
// handles what is ready. It returns on a stop request, or when poll fails for a reason other than
// a signal.
void Server::run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s_.mutex);
            if (s_.stop_requested)
                return;
        }
        bool remove_now = false;
        {
            std::lock_guard<std::mutex> lock(s_.mutex);
            remove_now = s_.remove_channel_requested;
            // Read and cleared under one lock, so a request that arrives during the teardown is
            // kept for another pass.
            s_.remove_channel_requested = false;
        }
        if (remove_now)
            tearDownChannel();

        Faults f = faults();
        std::vector<pollfd> fds;
        enum Kind { wake, inotify, link, pid, ctrl_listen, ept_listen, control, data };
        std::vector<std::pair<Kind, int>> what;
        // Both lists grow together, so what[i] always describes fds[i].
        auto add = [&](int fd, short events, Kind k, int index) {
            fds.push_back({fd, events, 0});
            what.emplace_back(k, index);
        };
        add(s_.wake[0], POLLIN, wake, 0);
        add(s_.inotify, POLLIN, inotify, 0);
        if (s_.link_fd >= 0)
            add(s_.link_fd, static_cast<short>(POLLIN | (s_.to_firmware.empty() ? 0 : POLLOUT)), link, 0);
        if (s_.pidfd >= 0)
            add(s_.pidfd, POLLIN, pid, 0);
        if (s_.ctrl_listen >= 0)
            add(s_.ctrl_listen, POLLIN, ctrl_listen, 0);
        for (auto& [n, e] : s_.endpoints)
            add(e.listen_fd, POLLIN, ept_listen, n);
        // Each open may add one message per pass, so the limit can be exceeded a little: with a
        // limit of 4, 3 messages waiting and two opens ready, the queue can reach 5.
        bool take_data = !f.queue_full && s_.to_firmware.size() < o_.queue_limit;
        for (size_t i = 0; i < s_.opens.size(); ++i) {
            add(s_.opens[i].control, POLLIN, control, static_cast<int>(i));
            if (take_data && s_.opens[i].data >= 0 && s_.opens[i].endpoint >= 0)
                add(s_.opens[i].data, POLLIN, data, static_cast<int>(i));
        }

        // Sleeps without limit unless a connection attempt or a state re-check is due. With the
        // one due in 10 ms and the other in 500, poll waits 10.
        int timeout = -1;
        if (s_.proc == Proc::starting && s_.link_fd < 0 && s_.pidfd >= 0)
            timeout = static_cast<int>(std::max<int64_t>(0, next_connect_ms_ - nowMs()));
        if (state_recheck_ms_ != 0) {
            const int recheck = static_cast<int>(std::max<int64_t>(0, state_recheck_ms_ - nowMs()));
            timeout = timeout < 0 ? recheck : std::min(timeout, recheck);
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            return;

        if (state_recheck_ms_ != 0 && nowMs() >= state_recheck_ms_) {
            state_recheck_ms_ = 0;
            // Still empty when the time is up: the writer left no text, so the state is put back
            // for readers.
            if (readText(p_.state).empty())
                writeTextAtomically(p_.state, stateText());
        }

        // Tested before the pass can end early, because a plain timeout of poll is the usual
        // reason to be here.
        if (s_.proc == Proc::starting && s_.link_fd < 0 && s_.pidfd >= 0 && nowMs() >= next_connect_ms_)
            tryConnect();
        if (ready <= 0)
            continue;

        // Opens that close during this pass shift the indices: handle the
        // control connections last and from the back.
        std::vector<std::pair<int, int>> controls;
        bool state_event = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            short r = fds[i].revents;
            if (r == 0)
                continue;
            auto [k, index] = what[i];
            switch (k) {
            case wake: {
                char drain[64];
                (void)!read(s_.wake[0], drain, sizeof drain);
                // One read empties the pipe of several pending wake-ups; the flags are looked at
                // when the loop starts over.
                break;
            }
            case inotify:
                state_event = true;
                break;
            case link:
                if (s_.link_fd >= 0 && (r & POLLOUT))
                    flushToFirmware();
                // Tested again because flushToFirmware closes the link when sending fails.
                if (s_.link_fd >= 0 && (r & (POLLIN | POLLHUP | POLLERR)))
                    onLinkData();
                break;
            case pid:
                if (s_.pidfd >= 0)
                    firmwareExited();
                break;
            case ctrl_listen:
                if (s_.ctrl_listen >= 0)
                    onAccept(s_.ctrl_listen, -1);
                break;
            case ept_listen: {
                auto e = s_.endpoints.find(index);
                if (e != s_.endpoints.end())
                    onAccept(e->second.listen_fd, index);
                break;
            }
            case data:
                // The descriptor is compared as well as the index, so a data socket closed or
                // replaced earlier in this pass is not read by mistake.
                if (static_cast<size_t>(index) < s_.opens.size() && s_.opens[index].data == fds[i].fd)
                    onEndpointData(s_.opens[index]);
                break;
            case control:
                controls.emplace_back(index, fds[i].fd);
                break;
            }
        }
        // A control request can destroy an endpoint or close an open, so data that was ready in
        // this pass has been relayed by now.
        for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
            size_t index = static_cast<size_t>(it->first);
            if (index < s_.opens.size() && s_.opens[index].control == it->second)
                onControl(index);
        }
        // Last: Linux wrote the messages and closed its endpoint before it
        // wrote "stop", and a stop must not overtake them.
        if (state_event)
            onInotify();
    }
}

void Server::shutdown()
{
    if (s_.proc != Proc::offline)
        stopFirmware();
    // stopFirmware has already done this if it ran; for a board that was offline it only clears
    // leftovers.
    tearDownChannel();
    writeTextAtomically(p_.state, "offline\n");
    std::lock_guard<std::mutex> lock(s_.mutex);
    s_.running = false;
    s_.changed.notify_all();
}

} // namespace

int Board::start(std::string* error)
{
    // Takes a positive errno value and returns it negated, so start() gives 0 or a negative errno
    // with its reason in *error.
    auto fail = [&](int code, const std::string& why) {
        if (error != nullptr)
            *error = why;
        return -code;
    };
    std::string& root = options_.root;
    // "/tmp/cam//" becomes "/tmp/cam", while a lone "/" stays.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty() || root.front() != '/')
        return fail(EINVAL, "the root must be an absolute path");
    if (root.size() > max_root_length())
        return fail(ENAMETOOLONG, "root too long for the socket paths below it (at most " +
                                      std::to_string(max_root_length()) + " characters)");

    std::string rproc = root + kRproc;
    paths_.rproc = rproc;
    paths_.state = rproc + "/state";
    paths_.firmware = rproc + "/firmware";
    paths_.bind = root + kBindDir + "/bind";
    paths_.channel = rproc + "/virtio0/" + kChannelDir;
    paths_.ctrl_node = root + "/dev/" + kCtrlName;
    paths_.link_socket = root + "/sim/link.sock";
    paths_.relay_log = root + "/sim/relay.log";
    paths_.modprobe_log = root + "/sim/modprobe.log";
    paths_.firmware_log = root + "/sim/firmware.log";
    paths_.fpga_file = root + "/sim/fpga.bin";

    std::error_code ec;
    for (const std::string& dir : {rproc, root + kBindDir, root + kRpmsgClass, root + "/dev",
                                   root + "/lib/firmware", root + "/sim", root + "/sbin"}) {
        fs::create_directories(dir, ec);
        if (ec)
            return fail(ec.value(), dir + ": " + ec.message());
    }
    // Left over from a board that was killed.
    removeTree(rproc + "/virtio0");
    removeTree(root + kRpmsgClass + "/" + kCtrlName);
    // The FPGA's registers come up at their reset values at every power-on;
    // a reused root keeps only what a camera keeps across a restart.
    if (unlink(paths_.fpga_file.c_str()) != 0 && errno != ENOENT)
        return fail(errno, paths_.fpga_file + ": " + strerror(errno));
    if (!writeTextAtomically(paths_.state, "offline\n") || !writeTextAtomically(paths_.firmware, "\n") ||
        !writeTextAtomically(paths_.bind, ""))
        return fail(errno, "cannot write the remoteproc files: " + std::string(strerror(errno)));

    if (!options_.firmware_file.empty()) {
        std::string target = root + "/lib/firmware/" + kFirmwareName;
        fs::copy_file(options_.firmware_file, target, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return fail(ec.value(), "cannot install " + options_.firmware_file + ": " + ec.message());
        // A native firmware image is executed directly, so it needs execute permission.
        chmod(target.c_str(), 0755);
    }

    std::string modprobe = root + "/sbin/modprobe";
    // Each call appends its arguments as one line: "modprobe -r foo" is logged as "-r foo".
    std::string script = "#!/bin/sh\n# modprobe stand-in of the simulated board: records, succeeds.\n"
                         "printf '%s\\n' \"$*\" >> " +
                         shellQuoted(paths_.modprobe_log) + "\nexit 0\n";
    if (!writeTextAtomically(modprobe, script) || chmod(modprobe.c_str(), 0755) != 0)
        return fail(errno, "cannot write the modprobe stand-in");
    std::string standins_why;
    if (!install_selftest_standins(root, &standins_why))
        return fail(EIO, standins_why);

    if (options_.host.enabled) {
        std::string why;
        const int r = lay_out_host_files(root, options_.host, &why);
        if (r != 0)
            return fail(-r, why);
    }

    if (options_.sda_size != 0) {
        DiskImages images;
        std::string why;
        int r = create_disk_images(root, options_.sda_size, options_.sdb_size, options_.disk_fallback_dir,
                                   &images, &why);
        if (r != 0)
            return fail(-r, "disk images: " + why);
    }

    State& s = *state_;
    paths_.videobuf_node = root + "/dev/dkx_videobuf";
    paths_.videobuf_log = root + "/sim/videobuf.log";
    if (options_.videobuf_reserved != 0) {
        VideobufOptions vb;
        vb.reserved_size = options_.videobuf_reserved;
        vb.fpga_file = paths_.fpga_file;
        vb.frame_rate = options_.videobuf_frame_rate;
        vb.log_file = paths_.videobuf_log;
        s.videobuf.reset(new VideobufDevice(paths_.videobuf_node, vb));
        std::string why;
        int r = s.videobuf->start(&why);
        if (r != 0) {
            s.videobuf.reset();
            return fail(-r, "video buffer device: " + why);
        }
    }
    // Non-blocking at both ends, so neither draining the pipe nor waking the thread can hang.
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(errno, "pipe");
    s.inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (s.inotify < 0)
        return fail(errno, "inotify");
    // The watch is on the directory because each rename puts a new file in place of the old one,
    // which a watch on the file would lose. Close-write events arrive when the writer has finished
    // its text.
    s.rproc_watch = inotify_add_watch(s.inotify, rproc.c_str(), IN_CLOSE_WRITE);
    s.bind_watch = inotify_add_watch(s.inotify, (root + kBindDir).c_str(), IN_CLOSE_WRITE);
    if (s.rproc_watch < 0 || s.bind_watch < 0)
        return fail(errno, "inotify watch");
    // Starts empty with each board; if it cannot be opened, relayLine still keeps the lines in
    // memory.
    s.relay_log = fopen(paths_.relay_log.c_str(), "we");

    if (options_.in_process.start == nullptr) {
        // Console 0 lives as long as the board, so a terminal attached to it
        // stays attached across firmware restarts. The board keeps the
        // terminal side open too: the firmware never reads a hang-up.
        paths_.console0 = openTerminal(s.console_master, s.console_slave);
        paths_.console1 = openTerminal(s.console1_master, s.console1_slave);
        // The terminal's path is written below the root so that other programs can find the
        // console.
        if (!paths_.console1.empty())
            writeTextAtomically(root + "/sim/console1", paths_.console1 + "\n");
        if (!paths_.console0.empty()) {
            writeTextAtomically(root + "/sim/console0", paths_.console0 + "\n");
        } else {
            // A machine without pseudo-terminals: console 0 reads a pipe that
            // never ends, so the firmware keeps running, and writes its log.
            int pipe_fds[2];
            if (pipe2(pipe_fds, O_CLOEXEC) != 0)
                return fail(errno, "console 0");
            s.console_master = pipe_fds[0];
            s.console_slave = pipe_fds[1];
            fprintf(stderr, "sim-board: no pseudo-terminal for console 0; it is not reachable\n");
        }
    }

    // Started last, when the files, watches, device and consoles it uses exist. It captures this,
    // so the Board must stay at its address until stop().
    s.thread = std::thread([this] {
        Server server(options_, paths_, *state_);
        server.run();
        server.shutdown();
    });
    return 0;
}

void Board::stop()
{
    State& s = *state_;
    // Not joinable when start() failed early or stop() already ran; the cleanup below still
    // releases what was opened.
    if (s.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stop_requested = true;
        }
        (void)!write(s.wake[1], "s", 1);
        // The thread uses the descriptors closed below, so it has to end first.
        s.thread.join();
    }
    for (int* fd : {&s.wake[0], &s.wake[1], &s.inotify, &s.console_master, &s.console_slave, &s.console1_master,
                    &s.console1_slave}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (s.relay_log != nullptr) {
        fclose(s.relay_log);
        s.relay_log = nullptr;
    }
    if (!paths_.link_socket.empty())
        unlink(paths_.link_socket.c_str());
    // Destroyed after the join, because the serving thread sets frame rates on the device.
    s.videobuf.reset();
}

VideobufDevice* Board::videobuf()
{
    // Null unless a reserved size was given and the board has started. The board owns the device,
    // so the pointer ends with stop().
    return state_->videobuf.get();
}

} // namespace sim
