/*
 * Receives bus messages on one thread, applies set requests to a power backend, logs each message
 * as a line and sends answers back over the reply channel. The thread loop opens or closes its
 * socket as the switches demand and passes each frame on to be decoded, applied, logged and, if
 * asked for, answered, in that order. Because all of this happens inline, a delayed answer also
 * holds up the messages behind it. Other threads share only the atomic flags and the switches and
 * lines guarded by the mutex. Stopping clears the running flag and joins the thread.
 */
#include "voltward_service.h"

#include "vqe_common/bus.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <sstream>
#include <sys/stat.h>

namespace sim {
namespace {

// Serves as receive timeout and as pause while not listening, so it bounds how long an idle
// service takes to notice a stop or a changed switch.
constexpr int kPollMs = 100;
constexpr std::chrono::milliseconds kOtherFirstGap{200};

// Wall clock time, used for envelope timestamps. Deadlines in this code use the steady clock,
// which a clock change cannot move.
int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Texts from the bus go into one log line each: quoted, control bytes escaped.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    // Unsigned matters here: as a negative char, a byte from 0x80 up would pass the c < 0x20 test
    // and be escaped. This way UTF-8 text reaches the log unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Protobuf's name functions return an empty text for a number without a name; the log then shows
// the number itself.
template <typename Enum, typename NameFn>
std::string enumName(int value, NameFn name)
{
    const std::string text = name(static_cast<Enum>(value));
    return text.empty() ? std::to_string(value) : text;
}

void makeDirs(const std::string& path)
{
    // Starts at 1 to skip the leading slash: "/cam/tmp" makes "/cam" here and "/cam/tmp" after the
    // loop. Results are ignored because existing directories also make mkdir fail.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::string formatFloat(float value)
{
    char text[32];
    // %g keeps six significant digits and drops trailing zeros, so 0 is logged as "0" and 45.1f as
    // "45.1".
    snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

} // namespace

// Each accessor takes the lock because a test may read while the service thread sets values. The
// texts are returned as copies, so nothing refers to the guarded data afterwards.
std::string FixedPower::version() { std::lock_guard<std::mutex> lock(mutex_); return values_.version; }
std::string FixedPower::errorLog() { std::lock_guard<std::mutex> lock(mutex_); return values_.error_log; }
int FixedPower::voltageMv() { std::lock_guard<std::mutex> lock(mutex_); return values_.voltage_mv; }
int FixedPower::fan() { std::lock_guard<std::mutex> lock(mutex_); return values_.fan; }
void FixedPower::clearErrorLog() { std::lock_guard<std::mutex> lock(mutex_); values_.error_log.clear(); }
void FixedPower::setFan(int percent) { std::lock_guard<std::mutex> lock(mutex_); values_.fan = percent; }
void FixedPower::setTemperature(float celsius) { std::lock_guard<std::mutex> lock(mutex_); values_.temperature = celsius; }
void FixedPower::watchdogOff() { std::lock_guard<std::mutex> lock(mutex_); values_.watchdog = false; }
// Copies all values under one lock, so they belong to the same moment, unlike a series of single
// getters.
FixedPower::Values FixedPower::values() const { std::lock_guard<std::mutex> lock(mutex_); return values_; }

VoltwardSwitches parseSwitches(const std::string& text)
{
    VoltwardSwitches switches;
    std::istringstream words(text);
    std::string word;
    // Splits at any white space, so words may share a line. For "late=250" the number is read from
    // position 5; "late=-5" and "late=x" both give 0, and a repeated "late=" overrides the earlier
    // one.
    while (words >> word) {
        if (word == "silent")
            switches.silent = true;
        else if (word == "other-first")
            switches.other_first = true;
        else if (word == "deaf")
            switches.deaf = true;
        else if (word.compare(0, 5, "late=") == 0)
            switches.late_ms = std::max(0, atoi(word.c_str() + 5));
    }
    return switches;
}

VoltwardService::VoltwardService(std::string root, std::shared_ptr<PowerBackend> backend)
    : root_(std::move(root)), backend_(std::move(backend))
{
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
}

VoltwardService::~VoltwardService()
{
    // Destroying a std::thread that is still joinable ends the program, so it has to be joined
    // first.
    stop();
}

std::string VoltwardService::logPath() const { return root_ + "/sim/voltward.log"; }
std::string VoltwardService::switchPath() const { return root_ + "/sim/voltward.switches"; }

int VoltwardService::start(std::string* error)
{
    // The thread stays joinable until stop() joins it, so a second start is refused before it can
    // empty the log of the running service.
    if (thread_.joinable()) {
        if (error)
            *error = "already started";
        return -1;
    }
    makeDirs(root_ + "/tmp");
    makeDirs(root_ + "/sim");
    // A fresh log per run, so a reader sees this run's messages only.
    std::ofstream(logPath(), std::ios::trunc);
    // Must be set before the thread exists, or serve() could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    // Tests and scripts may publish as soon as start returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A deaf service never opens its socket, so waiting for it would use up the whole five
    // seconds. It counts as started.
    while (!listening_ && !currentSwitches().deaf && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!listening_ && !currentSwitches().deaf) {
        // Joins the thread, so a failed start leaves nothing running and may be tried again.
        stop();
        if (error)
            *error = "cannot listen on " + root_ + "/tmp/channel_sys.ipc";
        return -1;
    }
    return 0;
}

void VoltwardService::stop()
{
    // The loop ends after the current receive or frame, including any pause of a late answer.
    // Calling this again does nothing, but the service thread must not call it, as it cannot join
    // itself.
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

void VoltwardService::setSwitches(const VoltwardSwitches& switches)
{
    std::lock_guard<std::mutex> lock(mutex_);
    switches_ = switches;
}

VoltwardSwitches VoltwardService::currentSwitches()
{
    // While the file is watched, switches from setSwitches are not consulted, even if the file is
    // missing. The file is read on each call, so an edit needs no signal to take effect.
    if (watch_file_) {
        std::ifstream file(switchPath());
        if (!file)
            return {};
        std::stringstream text;
        text << file.rdbuf();
        return parseSwitches(text.str());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
}

void VoltwardService::serve()
{
    const std::string address = "ipc://" + root_ + "/tmp/channel_sys.ipc";
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool open = false;
    // The switches are looked at once per pass, so going deaf or listening again happens between
    // messages and never in the middle of one.
    while (running_) {
        const bool deaf = currentSwitches().deaf;
        if (deaf && open) {
            nng_close(socket);
            open = false;
            listening_ = false;
        } else if (!deaf && !open) {
            if (nng_sub0_open(&socket) == 0) {
                // A subscriber socket drops everything until it has a subscription; a topic of
                // length 0 matches each message.
                nng_socket_set(socket, NNG_OPT_SUB_SUBSCRIBE, "", 0);
                // Without a timeout the receive could block forever on a quiet channel, and
                // neither stop() nor the deaf switch would be noticed.
                nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, kPollMs);
                const int rv = nng_listen(socket, address.c_str(), nullptr, 0);
                if (rv == 0) {
                    open = true;
                    listening_ = true;
                } else {
                    fprintf(stderr, "sim-voltward: cannot listen on %s: %s\n", address.c_str(), nng_strerror(rv));
                    // Each retry opens a new socket, so the one that failed to listen has to be
                    // closed here.
                    nng_close(socket);
                }
            }
            if (!open)
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        // Nothing can be received without a socket; the pause keeps the loop from spinning while
        // deaf or unable to listen.
        if (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        char* body = nullptr;
        size_t size = 0;
        // A timeout is the normal case here and leads back to the checks at the top of the loop.
        if (nng_recv(socket, &body, &size, NNG_FLAG_ALLOC) != 0)
            continue;
        // Copied so that nng's buffer can be given back before the frame is handled, which may
        // take long when an answer is late.
        std::string frame(body, size);
        nng_free(body, size);
        handleFrame(frame);
    }
    if (open)
        nng_close(socket);
    listening_ = false;
}

void VoltwardService::handleFrame(const std::string& frame)
{
    using namespace vqe_common;
    VqeBaseMsg envelope;
    decodeFrame(frame, envelope);
    const google::protobuf::Any& any = envelope.msg();
    // The id and the packed type must agree. A message whose id says one thing and whose payload
    // is another falls through to the BASE line.
    if (envelope.id() == BASE_MSG_SYS_CMD && any.Is<VqeSystemMsg>()) {
        VqeSystemMsg message;
        any.UnpackTo(&message);
        writeLine("SYS cmd=" + enumName<SystemCommandId>(message.cmd(), SystemCommandId_Name<SystemCommandId>) +
                  " appid=" + enumName<ApplicationId>(message.appid(), ApplicationId_Name<ApplicationId>) +
                  " value=" + std::to_string(message.value()) + " name=" + quoted(message.name()));
        return;
    }
    if (envelope.id() == BASE_MSG_RPC_CMD && any.Is<VqeRpcMsg>()) {
        VqeRpcMsg message;
        any.UnpackTo(&message);
        // The change comes before the line: whoever waits for the line then
        // finds the backend changed.
        switch (message.cmd()) {
        case RPC_CMD_CLEAR_BL_ERRORS: backend_->clearErrorLog(); break;
        case RPC_CMD_DISABLE_WD: backend_->watchdogOff(); break;
        case RPC_CMD_SET_FAN: backend_->setFan(message.vint()); break;
        case RPC_CMD_SET_TEMP: backend_->setTemperature(message.vfloat()); break;
        default: break;
        }
        writeLine("RPC id=" + enumName<RpcMsgId>(message.id(), RpcMsgId_Name<RpcMsgId>) +
                  " cmd=" + enumName<RpcCommands>(message.cmd(), RpcCommands_Name<RpcCommands>) +
                  " appid=" + enumName<ApplicationId>(message.appid(), ApplicationId_Name<ApplicationId>) +
                  " response_req=" + (message.response_req() ? "1" : "0") +
                  " vint=" + std::to_string(message.vint()) + " vfloat=" + formatFloat(message.vfloat()) +
                  " vstr=" + quoted(message.vstr()));
        if (message.response_req()) {
            // Read per request and after logging, so "silent" written to a watched file just
            // before a request already holds for it, and the request still appears in the log.
            const VoltwardSwitches switches = currentSwitches();
            if (!switches.silent && backend_->available())
                answer(message.cmd(), message.id(), switches);
        }
        return;
    }
    writeLine("BASE id=" + std::to_string(static_cast<int>(envelope.id())));
}

void VoltwardService::answer(int cmd, int id, const VoltwardSwitches& switches)
{
    using namespace vqe_common;
    // The pause comes before the backend is read, so the answer carries the value as it is after
    // the delay.
    if (switches.late_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(switches.late_ms));

    VqeRpcMsg reply;
    // The request's id and cmd are echoed so that the asker can match the answer to its question.
    reply.set_id(static_cast<RpcMsgId>(id));
    reply.set_appid(APPID_VOLTWARD);
    reply.set_cmd(static_cast<RpcCommands>(cmd));
    switch (cmd) {
    case RPC_CMD_GET_BL_VERSION: reply.set_vstr(backend_->version()); break;
    case RPC_CMD_GET_BL_ERRORS: reply.set_vstr(backend_->errorLog()); break;
    case RPC_CMD_GET_VOLT: reply.set_vint(backend_->voltageMv()); break;
    case RPC_CMD_GET_FAN: reply.set_vint(backend_->fan()); break;
    // Other commands get a reply without a value: a fan setting that asks for a response is
    // confirmed by its cmd alone.
    default: break;
    }

    if (switches.other_first) {
        VqeSystemMsg heartbeat;
        heartbeat.set_cmd(SYS_CMD_HEARTBEAT);
        heartbeat.set_appid(APPID_VOLTWARD);
        publish(BASE_MSG_SYS_CMD, heartbeat);
        // The listener takes each publisher's connection on its own: two
        // sent back to back can reach it swapped.
        std::this_thread::sleep_for(kOtherFirstGap);
    }
    publish(BASE_MSG_RPC_CMD, reply);
}

// One fresh publisher per message, as every sender on the bus does: a
// second message queued behind the first would be lost at the close.
void VoltwardService::publish(int base_id, const google::protobuf::Message& payload)
{
    using namespace vqe_common;
    const std::string address = "ipc://" + root_ + "/tmp/channel_cli.ipc";
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    if (nng_pub0_open(&socket) != 0)
        return;
    // With no flags the first connection attempt is made before the call returns. If no tool
    // listens on the reply channel it fails, and the message is dropped without a retry.
    if (nng_dial(socket, address.c_str(), nullptr, 0) == 0) {
        VqeBaseMsg envelope;
        envelope.set_id(static_cast<BaseMsgId>(base_id));
        envelope.set_timestamp(wallClockMs());
        // Packing into Any stores the type name beside the bytes, which lets the receiver check
        // the type before unpacking.
        envelope.mutable_msg()->PackFrom(payload);
        std::string frame = encodeFrame(envelope);
        nng_send(socket, frame.data(), frame.size(), 0);
    }
    nng_close(socket);
}

void VoltwardService::writeLine(const std::string& line)
{
    // One lock covers the list and the file, so both keep the same order. Since lines() needs this
    // lock too, whoever sees the new line there also finds the write to the file finished.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    // Opened and closed per line, so a reader sees each line at once; "e" keeps the descriptor
    // from programs started by exec. If opening fails, the line remains in memory only.
    if (FILE* file = fopen(logPath().c_str(), "ae")) {
        fprintf(file, "%s\n", line.c_str());
        fclose(file);
    }
}

std::vector<std::string> VoltwardService::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Counts all lines since the object was made, not those since the last call, so tests pass running
// totals.
bool VoltwardService::waitForLines(size_t count, int timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (lines().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so a line that came during the final pause still counts and a timeout of 0
    // works as a plain check.
    return lines().size() >= count;
}

} // namespace sim
