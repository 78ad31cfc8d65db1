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

struct Pump {
    std::function<bool()> condition;
    uint64_t deadline;
    bool met = false;
    bool done = false;
};

void pump_tick(uint64_t id, void* user)
{
    auto* pump = static_cast<Pump*>(user);
    if (pump->condition()) {
        pump->met = true;
    } else if (vqe_common::getMonotonicTimeMs() < pump->deadline) {
        timer_rearm(id, 1);
        return;
    }
    pump->done = true;
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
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
        if (e.event() == vqe_common::ERROR_EVENT_VIDEO && e.appid() == vqe_common::APPID_VIDEO && e.errorstr().empty())
            impl_->video.push_back(e.errorid());
    };
    std::string channel = vqe_common::kErrorChannel;
    EXPECT_EQ(0, impl_->handler.startCommHandler(channel));
    EXPECT_TRUE(vqe_testing::waitForUnixListener(vqe_testing::ipcPath(vqe_common::rootedAddress(channel)), 5000));
}

EventListener::~EventListener()
{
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
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->video;
}

void EngineTest::SetUp()
{
    root_ = std::make_unique<vqe_testing::TestRoot>();
    log_ = std::make_unique<vqe_testing::LogCapture>(*root_);
    // Info level: the display's debug line holds the page's line breaks.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
    std::string error;
    if (sim::create_disk_images(root_->path(), 64 * kMiB, 64 * kMiB, VIDEOBUF_DISK_FALLBACK, &disks_, &error) != 0)
        GTEST_SKIP() << "no disk-backed filesystem for the O_DIRECT images: " << error;
    root_->makeDirs("tmp/display");
    setup_storage_dirs();
    ASSERT_EQ(0, mainloop_init());
    file_set_timing({50, 1, 50});
    sim::VideobufOptions options;
    options.reserved_size = reserved();
    options.free_running = false;
    device_ = std::make_unique<sim::VideobufDevice>(root_->file("dev/dkx_videobuf"), options);
    ASSERT_EQ(0, device_->start());
    videobuf_set_register_hook(record_write, &writes_);
}

void EngineTest::TearDown()
{
    if (HasFailure())
        std::cerr << "recorder log:\n" << log_->raw();
    destroyEngine();
    videobuf_set_register_hook(nullptr, nullptr);
    mainloop_destroy();
    if (device_)
        device_->stop();
    if (!disks_.sda_file.empty())
        sim::remove_disk_images(disks_);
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
    engine_ = nullptr;
}

void EngineTest::interrupt(unsigned descriptors)
{
    ASSERT_EQ(descriptors, device_->produce(descriptors));
    videobuf_irq_handler(engine_->fd, engine_);
}

bool EngineTest::pumpUntil(const std::function<bool()>& condition, int timeout_ms)
{
    if (condition())
        return true;
    Pump pump;
    pump.condition = condition;
    pump.deadline = vqe_common::getMonotonicTimeMs() + static_cast<uint64_t>(timeout_ms);
    if (timer_add(1, "test_pump", pump_tick, &pump) == 0)
        return false;
    while (!pump.done) {
        if (mainloop_run() == -1)
            return false;
    }
    return pump.met;
}

bool EngineTest::drain(int timeout_ms)
{
    return pumpUntil(
        [this] {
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
    const uint64_t base = static_cast<uint64_t>(index) * (file_ringsize() / 2);
    std::vector<uint8_t> out(length);
    int fds[2] = {open(disks_.sda.c_str(), O_RDONLY | O_CLOEXEC), open(disks_.sdb.c_str(), O_RDONLY | O_CLOEXEC)};
    size_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t chunk = at / ws;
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
    log_seen_ = lines.size();
    return out;
}

bool EngineTest::logged(const std::string& text)
{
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
