/*
 * Pins the wire format byte by byte: message headers, fixed-size records, config requests, display
 * texts and the catalogue of permitted message lengths. Record tests fill in a struct, pass it
 * through encoded() and compare the result with bytes spelled out for hex(); many then go back
 * through decoded() to check single fields. Because the expected bytes are literal, an encoder and
 * decoder that are wrong in the same way still fail, which a bare round trip would miss.
 * Multi-byte numbers are expected least significant byte first. The tests share no mutable state,
 * so their order does not matter.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace wire;

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a record into a buffer of exactly R::kSize bytes. A refused encode marks the test as
// failed but does not stop it, so the buffer is returned either way.
template <typename R>
Bytes encoded(const R& r)
{
    // The 0xee fill makes a byte that encode leaves unwritten show up in the comparison. With a
    // zero fill, a skipped zero field or text tail would pass unnoticed.
    Bytes b(R::kSize, 0xee);
    EXPECT_TRUE(r.encode(mut_bytes(b.data(), b.size())));
    return b;
}

// Decodes the whole of b into a default-constructed R. A refusal is recorded as a failure and r is
// still returned, so later field checks may fail as well.
template <typename R>
R decoded(const Bytes& b)
{
    R r;
    EXPECT_TRUE(r.decode(const_bytes(b.data(), b.size())));
    return r;
}

// Turns hex text into bytes. Spaces may stand between bytes to group them into fields, so "3c00
// 3200" gives 3c 00 32 00. The digits of one byte must be adjacent and come in pairs, because p
// moves two characters at a time and an odd digit would carry it past the terminator.
Bytes hex(const char* s)
{
    Bytes out;
    for (const char* p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// The lowest bit of cmd tells a request from an answer and the id sits above it: 0xa1 is 80 * 2 +
// 1, and the answer to the same id is 0xa0.
TEST(WireHeader, PingRequestAndAnswerBytes)
{
    uint8_t b[8];
    ASSERT_TRUE(rpmsg_header::request(RPMSG_PING).encode(b));
    EXPECT_EQ(Bytes(b, b + 8), hex("a1 00 00 00 00 00 00 00"));
    ASSERT_TRUE(rpmsg_header::answer(RPMSG_PING, 0, 0).encode(b));
    EXPECT_EQ(Bytes(b, b + 8), hex("a0 00 00 00 00 00 00 00"));
}

// The header is cmd in two bytes, tag in two and status in four. The tag 0x0302 has two different
// bytes, so a swapped byte order would be seen as 03 02 instead of 02 03.
TEST(WireHeader, FieldsRoundTripWithTagAndStatus)
{
    uint8_t b[8];
    ASSERT_TRUE(rpmsg_header::answer(RPMSG_CONFIG_INFO, 0x0302, 2).encode(b));
    EXPECT_EQ(Bytes(b, b + 8), hex("80 00 02 03 02 00 00 00"));
    rpmsg_header h;
    ASSERT_TRUE(h.decode(b));
    EXPECT_EQ(h.id(), RPMSG_CONFIG_INFO);
    EXPECT_FALSE(h.is_request());
    EXPECT_EQ(h.tag, 0x0302);
    EXPECT_EQ(h.status, 2);

    // The status is signed on the wire.
    ASSERT_TRUE(rpmsg_header::answer(RPMSG_PING, 0, -22).encode(b));
    // -22 is 0xffffffea in 32-bit two's complement, sent low byte first.
    EXPECT_EQ(Bytes(b + 4, b + 8), hex("ea ff ff ff"));
}

// Fixes the numeric cmd values as plain numbers, so renumbering an id fails here even if encode
// and decode still agree. For example, 225 is 112 * 2 + 1: cmd_id gives 112 and the set low bit
// marks a request.
TEST(WireHeader, InboundCmdValues)
{
    EXPECT_EQ(rpmsg_header::request(RPMSG_LINK_OPEN).cmd, 221);
    EXPECT_EQ(rpmsg_header::request(RPMSG_LINK_CLOSE).cmd, 223);
    EXPECT_EQ(rpmsg_header::request(RPMSG_WS_REQUEST, 3).cmd, 225);
    EXPECT_EQ(cmd_id(225), RPMSG_WS_REQUEST);
    EXPECT_TRUE(cmd_is_request(225));
}

// Checks both edges of the message length. Decoding needs at least the 8 header bytes and takes at
// most kMaxMessage, which is kHeaderSize plus kMaxPayload. An all-zero header is accepted although
// the catalogue has no name for id 0, so decode does not reject unknown ids.
TEST(WireMessage, LengthLimits)
{
    uint8_t buf[kMaxMessage + 1] = {};
    message_view m;
    EXPECT_FALSE(m.decode(const_bytes(buf, 7)));
    EXPECT_TRUE(m.decode(const_bytes(buf, 8)));
    EXPECT_EQ(m.payload.size, 0u);
    EXPECT_TRUE(m.decode(const_bytes(buf, kMaxMessage)));
    EXPECT_EQ(m.payload.size, kMaxPayload);
    EXPECT_FALSE(m.decode(const_bytes(buf, kMaxMessage + 1)));

    uint8_t payload[kMaxPayload + 1] = {};
    // Larger than a full message, so the refusal of kMaxPayload + 1 comes from the payload limit
    // and not from lack of room.
    uint8_t out[kMaxMessage + 8];
    const auto h = rpmsg_header::request(RPMSG_LOG);
    EXPECT_EQ(encode_message(out, h, const_bytes(payload, kMaxPayload)), kMaxMessage);
    EXPECT_EQ(encode_message(out, h, const_bytes(payload, kMaxPayload + 1)), 0u);
    // 20 bytes leave 12 after the header, so a payload of 13 is one too many. Failure is reported
    // as a length of 0, which cannot be mistaken for success because even an empty payload gives
    // kHeaderSize.
    EXPECT_EQ(encode_message(mut_bytes(out, 20), h, const_bytes(payload, 13)), 0u);
    // A null pointer with a nonzero length is refused, while the default empty view on the next
    // line is a valid payload.
    EXPECT_EQ(encode_message(out, h, const_bytes(nullptr, 1)), 0u);
    EXPECT_EQ(encode_message(out, h, const_bytes()), kHeaderSize);
}

// The record is packed: two 4-byte fields, three 2-byte fields, then record_frames at 4 + 4 + 2 +
// 2 + 2 = 14. An ordinary struct would pad that 4-byte field to offset 16, so copying memory
// straight to the wire would give the wrong layout.
TEST(WireRecords, VbufConfigPutsRecordFramesAtOffset14)
{
    vbuf_config c;
    c.vformat = 9;
    c.framesize = 1579776;   // 6 * 263296
    c.record_fps = 60;
    c.playback_fps = 50;
    c.record_bufs = 4;
    c.record_frames = 0x01020304;
    const Bytes b = encoded(c);
    EXPECT_EQ(b, hex("09000000 001b1800 3c00 3200 0400 04030201"));
    const auto back = decoded<vbuf_config>(b);
    EXPECT_EQ(back.record_frames, 0x01020304u);
    EXPECT_EQ(back.framesize, 1579776u);
    EXPECT_EQ(back.playback_fps, 50);
}

// The user data packs four 16-bit values into one 64-bit number with color_profile lowest, here
// 0x020001000180fffe. The negative profile must be cut to 16 bits before packing, or its sign bits
// would overwrite the wb values above it.
TEST(WireRecords, RecordParamsAndUserData)
{
    videobuf_record_params p;
    p.flags = videobuf_record_params::kFlagOnce;
    p.buffer = -1;
    rec_user_data u;
    u.color_profile = -2;
    u.wb_r = 0x0180;
    u.wb_g = 0x0100;
    u.wb_b = 0x0200;
    p.user_data = u.to_u64();
    const Bytes b = encoded(p);
    EXPECT_EQ(b, hex("01000000 ffffffff feff 8001 0001 0002"));
    const auto back = decoded<videobuf_record_params>(b);
    EXPECT_EQ(back.buffer, -1);
    const auto ub = rec_user_data::from_u64(back.user_data);
    EXPECT_EQ(ub.color_profile, -2);
    EXPECT_EQ(ub.wb_r, 0x0180);
    EXPECT_EQ(ub.wb_b, 0x0200);
}

TEST(WireRecords, RecordStateFileInfoMarkPlayInfo)
{
    videobuf_record_state s;
    s.recording = 1;
    s.buffer = -1;
    s.frames_written = 300;
    s.record_frames = 7200;
    // buffer is only 16 bits wide in this record, so -1 is ffff, whereas the record, play and mark
    // parameters carry it as four bytes. Decoding has to sign-extend it to get -1 back.
    EXPECT_EQ(encoded(s), hex("0100 ffff 2c010000 201c0000"));
    EXPECT_EQ(decoded<videobuf_record_state>(encoded(s)).buffer, -1);

    videobuf_fileinfo f;
    f.index = 2;
    f.state = videobuf_fileinfo::PLAYING;
    f.recorded_frames = 10;
    f.capacity_frames = 20;
    // Both halves are nonzero and different, so truncation to 32 bits or swapped halves would be
    // caught. The low half 1 goes first, then 5.
    f.ring_size = 0x0000000500000001ull;
    f.position = 3;
    f.mark_in = 4;
    f.mark_out = 5;
    EXPECT_EQ(encoded(f), hex("02000000 03000000 0a000000 14000000 01000000 05000000 03000000 "
                              "04000000 05000000"));
    EXPECT_EQ(decoded<videobuf_fileinfo>(encoded(f)).ring_size, 0x0000000500000001ull);

    videobuf_mark_params m;
    m.buffer = 0;
    m.type = 1;
    m.position = -1;
    EXPECT_EQ(encoded(m), hex("00000000 01000000 ffffffff"));

    rpmsg_play_info pi;
    pi.flags = play_flags::make(play_flags::MODE_PLAYING, 10);
    pi.buffer = -1;
    pi.frame = 99;
    pi.mark_in = 1;
    pi.mark_out = 2;
    // The flags are 2 for playing plus 10 << 6 for the speed, 642 or 0x282. The frame starts at
    // offset 8 and the marks at offset 16.
    EXPECT_EQ(encoded(pi), hex("82020000 ffffffff 63000000 00000000 01000000 02000000"));
    EXPECT_EQ(decoded<rpmsg_play_info>(encoded(pi)).frame, 99u);
}

// The mode is in the lowest bits, once and reverse take bits 4 and 5, and the speed starts at bit
// 6. Here that is 3 + 16 + 32 + 1600 = 1651, or 0x673, hence 73 06 in the encoded record.
TEST(WireRecords, PlayFlagsBits)
{
    const uint32_t f = play_flags::make(play_flags::MODE_PAUSED, 25, true, true);
    EXPECT_EQ(f, 3u | (1u << 4) | (1u << 5) | (25u << 6));
    EXPECT_EQ(play_flags::mode_of(f), play_flags::MODE_PAUSED);
    EXPECT_TRUE(play_flags::once(f));
    EXPECT_TRUE(play_flags::reverse(f));
    EXPECT_EQ(play_flags::speed(f), 25u);
    // The largest speed must survive the shift by 6 without losing its top bits.
    EXPECT_EQ(play_flags::speed(play_flags::with_speed(f, play_flags::kSpeedMax)), play_flags::kSpeedMax);
    EXPECT_EQ(play_flags::mode_of(play_flags::with_mode(f, play_flags::MODE_LIVE)), play_flags::MODE_LIVE);
    // Replacing the mode must leave the other fields alone, so the speed of 25 is still there.
    EXPECT_EQ(play_flags::speed(play_flags::with_mode(f, play_flags::MODE_LIVE)), 25u);

    videobuf_play_params p;
    p.flags = f;
    p.buffer = 2;
    p.frame = -1;
    EXPECT_EQ(encoded(p), hex("7306 0000 02000000 ffffffff"));
}

// The value occupies the upper 30 bits and the two lowest are mode bits, with backward as bit 1. A
// value of 100 going backward is 400 + 2 = 402.
TEST(WireRecords, SeekWordKeepsModeBits)
{
    const auto w = play_seek_word::make(100, false, true);
    EXPECT_EQ(w.word, (100u << 2) | 2u);
    EXPECT_FALSE(w.absolute());
    EXPECT_TRUE(w.backward());
    EXPECT_EQ(w.value(), 100u);
    const auto moved = w.with_value(play_seek_word::kValueMax);
    // kValueMax fills all 30 value bits, so the word is all ones except bit 0, which stays clear
    // because the seek is not absolute. with_value keeps the backward bit.
    EXPECT_EQ(moved.word, 0xfffffffeu);
    EXPECT_EQ(encoded(moved), hex("feffffff"));
}

TEST(WireRecords, SmallRecords)
{
    system_id id;
    for (uint16_t i = 0; i < 6; ++i)
        id.words[i] = static_cast<uint16_t>(0xa0 + i);
    EXPECT_EQ(encoded(id), hex("a000 a100 a200 a300 a400 a500"));

    ssd_health h;
    // Each disk takes five single bytes, and the temperatures are signed: -5 travels as fb and
    // must not come back as 251.
    h.disks[0] = {0x04, 35, -5, 60, 98};
    h.disks[1] = {0x00, -1, 0, 0, 0};
    EXPECT_EQ(encoded(h), hex("04 23 fb 3c 62 00 ff 00 00 00"));
    EXPECT_EQ(decoded<ssd_health>(encoded(h)).disks[0].temperature_min, -5);

    buffer_config bc;
    bc.record_bufs = 4;
    bc.record_frames = 7200;
    // Six bytes in all: the 4-byte frame count follows the 2-byte buffer count with no padding
    // between them.
    EXPECT_EQ(encoded(bc), hex("0400 201c0000"));

    u16_payload mode;
    mode.value = SHUTDOWN_UPDATE;
    EXPECT_EQ(encoded(mode), hex("0200"));

    switch_byte sw;
    // on() is not a test for nonzero: 2 reads as off, 1 as on.
    EXPECT_FALSE(decoded<switch_byte>(hex("02")).on());
    EXPECT_TRUE(decoded<switch_byte>(hex("01")).on());
    sw.value = 1;
    EXPECT_EQ(encoded(sw), hex("01"));
}

// The head is 5 bytes, two for len, two for offset and one for state, so data starts at an odd
// offset. With 400 data bytes the record is 405 long and data[399] lands at index 404.
TEST(WireRecords, TestXferLayout)
{
    rpmsg_test_xfer t;
    t.len = 400;
    t.offset = 0x0102;
    t.state = rpmsg_test_xfer::TEST_FETCH;
    std::memcpy(t.data, "xml", 3);
    t.data[399] = 0x7f;
    const Bytes b = encoded(t);
    // Stops the test if the size is wrong, since the lines below index up to byte 404.
    ASSERT_EQ(b.size(), 405u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), hex("9001 0201 01 786d6c"));
    EXPECT_EQ(b[404], 0x7f);
    const auto back = decoded<rpmsg_test_xfer>(b);
    EXPECT_EQ(back.len, 400);
    EXPECT_EQ(back.offset, 0x0102);
    EXPECT_EQ(back.data[399], 0x7f);
}

// Fixed text fields keep their last byte for the NUL. The 32-byte version field therefore cuts 40
// characters to 31 instead of refusing them.
TEST(WireRecords, VersionAndIpv4TextsStayTerminated)
{
    version_text v;
    const std::string long_text(40, 'v');
    v.set(long_text.c_str(), long_text.size());
    const Bytes b = encoded(v);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), std::string(31, 'v'));
    EXPECT_EQ(b[31], 0);

    // A sender may fill the field completely without a NUL. Decode has to end the text itself, or
    // strlen would run past it.
    Bytes all_x(32, 'x');
    EXPECT_EQ(std::strlen(decoded<version_text>(all_x).text), 31u);

    ipv4_text ip;
    ip.set("1 10.0.0.2 24 10.0.0.1", 22);
    const Bytes ib = encoded(ip);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ib.data())), "1 10.0.0.2 24 10.0.0.1");
    EXPECT_EQ(ib[22], 0);
    // The rest of the field is zeroed as well. Without that, the 0xee fill from encoded() would
    // still be here.
    EXPECT_EQ(ib[79], 0);
}

// Every fixed record refuses one byte too few, in both directions.
template <typename R>
void expect_short_refused()
{
    R r;
    uint8_t buf[R::kSize] = {};
    EXPECT_FALSE(r.decode(const_bytes(buf, R::kSize - 1))) << R::kSize;
    EXPECT_FALSE(r.encode(mut_bytes(buf, R::kSize - 1))) << R::kSize;
    // The same zero buffer at full length is accepted, which shows that the refusals above were
    // about length and not content.
    EXPECT_TRUE(r.decode(const_bytes(buf, R::kSize))) << R::kSize;
}

TEST(WireRecords, ShortInputRefused)
{
    expect_short_refused<rpmsg_header>();
    expect_short_refused<vbuf_config>();
    expect_short_refused<videobuf_record_params>();
    expect_short_refused<videobuf_record_state>();
    expect_short_refused<videobuf_play_params>();
    expect_short_refused<play_seek_word>();
    expect_short_refused<rpmsg_play_info>();
    expect_short_refused<videobuf_mark_params>();
    expect_short_refused<videobuf_fileinfo>();
    expect_short_refused<u16_payload>();
    expect_short_refused<u32_payload>();
    expect_short_refused<u64_payload>();
    expect_short_refused<switch_byte>();
    expect_short_refused<system_id>();
    expect_short_refused<version_text>();
    expect_short_refused<ssd_health>();
    expect_short_refused<rpmsg_test_xfer>();
    expect_short_refused<ipv4_text>();
    expect_short_refused<buffer_config>();
    expect_short_refused<CameraEEPROMLayout>();
}

// Follows an open request from struct to full message: 4 bytes of flags, 4 of value, 13 of name
// and its NUL make 22, and the 8-byte header brings it to 30. size_ok takes the whole message
// length, header included.
TEST(WireConfigReq, OpenCoreSettingsIs30Bytes)
{
    rpmsg_config_req r;
    r.form = config_req_form::size;
    r.value = 72;
    r.name = "core_settings";
    r.name_len = std::strlen(r.name);
    uint8_t payload[kMaxPayload];
    const size_t n = r.encode(payload);
    ASSERT_EQ(n, 22u);
    uint8_t msg[kMaxMessage];
    const size_t len = encode_message(msg, rpmsg_header::request(RPMSG_CONFIG_OPEN), const_bytes(payload, n));
    EXPECT_EQ(len, 30u);
    EXPECT_EQ(Bytes(msg, msg + len),
              hex("8500 0000 00000000 00000000 48000000 636f72655f73657474696e677300"));
    EXPECT_TRUE(size_ok(*find_entry(RPMSG_CONFIG_OPEN), len));
}

// The name form has a 4-byte head with flags only, while offset and size add a 4-byte value. Of
// the flags only bit 0 is sent, so 0xff goes out as 01.
TEST(WireConfigReq, FormsAndPersistentFlag)
{
    struct Case {
        config_req_form form;
        uint8_t flags;
        uint32_t value;
        const char* expect;
    };
    const Case cases[] = {
        {config_req_form::name, 0xff, 7, "01000000 727400"},   // reserved bits never sent, no value
        {config_req_form::offset, 0, 488, "00000000 e8010000 727400"},
        {config_req_form::size, 1, 489, "01000000 e9010000 727400"},
    };
    for (const Case& c : cases) {
        rpmsg_config_req r;
        r.form = c.form;
        r.flags = c.flags;
        r.value = c.value;
        r.name = "rt";
        r.name_len = 2;
        uint8_t out[64];
        const size_t n = r.encode(out);
        EXPECT_EQ(Bytes(out, out + n), hex(c.expect));

        rpmsg_config_req back;
        // The form is not carried in the bytes, so the caller has to supply it. Offset and size
        // share one layout and differ only in what the value means.
        ASSERT_TRUE(back.decode(c.form, const_bytes(out, n)));
        EXPECT_EQ(back.persistent(), (c.flags & 1) != 0);
        // The name form drops the value on the way out, so the 7 set above comes back as 0.
        EXPECT_EQ(back.value, c.form == config_req_form::name ? 0u : c.value);
        EXPECT_EQ(std::string(back.name, back.name_len), "rt");
    }
}

// The head must be complete before anything is read: 4 bytes for the name form, 8 for the other
// two. A name may arrive without a NUL, so name is only usable together with name_len.
TEST(WireConfigReq, BelowMinimumRefusedAndNameWithoutNul)
{
    const Bytes three = hex("010000");
    const Bytes seven = hex("01000000 100000");
    rpmsg_config_req r;
    EXPECT_FALSE(r.decode(config_req_form::name, const_bytes(three.data(), three.size())));
    EXPECT_FALSE(r.decode(config_req_form::offset, const_bytes(seven.data(), seven.size())));
    EXPECT_FALSE(r.decode(config_req_form::size, const_bytes(seven.data(), seven.size())));

    // The name runs to the end of the message when no NUL comes.
    const Bytes no_nul = hex("00000000 10000000 6162 63");
    ASSERT_TRUE(r.decode(config_req_form::offset, const_bytes(no_nul.data(), no_nul.size())));
    EXPECT_EQ(r.value, 16u);
    EXPECT_EQ(std::string(r.name, r.name_len), "abc");

    // Exactly the head: an empty name.
    ASSERT_TRUE(r.decode(config_req_form::name, const_bytes(no_nul.data(), 4)));
    EXPECT_EQ(r.name_len, 0u);

    // Bytes after the NUL are not part of the name.
    const Bytes after = hex("00000000 6100 62");
    ASSERT_TRUE(r.decode(config_req_form::name, const_bytes(after.data(), after.size())));
    EXPECT_EQ(std::string(r.name, r.name_len), "a");
}

TEST(WireConfigReq, EncodeRefusesWhatCannotTravel)
{
    rpmsg_config_req r;
    r.form = config_req_form::offset;
    uint8_t out[kMaxPayload + 8];
    EXPECT_EQ(r.encode(out), 0u);  // no name

    // The 8-byte head and the NUL cost 9 bytes, so this name fills the payload to the last byte
    // and one more character is refused. The output buffer is larger than kMaxPayload, which
    // leaves the limit as the only cause.
    const std::string longest(kMaxPayload - 9, 'n');
    r.name = longest.c_str();
    r.name_len = longest.size();
    EXPECT_EQ(r.encode(out), kMaxPayload);
    r.name_len = longest.size() + 1;
    const std::string too_long(r.name_len, 'n');
    r.name = too_long.c_str();
    EXPECT_EQ(r.encode(out), 0u);

    // A NUL inside the name is refused because decode stops at the first one and would yield just
    // "a".
    r.name = "a\0b";
    r.name_len = 3;
    EXPECT_EQ(r.encode(out), 0u);
    r.name = "ab";
    r.name_len = 2;
    // "ab" needs 8 + 2 + 1 = 11 bytes. A 10-byte buffer is refused outright instead of losing the
    // NUL.
    EXPECT_EQ(r.encode(mut_bytes(out, 10)), 0u);
    EXPECT_EQ(r.encode(mut_bytes(out, 11)), 11u);
}

// A display payload is one page byte, the text and a NUL, so 127 characters give 129 bytes. Text
// of 128 characters is refused rather than cut, unlike the version field.
TEST(WireDisplay, TextLimitsAndDecode)
{
    const std::string t127(127, 'd');
    display_record d;
    d.page_id = display_record::PAGE_GENLOCK;
    d.text = t127.c_str();
    d.text_len = t127.size();
    uint8_t out[kMaxPayload];
    ASSERT_EQ(d.encode(out), 129u);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[128], 0);

    const std::string t128(128, 'd');
    d.text = t128.c_str();
    d.text_len = t128.size();
    EXPECT_EQ(d.encode(out), 0u);

    display_record r;
    // The page byte is required but the text is not: no bytes at all is an error, while a lone
    // page byte decodes to an empty text. As with config names, the text may end with the message
    // instead of a NUL.
    EXPECT_FALSE(r.decode(const_bytes(out, 0)));
    const Bytes no_nul = hex("14 4c454e53");
    ASSERT_TRUE(r.decode(const_bytes(no_nul.data(), no_nul.size())));
    EXPECT_EQ(r.page_id, 20);
    EXPECT_EQ(std::string(r.text, r.text_len), "LENS");
    ASSERT_TRUE(r.decode(const_bytes(no_nul.data(), 1)));
    EXPECT_EQ(r.text_len, 0u);
}

// Ties the catalogue to the record sizes, so a record that grows without its entry being updated
// fails here. The two size columns count payload bytes only; min_size in the catalogue includes
// the header, answer_max does not.
TEST(WireCatalogue, SizesFollowTheRecords)
{
    struct Case {
        uint16_t id;
        size_t request_payload;
        size_t answer;
    };
    const Case fixed[] = {
        {RPMSG_VBUF_CONFIG, vbuf_config::kSize, 0},
        {RPMSG_RECORD_START, videobuf_record_params::kSize, videobuf_record_params::kSize},
        {RPMSG_RECORD_INFO, 0, videobuf_record_state::kSize},
        {RPMSG_PLAY, videobuf_play_params::kSize, 8},
        {RPMSG_PLAY_SEEK, play_seek_word::kSize, 4},
        {RPMSG_PLAY_INFO, rpmsg_play_info::kSize, rpmsg_play_info::kSize},
        {RPMSG_PLAY_MARK, videobuf_mark_params::kSize, 0},
        {RPMSG_PLAY_STOP, videobuf_play_params::kSize, 0},
        {RPMSG_FILE_INFO, 4, videobuf_fileinfo::kSize},
        {RPMSG_MAC_ADDRESS, 0, system_id::kSize},
        {RPMSG_OS_VERSION, 0, version_text::kSize},
        {RPMSG_SSD_HEALTH, 0, ssd_health::kSize},
        {RPMSG_SSD_SELFTEST, rpmsg_test_xfer::kSize, rpmsg_test_xfer::kSize},
        {RPMSG_SELFTEST, rpmsg_test_xfer::kSize, rpmsg_test_xfer::kSize},
        {RPMSG_GET_IPV4_ADDR, 0, ipv4_text::kSize},
        {RPMSG_LOADER_VERSION, 0, version_text::kSize},
        {RPCMSG_SYSERR, 0, 487},
        {RPCMSG_INVENTORY_READ, 0, CameraEEPROMLayout::kSize},
        {RPCMSG_INVENTORY_WRITE, CameraEEPROMLayout::kSize, 0},
        {RPMSG_GET_BUFFER_CONFIG, 0, buffer_config::kSize},
        {RPMSG_PING, 0, 0},
    };
    for (const Case& c : fixed) {
        const catalogue_entry* e = find_entry(c.id);
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_TRUE(e->exact) << e->name;
        EXPECT_EQ(e->min_size, kHeaderSize + c.request_payload) << e->name;
        EXPECT_EQ(e->answer_max, c.answer) << e->name;
        EXPECT_TRUE(e->answered) << e->name;
        EXPECT_EQ(e->dir, direction::to_linux) << e->name;
    }
    EXPECT_EQ(find_entry(RPMSG_CONFIG_LOAD)->answer_max, kMaxPayload);
    EXPECT_EQ(find_entry(RPMSG_CONFIG_INFO)->answer_max, 4u);
}

// An exact entry accepts a single length: record start is 8 + 16 = 24, so 23 and 25 both fail. The
// other entries here accept everything from their minimum up to kMaxMessage.
TEST(WireCatalogue, LengthChecks)
{
    const catalogue_entry& rs = *find_entry(RPMSG_RECORD_START);
    EXPECT_FALSE(size_ok(rs, 23));
    EXPECT_TRUE(size_ok(rs, 24));
    EXPECT_FALSE(size_ok(rs, 25));

    struct Case {
        uint16_t id;
        size_t shortest;
    };
    // The minimums match what the decoders need after the 8-byte header: 4 for the name form of a
    // config request, 8 for the forms with a value, 1 for the display page byte.
    const Case mins[] = {
        {RPMSG_CONFIG_INFO, 12}, {RPMSG_CONFIG_LOAD, 16}, {RPMSG_CONFIG_OPEN, 16},
        {RPMSG_DISPLAY, 9},      {RPMSG_CONFIG_SAVE, 8},  {RPMSG_WS_REPLY, 8},
        {RPMSG_LOG, 8},          {RPMSG_SET_IPV4_ADDR, 8},
    };
    for (const Case& c : mins) {
        const catalogue_entry& e = *find_entry(c.id);
        EXPECT_FALSE(e.exact) << e.name;
        EXPECT_FALSE(size_ok(e, c.shortest - 1)) << e.name;
        EXPECT_TRUE(size_ok(e, c.shortest)) << e.name;
        EXPECT_TRUE(size_ok(e, kMaxMessage)) << e.name;
        EXPECT_FALSE(size_ok(e, kMaxMessage + 1)) << e.name;
    }
}

// Ids without an entry give a null name, so callers must check before printing it. The three ids
// sent to the firmware are marked as unanswered, so no reply to them should be awaited.
TEST(WireCatalogue, NamesAndDirections)
{
    EXPECT_STREQ(id_name(RPCMSG_INVENTORY_ERASE), "RPCMSG_INVENTORY_ERASE");
    EXPECT_STREQ(id_name(RPMSG_VBUF_CONFIG), "RPMSG_VBUF_CONFIG");
    EXPECT_EQ(id_name(0), nullptr);
    EXPECT_EQ(id_name(5), nullptr);
    EXPECT_EQ(id_name(127), nullptr);
    for (uint16_t id : {RPMSG_LINK_OPEN, RPMSG_LINK_CLOSE, RPMSG_WS_REQUEST}) {
        const catalogue_entry& e = *find_entry(id);
        EXPECT_EQ(e.dir, direction::to_firmware) << e.name;
        EXPECT_FALSE(e.answered) << e.name;
    }
    EXPECT_TRUE(size_ok(*find_entry(RPMSG_WS_REQUEST), kHeaderSize + 468));
    // This request has its own upper bound of 468 payload bytes, or 476 with the header.
    EXPECT_FALSE(size_ok(*find_entry(RPMSG_WS_REQUEST), kHeaderSize + 469));
    EXPECT_TRUE(size_ok(*find_entry(RPMSG_LINK_OPEN), kHeaderSize));
}

} // namespace
