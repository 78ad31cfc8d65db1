/*
 * Exchanges protobuf messages over nng publish/subscribe sockets. The receiver listens and the
 * sender dials, opening a new socket for each message, so a receiver must be listening before a
 * send can succeed. Payloads travel inside a VqeBaseMsg whose id tells the receiver which type to
 * expect. Each started CommHandler runs one thread that polls its socket and passes frames to
 * handleMsg, which calls the matching callback on that same thread.
 */
#include "vqe_common/bus.h"

#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <chrono>
#include <cinttypes>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/transport/ipc/ipc.h>
#include <unistd.h>

namespace vqe_common {
namespace {

constexpr char kIpcScheme[] = "ipc://";
constexpr int kIdlePollMs = 100;

// Turns an nng error code into an exception, so a sequence of calls can share one cleanup path;
// who names the call in the log.
void check(int rv, const char* who)
{
    if (rv != 0)
        throw nng::exception(who, rv);
}

bool isIpc(const std::string& address)
{
    // sizeof counts the terminating zero, hence the minus one: the first 6 characters are
    // compared.
    return address.compare(0, sizeof(kIpcScheme) - 1, kIpcScheme) == 0;
}

// Pipe admission for OwnerOnly listeners: runs on an nng thread before the
// pipe joins the socket.
void admitPeer(nng_pipe pipe, nng_pipe_ev, void*)
{
    uint64_t uid = 0;
    const int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid);
    // Only root and the user this process runs as are admitted. A peer whose uid can't be read
    // falls through and is refused.
    if (rv == 0 && (uid == 0 || uid == static_cast<uint64_t>(geteuid())))
        return;
    if (rv == 0)
        logWarn("Refused bus peer with uid %" PRIu64 "\n", uid);
    else
        logWarn("Refused bus peer of unknown uid: %s\n", nng_strerror(rv));
    // Closing the pipe in the pre-add event keeps it from ever joining the socket.
    nng_pipe_close(pipe);
}

int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// The caller owns the returned socket and must close it; failures are thrown as nng::exception.
nng_socket openListenSocket(const std::string& address, ListenAccess access)
{
    const std::string rooted = rootedAddress(address);
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    check(nng_sub0_open(&socket), "nng_sub0_open");
    try {
        // A sub socket delivers nothing until it subscribes; a topic of length 0 matches every
        // message.
        check(nng_socket_set(socket, NNG_OPT_SUB_SUBSCRIBE, "", 0), "nng_socket_set");
        const bool owner_only = access == ListenAccess::OwnerOnly;
        // Registered before the listener starts, so no peer can connect unchecked.
        if (owner_only)
            check(nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, admitPeer, nullptr), "nng_pipe_notify");
        nng_listener listener = NNG_LISTENER_INITIALIZER;
        check(nng_listener_create(&listener, socket, rooted.c_str()), "nng_listen");
        // The mode applies when the socket file is created, so it has to be set between create and
        // start.
        if (owner_only && isIpc(rooted))
            check(nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0600), "nng_listener_set_int");
        check(nng_listener_start(listener, 0), "nng_listen");
    } catch (...) {
        nng_close(socket);
        throw;
    }
    return socket;
}

int sendMessage(const google::protobuf::Message& payload, BaseMsgId id, const char* address)
{
    const std::string rooted = rootedAddress(address);
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool opened = false;
    try {
        check(nng_pub0_open(&socket), "nng_pub0_open");
        opened = true;
        // Without the nonblocking flag the dial waits for its result, so a missing listener fails
        // here.
        check(nng_dial(socket, rooted.c_str(), nullptr, 0), "nng_dial");

        VqeBaseMsg envelope;
        envelope.set_id(id);
        envelope.mutable_msg()->PackFrom(payload);
        envelope.set_timestamp(wallClockMs());
        const std::string frame = encodeFrame(envelope);
        if (getLogLevel() >= LOG_LEVEL_DBG)
            logDebug("SEND MSG: %s\n", envelope.ShortDebugString().c_str());

        // Without NNG_FLAG_ALLOC nng copies the data, so frame keeps its own buffer despite the
        // const_cast.
        check(nng_send(socket, const_cast<char*>(frame.data()), frame.size(), 0), "nng_send");
        nng_close(socket);
        return 0;
    } catch (const nng::exception& e) {
        // NNG_EAGAIN is left out of the log, but the caller still gets -1.
        if (e.code() != NNG_EAGAIN)
            reportError("cmd (id:%d) handler exception caught: %s: %s\n", static_cast<int>(id), e.who(), e.what());
        if (opened)
            nng_close(socket);
        return -1;
    }
}

int sendSystemMessage(const VqeSystemMsg& message)
{
    // The id and the payload type must agree, since handleMsg() tests both before it calls back.
    return sendMessage(message, BASE_MSG_SYS_CMD, kSystemChannel);
}

int sendErrorEvent(VqeErrorEventMsg event)
{
    return sendMessage(event, BASE_MSG_REPORT_ERROR_EVENT, kErrorChannel);
}

int sendRpcMessage(const VqeRpcMsg& message, const char* address)
{
    return sendMessage(message, BASE_MSG_RPC_CMD, address);
}

CommHandler::~CommHandler()
{
    // Joins the thread while the members it uses still exist; destroying a joinable std::thread
    // would end the process.
    stopCommHandler();
}

// Returns 0 once the thread is launched, not once it is listening: a failed listen is only
// reported from the thread. That thread stays joinable, so stopCommHandler() must run before
// another start.
int CommHandler::startCommHandler(const std::string& address)
{
    if (thread_.joinable())
        return -1;
    // Set before the thread exists; otherwise its loop could see false and finish at once.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread([this, address]() {
            logInfo("CommHandler Thread started\n");
            nng_socket socket = NNG_SOCKET_INITIALIZER;
            try {
                socket = openListenSocket(address, access_);
            } catch (const nng::exception& e) {
                reportError("cmd handler exception caught: %s: %s\n", e.who(), e.what());
                return;
            }
            while (running_.load(std::memory_order_acquire)) {
                try {
                    char* body = nullptr;
                    size_t size = 0;
                    // Nonblocking, so the loop gets to check running_ even when no messages
                    // arrive.
                    check(nng_recv(socket, &body, &size, NNG_FLAG_ALLOC | NNG_FLAG_NONBLOCK), "nng_recv");
                    std::string frame(body, size);
                    nng_free(body, size);
                    handleMsg(frame);
                    // Skips the sleep, so queued messages are handled back to back.
                    continue;
                } catch (const nng::exception& e) {
                    if (e.code() != NNG_EAGAIN)
                        reportError("cmd handler exception caught: %s: %s\n", e.who(), e.what());
                }
                // Reached when nothing was received. A stop may therefore take about 100 ms, plus
                // any callback still running.
                std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
            }
            logInfo("CommHandler Thread stopped\n");
            nng_close(socket);
        });
    } catch (const std::exception&) {
        running_.store(false, std::memory_order_release);
        return -1;
    }
    return 0;
}

// Can be called repeatedly or without a start. It must not be called from a callback, which runs
// on the thread being joined.
void CommHandler::stopCommHandler()
{
    running_.store(false, std::memory_order_release);
    if (thread_.joinable())
        thread_.join();
}

void CommHandler::handleMsg(const std::string& frame)
{
    try {
        VqeBaseMsg envelope;
        decodeFrame(frame, envelope);
        if (getLogLevel() >= LOG_LEVEL_DBG)
            logDebug("RECV MSG: %s\n", envelope.ShortDebugString().c_str());

        const google::protobuf::Any& any = envelope.msg();
        switch (envelope.id()) {
        case BASE_MSG_SYS_CMD:
            // A payload of the wrong type or an unset callback drops the message silently. An
            // error event of the wrong type is instead reported as unknown below.
            if (any.Is<VqeSystemMsg>() && systemCallback) {
                VqeSystemMsg message;
                any.UnpackTo(&message);
                systemCallback(message);
            }
            return;
        case BASE_MSG_RPC_CMD:
            if (any.Is<VqeRpcMsg>() && rpcCallback) {
                VqeRpcMsg message;
                any.UnpackTo(&message);
                rpcCallback(message);
            }
            return;
        case BASE_MSG_REPORT_ERROR_EVENT:
            if (any.Is<VqeErrorEventMsg>()) {
                if (errorEventCallback) {
                    VqeErrorEventMsg message;
                    any.UnpackTo(&message);
                    errorEventCallback(message);
                }
                return;
            }
            break;
        default:
            break;
        }
        reportError("received unknown BASE_MSG\n");
    } catch (...) {
        // Catches whatever decoding or a callback throws, so one bad message does not end the
        // receiving thread.
        reportError("uncaught exception in command handler\n");
    }
}

} // namespace vqe_common
