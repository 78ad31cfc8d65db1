/*
 * Builds and removes the disk-backed environment of the engine tests. The root comes first because
 * the log capture and the images are placed by it, and the mainloop starts last, once the images
 * exist and prepare has run.
 */
#include "disk_image_fixture.h"

#include "file_engine.h"
#include "mainloop.h"
#include "utilities.h"

#include "vqe_common/logger.h"

namespace recorder_testing {

void startRecorderLoop()
{
    setup_storage_dirs();
    ASSERT_EQ(0, mainloop_init());
    file_set_timing({50, 1, 50});
}

void DiskImageTest::setUpDiskRoot(uint64_t sda_size, uint64_t sdb_size, const char* fallback_dir, int log_level,
                                  const std::function<void()>& prepare)
{
    root_ = std::make_unique<vqe_testing::TestRoot>();
    log_ = std::make_unique<vqe_testing::LogCapture>(*root_);
    vqe_common::setLogLevel(static_cast<uint8_t>(log_level));
    std::string error;
    if (sim::create_disk_images(root_->path(), sda_size, sdb_size, fallback_dir, &disks_, &error) != 0) {
        // The skip returns from this function only, before prepare and the mainloop start.
        GTEST_SKIP() << "no disk-backed filesystem for the O_DIRECT images: " << error;
    }
    if (prepare)
        prepare();
    startRecorderLoop();
}

void DiskImageTest::tearDownDiskRoot()
{
    mainloop_destroy();
    // An empty sda_file means there are no images to remove.
    if (!disks_.sda_file.empty())
        sim::remove_disk_images(disks_);
    disks_ = {};
}

} // namespace recorder_testing
