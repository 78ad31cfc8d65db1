// The simulated video buffer device "/dev/dkx_videobuf": reserved DMA memory
// (one sparse shared-memory file at a fixed bus address) carved into channel
// buffers, the FPGA register window, per-open interrupt enables and counts,
// and the slow-motion writer as a frame source that fills channel 1's ring
// and raises the writer interrupt. Served under a camera root by the board,
// or in-process by tests and benchmarks.
//
// Frame content: every 4 KiB page of a frame starts with a stamp (frame
// counter, descriptor index, page number in channel 1's buffer); the rest of
// the page is a pattern fixed by the page number, written once. A frame read
// back from anywhere can so be checked byte for byte with verify_frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr uint64_t kVideobufBusBase = 0x40000000ull;
// Bus addresses must fit the 32-bit registers.
constexpr uint64_t kVideobufMaxReserved = 2ull << 30;
constexpr uint64_t kVideobufBoardReserved = 256ull << 20;
constexpr uint32_t kVideobufRegsSize = 0x200000;
constexpr uint32_t kVideobufSlomoBlock = 0x1E0000;
constexpr size_t kVideobufStampSize = 16;

// Switches that make the device fail the way a driver can.
struct VideobufFaults {
    int enable_irq_errno = 0;  // VIDEOBUF_IOC_ENABLE_IRQ fails with this
    bool alloc_enomem = false; // VIDEOBUF_IOC_ALLOC_DMA finds no memory
    int query_errno = 0;       // VIDEOBUF_IOC_QUERY_DMA fails with this
    int mmap_errno = 0;        // mappings fail with this ...
    int mmap_page = -1;        // ... at this page offset only (-1: all)
    bool short_read = false;   // a read hands over 8 bytes
};

struct VideobufOptions {
    uint64_t reserved_size = kVideobufBoardReserved;
    // The register file shared with the firmware (created when missing);
    // empty: a window of the device's own.
    std::string fpga_file;
    // Frames per second of the source; 0: the configured recording rate.
    double frame_rate = 0;
    // The source runs by itself at the rate; false: only produce() makes
    // frames.
    bool free_running = true;
    // Where each produced descriptor and each frame the reader shows in
    // playback is logged, one line each (empty: not).
    std::string log_file;
    // The reader checks every frame it shows byte for byte (costs a frame
    // compare per step).
    bool verify_shown = true;
};

// What the playback output shows at one step of the slow-motion reader.
enum class VideobufOutput { LiveView, TestPattern, Playback };

struct ShownFrame {
    VideobufOutput output;
    bool moved;           // the reader stepped (false: held)
    uint32_t descriptor;  // read descriptor the reader is on
    uint64_t counter;     // stamp of the frame there (the source's counter)
    bool intact;          // the frame there checks out byte for byte
    // A restart has put the reader on a frame: until then it walks whatever
    // the read memory held at power-on, which is neither a recorded frame
    // nor a damaged one.
    bool selected = false;
};

// One descriptor the source completed.
struct ProducedDescriptor {
    uint64_t first_frame;  // counter of its first frame (0, 1, 2 ...)
    uint32_t index;        // descriptor index in the ring
    uint32_t address;      // bus address of its first frame
    int64_t time_ms;       // monotonic
};

class VideobufDevice {
public:
    VideobufDevice(std::string node_path, VideobufOptions options = {});
    ~VideobufDevice();
    VideobufDevice(const VideobufDevice&) = delete;
    VideobufDevice& operator=(const VideobufDevice&) = delete;

    // Creates the memory and the node and starts serving: 0, or a negative
    // errno value with `error` saying why.
    int start(std::string* error = nullptr);
    void stop();

    void set_faults(const VideobufFaults& faults);
    // The recording rate of the last buffer configuration the firmware sent.
    void set_config_rate(unsigned record_fps);
    // Overrides the rate (0: back to the configured one).
    void set_frame_rate(double fps);
    // One step of the paced source at `now_ns` (CLOCK_MONOTONIC's scale): the
    // frame due then, if any, after skipping the frame periods it was late
    // for. The free-running source steps itself so; tests step a device that
    // does not run by itself. Frames made: 0 or 1.
    unsigned pace(int64_t now_ns);
    // Makes `descriptors` descriptors' worth of frames now: the number made
    // (0 when the writer is not enabled or its geometry is unusable).
    unsigned produce(unsigned descriptors);

    // The slow-motion reader (see the model's notes in the source): one
    // frame period; what the output shows then.
    ShownFrame step_reader();
    // Frame periods per second of the free-running reader (the firmware's
    // playback rate); 0 stops it. Only with free_running.
    void set_playback_rate(unsigned playback_fps);
    // The last steps of the reader, oldest first.
    std::vector<ShownFrame> shown() const;
    uint64_t reader_steps() const;

    // A buffer left in a channel by an earlier user: 0 or a negative errno.
    int preallocate(uint32_t channel, uint64_t size);

    // What the device holds, for tests.
    uint32_t reg(uint32_t offset) const;
    void set_reg(uint32_t offset, uint32_t value);
    uint64_t channel_address(uint32_t channel) const;
    uint64_t channel_size(uint32_t channel) const;
    size_t mappings() const;
    int irq_users(uint32_t channel) const;
    int opens() const;
    std::vector<ProducedDescriptor> produced() const;
    uint64_t frames_produced() const;
    // Frames the paced source skipped because it was late.
    uint64_t frames_skipped() const;
    // Geometry problems the source has logged.
    std::vector<std::string> source_problems() const;

    // Checks one frame as read back (`aligned` bytes, `framesize` of them the
    // frame's own): stamps and pattern. The frame's counter and descriptor
    // index on success.
    static bool verify_frame(const uint8_t* data, uint64_t framesize, uint64_t aligned, uint64_t* counter,
                             uint32_t* descriptor, std::string* why = nullptr);

    struct State;

private:
    std::unique_ptr<State> s_;
};

} // namespace sim
