// Recorder and service commands against a scripted Linux: the reply on the
// console, the bytes each request carried, and the state kept afterwards.
#include "commands_fixture.h"

#include "chain/chain.h"
#include "wire/records.h"

namespace {

using Bytes = std::vector<uint8_t>;

// R has to offer kSize and encode(). The buffer gets its full size first because encode() writes
// through a view and cannot grow it.
template <typename R>
Bytes bytes_of(const R& r)
{
    Bytes b(R::kSize);
    r.encode(wire::mut_bytes(b.data(), b.size()));
    return b;
}

// The buffer is 0-based with -1 for none, so record_state(true, 2) reads as "rec 3" on the
// console.
Bytes record_state(bool recording, int16_t buffer)
{
    wire::videobuf_record_state s;
    s.recording = recording ? 1 : 0;
    s.buffer = buffer;
    return bytes_of(s);
}

// Index is 0-based. The states used in these tests are 0 free, 1 used, 2 record, 3 play and 4
// pause.
Bytes file_info(uint32_t index, uint32_t state, uint32_t recorded, uint32_t capacity)
{
    wire::videobuf_fileinfo f;
    f.index = index;
    f.state = state;
    f.recorded_frames = recorded;
    f.capacity_frames = capacity;
    return bytes_of(f);
}

// Buffer, frame and marks are 0-based. All bits set means there is no such position.
Bytes play_info(int32_t buffer, uint32_t frame, uint32_t mark_in, uint32_t mark_out)
{
    wire::rpmsg_play_info i;
    i.buffer = buffer;
    i.frame = frame;
    i.mark_in = mark_in;
    i.mark_out = mark_out;
    return bytes_of(i);
}

class RecorderCommandsTest : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        // The base SetUp() zeroes g_system_state, and a zero here would name the first buffer.
        // Setting -1 afterwards makes each test begin with nothing recording or playing.
        g_system_state.record_params.buffer = -1;
        g_system_state.play_params.buffer = -1;
        g_system_state.play_params.frame = -1;
        start_vidbuf();
    }

    // Queued answers are used up one per request in the order given, which lets one command see
    // different answers. answer() sets a rule that stays until it is replaced or cleared.
    void queue(uint16_t id, const Bytes& payload, int32_t status = 0)
    {
        linkpeer::Rule r;
        r.set_payload = true;
        r.payload = payload;
        if (status) {
            r.set_status = true;
            r.status = status;
        }
        peer_->queue_answer(id, r);
    }

    // The one request of this name sent since the mark.
    Bytes sent_payload(const std::string& name)
    {
        Bytes out;
        int found = 0;
        for (const auto& r : sent())
            if (r.name == name) {
                out = payload_of(r);
                ++found;
            }
        // An ASSERT is not possible in a function that returns a value. After a wrong count the
        // test goes on with the last match, or with an empty payload if there was none.
        EXPECT_EQ(found, 1) << name;
        return out;
    }
};

// With the video buffer stopped, requests would "succeed" unsent: the
// commands say so instead of answering OK for nothing.
TEST_F(RecorderCommandsTest, StoppedVideoBufferAnswersNoDevice)
{
    stop_vidbuf();
    for (const char* line : {"rec 1", "rec_stop", "play 1", "play 1 20", "pause", "stop", "stop 1", "seek 0 5",
                             "pos", "pos 0", "mark_in", "mark_out 3", "mark_pos", "free", "free 1", "status",
                             "status 2"}) {
        SCOPED_TRACE(line);
        int rc = 0;
        EXPECT_EQ(run(line, &rc), "\nFAIL\n");
    }
    // The queries print their name before the error, while the action commands above answer a
    // plain FAIL.
    EXPECT_EQ(run("rec"), "\nrec ERROR: no device\nFAIL\n");
    EXPECT_EQ(run("play ?"), "\nplay ERROR: no device\nFAIL\n");
    // One check after the loop covers all the lines above, since no mark() was set in between.
    EXPECT_TRUE(sent().empty());
    // The settings still replay on a stopped camera.
    EXPECT_EQ(run("rec_mode 1"), "\nOK\n");
    EXPECT_EQ(run("play_mode 1"), "\nOK\n");
    EXPECT_EQ(run("stop_mode 0"), "\nOK\n");
    EXPECT_EQ(g_system_settings.rec_mode, 1);
    EXPECT_EQ(g_system_settings.play_mode, 1);
}

TEST_F(RecorderCommandsTest, RecordIntoTheFirstEmptyBuffer)
{
    // Profile and gains are taken from chain 0 and travel with the recording. The values differ so
    // that a swapped field shows up in the bytes.
    g_chain_settings[0].color_profile = 6;
    g_chain_settings[0].wb_gain_red = 0x111;
    g_chain_settings[0].wb_gain_green = 0x100;
    g_chain_settings[0].wb_gain_blue = 0x1ff;
    answer(wire::RPMSG_RECORD_INFO, record_state(true, 2));
    EXPECT_EQ(run("rec 0"), "\nOK\n");
    // The start is followed by a question about the record state, so both requests appear, in this
    // order.
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"RPMSG_RECORD_START", "RPMSG_RECORD_INFO"}));
    // Bytes 4 to 7 stay all ones because no buffer was named. The last eight bytes are four words,
    // low byte first: profile 6, red 0x111, green 0x100 and blue 0x1ff.
    EXPECT_EQ(sent_payload("RPMSG_RECORD_START"),
              (Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 6, 0, 0x11, 0x01, 0x00, 0x01, 0xff, 0x01}));
    EXPECT_EQ(run("rec"), "\nrec 3\nOK\n");
    answer(wire::RPMSG_RECORD_INFO, record_state(false, -1));
    EXPECT_EQ(run("rec ?"), "\nrec 0\nOK\n");
    // The fixture sets four record buffers, so 5 is out of range.
    EXPECT_EQ(run("rec 5"), "\nFAIL\n");
}

TEST_F(RecorderCommandsTest, RecordModeWaitsForTheRecordingToEnd)
{
    // Buffer 0 is a running recording, and the mode must not change under it. The refused line
    // leaves rec_mode at 0 until Linux reports that recording has ended.
    answer(wire::RPMSG_RECORD_INFO, record_state(true, 0));
    int rc = 0;
    EXPECT_EQ(run("rec_mode 1", &rc), "\nFAIL\n");
    EXPECT_EQ(g_system_settings.rec_mode, 0);
    answer(wire::RPMSG_RECORD_INFO, record_state(false, -1));
    EXPECT_EQ(run("rec_mode 1"), "\nOK\n");
    EXPECT_EQ(run("rec_mode 2"), "\nFAIL\n");
    EXPECT_EQ(run("rec_mode ?"), "\nrec_mode 1\nOK\n");
    mark();
    EXPECT_EQ(run("rec 1"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_RECORD_START")[0], 1);  // record once
    EXPECT_EQ(run("rec_stop"), "\nOK\n");
    // Stopping also forgets the buffer, so the state is back to -1.
    EXPECT_EQ(g_system_state.record_params.buffer, -1);
}

TEST_F(RecorderCommandsTest, PlayFlagsAndTheQuery)
{
    // Buffer 2 backwards at 5x: playing, reverse, speed 50, buffer 1.
    EXPECT_EQ(run("play 2 -50"), "\nOK\n");
    // The low two bits hold 2 for playing, bit 5 means backwards and the speed starts at bit 6
    // without its sign: 2 + 32 + 3200 = 3234. The last word of the request is the start frame, all
    // ones when none was given.
    const uint32_t flags = 2u | (1u << 5) | (50u << 6);
    EXPECT_EQ(sent_payload("RPMSG_PLAY"), le32({flags, 1, 0xFFFFFFFFu}));
    // The buffer number comes back 1-based. The speed is shown while Linux says playing (3), and
    // reads 0 when it says paused (4).
    answer(wire::RPMSG_FILE_INFO, file_info(1, 3, 100, 300));
    EXPECT_EQ(run("play"), "\nplay 2 -50\nOK\n");
    answer(wire::RPMSG_FILE_INFO, file_info(1, 4, 100, 300));
    EXPECT_EQ(run("play"), "\nplay 2 0\nOK\n");

    mark();
    EXPECT_EQ(run("play 1 20 7"), "\nOK\n");
    // Frame 7 goes out as 6.
    EXPECT_EQ(sent_payload("RPMSG_PLAY"), le32({2u | (20u << 6), 0, 6}));
    // The start frame belongs to the one request. If it stayed in the stored block, a later resend
    // of that block would jump back to it.
    EXPECT_EQ(g_system_state.play_params.frame, -1);

    // Buffers run from 1 to 4 and speeds from -1000 to 1000, and a negative frame is refused. All
    // of this is decided before anything is sent.
    for (const char* bad : {"play 0", "play 5", "play 1 1001", "play 1 -1001", "play 1 10 -1"}) {
        SCOPED_TRACE(bad);
        mark();
        EXPECT_EQ(run(bad), "\nFAIL\n");
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(RecorderCommandsTest, PlayAppliesTheClipsColoursOnlyWhenItPlays)
{
    wire::rec_user_data ud;
    ud.color_profile = 4;
    ud.wb_r = 300;
    ud.wb_g = 256;
    ud.wb_b = 400;
    // The packed 64-bit value goes out as two 32-bit halves, low half first, which together give
    // its eight bytes in little-endian order.
    const Bytes answer_bytes = le32({static_cast<uint32_t>(ud.to_u64()), static_cast<uint32_t>(ud.to_u64() >> 32)});
    // A pause is answered without user data: nothing to apply.
    answer(wire::RPMSG_PLAY, Bytes(8, 0));
    // Profile 2 differs from the clip's 4, so an unwanted update would be visible.
    g_chain_settings[1].color_profile = 2;
    EXPECT_EQ(run("play 3 0"), "\nOK\n");
    // Speed 0 turns into flags 3, a pause, with buffer 3 sent as 2.
    EXPECT_EQ(sent_payload("RPMSG_PLAY"), le32({3u, 2, 0xFFFFFFFFu}));
    EXPECT_EQ(g_chain_settings[1].color_profile, 2);
    EXPECT_EQ(g_system_state.rec_wb_red, 0);

    answer(wire::RPMSG_PLAY, answer_bytes);
    EXPECT_EQ(run("play 1"), "\nOK\n");
    // The clip's profile goes to chain 1, the playback side, and leaves the record settings in
    // chain 0 alone.
    EXPECT_EQ(g_chain_settings[1].color_profile, 4);
    EXPECT_EQ(g_system_state.rec_wb_red, 300);
    EXPECT_EQ(g_system_state.rec_wb_blue, 400);
    const auto calls = cmdspy::calls();
    ASSERT_FALSE(calls.empty());
    // rfind() with position 0 matches at the start of the text only, so the arguments of the call
    // stay open. The new output setting has to be the last call made.
    EXPECT_EQ(calls.back().rfind("vout_set_vpid(", 0), 0u);
}

TEST_F(RecorderCommandsTest, PauseAndPlayMode)
{
    EXPECT_EQ(run("play 1 30"), "\nOK\n");
    mark();
    EXPECT_EQ(run("pause"), "\nOK\n");
    EXPECT_EQ(sent_names(), std::vector<std::string>{"RPMSG_PLAY_PAUSE"});
    // Pausing replaces the flags as a whole: the speed of 30 is gone and just the state 3 remains.
    EXPECT_EQ(g_system_state.play_params.flags, 3u);
    mark();
    EXPECT_EQ(run("play_mode 1"), "\nOK\n");
    // A new mode takes effect at once by sending the stored block again, now with bit 4 set: 3 +
    // 16 = 19 for buffer 0.
    EXPECT_EQ(sent_payload("RPMSG_PLAY"), le32({3u | (1u << 4), 0, 0xFFFFFFFFu}));
    EXPECT_EQ(run("play_mode ?"), "\nplay_mode 1\nOK\n");
    answer_status(wire::RPMSG_PLAY, 5);
    // Linux refuses the resend, so the setting must keep its old value of 1.
    EXPECT_EQ(run("play_mode 0"), "\nFAIL\n");
    EXPECT_EQ(g_system_settings.play_mode, 1);
}

// The stored play block keeps 0-based buffers: a buffer named to stop goes
// to Linux in a copy.
TEST_F(RecorderCommandsTest, StopWithABufferKeepsTheStoredBlockZeroBased)
{
    EXPECT_EQ(run("play 2 20"), "\nOK\n");
    mark();
    EXPECT_EQ(run("stop 2"), "\nOK\n");
    // The request still carries the clip's speed: 1 + 20 x 64 = 1281. The buffer goes out as 2,
    // exactly as typed.
    EXPECT_EQ(sent_payload("RPMSG_PLAY_STOP"), le32({1u | (20u << 6), 2, 0xFFFFFFFFu}));
    EXPECT_EQ(g_system_state.play_params.buffer, -1);
    EXPECT_EQ(run("play"), "\nplay 0 0\nOK\n");

    mark();
    EXPECT_EQ(run("stop"), "\nOK\n");
    // Without a number the buffer is -1, and the speed is gone since the stop before cleared the
    // stored block. A typed 0 is passed on as 0, so Linux can tell the two apart.
    EXPECT_EQ(sent_payload("RPMSG_PLAY_STOP"), le32({1u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    mark();
    EXPECT_EQ(run("stop 0"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_PLAY_STOP"), le32({1u, 0, 0xFFFFFFFFu}));

    // Stop mode 2 makes the low bits 0 instead of 1. The value 3 below is written past the
    // command, which would not accept it, and stop then fails.
    g_system_settings.stop_mode = 2;
    mark();
    EXPECT_EQ(run("stop"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_PLAY_STOP"), le32({0u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    g_system_settings.stop_mode = 3;
    EXPECT_EQ(run("stop"), "\nFAIL\n");
}

TEST_F(RecorderCommandsTest, StopModeSwitchesTheOutput)
{
    EXPECT_EQ(run("stop_mode 2"), "\nOK\n");
    // The test pattern has to be the first call to the output. The play request that follows
    // carries flags 0 for mode 2, and 1 for mode 0 further down.
    EXPECT_EQ(cmdspy::calls()[0], "vout_set_test_pattern(1)");
    EXPECT_EQ(sent_payload("RPMSG_PLAY"), le32({0u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    cmdspy::reset();
    mark();
    EXPECT_EQ(run("stop_mode 0"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_PLAY"), le32({1u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(run("stop_mode ?"), "\nstop_mode 0\nOK\n");
    // An output that refuses the pattern fails the command, and the stored mode stays at 0. Mode 3
    // is refused as out of range.
    cmdspy::answer("vout_set_test_pattern", -5);
    EXPECT_EQ(run("stop_mode 1"), "\nFAIL\n");
    EXPECT_EQ(run("stop_mode 3"), "\nFAIL\n");
    EXPECT_EQ(g_system_settings.stop_mode, 0);
    // While playing the output stays as it is; only the mode is kept.
    cmdspy::reset();
    EXPECT_EQ(run("play 1"), "\nOK\n");
    mark();
    EXPECT_EQ(run("stop_mode 1"), "\nOK\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(g_system_settings.stop_mode, 1);
}

TEST_F(RecorderCommandsTest, SeekWords)
{
    // The low two bits of the word are 1 for an absolute frame, 0 for a step forwards and 2 for a
    // step back, with the distance above them. A step of -5 gives 5 x 4 + 2 = 22, and frame 10
    // gives 9 x 4 + 1 = 37. A third argument of 1 prints the position Linux answered plus one, so
    // 95 reads as 96.
    struct {
        const char* line;
        uint32_t word;       // sent
        uint32_t position;   // Linux's answer
        const char* reply;
    } cases[] = {
        {"seek 0 -5 1", (5u << 2) | 2u, 95, "\npos 96\nOK\n"},
        {"seek 0 12", 12u << 2, 40, "\nOK\n"},
        {"seek 1 10 1", (9u << 2) | 1u, 9, "\npos 10\nOK\n"},
        {"seek 1 1 0", 1u, 0, "\nOK\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mark();
        answer(wire::RPMSG_PLAY_SEEK, le32({c.position}));
        EXPECT_EQ(run(c.line), c.reply);
        EXPECT_EQ(sent_payload("RPMSG_PLAY_SEEK"), le32({c.word}));
    }
    mark();
    // When Linux refuses, the printed position is the frame that was asked for, since there is no
    // answer to take it from.
    answer_status(wire::RPMSG_PLAY_SEEK, 22);
    EXPECT_EQ(run("seek 1 30 1"), "\npos 30\nFAIL\n");
    // An absolute frame begins at 1, and the first argument may be 0 or 1 only.
    for (const char* bad : {"seek 1 0", "seek 1 -3", "seek 2 5", "seek -1 5"}) {
        SCOPED_TRACE(bad);
        mark();
        EXPECT_EQ(run(bad), "\nFAIL\n");
        EXPECT_TRUE(sent().empty());
    }
}

// Frames are 1-based on the console everywhere: positions read back as
// they are given to play and seek.
TEST_F(RecorderCommandsTest, PositionsAndMarksAreOneBased)
{
    answer(wire::RPMSG_PLAY_INFO, play_info(0, 41, 9, 99));
    EXPECT_EQ(run("pos"), "\npos 42\nOK\n");
    // Bytes 4 to 7 are the buffer, all ones when none is named.
    EXPECT_EQ(sent_payload("RPMSG_PLAY_INFO"), (Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(run("mark_pos"), "\nmark_pos 10 100\nOK\n");
    // All ones plus one wraps to 0, which is how a missing position reads on the console.
    answer(wire::RPMSG_PLAY_INFO, play_info(-1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(run("pos"), "\npos 0\nOK\n");
    EXPECT_EQ(run("mark_pos"), "\nmark_pos 0 0\nOK\n");

    // The standing rule goes first, so that from here the queue alone decides the answers.
    peer_->clear_rule(wire::RPMSG_PLAY_INFO);
    for (uint32_t b = 0; b < 4; ++b)
        queue(wire::RPMSG_PLAY_INFO, play_info(static_cast<int32_t>(b), 10 * b, b, 100 + b));
    mark();
    // Buffer 0 asks for all four in turn. The frames 0, 10, 20 and 30 print as 1, 11, 21 and 31.
    EXPECT_EQ(run("pos 0"), "\npos 1 11 21 31\nOK\n");
    ASSERT_EQ(sent().size(), 4u);
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(payload_of(sent()[b])[4], b + 1);  // asked 1-based
    for (uint32_t b = 0; b < 4; ++b)
        queue(wire::RPMSG_PLAY_INFO, play_info(static_cast<int32_t>(b), 0, b, 100 + b));
    EXPECT_EQ(run("mark_pos 0"), "\nmark_pos 1 101 2 102 3 103 4 104\nOK\n");
    queue(wire::RPMSG_PLAY_INFO, play_info(0, 5, 0, 0));
    queue(wire::RPMSG_PLAY_INFO, {}, 5);
    // The first buffer's position is already printed when the second request fails, so it stays on
    // the console before FAIL.
    EXPECT_EQ(run("pos 0"), "\npos 6\nFAIL\n");
    answer(wire::RPMSG_PLAY_INFO, play_info(2, 7, 0, 0));
    mark();
    EXPECT_EQ(run("pos 3"), "\npos 8\nOK\n");
    EXPECT_EQ(payload_of(sent()[0])[4], 3);
}

TEST_F(RecorderCommandsTest, MarksTakeOneBasedPositions)
{
    // The words are buffer, 0 for in or 1 for out, and frame. A single number is the position, and
    // with two the buffer comes first. The buffer is sent as typed and the frame one lower, so "2
    // 300" gives 2 and 299. All ones stand for a value that was not given.
    struct {
        const char* line;
        Bytes sent;   // empty: refused
    } cases[] = {
        {"mark_in", le32({0xFFFFFFFFu, 0, 0xFFFFFFFFu})},
        {"mark_out", le32({0xFFFFFFFFu, 1, 0xFFFFFFFFu})},
        {"mark_in 25", le32({0xFFFFFFFFu, 0, 24})},
        {"mark_out 2 300", le32({2, 1, 299})},
        {"mark_in 1", le32({0xFFFFFFFFu, 0, 0})},
        {"mark_in 0", {}},
        {"mark_out 2 -4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mark();
        EXPECT_EQ(run(c.line), c.sent.empty() ? "\nFAIL\n" : "\nOK\n");
        if (c.sent.empty())
            EXPECT_TRUE(sent().empty());
        else
            EXPECT_EQ(sent_payload("RPMSG_PLAY_MARK"), c.sent);
    }
}

TEST_F(RecorderCommandsTest, CountReconfiguresOnlyOnChange)
{
    // 30000 frames are shared out evenly: 15000 each for two buffers and 7500 each for four. The
    // record buffer is preset to 1 so that its reset to -1 can be seen.
    g_critical_settings.record_buffers = 3;
    g_system_state.record_frames_total = 30000;
    g_system_state.record_params.buffer = 1;
    EXPECT_EQ(run("count 3"), "\nOK\n");
    // The same count again must not touch the video chain.
    EXPECT_TRUE(cmdspy::calls().empty());
    EXPECT_EQ(run("count 2"), "\nOK\n");
    EXPECT_EQ(g_critical_settings.record_buffers, 2);
    EXPECT_EQ(g_critical_settings.frames_per_buffer, 15000u);
    EXPECT_EQ(g_system_state.record_params.buffer, -1);
    const auto calls = cmdspy::calls();
    // The single call guards calls[0] below and shows that one change reconfigures the chain once.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("chain_set_vmode_fps(", 0), 0u);
    EXPECT_EQ(run("count 0"), "\nFAIL\n");
    EXPECT_EQ(run("count 5"), "\nFAIL\n");
    EXPECT_EQ(run("count"), "\ncount 2\nOK\n");
    // A setting: it runs with the video buffer stopped too.
    stop_vidbuf();
    EXPECT_EQ(run("count 4"), "\nOK\n");
    EXPECT_EQ(g_critical_settings.frames_per_buffer, 7500u);
}

TEST_F(RecorderCommandsTest, StatusLines)
{
    answer(wire::RPMSG_FILE_INFO, file_info(0, 2, 100, 300));
    EXPECT_EQ(run("status 1"), "\nB1: 100 / 300 record\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_FILE_INFO"), le32({0}));
    const char* names[] = {"free", "used", "record", "play", "pause"};
    peer_->clear_rule(wire::RPMSG_FILE_INFO);
    // Each buffer's state equals its index, so the expected words can be taken from names[] in
    // order.
    for (uint32_t b = 0; b < 4; ++b)
        queue(wire::RPMSG_FILE_INFO, file_info(b, b, b * 10, 300));
    // Buffer 4 is the one reported as playing, so its line ends with the stored speed of -25.
    EXPECT_EQ(run("play 4 -25"), "\nOK\n");
    EXPECT_EQ(run("status"), std::string("\nB1: 0 / 300 ") + names[0] + "\nB2: 10 / 300 " + names[1] +
                                 "\nB3: 20 / 300 " + names[2] + "\nB4: 30 / 300 " + names[3] + " -25\nOK\n");
    answer(wire::RPMSG_FILE_INFO, file_info(0, 4, 5, 300));
    EXPECT_EQ(run("status 1"), "\nB1: 5 / 300 pause\nOK\n");
    // A state outside the known five prints "unknown" instead of reading past the table of names.
    answer(wire::RPMSG_FILE_INFO, file_info(0, 9, 5, 300));
    EXPECT_EQ(run("status 1"), "\nB1: 5 / 300 unknown\nOK\n");
    EXPECT_EQ(run("status 5"), "\nFAIL\n");
    // The queued answers come before the standing rule set above. The second one fails, so the
    // first buffer's line stays on the console ahead of FAIL.
    queue(wire::RPMSG_FILE_INFO, file_info(0, 1, 1, 300));
    queue(wire::RPMSG_FILE_INFO, {}, 5);
    EXPECT_EQ(run("status 0"), "\nB1: 1 / 300 used\nFAIL\n");
}

TEST_F(RecorderCommandsTest, FreeBuffers)
{
    // Playing is buffer 1 and recording buffer 2 when counted from 0. Freeing console buffer 2
    // therefore clears the play state alone, and the later free of all four clears the record
    // state too.
    EXPECT_EQ(run("play 2 10"), "\nOK\n");
    g_system_state.record_params.buffer = 2;
    mark();
    EXPECT_EQ(run("free 2"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_FILE_FREE"), le32({1}));
    EXPECT_EQ(g_system_state.play_params.buffer, -1);
    EXPECT_EQ(g_system_state.record_params.buffer, 2);
    mark();
    EXPECT_EQ(run("free"), "\nOK\n");
    ASSERT_EQ(sent().size(), 4u);
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(payload_of(sent()[b]), le32({b}));
    EXPECT_EQ(g_system_state.record_params.buffer, -1);
    EXPECT_EQ(run("free 5"), "\nFAIL\n");
}

TEST_F(RecorderCommandsTest, SelftestPagesThroughTheWholeText)
{
    // State 3 says more text follows and state 4 marks the last part. The fill stops at len, which
    // must not exceed the 400 bytes of data.
    auto part = [](uint8_t state, uint16_t len, char fill) {
        wire::rpmsg_test_xfer x;
        x.state = state;
        x.len = len;
        memset(x.data, fill, len);
        return bytes_of(x);
    };
    queue(wire::RPMSG_SELFTEST, part(3, 400, 'a'));
    queue(wire::RPMSG_SELFTEST, part(3, 400, 'b'));
    queue(wire::RPMSG_SELFTEST, part(4, 100, 'c'));
    EXPECT_EQ(run("selftest d"),
              "\n" + std::string(400, 'a') + std::string(400, 'b') + std::string(100, 'c') + "OK\n");
    std::vector<std::pair<uint16_t, uint16_t>> asked;  // offset, length
    size_t pings = 0;
    for (const auto& r : sent()) {
        if (r.name == "RPMSG_PING")
            ++pings;
        if (r.name != "RPMSG_SELFTEST")
            continue;
        // The request holds the length in bytes 0 and 1, the offset in bytes 2 and 3, and in byte
        // 4 a 1 for dump, where a start sends 0.
        const Bytes p = payload_of(r);
        asked.push_back({static_cast<uint16_t>(p[2] | (p[3] << 8)), static_cast<uint16_t>(p[0] | (p[1] << 8))});
        EXPECT_EQ(p[4], 1);
    }
    // The offset moves on by what was received, and 400 bytes are asked for even where just 100
    // are left.
    EXPECT_EQ(asked, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 400}, {400, 400}, {800, 400}}));
    // Every page brings one ping, so a long text does not keep the watchdog waiting.
    EXPECT_EQ(pings, 3u);
}

TEST_F(RecorderCommandsTest, SelftestAnswersAndLengthsFromLinuxAreBounded)
{
    wire::rpmsg_test_xfer x;
    // State 2 means the test is still running. It gives the same message for a start and for a
    // dump.
    x.state = 2;
    answer(wire::RPMSG_SELFTEST, bytes_of(x));
    EXPECT_EQ(run("selftest start"), "\nselftest in progress...\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_SELFTEST")[4], 0);
    EXPECT_EQ(run("selftest dump"), "\nselftest in progress...\nOK\n");
    mark();
    EXPECT_EQ(run("selftest d xml"), "\nselftest in progress...\nOK\n");
    const Bytes p = sent_payload("RPMSG_SELFTEST");
    // The format name follows the command byte and ends with a zero.
    EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 9), (Bytes{'x', 'm', 'l', 0}));
    // A length beyond the record prints the record's 400 bytes only.
    x.state = 4;
    x.len = 65535;
    memset(x.data, 'z', sizeof x.data);
    answer(wire::RPMSG_SELFTEST, bytes_of(x));
    EXPECT_EQ(run("selftest d"), "\n" + std::string(400, 'z') + "OK\n");
    EXPECT_EQ(run("selftest go"), "\nFAIL\n");
}

TEST_F(RecorderCommandsTest, SsdTest)
{
    wire::rpmsg_test_xfer x;
    x.state = 4;
    x.len = 5;
    memcpy(x.data, "ready", 5);
    answer(wire::RPMSG_SSD_SELFTEST, bytes_of(x));
    // The text has no line end of its own and none is added, so OK follows directly.
    EXPECT_EQ(run("ssdtest d"), "\nreadyOK\n");
    answer_status(wire::RPMSG_SSD_SELFTEST, 16);
    // Linux refuses the start with status 16, and the console still answers OK.
    EXPECT_EQ(run("ssdtest s"), "\nOK\n");
    mark();
    // An unknown word is answered with OK as well, but nothing is sent.
    EXPECT_EQ(run("ssdtest whatever"), "\nOK\n");
    EXPECT_TRUE(sent().empty());
}

TEST_F(RecorderCommandsTest, HealthFlagTexts)
{
    wire::ssd_health h;
    // The values are flags, current, lowest and highest temperature, and the last figure printed
    // as L. The output puts the lowest first: 35, 20, 50 reads as 20/35/50. Temperatures are
    // signed.
    h.disks[0] = {0x00, 35, 20, 50, 98};
    h.disks[1] = {0x08 | 0x10 | 0x20 | 0x40 | 0x80, -5, -10, 70, 3};
    answer(wire::RPMSG_SSD_HEALTH, bytes_of(h));
    // The five flag bits add up to 248 but give four words: with 0x08 set the state reads FAILING,
    // and the PREFAIL that 0x10 gives by itself below is not shown.
    EXPECT_EQ(run("health"), "\nSSD0: H 0(OK), T 20/35/50, L 98\n"
                             "SSD1: H 248(FAILING,WARN_PREFAIL,WARN_ERR_LOG,WARN_TEST_LOG), T -10/-5/70, L 3\nOK\n");
    h.disks[0] = {0x10, 1, 2, 3, 4};
    h.disks[1] = {0x40, 1, 2, 3, 4};
    answer(wire::RPMSG_SSD_HEALTH, bytes_of(h));
    // 0x40 is a warning only, so the state stays OK with the warning behind it.
    EXPECT_EQ(run("health"), "\nSSD0: H 16(PREFAIL), T 2/1/3, L 4\nSSD1: H 64(OK,WARN_ERR_LOG), T 2/1/3, L 4\nOK\n");
    answer_status(wire::RPMSG_SSD_HEALTH, 5);
    EXPECT_EQ(run("health"), "\nFAIL\n");
}

TEST_F(RecorderCommandsTest, SystemErrorsReachConsoleTwoWhole)
{
    std::string text;
    // The loop overshoots, then the text is cut to 486 bytes and closed with a line end, which
    // makes exactly 487. The numbered lines make a lost or repeated piece visible.
    for (int i = 0; text.size() < 487; ++i)
        text += "E" + std::to_string(10000 + i) + " fan stalled\n";
    text.resize(486);
    text += "\n";
    answer(wire::RPCMSG_SYSERR, Bytes(text.begin(), text.end()));
    ASSERT_EQ(peer_->send_ws_request("syserr\r"), 0);
    // The reply arrives in pieces while the firmware is pumped, so the test waits for the final OK
    // before it compares.
    ASSERT_TRUE(pump_until([&] { return peer_->ws_text().find("OK\r\n") != std::string::npos; }));
    std::string expect;
    // This console is read raw, without run() turning CR LF into LF, so the expected text needs a
    // CR before every LF.
    for (char c : "\n" + text + "OK\n") {
        if (c == '\n')
            expect += '\r';
        expect += c;
    }
    EXPECT_EQ(peer_->ws_text(), expect);
    mark();
    EXPECT_EQ(run("syserr_clear"), "\nOK\n");
    EXPECT_EQ(sent_names(), std::vector<std::string>{"RPCMSG_SYSERR_CLEAR"});
}

TEST_F(RecorderCommandsTest, LogsAndWatchdog)
{
    // The CR is the command's own. It is still there after run() has reduced the console's CR LF
    // to LF.
    EXPECT_EQ(run("log_persistent"), "\n0\r\nOK\n");
    EXPECT_EQ(run("log_persistent 7"), "\nOK\n");
    // Any nonzero number is sent as 1, as with wdoff below.
    EXPECT_EQ(sent_payload("RPMSG_PERSISTENT_LOG"), Bytes{1});
    EXPECT_EQ(run("log_persistent"), "\n1\r\nOK\n");
    answer_status(wire::RPMSG_PERSISTENT_LOG, 5);
    EXPECT_EQ(run("log_persistent 0"), "\nFAIL\n");
    // The refused change must leave the kept value at 1.
    EXPECT_EQ(run("log_persistent"), "\n1\r\nOK\n");
    mark();
    EXPECT_EQ(run("wdoff 3"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_DISABLE_WATCHDOG"), Bytes{1});
    mark();
    EXPECT_EQ(run("wdoff 0"), "\nOK\n");
    EXPECT_EQ(sent_payload("RPMSG_DISABLE_WATCHDOG"), Bytes{0});
    mark();
    EXPECT_EQ(run("copy_log"), "\nOK\n");
    EXPECT_EQ(sent_names(), std::vector<std::string>{"RPMSG_COPY_LOG"});
}

TEST_F(RecorderCommandsTest, InventoryWriteBytes)
{
    EXPECT_EQ(run("invtry_write 0x1234 2 0 17 'SN-0042' 2028-02-29 3 'ORLA one VQE500'"), "\nOK\n");
    // Starting from zeros lets the comparison cover the unused bytes as well. The number takes
    // bytes 0 to 3, then come three bytes of revision, 20 of serial number, 11 of date, one for
    // the site and 64 for the name. Quotes group the words of a text and are not stored.
    Bytes want(104, 0);
    want[0] = 0x34;
    want[1] = 0x12;
    want[4] = 2;
    want[6] = 17;
    memcpy(&want[7], "SN-0042", 7);
    memcpy(&want[27], "2028-02-29", 10);
    want[38] = 3;
    memcpy(&want[39], "ORLA one VQE500", 15);
    EXPECT_EQ(sent_payload("RPCMSG_INVENTORY_WRITE"), want);

    // Texts are cut to their fields, leaving the terminating zero.
    mark();
    EXPECT_EQ(run("invtry_write 1 1 1 1 " + std::string(30, 's') + " 2400-02-29 0 " + std::string(70, 'n')),
              "\nOK\n");
    const Bytes b = sent_payload("RPCMSG_INVENTORY_WRITE");
    // 30 characters are cut to 19 in the 20-byte field, and 70 to 63 in the 64-byte field.
    EXPECT_EQ(std::string(b.begin() + 7, b.begin() + 27), std::string(19, 's') + '\0');
    EXPECT_EQ(std::string(b.begin() + 39, b.begin() + 103), std::string(63, 'n') + '\0');
}

TEST_F(RecorderCommandsTest, InventoryWriteRefusesBadFields)
{
    const std::string tail = " 'n'";
    // The heads break one field at a time. 2100 is no leap year because it divides by 100 but not
    // by 400. Years before 2025 or after 2999 are refused, the date needs its exact form, and the
    // byte fields end at 255.
    for (const char* head : {"1 1 1 1 s 2025-02-29 1", "1 1 1 1 s 2025-04-31 1", "1 1 1 1 s 2025-02-30 1",
                             "1 1 1 1 s 2024-06-01 1", "1 1 1 1 s 3000-01-01 1", "1 1 1 1 s 2100-02-29 1",
                             "1 1 1 1 s 2025-13-01 1", "1 1 1 1 s 2025-00-10 1", "1 1 1 1 s 2025-01-00 1",
                             "1 1 1 1 s 2025-1-01 1", "1 1 1 1 s 2025/01/01 1", "1 1 1 1 s 2025-01-011 1",
                             "1x 1 1 1 s 2025-01-01 1", "1 256 1 1 s 2025-01-01 1", "1 1 -1 1 s 2025-01-01 1",
                             "1 1 1 1 s 2025-01-01 1a", "1 1 1 1 s 2025-01-01 256"}) {
        SCOPED_TRACE(head);
        mark();
        EXPECT_EQ(run(std::string("invtry_write ") + head + tail), "\nFAIL\n");
        EXPECT_TRUE(sent().empty());
    }
    // The accepted side of the same limits: leap days in 2028 and 2400, and dates in the first and
    // last allowed year.
    for (const char* date : {"2028-02-29", "2400-02-29", "2025-12-31", "2999-01-31"}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(run(std::string("invtry_write 1 1 1 1 s ") + date + " 1" + tail), "\nOK\n");
    }
}

TEST_F(RecorderCommandsTest, InventoryReadFullWidthFields)
{
    Bytes r(104, 0);
    r[0] = r[1] = r[2] = r[3] = 0xff;  // -1 as an erased chip reads
    r[4] = 1;
    r[5] = 2;
    r[6] = 3;
    // The texts fill their fields with no terminating zero, so each print has to stop at the
    // field's width. The letters differ to show any spill into the next field, and the X in the
    // last byte must not appear after the name.
    memset(&r[7], 'S', 20);
    memset(&r[27], 'D', 11);
    r[38] = 200;
    memset(&r[39], 'N', 64);
    r[103] = 'X';
    answer(wire::RPCMSG_INVENTORY_READ, r);
    // The name is printed first although it is stored last. The product type prints unsigned, so
    // all ones read as 4294967295.
    EXPECT_EQ(run("invtry_read"), "\nProduct Name: " + std::string(64, 'N') +
                                      "\r\nProduct Type: 4294967295\r\nHW Revision: 1.2.3\r\nSerial Number: " +
                                      std::string(20, 'S') + "\r\nProduction Date: " + std::string(11, 'D') +
                                      "\r\nProduction Site: 200\r\nOK\n");
}

TEST_F(RecorderCommandsTest, InventoryEraseNeedsThePassword)
{
    // One word is a character short, one a character long and one unrelated, so a match on the
    // beginning alone is not enough.
    for (const char* line : {"invtry_erase Kd58Mv", "invtry_erase Kd58Mv22", "invtry_erase x"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), "\nFAIL\n");
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(run("invtry_erase Kd58Mv2"), "\nOK\n");
    EXPECT_EQ(sent_names(), std::vector<std::string>{"RPCMSG_INVENTORY_ERASE"});
}

} // namespace
