// A scripted firmware end of the link, in-process, for the recorder's tests
// and the board's: it sends firmware requests, checks that each gets exactly
// one answer with its id and tag, and records everything Linux sends. It
// works on the firmware's end of a non-blocking SOCK_SEQPACKET socket pair,
// either directly (unit tests hand it one end of a pair) or as the board's
// in-process firmware.
#pragma once

#include "board.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct LinkMessage {
    std::vector<uint8_t> bytes;   // the whole message
    uint16_t id = 0;
    bool request = false;
    uint16_t tag = 0;
    int32_t status = 0;
    size_t payload_size() const { return bytes.size() >= 8 ? bytes.size() - 8 : 0; }
};

class ScriptedFirmware {
public:
    ScriptedFirmware();
    ~ScriptedFirmware();
    ScriptedFirmware(const ScriptedFirmware&) = delete;
    ScriptedFirmware& operator=(const ScriptedFirmware&) = delete;

    // Takes over the firmware's end of a link; a previous end is closed.
    void attach(int fd);
    // Closes the current end: Linux reads end-of-file.
    void detach();
    // Start and stop hooks for a board's in-process firmware.
    InProcessFirmware hooks();

    // Sends a firmware request (header and payload); the tag is chosen (1,
    // 2, 3 ...) unless given. The tag, or -1 with errno when nothing was
    // sent.
    int request(uint16_t id, const std::vector<uint8_t>& payload = {}, int tag = -1);
    // Sends bytes as they are; a well-formed request among them waits for
    // its answer by its tag. 0 or -1 with errno.
    int send_raw(const std::vector<uint8_t>& bytes);

    // Waits for the answer to the request sent with `tag`.
    bool answer(int tag, LinkMessage& out, int timeout_ms = 5000);
    // Everything Linux sent that was not an answer, in order.
    std::vector<LinkMessage> received() const;
    // Every message from Linux, answers included, in order.
    std::vector<LinkMessage> all_received() const;
    size_t count_received(uint16_t id) const;
    bool wait_received(uint16_t id, size_t count, int timeout_ms);
    bool wait_until(const std::function<bool()>& condition, int timeout_ms);

    // Broken pairing rules seen so far: an answer without a request waiting
    // for it, a second answer, an answer with another id.
    std::vector<std::string> problems() const;
    // Requests still without an answer.
    size_t outstanding() const;
    // Linux's side closed (end-of-file on the current end).
    bool hung_up() const;
    int attaches() const;

private:
    void serve();
    void take(const uint8_t* data, size_t size);

    mutable std::mutex mutex_;
    // Held by the reader from taking a message off the socket until it is
    // recorded; detach takes it first (never the other way round).
    std::mutex read_mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    int fd_ = -1;
    bool quit_ = false;
    bool hung_up_ = false;
    int attaches_ = 0;
    int next_tag_ = 1;
    std::map<int, uint16_t> waiting_;          // tag -> id
    std::map<int, LinkMessage> answers_;       // tag -> its answer
    std::vector<LinkMessage> received_;
    std::vector<LinkMessage> all_;
    std::vector<std::string> problems_;
};

// Builds a message: header (id, request bit, tag, status) and payload.
std::vector<uint8_t> link_message(uint16_t id, bool request, uint16_t tag = 0, int32_t status = 0,
                                  const std::vector<uint8_t>& payload = {});

} // namespace sim
