/*
 * Pins down the message frame byte by byte: a serialized VqeBaseMsg envelope with one zero byte
 * behind it. Most tests pack a payload into the envelope's Any with envelopeWith, send it through
 * encodeFrame and decodeFrame with roundTrip, and compare what comes out with what went in.
 * Because decoding stops at the first zero byte, test values are picked for whether their encoding
 * holds one. Other tests feed decodeFrame hand-made bodies to fix what happens with empty, cut or
 * malformed input.
 */
#include "vqe_common/bus.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vqe_common;

namespace {

// PackFrom stores the payload's serialized bytes together with a type URL naming its message type.
// The fixed timestamp lets tests compare it exactly, and as a non-zero varint it puts no zero byte
// on the wire: every byte but the last has its high bit set, and the last holds the highest
// non-zero bits.
VqeBaseMsg envelopeWith(BaseMsgId id, const google::protobuf::Message& payload, int64_t timestamp = 1700000000123)
{
    VqeBaseMsg envelope;
    envelope.set_id(id);
    envelope.set_timestamp(timestamp);
    envelope.mutable_msg()->PackFrom(payload);
    return envelope;
}

VqeBaseMsg roundTrip(const VqeBaseMsg& envelope)
{
    VqeBaseMsg received;
    decodeFrame(encodeFrame(envelope), received);
    return received;
}

} // namespace

// Literal numbers are compared on purpose: a round trip within one build would still pass after a
// renumbering, while peers built with the old numbers would misread the messages.
TEST(SchemaTest, EnumValuesAreTheWireNumbers)
{
    EXPECT_EQ(BASE_MSG_SYS_CMD, 1);
    EXPECT_EQ(BASE_MSG_RPC_CMD, 2);
    EXPECT_EQ(BASE_MSG_REPORT_ERROR_EVENT, 3);
    EXPECT_EQ(SYS_CMD_REBOOT, 4);
    EXPECT_EQ(APPID_CLI, 4);
    EXPECT_EQ(CONTROL_RESUME, 1);
    EXPECT_EQ(ERROR_EVENT_VIDEO, 2);
    EXPECT_EQ(RPC_CMD_CLEAR_SYS_ERRORS, 10);
    EXPECT_TRUE(ApplicationId_IsValid(4));
    EXPECT_FALSE(ApplicationId_IsValid(7));
    EXPECT_FALSE(RpcCommands_IsValid(11));
    // The binary encoding carries field numbers but no names, so swapped fields could go unnoticed
    // elsewhere; the descriptor ties number to name.
    EXPECT_EQ(VqeErrorEventMsg::descriptor()->FindFieldByNumber(1)->name(), "appId");
    EXPECT_EQ(VqeRpcMsg::descriptor()->FindFieldByNumber(4)->name(), "response_req");
}

TEST(FrameTest, FrameIsTheEnvelopeAndOneZeroByte)
{
    VqeSystemMsg shutdown;
    shutdown.set_cmd(SYS_CMD_SHUTDOWN);
    shutdown.set_appid(APPID_VIDEO);
    const VqeBaseMsg envelope = envelopeWith(BASE_MSG_SYS_CMD, shutdown);
    const std::string frame = encodeFrame(envelope);
    // Must hold before the next lines run, since back() and size() - 1 need a non-empty frame.
    ASSERT_EQ(frame.size(), envelope.ByteSizeLong() + 1);
    EXPECT_EQ(frame.back(), '\0');
    EXPECT_EQ(frame.substr(0, frame.size() - 1), envelope.SerializeAsString());
    EXPECT_EQ(envelope.msg().type_url(), "type.googleapis.com/vqe_common.VqeSystemMsg");
    // Field 1 (id) as varint 1 comes first on the wire.
    EXPECT_EQ(frame.substr(0, 2), std::string("\x08\x01", 2));
}

TEST(FrameTest, PayloadsRoundTripUnderTheirIds)
{
    VqeSystemMsg system;
    system.set_cmd(SYS_CMD_REBOOT);
    system.set_appid(APPID_CLI);
    system.set_value(17);
    system.set_name("slot b");

    VqeRpcMsg rpc;
    rpc.set_id(RPC_APP_CONTROL);
    rpc.set_appid(APPID_CLI);
    rpc.set_cmd(RPC_CMD_GET_SYS_ERRORS);
    rpc.set_response_req(true);
    rpc.set_vint(-5);
    rpc.set_vfloat(0.1f); // cd cc cc 3d: no zero byte (see the cut test)
    rpc.set_vstr("fan");

    VqeErrorEventMsg event;
    event.set_appid(APPID_VIDEO);
    event.set_event(ERROR_EVENT_VIDEO);
    event.set_errorid(14);
    event.set_errorstr("videobuf_record:412");
    event.set_count(3);

    // The payload pointers refer to the locals above, which outlive the loop.
    struct Case {
        BaseMsgId id;
        const google::protobuf::Message* payload;
    };
    for (const Case& c : {Case{BASE_MSG_SYS_CMD, &system}, Case{BASE_MSG_RPC_CMD, &rpc},
                          Case{BASE_MSG_REPORT_ERROR_EVENT, &event}}) {
        const VqeBaseMsg received = roundTrip(envelopeWith(c.id, *c.payload));
        EXPECT_EQ(received.id(), c.id);
        EXPECT_EQ(received.timestamp(), 1700000000123);
        // New() makes an empty message of the payload's own dynamic type, so one loop can unpack
        // all three types. The caller owns the result.
        std::unique_ptr<google::protobuf::Message> unpacked(c.payload->New());
        ASSERT_TRUE(received.msg().UnpackTo(unpacked.get()));
        EXPECT_EQ(unpacked->SerializeAsString(), c.payload->SerializeAsString()) << c.id;
    }
    VqeRpcMsg back;
    ASSERT_TRUE(roundTrip(envelopeWith(BASE_MSG_RPC_CMD, rpc)).msg().UnpackTo(&back));
    // Exact comparison is right here, because the float's bits travel unchanged and no arithmetic
    // is done on them.
    EXPECT_EQ(back.vfloat(), 0.1f);
    EXPECT_EQ(back.vstr(), "fan");
    EXPECT_TRUE(back.response_req());
}

TEST(FrameTest, BodyWithoutZeroByteIsParsedWhole)
{
    VqeErrorEventMsg event;
    event.set_errorid(11);
    const std::string body = envelopeWith(BASE_MSG_REPORT_ERROR_EVENT, event).SerializeAsString();
    // Guards the premise: with a zero byte in the body, decodeFrame would stop there and the test
    // would no longer show that the length alone can end a message.
    ASSERT_EQ(body.find('\0'), std::string::npos);
    VqeBaseMsg received;
    decodeFrame(body.data(), body.size(), received);
    EXPECT_EQ(received.id(), BASE_MSG_REPORT_ERROR_EVENT);
    VqeErrorEventMsg back;
    ASSERT_TRUE(received.msg().UnpackTo(&back));
    EXPECT_EQ(back.errorid(), 11u);
}

// Kept limitation of the frame: a zero byte inside the encoding ends the
// message, and the receiver sees only the fields before it.
TEST(FrameTest, ZeroByteInsideAValueCutsTheMessage)
{
    VqeErrorEventMsg event;
    event.set_appid(APPID_PANELMON);
    // The explicit length 12 (6 + 1 + 5) keeps the embedded zero; without it the string would end
    // after "before".
    event.set_errorstr(std::string("before\0after", 12));
    event.set_count(9);
    VqeBaseMsg received = roundTrip(envelopeWith(BASE_MSG_REPORT_ERROR_EVENT, event));
    EXPECT_EQ(received.id(), BASE_MSG_REPORT_ERROR_EVENT);
    EXPECT_EQ(received.timestamp(), 1700000000123);
    // The Any itself is cut: its value no longer holds the whole payload.
    VqeErrorEventMsg back;
    // The result is left unchecked because the point is only what the receiver can read: whether
    // or not the unpack succeeds, the values sent must not appear.
    received.msg().UnpackTo(&back);
    EXPECT_NE(back.count(), 9u);
    EXPECT_NE(back.errorstr(), event.errorstr());

    // A float whose encoding holds zero bytes: 1.5f is 00 00 c0 3f.
    VqeRpcMsg rpc;
    rpc.set_vint(7);
    rpc.set_vfloat(1.5f);
    rpc.set_vstr("tail");
    received = roundTrip(envelopeWith(BASE_MSG_RPC_CMD, rpc));
    EXPECT_EQ(received.id(), BASE_MSG_RPC_CMD);
    VqeRpcMsg rpc_back;
    received.msg().UnpackTo(&rpc_back);
    EXPECT_NE(rpc_back.vstr(), "tail");

    // A zero timestamp is not on the wire, so only the payload could cut.
    VqeBaseMsg late;
    late.set_id(BASE_MSG_SYS_CMD);
    // 256 is 0x100, whose plain bytes include a zero. As a varint its low seven bits are 0 but
    // gain the continuation bit (80), and 256 >> 7 gives 02.
    late.set_timestamp(256); // varint 80 02: no zero byte
    EXPECT_EQ(roundTrip(late).timestamp(), 256);
}

TEST(FrameTest, OutOfRangeEnumTravelsUnchanged)
{
    VqeSystemMsg system;
    // The casts are needed because these numbers have no enumerator; SchemaTest shows that 7 is
    // not a valid ApplicationId. The numbers must survive so that a receiver can see and judge
    // them itself.
    system.set_cmd(static_cast<SystemCommandId>(42));
    system.set_appid(static_cast<ApplicationId>(7));
    VqeBaseMsg envelope = envelopeWith(static_cast<BaseMsgId>(9), system);
    const VqeBaseMsg received = roundTrip(envelope);
    EXPECT_EQ(received.id(), 9);
    VqeSystemMsg back;
    ASSERT_TRUE(received.msg().UnpackTo(&back));
    EXPECT_EQ(back.cmd(), 42);
    EXPECT_EQ(back.appid(), 7);
}

TEST(FrameTest, AllDefaultPayloadCarriesOnlyTheTypeUrl)
{
    VqeSystemMsg system; // SYS_CMD_TERMINATE, APPID_VOLTWARD, 0, ""
    // Fields at their default value are not serialized, so four defaults take no bytes and the
    // type URL alone says which message was sent.
    EXPECT_EQ(system.ByteSizeLong(), 0u);
    const VqeBaseMsg envelope = envelopeWith(BASE_MSG_SYS_CMD, system);
    EXPECT_TRUE(envelope.msg().value().empty());
    const VqeBaseMsg received = roundTrip(envelope);
    ASSERT_TRUE(received.msg().Is<VqeSystemMsg>());
    VqeSystemMsg back;
    // Set beforehand to show that unpacking an empty value clears the target instead of merging
    // into it.
    back.set_value(5);
    ASSERT_TRUE(received.msg().UnpackTo(&back));
    EXPECT_EQ(back.SerializeAsString(), "");
}

TEST(FrameTest, AnyOfAnotherTypeIsNotTheNamedOne)
{
    VqeRpcMsg rpc;
    rpc.set_cmd(RPC_CMD_GET_FAN);
    // The envelope's id and the type inside the Any are independent, and the frame carries a
    // mismatch without complaint. A receiver that goes by the id has to check the type as well.
    const VqeBaseMsg received = roundTrip(envelopeWith(BASE_MSG_SYS_CMD, rpc));
    EXPECT_FALSE(received.msg().Is<VqeSystemMsg>());
    EXPECT_TRUE(received.msg().Is<VqeRpcMsg>());
}

TEST(FrameTest, EmptyAndGarbageBodiesDecodeToIdZero)
{
    VqeBaseMsg received;
    // A non-zero id beforehand shows that decoding resets the target even when there is nothing to
    // parse.
    received.set_id(BASE_MSG_RPC_CMD);
    decodeFrame(std::string(), received);
    EXPECT_EQ(received.id(), 0);
    decodeFrame(std::string("\0", 1), received);
    EXPECT_EQ(received.id(), 0);
    // Each byte has the continuation bit set, so the first field tag never ends and parsing fails.
    decodeFrame(std::string("\xff\xff\xff"), received);
    EXPECT_EQ(received.id(), 0);
    // nng hands over an empty message without a buffer.
    received.set_id(BASE_MSG_RPC_CMD);
    decodeFrame(nullptr, 0, received);
    EXPECT_EQ(received.id(), 0);
}

TEST(FrameTest, InvalidUtf8InAReceivedStringFailsThatMessage)
{
    // Built by hand: the library would complain when serialising it.
    // VqeSystemMsg { cmd = 3 (field 1), name = "\xc3\x28" (field 4) }
    const std::string payload("\x08\x03\x22\x02\xc3\x28", 6);
    // 0xc3 opens a two-byte UTF-8 sequence and needs a byte from 80 to bf next, but 0x28 is a
    // plain "(".
    VqeSystemMsg parsed;
    EXPECT_FALSE(parsed.ParseFromString(payload));

    VqeBaseMsg envelope;
    envelope.set_id(BASE_MSG_SYS_CMD);
    envelope.mutable_msg()->set_type_url("type.googleapis.com/vqe_common.VqeSystemMsg");
    // An Any's value is a bytes field, which is not checked for UTF-8. The envelope therefore
    // decodes normally, and the error appears only when the payload is unpacked.
    envelope.mutable_msg()->set_value(payload);
    const VqeBaseMsg received = roundTrip(envelope);
    ASSERT_TRUE(received.msg().Is<VqeSystemMsg>());
    VqeSystemMsg back;
    EXPECT_FALSE(received.msg().UnpackTo(&back));

    // Valid UTF-8 of several bytes passes.
    const std::string good("\x08\x03\x22\x02\xc3\xa9", 6);
    EXPECT_TRUE(parsed.ParseFromString(good));
    EXPECT_EQ(parsed.name(), "\xc3\xa9");
}
