/*
 * Plays the Linux end of a message link to the firmware over a Unix packet socket, so that tests
 * and scripts can watch, answer and disturb it. connect() starts a thread in serve(), which passes
 * each received message to handle_message(); that checks and records it, works out an answer in
 * answers_for() and puts it in pending_, from where serve() sends it when due. Other threads
 * change rules, send and read records meanwhile, with mu_ guarding the shared state. Locks are
 * taken in the order send_mu_, record_order_mu_, mu_; keep to it, or two threads can block each
 * other.
 */
#include "linkpeer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace linkpeer {

namespace {

// A datagram larger than any message, so an oversize one shows its length.
constexpr size_t kReceiveBuffer = 4096;

// Uses the steady clock, so that setting the system time neither shortens nor stretches a connect
// deadline or an answer delay.
uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// An id without a name still gets a readable label: 700 becomes "id 700" if the catalogue lacks
// it.
std::string name_of(uint16_t id)
{
    const char* n = wire::id_name(id);
    return n ? std::string(n) : "id " + std::to_string(id);
}

// Puts the encoded header in front of the payload. The payload length is not limited here, which
// lets oversize answers be built with the same function.
std::vector<uint8_t> build(uint16_t id, bool request, uint16_t tag, int32_t status,
                           const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(wire::kHeaderSize + payload.size());
    wire::rpmsg_header h;
    h.cmd = wire::cmd_of(id, request);
    h.tag = tag;
    h.status = status;
    h.encode(wire::mut_bytes(out.data(), out.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + wire::kHeaderSize);
    return out;
}

// The name becomes part of a file name in the store, so a slash is refused to keep the file
// directly in the directory that dir_of() picks.
bool valid_store_name(const std::string& n)
{
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

} // namespace

std::string to_hex(const std::vector<uint8_t>& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

// Blanks may stand anywhere, even between the two digits of a byte: "5 a" and "5a" both give 0x5a.
// Empty text succeeds with no bytes, so callers that need some must check. On failure `out` may
// hold the bytes read before the bad character.
bool parse_hex(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    // The high digit waiting for its partner, or -1 when none is waiting.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t')
            continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit left over means an odd count, as in "123", and fails.
    return hi < 0;
}

// Takes a decimal number or an exact, case-sensitive catalogue name; -1 stands for neither.
int parse_id(const std::string& text)
{
    if (text.empty())
        return -1;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Five digits at most keeps std::stoi from throwing on overflow. The limit counts
        // characters, so "000001" is refused although its value is small.
        if (text.size() > 5)
            return -1;
        const int v = std::stoi(text);
        return v < wire::kIdCount ? v : -1;
    }
    for (const auto& e : wire::kCatalogue)
        if (text == e.name)
            return e.id;
    return -1;
}

Peer::Peer(Options options) : opt_(std::move(options))
{
}

Peer::~Peer()
{
    // The thread must be gone first, because store_answer() uses write_fd_ on it without a lock. A
    // store write still open here is only closed; without its activation it never took its final
    // name.
    hang_up();
    if (write_fd_ >= 0)
        ::close(write_fd_);
}

// Returns a connected descriptor owned by the caller, or a negative errno value. At least one
// attempt is made, even with a timeout of 0.
int Peer::connect_socket()
{
    // The path needs room for its terminating zero, which the copy below includes, so a path
    // exactly as long as sun_path is already too long.
    if (opt_.link_path.size() >= sizeof(sockaddr_un::sun_path))
        return -ENAMETOOLONG;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, opt_.link_path.c_str(), opt_.link_path.size() + 1);

    const uint64_t deadline = now_ms() + opt_.connect_timeout_ms;
    for (;;) {
        // Each attempt gets a fresh socket, since one whose connect() failed is not reused.
        // SOCK_SEQPACKET keeps message boundaries: one send() arrives as one recv().
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -errno;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        // Saved at once, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        // The firmware creates its socket when it starts; wait for it.
        if ((err != ENOENT && err != ECONNREFUSED) || now_ms() >= deadline)
            return -err;
        ::poll(nullptr, 0, 10);
    }
}

// Connects and starts the thread but sends nothing, so a caller can act before RPMSG_LINK_OPEN
// goes out. Rules, queued answers and records from an earlier connection are kept; only the
// connection state and pending answers are reset.
int Peer::connect_unopened()
{
    hang_up();
    const int fd = connect_socket();
    if (fd < 0)
        return fd;
    // The pipe lets stop_thread() wake a poll() that may have no timeout.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        const int err = -errno;
        ::close(fd);
        return err;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        fd_ = fd;
        hung_up_ = false;
        eof_ = false;
        in_flight_ = false;
        pending_.clear();
    }
    // Sized before the thread starts, as serve() keeps a reference to this buffer.
    rx_.assign(kReceiveBuffer, 0);
    if (pthread_create(&thread_, nullptr, [](void* self) -> void* {
            static_cast<Peer*>(self)->serve();
            return nullptr;
        }, this) != 0) {
        // Closes both the socket and the pipe. thread_running_ is still false, so no join is tried
        // on a thread that does not exist.
        hang_up();
        return -EAGAIN;
    }
    thread_running_ = true;
    return 0;
}

int Peer::open_channel()
{
    return send_message(build(wire::RPMSG_LINK_OPEN, true, 0, 0, {}), true);
}

// The thread is already running when the open message leaves, so the firmware's first request
// finds a reader. If only the open message fails, its error is returned and the socket stays with
// the peer until hang_up().
int Peer::connect()
{
    const int rc = connect_unopened();
    return rc < 0 ? rc : open_channel();
}

void Peer::stop_thread()
{
    if (thread_running_) {
        const char c = 'x';
        if (::write(wake_[1], &c, 1) < 0) {
            // The thread also ends at end-of-file; nothing else to do.
        }
        // Join before closing the pipe below: until it ends, serve() polls wake_[0], and a closed
        // number could be reused for another file.
        pthread_join(thread_, nullptr);
        thread_running_ = false;
    }
    for (int& w : wake_) {
        if (w >= 0)
            ::close(w);
        w = -1;
    }
}

void Peer::hang_up()
{
    // Done before taking the locks, since the thread may need both of them to finish its current
    // message; holding them during the join would block for good.
    stop_thread();
    // Waits for a send() in progress on another thread, so the descriptor is not closed under it.
    std::lock_guard<std::mutex> send_lock(send_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        hung_up_ = true;
    }
    cv_.notify_all();
}

void Peer::set_rule(uint16_t id, const Rule& rule)
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_[id] = rule;
}

// Drops the queued answers too, so the very next request gets the default answer again.
void Peer::clear_rule(uint16_t id)
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_.erase(id);
    queues_.erase(id);
}

void Peer::clear_rules()
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
    queues_.clear();
}

// Queued answers are used once each, in order, and take precedence over the rule set for the same
// id.
void Peer::queue_answer(uint16_t id, const Rule& rule)
{
    std::lock_guard<std::mutex> lock(mu_);
    queues_[id].push_back(rule);
}

size_t Peer::queued_answers(uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = queues_.find(id);
    return it == queues_.end() ? 0 : it->second.size();
}

int Peer::send_message(const std::vector<uint8_t>& bytes, bool record_it)
{
    // Held from the record to the send(), so messages leave in the order in which they are
    // recorded. hang_up() takes it too, which keeps `fd` open until this function returns.
    std::lock_guard<std::mutex> send_lock(send_mu_);
    int fd;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fd = fd_;
    }
    if (fd < 0)
        return -ENOTCONN;
    // Recorded before it leaves, so that whoever has received a message
    // finds it in the record.
    size_t index = 0;
    if (record_it) {
        Record r;
        r.from_firmware = false;
        r.bytes = bytes;
        wire::rpmsg_header h;
        // Bytes from send_raw() may not form a message; the record then keeps its default id, tag
        // and status.
        if (h.decode(wire::const_bytes(bytes.data(), bytes.size()))) {
            r.id = h.id();
            r.request = h.is_request();
            r.tag = h.tag;
            r.status = h.status;
        }
        r.name = name_of(r.id);
        index = add_record(std::move(r));
    }
    // With MSG_NOSIGNAL a closed link is returned as EPIPE instead of raising SIGPIPE and ending
    // the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0)
        return 0;
    const int err = errno;
    if (record_it) {
        std::lock_guard<std::mutex> lock(mu_);
        // The index still fits, because records are only ever appended. The on_record() callback
        // has already run and saw the record without this problem.
        records_[index].problem = std::string("not sent: ") + std::strerror(err);
        ++problems_;
    }
    return -err;
}

int Peer::send_ws_request(const std::string& text, uint16_t tag)
{
    // The limit covers the CR that the script commands append, so their own text can be one byte
    // shorter at most.
    if (text.size() > wire::kWsRequestMaxText)
        return -EMSGSIZE;
    return send_message(build(wire::RPMSG_WS_REQUEST, true, tag, 0,
                              std::vector<uint8_t>(text.begin(), text.end())),
                        true);
}

int Peer::send_link_close()
{
    return send_message(build(wire::RPMSG_LINK_CLOSE, true, 0, 0, {}), true);
}

// Goes out directly with tag 0 and bypasses pending_, so a request still in flight stays in
// flight.
int Peer::send_stray_answer(uint16_t id, int32_t status, const std::vector<uint8_t>& payload)
{
    return send_message(build(id, false, 0, status, payload), true);
}

int Peer::send_raw(const std::vector<uint8_t>& bytes)
{
    return send_message(bytes, true);
}

size_t Peer::add_record(Record r)
{
    // Held across the callback, so callbacks run one at a time and in record order. A callback
    // must not send through this peer: the send would add a record and lock this mutex again on
    // the same thread.
    std::lock_guard<std::mutex> order(record_order_mu_);
    std::function<void(const Record&)> fn;
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!r.problem.empty())
            ++problems_;
        records_.push_back(r);
        index = records_.size() - 1;
        fn = record_fn_;
    }
    cv_.notify_all();
    // Called without mu_, so the callback may use accessors such as records().
    if (fn)
        fn(r);
    return index;
}

// True from the arrival of a request until its first answer is taken for sending, and while
// further copies wait. A request left unanswered by a rule keeps it true until the next connect.
bool Peer::answer_owed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return in_flight_ || !pending_.empty();
}

// Returns a copy, because the thread may append while the caller reads.
std::vector<Record> Peer::records() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

std::string Peer::ws_text() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ws_text_;
}

std::vector<uint16_t> Peer::ws_tags() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ws_tags_;
}

size_t Peer::problem_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
}

// Counts every well-formed request with this id, including those recorded with a problem.
size_t Peer::requests_seen(uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = handled_.find(id);
    return it == handled_.end() ? 0 : it->second;
}

// The descriptor stays open after the firmware has closed its end, so eof_ is needed to tell the
// two states apart.
bool Peer::connected() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return fd_ >= 0 && !eof_;
}

bool Peer::firmware_hung_up() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return eof_;
}

bool Peer::wait_until(const std::function<bool(const Peer&)>& done, uint32_t timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // `done` runs unlocked because the accessors it calls lock mu_ themselves; calling it with
        // the lock held would deadlock.
        lock.unlock();
        const bool ok = done(*this);
        lock.lock();
        if (ok)
            return true;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            // One last look at the deadline, so a condition met just before it still counts.
            return done(*this);
        }
    }
}

bool Peer::wait_requests(uint16_t id, size_t n, uint32_t timeout_ms) const
{
    return wait_until([id, n](const Peer& p) { return p.requests_seen(id) >= n; }, timeout_ms);
}

void Peer::on_ws_reply(std::function<void(uint16_t, const std::string&)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    ws_fn_ = std::move(fn);
}

void Peer::on_record(std::function<void(const Record&)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    record_fn_ = std::move(fn);
}

// Checks a firmware message against the catalogue; called with mu_ held.
std::string Peer::check(const wire::message_view& m, size_t len)
{
    // Returns the first fault found, or an empty string. The entry lookup comes first because the
    // direction and size tests depend on it.
    const wire::catalogue_entry* e = wire::find_entry(m.header.id());
    if (!e)
        return "unknown id";
    if (e->dir != wire::direction::to_linux)
        return "sent by the firmware but only Linux sends it";
    if (!m.header.is_request())
        return "request bit clear";
    if (!wire::size_ok(*e, len))
        return "wrong size " + std::to_string(len);
    if (m.header.status != 0)
        return "nonzero status in a request";
    // Only RPMSG_WS_REPLY may carry a tag; handle_message() keeps it with the text.
    if (m.header.tag != 0 && m.header.id() != wire::RPMSG_WS_REPLY)
        return "nonzero tag";
    // Read before handle_message() sets the flag for this same message, so it refers to an earlier
    // request.
    if (in_flight_)
        return "second request in flight";
    return "";
}

// Serves the store ids from files; `status` is 0 or a positive errno value, and a nonzero status
// comes with an empty payload. A write is a sequence: open names the file and its size, saves
// append, activate renames. An open for 600 bytes followed by two saves of 300 can be activated;
// after just one save it is refused and the temporary file removed.
std::vector<uint8_t> Peer::store_answer(const wire::message_view& m, int32_t& status)
{
    const uint16_t id = m.header.id();
    status = 0;
    if (opt_.store_dir.empty()) {
        status = ENOENT;
        return {};
    }
    // The mkdir() results are ignored because the directories usually exist; a real failure shows
    // up when the file is used.
    auto dir_of = [this](uint8_t flags) {
        const std::string d = opt_.store_dir + ((flags & wire::rpmsg_config_req::kPersistent) ? "/persistent" : "/product");
        ::mkdir(opt_.store_dir.c_str(), 0755);
        ::mkdir(d.c_str(), 0755);
        return d;
    };

    if (id == wire::RPMSG_CONFIG_INFO || id == wire::RPMSG_CONFIG_LOAD || id == wire::RPMSG_CONFIG_OPEN) {
        const auto form = id == wire::RPMSG_CONFIG_INFO   ? wire::config_req_form::name
                          : id == wire::RPMSG_CONFIG_LOAD ? wire::config_req_form::offset
                                                          : wire::config_req_form::size;
        wire::rpmsg_config_req req;
        if (!req.decode(form, m.payload)) {
            status = EINVAL;
            return {};
        }
        const std::string name(req.name, req.name_len);
        if (!valid_store_name(name)) {
            status = EINVAL;
            return {};
        }
        // Named as the recorder's settings store names them, so one
        // directory serves both.
        const std::string path = dir_of(req.flags) + "/config_" + name;
        if (id == wire::RPMSG_CONFIG_INFO) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) {
                status = errno;
                return {};
            }
            std::vector<uint8_t> out(4);
            wire::put_u32(out.data(), static_cast<uint32_t>(st.st_size));
            return out;
        }
        if (id == wire::RPMSG_CONFIG_LOAD) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                status = errno;
                return {};
            }
            std::vector<uint8_t> out(wire::kMaxPayload);
            // Returns at most one payload from the given offset, so a longer file takes several
            // requests. Reading at or past the end gives EINVAL, not an empty success.
            const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(req.value));
            const int err = errno;
            ::close(fd);
            if (n <= 0) {
                status = n < 0 ? err : EINVAL;
                return {};
            }
            out.resize(static_cast<size_t>(n));
            return out;
        }
        // Open: a new write abandons the old one.
        if (write_fd_ >= 0) {
            ::close(write_fd_);
            ::unlink(write_tmp_.c_str());
            write_fd_ = -1;
        }
        // The temporary file lies beside the final one, so rename() stays within one directory and
        // can replace the old file in a single step.
        write_tmp_ = path + ".tmp";
        write_final_ = path;
        write_size_ = req.value;
        write_received_ = 0;
        write_fd_ = ::open(write_tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (write_fd_ < 0)
            status = errno;
        return {};
    }
    if (id == wire::RPMSG_CONFIG_SAVE) {
        if (write_fd_ < 0) {
            status = EINVAL;
            return {};
        }
        const ssize_t n = ::write(write_fd_, m.payload.data, m.payload.size);
        // A short write counts as a failure and is not added to write_received_.
        if (n != static_cast<ssize_t>(m.payload.size)) {
            status = n < 0 ? errno : EIO;
            return {};
        }
        write_received_ += static_cast<uint32_t>(n);
        return {};
    }
    // Activate: only a complete file replaces the old one; an incomplete
    // one is abandoned.
    if (write_fd_ < 0) {
        status = EINVAL;
        return {};
    }
    if (write_received_ != write_size_) {
        ::close(write_fd_);
        ::unlink(write_tmp_.c_str());
        write_fd_ = -1;
        status = EINVAL;
        return {};
    }
    ::close(write_fd_);
    write_fd_ = -1;
    if (::rename(write_tmp_.c_str(), write_final_.c_str()) != 0)
        status = errno;
    return {};
}

// Yields no answer for anything but a well-formed request. Otherwise the default answer is worked
// out first and the rule then changes parts of it.
std::vector<Peer::Answer> Peer::answers_for(const std::vector<uint8_t>& message)
{
    wire::message_view m;
    if (!m.decode(wire::const_bytes(message.data(), message.size())) || !m.header.is_request())
        return {};
    const uint16_t id = m.header.id();
    const wire::catalogue_entry* e = wire::find_entry(id);

    Rule rule;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto q = queues_.find(id);
        if (q != queues_.end() && !q->second.empty()) {
            rule = q->second.front();
            q->second.pop_front();
        } else {
            const auto it = rules_.find(id);
            if (it != rules_.end())
                rule = it->second;
        }
    }
    // Leaves before the store is touched, so an unanswered save writes nothing. With the other
    // switches store_answer() still runs: a save answered with a forced status has reached the
    // file all the same.
    if (rule.no_answer)
        return {};

    int32_t status = 0;
    std::vector<uint8_t> payload;
    // What the recorder answers to messages its table refuses.
    if (!e || e->dir != wire::direction::to_linux) {
        status = 95;
    } else if (!wire::size_ok(*e, message.size())) {
        status = 90;
    } else if (id >= wire::RPMSG_CONFIG_INFO && id <= wire::RPMSG_CONFIG_ACTIVATE) {
        payload = store_answer(m, status);
    } else if (id == wire::RPMSG_OS_VERSION || id == wire::RPMSG_LOADER_VERSION) {
        wire::version_text v;
        const std::string& t = id == wire::RPMSG_OS_VERSION ? opt_.os_version : opt_.loader_version;
        v.set(t.c_str(), t.size());
        payload.resize(wire::version_text::kSize);
        v.encode(wire::mut_bytes(payload.data(), payload.size()));
    } else if (id == wire::RPMSG_GET_BUFFER_CONFIG) {
        // What the recorder answers without inventory or "rbuf_count".
        wire::buffer_config b;
        b.record_bufs = kDefaultRecordBuffers;
        b.record_frames = kDefaultRecordFrames;
        payload.resize(wire::buffer_config::kSize);
        b.encode(wire::mut_bytes(payload.data(), payload.size()));
    } else if (id != wire::RPCMSG_SYSERR) {
        // Other known requests get a payload of zeros at the largest size the catalogue allows.
        payload.assign(e->answer_max, 0);
    }

    // A forced status drops the default payload, while a payload set by the rule survives; a rule
    // with both sends both.
    if (rule.set_status) {
        status = rule.status;
        if (!rule.set_payload)
            payload.clear();
    }
    if (rule.set_payload)
        payload = rule.payload;
    // Comes last, so it overrides a payload set by the rule. With an answer_max of 4 it sends 5
    // bytes.
    if (rule.oversize)
        payload.assign((e ? e->answer_max : wire::kMaxPayload) + 1u, 0x5a);

    const uint16_t answer_id = rule.wrong_id >= 0 ? static_cast<uint16_t>(rule.wrong_id) : id;
    Answer a;
    a.bytes = build(answer_id, rule.wrong_direction, m.header.tag, status, payload);
    a.delay_ms = rule.delay_ms;
    a.copies = rule.duplicate ? 2 : 1;
    return {a};
}

void Peer::handle_message(const std::vector<uint8_t>& msg, uint64_t now)
{
    Record r;
    r.from_firmware = true;
    r.bytes = msg;
    wire::message_view m;
    // Only a message that decodes has a usable header. Others are recorded with the reason and get
    // no answer.
    const bool framed = m.decode(wire::const_bytes(msg.data(), msg.size()));
    bool answer = false;
    if (!framed) {
        r.problem = msg.size() < wire::kHeaderSize ? "shorter than a header" : "longer than 496 bytes";
        r.name = "?";
    } else {
        r.id = m.header.id();
        r.request = m.header.is_request();
        r.tag = m.header.tag;
        r.status = m.header.status;
        r.name = name_of(r.id);
        // Checking and marking the request as in flight happen under one lock, so answer_owed()
        // never sees a half-updated state.
        std::lock_guard<std::mutex> lock(mu_);
        r.problem = check(m, msg.size());
        // A request with a problem is still answered, as the problem is only noted in the record.
        answer = r.request;
        if (answer) {
            in_flight_ = true;
            ++handled_[r.id];
        }
    }

    if (framed && r.request && r.id == wire::RPMSG_WS_REPLY && r.problem.empty()) {
        const std::string text(reinterpret_cast<const char*>(m.payload.data), m.payload.size);
        std::function<void(uint16_t, const std::string&)> fn;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Stored before add_record() wakes the waiters, so one woken by the record finds its
            // text.
            ws_text_ += text;
            ws_tags_.push_back(r.tag);
            fn = ws_fn_;
        }
        if (fn)
            fn(r.tag, text);
    }
    // Recorded before its answer is queued, so a request stands ahead of its answer in the
    // records. `r` is moved from here, which is why `answer` was kept separately.
    add_record(std::move(r));

    if (!answer)
        return;
    const auto answers = answers_for(msg);
    std::lock_guard<std::mutex> lock(mu_);
    bool first = true;
    for (const Answer& a : answers)
        for (int i = 0; i < a.copies; ++i) {
            // The delay counts from the arrival time `now`. Only the first copy ends the request,
            // so a duplicate does not clear in_flight_ for a later one.
            pending_.push_back({now + a.delay_ms, a.bytes, first});
            first = false;
        }
}

void Peer::serve()
{
    std::vector<uint8_t>& buf = rx_;
    for (;;) {
        // Sleeps until the nearest due answer, or without limit when none is pending. At time
        // 1000, answers due at 1200 and 1050 give 50 ms.
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            const uint64_t now = now_ms();
            for (const Pending& p : pending_) {
                const int left = p.due_ms > now ? static_cast<int>(p.due_ms - now) : 0;
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        // Looked at before anything is sent, so hanging up drops answers that are still waiting.
        if (fds[1].revents)
            break;

        // Send what is due, oldest first.
        for (;;) {
            // Taken out one at a time, since send_message() needs mu_ and must be called without
            // it. The search restarts each time because the list may have changed.
            Pending p;
            {
                std::lock_guard<std::mutex> lock(mu_);
                const uint64_t now = now_ms();
                auto it = std::find_if(pending_.begin(), pending_.end(),
                                       [now](const Pending& q) { return q.due_ms <= now; });
                if (it == pending_.end())
                    break;
                p = std::move(*it);
                pending_.erase(it);
                if (p.ends_request)
                    in_flight_ = false;
            }
            send_message(p.bytes, true);
        }

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // MSG_TRUNC returns the full length of the message even where it exceeds the buffer,
            // hence the cap on the copy below.
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                // Ends the thread but leaves fd_ open; hang_up() closes it and joins the thread.
                eof_ = true;
                cv_.notify_all();
                break;
            }
            std::vector<uint8_t> msg(buf.begin(), buf.begin() + std::min<size_t>(static_cast<size_t>(n), buf.size()));
            handle_message(msg, now_ms());
        }
    }
}

// Describes the commands that run_script_line() compares by hand, so a change to one needs the
// same change in the other.
const char* Peer::script_help()
{
    return "Script lines (one command each; ID is a message name such as RPMSG_PING or its number;\n"
           "'#' starts a comment):\n"
           "  status ID N          answer ID with status N and no payload\n"
           "  payload ID HEX       answer ID with these payload bytes\n"
           "  text ID TEXT         answer ID with this text as payload (no terminator)\n"
           "  delay ID MS          answer ID MS milliseconds late\n"
           "  noanswer ID          never answer ID\n"
           "  duplicate ID         answer ID twice\n"
           "  wrongid ID OTHER     answer ID with the id OTHER\n"
           "  wrongdir ID          answer ID with the request bit set\n"
           "  oversize ID          answer ID with one payload byte more than allowed\n"
           "  reset ID|all         back to the default answer (queued answers dropped)\n"
           "  once ID status N|payload HEX|text TEXT\n"
           "                       queue an answer used once, in order, before the rule\n"
           "  ws TEXT              send TEXT and a CR to console 2 (tag 0)\n"
           "  wstag N TEXT         the same with tag N\n"
           "  open                 send RPMSG_LINK_OPEN\n"
           "  close                send RPMSG_LINK_CLOSE (the firmware exits)\n"
           "  stray ID [N [HEX]]   send an answer of ID that nobody asked for\n"
           "  raw HEX              send these bytes as one message\n"
           "  hangup               close the socket\n";
}

// Returns an empty string on success or for a blank line, otherwise a message for the user. Words
// are cut off the front of `s`, so what remains is the free text or hex of the command.
std::string Peer::run_script_line(const std::string& line)
{
    std::string s = line;
    const size_t hash = s.find('#');
    // Lines beginning with "ws" keep their '#', as it may belong to the console text.
    if (hash != std::string::npos && s.compare(0, 2, "ws") != 0)
        s.erase(hash);
    auto next = [&s]() {
        const size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos) {
            s.clear();
            return std::string();
        }
        const size_t e = s.find_first_of(" \t", b);
        std::string w = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        // Removes just the one blank after the word, so further blanks stay part of the text: "ws
        // ls" sends " ls" and a CR.
        s = e == std::string::npos ? std::string() : s.substr(e + 1);
        return w;
    };
    const std::string cmd = next();
    if (cmd.empty())
        return "";

    auto number = [](const std::string& t, long long lo, long long hi, long long& out) {
        if (t.empty())
            return false;
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. Trailing characters and values
        // outside the range are refused.
        out = std::strtoll(t.c_str(), &end, 0);
        return errno == 0 && *end == '\0' && out >= lo && out <= hi;
    };

    if (cmd == "ws")
        return send_ws_request(s + "\r", 0) == 0 ? "" : "cannot send";
    if (cmd == "wstag") {
        long long tag;
        if (!number(next(), 0, 0xffff, tag))
            return "bad tag";
        return send_ws_request(s + "\r", static_cast<uint16_t>(tag)) == 0 ? "" : "cannot send";
    }
    if (cmd == "open")
        return open_channel() == 0 ? "" : "cannot send";
    if (cmd == "close")
        return send_link_close() == 0 ? "" : "cannot send";
    if (cmd == "hangup") {
        hang_up();
        return "";
    }
    if (cmd == "raw") {
        std::vector<uint8_t> b;
        if (!parse_hex(s, b) || b.empty())
            return "bad hex";
        return send_raw(b) == 0 ? "" : "cannot send";
    }

    const std::string id_text = next();
    // Tested before parse_id(), which would refuse "all" as an unknown id.
    if (cmd == "reset" && id_text == "all") {
        clear_rules();
        return "";
    }
    const int id = parse_id(id_text);
    if (id < 0)
        return "unknown id '" + id_text + "'";

    if (cmd == "stray") {
        long long st = 0;
        const std::string st_text = next();
        // The status may be left out and is then 0, but it must be present when payload bytes
        // follow, as the first word is read as the status.
        if (!st_text.empty() && !number(st_text, INT32_MIN, INT32_MAX, st))
            return "bad status";
        std::vector<uint8_t> b;
        if (!parse_hex(s, b))
            return "bad hex";
        return send_stray_answer(static_cast<uint16_t>(id), static_cast<int32_t>(st), b) == 0 ? "" : "cannot send";
    }
    if (cmd == "reset") {
        clear_rule(static_cast<uint16_t>(id));
        return "";
    }

    Rule r;
    const bool once = cmd == "once";
    std::string what = cmd;
    if (once) {
        what = next();
    } else {
        // Starts from the rule in force, so lines add up: "status" and then "delay" for one id
        // give a late answer with that status. A "once" answer starts blank and takes nothing from
        // the rule.
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = rules_.find(static_cast<uint16_t>(id));
        if (it != rules_.end())
            r = it->second;
    }
    long long v = 0;
    if (once && what != "status" && what != "payload" && what != "text")
        return "once takes status, payload or text";
    if (what == "status") {
        if (!number(next(), INT32_MIN, INT32_MAX, v))
            return "bad status";
        r.set_status = true;
        r.status = static_cast<int32_t>(v);
    } else if (what == "payload") {
        // `r` is a copy, so a rejected line leaves the rule in force unchanged.
        if (!parse_hex(s, r.payload))
            return "bad hex";
        r.set_payload = true;
    } else if (what == "text") {
        r.payload.assign(s.begin(), s.end());
        r.set_payload = true;
    } else if (what == "delay") {
        // At most 600000 ms, which is ten minutes.
        if (!number(next(), 0, 600000, v))
            return "bad delay";
        r.delay_ms = static_cast<uint32_t>(v);
    } else if (what == "noanswer") {
        r.no_answer = true;
    } else if (what == "duplicate") {
        r.duplicate = true;
    } else if (what == "wrongid") {
        const int other = parse_id(next());
        if (other < 0)
            return "unknown id";
        r.wrong_id = other;
    } else if (what == "wrongdir") {
        r.wrong_direction = true;
    } else if (what == "oversize") {
        r.oversize = true;
    } else {
        return "unknown command '" + cmd + "'";
    }
    if (once)
        queue_answer(static_cast<uint16_t>(id), r);
    else
        set_rule(static_cast<uint16_t>(id), r);
    return "";
}

} // namespace linkpeer
