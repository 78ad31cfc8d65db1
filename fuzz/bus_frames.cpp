// Message bus frames: arbitrary frames arriving on each of the four
// channels (system, error, cli, video) at the receiving endpoint, which
// decodes the envelope and hands the payload to the callback of its type.
// Each channel's endpoint has the callbacks a listener there has; they read
// every field of what they get.
//
// Input: frames, each a channel byte, a little-endian length pair and the
// frame's bytes (cut at the end of the input).
//
// Beyond the sanitizers: a frame reaches at most one callback, and only the
// one its envelope id names; what a callback gets is what the envelope's
// payload decodes to; a frame that parses, encoded again, decodes to the
// same envelope (when its encoding holds no zero byte, which the frame
// cannot carry); floats in it are compared bit for bit, so a NaN the frame
// carries is the same NaN after the round trip.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "vqe_common/bus.h"
#include "vqe_common/logger.h"

// A broken invariant: say which, then abort (libFuzzer keeps the input).
#define check(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::DefaultFieldComparator;
using google::protobuf::util::FieldComparator;
using google::protobuf::util::MessageDifferencer;
using namespace vqe_common;

// The default comparison finds a NaN unequal to itself, and -0 equal to 0:
// floats are compared by their bits instead, everything else as usual.
class bitwise_floats : public FieldComparator {
public:
    ComparisonResult Compare(const Message &a, const Message &b, const FieldDescriptor *field, int index_a,
                             int index_b, const google::protobuf::util::FieldContext *context) override
    {
        const auto *ra = a.GetReflection();
        const auto *rb = b.GetReflection();
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
            const float x = field->is_repeated() ? ra->GetRepeatedFloat(a, field, index_a) : ra->GetFloat(a, field);
            const float y = field->is_repeated() ? rb->GetRepeatedFloat(b, field, index_b) : rb->GetFloat(b, field);
            return memcmp(&x, &y, sizeof x) == 0 ? SAME : DIFFERENT;
        }
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
            const double x = field->is_repeated() ? ra->GetRepeatedDouble(a, field, index_a) : ra->GetDouble(a, field);
            const double y = field->is_repeated() ? rb->GetRepeatedDouble(b, field, index_b) : rb->GetDouble(b, field);
            return memcmp(&x, &y, sizeof x) == 0 ? SAME : DIFFERENT;
        }
        return others_.Compare(a, b, field, index_a, index_b, context);
    }

private:
    DefaultFieldComparator others_;
};

bool same_message(const Message &a, const Message &b)
{
    bitwise_floats floats;
    MessageDifferencer differencer;
    differencer.set_field_comparator(&floats);
    return differencer.Compare(a, b);
}

struct seen {
    unsigned calls = 0;
    BaseMsgId id = BASE_MSG_UNSPECIFIED;
    std::string payload;   // serialised, as the callback got it
};
seen got;

size_t touch(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += static_cast<unsigned char>(c);
    return n;
}

volatile size_t sink;

size_t float_bits(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

void on_system(VqeSystemMsg &m)
{
    got.calls++;
    got.id = BASE_MSG_SYS_CMD;
    sink = static_cast<size_t>(m.cmd()) + static_cast<size_t>(m.appid()) + static_cast<size_t>(m.value()) +
           touch(m.name()) + SystemCommandId_Name(m.cmd()).size() + ApplicationId_Name(m.appid()).size();
    m.SerializeToString(&got.payload);
}

void on_rpc(VqeRpcMsg &m)
{
    got.calls++;
    got.id = BASE_MSG_RPC_CMD;
    sink = static_cast<size_t>(m.id()) + static_cast<size_t>(m.appid()) + static_cast<size_t>(m.cmd()) +
           m.response_req() + static_cast<size_t>(m.vint()) + float_bits(m.vfloat()) + touch(m.vstr()) +
           RpcCommands_Name(m.cmd()).size() + RpcMsgId_Name(m.id()).size();
    m.SerializeToString(&got.payload);
}

void on_error(VqeErrorEventMsg &m)
{
    got.calls++;
    got.id = BASE_MSG_REPORT_ERROR_EVENT;
    sink = static_cast<size_t>(m.appid()) + static_cast<size_t>(m.event()) + m.errorid() + touch(m.errorstr()) +
           m.count() + ErrorEvents_Name(m.event()).size();
    m.SerializeToString(&got.payload);
}

CommHandler *channels[4];

void check_frame(const std::string &frame, unsigned channel)
{
    got = seen{};
    channels[channel]->handleMsg(frame);
    check(got.calls <= 1);

    VqeBaseMsg envelope;
    decodeFrame(frame, envelope);
    if (got.calls == 1) {
        check(got.id == envelope.id());
        // The callback got the envelope's payload.
        std::string expected;
        bool unpacked = false;
        if (got.id == BASE_MSG_SYS_CMD) {
            VqeSystemMsg m;
            unpacked = envelope.msg().UnpackTo(&m) && m.SerializeToString(&expected);
        } else if (got.id == BASE_MSG_RPC_CMD) {
            VqeRpcMsg m;
            unpacked = envelope.msg().UnpackTo(&m) && m.SerializeToString(&expected);
        } else {
            VqeErrorEventMsg m;
            unpacked = envelope.msg().UnpackTo(&m) && m.SerializeToString(&expected);
        }
        if (unpacked)
            check(expected == got.payload);
    }
    // Encoding what was decoded gives a frame that decodes the same, unless
    // the encoding holds a zero byte of its own: the frame's terminator
    // convention cuts such a message at the receiver, as the bus has always
    // done (a float or a text with a zero byte arrives cut).
    // A frame whose parse failed leaves whatever was decoded before the
    // failure, which need not encode to anything parseable: those are not
    // compared.
    VqeBaseMsg whole;
    const bool parsed = whole.ParseFromString(frame.substr(0, frame.find('\0')));
    const std::string encoded = encodeFrame(envelope);
    VqeBaseMsg again;
    decodeFrame(encoded, again);
    if (parsed && encoded.find('\0') == encoded.size() - 1)
        check(same_message(envelope, again));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Parse failures of foreign frames are normal here: no line for each.
    google::protobuf::SetLogHandler(nullptr);
    openLogFile("/dev/null");
    setLogLevel(LOG_LEVEL_TRC);
    for (CommHandler *&c : channels)
        c = new CommHandler();
    // The system channel carries commands to the power service, the error
    // channel error events, the cli and video channels requests and replies.
    channels[0]->systemCallback = on_system;
    channels[1]->errorEventCallback = on_error;
    channels[2]->rpcCallback = on_rpc;
    channels[3]->rpcCallback = on_rpc;
    channels[3]->systemCallback = on_system;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (at + 3 <= size) {
        const unsigned channel = data[at] % 4;
        size_t n = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (n > size - at)
            n = size - at;
        check_frame(std::string(reinterpret_cast<const char *>(data + at), n), channel);
        at += n;
    }
    return 0;
}
