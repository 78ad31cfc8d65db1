/*
 * Checks how programs are started and how fixed paths and ipc addresses move under the directory
 * named by CAMERA_ROOT. The command cases mostly place small shell scripts in a TestRoot, start
 * them through runCommand, runShellCommand or CommandOutput, and compare the text and the wait
 * status that come back. Environment, signal mask and signal actions belong to the whole process,
 * so the cases that change them here put them back; ScopedEnv does that for variables.
 */
#include "libs_test_support.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::TestRoot;

namespace {

// Sets or unsets one environment variable for a scope. The destructor restores the earlier state,
// so nested objects for the same name must end in reverse order, as locals do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        // Copied, because the text getenv points to may go away once the variable is changed.
        if (had_)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    // Tells a variable that was unset from one that was set to an empty text; the two are restored
    // differently.
    bool had_ = false;
};

// Runs argv to its end and joins all its output. The lines keep their newlines, so the result is
// the child's text unchanged. The wait status is known only after close, which is why it is taken
// after the last read.
std::string outputOf(const std::vector<std::string>& argv, int* status = nullptr)
{
    CommandOutput out;
    EXPECT_EQ(out.open(argv), 0) << argv[0] << ": " << strerror(errno);
    std::string all;
    std::string line;
    while (out.readLine(line))
        all += line;
    const int st = out.close();
    if (status != nullptr)
        *status = st;
    return all;
}

} // namespace

// Paths get the root in front only when they are absolute; addresses only when they are ipc with
// an absolute path. Slashes at the end of the root are dropped, so "/r//" and "/dev/sda" give
// "/r/dev/sda", and a root of "/" changes nothing.
TEST(CameraRootTest, MapsFixedPathsAndIpcAddresses)
{
    struct Case {
        const char* root; // nullptr: unset
        const char* input;
        const char* path;
        const char* address;
    };
    const Case cases[] = {
        {nullptr, "/dev/sda", "/dev/sda", "/dev/sda"},
        {"", "/etc/buildinfo", "/etc/buildinfo", "/etc/buildinfo"},
        {"/r", "/sys/bus/iio/x", "/r/sys/bus/iio/x", "/sys/bus/iio/x"},
        {"/r/", "/var/log/a.log", "/r/var/log/a.log", "/var/log/a.log"},
        {"/r//", "/dev/sda", "/r/dev/sda", "/dev/sda"},
        {"/", "/dev/sda", "/dev/sda", "/dev/sda"},
        {"/r", "relative/file", "relative/file", "relative/file"},
        {"/r", "ipc:///tmp/channel_err.ipc", "ipc:///tmp/channel_err.ipc", "ipc:///r/tmp/channel_err.ipc"},
        {nullptr, "ipc:///tmp/channel_err.ipc", "ipc:///tmp/channel_err.ipc", "ipc:///tmp/channel_err.ipc"},
        {"/r", "ipc://relative.ipc", "ipc://relative.ipc", "ipc://relative.ipc"},
        {"/r", "tcp://127.0.0.1:5555", "tcp://127.0.0.1:5555", "tcp://127.0.0.1:5555"},
        {"/r", "inproc://x", "inproc://x", "inproc://x"},
    };
    for (const auto& c : cases) {
        // Lives for one row, so the next row starts from the original environment.
        ScopedEnv env("CAMERA_ROOT", c.root);
        EXPECT_EQ(rootedPath(c.input), c.path) << (c.root ? c.root : "(unset)") << " " << c.input;
        EXPECT_EQ(rootedAddress(c.input), c.address) << (c.root ? c.root : "(unset)") << " " << c.input;
    }
}

TEST(CommandTest, RootStubWinsOverTheMachinesProgram)
{
    TestRoot root;
    // The stub prints its own name, so output of the machine's uname could not pass for it.
    vqe_testing::writeStubProgram(root, "usr/bin/uname", "echo stub-uname \"$@\"\n");
    EXPECT_EQ(outputOf({"uname", "-a"}), "stub-uname -a\n");

    // The shell form finds it through the PATH handed to the child.
    EXPECT_EQ(runShellCommand("uname -r > \"$CAMERA_ROOT/tmp/o\""), 0);
    EXPECT_EQ(root.readFile("tmp/o"), "stub-uname -r\n");

    // A name with '/' is a fixed path and is rooted.
    vqe_testing::writeStubProgram(root, "usr/bin/packlogs.sh", "echo packed\n");
    EXPECT_EQ(outputOf({"/usr/bin/packlogs.sh"}), "packed\n");

    // Order of the root's directories, then the inherited PATH.
    vqe_testing::writeStubProgram(root, "bin/showpath", "echo \"$PATH\"\n");
    const std::string r = root.path();
    // Read from this process while the root is active: the root's directories are expected in the
    // child's PATH, not in ours.
    const std::string inherited = getenv("PATH");
    EXPECT_EQ(outputOf({"showpath"}),
              r + "/usr/sbin:" + r + "/usr/bin:" + r + "/sbin:" + r + "/bin:" + inherited + "\n");
    // The same name now exists in two directories of the root; usr/sbin is searched before bin, so
    // the new one must win.
    vqe_testing::writeStubProgram(root, "usr/sbin/showpath", "echo sbin\n");
    EXPECT_EQ(outputOf({"showpath"}), "sbin\n");
}

TEST(CommandTest, WithoutRootTheMachinesProgramRuns)
{
    ScopedEnv env("CAMERA_ROOT", nullptr);
    EXPECT_EQ(outputOf({"echo", "plain"}), "plain\n");
    EXPECT_EQ(runCommand({"true"}), 0);
}

// The results are raw wait statuses, to be taken apart with the W macros: an exit code of 3 is not
// the number 3.
TEST(CommandTest, StatusesAreShapedLikeSystemAndPclose)
{
    TestRoot root;
    vqe_testing::writeStubProgram(root, "usr/bin/exit3", "echo partial\nexit 3\n");
    vqe_testing::writeStubProgram(root, "usr/bin/killed", "kill -TERM $$\n");

    int status = runCommand({"exit3"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    // The script kills its own shell. With no second shell in between, the signal itself is
    // reported and not an exit code made from it.
    status = runCommand({"killed"});
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // A failing exit must not cost the output written before it.
    EXPECT_EQ(outputOf({"exit3"}, &status), "partial\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    status = runShellCommand("exit 5");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);

    // The shell form reports a missing program as the shell does.
    status = runShellCommand("no-such-program-here");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);

    CommandOutput shell;
    ASSERT_EQ(shell.openShell("echo a; echo b; exit 4"), 0);
    std::string line;
    ASSERT_TRUE(shell.readLine(line));
    EXPECT_EQ(line, "a\n");
    ASSERT_TRUE(shell.readLine(line));
    EXPECT_EQ(line, "b\n");
    // The end of output is not the end of the story: the exit code 4 is still to be collected by
    // close.
    EXPECT_FALSE(shell.readLine(line));
    status = shell.close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

// A direct start that fails gives -1 with the reason in errno, unlike the shell form, which gives
// exit code 127. Both runCommand and CommandOutput must agree on this.
TEST(CommandTest, ProgramThatCannotStartIsAStartFailure)
{
    TestRoot root;
    // Mode 0644 has no execute bit, which gives EACCES although the file exists.
    root.writeFile("usr/bin/notexec", "#!/bin/sh\necho never\n", 0644);
    struct Case {
        std::vector<std::string> argv;
        int error;
    };
    const Case cases[] = {
        {{"no-such-program-here"}, ENOENT},
        {{"/usr/bin/no-such-program"}, ENOENT},
        {{"/usr/bin/notexec"}, EACCES},
    };
    for (const auto& c : cases) {
        // Cleared so that a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(runCommand(c.argv), -1) << c.argv[0];
        EXPECT_EQ(errno, c.error) << c.argv[0];
        CommandOutput out;
        errno = 0;
        EXPECT_EQ(out.open(c.argv), -1) << c.argv[0];
        EXPECT_EQ(errno, c.error) << c.argv[0];
        EXPECT_EQ(out.stream(), nullptr);
        EXPECT_EQ(out.close(), -1);
    }
}

TEST(CommandTest, ChildStartsCleanWhateverTheParentHolds)
{
    TestRoot root;
    // A descriptor without close-on-exec, a blocked and an ignored signal.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // A fixed high number can be looked for in the child's list, and dup2 leaves the copy without
    // close-on-exec.
    ASSERT_GE(dup2(leaked, 40), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_action);

    vqe_testing::writeStubProgram(root, "usr/bin/inspect",
                                  "ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo\n"
                                  // exec: the shell itself, as the runner started it, reads its
                                  // own mask; a grep beside it caught the shell mid-fork.
                                  "exec grep -E '^(SigBlk|SigIgn)' /proc/self/status\n");
    const std::string output = outputOf({"inspect"});
    // The shell form is checked for the same descriptor, while it is still open here.
    EXPECT_EQ(runShellCommand("[ ! -e /proc/$$/fd/40 ]"), 0);

    // Restored before the checks below, so a failed one cannot leave the changed signal state to
    // later tests.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    close(leaked);
    close(40);

    // The shell's own descriptors while it lists: 0-2 and the one its
    // command substitution or ls may hold; never our 40.
    EXPECT_EQ(output.find(" 40 "), std::string::npos) << output;
    EXPECT_NE(output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << output;
    // Of the ignored set only the C library's own two real-time signals
    // remain (system() children show the same); nothing of ours.
    const size_t ignored_at = output.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << output;
    // The label and its tab take 8 characters, then 16 hex digits follow. Signal n is bit n - 1,
    // so SIGUSR2 (12) would show as 0x800; the mask covers signals 1 to 31.
    const unsigned long long ignored = std::stoull(output.substr(ignored_at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << output;
}
