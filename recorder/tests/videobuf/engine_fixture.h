// Fixture of the videobuf engine tests: a private root with the simulated
// video buffer device served in-process (its frame source stepped by the
// test), two disk images, the storage and display directories, the
// mainloop, the logger captured and every register write recorded.
#pragma once

#include "videobuf.h"
#include "videobuf_priv.h"

#include "disk_image_fixture.h"
#include "libs_test_support.h"
#include "videobuf_device.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vb_testing {

constexpr uint64_t kMiB = 1ull << 20;

struct RegWrite {
    uint32_t offset;
    uint32_t value;
    bool operator==(const RegWrite& o) const { return offset == o.offset && value == o.value; }
};

// Error events of the video application, as the bus delivers them.
class EventListener {
public:
    EventListener();
    ~EventListener();
    // Video error ids received so far, after waiting for `expected` of them.
    std::vector<uint32_t> videoEvents(size_t expected);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class EngineTest : public recorder_testing::DiskImageTest {
protected:
    // Reserved memory of the device; tests that need another size override.
    virtual uint64_t reserved() const { return kMiB; }

    void SetUp() override;
    void TearDown() override;

    // A small configuration: frames of 7936 bytes (8192 with the gap),
    // 50 fps recording, 25 fps playback, two buffers of 1000 frames. With
    // 1 MiB: 49 write descriptors of 2 frames, 25 read descriptors.
    static wire::vbuf_config smallConfig();

    // videobuf_init and videobuf_start; the engine stays in engine_.
    videobuf_engine* startEngine(const wire::vbuf_config& conf);
    void destroyEngine();

    // The source makes `descriptors` descriptors; the engine's interrupt
    // handler runs once, without the mainloop (completions stay pending).
    void interrupt(unsigned descriptors);
    // Runs the mainloop until `condition` holds or the time is up.
    bool pumpUntil(const std::function<bool()>& condition, int timeout_ms = 30000);
    // Runs the mainloop until no write is in flight.
    bool drain(int timeout_ms = 30000);
    // Frames the recording buffer holds (as RECORD_INFO reports them).
    uint32_t framesWritten();

    // Bytes of the buffer `index` as the file engine lays them out: ring
    // offset `offset`, striped over the two images.
    std::vector<uint8_t> readRing(int index, uint64_t offset, size_t length);

    std::vector<std::string> freshLog();
    bool logged(const std::string& text);
    std::string page40();

    std::unique_ptr<sim::VideobufDevice> device_;
    videobuf_engine* engine_ = nullptr;
    std::vector<RegWrite> writes_;
    size_t log_seen_ = 0;
};

} // namespace vb_testing
