/*
 * Simulates the video buffer driver and the hardware behind it. Client requests arrive through the
 * DeviceHandler methods on the node's thread and change the tables of channels, opens and
 * mappings. A source thread paces frames into channel 1's buffer as the writer's registers
 * describe it, a reader thread steps through channel 3's buffer, and both raise interrupts that
 * read() hands out as counts per open. One mutex guards this state, and the two threads give it up
 * just while they wait on the shared condition variable. start() maps the memory and registers
 * before it lets requests in, and stop() joins the threads before it unmaps them.
 */
#include "videobuf_device.h"

#include "devnode.h"
#include "frame_pacer.h"
#include "dkx_videobuf.h"
#include "videobuf_counts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;
// XORed into the page number of each stamp; verify_frame applies the same XOR to get the number
// back.
constexpr uint32_t kStampMagic = 0x46425653; // "SVBF"
// The monotonic clock keeps a change of the wall clock from looking like missed periods to the
// pacer.
int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t nowMs()
{
    return nowNs() / 1000000;
}

// Writes the low byte first whatever the host's byte order or the alignment of p: 0x12345678
// becomes 78 56 34 12.
void putU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The fixed content of one page of channel 1's buffer.
void fillPattern(uint8_t* page, uint32_t page_number)
{
    // The page number alone seeds this xorshift sequence, so verify_frame can rebuild a page's
    // content without keeping a copy of it.
    uint32_t x = page_number * 0x9E3779B9u + 0x7F4A7C15u;
    for (size_t i = 0; i < kPage; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        putU32(page + i, x);
    }
}

// Pages of a frame that carry a stamp: those with room for one inside the
// frame's own bytes.
uint64_t stampedPages(uint64_t framesize)
{
    // Counts the pages p for which p x 4096 + kVideobufStampSize still lies within framesize. A
    // frame of 4096 bytes gives 1 and one of 8192 gives 2; the gap after the frame does not count.
    return (framesize + kPage - kVideobufStampSize) / kPage;
}

// The offset means something only while size is not 0. The size stays as the client asked for it,
// not rounded to pages, because allocDma and freeDma compare it exactly. A non-zero mmap_count or
// irq_users keeps the buffer from being freed.
struct Channel {
    uint64_t offset = 0;  // in the reserved memory
    uint64_t size = 0;    // 0: no buffer
    int mmap_count = 0;
    int irq_users = 0;
    uint32_t irq_count = 0;
};

// last_count is the value of the channel's irq_count up to which this open has been told; read()
// reports what came after it. raiseIrq wakes the opens whose irq_enabled is above zero.
struct OpenState {
    int irq_enabled[VIDEOBUF_NUM_CHANNELS] = {};
    uint32_t last_count[VIDEOBUF_NUM_CHANNELS] = {};
};

// unmap() gets just the map id, so the entry records which channel's mmap_count has to go down
// again.
struct MapEntry {
    uint32_t open_id;
    int target;  // channel, or 4 for the registers
};

bool hasIrq(uint32_t channel)
{
    return channel == 1 || channel == 3;
}

// Steps of the reader kept for shown().
constexpr size_t kShownKept = 4096;

// Registers of the playback output.
constexpr uint32_t kSysOutputReg = 0x0E0000 + 0x004;
constexpr uint32_t kPlayOutputReg = 0x1A0000 + 0x100;
constexpr uint32_t kTestPatternBit = 1u << 31;

} // namespace

// The DeviceHandler methods take the mutex themselves through requestLock(); the helpers below
// them, from allocDma to pace, expect it to be held already. The mutex is not recursive, so a
// helper that called back into open(), ioctl() or read() would deadlock.
struct VideobufDevice::State : public DeviceHandler {
    std::string path;
    VideobufOptions options;
    std::unique_ptr<DeviceNode> node;

    mutable std::mutex mutex;
    // Requests of the device waiting for the lock. A late source makes its
    // frames back to back and would keep the lock for as long as it is
    // late; it lets them in before its next frame, as a driver's calls
    // never wait for the frames that the hardware writes.
    std::atomic<int> requests_waiting{0};
    // map() hands this same descriptor to clients, so their mappings and `reserved` show the same
    // pages. The value -1 means not open, which stop() relies on.
    int memory = -1;
    uint8_t* reserved = nullptr;  // the reserved memory, mapped whole
    int fpga = -1;
    // Clients can write the registers through their own mapping at any moment, without the mutex;
    // hence volatile, and hence the copy in geometry_key.
    volatile uint32_t* regs = nullptr;
    Channel channels[VIDEOBUF_NUM_CHANNELS];
    std::map<uint32_t, OpenState> opens;
    std::map<uint32_t, MapEntry> maps;
    VideobufFaults faults;

    // The source.
    std::thread thread;
    // Shared by both threads for a quit, a change of rate and the last waiting request getting in.
    // Each waiter has to check its own condition again after waking.
    std::condition_variable wake;
    bool quit = false;
    unsigned config_rate = 0;
    double override_rate = 0;
    FramePacer pacer;
    bool pacer_started = false;  // false: restarts at the next step
    double pacer_rate = 0;
    uint64_t skipped = 0;
    // The writer settings last seen: on/off combined with the buffer's place and size, frame size
    // in units of 128 bytes, gap, ring start, ring end, frames per descriptor. makeFrames works
    // from this copy, so a client changing a register midway cannot move a write outside the range
    // that was checked.
    uint64_t geometry_key[6] = {};
    bool geometry_valid = false;
    uint64_t cur = 0;            // bus address of the next frame
    uint64_t desc_start = 0;
    uint32_t frame_in_desc = 0;
    // Runs on when the ring restarts, so frame numbers are not reused within the device's life.
    uint64_t counter = 0;
    uint64_t desc_first = 0;
    std::vector<bool> initialised;  // pattern written, per page of channel 1
    std::vector<ProducedDescriptor> produced;
    std::vector<std::string> problems;
    FILE* log = nullptr;

    // The reader.
    std::thread reader_thread;
    unsigned playback_rate = 0;
    std::deque<ShownFrame> shown;
    uint64_t reader_steps = 0;
    bool reader_selected = false;  // a restart has put the reader on a frame

    // The count goes up before the wait for the mutex, so the source sees the request when it next
    // looks. With two requests waiting, the first to get in leaves the count at 1 and the second
    // brings it to 0 and wakes the source, which still has to wait until this lock is released.
    std::unique_lock<std::mutex> requestLock()
    {
        ++requests_waiting;
        std::unique_lock<std::mutex> lock(mutex);
        if (--requests_waiting == 0)
            wake.notify_all();
        return lock;
    }

    // DeviceHandler, on the node's thread.
    int open(uint32_t open_id, int) override
    {
        auto lock = requestLock();
        opens[open_id] = OpenState{};
        return 0;
    }

    // Gives back the enables the open still held; otherwise a client that closed without disabling
    // would keep freeDma at -EBUSY. Mappings are left alone here, since they end through unmap().
    void release(uint32_t open_id) override
    {
        auto lock = requestLock();
        auto o = opens.find(open_id);
        if (o == opens.end())
            return;
        for (uint32_t c = 0; c < VIDEOBUF_NUM_CHANNELS; ++c) {
            int n = videobuf_release_enables(&o->second.irq_enabled[c]);
            videobuf_drop_users(&channels[c].irq_users, n);
        }
        opens.erase(o);
    }

    int ioctl(uint32_t open_id, uint32_t request, std::vector<uint8_t>& argument) override
    {
        // Foreign types and numbers are turned away before the lock is taken. The switch compares
        // the whole request code, so a known number with another size or direction ends at -ENOTTY
        // as well.
        if (_IOC_TYPE(request) != VIDEOBUF_IOC_MAGIC || _IOC_NR(request) > VIDEOBUF_IOC_MAXNR)
            return -ENOTTY;
        auto lock = requestLock();
        OpenState& file = opens[open_id];
        switch (request) {
        case VIDEOBUF_IOC_GET_RESERVED_SIZE:
            for (int i = 0; i < 8; ++i)
                argument[i] = static_cast<uint8_t>(options.reserved_size >> (8 * i));
            return 0;
        case VIDEOBUF_IOC_ALLOC_DMA:
            return allocDma(argument);
        case VIDEOBUF_IOC_FREE_DMA:
            return freeDma(argument);
        case VIDEOBUF_IOC_QUERY_DMA:
            return queryDma(argument);
        case VIDEOBUF_IOC_ENABLE_IRQ:
            // The client passes an int: -1 arrives here as 4294967295 and fails the range check in
            // enableIrq.
            return enableIrq(file, getU32(argument.data()));
        case VIDEOBUF_IOC_DISABLE_IRQ: {
            uint32_t c = getU32(argument.data());
            if (c >= VIDEOBUF_NUM_CHANNELS)
                return -EINVAL;
            int n = videobuf_disable(&file.irq_enabled[c]);
            videobuf_drop_users(&channels[c].irq_users, n);
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }

    // The page offset chooses what is mapped, not a position within it: VIDEOBUF_MMAP_REGS_PGOFF
    // is the register window and a smaller value is a channel number. On success `out` and
    // `offset` tell the node which file to map and from where; a refusal leaves the counts and the
    // table unchanged.
    int map(uint32_t open_id, uint32_t map_id, const vqe_common::DeviceMapRequest& request, int& out,
            uint64_t& offset) override
    {
        auto lock = requestLock();
        if (request.page_offset > VIDEOBUF_MMAP_REGS_PGOFF)
            return -EINVAL;
        // A negative mmap_page makes the injected error hit each valid page offset; otherwise just
        // the mapping of that one fails.
        if (faults.mmap_errno != 0 &&
            (faults.mmap_page < 0 || static_cast<uint64_t>(faults.mmap_page) == request.page_offset))
            return -faults.mmap_errno;
        if (request.page_offset == VIDEOBUF_MMAP_REGS_PGOFF) {
            if (request.length > kVideobufRegsSize)
                return -EINVAL;
            out = fpga;
            offset = 0;
            maps[map_id] = MapEntry{open_id, VIDEOBUF_MMAP_REGS_PGOFF};
            return 0;
        }
        Channel& ch = channels[request.page_offset];
        if (ch.size == 0)
            return -ENODEV;
        if (request.length > ch.size)
            return -ENOMEM;
        // Holds off freeDma until unmap() lowers the count, as the client would otherwise keep a
        // window on memory that may go to another channel.
        ++ch.mmap_count;
        out = memory;
        offset = ch.offset;
        maps[map_id] = MapEntry{open_id, static_cast<int>(request.page_offset)};
        return 0;
    }

    void unmap(uint32_t, uint32_t map_id) override
    {
        auto lock = requestLock();
        auto m = maps.find(map_id);
        if (m == maps.end())
            return;
        // A register mapping has a target beyond the channels and no count to lower.
        if (m->second.target < static_cast<int>(VIDEOBUF_NUM_CHANNELS) &&
            channels[m->second.target].mmap_count > 0)
            --channels[m->second.target].mmap_count;
        maps.erase(m);
    }

    // Reports the difference between two running counts for each channel instead of the number of
    // wake-ups, so nine interrupts between two reads come out as 9 even though the open became
    // readable once.
    int read(uint32_t open_id, size_t size, std::vector<uint8_t>& out) override
    {
        if (size != sizeof(videobuf_irq_counts))
            return -EINVAL;
        auto lock = requestLock();
        OpenState& file = opens[open_id];
        out.assign(sizeof(videobuf_irq_counts), 0);
        for (uint32_t c = 0; c < VIDEOBUF_NUM_CHANNELS; ++c) {
            uint32_t n = videobuf_unreported(file.irq_enabled[c], channels[c].irq_count, file.last_count[c]);
            if (n != 0)
                file.last_count[c] = channels[c].irq_count;
            putU32(out.data() + 4 * c, n);
        }
        // Done before the lock is released. raiseIrq needs that lock, so an interrupt is either
        // part of the counts just taken or wakes the open again after this.
        node->rearm(open_id);
        if (faults.short_read)
            out.resize(8);
        return static_cast<int>(out.size());
    }

    // Requests, with the lock held.
    static void getMem(const std::vector<uint8_t>& a, videobuf_dma_mem& m)
    {
        // The record is two 32-bit fields followed by two 64-bit ones, low half first, 24 bytes in
        // all. The vector has to hold that many, since nothing here checks its length.
        m.channel = getU32(a.data());
        m.reserved = getU32(a.data() + 4);
        m.dma_addr = getU32(a.data() + 8) | static_cast<uint64_t>(getU32(a.data() + 12)) << 32;
        m.size = getU32(a.data() + 16) | static_cast<uint64_t>(getU32(a.data() + 20)) << 32;
    }
    static void putMem(std::vector<uint8_t>& a, const videobuf_dma_mem& m)
    {
        putU32(a.data(), m.channel);
        putU32(a.data() + 4, m.reserved);
        putU32(a.data() + 8, static_cast<uint32_t>(m.dma_addr));
        putU32(a.data() + 12, static_cast<uint32_t>(m.dma_addr >> 32));
        putU32(a.data() + 16, static_cast<uint32_t>(m.size));
        putU32(a.data() + 20, static_cast<uint32_t>(m.size >> 32));
    }

    // First fit in the reserved memory, page by page.
    bool carve(uint64_t size, uint64_t& offset) const
    {
        uint64_t need = (size + kPage - 1) / kPage * kPage;
        std::vector<std::pair<uint64_t, uint64_t>> used;
        for (const Channel& ch : channels)
            if (ch.size != 0)
                used.push_back({ch.offset, (ch.size + kPage - 1) / kPage * kPage});
        // Order by offset lets `at` move from the end of one buffer to the next. With buffers at
        // 0..2 MiB and 3..4 MiB, a need of 1 MiB stops at 2 MiB, while a need of 2 MiB does not
        // fit the gap and moves on to 4 MiB.
        std::sort(used.begin(), used.end());
        uint64_t at = 0;
        for (const auto& u : used) {
            if (u.first >= at + need)
                break;
            at = std::max(at, u.first + u.second);
        }
        // Filling the region exactly is allowed: 6 MiB at 2 MiB fits into 8 MiB.
        if (at + need > options.reserved_size)
            return false;
        offset = at;
        return true;
    }

    // Asking again with the same size returns the existing address, so a client can pick up a
    // buffer that outlived an earlier open; any other size gives -EBUSY. The failures after the
    // first check write the record back with the values it came with.
    int allocDma(std::vector<uint8_t>& argument)
    {
        videobuf_dma_mem m;
        getMem(argument, m);
        if (m.channel >= VIDEOBUF_NUM_CHANNELS || m.size < VIDEOBUF_MIN_DMA_SIZE)
            return -EINVAL;
        Channel& ch = channels[m.channel];
        int result = 0;
        if (ch.size != 0) {
            if (ch.size == m.size)
                m.dma_addr = kVideobufBusBase + ch.offset;
            else
                result = -EBUSY;
        } else {
            uint64_t offset = 0;
            if (faults.alloc_enomem || !carve(m.size, offset)) {
                result = -ENOMEM;
            } else {
                ch.offset = offset;
                ch.size = m.size;
                m.dma_addr = kVideobufBusBase + offset;
                // Channel 1 is the one the source writes, and each of its pages has to receive its
                // pattern once in the new buffer.
                if (m.channel == 1)
                    initialised.assign((m.size + kPage - 1) / kPage, false);
            }
        }
        putMem(argument, m);
        return result;
    }

    // A client sees the first check that fails: no buffer, then a size or address that does not
    // match, then still in use. The order is part of the behaviour and the tests rely on it.
    int freeDma(std::vector<uint8_t>& argument)
    {
        videobuf_dma_mem m;
        getMem(argument, m);
        if (m.channel >= VIDEOBUF_NUM_CHANNELS)
            return -EINVAL;
        Channel& ch = channels[m.channel];
        if (ch.size == 0)
            return -ENODEV;
        if (m.size != ch.size || m.dma_addr != kVideobufBusBase + ch.offset)
            return -EINVAL;
        // Punching the hole below would turn the pages of a live mapping to zeros under the
        // client.
        if (ch.irq_users != 0 || ch.mmap_count != 0)
            return -EBUSY;
        // The memory goes back to the reserved region: no pages stay behind.
        fallocate(memory, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(ch.offset),
                  static_cast<off_t>((ch.size + kPage - 1) / kPage * kPage));
        ch.offset = 0;
        ch.size = 0;
        if (m.channel == 1)
            initialised.clear();
        return 0;
    }

    // A channel without a buffer is no error: the answer is 0 with size and address both zero.
    int queryDma(std::vector<uint8_t>& argument)
    {
        videobuf_dma_mem m;
        getMem(argument, m);
        if (m.channel >= VIDEOBUF_NUM_CHANNELS)
            return -EINVAL;
        if (faults.query_errno != 0)
            return -faults.query_errno;
        const Channel& ch = channels[m.channel];
        m.size = ch.size;
        m.dma_addr = ch.size != 0 ? kVideobufBusBase + ch.offset : 0;
        putMem(argument, m);
        return 0;
    }

    int enableIrq(OpenState& file, uint32_t c)
    {
        if (c >= VIDEOBUF_NUM_CHANNELS)
            return -EINVAL;
        if (!hasIrq(c))
            return -ENODEV;
        Channel& ch = channels[c];
        if (ch.size == 0)
            return -ENODEV;
        // The count restarts, and the injected error can strike, only when the line has to be
        // brought up. Resetting it with other users present would break the last_count values they
        // hold against the running count.
        if (videobuf_enable_needs_line(ch.irq_users)) {
            if (faults.enable_irq_errno != 0)
                return -faults.enable_irq_errno;
            ch.irq_count = 0;
        }
        // An open that joins after 9 interrupts starts at 9, so after two more its read gives 2
        // and not 11.
        if (videobuf_enable_done(&ch.irq_users, &file.irq_enabled[c]))
            file.last_count[c] = ch.irq_count;
        return 0;
    }

    // Without users nothing is even counted, so interrupts from before the first enable are gone
    // for good.
    void raiseIrq(uint32_t c)
    {
        Channel& ch = channels[c];
        if (ch.irq_users <= 0)
            return;
        ++ch.irq_count;
        for (const auto& o : opens)
            if (o.second.irq_enabled[c] > 0)
                node->wake(o.first);
    }

    // The source, with the lock held. Reads the writer's registers; false
    // when they describe no usable ring.
    bool checkGeometry()
    {
        // Register offsets are in bytes while regs is indexed in 32-bit words, hence the divisions
        // by 4 throughout.
        const uint32_t b = kVideobufSlomoBlock / 4;
        uint64_t key[6] = {regs[b + 0x304 / 4], regs[b + 0x214 / 4], regs[b + 0x228 / 4],
                           regs[b + 0x21C / 4], regs[b + 0x220 / 4], regs[b + 0x358 / 4]};
        const Channel& ch = channels[1];
        // Adding 1 tells a buffer at offset 0 apart from a writer that is off. The size goes into
        // the upper half, so a 2 MiB buffer at offset 0 gives 0x0020000000000001.
        key[0] = key[0] == 1 ? ch.offset + 1 : 0;  // a new buffer restarts the ring too
        if (key[0] != 0)
            key[0] |= ch.size << 32;
        bool same = std::equal(key, key + 6, geometry_key);
        // Unchanged settings keep both the earlier verdict and the place in the ring. Without this
        // the ring would restart with each frame, and a bad setup would be reported again at each
        // one.
        if (same)
            return geometry_valid;
        std::copy(key, key + 6, geometry_key);
        geometry_valid = false;
        const uint64_t framesize = key[1] * 128;
        const uint64_t start = key[3], end = key[4], factor = key[5];
        const uint64_t bus = kVideobufBusBase + ch.offset;
        if (key[0] == 0)
            return false;  // writer off: nothing to say
        char why[160] = "";
        // The ring must lie inside channel 1's buffer and have room for at least one frame. A zero
        // frame size or factor is refused here because makeFrames divides by their product with
        // the gap included.
        if (ch.size == 0)
            snprintf(why, sizeof why, "no slow-motion writer buffer");
        else if (framesize == 0 || factor == 0)
            snprintf(why, sizeof why, "frame size %" PRIu64 ", %" PRIu64 " frames per descriptor", framesize, factor);
        else if (start < bus || end > bus + ch.size || start + framesize > end)
            snprintf(why, sizeof why, "ring 0x%" PRIx64 "..0x%" PRIx64 " outside the buffer 0x%" PRIx64 "+0x%" PRIx64,
                     start, end, bus, ch.size);
        if (why[0] != '\0') {
            problems.push_back(why);
            fprintf(stderr, "sim-board: videobuf writer: %s; nothing written\n", why);
            return false;
        }
        geometry_valid = true;
        // The next frame opens a new descriptor at the ring's start, and a descriptor left half
        // done is dropped without an entry in `produced`.
        cur = start;
        desc_start = start;
        frame_in_desc = 0;
        return true;
    }

    // Fills a page's pattern only when the page is first used, so a later lap of the ring writes
    // just the stamps, 16 bytes a page. Pages without room for a stamp, including pure gap pages,
    // keep the plain pattern. The address must already have passed checkGeometry.
    void writeFrame(uint64_t address, uint64_t framesize, uint64_t aligned, uint32_t descriptor)
    {
        const Channel& ch = channels[1];
        const uint64_t offset = address - (kVideobufBusBase + ch.offset);
        uint8_t* buffer = reserved + ch.offset;
        const uint64_t stamped = stampedPages(framesize);
        for (uint64_t p = 0; p < aligned / kPage; ++p) {
            const uint64_t in_buffer = offset + p * kPage;
            // Counted from the start of the channel's buffer, so a frame copied elsewhere still
            // carries the numbers of the pages it was made in.
            const uint64_t page_number = in_buffer / kPage;
            // The gap after the last frame may reach past the end of the buffer, as the check of
            // the ring covers the frame's own bytes only.
            if (in_buffer + kPage > ch.size)
                break;
            if (!initialised[page_number]) {
                fillPattern(buffer + in_buffer, static_cast<uint32_t>(page_number));
                initialised[page_number] = true;
            }
            if (p >= stamped)
                continue;
            uint8_t* stamp = buffer + in_buffer;
            for (int i = 0; i < 8; ++i)
                stamp[i] = static_cast<uint8_t>(counter >> (8 * i));
            putU32(stamp + 8, descriptor);
            putU32(stamp + 12, static_cast<uint32_t>(page_number) ^ kStampMagic);
        }
    }

    // Makes `frames` frames; the number made.
    uint64_t makeFrames(uint64_t frames)
    {
        if (!checkGeometry())
            return 0;
        const uint32_t b = kVideobufSlomoBlock / 4;
        const uint64_t framesize = geometry_key[1] * 128;
        const uint64_t aligned = framesize + geometry_key[2];
        const uint64_t start = geometry_key[3], end = geometry_key[4], factor = geometry_key[5];
        const uint64_t desc_bytes = aligned * factor;
        for (uint64_t n = 0; n < frames; ++n) {
            if (frame_in_desc == 0) {
                desc_start = cur;
                desc_first = counter;
            }
            // With frames of 5120 bytes, a gap of 3072 and two frames per descriptor, desc_bytes
            // is 16384, so a descriptor starting 32768 bytes into the ring has index 2.
            const uint32_t descriptor = static_cast<uint32_t>((desc_start - start) / desc_bytes);
            writeFrame(cur, framesize, aligned, descriptor);
            ++counter;
            cur += aligned;
            if (++frame_in_desc == factor) {
                frame_in_desc = 0;
                // The register and the record are set before the interrupt is raised, so a client
                // it wakes finds the descriptor that was just completed.
                regs[b + 0x224 / 4] = static_cast<uint32_t>(desc_start);
                ProducedDescriptor d{desc_first, descriptor, static_cast<uint32_t>(desc_start), nowMs()};
                produced.push_back(d);
                if (log != nullptr)
                    fprintf(log, "descriptor %" PRIu32 " frames %" PRIu64 "..%" PRIu64 " at 0x%08" PRIx32 " t=%" PRId64
                                 "\n",
                            d.index, d.first_frame, d.first_frame + factor - 1, d.address, d.time_ms);
                raiseIrq(1);
            }
            // Wraps when the next frame would not fit, its gap left out. Six such frames end at 5
            // x 8192 + 5120 = 46080: the sixth, at 40960, just fits, and the next, at 49152, goes
            // back to the start.
            if (cur + framesize > end)
                cur = start;
        }
        if (log != nullptr)
            fflush(log);
        return frames;
    }

    // The slow-motion reader. Nothing defines this hardware beyond the
    // registers the recorder programs, so the model is inferred from how the
    // recorder drives it:
    // - while 0x310 is 0, each frame period moves 0x344 to the next read
    //   descriptor (0x364 frames of 0x324 x 128 + 0x320 bytes each, from
    //   0x338, wrapping past 0x33C), shows the frame there and raises the
    //   reader interrupt (channel 3); 0x310 = 1 holds it where it is;
    // - a write of 0x314 restarts it at 0x340. The recorder writes 0 there
    //   every time, so the model keeps the register at 1 and takes a 0 as
    //   that write (re-arming it when the restart is done);
    // - the output shows the test pattern while 0x100 bit 31 of the playback
    //   output is set, else live view while system 0x004 is 1, else what the
    //   reader shows;
    // - until the first restart the reader runs over the read memory as it
    //   came up (the recorder configures the ring with the reader running,
    //   before the firmware picks live view): that is logged as start-up
    //   content, not as frames.
    ShownFrame stepReader()
    {
        const uint32_t b = kVideobufSlomoBlock / 4;
        // A counter of UINT64_MAX means that no frame was read, because the ring was unusable or
        // the position outside it.
        ShownFrame f{VideobufOutput::Playback, false, 0, UINT64_MAX, false};
        if ((regs[kPlayOutputReg / 4] & kTestPatternBit) != 0)
            f.output = VideobufOutput::TestPattern;
        else if (regs[kSysOutputReg / 4] == 1)
            f.output = VideobufOutput::LiveView;
        const Channel& ch = channels[3];
        const uint64_t bus = kVideobufBusBase + ch.offset;
        const uint64_t start = regs[b + 0x338 / 4], end = regs[b + 0x33C / 4];
        const uint64_t framesize = static_cast<uint64_t>(regs[b + 0x324 / 4]) * 128;
        const uint64_t aligned = framesize + regs[b + 0x320 / 4];
        // A value of 0 would leave the reader on the spot and make the descriptor's index a
        // division by zero.
        const uint64_t per = std::max<uint64_t>(uint64_t{regs[b + 0x364 / 4]}, 1);
        const bool usable = ch.size != 0 && framesize != 0 && start >= bus && end <= bus + ch.size && start <= end;
        ++reader_steps;
        if (usable && regs[b + 0x310 / 4] == 0) {
            uint64_t at = regs[b + 0x344 / 4];
            // A restart takes precedence over the ordinary advance. While the reader is held this
            // branch is not reached, so the restart stays pending until 0x310 is 0 again.
            if (regs[b + 0x314 / 4] == 0) {
                at = regs[b + 0x340 / 4];
                regs[b + 0x314 / 4] = 1;
                reader_selected = true;
            } else if (at < start || at > end) {
                at = start;
            } else {
                // With three descriptors of 8192 bytes and an end at start + 24192, the reader
                // goes from 16384 to 24576, which is past the end, and so returns to the start.
                at += aligned * per;
                if (at > end)
                    at = start;
            }
            // Catches a restart address outside the ring; the other two branches already yield a
            // position inside it.
            if (at < start || at > end)
                at = start;
            regs[b + 0x344 / 4] = static_cast<uint32_t>(at);
            f.moved = true;
            raiseIrq(3);
        }
        const uint64_t at = regs[b + 0x344 / 4];
        // Also runs for a held reader, which reports the frame it stands on with moved false. The
        // frame and its gap must lie within the buffer before any byte is read.
        if (usable && at >= start && at + aligned <= bus + ch.size) {
            f.descriptor = static_cast<uint32_t>((at - start) / (aligned * per));
            const uint8_t* frame = reserved + ch.offset + (at - bus);
            uint64_t counter = 0;
            for (int i = 0; i < 8; ++i)
                counter |= static_cast<uint64_t>(frame[i]) << (8 * i);
            f.counter = counter;
            // Stays false when verify_shown is off, so intact alone does not mean damage; the log
            // writes "(damaged)" only with the check on.
            f.intact = options.verify_shown && verify_frame(frame, framesize, aligned, nullptr, nullptr, nullptr);
        }
        f.selected = reader_selected;
        shown.push_back(f);
        // Beyond 4096 steps the oldest is dropped; reader_steps still counts them all.
        if (shown.size() > kShownKept)
            shown.pop_front();
        if (log != nullptr && f.moved && f.output == VideobufOutput::Playback && !f.selected) {
            fprintf(log, "reader start-up content at descriptor %" PRIu32 " (no frame selected yet) t=%" PRId64 "\n",
                    f.descriptor, nowMs());
            fflush(log);
        } else if (log != nullptr && f.moved && f.output == VideobufOutput::Playback) {
            fprintf(log, "shown descriptor %" PRIu32 " frame %" PRIu64 "%s t=%" PRId64 "\n", f.descriptor, f.counter,
                    options.verify_shown && !f.intact ? " (damaged)" : "", nowMs());
            fflush(log);
        }
        return f;
    }

    void runReader()
    {
        std::unique_lock<std::mutex> lock(mutex);
        int64_t next_ms = 0;
        while (!quit) {
            // Clearing the deadline gives a rate set later a full period before its first step,
            // instead of measuring it against an old deadline.
            if (playback_rate == 0 || regs == nullptr) {
                next_ms = 0;
                wake.wait(lock);
                continue;
            }
            const int64_t now = nowMs();
            // Whole milliseconds: 60 a second gives 16 ms, and rates above 1000 are held at 1 ms.
            const int64_t period = std::max<int64_t>(1, 1000 / playback_rate);
            if (next_ms == 0)
                next_ms = now + period;
            if (now >= next_ms) {
                stepReader();
                // A late step does not make the reader rush to catch up.
                next_ms = std::max(next_ms + period, now + 1);
            }
            // Waiting gives up the mutex, which lets requests in. Waking early does no harm, as
            // the deadline is tested again.
            wake.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, next_ms - nowMs())));
        }
    }

    // An override above zero wins; setting it to 0 hands control back to the configured rate.
    double rate() const { return override_rate > 0 ? override_rate : config_rate; }

    // One step of the paced source at `now_ns`: the frame due then, if any.
    unsigned pace(int64_t now_ns)
    {
        const double fps = rate();
        // Starting afresh on a new rate keeps time that passed at the old one from being counted
        // as skipped periods.
        if (!pacer_started || fps != pacer_rate) {
            pacer.restart(now_ns, fps);
            pacer_rate = fps;
            pacer_started = true;
        }
        // The pacer moves on even while the writer is off and its result is dropped, so turning
        // the writer on later does not report the idle time as lost frames.
        const FramePacer::Step step = pacer.step(now_ns);
        if (!step.make || !checkGeometry())
            return 0;
        if (step.skipped != 0) {
            // Periods missed while the writer was on: lost by the source, so
            // that the recorder is never blamed for them.
            skipped += step.skipped;
            if (log != nullptr)
                fprintf(log, "source late: %" PRIu64 " frame(s) skipped before frame %" PRIu64 " t=%" PRId64 "\n",
                        step.skipped, counter, now_ns / 1000000);
        }
        return static_cast<unsigned>(makeFrames(1));
    }

    // Holds the mutex from one frame to the next and releases it only in the waits, so a source
    // that is late goes through this loop without a pause.
    void runSource()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!quit) {
            if (!options.free_running || rate() <= 0) {
                // A device stepped by pace() keeps its pacer: this thread
                // waking on a rate change must not restart it under the steps.
                if (options.free_running)
                    pacer_started = false;
                wake.wait(lock);
                continue;
            }
            // The mutex promises no turn to those who wait for it: this thread could unlock and
            // take it again before a request gets in. So it sleeps until the count is back at 0,
            // or until a quit.
            if (requests_waiting.load() > 0) {
                wake.wait(lock, [&] { return quit || requests_waiting.load() == 0; });
                continue;
            }
            pace(nowNs());
            const int64_t wait_ns = pacer.next_due_ns() - nowNs();
            // When the next frame is already due there is no wait at all. The limit of 100 ms also
            // covers a rate so low that the pacer answers INT64_MAX, which added to the current
            // time would overflow.
            if (wait_ns > 0)
                wake.wait_for(lock, std::chrono::nanoseconds(std::min<int64_t>(wait_ns, 100000000)));
        }
    }
};

// Opens nothing yet; a frame_rate from the options acts as an override from the beginning.
VideobufDevice::VideobufDevice(std::string node_path, VideobufOptions options) : s_(new State)
{
    s_->path = std::move(node_path);
    s_->options = std::move(options);
    s_->override_rate = s_->options.frame_rate;
}

// Both threads use the State through a reference, so they have to be joined before it is
// destroyed.
VideobufDevice::~VideobufDevice()
{
    stop();
}

// Returns 0 or a negative errno value. A failure at any step goes through `fail`, where stop()
// undoes the steps already done; the code is passed by value, so calls made while cleaning up
// cannot change it.
int VideobufDevice::start(std::string* error)
{
    State& s = *s_;
    auto fail = [&](int code, const std::string& why) {
        if (error != nullptr)
            *error = why;
        stop();
        return -code;
    };
    if (s.options.reserved_size < kPage || s.options.reserved_size > kVideobufMaxReserved)
        return fail(EINVAL, "reserved memory must be 4 KiB to 2 GiB");
    // A file in memory can be handed to clients for mapping, and freeDma can punch holes into it
    // to give pages back.
    s.memory = memfd_create("dkx_videobuf reserved", MFD_CLOEXEC);
    if (s.memory < 0 || ftruncate(s.memory, static_cast<off_t>(s.options.reserved_size)) != 0)
        return fail(errno, "reserved memory: " + std::string(strerror(errno)));
    if (s.options.fpga_file.empty()) {
        s.fpga = memfd_create("dkx_videobuf registers", MFD_CLOEXEC);
        if (s.fpga < 0 || ftruncate(s.fpga, kVideobufRegsSize) != 0)
            return fail(errno, "register window: " + std::string(strerror(errno)));
    } else {
        s.fpga = ::open(s.options.fpga_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct stat st;
        // Grows the file only when it is too short, so register values already in it are kept.
        if (s.fpga < 0 || fstat(s.fpga, &st) != 0 ||
            (st.st_size < kVideobufRegsSize && ftruncate(s.fpga, kVideobufRegsSize) != 0))
            return fail(errno, s.options.fpga_file + ": " + strerror(errno));
    }
    void* m = mmap(nullptr, s.options.reserved_size, PROT_READ | PROT_WRITE, MAP_SHARED, s.memory, 0);
    if (m == MAP_FAILED)
        return fail(errno, "reserved memory: " + std::string(strerror(errno)));
    s.reserved = static_cast<uint8_t*>(m);
    void* p = mmap(nullptr, kVideobufRegsSize, PROT_READ | PROT_WRITE, MAP_SHARED, s.fpga, 0);
    if (p == MAP_FAILED)
        return fail(errno, "register window: " + std::string(strerror(errno)));
    s.regs = static_cast<volatile uint32_t*>(p);
    // A log that cannot be opened is no failure: the pointer stays null and each writer of the log
    // checks it.
    if (!s.options.log_file.empty())
        s.log = fopen(s.options.log_file.c_str(), "ae");

    DeviceNodeOptions node_options;
    node_options.open_flags = vqe_common::DEV_OPEN_READ_BY_REQUEST;
    node_options.mode = 0600;
    // Started once the memory and registers are mapped, as requests may arrive from here on.
    s.node.reset(new DeviceNode(s.path, s, node_options));
    int r = s.node->start();
    if (r != 0)
        return fail(-r, s.path + ": " + strerror(-r));
    // Fresh registers read as 0, which stepReader would take for a restart at the address in 0x340
    // and so for a selected frame.
    s.regs[(kVideobufSlomoBlock + 0x314) / 4] = 1;  // armed for the recorder's restart write
    // Needed for a start after a stop(), which leaves the flag set.
    s.quit = false;
    s.thread = std::thread([&s] { s.runSource(); });
    // Without free running the reader moves through step_reader() alone; the source thread exists
    // in both cases but just waits.
    if (s.options.free_running)
        s.reader_thread = std::thread([&s] { s.runReader(); });
    return 0;
}

// Joins the threads first because they use the node, the mappings and the log, then ends the node,
// then releases the memory. Each handle goes back to its empty value, so a second call, or one
// after a partial start(), finds nothing left to do.
void VideobufDevice::stop()
{
    State& s = *s_;
    if (s.thread.joinable()) {
        {
            // Setting the flag under the mutex means a thread cannot test it, miss the
            // notification and then sleep on.
            std::lock_guard<std::mutex> lock(s.mutex);
            s.quit = true;
        }
        s.wake.notify_all();
        s.thread.join();
    }
    if (s.reader_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.quit = true;
        }
        s.wake.notify_all();
        s.reader_thread.join();
    }
    if (s.node)
        s.node->stop();
    s.node.reset();
    if (s.regs != nullptr)
        munmap(const_cast<uint32_t*>(s.regs), kVideobufRegsSize);
    s.regs = nullptr;
    if (s.reserved != nullptr)
        munmap(s.reserved, s.options.reserved_size);
    s.reserved = nullptr;
    for (int* fd : {&s.memory, &s.fpga}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (s.log != nullptr)
        fclose(s.log);
    s.log = nullptr;
}

void VideobufDevice::set_faults(const VideobufFaults& faults)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->faults = faults;
}

void VideobufDevice::set_config_rate(unsigned record_fps)
{
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->config_rate = record_fps;
        // Forces a restart of the pacer even when the rate stays the same, which the comparison in
        // pace() would not notice.
        s_->pacer_started = false;
    }
    s_->wake.notify_all();
}

// Takes precedence over set_config_rate while above zero. The notification comes after the unlock,
// so the woken threads do not run straight into a held mutex.
void VideobufDevice::set_frame_rate(double fps)
{
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->override_rate = fps;
        s_->pacer_started = false;
    }
    s_->wake.notify_all();
}

// Makes the frames at once, without regard to the pacer. The result leaves out a half-done
// descriptor that was finished on the way.
unsigned VideobufDevice::produce(unsigned descriptors)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->regs == nullptr || !s_->checkGeometry())
        return 0;
    // With two frames per descriptor and one already made, asking for three gives 3 x 2 + (2 - 1)
    // % 2 = 7 frames; with none begun the second term is 2 % 2 = 0.
    const uint64_t factor = s_->geometry_key[5];
    // Finish a descriptor the free-running source left half done first.
    uint64_t frames = descriptors * factor + (factor - s_->frame_in_desc) % factor;
    s_->makeFrames(frames);
    return descriptors;
}

ShownFrame VideobufDevice::step_reader()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->regs == nullptr)
        return ShownFrame{VideobufOutput::LiveView, false, 0, UINT64_MAX, false};
    return s_->stepReader();
}

void VideobufDevice::set_playback_rate(unsigned playback_fps)
{
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->playback_rate = playback_fps;
    }
    s_->wake.notify_all();
}

std::vector<ShownFrame> VideobufDevice::shown() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return std::vector<ShownFrame>(s_->shown.begin(), s_->shown.end());
}

uint64_t VideobufDevice::reader_steps() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->reader_steps;
}

// Goes through the same allocDma as a client's request, so the same checks and error codes apply.
// It needs only the channel table and also works before start().
int VideobufDevice::preallocate(uint32_t channel, uint64_t size)
{
    std::vector<uint8_t> argument(sizeof(videobuf_dma_mem), 0);
    videobuf_dma_mem m{};
    m.channel = channel;
    m.size = size;
    State::putMem(argument, m);
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->allocDma(argument);
}

// The offset is in bytes and is rounded down to its word, so 0x226 reads 0x224. Outside the
// window, or while the device is stopped, the result is 0.
uint32_t VideobufDevice::reg(uint32_t offset) const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->regs != nullptr && offset < kVideobufRegsSize ? s_->regs[offset / 4] : 0;
}

// Does not wake the threads: the source and the reader notice a new value at their next step.
void VideobufDevice::set_reg(uint32_t offset, uint32_t value)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->regs != nullptr && offset < kVideobufRegsSize)
        s_->regs[offset / 4] = value;
}

// The number is taken modulo the number of channels to keep the index inside the array, so one
// that is too large shows another channel instead of failing.
uint64_t VideobufDevice::channel_address(uint32_t channel) const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    const Channel& ch = s_->channels[channel % VIDEOBUF_NUM_CHANNELS];
    return ch.size != 0 ? kVideobufBusBase + ch.offset : 0;
}

uint64_t VideobufDevice::channel_size(uint32_t channel) const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->channels[channel % VIDEOBUF_NUM_CHANNELS].size;
}

// Counts register mappings too, unlike the mmap_count of the channels.
size_t VideobufDevice::mappings() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->maps.size();
}

int VideobufDevice::irq_users(uint32_t channel) const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->channels[channel % VIDEOBUF_NUM_CHANNELS].irq_users;
}

int VideobufDevice::opens() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return static_cast<int>(s_->opens.size());
}

std::vector<ProducedDescriptor> VideobufDevice::produced() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->produced;
}

uint64_t VideobufDevice::frames_produced() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->counter;
}

// The caller supplies the time, so a test can play through late steps without waiting. All calls
// should use one clock, since the pacer compares each time with the earlier ones.
unsigned VideobufDevice::pace(int64_t now_ns)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->regs == nullptr)
        return 0;
    const unsigned made = s_->pace(now_ns);
    if (s_->log != nullptr)
        fflush(s_->log);
    return made;
}

uint64_t VideobufDevice::frames_skipped() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->skipped;
}

std::vector<std::string> VideobufDevice::source_problems() const
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->problems;
}

// Takes counter, descriptor and first page number from the stamp at the front, rebuilds each page
// from them and compares all bytes, gap pages included. It shows that a frame is whole, not that
// it is the expected one: another complete frame passes too, so callers compare the counter. The
// outputs are set only on success, and `data` must have `aligned` readable bytes.
bool VideobufDevice::verify_frame(const uint8_t* data, uint64_t framesize, uint64_t aligned, uint64_t* counter,
                                  uint32_t* descriptor, std::string* why)
{
    auto bad = [&](const std::string& text) {
        if (why != nullptr)
            *why = text;
        return false;
    };
    const uint64_t pages = stampedPages(framesize);
    if (pages == 0 || aligned < pages * kPage)
        return bad("frame too small for a stamp");
    uint64_t first = 0;
    for (int i = 0; i < 8; ++i)
        first |= static_cast<uint64_t>(data[i]) << (8 * i);
    const uint32_t index = getU32(data + 8);
    // Later pages must carry the numbers that follow this one, so a frame pieced together from two
    // places in the ring fails. A blank page fails as well, because its bytes do not match the
    // pattern.
    const uint32_t page0 = getU32(data + 12) ^ kStampMagic;
    uint8_t expected[kPage];
    for (uint64_t p = 0; p < aligned / kPage; ++p) {
        const uint8_t* page = data + p * kPage;
        fillPattern(expected, static_cast<uint32_t>(page0 + p));
        if (p < pages) {
            for (int i = 0; i < 8; ++i)
                expected[i] = static_cast<uint8_t>(first >> (8 * i));
            putU32(expected + 8, index);
            putU32(expected + 12, static_cast<uint32_t>(page0 + p) ^ kStampMagic);
        }
        if (memcmp(page, expected, kPage) != 0)
            return bad("page " + std::to_string(p) + " of frame " + std::to_string(first) + " differs");
    }
    if (counter != nullptr)
        *counter = first;
    if (descriptor != nullptr)
        *descriptor = index;
    return true;
}

} // namespace sim
