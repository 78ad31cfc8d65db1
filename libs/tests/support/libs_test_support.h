// Test support shared by every component test that links the messaging
// library: a private root per test, log and syslog capture, a hook recorder,
// stub programs under the root and an nngcat peer with a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vqe_testing {

// A short temporary directory with tmp/ inside, set as CAMERA_ROOT for the
// life of the object and removed afterwards. Short, because a Unix socket
// path under it must stay below 108 bytes. When the test has failed by then,
// the last lines of what its programs wrote under the root (*.log, *.out,
// *.err, var/log/) go to standard error and the root is kept.
class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& path() const { return path_; }
    // root + "/" + relative (a leading '/' in `relative` is allowed).
    std::string file(const std::string& relative) const;
    // Creates the directory and its parents under the root.
    void makeDirs(const std::string& relative) const;
    // Writes a file under the root (parents created), returns its full path.
    std::string writeFile(const std::string& relative, const std::string& content, mode_t mode = 0644) const;
    std::string readFile(const std::string& relative) const;
    // Removes the tree now (a death-test child ends without destructors).
    void remove();
    // The last `lines` lines of every program output file under the root.
    void printProgramOutput(std::ostream& out, size_t lines = 25) const;

private:
    std::string path_;
    std::string previous_root_;
    bool had_previous_root_ = false;
};

// Reads a whole file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// One logger line with its prefix checked and taken apart.
struct LogLine {
    std::string tag;  // "ERR ", "WARN", "INFO", "DBG ", "TRC "
    std::string text; // after "[%6lu.%03lu] *** TAG: ", without the newline
};

// Sends the logger into a file under the root and reads it back.
class LogCapture {
public:
    explicit LogCapture(const TestRoot& root, const std::string& name = "tmp/test.log");

    const std::string& path() const { return path_; }
    std::string raw() const;
    // Every line so far; a line without the logger's prefix fails the test.
    std::vector<LogLine> lines() const;
    // Only the texts, for direct comparison.
    std::vector<std::string> texts() const;
    // Texts of the lines written since the previous call of fresh().
    std::vector<std::string> fresh();

private:
    std::string path_;
    size_t seen_ = 0;
};

// Splits one logger line; false when it has no valid prefix.
bool parseLogLine(const std::string& line, LogLine& out);

// Installs a hook that records each call; removes it on destruction. An
// optional action runs inside the hook after the call is recorded.
class HookRecorder {
public:
    struct Call {
        std::string function;
        unsigned long line;
    };

    explicit HookRecorder(std::function<void(const char*, unsigned long)> action = nullptr);
    ~HookRecorder();
    HookRecorder(const HookRecorder&) = delete;
    HookRecorder& operator=(const HookRecorder&) = delete;

    std::vector<Call> calls() const;
    size_t count() const;
};

// Captures the logger's syslog output (the library's vsyslog calls are
// wrapped at link time when this support library is linked).
class SyslogCapture {
public:
    struct Entry {
        int priority;
        std::string text;
    };
    SyslogCapture();
    ~SyslogCapture();
    std::vector<Entry> entries() const;
};

// Writes an executable shell script under the root, e.g. "usr/bin/smartctl";
// `body` follows the "#!/bin/sh" line. Returns the full path.
std::string writeStubProgram(const TestRoot& root, const std::string& relative, const std::string& body);

// Whether a Unix socket bound to `path` is listening.
bool isUnixListening(const std::string& path);
// Polls until a Unix socket at `path` listens or the time is up.
bool waitForUnixListener(const std::string& path, int timeout_ms);

// The socket path behind an "ipc://" address.
std::string ipcPath(const std::string& address);

// An outside nngcat process; its standard output goes to a file under the
// root. Killed on destruction if still running.
class NngCat {
public:
    explicit NngCat(const TestRoot& root);
    ~NngCat();
    NngCat(const NngCat&) = delete;
    NngCat& operator=(const NngCat&) = delete;

    // Starts "nngcat <args>", optionally through a prefix such as setpriv.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});
    // Waits for the exit; kills it when `timeout_ms` passes. Returns the wait
    // status, or -1 when it had to be killed.
    int wait(int timeout_ms);
    void kill();
    bool running();
    std::string output() const;
    pid_t pid() const { return pid_; }

private:
    std::string output_path_;
    pid_t pid_ = -1;
};

// Polls `condition` until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeout_ms);

// A program of the system under test, its standard output and error in a
// file. Killed on destruction if still running.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& out);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int number);
    // The exit status, or -1 when it did not end in time (or not by exit).
    int wait(int timeout_ms);

private:
    pid_t pid_ = -1;
};

} // namespace vqe_testing
