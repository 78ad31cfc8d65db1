// Fixture of the file engine tests: a private camera root with two sparse
// disk images on a disk-backed filesystem, the logger captured, the storage
// directories and the mainloop set up, and frame descriptors in page-aligned
// memory whose callback records (index, error) in call order.
#pragma once

#include "disk_image_fixture.h"
#include "file_engine.h"
#include "libs_test_support.h"
#include "videobuf_buffer.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace fe_testing {

constexpr uint64_t kFrame = 4096;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

struct Completion {
    const videobuf_buffer* buf;
    uint32_t index;
    int error;
};

// Every completion callback of every descriptor, in call order.
std::vector<Completion>& completions();

// A set of descriptors, each over `frames` frames of page-aligned memory.
class Frames {
public:
    Frames(size_t count, uint64_t frames_each, uint32_t first_index = 0);
    ~Frames();
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;

    videobuf_buffer* operator[](size_t i) { return &bufs_[i]; }
    uint8_t* data(size_t i) { return static_cast<uint8_t*>(bufs_[i].data); }
    size_t count() const { return bufs_.size(); }
    size_t bytes() const { return bytes_; }
    // Fills descriptor i with a pattern that names `tag` and each 4 KiB block.
    void fill(size_t i, uint32_t tag);
    void clear(size_t i);

private:
    std::vector<videobuf_buffer> bufs_;
    void* memory_ = nullptr;
    size_t bytes_;
};

// The pattern of one 4 KiB block: tag and block number in every word.
std::vector<uint8_t> pattern(uint32_t tag, uint32_t block);

// Set in a process that a test started to play the recorder after a
// restart: the fixture then works in that root (given as the value) and
// leaves it alone.
constexpr const char* kRestartRootEnv = "FILE_ENGINE_RESTART_ROOT";

// Runs the current test again in a fresh process with kRestartRootEnv set
// to `root`; returns its exit status (-1 when it had to be killed).
int run_current_test_in_fresh_process(const std::string& root);

// Default parameters: 4 KiB frames, two frames per write, 16 frames per
// buffer, 8 requests.
file_params default_params();

class FileEngineTest : public recorder_testing::DiskImageTest {
protected:
    // Apparent sizes of the two images; tests that need others override.
    virtual uint64_t sda_size() const { return 4 * kGiB; }
    virtual uint64_t sdb_size() const { return 4 * kGiB; }

    void SetUp() override;
    void TearDown() override;

    file_priv* open_buffer(int index);
    void close_buffer(file_priv* priv);

    // Runs the mainloop until `condition` holds; false when `timeout_ms`
    // passed first.
    bool pump_until(const std::function<bool()>& condition, int timeout_ms = 60000);
    bool pump_completions(size_t total, int timeout_ms = 60000);

    // Bytes of a disk image (0: sda, 1: sdb) read through the page cache.
    std::vector<uint8_t> read_image(int disk, uint64_t offset, size_t length);
    std::vector<uint8_t> meta_bytes(int index);
    std::string meta_path(int index);
    void write_meta(int index, const std::vector<uint8_t>& bytes);
    // The metadata file is written by the buffer's workers: these wait for
    // it to hold `bytes`, or to be gone.
    bool wait_meta(int index, const std::vector<uint8_t>& bytes, int timeout_ms = 60000);
    bool wait_no_meta(int index, int timeout_ms = 60000);

    // Log texts since the last call; debug and trace lines and the pump's
    // mainloop exit lines left out.
    std::vector<std::string> fresh_log();
    bool logged(const std::string& text);

    // Queues `writes` writes of descriptor-sized chunks with tags base+i on
    // the descriptors as they come back, and waits for every callback. The
    // buffer's state is the caller's.
    void write_on(file_priv* priv, Frames& frames, size_t writes, uint32_t tag_base, int timeout_ms = 60000);
    // The same, recording, and stops (IDLE) after.
    void record(file_priv* priv, Frames& frames, size_t writes, uint32_t tag_base = 1);

    std::vector<file_priv*> open_;
    size_t log_seen_ = 0;
};

// Builds a metadata record field by field.
struct MetaFields {
    uint32_t magic = 0x7d341227;
    uint32_t vformat, framesize, writesize, fps, nframes, nbufs, mark_in, mark_out;
    uint64_t total, datalimit, write_pos, bytes_written, read_start, user_data;
    uint32_t magic2 = 0x7d341227;
};
std::vector<uint8_t> encode_meta(const MetaFields& m, bool fix_check = true);
MetaFields meta_for(const file_params& p, uint64_t total);

} // namespace fe_testing
