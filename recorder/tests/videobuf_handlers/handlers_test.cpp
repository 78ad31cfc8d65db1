// The video buffer request handlers through the real receive path, against a
// scripted firmware end and a double of the engine: what each request calls
// and what the firmware gets back.
#include "engine_double.h"
#include "link_test_support.h"

#include "smartd_workers.h"

#include "wire/catalogue.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>
#include <iostream>
#include <sys/socket.h>

using namespace link_testing;
using sim::LinkMessage;

namespace {

// Worker entry points in the order they were requested. They are only noted, not run, so no smartd
// worker is started by a test.
std::vector<void (*)()> g_started;
int g_start_error = 0;

// Takes the place of the detached thread starter. With g_start_error set it returns that error and
// notes nothing, as if the thread could not be created.
int recordStart(void (*entry)())
{
    if (g_start_error != 0)
        return g_start_error;
    g_started.push_back(entry);
    return 0;
}

// Encodes a record into exactly kSize bytes, so that requests can be sent and answers compared in
// wire form, field by field, without a comparison operator on the records.
template <typename Record>
std::vector<uint8_t> bytesOf(const Record& r)
{
    std::vector<uint8_t> out(Record::kSize);
    r.encode(wire::mut_bytes(out.data(), out.size()));
    return out;
}

std::vector<uint8_t> u32Payload(uint32_t v)
{
    std::vector<uint8_t> out(4);
    wire::put_u32(out.data(), v);
    return out;
}

// A frame of -1 means that no frame is asked for. Speed 10 is normal speed and 0 is standstill.
wire::videobuf_play_params play(uint32_t mode, uint32_t speed, int32_t buffer, int32_t frame = -1)
{
    wire::videobuf_play_params p;
    p.flags = wire::play_flags::make(mode, speed);
    p.buffer = buffer;
    p.frame = frame;
    return p;
}

// Joins a receive context and a scripted firmware end through a socket pair. The main loop runs
// only inside exchange(), so a test can change scripts, records and priv_ between requests.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lumivant_reset_process_state();
        engine_double::reset();
        g_started.clear();
        g_start_error = 0;
        set_detached_starter(recordStart);
        ASSERT_EQ(0, mainloop_init());
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one request arrives as one read.
        // Non-blocking ends keep a read on an empty socket from hanging the test.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        priv_ = makeContext(pair[0]);
        priv_->videobuf = engine_double::handle();
        firmware_.attach(pair[1]);
        // Needs both the main loop and the context: the loop must exist to take the descriptor,
        // and priv_ is what the callback receives.
        ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        // The poll entry holds priv_ as its callback argument, so it goes before the context is
        // freed.
        poll_del(priv_->link->msg_fd);
        // The handle is the address of a plain int. Clearing it keeps it out of the context's
        // release.
        priv_->videobuf = nullptr;
        freeContext(priv_);
        mainloop_destroy();
        // The starter and the error hook are process-wide and would otherwise reach into the next
        // test.
        set_detached_starter(nullptr);
        vqe_common::setErrorHook(nullptr);
    }

    // Sends one request, runs the loop until the firmware has no request outstanding and returns
    // the answer. Calls are cleared first, so engine_double::calls() afterwards holds just this
    // request's calls; scripts and records stay in force. Through flags the caller gets the loop's
    // exit flags. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    LinkMessage exchange(uint16_t id, const std::vector<uint8_t>& payload = {}, int* flags = nullptr)
    {
        engine_double::reset_calls_only();
        int tag = firmware_.request(id, payload);
        EXPECT_GT(tag, 0);
        int f = runUntil([&] { return firmware_.outstanding() == 0; });
        if (flags != nullptr)
            *flags = f;
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000)) << "no answer to id " << id;
        return answer;
    }

    // Declared before log_, which is constructed from it; members are built in this order and
    // destroyed in reverse.
    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
};

} // namespace

TEST_F(HandlerTest, EachRequestMakesOneEngineCallAndGetsItsAnswer)
{
    // A positive result is a success: it is the buffer the engine chose, so the answer's status
    // must still be 0.
    engine_double::script("videobuf_record_start", 1);
    wire::videobuf_record_params record;
    record.flags = 1;
    record.buffer = -1;
    record.user_data = 0x0102030405060708ull;
    wire::videobuf_mark_params mark;
    mark.buffer = 2;
    struct Case {
        uint16_t id;
        std::vector<uint8_t> payload;
        // Size of the whole answer. A bare status answer is 8 bytes; a record follows at offset 8,
        // so the record start answer is 8 + 16 = 24 and the seek answer 8 + 4 = 12.
        size_t size;
        std::vector<std::string> calls;
    } cases[] = {
        {wire::RPMSG_VBUF_START, {}, 8, {"videobuf_start"}},
        {wire::RPMSG_RECORD_START, bytesOf(record), 24, {"videobuf_record_start(-1)"}},
        {wire::RPMSG_RECORD_STOP, {}, 8, {"videobuf_record_stop"}},
        {wire::RPMSG_RECORD_INFO, {}, 20, {"videobuf_record_getstate"}},
        {wire::RPMSG_PLAY, bytesOf(play(2, 10, 2)), 16, {"videobuf_play_start(2)"}},
        {wire::RPMSG_PLAY_PAUSE, {}, 8, {"videobuf_play_pause"}},
        {wire::RPMSG_PLAY_SEEK, u32Payload(0x29), 12, {"videobuf_play_seek(41)"}},
        {wire::RPMSG_PLAY_MARK, bytesOf(mark), 8, {"videobuf_play_mark(2)"}},
        {wire::RPMSG_PLAY_STOP, bytesOf(play(1, 10, 3)), 8, {"videobuf_play_stop(3)"}},
        {wire::RPMSG_FILE_INFO, u32Payload(1), 44, {"videobuf_getfileinfo(1)"}},
        {wire::RPMSG_FILE_FREE, u32Payload(1), 8, {"videobuf_file_reset(1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        LinkMessage a = exchange(c.id, c.payload);
        EXPECT_EQ(c.size, a.bytes.size());
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(c.calls, engine_double::calls());
    }
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(HandlerTest, AnswersCarryTheEnginesRecords)
{
    engine_double::script("videobuf_record_start", 1);
    wire::videobuf_record_params record;
    record.flags = 1;
    record.buffer = -1;
    record.user_data = 0x0102030405060708ull;
    wire::videobuf_record_params chosen = record;
    // The answer repeats the request with the buffer filled in: -1 was sent, the engine returned
    // 1, so 1 comes back and the flags and user data are unchanged.
    chosen.buffer = 1;
    LinkMessage started = exchange(wire::RPMSG_RECORD_START, bytesOf(record));
    EXPECT_EQ(bytesOf(chosen), std::vector<uint8_t>(started.bytes.begin() + 8, started.bytes.end()));
    // A successful record start asks for smartd_stop and a record stop asks for smartd_start. The
    // comparison with a whole vector also shows that just one worker was requested.
    EXPECT_EQ((std::vector<void (*)()>{smartd_stop}), g_started);

    engine_double::record_state = wire::videobuf_record_state{1, 1, 480, 1000};
    LinkMessage a = exchange(wire::RPMSG_RECORD_INFO);
    EXPECT_EQ(bytesOf(engine_double::record_state), std::vector<uint8_t>(a.bytes.begin() + 8, a.bytes.end()));

    // 1ull << 33 does not fit in 32 bits, so a truncated field would come back as 0 and fail the
    // comparison.
    engine_double::file_info = wire::videobuf_fileinfo{1, 1, 480, 1000, 1ull << 33, 7, 3, 400};
    a = exchange(wire::RPMSG_FILE_INFO, u32Payload(1));
    EXPECT_EQ(bytesOf(engine_double::file_info), std::vector<uint8_t>(a.bytes.begin() + 8, a.bytes.end()));

    engine_double::user_data = 0xAABBCCDD00112233ull;
    a = exchange(wire::RPMSG_PLAY, bytesOf(play(2, 10, 2)));
    EXPECT_EQ(0xAABBCCDD00112233ull, wire::get_u64(a.bytes.data() + 8));

    // Three different values, so an answer built from the wrong member cannot pass: 51 has to come
    // back, not 10 or 1000.
    engine_double::seek_result = play_seek_result{10, 51, 1000};
    a = exchange(wire::RPMSG_PLAY_SEEK, u32Payload(0x29));
    EXPECT_EQ(51u, wire::get_u32(a.bytes.data() + 8));

    a = exchange(wire::RPMSG_RECORD_STOP);
    // The smartd_stop from the record start is still in the list, so only the last entry is looked
    // at.
    EXPECT_EQ(smartd_start, g_started.back());
}

TEST_F(HandlerTest, FailuresAreAnsweredWithTheirStatusAndZeroedRecords)
{
    // The records are filled with nonzero values, so the zeros expected below cannot be a record
    // of the double that happened to be empty.
    engine_double::record_state = wire::videobuf_record_state{1, 1, 480, 1000};
    engine_double::file_info.recorded_frames = 99;
    engine_double::user_data = 77;
    engine_double::seek_result.after = 5;
    struct Case {
        const char* what;
        uint16_t id;
        std::vector<uint8_t> payload;
        const char* function;
        int result;
        int error;  // errno the engine leaves behind
        // A result of -1 takes the status from errno: EIO gives 5 and EBUSY gives 16, while errno
        // 0 falls back to 22 (EINVAL). Another negative result is itself the error: -EINVAL gives
        // 22 although errno holds EPIPE, which is 32.
        int status;
    } cases[] = {
        {"refusal with errno", wire::RPMSG_RECORD_INFO, {}, "videobuf_record_getstate", -1, EIO, 5},
        {"refusal without errno", wire::RPMSG_FILE_INFO, u32Payload(0), "videobuf_getfileinfo", -1, 0, 22},
        {"engine error", wire::RPMSG_PLAY_SEEK, u32Payload(1), "videobuf_play_seek", -EINVAL, EPIPE, 22},
        {"play refused", wire::RPMSG_PLAY, bytesOf(play(2, 10, 2)), "videobuf_play_start", -1, EBUSY, 16},
        {"record start refused", wire::RPMSG_RECORD_START, bytesOf(wire::videobuf_record_params{}),
         "videobuf_record_start", -1, 0, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The action sets errno even when the value is 0, so a leftover from earlier work cannot
        // decide the status. The value is captured by copy and does not depend on the loop
        // variable.
        engine_double::script(c.function, c.result, [e = c.error] { errno = e; });
        LinkMessage a = exchange(c.id, c.payload);
        EXPECT_EQ(c.status, a.status);
        // Records of a failed call are zeros; a refused record start comes back as sent.
        std::vector<uint8_t> body(a.bytes.begin() + 8, a.bytes.end());
        if (c.id == wire::RPMSG_RECORD_START)
            EXPECT_EQ(c.payload, body);
        else
            EXPECT_EQ(std::vector<uint8_t>(body.size(), 0), body);
        engine_double::reset_calls_only();
        // Back to plain success, without the errno action, before the next case.
        engine_double::script(c.function, 0);
    }
    EXPECT_TRUE(g_started.empty()) << "no worker for a refused record start";
}

TEST_F(HandlerTest, NotStartedRecordStartIsAnsweredWithTheEnginesError)
{
    // The engine reports its error; what runs on the way (the log write, the
    // hook's publication) leaves another errno behind.
    engine_double::script("videobuf_record_start", -EINVAL, [] {
        reportError("videobuf_record_start() not called with a valid argument.\n");
        // Set last, so it is what errno holds when the engine returns. A handler that read errno
        // here would answer 32; the 22 shows that the returned -EINVAL was used.
        errno = EPIPE;
    });
    LinkMessage a = exchange(wire::RPMSG_RECORD_START, bytesOf(wire::videobuf_record_params{}));
    EXPECT_EQ(22, a.status);
    EXPECT_TRUE(g_started.empty());
}

TEST_F(HandlerTest, WithoutAnEngineRequestsFailWith22)
{
    priv_->videobuf = nullptr;
    // These two are kept apart from the table below because they must also log a message and leave
    // the engine uncalled.
    for (uint16_t id : {wire::RPMSG_VBUF_START, wire::RPMSG_VBUF_STOP}) {
        // Drops the lines read so far; otherwise the message from the first pass could satisfy the
        // check in the second.
        log_.fresh();
        LinkMessage a = exchange(id);
        EXPECT_EQ(22, a.status);
        EXPECT_TRUE(engine_double::calls().empty());
        EXPECT_TRUE(hasLine(log_.fresh(), "videobuf not initialized"));
    }
    struct Case {
        uint16_t id;
        std::vector<uint8_t> payload;
    } cases[] = {
        {wire::RPMSG_RECORD_START, bytesOf(wire::videobuf_record_params{})},
        {wire::RPMSG_RECORD_STOP, {}},
        {wire::RPMSG_RECORD_INFO, {}},
        {wire::RPMSG_PLAY, bytesOf(play(2, 10, 1))},
        {wire::RPMSG_PLAY_PAUSE, {}},
        {wire::RPMSG_PLAY_SEEK, u32Payload(0)},
        {wire::RPMSG_PLAY_INFO, bytesOf(wire::rpmsg_play_info{})},
        {wire::RPMSG_PLAY_MARK, bytesOf(wire::videobuf_mark_params{})},
        {wire::RPMSG_PLAY_STOP, bytesOf(play(1, 10, 1))},
        {wire::RPMSG_FILE_INFO, u32Payload(0)},
        {wire::RPMSG_FILE_FREE, u32Payload(0)},
    };
    // Only the status is compared here. The double also answers a null handle with -EINVAL, so 22
    // results whether the handler refuses by itself or passes the null on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(22, exchange(c.id, c.payload).status);
    }
    EXPECT_TRUE(g_started.empty());
}

TEST_F(HandlerTest, TermEndsTheProgramWithOrWithoutAnEngine)
{
    for (bool engine : {false, true}) {
        priv_->videobuf = engine ? engine_double::handle() : nullptr;
        int flags = 0;
        LinkMessage a = exchange(wire::RPMSG_VBUF_TERM, {}, &flags);
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(8u, a.bytes.size());
        // Masked, because the loop may report other flags along with this one.
        EXPECT_EQ(MAINLOOP_EXIT_TERMINATE, flags & MAINLOOP_EXIT_TERMINATE);
        // Ending the program makes no engine call in the handler, not even videobuf_destroy when a
        // handle is present.
        EXPECT_TRUE(engine_double::calls().empty());
        // The loop has been told to terminate, so the next pass gets a new one. The descriptor
        // must be added again, both for that pass and for poll_del in TearDown.
        mainloop_destroy();
        ASSERT_EQ(0, mainloop_init());
        ASSERT_EQ(0, poll_add(priv_->link->msg_fd, MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }
}

TEST_F(HandlerTest, ConfigReplacesTheEngineAndStopForgetsIt)
{
    wire::vbuf_config conf;
    conf.vformat = 9;
    conf.framesize = 1579776;
    conf.record_fps = 240;
    conf.playback_fps = 60;
    conf.record_bufs = 4;
    conf.record_frames = 30000;
    log_.fresh();
    LinkMessage a = exchange(wire::RPMSG_VBUF_CONFIG, bytesOf(conf));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(8u, a.bytes.size());
    // The handle from SetUp counts as an existing engine, so it is destroyed before the new one is
    // created.
    EXPECT_EQ((std::vector<std::string>{"videobuf_destroy", "videobuf_init"}), engine_double::calls());
    EXPECT_TRUE(hasLine(log_.fresh(), "Destroying buffer before config"));
    // The encoded forms are compared, so each encoded field has to reach videobuf_init unchanged.
    EXPECT_EQ(bytesOf(conf), bytesOf(engine_double::last_config));
    EXPECT_EQ(engine_double::handle(), priv_->videobuf);

    // A configuration the engine refuses leaves no engine.
    engine_double::script("videobuf_init", 1, [] { errno = ENOMEM; });
    // A nonzero script makes the double's videobuf_init return null, and the errno from the action
    // becomes the status: ENOMEM is 12.
    EXPECT_EQ(12, exchange(wire::RPMSG_VBUF_CONFIG, bytesOf(conf)).status);
    // The old engine was destroyed before the refusal, so keeping its handle would leave it
    // dangling. The record start that follows must see no engine and get 22.
    EXPECT_EQ(nullptr, priv_->videobuf);
    EXPECT_EQ(22, exchange(wire::RPMSG_RECORD_START, bytesOf(wire::videobuf_record_params{})).status);
    EXPECT_TRUE(g_started.empty());

    engine_double::script("videobuf_init", 0);
    EXPECT_EQ(0, exchange(wire::RPMSG_VBUF_CONFIG, bytesOf(conf)).status);
    // The refused configuration left a null handle, so this one goes straight to videobuf_init.
    EXPECT_EQ((std::vector<std::string>{"videobuf_init"}), engine_double::calls()) << "nothing to destroy";
    EXPECT_EQ(0, exchange(wire::RPMSG_VBUF_STOP).status);
    EXPECT_EQ((std::vector<std::string>{"videobuf_destroy"}), engine_double::calls());
    // Stop has to clear the handle as well as destroy the engine, or a later request would use a
    // destroyed one.
    EXPECT_EQ(nullptr, priv_->videobuf);
}

TEST_F(HandlerTest, WorkersThatCannotStartAreLoggedAndTheAnswerStands)
{
    // Makes recordStart refuse each worker. The engine's own result is unaffected, so the status
    // stays 0 and the record start answer keeps its full 24 bytes.
    g_start_error = EAGAIN;
    engine_double::script("videobuf_record_start", 0);
    log_.fresh();
    LinkMessage a = exchange(wire::RPMSG_RECORD_START, bytesOf(wire::videobuf_record_params{}));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(24u, a.bytes.size());
    EXPECT_TRUE(hasLine(log_.fresh(), "Failed to start smartd-stop worker thread"));
    a = exchange(wire::RPMSG_RECORD_STOP);
    EXPECT_EQ(0, a.status);
    EXPECT_TRUE(hasLine(log_.fresh(), "Failed to start smartd-start worker thread"));
}

// A play request becomes a pause only if its speed is 0, it carries no frame and it names the
// buffer now playing. With buffer 1 playing, play(2, 0, 1) asks for the state and pauses; with
// buffer 0 playing it asks for the state and then starts buffer 1. With a frame, with buffer -1 or
// at speed 10 the engine is started without asking for the state.
TEST_F(HandlerTest, SpeedZeroPausesOnlyThePlayingBufferWithoutAFrame)
{
    struct Case {
        const char* what;
        int32_t playing;  // buffer the engine plays, -1: none
        wire::videobuf_play_params request;
        std::vector<std::string> calls;
        // Also tells the two outcomes apart: a pause is answered with the bare 8 bytes, a start
        // with 8 more for the user data.
        size_t size;
    } cases[] = {
        {"pause the playing buffer", 1, play(2, 0, 1), {"videobuf_play_getstate", "videobuf_play_pause"}, 8},
        {"play 2 0 100: switch and show frame 100", 0, play(2, 0, 1, 100), {"videobuf_play_start(1)"}, 16},
        {"a frame on the playing buffer", 1, play(2, 0, 1, 100), {"videobuf_play_start(1)"}, 16},
        {"another buffer", 0, play(2, 0, 1), {"videobuf_play_getstate", "videobuf_play_start(1)"}, 16},
        {"nothing playing", -1, play(2, 0, 1), {"videobuf_play_getstate", "videobuf_play_start(1)"}, 16},
        {"the current buffer", 1, play(2, 0, -1), {"videobuf_play_start(-1)"}, 16},
        {"normal speed", 1, play(2, 10, 1), {"videobuf_play_start(1)"}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine's state is at normal speed in each case, so only the buffer number differs
        // between them.
        engine_double::play_state = play(2, 10, c.playing);
        LinkMessage a = exchange(wire::RPMSG_PLAY, bytesOf(c.request));
        EXPECT_EQ(c.size, a.bytes.size());
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(c.calls, engine_double::calls());
    }
}

// The requested buffer counts from 1, and 0 means the one now playing. A request for 2 therefore
// reads file info 1, skips the play state and answers with flags 0. A request for 0 asks for the
// play state first and reads the file info only if a buffer is playing.
TEST_F(HandlerTest, PlayInfoOfTheCurrentOrANamedBuffer)
{
    // The double gives this same record for whatever index is asked, so the index itself is
    // checked through the call log.
    engine_double::file_info.position = 70;
    engine_double::file_info.mark_in = 5;
    engine_double::file_info.mark_out = 900;
    struct Case {
        const char* what;
        int32_t request;
        wire::videobuf_play_params state;
        std::vector<std::string> calls;
        wire::rpmsg_play_info expected;
    } cases[] = {
        {"nothing plays", 0, play(1, 10, -1, -1), {"videobuf_play_getstate"},
         wire::rpmsg_play_info{play(1, 10, 0).flags, -1, 0xFFFFFFFFu, 0, 0, 0}},
        {"the playing buffer", 0, play(2, 10, 1, 12), {"videobuf_play_getstate", "videobuf_getfileinfo(1)"},
         wire::rpmsg_play_info{play(2, 10, 0).flags, 1, 70, 0, 5, 900}},
        {"buffer 2 by number", 2, play(2, 10, 0, 12), {"videobuf_getfileinfo(1)"},
         wire::rpmsg_play_info{0, 1, 70, 0, 5, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the playing buffer the state says frame 12, but the answer must carry 70: the
        // position comes from the file info, the flags from the play state.
        engine_double::play_state = c.state;
        wire::rpmsg_play_info request;
        request.buffer = c.request;
        LinkMessage a = exchange(wire::RPMSG_PLAY_INFO, bytesOf(request));
        EXPECT_EQ(32u, a.bytes.size());
        EXPECT_EQ(0, a.status);
        EXPECT_EQ(c.calls, engine_double::calls());
        EXPECT_EQ(bytesOf(c.expected), std::vector<uint8_t>(a.bytes.begin() + 8, a.bytes.end()));
    }
}

TEST_F(HandlerTest, PlayStopReturnsToLiveViewOrStopsANamedBuffer)
{
    log_.fresh();
    EXPECT_EQ(0, exchange(wire::RPMSG_PLAY_STOP, bytesOf(play(1, 10, 0))).status);
    // Buffer 0 is not stopped but played, which brings back the live view; buffer 3 goes to
    // videobuf_play_stop.
    EXPECT_EQ((std::vector<std::string>{"videobuf_play_start(0)"}), engine_double::calls());
    EXPECT_EQ(0, exchange(wire::RPMSG_PLAY_STOP, bytesOf(play(1, 10, 3))).status);
    EXPECT_EQ((std::vector<std::string>{"videobuf_play_stop(3)"}), engine_double::calls());
    // Read once after both requests and kept, since another fresh() would no longer return these
    // lines.
    std::vector<std::string> log = log_.fresh();
    EXPECT_TRUE(hasLine(log, "handle_play_stop(): bufidx = 0"));
    EXPECT_TRUE(hasLine(log, "handle_play_stop(): bufidx = 3"));
}
