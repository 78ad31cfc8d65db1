// The part of the engine fixtures that both the file engine tests and the
// videobuf engine tests need: a private camera root with the logger
// captured and two sparse disk images on a disk-backed filesystem, the
// storage directories, the mainloop with short file engine waits, and a way
// to run that mainloop until a condition holds.
#pragma once

#include "disk_images.h"
#include "libs_test_support.h"
#include "mainloop_pump.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace recorder_testing {

// The storage directories, the mainloop and short file engine waits (a sync
// gives up after about 50 ms, a fetch after 50 ms) in the current root.
void startRecorderLoop();

class DiskImageTest : public ::testing::Test {
protected:
    // Makes the root, captures the log at `log_level` and creates the two
    // images, in `fallback_dir` when the root is not disk-backed (the test is
    // skipped when neither is). `prepare` runs in the root before the
    // storage directories are made. The caller's SetUp returns when
    // IsSkipped() or HasFatalFailure() holds afterwards.
    void setUpDiskRoot(uint64_t sda_size, uint64_t sdb_size, const char* fallback_dir, int log_level,
                       const std::function<void()>& prepare = {});
    // The mainloop goes, then the images.
    void tearDownDiskRoot();

    std::unique_ptr<vqe_testing::TestRoot> root_;
    std::unique_ptr<vqe_testing::LogCapture> log_;
    sim::DiskImages disks_;
};

} // namespace recorder_testing
