/*
 * Collects error reports from an nng channel, counts repeats and keeps the result in a file that
 * outlives the process. The listener thread decodes a frame and passes a report through
 * handleErrorEvent to storeError, or a command to handleErrorCommand, which sends the list back or
 * clears it. Errors loaded from the file start as passive and become active when reported again.
 * Loading and storing share one size limit, measured in bytes of the printed table. Callbacks are
 * read without a lock, so they must be set before startErrorHandler.
 */
#include "error_handler.h"

#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/wire_format_lite.h>
#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vqe_common {

namespace {

// Names the file inside its directory. The default ErrorHandlerPanel uses it for the directory
// too, which gives errors/errors.
constexpr char kFileName[] = "errors";
// The temporary file lies beside the real one because rename can only replace a file within the
// same file system.
constexpr char kTempSuffix[] = ".tmp";
constexpr char kDamagedSuffix[] = ".damaged";
// nng's upper bound for a socket's receive queue: a burst of reports that
// arrives while the listener saves must not be dropped.
constexpr int kReceiveQueue = 8192;

// Shared by all instances. write() calls it when the temporary file is complete and closed but the
// old file is still in place; null means no call.
void (*g_before_rename)() = nullptr;

// Owns one descriptor and closes it at the end of the scope, so early returns do not leak it. A
// negative value stands for none.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership, for a caller that needs the result of close itself.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Continues after a short write and repeats an interrupted one. On false, errno still tells the
// reason and part of the bytes may be in the file.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Up to `limit` bytes of the file, or false with errno when it cannot be read.
bool readUpTo(int fd, size_t limit, std::string& out)
{
    char buffer[4096];
    while (out.size() < limit) {
        // Asks for no more than what is left of the limit, so `out` cannot grow past it.
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// One line of the system error table before its text.
constexpr char kLineFormat[] = "%02d    %06" PRIu32 "    (%03" PRIu32 ")   %s  ";

const char* eventName(int event)
{
    return ErrorEvents_IsValid(event) ? ErrorEvents_Name(static_cast<ErrorEvents>(event)).c_str() : "";
}

} // namespace

// Replaces what is not valid UTF-8 with '?', one for each bad byte, and copies the rest unchanged.
// The result is never longer than the input, and a second pass changes nothing, so callers may
// apply it again.
std::string sanitizeUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t length = 0;
        uint32_t min = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2, min = 0x80, code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, min = 0x800, code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, min = 0x10000, code = c & 0x07;
        }
        // A length of 0 means a stray continuation byte or an impossible first byte. The bound is
        // tested before the loop reads the following bytes.
        bool valid = length != 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (s[i + k] & 0x3f);
        }
        // Example: e2 82 ac builds 0x2, 0x82 and then 0x20ac, which is at least 0x800 and is
        // accepted. Surrogates and values above 0x10ffff are refused although their bytes are well
        // formed.
        if (valid && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)))
            valid = false;
        if (!valid) {
            out.push_back('?');
            // Steps over one byte only, so a valid character right after a broken start is still
            // found.
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// Reads a report from the wire by hand and leaves the text unchecked, so bad UTF-8 does not lose
// the report; the caller must sanitize it. Unknown fields and known ones with another wire type
// are skipped, and a repeated field keeps its last value. Empty input succeeds with default
// values. On false, `out` may be partly filled.
bool decodeErrorEventLenient(const std::string& bytes, VqeErrorEventMsg& out)
{
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    out.Clear();
    for (;;) {
        // Tested before ReadTag, which returns 0 both at the end and for a bad tag.
        if (input.CurrentPosition() == static_cast<int>(bytes.size()))
            return true;
        const uint32_t tag = input.ReadTag();
        if (tag == 0 || WireFormatLite::GetTagFieldNumber(tag) == 0)
            return false;
        const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
        const auto type = WireFormatLite::GetTagWireType(tag);
        if (type == WireFormatLite::WIRETYPE_VARINT && field != 4) {
            uint64_t value = 0;
            if (!input.ReadVarint64(&value))
                return false;
            switch (field) {
            // A negative enum arrives sign-extended to 64 bits. The cast to int32 takes the low
            // half, so 2^64 - 1 becomes -1.
            case 1: out.set_appid(static_cast<ApplicationId>(static_cast<int32_t>(value))); continue;
            case 2: out.set_event(static_cast<ErrorEvents>(static_cast<int32_t>(value))); continue;
            case 3: out.set_errorid(static_cast<uint32_t>(value)); continue;
            case 5: out.set_count(static_cast<uint32_t>(value)); continue;
            default: continue;
            }
        }
        if (field == 4 && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t length = 0;
            std::string text;
            if (!input.ReadVarint32(&length) || !input.ReadString(&text, static_cast<int>(length)))
                return false;
            out.set_errorstr(text);
            continue;
        }
        if (!WireFormatLite::SkipField(&input, tag))
            return false;
    }
}

// The strict counterpart of decodeErrorEventLenient: it accepts only the form that write()
// produces. A file of zeros shows why: its first byte reads as length 0, the empty record leaves
// the count at 0, and the result is false.
bool decodeStoredRecord(const std::string& bytes, VqeErrorEventMsg& out)
{
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    out.Clear();
    // Starting at 0 also refuses field number 0, and the comparison with it refuses repeated or
    // unordered fields.
    uint32_t last = 0;
    while (input.CurrentPosition() < static_cast<int>(bytes.size())) {
        const uint32_t tag = input.ReadTag();
        const uint32_t field = WireFormatLite::GetTagFieldNumber(tag);
        const auto type = WireFormatLite::GetTagWireType(tag);
        // The store writes each field once, in field order, and leaves out
        // the ones at their default value.
        if (tag == 0 || field <= last || field > 5)
            return false;
        last = field;
        if (field == 4) {
            uint32_t length = 0;
            std::string text;
            // An empty text would have been left out by the writer, so length 0 is damage. The
            // comparison with the record size comes before the cast to int.
            if (type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED || !input.ReadVarint32(&length) || length == 0 ||
                length > bytes.size() || !input.ReadString(&text, static_cast<int>(length)))
                return false;
            out.set_errorstr(text);
            continue;
        }
        uint64_t value = 0;
        if (type != WireFormatLite::WIRETYPE_VARINT || !input.ReadVarint64(&value) || value == 0)
            return false;
        // Enums are int32 on the wire, negative ones sign-extended.
        const auto as_signed = static_cast<int64_t>(value);
        switch (field) {
        case 1:
        case 2:
            // A value outside the range is refused here, where the lenient decoder would cut it to
            // 32 bits.
            if (as_signed < INT32_MIN || as_signed > INT32_MAX)
                return false;
            if (field == 1)
                out.set_appid(static_cast<ApplicationId>(static_cast<int32_t>(as_signed)));
            else
                out.set_event(static_cast<ErrorEvents>(static_cast<int32_t>(as_signed)));
            break;
        case 3:
        case 5:
            if (value > UINT32_MAX)
                return false;
            if (field == 3)
                out.set_errorid(static_cast<uint32_t>(value));
            else
                out.set_count(static_cast<uint32_t>(value));
            break;
        }
    }
    // Every stored error has been reported at least once.
    return out.count() >= 1;
}

// The most bytes this entry can take in errorsText. The count is measured at its 10-digit maximum,
// so later repeats need no new room. Event 5 with id 42 has a prefix of 34 bytes; with the text
// "disk" and the newline that makes 39. The marks "A" and "P" are equally long, so changing lists
// does not matter either.
size_t tableRoom(const VqeErrorEventMsg& entry)
{
    const int prefix =
        snprintf(nullptr, 0, kLineFormat, static_cast<int>(entry.event()), entry.errorid(), UINT32_MAX, "A");
    return static_cast<size_t>(prefix) + entry.errorstr().size() + 1;
}

// An upper bound for the length of errorsText over the same entries.
size_t tableRoom(const ErrorList& list)
{
    size_t room = 0;
    for (const VqeErrorEventMsg& entry : list)
        room += tableRoom(entry);
    return room;
}

// ---------------------------------------------------------------- the file

ErrorPersistentDb::ErrorPersistentDb(const std::string& directory) : directory_(directory)
{
    path_ = directory;
    if (path_.empty() || path_.back() != '/')
        path_ += '/';
    path_ += kFileName;
    if (directory_.empty())
        directory_ = ".";
}

void ErrorPersistentDb::setBeforeRenameHook(void (*hook)())
{
    g_before_rename = hook;
}

// Keeps an unusable file under a free name beside it, so that the next save
// cannot overwrite what may still be recovered from it.
void ErrorPersistentDb::moveAside(const char* why)
{
    // Tries errors.damaged first, then errors.damaged.1, errors.damaged.2 and so on.
    std::string aside = path_ + kDamagedSuffix;
    for (unsigned n = 1; n < 1000; ++n) {
        struct stat st;
        // lstat looks at a link itself, so a dangling symbolic link counts as a name in use.
        if (lstat(aside.c_str(), &st) != 0 && errno == ENOENT)
            break;
        aside = path_ + kDamagedSuffix + "." + std::to_string(n);
    }
    if (rename(path_.c_str(), aside.c_str()) == 0) {
        reportError("error file %s %s, kept as %s\n", path_.c_str(), why, aside.c_str());
        return;
    }
    reportError("error file %s %s, cannot be kept as %s: %s\n", path_.c_str(), why, aside.c_str(),
                strerror(errno));
}

// Adds the stored errors to `list`, and only once the whole file has been judged. A missing file
// is created empty. A file with a damaged end still gives the records before it, while a foreign
// record or too much content gives none. In these cases the file is moved aside.
void ErrorPersistentDb::load(ErrorList& list)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO with this name; the S_ISREG test then
    // refuses it.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 && errno == ENOENT) {
        UniqueFd created(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660));
        if (created.get() < 0)
            reportError("cannot create error file %s: %s\n", path_.c_str(), strerror(errno));
        return;
    }
    // A record of an error the daemon keeps takes fewer bytes than its table
    // line, so a file it wrote is never longer than the table's capacity.
    std::string bytes;
    struct stat st;
    // Reading one byte more than the capacity tells a file that is exactly full from one that is
    // longer.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !readUpTo(fd.get(), kErrorTableCapacity + 1, bytes)) {
        moveAside("cannot be read");
        return;
    }
    // What lies beyond is not read; the records before it still tell a
    // file of zeros from one that is merely too long.
    const bool too_long = bytes.size() > kErrorTableCapacity;
    bytes.resize(std::min(bytes.size(), kErrorTableCapacity));

    // Filled apart from the caller's list, so a bad record further on can still discard
    // everything.
    ErrorList loaded;
    size_t room = 0;
    google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
    google::protobuf::io::CodedInputStream input(&stream);
    for (;;) {
        VqeErrorEventMsg entry;
        // Only a position between two records is a regular end of the file.
        if (input.CurrentPosition() == static_cast<int>(bytes.size()))
            break;
        // The length is checked against what is left first: a damaged
        // length must not make the parser reserve it.
        uint32_t length = 0;
        std::string record;
        if (!input.ReadVarint32(&length) ||
            length > static_cast<uint32_t>(static_cast<int>(bytes.size()) - input.CurrentPosition()) ||
            !input.ReadString(&record, static_cast<int>(length))) {
            // The cut was made by the reading limit and says nothing about the file, so the reason
            // is reported after the loop.
            if (too_long)
                break;
            // Cut short: what came before it is whole.
            moveAside("ends in a damaged record");
            break;
        }
        // Zero-filled blocks, left by a power cut, and other bytes the store
        // never writes: nothing in such a file can be trusted.
        if (!decodeStoredRecord(record, entry)) {
            moveAside("holds a record that is not an error");
            return;
        }
        // Done before measuring, because the room must be that of the text that is kept.
        entry.set_errorstr(sanitizeUtf8(entry.errorstr()));
        room += tableRoom(entry);
        // The same limit as in storeError, so a loaded table is one that could have been stored.
        if (room > kErrorTableCapacity) {
            moveAside("holds more than the error table can");
            return;
        }
        loaded.push_back(std::move(entry));
    }
    if (too_long) {
        moveAside("holds more than the error table can");
        return;
    }
    for (VqeErrorEventMsg& entry : loaded)
        list.push_back(std::move(entry));
}

// Replaces the file in one step: the list goes to a temporary file, which is flushed and then
// renamed. A crash before the rename leaves the old file whole. Each record is preceded by its
// length, as load() expects. An empty list gives an empty file. Returns 0, or -1 after a failure.
int ErrorPersistentDb::write(const ErrorList& list)
{
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        for (const VqeErrorEventMsg& entry : list)
            google::protobuf::util::SerializeDelimitedToZeroCopyStream(entry, &stream);
    }
    const std::string temp = path_ + kTempSuffix;
    // Names the call in progress, for the message if it fails.
    const char* step = "open";
    bool ok = false;
    // A temporary file left by an interrupted save would make the O_EXCL open fail.
    unlink(temp.c_str());
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660));
        if (fd.get() >= 0) {
            step = "write";
            if (writeAll(fd.get(), bytes)) {
                step = "fsync";
                // Must come before the rename, or a power cut could leave the new name with
                // contents that never reached the disk.
                if (fsync(fd.get()) == 0) {
                    step = "close";
                    // close can report a late write error, so its result counts. Releasing the
                    // descriptor keeps the destructor from closing it a second time.
                    ok = ::close(fd.release()) == 0;
                }
            }
        }
    }
    if (ok) {
        if (g_before_rename)
            g_before_rename();
        step = "rename";
        ok = rename(temp.c_str(), path_.c_str()) == 0;
    }
    if (!ok) {
        // Saved first, because unlink and printf may change errno.
        const int error = errno;
        unlink(temp.c_str());
        printf("Writing Failed\n");
        fflush(stdout);
        // The report is itself stored and saved: a disk that stays broken
        // would otherwise report each of its own reports again.
        if (!failing_) {
            failing_ = true;
            reportError("saving error file %s failed at %s: %s\n", path_.c_str(), step, strerror(error));
        } else {
            logError("saving error file %s failed at %s: %s\n", path_.c_str(), step, strerror(error));
        }
        return -1;
    }
    // A success ends the failure period, so the next failure goes through reportError again.
    failing_ = false;
    // Flushing the directory makes the rename itself durable. A failure here is not reported, as
    // the new file is already in place.
    UniqueFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        fsync(dir.get());
    return 0;
}

// ---------------------------------------------------------------- the lists

ErrorHandler::ErrorHandler(const std::string& directory) : db_(directory)
{
    // What an earlier run left behind is passive until it is reported again.
    db_.load(passive_);
}

ErrorHandler::~ErrorHandler()
{
    // Runs without the mutex. ErrorHandlerPanel has joined its listener by then, as its destructor
    // runs before this one.
    save();
}

// The application and the count do not take part, so the same error from two applications shares
// one entry.
bool ErrorHandler::isSameError(const VqeErrorEventMsg& a, const VqeErrorEventMsg& b)
{
    return a.event() == b.event() && a.errorid() == b.errorid() && a.errorstr() == b.errorstr();
}

// Returns the index of the first match, or -1.
int ErrorHandler::findError(const ErrorList& list, const VqeErrorEventMsg& entry)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (isSameError(list[i], entry))
            return static_cast<int>(i);
    }
    return -1;
}

void ErrorHandler::eraseError(ErrorList& list, const VqeErrorEventMsg& entry)
{
    const int index = findError(list, entry);
    if (index >= 0)
        list.erase(list.begin() + index);
}

// Counts a known active error up, moves a passive one to the active list, or adds a new one if
// there is room. The count sent with the report is ignored: a passive entry with count 4 becomes
// active with 5, and a new entry starts at 1.
void ErrorHandler::storeError(VqeErrorEventMsg entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Must precede the search: stored texts are already sanitized, so a raw one might not match
    // its own entry.
    entry.set_errorstr(sanitizeUtf8(entry.errorstr()));
    const int active = findError(active_, entry);
    if (active >= 0) {
        VqeErrorEventMsg& known = active_[static_cast<size_t>(active)];
        known.set_count(known.count() + 1);
    } else {
        uint32_t count = 1;
        const int passive = findError(passive_, entry);
        if (passive >= 0) {
            // No check for room is needed, since an equal event, id and text take the same room in
            // either list.
            count = passive_[static_cast<size_t>(passive)].count() + 1;
            passive_.erase(passive_.begin() + passive);
        } else if (tableRoom(active_) + tableRoom(passive_) + tableRoom(entry) > kErrorTableCapacity) {
            // Not through the error hook: its report would be a new error
            // without room again.
            if (!full_)
                logWarn("error table full: event %d, id %" PRIu32 " is not kept\n", static_cast<int>(entry.event()),
                        entry.errorid());
            // Keeps the warning to one for a series of refused errors. The next entry added to the
            // active list clears it.
            full_ = true;
            return;
        }
        full_ = false;
        entry.set_count(count);
        active_.push_back(std::move(entry));
    }
    save();
}

// Takes the error out of both lists and saves even when nothing matched.
void ErrorHandler::removeError(const VqeErrorEventMsg& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eraseError(active_, entry);
    eraseError(passive_, entry);
    save();
}

void ErrorHandler::clearErrors()
{
    std::lock_guard<std::mutex> lock(mutex_);
    active_.clear();
    passive_.clear();
    save();
}

// Takes no lock itself: the methods that call it already hold mutex_, which is not recursive, so
// locking here would hang them. If the write fails, the lists stay in memory and the next save
// writes them in full.
void ErrorHandler::save()
{
    ErrorList all;
    all.reserve(active_.size() + passive_.size());
    all.insert(all.end(), active_.begin(), active_.end());
    all.insert(all.end(), passive_.begin(), passive_.end());
    db_.write(all);
}

// Prints active errors first, then passive ones. Event 5 with id 42 and count 3 starts as "05
// 000042    (003)   A  ". The lists themselves are sorted, so the next save writes them in this
// order.
std::string ErrorHandler::errorsText()
{
    // Orders by the sum of event and id: event 2 with id 10 (12) comes before event 1 with id 20
    // (21). The sum is unsigned and may wrap, and the stable sort keeps equal sums in their
    // previous order.
    auto by_sum = [](const VqeErrorEventMsg& a, const VqeErrorEventMsg& b) {
        return static_cast<uint32_t>(a.event()) + a.errorid() < static_cast<uint32_t>(b.event()) + b.errorid();
    };
    std::stable_sort(active_.begin(), active_.end(), by_sum);
    std::stable_sort(passive_.begin(), passive_.end(), by_sum);

    std::string text;
    // Holds only the part before the text. Its longest form has 47 characters, with an
    // 11-character negative event and two 10-digit numbers, and the text is appended separately.
    char line[64];
    auto add = [&](const ErrorList& list, const char* mark) {
        for (const VqeErrorEventMsg& e : list) {
            snprintf(line, sizeof line, kLineFormat, static_cast<int>(e.event()), e.errorid(), e.count(), mark);
            text += line;
            text += e.errorstr();
            text += '\n';
        }
    };
    add(active_, "A");
    add(passive_, "P");
    return text;
}

// ---------------------------------------------------------------- the listener

ErrorHandlerPanel::ErrorHandlerPanel() : ErrorHandlerPanel(kFileName) {}

// The base class loads the file here, so stored errors are present before the listener starts.
ErrorHandlerPanel::ErrorHandlerPanel(const std::string& directory) : ErrorHandler(directory) {}

// The thread uses this object's members and must end before they do. The base destructor then
// saves the final lists.
ErrorHandlerPanel::~ErrorHandlerPanel()
{
    if (running_.load(std::memory_order_acquire))
        running_.store(false, std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
    callback_ = nullptr;
}

// The callback runs on the listener thread.
void ErrorHandlerPanel::setCallback(std::function<void(const ErrorEvent&)> callback)
{
    callback_ = std::move(callback);
}

// Called once per listener thread, both when the channel is open and when it cannot be opened, so
// a caller waiting for it is released either way.
void ErrorHandlerPanel::setReadyCallback(std::function<void()> ready)
{
    ready_ = std::move(ready);
}

void ErrorHandlerPanel::listenerReady()
{
    if (ready_)
        ready_();
}

// Returns -1 if no thread can be created. An earlier listener must have been stopped first,
// because assigning to a std::thread that is still joinable terminates the process.
int ErrorHandlerPanel::startErrorHandler()
{
    // Set before the thread exists; otherwise its loop could read false and end at once.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread([this] { errorListenerThread(); });
    } catch (const std::exception&) {
        running_.store(false, std::memory_order_release);
        return -1;
    }
    return 0;
}

// Waits until the listener has finished its current message or pause. It must not be called from
// the callback, which runs on the thread to be joined.
void ErrorHandlerPanel::stopErrorHandler()
{
    running_.store(false, std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
}

void ErrorHandlerPanel::errorListenerThread()
{
    logInfo("CommHandler Thread started\n");
    // A second daemon must not even try to listen: nng probes a socket in
    // use by connecting to it, and the listener holding it stops accepting
    // after a peer that leaves during its handshake. The lock beside the
    // socket says who holds the channel without touching it.
    const std::string lock_path = rootedAddress(kErrorChannel).substr(sizeof("ipc://") - 1) + ".lock";
    // The lock lasts as long as this descriptor, so the kernel drops it even when the process is
    // killed. The file may stay behind, since only the lock on it counts.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0 || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is reported with the text nng uses for an address in use.
        logError("cmd handler exception caught: %s: %s\n", "nng_listen",
                 lock.get() < 0 ? strerror(errno) : nng_strerror(NNG_EADDRINUSE));
        listenerReady();
        callErrorHook("operator()", __LINE__);
        return;
    }
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    try {
        socket = openListenSocket(kErrorChannel, ListenAccess::OwnerOnly);
    } catch (const nng::exception& e) {
        // Another daemon holds the channel, or the directory is missing: the
        // display runs on without the list.
        logError("cmd handler exception caught: %s: %s\n", e.who(), e.what());
        listenerReady();
        callErrorHook("operator()", __LINE__);
        return;
    }
    nng_socket_set_int(socket, NNG_OPT_RECVBUF, kReceiveQueue);
    listenerReady();
    while (running_.load(std::memory_order_acquire)) {
        char* body = nullptr;
        size_t size = 0;
        // Does not block, so that running_ is looked at regularly. With NNG_FLAG_ALLOC, nng
        // allocates the body, which must go back through nng_free with its size.
        const int rv = nng_recv(socket, &body, &size, NNG_FLAG_ALLOC | NNG_FLAG_NONBLOCK);
        if (rv == 0) {
            std::string text(body, size);
            nng_free(body, size);
            handleErrorMsg(text);
            // Goes on without a pause, so a burst is taken from the queue as fast as it can be
            // handled.
            continue;
        }
        // NNG_EAGAIN only means that nothing is waiting. After another error the loop logs it,
        // pauses and tries again.
        if (rv != NNG_EAGAIN) {
            logError("cmd handler exception caught: %s: %s\n", "nng_recv", nng_strerror(rv));
            callErrorHook("operator()", __LINE__);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(idlePollMs));
    }
    logInfo("CommHandler Thread stopped\n");
    // The socket closes before the lock is released at the return, so the next holder of the lock
    // finds the channel free.
    nng_close(socket);
}

void ErrorHandlerPanel::handleErrorMsg(const std::string& text)
{
    // Nothing may escape from here: an exception leaving the listener thread would terminate the
    // process.
    try {
        VqeBaseMsg envelope;
        decodeFrame(text, envelope);
        // Asked first, to save building the debug text when it would not be logged.
        if (getLogLevel() >= LOG_LEVEL_DBG)
            logDebug("RECV MSG: %s\n", envelope.ShortDebugString().c_str());
        const google::protobuf::Any& any = envelope.msg();
        if (envelope.id() == BASE_MSG_RPC_CMD) {
            VqeRpcMsg request;
            // A command with another payload is dropped without a message.
            if (any.Is<VqeRpcMsg>() && any.UnpackTo(&request))
                handleErrorCommand(std::move(request));
            return;
        }
        if (envelope.id() == BASE_MSG_REPORT_ERROR_EVENT && any.Is<VqeErrorEventMsg>()) {
            VqeErrorEventMsg entry;
            // Decoded by hand instead of with UnpackTo, so a report with malformed text is kept
            // and its text repaired later.
            if (decodeErrorEventLenient(any.value(), entry)) {
                handleErrorEvent(std::move(entry));
                return;
            }
        }
        reportError("received unknown BASE_MSG\n");
    } catch (...) {
        reportError("uncaught exception in command handler\n");
    }
}

void ErrorHandlerPanel::handleErrorEvent(VqeErrorEventMsg entry)
{
    const int event = static_cast<int>(entry.event());
    // An unknown event reaches neither the callback nor the lists.
    if (!ErrorEvents_IsValid(event)) {
        logError("received unknown BASE_MSG_REPORT_ERROR_EVENT\n");
        callErrorHook("handleErrorEvent", __LINE__);
        return;
    }
    // Needed here for the log line and the callback; storeError repeats it without effect.
    entry.set_errorstr(sanitizeUtf8(entry.errorstr()));
    logInfo("%s from event: app %d, id %u, '%s'%s\n", eventName(event), static_cast<int>(entry.appid()),
            entry.errorid(), entry.errorstr().c_str(),
            event == ERROR_EVENT_LOG ? " (stored only, not displayed)" : "");
    // Called for repeats and for ERROR_EVENT_LOG too, and without mutex_ held. Storing follows, so
    // removing the same error inside the callback does not last. If the callback throws,
    // handleErrorMsg catches it and the error is not stored.
    if (callback_) {
        ErrorEvent copy;
        copy.appId = static_cast<int>(entry.appid());
        copy.event = event;
        copy.errorId = entry.errorid();
        copy.errorStr = entry.errorstr();
        callback_(copy);
    }
    storeError(std::move(entry));
}

void ErrorHandlerPanel::handleErrorCommand(VqeRpcMsg request)
{
    switch (request.cmd()) {
    case RPC_CMD_GET_SYS_ERRORS:
        logInfo("RPC_CMD_GET_SYS_ERRORS from cmd\n");
        // The request is reused as the reply, because its application id still tells
        // sendRcpResponse where to send it.
        request.set_vstr(errorsText());
        sendRcpResponse(std::move(request));
        return;
    case RPC_CMD_CLEAR_SYS_ERRORS:
        logInfo("RPC_CMD_CLEAR_SYS_ERRORS from cmd\n");
        // Clearing is not answered.
        clearErrors();
        return;
    default:
        logError("received unknown BASE_MSG_RPC_CMD\n");
        callErrorHook("handleErrorCommand", __LINE__);
        return;
    }
}

// Opens a socket for this one reply and closes it again. A sender other than the two known ones
// gets no reply.
void ErrorHandlerPanel::sendRcpResponse(VqeRpcMsg message)
{
    const char* channel = nullptr;
    if (message.appid() == APPID_CLI)
        channel = kCliChannel;
    else if (message.appid() == APPID_VIDEO)
        channel = kVideoChannel;

    nng_socket socket = NNG_SOCKET_INITIALIZER;
    const char* who = "nng_pub0_open";
    int rv = nng_pub0_open(&socket);
    // Remembered separately, because rv is overwritten by the later calls while the socket still
    // has to be closed.
    const bool opened = rv == 0;
    if (opened && channel == nullptr) {
        nng_close(socket);
        return;
    }
    if (rv == 0) {
        who = "nng_dial";
        // Without the nonblocking flag the dial returns only once connected. A publisher drops
        // messages while it has no peer, so the send must come after that.
        rv = nng_dial(socket, rootedAddress(channel).c_str(), nullptr, 0);
    }
    if (rv == 0) {
        // Replaces the requester's id with the daemon's own, which is possible only after the
        // channel has been chosen by it.
        message.set_appid(APPID_PANELMON);
        VqeBaseMsg envelope;
        envelope.set_id(BASE_MSG_RPC_CMD);
        envelope.mutable_msg()->PackFrom(message);
        const std::string frame = encodeFrame(envelope);
        if (getLogLevel() >= LOG_LEVEL_DBG)
            logDebug("SEND MSG: %s\n", envelope.ShortDebugString().c_str());
        who = "nng_send";
        // Without NNG_FLAG_ALLOC nng copies the frame and leaves the string alone, so the cast
        // only satisfies the signature.
        rv = nng_send(socket, const_cast<char*>(frame.data()), frame.size(), 0);
    }
    if (opened)
        nng_close(socket);
    if (rv != 0) {
        if (rv != NNG_EAGAIN) {
            logError("cmd handler exception caught: %s: %s\n", who, nng_strerror(rv));
            callErrorHook("sendRcpResponse", __LINE__);
        }
        // This pause runs on the listener thread, so after a failed reply the next message waits
        // as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(idlePollMs));
    }
}

} // namespace vqe_common
