// The display daemon's error side: the persistent list of reported errors
// (`ErrorPersistentDb` for the file, `ErrorHandler` for the two lists) and
// the listener on the error channel that also answers the bus tools
// (`ErrorHandlerPanel`).
#pragma once

#include "vqe.pb.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vqe_common {

using ErrorList = std::vector<VqeErrorEventMsg>;

// What the system error table can hold, in bytes of its text. A get request
// is answered with the whole table in one message, published and the socket
// closed at once: only what the local socket takes in that first write
// reaches the tool (about 200 KiB with Linux's default buffer), so the
// table stays well below that.
constexpr size_t kErrorTableCapacity = size_t{64} << 10;

// The bytes an entry takes in the table with its count at its widest, so
// that counting repeats never makes a full table outgrow its capacity.
size_t tableRoom(const VqeErrorEventMsg& entry);
// The room of all entries of the lists.
size_t tableRoom(const ErrorList& list);

// The copy of an error event that the display side receives.
struct ErrorEvent {
    int appId = 0;
    int event = 0;
    uint32_t errorId = 0;
    std::string errorStr;
};

// The file "errors" in one directory: length-delimited VqeErrorEventMsg
// records, active entries first. Saved by writing "errors.tmp" beside it and
// renaming, so a cut save leaves the previous list whole.
class ErrorPersistentDb {
public:
    explicit ErrorPersistentDb(const std::string& directory);
    virtual ~ErrorPersistentDb() = default;

    const std::string& path() const { return path_; }

    // Appends the stored records to `list`. A missing file is created empty.
    // A damaged file is moved aside, so nothing is ever overwritten: when it
    // cannot be read, holds a record that cannot be a stored error, or more
    // than the table can hold, nothing of it is appended; when its last
    // record is cut short, the records before it are. Reads at most what the
    // table can hold, whatever the file's length.
    void load(ErrorList& list);
    // Replaces the file with these records: 0, or -1 when the old file stays.
    int write(const ErrorList& list);

    // Test seam: runs after the new file is synced and before it replaces
    // the old one.
    static void setBeforeRenameHook(void (*hook)());

private:
    void moveAside(const char* why);

    std::string directory_;
    std::string path_;
    bool failing_ = false;
};

// The two lists: active (reported during this run) and passive (known from
// earlier runs, not reported again since the start).
class ErrorHandler {
public:
    explicit ErrorHandler(const std::string& directory);
    virtual ~ErrorHandler();
    ErrorHandler(const ErrorHandler&) = delete;
    ErrorHandler& operator=(const ErrorHandler&) = delete;

    ErrorList& getActiveErrors() { return active_; }
    ErrorList& getPassiveErrors() { return passive_; }

    void storeError(VqeErrorEventMsg entry);
    void removeError(const VqeErrorEventMsg& entry);
    void clearErrors();
    void save();
    // Sorts both lists by event + errorId and returns the system error table.
    std::string errorsText();

    static int findError(const ErrorList& list, const VqeErrorEventMsg& entry);
    static void eraseError(ErrorList& list, const VqeErrorEventMsg& entry);
    static bool isSameError(const VqeErrorEventMsg& a, const VqeErrorEventMsg& b);

protected:
    ErrorList active_;
    ErrorList passive_;
    ErrorPersistentDb db_;
    std::mutex mutex_;
    bool full_ = false; // the table had no room for the last new error
};

// The listener thread on the error channel.
class ErrorHandlerPanel : public ErrorHandler {
public:
    ErrorHandlerPanel();
    explicit ErrorHandlerPanel(const std::string& directory);
    ~ErrorHandlerPanel() override;

    void setCallback(std::function<void(const ErrorEvent&)> callback);
    // Called once on the listener thread when it listens on the channel, or
    // when it has given up listening; set it before startErrorHandler.
    void setReadyCallback(std::function<void()> ready);
    // 0, or -1 when the thread cannot be created.
    int startErrorHandler();
    void stopErrorHandler();

    void handleErrorMsg(const std::string& text);
    void handleErrorEvent(VqeErrorEventMsg entry);
    void handleErrorCommand(VqeRpcMsg request);
    void sendRcpResponse(VqeRpcMsg message);

    // Idle wait between empty receives; tests may shorten it.
    unsigned idlePollMs = 100;

private:
    void errorListenerThread();
    void listenerReady();

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::function<void(const ErrorEvent&)> callback_;
    std::function<void()> ready_;
};

// Replaces every byte that is not part of a valid UTF-8 sequence by '?'.
std::string sanitizeUtf8(const std::string& text);

// Reads one VqeErrorEventMsg from its wire bytes field by field, keeping a
// string that protobuf would refuse as UTF-8; false when the bytes are not a
// message.
bool decodeErrorEventLenient(const std::string& bytes, VqeErrorEventMsg& out);

// Reads one record of the error file: false unless it is an entry as the
// store writes it (known fields in field order, none at its default value,
// values in their field's range, a count of at least 1). All-zero bytes
// never are.
bool decodeStoredRecord(const std::string& bytes, VqeErrorEventMsg& out);

} // namespace vqe_common
