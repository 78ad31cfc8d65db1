/*
 * Gives the library's tests a throwaway directory, captured logs, hook calls and syslog entries,
 * and control over child processes. A TestRoot is created first and exported through CAMERA_ROOT;
 * the other helpers put their files below it, and its destructor deletes the tree or, after a
 * failure, prints the programs' output and keeps it. Hook and syslog recordings live in
 * mutex-guarded globals because the callbacks carry no context pointer, so one recorder of each
 * kind can be active at a time. Waiting is done by polling with a deadline in waitUntil.
 */
#include "libs_test_support.h"

#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <ftw.h>
#include <mutex>
#include <sstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawnp, so started programs inherit the CAMERA_ROOT that TestRoot has set.
extern char** environ;

namespace vqe_testing {
namespace {

// Callback for nftw. remove() handles both files and empty directories, and its non-zero result on
// failure stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// What the programs of a test wrote: their standard output and error and
// their logs, by the names they have under a root.
bool isProgramOutput(const std::string& relative)
{
    static const char* const kEndings[] = {".log", ".out", ".err"};
    for (const char* ending : kEndings) {
        const size_t n = strlen(ending);
        if (relative.size() > n && relative.compare(relative.size() - n, n, ending) == 0)
            return true;
    }
    // rfind limited to position 0 is a prefix test: files below var/log/ count whatever their
    // ending.
    return relative.rfind("var/log/", 0) == 0;
}

// The last `lines` lines of a text file; empty for an empty or binary file.
std::string lastLines(const std::string& path, size_t lines)
{
    constexpr off_t kTailBytes = 6000;
    // Opening at the end makes tellg() the file size. A file that can't be opened gives -1 and is
    // treated like an empty one.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const off_t size = static_cast<off_t>(in.tellg());
    if (size <= 0)
        return "";
    const off_t from = size > kTailBytes ? size - kTailBytes : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (tail.find('\0') != std::string::npos)
        return "";
    // Back from the end over `lines` line ends (the final one not counted).
    size_t start = tail.size() - (tail.back() == '\n' ? 1 : 0);
    for (size_t n = 0; n < lines && start != std::string::npos && start > 0; ++n)
        start = tail.rfind('\n', start - 1);
    // Fewer line ends than asked for. If the file was read from its beginning the whole tail is
    // returned; otherwise its first line probably starts in the middle and is dropped.
    if (start == std::string::npos || start == 0)
        return from == 0 || start == 0 ? tail : tail.substr(tail.find('\n') + 1);
    return tail.substr(start + 1);
}

// nftw offers no user argument, so its callback works through these two globals. The list stays
// filled after printProgramOutput, and the TestRoot destructor reads it again.
std::vector<std::string> g_output_files;
size_t g_root_length = 0;

int noteOutputFile(const char* path, const struct stat* st, int type, struct FTW*)
{
    if (type == FTW_F && S_ISREG(st->st_mode) && st->st_size > 0) {
        const std::string full = path;
        // g_root_length includes the slash after the root, so the rest is the path relative to it.
        if (isProgramOutput(full.substr(g_root_length)))
            g_output_files.push_back(full);
    }
    return 0;
}

// The recorder ends itself when its poll() oversleeps by more than half a
// second. A test that is not about that rule and ends by it failed because
// the machine did not schedule the recorder: the lines that say so, with
// those after them, each under the file that holds them.
std::string oversleepLines(const std::vector<std::string>& files)
{
    constexpr size_t kAfter = 5;
    std::string found;
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::string line;
        size_t after = 0;
        bool named = false;
        while (std::getline(in, line)) {
            // The count includes the matching line itself, hence the + 1: six lines are taken in
            // total. Another match within them starts the count again.
            if (line.find("Long timeout (") != std::string::npos && line.find(") in poll()") != std::string::npos)
                after = kAfter + 1;
            if (after == 0)
                continue;
            --after;
            if (!named)
                found += file + ":\n";
            named = true;
            found += "  " + line + "\n";
        }
    }
    return found;
}

// Creates each directory level in turn and treats the path as absolute. mkdir errors are ignored
// because existing levels are normal; a real failure shows when a file is opened there.
void makeDirsAt(const std::string& full)
{
    std::string partial;
    std::stringstream parts(full);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        mkdir(partial.c_str(), 0755);
    }
}

} // namespace

TestRoot::TestRoot()
{
    // A writable array, since mkdtemp replaces the six X characters in place.
    char name[] = "/tmp/lvXXXXXX";
    if (mkdtemp(name) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path_ = name;
    makeDirs("tmp");
    const char* previous = getenv("CAMERA_ROOT");
    if (previous != nullptr) {
        had_previous_root_ = true;
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        // Saving the old value lets a TestRoot be nested inside another.
        previous_root_ = previous;
    }
    setenv("CAMERA_ROOT", path_.c_str(), 1);
}

TestRoot::~TestRoot()
{
    if (had_previous_root_)
        setenv("CAMERA_ROOT", previous_root_.c_str(), 1);
    else
        unsetenv("CAMERA_ROOT");
    // A failed test shows what its programs wrote, so that the failure can
    // be understood from the test's output alone, and keeps the root.
    if (!path_.empty() && ::testing::Test::HasFailure()) {
        // Has to run before oversleepLines, because it fills the file list that call searches.
        printProgramOutput(std::cerr);
        const std::string oversleep = oversleepLines(g_output_files);
        if (!oversleep.empty())
            ADD_FAILURE() << "the recorder ended on its own oversleep check: the machine starved it\n" << oversleep;
        std::cerr << "test root kept: " << path_ << std::endl;
        return;
    }
    remove();
}

void TestRoot::printProgramOutput(std::ostream& out, size_t lines) const
{
    g_output_files.clear();
    g_root_length = path_.size() + 1;
    // FTW_PHYS keeps the walk from following symbolic links out of the root. nftw promises no
    // order, so the list is sorted for stable output.
    nftw(path_.c_str(), noteOutputFile, 16, FTW_PHYS);
    std::sort(g_output_files.begin(), g_output_files.end());
    for (const std::string& file : g_output_files) {
        const std::string tail = lastLines(file, lines);
        if (tail.empty())
            continue;
        out << "---- last lines of " << file << "\n" << tail;
        if (tail.back() != '\n')
            out << "\n";
    }
    out << std::flush;
}

void TestRoot::remove()
{
    // FTW_DEPTH visits a directory after its contents, when it is empty and can be removed;
    // FTW_PHYS removes links and leaves their targets alone.
    if (!path_.empty())
        nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    // An empty path marks the root as gone, so a second call and the destructor have nothing left
    // to do.
    path_.clear();
}

// "a/b" and "/a/b" name the same file below the root, so absolute paths used by the programs can
// be passed unchanged.
std::string TestRoot::file(const std::string& relative) const
{
    if (!relative.empty() && relative.front() == '/')
        return path_ + relative;
    return path_ + "/" + relative;
}

void TestRoot::makeDirs(const std::string& relative) const
{
    makeDirsAt(file(relative));
}

std::string TestRoot::writeFile(const std::string& relative, const std::string& content, mode_t mode) const
{
    const std::string full = file(relative);
    makeDirsAt(full.substr(0, full.rfind('/')));
    {
        // The inner scope closes the stream, so the content is written before the mode changes and
        // the path is returned.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Set explicitly because the umask limits the mode at creation, and a file that already
    // existed would keep its old one.
    chmod(full.c_str(), mode);
    return full;
}

std::string TestRoot::readFile(const std::string& relative) const
{
    return readWholeFile(file(relative));
}

// A missing file reads as an empty string, so callers can't tell it from an empty file.
std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Walks the line from left to right and returns false at the first mismatch. The line must come
// without its newline. `out` is meaningful only on success, since the tag is stored before it is
// checked.
bool parseLogLine(const std::string& line, LogLine& out)
{
    // "[%6lu.%03lu] *** %s: "
    if (line.size() < 8 || line[0] != '[')
        return false;
    size_t i = 1;
    size_t digits_start = i;
    while (i < line.size() && line[i] == ' ')
        ++i;
    size_t seconds_digits = 0;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) {
        ++i;
        ++seconds_digits;
    }
    // Padding and digits together must fill six columns: "[    12.045]" has four spaces and two
    // digits. Larger numbers may be wider.
    if (seconds_digits == 0 || i - digits_start < 6 || i >= line.size() || line[i] != '.')
        return false;
    ++i;
    for (int k = 0; k < 3; ++k, ++i) {
        if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i])))
            return false;
    }
    static const char kMiddle[] = "] *** ";
    if (line.compare(i, sizeof(kMiddle) - 1, kMiddle) != 0)
        return false;
    i += sizeof(kMiddle) - 1;
    // The tag takes four characters, padded with a space where shorter, and ": " follows it, so
    // the text starts six characters further on and may be empty.
    if (i + 6 > line.size() || line.compare(i + 4, 2, ": ") != 0)
        return false;
    out.tag = line.substr(i, 4);
    static const char* const kTags[] = {"ERR ", "WARN", "INFO", "DBG ", "TRC "};
    bool known = false;
    for (const char* tag : kTags)
        known = known || out.tag == tag;
    if (!known)
        return false;
    out.text = line.substr(i + 6);
    return true;
}

LogCapture::LogCapture(const TestRoot& root, const std::string& name)
    : path_(root.file(name))
{
    // Redirects the whole process's log, not just this object's, and empties an existing file.
    vqe_common::openLogFile(path_.c_str());
}

std::string LogCapture::raw() const
{
    return readWholeFile(path_);
}

// Reads the file from the start on each call. A line that doesn't parse fails the running test but
// is left out of the result, so the others can still be compared.
std::vector<LogLine> LogCapture::lines() const
{
    std::vector<LogLine> result;
    std::stringstream in(raw());
    std::string line;
    while (std::getline(in, line)) {
        LogLine parsed;
        if (!parseLogLine(line, parsed)) {
            ADD_FAILURE() << "log line without the logger's prefix: '" << line << "'";
            continue;
        }
        result.push_back(parsed);
    }
    return result;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> result;
    for (const auto& line : lines())
        result.push_back(line.text);
    return result;
}

std::vector<std::string> LogCapture::fresh()
{
    std::vector<std::string> all = texts();
    // seen_ is how many lines earlier calls returned. The min keeps the start within range if the
    // file has become shorter since.
    std::vector<std::string> result(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return result;
}

namespace {

std::mutex g_hook_mutex;
std::vector<HookRecorder::Call> g_hook_calls;
std::function<void(const char*, unsigned long)> g_hook_action;

void recordingHook(const char* function, unsigned long line)
{
    // The action is copied under the lock and run after it is released. It may report errors
    // itself, even from another thread, and this function would then deadlock on the mutex it
    // still held.
    std::function<void(const char*, unsigned long)> action;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        // A std::string can't be built from a null pointer, so a null name is recorded as empty;
        // the action still gets the original pointer.
        g_hook_calls.push_back({function != nullptr ? function : "", line});
        action = g_hook_action;
    }
    if (action)
        action(function, line);
}

} // namespace

HookRecorder::HookRecorder(std::function<void(const char*, unsigned long)> action)
{
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        g_hook_calls.clear();
        g_hook_action = std::move(action);
    }
    // Installed last, so the first call already finds an empty list and the new action.
    vqe_common::setErrorHook(recordingHook);
}

HookRecorder::~HookRecorder()
{
    // The hook is removed before the action is dropped, along with whatever that action had
    // captured.
    vqe_common::setErrorHook(nullptr);
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook_action = nullptr;
}

std::vector<HookRecorder::Call> HookRecorder::calls() const
{
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    return g_hook_calls;
}

size_t HookRecorder::count() const
{
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    return g_hook_calls.size();
}

namespace {

std::mutex g_syslog_mutex;
bool g_syslog_capturing = false;
std::vector<SyslogCapture::Entry> g_syslog_entries;

// Returns true when the entry was captured.
bool captureSyslog(int priority, const char* format, va_list arguments)
{
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    if (!g_syslog_capturing)
        return false;
    va_list copy;
    // Measuring the length uses up an argument list, so it is done on a copy and the original is
    // left for the real formatting.
    va_copy(copy, arguments);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // vsnprintf also writes a terminator: "e 1\n" has length 4, needs 5 bytes and is cut back to 4
    // below. A formatting error gives an empty entry.
    std::string text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    g_syslog_entries.push_back({priority, text});
    return true;
}

} // namespace

SyslogCapture::SyslogCapture()
{
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    g_syslog_entries.clear();
    g_syslog_capturing = true;
}

SyslogCapture::~SyslogCapture()
{
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    g_syslog_capturing = false;
}

std::vector<SyslogCapture::Entry> SyslogCapture::entries() const
{
    std::lock_guard<std::mutex> lock(g_syslog_mutex);
    return g_syslog_entries;
}

std::string writeStubProgram(const TestRoot& root, const std::string& relative, const std::string& body)
{
    return root.writeFile(relative, "#!/bin/sh\n" + body, 0755);
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of
// zero. The steady clock keeps the limit unaffected by changes to the system time.
bool waitUntil(const std::function<bool()>& condition, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool isUnixListening(const std::string& path)
{
    // Read from the kernel's socket table: a probing connect would itself
    // be a peer, and nng listeners pause after a peer that leaves early.
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, name;
        // Unnamed sockets have no eighth column, so reading it fails and the row is skipped.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name))
            continue;
        // The flags column is hexadecimal without a prefix. The tested bit is set for sockets that
        // accept connections, which excludes connected sockets listed under the same path.
        if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0)
            return true;
    }
    return false;
}

bool waitForUnixListener(const std::string& path, int timeout_ms)
{
    return waitUntil([&] { return isUnixListening(path); }, timeout_ms);
}

// Strips the scheme when present and returns other text unchanged, so a plain path may be passed
// too.
std::string ipcPath(const std::string& address)
{
    static const char kScheme[] = "ipc://";
    if (address.compare(0, sizeof(kScheme) - 1, kScheme) != 0)
        return address;
    return address.substr(sizeof(kScheme) - 1);
}

NngCat::NngCat(const TestRoot& root)
{
    // Static, so each object gets its own output file even when several share a root.
    static int counter = 0;
    output_path_ = root.file("tmp/nngcat." + std::to_string(++counter) + ".out");
}

NngCat::~NngCat()
{
    kill();
}

void NngCat::start(const std::vector<std::string>& args, const std::vector<std::string>& prefix)
{
    // A prefix comes before nngcat on the command line, so its first word becomes the program that
    // is started.
    std::vector<std::string> argv(prefix);
    argv.push_back("nngcat");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // Pointers are taken only once argv is complete, because growing the vector could move the
    // strings they point into.
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);

    int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output stays open in the child, while O_CLOEXEC closes the original
    // descriptor there.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    // posix_spawnp returns its error code instead of setting errno. On failure pid_ is left unset,
    // so later calls don't act on a process that was not started.
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << strerror(rc);
    pid_ = pid;
}

// Returns the raw wait status, so exit code 1 appears as 256, unlike Child::wait. A child still
// running at the timeout is killed, and -1 is returned.
int NngCat::wait(int timeout_ms)
{
    if (pid_ < 0)
        return -1;
    int status = 0;
    const bool exited = waitUntil(
        [&] {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            return r == pid_ || (r < 0 && errno != EINTR);
        },
        timeout_ms);
    if (!exited) {
        kill();
        return -1;
    }
    pid_ = -1;
    return status;
}

void NngCat::kill()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    int status;
    // Collects the killed child so that no zombie is left, trying again when a signal interrupts
    // the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool NngCat::running()
{
    if (pid_ < 0)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // Noticing the exit also collects the child, so its status is gone and a later wait() returns
    // -1.
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string NngCat::output() const
{
    return readWholeFile(output_path_);
}

// Starts args[0] by path, without a PATH search, with standard output and error both going to
// `out`. If the program can't be started the child ends with 127, using _exit so that the copied
// test program runs no exit handlers.
Child::Child(const std::vector<std::string>& args, const std::string& out)
{
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

Child::~Child()
{
    // Skips a failed fork as well as a child that wait() has already collected.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int number)
{
    ::kill(pid_, number);
}

// Returns the exit code, or -1 for a timeout or a death by signal. A timeout leaves the child
// running, so the caller may wait again; the destructor kills it if need be.
int Child::wait(int timeout_ms)
{
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms))
        return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vqe_testing

// Link-time seam: the library's syslog output lands here in test programs.
extern "C" void __real_vsyslog(int priority, const char* format, va_list arguments);
// Works with the linker's --wrap option, which sends calls to vsyslog here and makes the real one
// reachable under the __real_ name.
extern "C" void __wrap_vsyslog(int priority, const char* format, va_list arguments)
{
    va_list copy;
    // Capturing reads from a copy, so `arguments` is still unread if the call has to go on to the
    // real syslog.
    va_copy(copy, arguments);
    const bool captured = vqe_testing::captureSyslog(priority, format, copy);
    va_end(copy);
    if (!captured)
        __real_vsyslog(priority, format, arguments);
}
