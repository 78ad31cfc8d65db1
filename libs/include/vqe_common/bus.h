// The message bus: frames of one VqeBaseMsg envelope plus a zero byte,
// published one per fresh pub0 socket and received by a sub0 listener.
#pragma once

#include "vqe.pb.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <nng/nng.h>
#include <string>
#include <thread>

namespace nng {

// An nng call that failed: the function's name and nng's error number.
class exception : public std::exception {
public:
    exception(const char* who, int code) noexcept : who_(who), code_(code) {}
    const char* who() const noexcept { return who_; }
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return nng_strerror(code_); }

private:
    const char* who_;
    int code_;
};

} // namespace nng

namespace vqe_common {

// The system's own channel addresses; the code that opens roots them.
inline constexpr char kSystemChannel[] = "ipc:///tmp/channel_sys.ipc";
inline constexpr char kErrorChannel[] = "ipc:///tmp/channel_err.ipc";
inline constexpr char kCliChannel[] = "ipc:///tmp/channel_cli.ipc";
inline constexpr char kVideoChannel[] = "ipc:///tmp/channel_vid.ipc";

// Serialised envelope followed by exactly one zero byte.
std::string encodeFrame(const VqeBaseMsg& envelope);

// Parses the body up to its first zero byte (all of it when there is none).
// Like every receiver of the bus, ignores the parse result: fields decoded
// before a failure are kept, a body that decodes nothing has id 0.
void decodeFrame(const void* body, size_t size, VqeBaseMsg& envelope);
void decodeFrame(const std::string& frame, VqeBaseMsg& envelope);

// Who may connect to a listener the library opens.
enum class ListenAccess {
    // Socket file mode 0600; a pipe is kept only when its peer runs as root
    // or as this process's user, otherwise refused with a WARN line.
    OwnerOnly,
    // Default file mode, no peer check: for replies from the outside power
    // service, whose user is not ours to assume.
    Open,
};

// A sub0 socket subscribed to every message and listening on the rooted
// address. Throws nng::exception naming the failing call; nothing is left
// open then.
nng_socket openListenSocket(const std::string& address, ListenAccess access);

// Publishes one envelope carrying `payload` on the channel at `address`:
// 0, or -1 after an error line and the hook (silent for NNG_EAGAIN).
int sendMessage(const google::protobuf::Message& payload, BaseMsgId id, const char* address);
int sendSystemMessage(const VqeSystemMsg& message);
int sendErrorEvent(VqeErrorEventMsg event);
int sendRpcMessage(const VqeRpcMsg& message, const char* address);

// A listener on one channel: its receive thread decodes each frame and hands
// the payload to the callback for its type. Fill the callbacks before start;
// they run on the receive thread, one at a time, and must not stop their own
// endpoint.
class CommHandler {
public:
    explicit CommHandler(ListenAccess access = ListenAccess::OwnerOnly) : access_(access) {}
    ~CommHandler();
    CommHandler(const CommHandler&) = delete;
    CommHandler& operator=(const CommHandler&) = delete;

    // 0, or -1 when already started or the thread cannot be created.
    int startCommHandler(const std::string& address);
    // Stops and joins the receive thread; nothing to do when stopped.
    void stopCommHandler();
    // Decodes one received frame and dispatches it.
    void handleMsg(const std::string& frame);

private:
    std::thread thread_;
    std::atomic<bool> running_{false};

public:
    std::function<void(VqeSystemMsg&)> systemCallback;
    std::function<void(VqeRpcMsg&)> rpcCallback;
    std::function<void(VqeErrorEventMsg&)> errorEventCallback;

private:
    ListenAccess access_;
};

} // namespace vqe_common
