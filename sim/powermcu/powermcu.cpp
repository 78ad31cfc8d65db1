/*
 * Keeps the chip's state in a directory of small files and plays its text command line on a
 * pseudo-terminal. PowerMcuStore holds a file lock around reads and around a whole
 * read-change-write, so processes sharing a root do not mix their states. PowerMcuUart runs one
 * thread that collects bytes up to a CR, records the word with the line settings then in force,
 * applies it through the store and writes the answer. The recorded traffic is shared with callers
 * under mutex_, and stop() joins the threads before it closes the descriptors they use.
 */
#include "powermcu.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// Makes each parent in turn: "/a/b" gives "/a", then "/a/b". Results are ignored because a
// directory that exists already is the normal case; a real failure shows when a file is opened
// there.
void makeDirs(const std::string& path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// A missing file reads as empty text, so an absent switches file means that no switch is set.
std::string readFile(const std::string& path, bool* found = nullptr)
{
    std::ifstream file(path, std::ios::binary);
    if (found != nullptr)
        *found = static_cast<bool>(file);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Written beside and renamed, so a reader never sees half a file.
void writeFile(const std::string& path, const std::string& content)
{
    // The temporary name is fixed, so two writers of one path would collide; the store calls this
    // only under its DirLock. The inner block closes the stream, and so flushes it, before the
    // rename.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << content;
    }
    rename(tmp.c_str(), path.c_str());
}

// Exclusive flock on the directory's lock file for the lifetime of the object. Each instance opens
// the file anew, so a second one taken while the first is alive blocks even within the same
// thread.
class DirLock {
public:
    explicit DirLock(const std::string& dir) : fd_(open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~DirLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int fd_;
};

} // namespace

PowerMcuStore::PowerMcuStore(const std::string& root) : dir_(root + "/sim/powermcu") {}

bool PowerMcuStore::exists() const
{
    struct stat st;
    return stat((dir_ + "/state").c_str(), &st) == 0;
}

void PowerMcuStore::create(const PowerMcuState& initial)
{
    makeDirs(dir_);
    DirLock lock(dir_);
    // Checked under the lock, so of two processes creating at once the second keeps the first
    // one's state. exists() takes no lock itself and can be called here.
    if (!exists())
        writeUnlocked(initial);
}

PowerMcuState PowerMcuStore::read() const
{
    DirLock lock(dir_);
    return readUnlocked();
}

// The change runs with the lock held: calling read() or modify() on the same store from inside it
// would wait forever.
PowerMcuState PowerMcuStore::modify(const std::function<void(PowerMcuState&)>& change)
{
    DirLock lock(dir_);
    PowerMcuState state = readUnlocked();
    change(state);
    writeUnlocked(state);
    return state;
}

// Scalars as key=value lines; the texts and the image in files of their own.
PowerMcuState PowerMcuStore::readUnlocked() const
{
    // Scalars without a line in the state file keep their defaults and unknown keys are skipped,
    // but the three texts are always replaced, with empty text if their file is missing.
    PowerMcuState state;
    std::istringstream lines(readFile(dir_ + "/state"));
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "mode")
            state.boot_loader = value == "bootloader";
        else if (key == "fan")
            state.fan = atoi(value.c_str());
        else if (key == "voltage_mv")
            state.voltage_mv = atoi(value.c_str());
        else if (key == "watchdog")
            state.watchdog = value == "on";
        else if (key == "temperature")
            state.temperature = strtof(value.c_str(), nullptr);
        else if (key == "last_request")
            state.last_request = value;
        else if (key == "flashes")
            state.flashes = atoi(value.c_str());
    }
    state.version = readFile(dir_ + "/version");
    state.error_log = readFile(dir_ + "/errorlog");
    state.flash = readFile(dir_ + "/flash.hex");
    return state;
}

void PowerMcuStore::writeUnlocked(const PowerMcuState& state) const
{
    char temperature[32];
    // Six significant digits hide the float's rounding: 36.6f is written as 36.6.
    snprintf(temperature, sizeof temperature, "%g", static_cast<double>(state.temperature));
    std::ostringstream text;
    text << "mode=" << (state.boot_loader ? "bootloader" : "application") << "\n"
         << "fan=" << state.fan << "\n"
         << "voltage_mv=" << state.voltage_mv << "\n"
         << "watchdog=" << (state.watchdog ? "on" : "off") << "\n"
         << "temperature=" << temperature << "\n"
         << "last_request=" << state.last_request << "\n"
         << "flashes=" << state.flashes << "\n";
    // The state file goes last because exists() looks only for it: once it appears, the other
    // three files are in place.
    writeFile(dir_ + "/version", state.version);
    writeFile(dir_ + "/errorlog", state.error_log);
    writeFile(dir_ + "/flash.hex", state.flash);
    writeFile(dir_ + "/state", text.str());
}

PowerMcuSwitches parsePowerMcuSwitches(const std::string& text)
{
    // Unknown words are ignored. A hold that is negative or not a number becomes 0, which means no
    // hold.
    PowerMcuSwitches switches;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (word == "silent")
            switches.silent = true;
        else if (word == "split")
            switches.split = true;
        else if (word == "no-ok")
            switches.no_ok = true;
        else if (word.compare(0, 6, "no-ok=") == 0)
            switches.no_ok_for = word.substr(6);
        else if (word.compare(0, 5, "hold=") == 0)
            switches.hold_ms = std::max(0, atoi(word.c_str() + 5));
    }
    return switches;
}

PowerMcuUart::PowerMcuUart(const std::string& root) : root_(root), link_(root + "/dev/ttyPS1"), store_(root) {}

PowerMcuUart::~PowerMcuUart()
{
    stop();
}

int PowerMcuUart::start(std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error != nullptr)
            *error = what + ": " + strerror(errno);
        // The message is built first, since the calls in stop() may overwrite errno. stop() copes
        // with a half-finished start: it skips descriptors that are still -1 and threads that
        // never ran.
        stop();
        return -1;
    };
    store_.create();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return fail("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        return fail("ptsname");
    slave_ = name;
    // With no slave open, Linux reports a hangup on the master and its reads fail, so this
    // descriptor stays open until stop().
    slave_keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0)
        return fail(slave_);
    // A cooked 9600-baud line until a tool sets it up, so its settings show.
    termios tio;
    tcgetattr(slave_keep_, &tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_lflag |= ICANON | ECHO;
    tcsetattr(slave_keep_, TCSANOW, &tio);

    makeDirs(root_ + "/dev");
    // stop() leaves the link behind, and symlink() fails on an existing name, so an old one is
    // removed first.
    unlink(link_.c_str());
    if (symlink(slave_.c_str(), link_.c_str()) != 0)
        return fail(link_);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        return fail("pipe");
    // Set before the thread starts; otherwise serve() could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return 0;
}

void PowerMcuUart::stop()
{
    // Cleared before the wake byte is written, so that serve(), once poll() returns, sees it and
    // leaves its loop.
    running_ = false;
    if (wake_[1] >= 0) {
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    // Joined after the serving thread, which may itself start a holder. A running hold is waited
    // out, so stop() can take as long as the hold has left.
    if (holder_.joinable())
        holder_.join();
    for (int* fd : {&master_, &slave_keep_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void PowerMcuUart::holdLock(int ms)
{
    // One hold at a time: a new one waits for the previous one to end. When serve() makes the
    // call, commands go unanswered meanwhile.
    if (holder_.joinable())
        holder_.join();
    // A separate open file: flock conflicts with the tool's own open.
    const int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Taken in the caller's thread, so the lock is already held when this returns. If someone else
    // has it, the hold is dropped rather than queued.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    holder_ = std::thread([fd, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        close(fd);
    });
}

void PowerMcuUart::serve()
{
    std::string last_switches;
    while (running_) {
        // The 100 ms timeout lets a new hold word take effect without any traffic on the line.
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = poll(fds, 2, 100);
        const std::string switch_text = readFile(store_.dir() + "/switches");
        // Compares the whole text: an unchanged file does not repeat its hold, but any edit that
        // leaves hold= in place starts another. Going from "hold=500" to "hold=500 split" holds
        // again.
        if (switch_text != last_switches) {
            last_switches = switch_text;
            const PowerMcuSwitches switches = parsePowerMcuSwitches(switch_text);
            if (switches.hold_ms > 0)
                holdLock(switches.hold_ms);
        }
        if (ready <= 0 || !(fds[0].revents & POLLIN))
            continue;
        char buffer[256];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        // A read may end inside a word or carry several. "ver" followed by "sion\rupdate\r" gives
        // version, then update, because pending_ outlives the read. Only this thread touches
        // pending_, so it needs no lock.
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(c);
            }
            if (c != '\r') {
                pending_.push_back(c);
                continue;
            }
            termios tio;
            UartSettings seen;
            // On a pseudo-terminal the master reports the slave's settings. If the call fails,
            // zeros are recorded, which keeps settings_ and commands_ matched by index.
            if (tcgetattr(master_, &tio) == 0) {
                seen = {cfgetispeed(&tio), cfgetospeed(&tio), tio.c_iflag, tio.c_oflag,
                        tio.c_cflag, tio.c_lflag, tio.c_cc[VMIN], tio.c_cc[VTIME]};
            }
            const std::string word = pending_;
            pending_.clear();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(word);
                settings_.push_back(seen);
            }
            // Runs after the word is recorded, so waitForCommands() may return before the
            // command's effect is stored or its answer written.
            handleCommand(word);
        }
    }
}

void PowerMcuUart::handleCommand(const std::string& word)
{
    const PowerMcuSwitches switches = parsePowerMcuSwitches(readFile(store_.dir() + "/switches"));
    // This snapshot decides the whole command: update still gets its OK although the boot loader
    // flag is set by then.
    PowerMcuState before = store_.read();
    if (before.boot_loader)
        return; // the boot loader speaks only the programmer's protocol
    std::string text;
    bool known = true;
    if (word == "version") {
        text = before.version;
    } else if (word == "clearlog") {
        store_.modify([](PowerMcuState& s) { s.error_log.clear(); });
    } else if (word == "reboot" || word == "shutdown") {
        store_.modify([&](PowerMcuState& s) { s.last_request = word; });
    } else if (word == "update") {
        store_.modify([](PowerMcuState& s) { s.boot_loader = true; });
    } else {
        known = false;
    }
    // Tested only after the command has taken effect, so a silent chip still clears its log or
    // reboots.
    if (switches.silent)
        return;
    if (!known) {
        writeAnswer("ERROR\r\n", switches, false);
        return;
    }
    writeAnswer(text, switches, !switches.no_ok && switches.no_ok_for != word);
}

// Example with split: "1.4.2\r\n" plus "OK\r\n" is 11 bytes, so second is 9 and first is 4, and
// the pieces are "1.4.", "2\r\nOK" and "\r\n". Answers under 3 bytes cannot fill three pieces and
// go out whole.
void PowerMcuUart::writeAnswer(const std::string& text, const PowerMcuSwitches& switches, bool ok)
{
    const std::string answer = text + (ok ? "OK\r\n" : "");
    if (!switches.split || answer.size() < 3) {
        (void)!write(master_, answer.data(), answer.size());
        return;
    }
    // Three writes, the last cut inside the OK line when there is one.
    const size_t second = ok ? answer.size() - 2 : answer.size() * 2 / 3;
    const size_t first = second / 2;
    const size_t cuts[] = {0, first, second, answer.size()};
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        (void)!write(master_, answer.data() + cuts[i], cuts[i + 1] - cuts[i]);
    }
}

std::string PowerMcuUart::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> PowerMcuUart::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<UartSettings> PowerMcuUart::settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

// The count covers all commands since construction, not since this call, so it returns true at
// once if enough have arrived already.
bool PowerMcuUart::waitForCommands(size_t count, int timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (commands().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace sim
