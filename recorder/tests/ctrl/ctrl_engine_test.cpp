// The control server in front of the real videobuf engine on the simulated
// video buffer device and disk images: commands reach the engine of the
// moment, and clients that misbehave cost the recording nothing.
#include "ctrl_client.h"
#include "engine_fixture.h"

#include "ctrl.h"
#include "mainloop.h"

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace vb_testing;
using namespace ctrl_testing;
using Words = std::vector<uint32_t>;

namespace {

class CtrlEngineTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const ctrl_address any_port{htonl(INADDR_LOOPBACK), 0};
        server_ = ctrl_init(&engine_, &any_port);
        ASSERT_NE(nullptr, server_);
    }

    void TearDown() override
    {
        ctrl_destroy(server_);
        EngineTest::TearDown();
    }

    std::unique_ptr<Client> connectClient()
    {
        auto c = std::make_unique<Client>(ctrl_port(server_));
        EXPECT_TRUE(pumpUntil([this] { return logged("CONTROL: session started with 127.0.0.1:"); }));
        return c;
    }

    Reply exchange(Client& c, const std::vector<uint8_t>& request)
    {
        c.send(request);
        Reply r;
        EXPECT_TRUE(pumpUntil([&] {
            c.poll();
            return takeReply(c.in, &r) || c.closed;
        }));
        return r;
    }

    ctrl_server* server_ = nullptr;
};

TEST_F(CtrlEngineTest, CommandsFollowTheEngineThroughItsConfigurations)
{
    auto c = connectClient();
    // Before any configuration, and before the engine is started.
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_GET_FILES)).words);
    const wire::vbuf_config conf = smallConfig();
    engine_ = videobuf_init(VIDEOBUF_DEVICE, &conf);
    ASSERT_NE(nullptr, engine_);
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_GET_FILES)).words);
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_GET_FILEINFO, {0})).words);
    ASSERT_EQ(0, videobuf_start(engine_));
    EXPECT_EQ(Words{2}, exchange(*c, message(1, CTRL_GET_FILES)).words);

    // A stop frees the engine, a new configuration makes another.
    destroyEngine();
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_RECORD_STOP)).words);
    wire::vbuf_config three = smallConfig();
    three.record_bufs = 3;
    ASSERT_NE(nullptr, startEngine(three));
    EXPECT_EQ(Words{3}, exchange(*c, message(1, CTRL_GET_FILES)).words);
}

TEST_F(CtrlEngineTest, RecordsThroughTheSocketWhileOtherClientsHammerIt)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    auto c = connectClient();
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_RECORD_START, {1, 0})).words);
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_RECORD_START, {1, 0, 0})).words);

    // Further clients, each closed at once, and the session's client flooding
    // requests it never reads the replies of.
    std::vector<std::unique_ptr<Client>> others;
    const auto flood = message(2, CTRL_GET_FILEINFO, {1});
    auto hammer = [&] {
        for (int i = 0; i < 50; ++i)
            if (::send(c->fd(), flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
                break;
        if (others.size() < 20)
            others.push_back(std::make_unique<Client>(ctrl_port(server_)));
    };
    interrupt(3);
    for (int i = 0; i < 30; ++i) {
        interrupt(1);
        int passes = 0;
        pumpUntil([&] {
            hammer();
            return ++passes > 20;
        });
    }
    ASSERT_TRUE(drain());
    EXPECT_EQ(60u, framesWritten());
    EXPECT_FALSE(logged("underrun"));

    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 1, &info));
    EXPECT_EQ(60u, info.recorded_frames);
}

// `dkx_cli record_start` twice at once: the second start moves to the next
// empty buffer before the first got a frame. The first holds nothing: it
// is EMPTY, and the next start takes it again.
TEST_F(CtrlEngineTest, TwoStartsOnTheFirstEmptyBufferLeaveTheFirstOneEmpty)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    auto c = connectClient();
    const auto start = message(1, CTRL_RECORD_START, {0xFFFFFFFF, 0});
    EXPECT_EQ(Words{0}, exchange(*c, start).words);
    interrupt(1);
    EXPECT_EQ(Words{0}, exchange(*c, start).words);
    interrupt(1);
    ASSERT_TRUE(drain());
    // Index, state, frames: buffer 1 EMPTY, buffer 2 RECORDING.
    auto first_words = [&](uint32_t buffer) {
        Words w = exchange(*c, message(1, CTRL_GET_FILEINFO, {buffer})).words;
        w.resize(3);
        return w;
    };
    EXPECT_EQ((Words{0, 0, 0}), first_words(0));
    EXPECT_EQ((Words{1, 2, 0}), first_words(1));
    EXPECT_EQ(Words{0}, exchange(*c, start).words);
    EXPECT_EQ((Words{0, 2, 0}), first_words(0));
    EXPECT_EQ((Words{1, 0, 0}), first_words(1));
}

TEST_F(CtrlEngineTest, FileInfoGoesOutAsBigEndianWords)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    auto c = connectClient();
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_RECORD_START, {0xFFFFFFFF})).words);
    interrupt(1);
    interrupt(5);
    ASSERT_TRUE(drain());
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_RECORD_STOP)).words);
    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
    const Reply r = exchange(*c, message(0x77, CTRL_GET_FILEINFO, {0}));
    EXPECT_EQ(0x77u, r.tag);
    EXPECT_EQ((Words{0, 1, 10, 1000, static_cast<uint32_t>(info.ring_size >> 32), static_cast<uint32_t>(info.ring_size),
                     info.position, info.mark_in, info.mark_out}),
              r.words);
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_GET_FILEINFO, {2})).words);
}

TEST_F(CtrlEngineTest, PlaybackThroughTheSocketMarksTheBufferPlayed)
{
    ASSERT_NE(nullptr, startEngine(smallConfig()));
    auto c = connectClient();
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_RECORD_START, {0})).words);
    interrupt(1);
    interrupt(5);
    ASSERT_TRUE(drain());
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_RECORD_STOP)).words);

    // Mode 2 at real time, buffer 0, frame 3; the state as three words.
    const uint32_t play = wire::play_flags::make(wire::play_flags::MODE_PLAYING, 10);
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_PLAY_START, {play, 0, 3})).words);
    EXPECT_EQ((Words{play, 0, 3}), exchange(*c, message(1, CTRL_PLAY_GETSTATE)).words);
    EXPECT_EQ((Words{3, 5, 10}), exchange(*c, message(1, CTRL_PLAY_SEEK, {2u << 2})).words);
    // The mark word is the mark's type, at the current frame of the buffer
    // played: mark-out at 5, then mark-in at 2.
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_PLAY_MARK, {1})).words);
    EXPECT_EQ((Words{5, 2, 10}), exchange(*c, message(1, CTRL_PLAY_SEEK, {(3u << 2) | 2})).words);
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_PLAY_MARK, {0})).words);
    wire::videobuf_fileinfo info;
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 0, &info));
    EXPECT_EQ(2u, info.mark_in);
    EXPECT_EQ(5u, info.mark_out);
    ASSERT_EQ(0, videobuf_getfileinfo(engine_, 1, &info));
    EXPECT_EQ(0u, info.mark_in + info.mark_out) << "buffer 2 untouched";

    // An empty buffer cannot be switched to; live view stops playback.
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_PLAY_SWITCH, {1})).words);
    const uint32_t live = wire::play_flags::make(wire::play_flags::MODE_LIVE, 10);
    EXPECT_EQ(Words{0}, exchange(*c, message(1, CTRL_PLAY_START, {live, 0xFFFFFFFF, 0xFFFFFFFF})).words);
    EXPECT_EQ((Words{live, 0xFFFFFFFF, 0xFFFFFFFF}), exchange(*c, message(1, CTRL_PLAY_GETSTATE)).words);
    EXPECT_EQ(Words{static_cast<uint32_t>(-22)}, exchange(*c, message(1, CTRL_PLAY_SEEK, {4})).words);
}

} // namespace
