// The one way the Linux programs start outside programs. Results are shaped
// like system() and popen()/pclose(): a wait status to decode with
// WIFEXITED/WEXITSTATUS/WIFSIGNALED, or -1 with errno when nothing ran.
//
// With a camera root, the root's usr/sbin, usr/bin, sbin and bin come first
// on the PATH used to find the program and passed to the child, and a program
// name containing '/' is rooted. Children start with default signal
// dispositions, an empty signal mask and no descriptor above 2.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vqe_common {

// Runs argv[0] with the arguments, no shell, and waits. A program that cannot
// be started gives -1 with errno (ENOENT when it is not found).
int runCommand(const std::vector<std::string>& argv);

// Runs "sh -c <line>" and waits. Only for lines built from fixed text and
// rooted paths, never from outside input.
int runShellCommand(const std::string& line);

// A child whose standard output is read as a stream, popen()-style.
class CommandOutput {
public:
    CommandOutput() = default;
    ~CommandOutput();
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;

    // 0, or -1 with errno when the program cannot be started.
    int open(const std::vector<std::string>& argv);
    int openShell(const std::string& line);

    // The read end; null before a successful open and after close.
    FILE* stream() const { return stream_; }

    // Reads one line (newline kept) into `line`; false at end of output.
    bool readLine(std::string& line);

    // Closes the stream and waits: the child's wait status as pclose()
    // gives it, or -1 when there was no child.
    int close();

private:
    int start(const std::string& program, const std::vector<std::string>& argv);

    FILE* stream_ = nullptr;
    pid_t pid_ = -1;
};

} // namespace vqe_common
