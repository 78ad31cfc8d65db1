// The power service as the camera's Linux programs see it: a listener on the
// system channel that writes every VqeSystemMsg and VqeRpcMsg it receives as
// one line to the root's sim/voltward.log, and answers requests that ask for
// a reply on the tools' reply channel with the request's cmd and the value
// the power backend gives.
//
// Log lines (one per message, in arrival order; texts quoted with C escapes):
//   SYS cmd=SYS_CMD_SHUTDOWN appid=APPID_VIDEO value=0 name=""
//   RPC id=RPC_COMMUNICATION cmd=RPC_CMD_SET_FAN appid=APPID_CLI response_req=0 vint=50 vfloat=0 vstr=""
//   BASE id=7 (anything else that reaches the channel)
//
// Switches make it misbehave as an outside service can: no answer, a late
// answer, another message before the answer, not listening at all. The
// program re-reads them from the root's sim/voltward.switches (words
// "silent", "late=MS", "other-first", "deaf"; a missing file: none).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace sim {

// Where the answers come from and what the set requests change.
class PowerBackend {
public:
    virtual ~PowerBackend() = default;
    // False while the chip cannot answer: requests then go unanswered.
    virtual bool available() { return true; }
    virtual std::string version() = 0;
    virtual std::string errorLog() = 0;
    virtual int voltageMv() = 0;
    virtual int fan() = 0;
    virtual void clearErrorLog() = 0;
    virtual void setFan(int percent) = 0;
    virtual void setTemperature(float celsius) = 0;
    virtual void watchdogOff() = 0;
};

// A backend holding its values in memory.
class FixedPower : public PowerBackend {
public:
    struct Values {
        std::string version = "1.4.2\n";
        std::string error_log = "E03 fan stalled\nE07 undervoltage 11.2V\n";
        int voltage_mv = 12040;
        int fan = 35;
        float temperature = 0.0f; // 0: not overridden
        bool watchdog = true;
    };
    FixedPower() = default;
    explicit FixedPower(Values values) : values_(std::move(values)) {}

    std::string version() override;
    std::string errorLog() override;
    int voltageMv() override;
    int fan() override;
    void clearErrorLog() override;
    void setFan(int percent) override;
    void setTemperature(float celsius) override;
    void watchdogOff() override;
    Values values() const;

private:
    mutable std::mutex mutex_;
    Values values_;
};

struct VoltwardSwitches {
    bool silent = false;      // requests are logged but never answered
    int late_ms = 0;          // the answer follows after this pause
    bool other_first = false; // a VqeSystemMsg heartbeat goes out before the answer
    bool deaf = false;        // the system channel is not listened on
};

// Parses the switch file's words; unknown words are ignored.
VoltwardSwitches parseSwitches(const std::string& text);

class VoltwardService {
public:
    // `root` is the camera root (absolute, without trailing '/'); the
    // channels and the log are taken below it whatever CAMERA_ROOT says.
    VoltwardService(std::string root, std::shared_ptr<PowerBackend> backend);
    ~VoltwardService();
    VoltwardService(const VoltwardService&) = delete;
    VoltwardService& operator=(const VoltwardService&) = delete;

    // Listens and serves on a thread of its own. 0, or -1 with `error` set.
    int start(std::string* error = nullptr);
    void stop();

    // Switches set here hold until changed; with `switch_file` set the file
    // is re-read every poll and overrides them.
    void setSwitches(const VoltwardSwitches& switches);
    void watchSwitchFile(bool watch) { watch_file_ = watch; }

    std::string logPath() const;
    std::string switchPath() const;
    std::vector<std::string> lines() const;
    // Waits until the log holds at least `count` lines; a line is written
    // once its message has changed the backend.
    bool waitForLines(size_t count, int timeout_ms) const;
    // Whether the system channel is being listened on now.
    bool listening() const { return listening_.load(); }

private:
    void serve();
    void handleFrame(const std::string& frame);
    void answer(int cmd, int id, const VoltwardSwitches& switches);
    void publish(int base_id, const google::protobuf::Message& payload);
    void writeLine(const std::string& line);
    VoltwardSwitches currentSwitches();

    std::string root_;
    std::shared_ptr<PowerBackend> backend_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> watch_file_{false};
    mutable std::mutex mutex_;
    VoltwardSwitches switches_;
    std::vector<std::string> lines_;
};

} // namespace sim
