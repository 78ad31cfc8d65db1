// What the two bus tools share: the usage printer, the exception report of
// their main, the frame check before a publish, and the request with its
// reply wait.
#pragma once

#include "vqe_common/bus.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli {

// The reply wait: receive attempts without blocking, a pause after each
// empty one. Tests shorten it.
struct ReplyWait {
    int attempts = 10;
    int interval_ms = 100;
};
ReplyWait& replyWait();

// One INFO line per row.
void printUsage(const std::vector<const char*>& rows);

// Runs a tool's body; an nng failure or any other exception that escapes is
// reported on standard error and gives -1.
int runReportingExceptions(const std::function<int()>& body);

// Prints an answer; true when it printed one.
using AnswerPrinter = std::function<bool(const vqe_common::VqeRpcMsg& answer)>;

// One frame from the reply channel: hands it to `print` when it is an RPC
// answer; true when something was printed.
bool printAnswerFrame(const void* body, size_t size, const AnswerPrinter& print);

// The text a user typed for a field, by field name: a refusal names the
// value as typed, not as the tool converted it.
using TypedValues = std::map<std::string, std::string>;

// The bus frame ends at its first zero byte, so a payload whose encoding
// holds one would reach the peer cut. False, after an ERR line naming the
// field and its value, for such a payload; nothing may be sent then.
bool fitsBusFrame(const google::protobuf::Message& payload, const TypedValues& typed = {});

struct Request {
    const char* address;              // where the request is published
    vqe_common::ListenAccess access;  // who may answer on the reply channel
    const char* peer;                 // names the peer in "no answer from ..."
    TypedValues typed = {};           // what the user typed, for a refusal
};

// Listens on the reply channel before publishing, so an immediate answer is
// not missed, then publishes `message` with appid APPID_CLI. Without
// response_req: 0 once published. With it: waits for the first message on
// the reply channel and hands it to `print` when it is an RPC answer. 1 when
// the payload does not fit a frame (nothing sent), the publish failed or no
// answer was printed (after an ERR line). A reply
// channel that cannot be opened throws nng::exception.
int sendRequest(vqe_common::VqeRpcMsg& message, const Request& request, const AnswerPrinter& print);

} // namespace cli
