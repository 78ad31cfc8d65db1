/*
 * Runs programs and shell lines as child processes, either waiting for their end or letting the
 * caller read their standard output line by line. A program name is resolved first, while a shell
 * line goes to the fixed shell; both are then spawned with a search path headed by the camera
 * root. CommandOutput holds the pipe's stream and the child's pid from a successful start until
 * close, so one object serves one child at a time. Results are wait statuses as waitpid gives
 * them, or -1.
 */
#include "vqe_common/command.h"

#include "vqe_common/camera_root.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vqe_common {
namespace {

const char kShell[] = "/bin/sh";
const char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

// The search path the child gets: the root's program directories first, so
// that stand-ins under the root win over the machine's programs.
std::string childSearchPath()
{
    const char* inherited = getenv("PATH");
    std::string path = (inherited != nullptr && *inherited != '\0') ? inherited : kDefaultPath;
    const std::string root = cameraRoot();
    if (root.empty())
        return path;
    // With root "/r" and PATH "/bin" this gives "/r/usr/sbin:/r/usr/bin:/r/sbin:/r/bin:/bin".
    return root + "/usr/sbin:" + root + "/usr/bin:" + root + "/sbin:" + root + "/bin:" + path;
}

bool isExecutableFile(const std::string& file)
{
    struct stat st;
    // A searchable directory also passes X_OK, hence the check for a regular file.
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// Resolves the program as execvp would, but on our own PATH. Empty with errno
// set when there is nothing to run.
std::string findProgram(const std::string& name, const std::string& search_path)
{
    if (name.empty()) {
        errno = ENOENT;
        return {};
    }
    // A name with a slash skips the search; an absolute one is taken under the camera root, and
    // errno comes from access.
    if (name.find('/') != std::string::npos) {
        std::string file = rootedPath(name);
        if (access(file.c_str(), X_OK) != 0)
            return {};
        return file;
    }
    size_t start = 0;
    int error = ENOENT;
    // The bound is inclusive so that a trailing empty element counts: "/bin:" gives "/bin", then
    // at start 5 the current directory.
    while (start <= search_path.size()) {
        size_t end = search_path.find(':', start);
        if (end == std::string::npos)
            end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string file = dir + "/" + name;
        if (isExecutableFile(file))
            return file;
        // A denied candidate does not end the search, but it is reported in preference to ENOENT
        // if nothing else is found.
        if (errno == EACCES)
            error = EACCES;
        start = end + 1;
    }
    errno = error;
    return {};
}

std::vector<std::string> childEnvironment(const std::string& search_path)
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, "PATH=", 5) != 0)
            env.emplace_back(*e);
    }
    env.push_back("PATH=" + search_path);
    return env;
}

// The result borrows the strings' buffers, so the vector must outlive it unchanged. The closing
// null is what ends argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Attributes and file actions for a single spawn. File actions run in the order they were added,
// so redirectStdout must precede spawn, whose close from descriptor 3 up would otherwise take the
// pipe away before it is duplicated.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        // Ignored signals and the blocked mask survive an exec, so both are reset here; the child
        // then reacts to SIGPIPE or SIGTERM in the default way.
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // fd becomes the child's standard output.
    void redirectStdout(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO); }

    // Returns the child's pid, or -1 with errno.
    pid_t spawn(const std::string& program, std::vector<std::string> argv, const std::string& search_path)
    {
        // Nothing of ours leaks into the child, whoever forgot O_CLOEXEC.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        std::vector<std::string> env = childEnvironment(search_path);
        std::vector<char*> argv_ptrs = pointers(argv);
        std::vector<char*> env_ptrs = pointers(env);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv_ptrs.data(), env_ptrs.data());
        // posix_spawn returns its error number instead of setting errno.
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return pid;
    }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// Reaps the child, resuming after signal interruptions. The status is still encoded: exit code 3
// comes back as 768 (3 * 256).
int waitForChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int runAndWait(const std::string& program, const std::vector<std::string>& argv, const std::string& search_path)
{
    SpawnSetup setup;
    pid_t pid = setup.spawn(program, argv, search_path);
    if (pid < 0)
        return -1;
    return waitForChild(pid);
}

std::vector<std::string> shellArgv(const std::string& line)
{
    return {"sh", "-c", line};
}

} // namespace

int runCommand(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string search_path = childSearchPath();
    const std::string program = findProgram(argv[0], search_path);
    if (program.empty())
        return -1;
    return runAndWait(program, argv, search_path);
}

// A command the shell cannot find is no -1 here: the shell itself starts and exits with 127,
// giving status 32512.
int runShellCommand(const std::string& line)
{
    return runAndWait(kShell, shellArgv(line), childSearchPath());
}

// Can block, as close waits for the child to end.
CommandOutput::~CommandOutput()
{
    close();
}

int CommandOutput::open(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string search_path = childSearchPath();
    const std::string program = findProgram(argv[0], search_path);
    if (program.empty())
        return -1;
    return start(program, argv);
}

int CommandOutput::openShell(const std::string& line)
{
    return start(kShell, shellArgv(line));
}

int CommandOutput::start(const std::string& program, const std::vector<std::string>& argv)
{
    if (stream_ != nullptr) {
        errno = EBUSY;
        return -1;
    }
    int fds[2];
    // Close-on-exec keeps the pipe out of children started elsewhere in the process; a stray copy
    // of the write end would hold back end-of-file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    SpawnSetup setup;
    setup.redirectStdout(fds[1]);
    pid_t pid = setup.spawn(program, argv, childSearchPath());
    // Saved because closing may change errno. The parent's write end must go, or the reader would
    // never see end-of-file after the child exits.
    const int spawn_errno = errno;
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        errno = spawn_errno;
        return -1;
    }
    stream_ = fdopen(fds[0], "r");
    if (stream_ == nullptr) {
        const int error = errno;
        ::close(fds[0]);
        // With the read end closed the child cannot stay stuck on a full pipe; it is reaped here
        // because pid_ was never set.
        waitForChild(pid);
        errno = error;
        return -1;
    }
    pid_ = pid;
    return 0;
}

// Keeps the newline in the returned line. Lines longer than the 1023 characters one fgets call can
// take are joined, and a last line without a newline still counts as true; false means nothing was
// left to read.
bool CommandOutput::readLine(std::string& line)
{
    line.clear();
    if (stream_ == nullptr)
        return false;
    char buffer[1024];
    while (fgets(buffer, sizeof(buffer), stream_) != nullptr) {
        line += buffer;
        if (!line.empty() && line.back() == '\n')
            return true;
    }
    return !line.empty();
}

int CommandOutput::close()
{
    if (stream_ == nullptr)
        return -1;
    // The stream closes before the wait: a child still writing then gets SIGPIPE, whereas waiting
    // first could block forever on a full pipe.
    fclose(stream_);
    stream_ = nullptr;
    const int status = waitForChild(pid_);
    pid_ = -1;
    return status;
}

} // namespace vqe_common
