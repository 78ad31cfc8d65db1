// Recording and playback end to end: the board serves its video buffer device with a frame
// source at the configured rate, a stand-in firmware configures, starts and
// stops a recording through the real dkx-videobuf-app, and the recording is
// read back from the disk images, frame by frame.
#include "file_engine.h"
#include "mainloop.h"
#include "utilities.h"
#include "videobuf.h"
#include "videobuf_device.h"

#include "libs_test_support.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"
#include "wire/records.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using vqe_testing::Child;
using vqe_testing::readWholeFile;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

constexpr uint64_t kReserved = 4ull << 20;
constexpr uint32_t kFramesize = 7936;  // 8192 with the gap
constexpr uint64_t kAligned = 8192;

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char b[3];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A firmware request as the stand-in sends it.
template <typename Record>
std::string request(uint16_t id, uint16_t tag, const Record* payload)
{
    std::vector<uint8_t> m(8 + (payload != nullptr ? Record::kSize : 0));
    wire::rpmsg_header::request(id, tag).encode(wire::mut_bytes(m.data(), 8));
    if (payload != nullptr)
        payload->encode(wire::mut_bytes(m.data() + 8, Record::kSize));
    return hex(m);
}

std::string request(uint16_t id, uint16_t tag)
{
    return request<wire::vbuf_config>(id, tag, nullptr);
}

std::string requestU32(uint16_t id, uint16_t tag, uint32_t value)
{
    std::vector<uint8_t> m(12);
    wire::rpmsg_header::request(id, tag).encode(wire::mut_bytes(m.data(), 8));
    wire::put_u32(m.data() + 8, value);
    return hex(m);
}

struct Answer {
    uint16_t id;
    uint16_t tag;
    int32_t status;
    std::vector<uint8_t> body;
};

std::vector<Answer> answers(const std::string& log)
{
    std::vector<Answer> out;
    std::stringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<uint8_t> m = unhex(line);
        wire::rpmsg_header h;
        if (!h.decode(wire::const_bytes(m.data(), m.size())) || h.is_request())
            continue;
        out.push_back({h.id(), h.tag, h.status, std::vector<uint8_t>(m.begin() + 8, m.end())});
    }
    return out;
}

// Completion of the test's own reads.
int g_reads_done = 0;
void readDone(videobuf_buffer*, int error)
{
    EXPECT_EQ(0, error);
    ++g_reads_done;
}

struct Pump {
    int target;
    uint64_t deadline;
};

void pumpTick(uint64_t id, void* user)
{
    auto* p = static_cast<Pump*>(user);
    if (g_reads_done >= p->target || vqe_common::getMonotonicTimeMs() > p->deadline) {
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        return;
    }
    timer_rearm(id, 1);
}

// The recording every test here configures.
wire::vbuf_config recordingConfig()
{
    wire::vbuf_config conf;
    conf.vformat = 7;
    conf.framesize = kFramesize;
    conf.record_fps = 50;
    conf.playback_fps = 25;
    conf.record_bufs = 2;
    conf.record_frames = 1000;
    return conf;
}

// The firmware's requests that configure, start and record (tags 1 to 3),
// then ask how the recording goes (tags 10 up to `info_end`).
std::vector<std::string> recordingScript(const wire::vbuf_config& conf, const wire::videobuf_record_params& record,
                                         uint16_t info_end)
{
    std::vector<std::string> script = {
        request(wire::RPMSG_VBUF_CONFIG, 1, &conf),
        request(wire::RPMSG_VBUF_START, 2),
        request(wire::RPMSG_RECORD_START, 3, &record),
    };
    for (uint16_t tag = 10; tag < info_end; ++tag)
        script.push_back(request(wire::RPMSG_RECORD_INFO, tag));
    return script;
}

// A play request's parameters, at normal speed.
wire::videobuf_play_params playParams(wire::play_flags::mode mode, int32_t buffer, int32_t frame = -1)
{
    wire::videobuf_play_params p;
    p.flags = wire::play_flags::make(mode, wire::play_flags::kSpeedNormal);
    p.buffer = buffer;
    p.frame = frame;
    return p;
}

// The board with its stand-in firmware, which sends the script one request a
// heartbeat of 250 ms.
std::vector<std::string> boardArgs(const TestRoot& root, const std::vector<std::string>& script)
{
    std::vector<std::string> args = {SIM_BOARD_PROGRAM, "--root", root.path(), "--firmware", SIM_FAKE_FIRMWARE,
                                     "--stop-grace", "500", "--disk-fallback", SIM_DISK_FALLBACK_DIR,
                                     "--videobuf-memory", std::to_string(kReserved), "--", "--ping-ms", "250"};
    for (const std::string& s : script) {
        args.push_back("--send");
        args.push_back(s);
    }
    return args;
}

// The board serves; its output when it does not.
::testing::AssertionResult boardReady(const TestRoot& root, const std::string& out)
{
    if (waitUntil([&] { return readWholeFile(root.file(out)).find("ready\n") != std::string::npos; }, 10000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << readWholeFile(root.file(out));
}

const Answer* findAnswer(const std::vector<Answer>& all, uint16_t tag)
{
    for (const Answer& a : all)
        if (a.tag == tag)
            return &a;
    return nullptr;
}

// The frames the board's reader showed, by the source's counter, each
// intact, and the longest run of them in turn. Between the configuration and
// the start the block's reader runs over the ring as it came up, which the
// board logs as start-up content, not as frames.
struct Shown {
    std::vector<uint64_t> counters;
    size_t longest = 0;
};

Shown shownFrames(const std::string& log)
{
    Shown shown;
    std::stringstream vlog(log);
    size_t run = 0;
    for (std::string line; std::getline(vlog, line);) {
        if (line.rfind("shown ", 0) != 0)
            continue;
        EXPECT_EQ(std::string::npos, line.find("damaged")) << line;
        const uint64_t counter = std::stoull(line.substr(line.find(" frame ") + 7));
        run = !shown.counters.empty() && counter == shown.counters.back() + 1 ? run + 1 : 1;
        shown.longest = std::max(shown.longest, run);
        shown.counters.push_back(counter);
    }
    return shown;
}

// No error from the program on the way (a handler made slow by a loaded
// machine is reported, and is no fault of the recording).
void expectNoErrors(const std::string& out)
{
    std::stringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.find("*** ERR") != std::string::npos && l.find(" took ") == std::string::npos)
            ADD_FAILURE() << l << "\n" << out;
    }
}

// The file engine set up as playback sets it up for the recording.
file_params playbackParams(const wire::vbuf_config& conf, const videobuf_memlayout& layout)
{
    file_params p{};
    p.devices[0] = "/dev/sda";
    p.devices[1] = "/dev/sdb";
    p.vformat = conf.vformat;
    p.framesize = kAligned;
    p.writesize = layout.wr_frames * kAligned;
    p.fps = conf.record_fps;
    p.nframes = conf.record_frames;
    p.nbufs = layout.wr_descs + layout.rd_descs;
    return p;
}

// Reads the first `frames` frames into `bytes`, `step` reads at once, each
// batch done within `deadline_ms`. The reads stay the caller's until the file
// is closed.
void readFrames(file_priv* file, uint8_t* bytes, std::vector<videobuf_buffer>& reads, uint32_t step,
                uint64_t deadline_ms)
{
    const uint32_t frames = static_cast<uint32_t>(reads.size());
    g_reads_done = 0;
    for (uint32_t from = 0; from < frames; from += step) {
        const uint32_t to = std::min<uint32_t>(frames, from + step);
        for (uint32_t i = from; i < to; ++i) {
            videobuf_buffer& b = reads[i];
            b = videobuf_buffer{};
            b.index = i;
            b.data = bytes + i * kAligned;
            b.size = kAligned;
            b.first_frame = i;
            b.frames = 1;
            b.complete = readDone;
            ASSERT_EQ(0, file_read(file, &b)) << "frame " << i;
        }
        Pump pump{static_cast<int>(to), vqe_common::getMonotonicTimeMs() + deadline_ms};
        timer_add(1, "test_pump", pumpTick, &pump);
        mainloop_run();
        ASSERT_EQ(static_cast<int>(to), g_reads_done);
    }
}

// Every frame read back intact, its counter one after the one before; the
// first counter in `first`.
void expectConsecutive(const uint8_t* bytes, uint32_t frames, uint64_t* first)
{
    for (uint32_t i = 0; i < frames; ++i) {
        uint64_t counter = 0;
        std::string why;
        ASSERT_TRUE(sim::VideobufDevice::verify_frame(bytes + i * kAligned, kFramesize, kAligned, &counter, nullptr,
                                                      &why))
            << "frame " << i << ": " << why;
        if (i == 0)
            *first = counter;
        ASSERT_EQ(*first + i, counter) << "frames are consecutive";
    }
}

} // namespace

TEST(VideobufEndToEnd, RecordingReachesTheDisksFrameByFrame)
{
    TestRoot root;
    const wire::vbuf_config conf = recordingConfig();
    wire::videobuf_record_params record;
    record.buffer = -1;
    record.user_data = 0x00ff00ff00ff00ffull;

    // One request per heartbeat of 250 ms: about two seconds of recording.
    std::vector<std::string> script = recordingScript(conf, record, 18);
    script.push_back(request(wire::RPMSG_RECORD_STOP, 20));
    script.push_back(requestU32(wire::RPMSG_FILE_INFO, 21, 0));
    script.push_back(request(wire::RPMSG_VBUF_CONFIG, 22, &conf));
    script.push_back(request(wire::RPMSG_VBUF_TERM, 23));

    Child board(boardArgs(root, script), root.file("tmp/board.out"));
    ASSERT_TRUE(boardReady(root, "tmp/board.out"));
    // The display daemon's page directory.
    root.makeDirs("tmp/display");
    Child app({DKX_VIDEOBUF_APP}, root.file("tmp/app.out"));
    // Page 40 shows the recording while it runs, and goes with its end.
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(root.file("tmp/display/040.txt")) == "RECORD\nBuffer: 1 / loop"; },
                          30000));
    EXPECT_EQ(0, app.wait(60000)) << readWholeFile(root.file("tmp/app.out"));
    EXPECT_NE(0, access(root.file("tmp/display/040.txt").c_str(), F_OK));
    board.signal(SIGTERM);
    board.wait(10000);

    std::vector<Answer> all = answers(readWholeFile(root.file("sim/fake-firmware.log")));
    auto find = [&](uint16_t tag) { return findAnswer(all, tag); };
    for (uint16_t tag : {1, 2, 3, 20, 21, 22, 23}) {
        ASSERT_NE(nullptr, find(tag)) << "no answer to tag " << tag;
        EXPECT_EQ(0, find(tag)->status) << "tag " << tag << "\n" << readWholeFile(root.file("tmp/app.out"));
    }
    wire::videobuf_record_params chosen;
    ASSERT_TRUE(chosen.decode(wire::const_bytes(find(3)->body.data(), find(3)->body.size())));
    EXPECT_EQ(0, chosen.buffer);
    EXPECT_EQ(record.user_data, chosen.user_data);

    // Recording grows while it runs.
    std::vector<uint32_t> written;
    for (uint16_t tag = 10; tag < 18; ++tag) {
        ASSERT_NE(nullptr, find(tag));
        wire::videobuf_record_state state;
        ASSERT_TRUE(state.decode(wire::const_bytes(find(tag)->body.data(), find(tag)->body.size())));
        EXPECT_EQ(1u, state.recording);
        EXPECT_EQ(0, state.buffer);
        EXPECT_EQ(1000u, state.record_frames);
        if (!written.empty()) {
            EXPECT_GE(state.frames_written, written.back());
        }
        written.push_back(state.frames_written);
    }
    EXPECT_GT(written.back(), written.front());

    wire::videobuf_fileinfo info;
    ASSERT_TRUE(info.decode(wire::const_bytes(find(21)->body.data(), find(21)->body.size())));
    EXPECT_EQ(static_cast<uint32_t>(IDLE), info.state);
    EXPECT_EQ(1000u, info.capacity_frames);
    const uint32_t frames = info.recorded_frames;
    ASSERT_GE(frames, 20u) << readWholeFile(root.file("tmp/app.out"));

    // The source ran at the configured rate: two frames per descriptor, 25
    // descriptors a second (wide bounds for a loaded machine).
    std::stringstream vlog(readWholeFile(root.file("sim/videobuf.log")));
    std::vector<long long> times;
    std::string line;
    while (std::getline(vlog, line)) {
        size_t t = line.find("t=");
        if (t != std::string::npos && line.rfind("descriptor ", 0) == 0)
            times.push_back(std::stoll(line.substr(t + 2)));
    }
    ASSERT_GE(times.size(), 40u) << readWholeFile(root.file("sim/videobuf.log"));
    const double per_second = (times.size() - 1) * 1000.0 / static_cast<double>(times.back() - times.front());
    EXPECT_GT(per_second, 15.0) << readWholeFile(root.file("sim/videobuf.log"));
    EXPECT_LT(per_second, 35.0) << readWholeFile(root.file("sim/videobuf.log"));

    // The second configuration found the DMA memory of the first.
    std::string out = readWholeFile(root.file("tmp/app.out"));
    size_t allocated = 0;
    for (size_t at = out.find("Allocated "); at != std::string::npos; at = out.find("Allocated ", at + 1))
        ++allocated;
    EXPECT_EQ(3u, allocated) << out;
    // No error, no ring fault on the way.
    expectNoErrors(out);
    EXPECT_EQ(std::string::npos, out.find("underrun")) << out;
    EXPECT_EQ(std::string::npos, out.find("wrapped")) << out;

    // Read back: with the file engine, as playback will, and by plain reads
    // at the stripe layout.
    videobuf_memlayout layout;
    ASSERT_EQ(0, calcmem(kReserved, kAligned, conf.record_fps, conf.playback_fps, &layout));
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_WARN);
    setup_storage_dirs();
    ASSERT_EQ(0, mainloop_init());
    const file_params p = playbackParams(conf, layout);
    ASSERT_EQ(0, file_setparams(&p));
    file_priv* file = file_open(0);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(static_cast<long>(frames), file_nframes(file));
    uint64_t user_data = 0;
    ASSERT_EQ(0, file_get_userdata(file, &user_data));
    EXPECT_EQ(record.user_data, user_data);
    ASSERT_EQ(0, file_setstate(file, PLAYING));

    void* memory = nullptr;
    ASSERT_EQ(0, posix_memalign(&memory, 4096, frames * kAligned));
    auto* bytes = static_cast<uint8_t*>(memory);
    std::vector<videobuf_buffer> reads(frames);
    ASSERT_NO_FATAL_FAILURE(readFrames(file, bytes, reads, frames, 30000));

    uint64_t first = 0;
    ASSERT_NO_FATAL_FAILURE(expectConsecutive(bytes, frames, &first));
    // The first frame recorded starts a descriptor the source completed.
    EXPECT_EQ(0u, first % layout.wr_frames);
    EXPECT_GT(first, 0u) << "the first interrupt's descriptor is not recorded";

    // Plain reads at the stripe layout give the same bytes.
    const uint64_t ws = p.writesize;
    int disks[2] = {open(root.file("dev/sda").c_str(), O_RDONLY | O_CLOEXEC),
                    open(root.file("dev/sdb").c_str(), O_RDONLY | O_CLOEXEC)};
    std::vector<uint8_t> plain(frames * kAligned);
    for (uint64_t at = 0; at < plain.size(); at += ws) {
        const uint64_t chunk = at / ws;
        ASSERT_EQ(static_cast<ssize_t>(ws), pread(disks[chunk & 1], plain.data() + at, ws,
                                                  static_cast<off_t>((chunk / 2) * ws)));
    }
    close(disks[0]);
    close(disks[1]);
    EXPECT_EQ(0, memcmp(plain.data(), bytes, plain.size()));

    file_close(file);
    mainloop_destroy();
    free(memory);
}

// Playback end to end: the stand-in firmware records, then plays the buffer
// with RPMSG_PLAY; the board's reader shows the recorded frames one after
// the other at the playback rate, a seek moves it, RPMSG_PLAY_STOP returns
// to live view.
TEST(VideobufEndToEnd, PlayRequestsShowTheRecordedFramesInTurn)
{
    TestRoot root;
    const wire::vbuf_config conf = recordingConfig();
    wire::videobuf_record_params record;
    record.buffer = 1;
    record.user_data = 0x0123456789abcdefull;
    const wire::videobuf_play_params play = playParams(wire::play_flags::MODE_PLAYING, 1, 2);
    const wire::videobuf_play_params stop = playParams(wire::play_flags::MODE_LIVE, 2);
    wire::rpmsg_play_info info;

    std::vector<std::string> script = recordingScript(conf, record, 18);
    script.push_back(request(wire::RPMSG_RECORD_STOP, 20));
    script.push_back(request(wire::RPMSG_PLAY, 21, &play));
    for (uint16_t tag = 30; tag < 36; ++tag)
        script.push_back(request(wire::RPMSG_PLAY_INFO, tag, &info));
    script.push_back(requestU32(wire::RPMSG_PLAY_SEEK, 40, wire::play_seek_word::make(3, false, true).word));
    script.push_back(request(wire::RPMSG_PLAY_INFO, 41, &info));
    script.push_back(request(wire::RPMSG_PLAY_STOP, 42, &stop));
    script.push_back(request(wire::RPMSG_PLAY_INFO, 43, &info));
    script.push_back(request(wire::RPMSG_VBUF_TERM, 44));

    Child board(boardArgs(root, script), root.file("tmp/board.out"));
    ASSERT_TRUE(boardReady(root, "tmp/board.out"));
    root.makeDirs("tmp/display");
    Child app({DKX_VIDEOBUF_APP}, root.file("tmp/app.out"));
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(root.file("tmp/display/041.txt")) == "PLAYBACK\nBuffer: 2 / loop"; },
                          30000));
    EXPECT_EQ(0, app.wait(60000)) << readWholeFile(root.file("tmp/app.out"));
    EXPECT_NE(0, access(root.file("tmp/display/041.txt").c_str(), F_OK)) << "the page goes with the stop";
    board.signal(SIGTERM);
    board.wait(10000);
    const std::string out = readWholeFile(root.file("tmp/app.out"));

    std::vector<Answer> all = answers(readWholeFile(root.file("sim/fake-firmware.log")));
    auto find = [&](uint16_t tag) { return findAnswer(all, tag); };
    for (uint16_t tag : {20, 21, 30, 35, 40, 41, 42, 43, 44}) {
        ASSERT_NE(nullptr, find(tag)) << "no answer to tag " << tag;
        EXPECT_EQ(0, find(tag)->status) << "tag " << tag << "\n" << out;
    }
    // The play answer carries the recording's user data.
    ASSERT_EQ(8u, find(21)->body.size());
    EXPECT_EQ(record.user_data, wire::get_u64(find(21)->body.data()));

    // While it plays, the position advances from the frame asked.
    std::vector<uint32_t> positions;
    for (uint16_t tag = 30; tag < 36; ++tag) {
        wire::rpmsg_play_info state;
        ASSERT_TRUE(state.decode(wire::const_bytes(find(tag)->body.data(), find(tag)->body.size())));
        EXPECT_EQ(1, state.buffer);
        EXPECT_EQ(wire::play_flags::MODE_PLAYING, wire::play_flags::mode_of(state.flags));
        positions.push_back(state.frame);
    }
    EXPECT_GE(positions.front(), 2u);
    EXPECT_GT(positions.back(), positions.front()) << out;
    // The seek goes back three frames from where it stood; stopped, the
    // buffer is back at mark-in and nothing plays.
    EXPECT_EQ(4u, find(40)->body.size());
    wire::rpmsg_play_info stopped;
    ASSERT_TRUE(stopped.decode(wire::const_bytes(find(43)->body.data(), find(43)->body.size())));
    EXPECT_EQ(-1, stopped.buffer);

    // The reader showed the recorded frames, intact, each after the one
    // before it.
    const Shown shown = shownFrames(readWholeFile(root.file("sim/videobuf.log")));
    EXPECT_GE(shown.counters.size(), 15u) << readWholeFile(root.file("sim/videobuf.log"));
    EXPECT_GE(shown.longest, 10u) << readWholeFile(root.file("sim/videobuf.log"));
    expectNoErrors(out);
    EXPECT_EQ(std::string::npos, out.find("underrun")) << out;
}

namespace {

uint64_t getLe64(const std::string& bytes, size_t offset)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return v;
}

// Valid frames of a buffer's metadata file as it is on disk; 0 without one.
uint64_t recordedFrames(const std::string& path)
{
    const std::string meta = readWholeFile(path);
    return meta.size() == 96 ? getLe64(meta, 64) / kAligned : 0;
}

} // namespace

// A recorder killed while it records: started again on the same root, it
// finds the frames that were written before the kill, and plays them.
TEST(VideobufEndToEnd, ARecordingSurvivesARecorderKilledWhileItRecords)
{
    TestRoot root;
    const wire::vbuf_config conf = recordingConfig();
    wire::videobuf_record_params record;
    record.buffer = 0;
    record.user_data = 0x5eedull;

    // The recording runs on until the kill: nothing stops it.
    std::vector<std::string> script = recordingScript(conf, record, 250);
    uint64_t before_kill = 0;
    std::string meta_path;
    {
        Child board(boardArgs(root, script), root.file("tmp/board.out"));
        ASSERT_TRUE(boardReady(root, "tmp/board.out"));
        root.makeDirs("tmp/display");
        setup_storage_dirs();
        meta_path = std::string(product_dir) + "/buffer_00";
        Child app({DKX_VIDEOBUF_APP}, root.file("tmp/app.out"));
        // A second of frames retired, as the firmware hears it ...
        uint32_t written = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const Answer& a : answers(readWholeFile(root.file("sim/fake-firmware.log")))) {
                    wire::videobuf_record_state state;
                    if (a.id == wire::RPMSG_RECORD_INFO && state.decode(wire::const_bytes(a.body.data(), a.body.size())))
                        written = std::max(written, state.frames_written);
                }
                return written >= 50;
            },
            30000))
            << readWholeFile(root.file("tmp/app.out"));
        // ... is in the metadata file while the recording runs on.
        ASSERT_TRUE(waitUntil([&] { return recordedFrames(meta_path) >= written; }, 30000))
            << "frames in the metadata file: " << recordedFrames(meta_path) << " of " << written << "\n"
            << readWholeFile(root.file("tmp/app.out"));
        app.signal(SIGKILL);
        app.wait(10000);
        board.signal(SIGTERM);
        board.wait(10000);
        before_kill = written;
    }
    const std::string meta = readWholeFile(meta_path);
    ASSERT_EQ(96u, meta.size());
    const uint64_t frames = getLe64(meta, 64) / kAligned;
    ASSERT_GE(frames, before_kill);
    // The first run's logs are kept apart from the second's.
    ASSERT_EQ(0, rename(root.file("sim/videobuf.log").c_str(), root.file("sim/videobuf-1.log").c_str()));
    ASSERT_EQ(0, rename(root.file("sim/fake-firmware.log").c_str(), root.file("sim/fake-firmware-1.log").c_str()));

    // Started again: the buffer holds the recording and plays it.
    const wire::videobuf_play_params play = playParams(wire::play_flags::MODE_PLAYING, 0, 0);
    const wire::videobuf_play_params stop = playParams(wire::play_flags::MODE_LIVE, 2);
    wire::rpmsg_play_info info;
    script = {
        request(wire::RPMSG_VBUF_CONFIG, 101, &conf),
        request(wire::RPMSG_VBUF_START, 102),
        requestU32(wire::RPMSG_FILE_INFO, 103, 0),
        request(wire::RPMSG_PLAY, 104, &play),
    };
    for (uint16_t tag = 110; tag < 116; ++tag)
        script.push_back(request(wire::RPMSG_PLAY_INFO, tag, &info));
    script.push_back(request(wire::RPMSG_PLAY_STOP, 120, &stop));
    script.push_back(request(wire::RPMSG_VBUF_TERM, 121));
    {
        Child board(boardArgs(root, script), root.file("tmp/board2.out"));
        ASSERT_TRUE(boardReady(root, "tmp/board2.out"));
        Child app({DKX_VIDEOBUF_APP}, root.file("tmp/app2.out"));
        EXPECT_EQ(0, app.wait(40000)) << readWholeFile(root.file("tmp/app2.out"));
        board.signal(SIGTERM);
        board.wait(10000);
    }
    const std::string out = readWholeFile(root.file("tmp/app2.out"));
    std::vector<Answer> all = answers(readWholeFile(root.file("sim/fake-firmware.log")));
    auto find = [&](uint16_t tag) { return findAnswer(all, tag); };
    for (uint16_t tag : {101, 102, 103, 104, 120, 121}) {
        ASSERT_NE(nullptr, find(tag)) << "no answer to tag " << tag << "\n" << out;
        EXPECT_EQ(0, find(tag)->status) << "tag " << tag << "\n" << out;
    }
    wire::videobuf_fileinfo file_info;
    ASSERT_TRUE(file_info.decode(wire::const_bytes(find(103)->body.data(), find(103)->body.size())));
    EXPECT_EQ(static_cast<uint32_t>(IDLE), file_info.state);
    EXPECT_EQ(frames, file_info.recorded_frames);
    EXPECT_EQ(0u, file_info.mark_in);
    EXPECT_EQ(frames - 1, file_info.mark_out);
    ASSERT_EQ(8u, find(104)->body.size());
    EXPECT_EQ(record.user_data, wire::get_u64(find(104)->body.data()));

    // The reader showed recorded frames, intact and in turn.
    EXPECT_GE(shownFrames(readWholeFile(root.file("sim/videobuf.log"))).longest, 10u) << readWholeFile(root.file("sim/videobuf.log"));

    // Every frame the record holds, read back: intact and consecutive.
    videobuf_memlayout layout;
    ASSERT_EQ(0, calcmem(kReserved, kAligned, conf.record_fps, conf.playback_fps, &layout));
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_WARN);
    ASSERT_EQ(0, mainloop_init());
    const file_params p = playbackParams(conf, layout);
    ASSERT_EQ(0, file_setparams(&p));
    file_priv* file = file_open(0);
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(static_cast<long>(frames), file_nframes(file));
    ASSERT_EQ(0, file_setstate(file, PLAYING));
    void* memory = nullptr;
    ASSERT_EQ(0, posix_memalign(&memory, 4096, frames * kAligned));
    auto* bytes = static_cast<uint8_t*>(memory);
    std::vector<videobuf_buffer> reads(frames);
    // No more reads at once than the engine has requests.
    ASSERT_NO_FATAL_FAILURE(readFrames(file, bytes, reads, static_cast<uint32_t>(p.nbufs), 20000));
    uint64_t first = 0;
    ASSERT_NO_FATAL_FAILURE(expectConsecutive(bytes, frames, &first));
    file_close(file);
    mainloop_destroy();
    free(memory);
}
