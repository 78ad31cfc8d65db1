/*
 * Sends one request over the bus and, when the request asks for it, waits for the answer and hands
 * it to the caller's printer. sendRequest refuses a message whose encoding holds a zero byte,
 * opens the reply socket, sends, then polls that socket until a message arrives or the attempts
 * run out. The length of the wait is process-wide state behind replyWait.
 */
#include "cli_common.h"

#include "vqe_common/logger.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <nng/nng.h>
#include <stdexcept>
#include <thread>

namespace cli {

using namespace vqe_common;

// Returns a reference, so a caller can change the wait for later requests. awaitAnswer takes a
// copy at its start, and a change made during a wait does not affect it.
ReplyWait& replyWait()
{
    static ReplyWait wait;
    return wait;
}

void printUsage(const std::vector<const char*>& rows)
{
    for (const char* row : rows)
        logInfo("%s", row);
}

// Returns the body's own result, or -1 after an exception. The nng handler has to come first: the
// type derives from std::exception, and the general handler would lose who().
int runReportingExceptions(const std::function<int()>& body)
{
    try {
        return body();
    } catch (const nng::exception& e) {
        fprintf(stderr, "%s: %s\n", e.who(), e.what());
        fprintf(stderr, "%s exception caught: %s\n", e.who(), e.what());
    } catch (const std::exception& e) {
        fprintf(stderr, "exception caught: %s\n", e.what());
    }
    return -1;
}

namespace {

// Closes the reply socket on every way out.
class ReplySocket {
public:
    explicit ReplySocket(ListenAccess access) : socket_(openListenSocket(kCliChannel, access)) {}
    ~ReplySocket() { nng_close(socket_); }
    // A copy would close the same socket a second time.
    ReplySocket(const ReplySocket&) = delete;
    ReplySocket& operator=(const ReplySocket&) = delete;
    nng_socket get() const { return socket_; }

private:
    nng_socket socket_;
};

// The first message of any kind ends the wait; true when it was printed.
bool awaitAnswer(nng_socket socket, const AnswerPrinter& print)
{
    const ReplyWait wait = replyWait();
    for (int attempt = 0; attempt < wait.attempts; ++attempt) {
        char* body = nullptr;
        size_t size = 0;
        const int rv = nng_recv(socket, &body, &size, NNG_FLAG_ALLOC | NNG_FLAG_NONBLOCK);
        if (rv == 0) {
            const bool printed = printAnswerFrame(body, size, print);
            nng_free(body, size);
            return printed;
        }
        // NNG_EAGAIN only means that nothing has arrived yet. Other errors are logged, and they
        // use up an attempt just the same.
        if (rv != NNG_EAGAIN)
            logError("cmd handler exception caught: %s: %s\n", "nng_recv", nng_strerror(rv));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait.interval_ms));
    }
    return false;
}

} // namespace

bool printAnswerFrame(const void* body, size_t size, const AnswerPrinter& print)
{
    VqeBaseMsg envelope;
    // An empty message may come without a buffer: nothing to decode.
    if (size != 0)
        decodeFrame(body, size, envelope);
    if (getLogLevel() >= LOG_LEVEL_DBG)
        logDebug("RECV MSG: %s\n", envelope.ShortDebugString().c_str());
    VqeRpcMsg answer;
    // An empty message leaves the envelope at its defaults, so it fails this test and counts as
    // not printed.
    if (envelope.id() == BASE_MSG_RPC_CMD && envelope.msg().Is<VqeRpcMsg>() && envelope.msg().UnpackTo(&answer))
        return print(answer);
    return false;
}

bool fitsBusFrame(const google::protobuf::Message& payload, const TypedValues& typed)
{
    // The envelope around the payload adds tags, non-zero varints and the
    // type name, never a zero byte: the payload's own encoding decides.
    const std::string bytes = payload.SerializeAsString();
    if (memchr(bytes.data(), '\0', bytes.size()) == nullptr)
        return true;
    const google::protobuf::Reflection* reflection = payload.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(payload, &fields);
    std::string named = payload.ShortDebugString();
    for (const google::protobuf::FieldDescriptor* field : fields) {
        // Each set field is encoded alone to find the first that brings in a zero byte. If none
        // does, the error names the whole message.
        std::unique_ptr<google::protobuf::Message> alone(payload.New());
        alone->CopyFrom(payload);
        for (const google::protobuf::FieldDescriptor* other : fields)
            if (other != field)
                alone->GetReflection()->ClearField(alone.get(), other);
        const std::string own = alone->SerializeAsString();
        if (memchr(own.data(), '\0', own.size()) != nullptr) {
            std::string value;
            // The user's own spelling is preferred, so the error shows what was typed and not the
            // converted value.
            const auto as_typed = typed.find(field->name());
            if (as_typed != typed.end())
                value = as_typed->second;
            else
                google::protobuf::TextFormat::PrintFieldValueToString(payload, field, -1, &value);
            named = field->name() + " " + value;
            break;
        }
    }
    logError("not sent: %s holds a zero byte in its encoding, the bus would cut the message there\n",
             named.c_str());
    return false;
}

int sendRequest(VqeRpcMsg& message, const Request& request, const AnswerPrinter& print)
{
    message.set_appid(APPID_CLI);
    // Checked after the appid is set, since that field is part of the encoding too.
    if (!fitsBusFrame(message, request.typed))
        return 1;
    // Opened before the send, so that a quick answer already finds a listener.
    ReplySocket replies(request.access);
    // Nobody received it: the caller must not take it as done.
    if (sendRpcMessage(message, request.address) != 0)
        return 1;
    if (!message.response_req())
        return 0;
    if (awaitAnswer(replies.get(), print))
        return 0;
    logError("no answer from %s\n", request.peer);
    return 1;
}

} // namespace cli
