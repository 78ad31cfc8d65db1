/*
 * Gives the file engine tests their surroundings: scratch disks, request buffers, a running
 * mainloop and the expected metadata records. A request's complete callback adds to one shared
 * list, and the pump helpers run the mainloop until that list, the log or a file on disk is as the
 * test wants it. SetUp() empties the list and the seam before the disk root is made, and
 * TearDown() closes the buffers still open before the root goes. Expected metadata is built byte
 * by byte here, without the engine's own code, and compared with the file.
 */
#include "fixture.h"

#include "aio_seam.h"
#include "mainloop.h"
#include "utilities.h"
#include "vqe_common/logger.h"
#include "vqe_common/system.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fe_testing {

// One list for the process. SetUp() clears it, so within a test its size is the number of requests
// finished so far.
std::vector<Completion>& completions()
{
    static std::vector<Completion> calls;
    return calls;
}

namespace {

void record_completion(videobuf_buffer* buf, int error)
{
    completions().push_back({buf, buf->index, error});
}

} // namespace

// The buffers lie back to back in one block aligned to 4096 bytes: with count 3 and two frames
// each, buffer 2 starts at 4 * kFrame. The block is zeroed, so a read that delivers nothing does
// not look like a pattern.
Frames::Frames(size_t count, uint64_t frames_each, uint32_t first_index)
    : bufs_(count), bytes_(frames_each * kFrame)
{
    if (posix_memalign(&memory_, 4096, count * bytes_) != 0)
        std::abort();
    std::memset(memory_, 0, count * bytes_);
    for (size_t i = 0; i < count; ++i) {
        videobuf_buffer& b = bufs_[i];
        b = {};
        b.index = first_index + static_cast<uint32_t>(i);
        b.data = static_cast<uint8_t*>(memory_) + i * bytes_;
        b.size = bytes_;
        b.frames = frames_each;
        b.complete = record_completion;
    }
}

Frames::~Frames()
{
    free(memory_);
}

// Repeats the tag and the block number as two 4-byte words over the whole frame, so data from a
// wrong write or a wrong frame is told apart. kFrame must be a multiple of 8, or the last copy
// would run past the end.
std::vector<uint8_t> pattern(uint32_t tag, uint32_t block)
{
    std::vector<uint8_t> bytes(kFrame);
    for (size_t off = 0; off < kFrame; off += 8) {
        std::memcpy(&bytes[off], &tag, 4);
        std::memcpy(&bytes[off + 4], &block, 4);
    }
    return bytes;
}

// Block numbers start at 0 in each buffer, so a two-frame write holds blocks 0 and 1 under one
// tag.
void Frames::fill(size_t i, uint32_t tag)
{
    for (uint32_t block = 0; block < bytes_ / kFrame; ++block) {
        auto p = pattern(tag, block);
        std::memcpy(data(i) + block * kFrame, p.data(), kFrame);
    }
}

void Frames::clear(size_t i)
{
    std::memset(data(i), 0, bytes_);
}

// Runs the current test again in a new process image, as after a restart. The result is the raw
// wait status, to be taken apart with WIFEXITED and the like, or -1 if the fork failed or the
// child was killed at the deadline.
int run_current_test_in_fresh_process(const std::string& root)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Tells SetUp() in the new process to take over this root instead of making fresh disks.
        setenv(kRestartRootEnv, root.c_str(), 1);
        execl("/proc/self/exe", "file_engine_tests", filter.c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails, since it does not return on success.
        _exit(127);
    }
    int status = 0;
    const uint64_t deadline = vqe_common::getMonotonicTimeMs() + 100000;
    pid_t done;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && vqe_common::getMonotonicTimeMs() < deadline)
        usleep(10000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return status;
}

file_params default_params()
{
    file_params p{};
    p.devices[0] = "/dev/sda";
    p.devices[1] = "/dev/sdb";
    p.vformat = 7;
    p.framesize = kFrame;
    // One write carries two frames, which is what Frames(n, 2) supplies.
    p.writesize = 2 * kFrame;
    p.fps = 50;
    p.nframes = 16;
    p.nbufs = 8;
    return p;
}

void FileEngineTest::SetUp()
{
    completions().clear();
    // Also marks this thread as the one whose fsyncs are neither held nor failed.
    aio_seam::reset();
    // In a restarted process the root already holds what the first process left, so it is used as
    // it is and only the loop is started.
    if (const char* restart_root = getenv(kRestartRootEnv)) {
        setenv("CAMERA_ROOT", restart_root, 1);
        vqe_common::setLogLevel(vqe_common::LOG_LEVEL_ERR);
        recorder_testing::startRecorderLoop();
        return;
    }
    setUpDiskRoot(sda_size(), sdb_size(), FILE_ENGINE_DISK_FALLBACK, vqe_common::LOG_LEVEL_DBG);
}

void FileEngineTest::TearDown()
{
    // A worker held in a flush would never end.
    aio_seam::release_fsyncs();
    for (file_priv* priv : open_)
        file_close(priv);
    open_.clear();
    tearDownDiskRoot();
}

file_priv* FileEngineTest::open_buffer(int index)
{
    file_priv* priv = file_open(index);
    if (priv)
        open_.push_back(priv);
    return priv;
}

// Taken off the list first, so that TearDown() does not close the handle a second time.
void FileEngineTest::close_buffer(file_priv* priv)
{
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (*it == priv) {
            open_.erase(it);
            break;
        }
    }
    file_close(priv);
}

bool FileEngineTest::pump_until(const std::function<bool()>& condition, int timeout_ms)
{
    return recorder_testing::pumpMainloop(condition, timeout_ms);
}

// total is an absolute count, not an increment: to wait for one more, pass the size from before
// the request plus one.
bool FileEngineTest::pump_completions(size_t total, int timeout_ms)
{
    return pump_until([total] { return completions().size() >= total; }, timeout_ms);
}

std::vector<uint8_t> FileEngineTest::read_image(int disk, uint64_t offset, size_t length)
{
    std::vector<uint8_t> bytes(length);
    int fd = open(disk == 0 ? disks_.sda.c_str() : disks_.sdb.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    close(fd);
    return bytes;
}

std::string FileEngineTest::meta_path(int index)
{
    char name[32];
    snprintf(name, sizeof name, "/buffer_%02d", index);
    return std::string(product_dir) + name;
}

std::vector<uint8_t> FileEngineTest::meta_bytes(int index)
{
    std::string content = vqe_testing::readWholeFile(meta_path(index));
    return std::vector<uint8_t>(content.begin(), content.end());
}

void FileEngineTest::write_meta(int index, const std::vector<uint8_t>& bytes)
{
    int fd = open(meta_path(index).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Reads the file anew at each check, so a missing or half-written record counts as not yet equal
// until the timeout.
bool FileEngineTest::wait_meta(int index, const std::vector<uint8_t>& bytes, int timeout_ms)
{
    return pump_until([&] { return meta_bytes(index) == bytes; }, timeout_ms);
}

bool FileEngineTest::wait_no_meta(int index, int timeout_ms)
{
    const std::string path = meta_path(index);
    return pump_until([&] { return access(path.c_str(), F_OK) != 0; }, timeout_ms);
}

// Returns the lines logged since the last call, without debug and trace output, and moves the mark
// on. Calling it and dropping the result hides what came before.
std::vector<std::string> FileEngineTest::fresh_log()
{
    auto lines = log_->lines();
    std::vector<std::string> texts;
    for (size_t i = log_seen_; i < lines.size(); ++i)
        // The pump's own mainloop runs end with an exit line.
        if (lines[i].tag != "DBG " && lines[i].tag != "TRC " &&
            lines[i].text.rfind("exiting with exit code", 0) != 0)
            texts.push_back(lines[i].text);
    // The mark counts the filtered lines too, since it is an index into the full log.
    log_seen_ = lines.size();
    return texts;
}

// Looks at the whole log of the test, whatever fresh_log() has already returned.
bool FileEngineTest::logged(const std::string& text)
{
    for (const std::string& line : log_->texts())
        if (line == text)
            return true;
    return false;
}

// Makes more writes than there are frames by using a frame again once its write is done. No
// request on other Frames may be out meanwhile, as its completion would be taken for one of these.
void FileEngineTest::write_on(file_priv* priv, Frames& frames, size_t writes, uint32_t tag_base, int timeout_ms)
{
    std::deque<size_t> idle;
    for (size_t i = 0; i < frames.count(); ++i)
        idle.push_back(i);
    const size_t before = completions().size();
    size_t seen = before;
    for (size_t w = 0; w < writes; ++w) {
        if (idle.empty()) {
            ASSERT_TRUE(pump_completions(seen + 1, timeout_ms));
            // Turns the index back into a slot: if the first frame has index 10, a completion of
            // index 12 frees slot 2.
            for (; seen < completions().size(); ++seen)
                idle.push_back(completions()[seen].index - frames[0]->index);
        }
        const size_t d = idle.front();
        idle.pop_front();
        // The tag follows the write, not the slot: write 5 carries tag_base + 5 whichever frame it
        // uses, so the data shows its place in the recording.
        frames.fill(d, tag_base + static_cast<uint32_t>(w));
        ASSERT_EQ(file_write(priv, frames[d]), 0);
    }
    ASSERT_TRUE(pump_completions(before + writes, timeout_ms));
}

void FileEngineTest::record(file_priv* priv, Frames& frames, size_t writes, uint32_t tag_base)
{
    ASSERT_EQ(file_setstate(priv, RECORDING), 0);
    // A fatal failure in write_on() returns from that function alone; without this check the
    // recording would go on to IDLE as if the writes had worked.
    ASSERT_NO_FATAL_FAILURE(write_on(priv, frames, writes, tag_base));
    ASSERT_EQ(file_setstate(priv, IDLE), 0);
}

namespace {

// Least significant byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(std::vector<uint8_t>& b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// Lays out the 96-byte record at fixed offsets. Bytes 36 to 39 stay zero, so that the 64-bit
// fields start at a multiple of 8.
std::vector<uint8_t> encode_meta(const MetaFields& m, bool fix_check)
{
    std::vector<uint8_t> b(96, 0);
    put32(b, 0, m.magic);
    put32(b, 4, m.vformat);
    put32(b, 8, m.framesize);
    put32(b, 12, m.writesize);
    put32(b, 16, m.fps);
    put32(b, 20, m.nframes);
    put32(b, 24, m.nbufs);
    put32(b, 28, m.mark_in);
    put32(b, 32, m.mark_out);
    put64(b, 40, m.total);
    put64(b, 48, m.datalimit);
    put64(b, 56, m.write_pos);
    put64(b, 64, m.bytes_written);
    put64(b, 72, m.read_start);
    put64(b, 80, m.user_data);
    put32(b, 88, m.magic2);
    uint32_t check = 0x5bef2b94;
    // The check word is the start value XORed with the 23 little-endian words at offsets 0 to 88.
    // It has to be worked out after the other fields are in place.
    for (size_t off = 0; off <= 88; off += 4)
        check ^= static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
                 static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
    // Without fix_check the inverted value is stored, which can never match, for a record that
    // must be taken as damaged.
    put32(b, 92, fix_check ? check : ~check);
    return b;
}

// Fills in what follows from the parameters; the caller adds positions and marks. With
// default_params() the datalimit is 16 * kFrame, the size of 16 frames.
MetaFields meta_for(const file_params& p, uint64_t total)
{
    MetaFields m{};
    m.vformat = p.vformat;
    m.framesize = static_cast<uint32_t>(p.framesize);
    m.writesize = static_cast<uint32_t>(p.writesize);
    m.fps = static_cast<uint32_t>(p.fps);
    m.nframes = static_cast<uint32_t>(p.nframes);
    m.nbufs = static_cast<uint32_t>(p.nbufs);
    m.total = total;
    m.datalimit = p.framesize * p.nframes;
    return m;
}

} // namespace fe_testing
