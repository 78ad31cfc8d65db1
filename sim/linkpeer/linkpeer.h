#pragma once
// linkpeer: Linux's end of the firmware link, for tests and for running the
// firmware without the recorder. It connects to the firmware's link socket,
// opens the channel with RPMSG_LINK_OPEN, answers every firmware request
// exactly once (or as a rule says), serves the settings files from a
// directory, checks each firmware message against the catalogue and keeps a
// record of the traffic. Plain C++17/POSIX; it runs on its own thread.

#include "wire/wire.h"

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <pthread.h>
#include <vector>

namespace linkpeer {

// One message seen on the link.
struct Record {
    bool from_firmware = false;   // else sent by the peer
    uint16_t id = 0;
    bool request = false;
    uint16_t tag = 0;
    int32_t status = 0;
    std::string name;             // catalogue name, or "id N"
    std::vector<uint8_t> bytes;   // the whole message
    std::string problem;          // why the message breaks the catalogue; empty when it does not
};

// How the peer answers one id. The default answers status 0 with a zeroed
// payload of the catalogue's answer size (version texts for the version
// ids, the directory store for the settings files, 4 buffers of 30000
// frames for the buffer configuration).
struct Rule {
    bool set_status = false;
    int32_t status = 0;
    bool set_payload = false;
    std::vector<uint8_t> payload;
    uint32_t delay_ms = 0;        // answer this much later
    bool no_answer = false;       // never answer
    bool duplicate = false;       // answer twice
    int wrong_id = -1;            // answer with this id instead
    bool wrong_direction = false; // answer with the request bit set
    bool oversize = false;        // one byte more than the catalogue allows
};

// RPMSG_GET_BUFFER_CONFIG's default answer.
constexpr uint16_t kDefaultRecordBuffers = 4;
constexpr uint32_t kDefaultRecordFrames = 30000;

struct Options {
    std::string link_path;
    std::string store_dir;        // "config_" + name in product/ or persistent/; empty: status 2
    uint32_t connect_timeout_ms = 10000;
    std::string os_version = "lumivant-sim os 1.0";
    std::string loader_version = "lumivant-sim loader 1.0";
};

class Peer {
public:
    explicit Peer(Options options);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Connects (retrying until the socket exists and accepts, up to the
    // connect time-out), sends RPMSG_LINK_OPEN and starts serving. 0 or a
    // negative errno value.
    int connect();
    // Connects without opening the channel (tests of the unbound link).
    int connect_unopened();
    // Sends RPMSG_LINK_OPEN on a connection made without it.
    int open_channel();
    // Stops serving and closes the socket (the firmware sees end-of-file).
    void hang_up();

    void set_rule(uint16_t id, const Rule& rule);
    void clear_rule(uint16_t id);
    void clear_rules();
    // Answers used once each, in order, before the standing rule of the id
    // (per-buffer file infos, the parts of a self-test text). clear_rule and
    // clear_rules empty the queue too.
    void queue_answer(uint16_t id, const Rule& rule);
    size_t queued_answers(uint16_t id) const;

    // Messages from Linux's side. 0 or a negative errno value.
    int send_ws_request(const std::string& text, uint16_t tag = 0);
    int send_link_close();
    int send_stray_answer(uint16_t id, int32_t status = 0, const std::vector<uint8_t>& payload = {});
    int send_raw(const std::vector<uint8_t>& bytes);

    // What happened so far.
    std::vector<Record> records() const;
    std::string ws_text() const;                 // every RPMSG_WS_REPLY text in order
    std::vector<uint16_t> ws_tags() const;       // the tag of each RPMSG_WS_REPLY
    size_t problem_count() const;
    size_t requests_seen(uint16_t id) const;
    bool connected() const;
    bool firmware_hung_up() const;               // end-of-file from the firmware
    bool answer_owed() const;                    // a firmware request not yet answered

    // Waits until `done` holds (checked after every change) or the time-out
    // passes; true when it held.
    bool wait_until(const std::function<bool(const Peer&)>& done, uint32_t timeout_ms) const;
    // Waits until `n` answered or refused requests of `id` have been handled.
    bool wait_requests(uint16_t id, size_t n, uint32_t timeout_ms) const;

    // Called on the serving thread for each RPMSG_WS_REPLY text and each record.
    void on_ws_reply(std::function<void(uint16_t tag, const std::string& text)> fn);
    void on_record(std::function<void(const Record& r)> fn);

    // The peer's answer to one firmware message, without sending it (used by
    // the serving thread; public for tests of the default answers).
    struct Answer {
        std::vector<uint8_t> bytes;
        uint32_t delay_ms = 0;
        int copies = 1;
    };
    std::vector<Answer> answers_for(const std::vector<uint8_t>& message);

    // One line of the peer's script language (see script_help()). Returns
    // an empty string on success, else the reason it was refused.
    std::string run_script_line(const std::string& line);
    static const char* script_help();

private:
    struct Pending {
        uint64_t due_ms;
        std::vector<uint8_t> bytes;
        bool ends_request;
    };

    int connect_socket();
    int send_message(const std::vector<uint8_t>& bytes, bool record_it);
    void serve();
    void handle_message(const std::vector<uint8_t>& msg, uint64_t now_ms);
    std::string check(const wire::message_view& m, size_t len);
    size_t add_record(Record r);
    std::vector<uint8_t> store_answer(const wire::message_view& m, int32_t& status);
    void stop_thread();

    Options opt_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    // A plain thread whose state lives in this object, so that nothing of
    // it is lost to a fork of the process (death tests fork beside it).
    pthread_t thread_{};
    bool thread_running_ = false;
    std::vector<uint8_t> rx_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::mutex send_mu_;
    // Held across storing a record and reporting it, so that what the
    // record callback writes keeps the order of the records.
    std::mutex record_order_mu_;
    std::map<uint16_t, Rule> rules_;
    std::map<uint16_t, std::deque<Rule>> queues_;
    std::vector<Record> records_;
    std::vector<Pending> pending_;
    std::string ws_text_;
    std::vector<uint16_t> ws_tags_;
    std::map<uint16_t, size_t> handled_;
    size_t problems_ = 0;
    bool in_flight_ = false;
    bool hung_up_ = false;
    bool eof_ = false;
    std::function<void(uint16_t, const std::string&)> ws_fn_;
    std::function<void(const Record&)> record_fn_;

    // The settings-file write in progress.
    int write_fd_ = -1;
    std::string write_tmp_;
    std::string write_final_;
    uint32_t write_size_ = 0;
    uint32_t write_received_ = 0;
};

// Hex text of bytes ("a1000000...") and back; parse_hex is false for bad text.
std::string to_hex(const std::vector<uint8_t>& b);
bool parse_hex(const std::string& text, std::vector<uint8_t>& out);
// A message id from its catalogue name or number; -1 when unknown.
int parse_id(const std::string& text);

} // namespace linkpeer
