// The power microcontroller (an ATtiny1634 behind the camera's UART
// /dev/ttyPS1) as a model: its state lives in the root's sim/powermcu/ and
// every face changes it under a file lock, so separate processes (the UART
// server, the power service stand-in, the avrdude stand-in) see one chip.
//
// UART protocol: a command is an ASCII word ended by CR; the application
// answers optional text, then "OK\r\n":
//   version  -> the version text, OK       clearlog -> empties the log, OK
//   reboot   -> OK (request recorded)       shutdown -> OK (request recorded)
//   update   -> OK, then the boot loader runs; it answers no text command
// Unknown words are answered "ERROR\r\n".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace sim {

struct PowerMcuState {
    bool boot_loader = false;   // false: the application runs
    std::string version = "1.4.2\r\n";
    std::string error_log = "E03 fan stalled\nE07 undervoltage 11.2V\n";
    int fan = 35;               // percent; 0 is automatic
    int voltage_mv = 12040;
    bool watchdog = true;
    float temperature = 0.0f;   // overridden CPU temperature; 0: none
    std::string last_request;   // "reboot" or "shutdown" once asked
    std::string flash;          // the flashed image as it was written
    int flashes = 0;            // completed flash writes
};

// The state directory and its lock.
class PowerMcuStore {
public:
    // `root` is the camera root; the state goes to root/sim/powermcu.
    explicit PowerMcuStore(const std::string& root);

    const std::string& dir() const { return dir_; }
    // Writes `initial` unless a state is there already.
    void create(const PowerMcuState& initial = {});
    // Whether a state exists.
    bool exists() const;
    PowerMcuState read() const;
    // Reads, changes and writes back under the lock; returns the new state.
    PowerMcuState modify(const std::function<void(PowerMcuState&)>& change);

private:
    PowerMcuState readUnlocked() const;
    void writeUnlocked(const PowerMcuState& state) const;

    std::string dir_;
};

// Switches of the UART face, re-read from root/sim/powermcu/switches at
// every command. Words:
//   silent        nothing is ever answered
//   split         answers go out in three writes with pauses, the OK split
//                 over the last two
//   no-ok         text is answered without its OK
//   no-ok=WORD    this one command gets no OK (its effect still happens)
//   hold=MS       another opener holds the port's advisory lock for MS
//                 milliseconds, from when the word first appears in the file
struct PowerMcuSwitches {
    bool silent = false;
    bool split = false;
    bool no_ok = false;
    std::string no_ok_for;
    int hold_ms = 0;
};
PowerMcuSwitches parsePowerMcuSwitches(const std::string& text);

// The terminal settings the tool applied, as seen through the master.
struct UartSettings {
    speed_t ispeed = 0;
    speed_t ospeed = 0;
    tcflag_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    cc_t vmin = 0, vtime = 0;
};

// The UART face: a pseudo-terminal whose slave is linked at root/dev/ttyPS1.
class PowerMcuUart {
public:
    explicit PowerMcuUart(const std::string& root);
    ~PowerMcuUart();
    PowerMcuUart(const PowerMcuUart&) = delete;
    PowerMcuUart& operator=(const PowerMcuUart&) = delete;

    // 0, or -1 with `error` set.
    int start(std::string* error = nullptr);
    void stop();

    const std::string& portLink() const { return link_; }
    const std::string& slavePath() const { return slave_; }
    PowerMcuStore& store() { return store_; }

    // Holds the port's advisory lock from another open file for `ms`.
    void holdLock(int ms);

    // What the model has seen, for tests.
    std::string received() const;
    std::vector<std::string> commands() const;
    // The settings in force when each command's CR arrived.
    std::vector<UartSettings> settings() const;
    bool waitForCommands(size_t count, int timeout_ms) const;

private:
    void serve();
    void handleCommand(const std::string& word);
    void writeAnswer(const std::string& text, const PowerMcuSwitches& switches, bool ok);

    std::string root_;
    std::string link_;
    std::string slave_;
    PowerMcuStore store_;
    int master_ = -1;
    int slave_keep_ = -1; // keeps the pair open between the tool's runs
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::thread holder_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::string received_;
    std::string pending_;
    std::vector<std::string> commands_;
    std::vector<UartSettings> settings_;
};

} // namespace sim
