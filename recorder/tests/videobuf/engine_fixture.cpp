/*
 * Runs a video buffer engine against the simulated device and lets a test move it one step at a
 * time. After SetUp a test starts the engine, has interrupt() produce descriptors and call the
 * handler, and pumps the mainloop until the writes are complete. It then compares the ring bytes
 * on the images, the register writes, the log or the error events. The events come in through a
 * bus callback, so a mutex guards their list.
 */
#include "engine_fixture.h"

#include "file_engine.h"
#include "mainloop.h"
#include "utilities.h"

#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <fcntl.h>
#include <unistd.h>

namespace vb_testing {

namespace {

void record_write(uint32_t offset, uint32_t value, void* user)
{
    static_cast<std::vector<RegWrite>*>(user)->push_back({offset, value});
}

} // namespace

struct EventListener::Impl {
    vqe_common::CommHandler handler;
    std::mutex mutex;
    std::vector<uint32_t> video;
};

EventListener::EventListener() : impl_(new Impl)
{
    impl_->handler.errorEventCallback = [this](vqe_common::VqeErrorEventMsg& e) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Other applications' events, other kinds and those with a text are dropped.
        if (e.event() == vqe_common::ERROR_EVENT_VIDEO && e.appid() == vqe_common::APPID_VIDEO && e.errorstr().empty())
            impl_->video.push_back(e.errorid());
    };
    std::string channel = vqe_common::kErrorChannel;
    EXPECT_EQ(0, impl_->handler.startCommHandler(channel));
    // Waits for the socket to listen, so a test can trigger events as soon as the listener exists.
    EXPECT_TRUE(vqe_testing::waitForUnixListener(vqe_testing::ipcPath(vqe_common::rootedAddress(channel)), 5000));
}

EventListener::~EventListener()
{
    // The callback uses the mutex and the list, so the handler stops before they are destroyed.
    impl_->handler.stopCommHandler();
}

std::vector<uint32_t> EventListener::videoEvents(size_t expected)
{
    vqe_testing::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            return impl_->video.size() >= expected;
        },
        expected == 0 ? 200 : 10000);
    // Copied under the lock, since more events may still arrive; the result can be longer than
    // `expected`.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->video;
}

void EngineTest::SetUp()
{
    // Info level: the display's debug line holds the page's line breaks.
    setUpDiskRoot(64 * kMiB, 64 * kMiB, VIDEOBUF_DISK_FALLBACK, vqe_common::LOG_LEVEL_INFO,
                  [this] { root_->makeDirs("tmp/display"); });
    // A skip or fatal failure in the helper returns only from the helper, so it has to be checked
    // here.
    if (IsSkipped() || HasFatalFailure())
        return;
    sim::VideobufOptions options;
    options.reserved_size = reserved();
    options.free_running = false;
    device_ = std::make_unique<sim::VideobufDevice>(root_->file("dev/dkx_videobuf"), options);
    ASSERT_EQ(0, device_->start());
    // Set before any engine exists, so the writes made while it starts are recorded too.
    videobuf_set_register_hook(record_write, &writes_);
}

void EngineTest::TearDown()
{
    if (HasFailure())
        std::cerr << "recorder log:\n" << log_->raw();
    // The engine goes first, while its device still runs. The hook points into this fixture and
    // has to be removed before the fixture ends.
    destroyEngine();
    videobuf_set_register_hook(nullptr, nullptr);
    if (device_)
        device_->stop();
    tearDownDiskRoot();
}

wire::vbuf_config EngineTest::smallConfig()
{
    wire::vbuf_config c;
    c.vformat = 7;
    c.framesize = 7936;
    c.record_fps = 50;
    c.playback_fps = 25;
    c.record_bufs = 2;
    c.record_frames = 1000;
    return c;
}

videobuf_engine* EngineTest::startEngine(const wire::vbuf_config& conf)
{
    // A failed init hands null to the test, which can then check the failure itself.
    engine_ = videobuf_init(VIDEOBUF_DEVICE, &conf);
    if (engine_ != nullptr) {
        EXPECT_EQ(0, videobuf_start(engine_));
    }
    return engine_;
}

void EngineTest::destroyEngine()
{
    if (engine_ != nullptr)
        videobuf_destroy(engine_);
    // Lets TearDown call this again after a test has destroyed the engine.
    engine_ = nullptr;
}

void EngineTest::interrupt(unsigned descriptors)
{
    // Returns before the handler runs if the source made fewer descriptors than asked for.
    ASSERT_EQ(descriptors, device_->produce(descriptors));
    videobuf_irq_handler(engine_->fd, engine_);
}

bool EngineTest::pumpUntil(const std::function<bool()>& condition, int timeout_ms)
{
    return recorder_testing::pumpMainloop(condition, timeout_ms);
}

bool EngineTest::drain(int timeout_ms)
{
    return pumpUntil(
        [this] {
            // An empty slot stands for a write in flight, so the ring is drained once every slot
            // is filled.
            for (videobuf_buffer* slot : engine_->wr_ring)
                if (slot == nullptr)
                    return false;
            return true;
        },
        timeout_ms);
}

uint32_t EngineTest::framesWritten()
{
    wire::videobuf_record_state state;
    EXPECT_EQ(0, videobuf_record_getstate(engine_, &state));
    return state.frames_written;
}

std::vector<uint8_t> EngineTest::readRing(int index, uint64_t offset, size_t length)
{
    const uint64_t ws = engine_->layout.wr_frames * engine_->framesize;
    // Each image holds half of a ring, so a buffer begins at the same offset on both.
    const uint64_t base = static_cast<uint64_t>(index) * (file_ringsize() / 2);
    std::vector<uint8_t> out(length);
    int fds[2] = {open(disks_.sda.c_str(), O_RDONLY | O_CLOEXEC), open(disks_.sdb.c_str(), O_RDONLY | O_CLOEXEC)};
    size_t done = 0;
    while (done < length) {
        // Chunks of ws bytes alternate between the images. With ws 100, ring offset 250 is in
        // chunk 2: image 0, at base + 1 * 100 + 50.
        const uint64_t at = offset + done;
        const uint64_t chunk = at / ws;
        // Stops at the end of the chunk, because the next one is on the other image.
        const size_t n = std::min<uint64_t>(length - done, ws - at % ws);
        EXPECT_EQ(static_cast<ssize_t>(n),
                  pread(fds[chunk & 1], out.data() + done, n, static_cast<off_t>(base + (chunk / 2) * ws + at % ws)));
        done += n;
    }
    close(fds[0]);
    close(fds[1]);
    return out;
}

std::vector<std::string> EngineTest::freshLog()
{
    std::vector<std::string> out;
    std::vector<vqe_testing::LogLine> lines = log_->lines();
    for (size_t i = log_seen_; i < lines.size(); ++i)
        if (lines[i].tag != "DBG " && lines[i].tag != "TRC ")
            out.push_back(lines[i].text);
    // Counts the skipped debug and trace lines too, since it indexes the full log.
    log_seen_ = lines.size();
    return out;
}

bool EngineTest::logged(const std::string& text)
{
    // Searches the whole log, including lines freshLog() has already returned.
    for (const std::string& line : log_->texts())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::string EngineTest::page40()
{
    return root_->readFile("tmp/display/040.txt");
}

} // namespace vb_testing
