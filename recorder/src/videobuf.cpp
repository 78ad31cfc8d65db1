/*
 * Drives a capture and slow-motion video device: it splits the reserved DMA memory into a
 * live-view area, a write ring and a read ring, programs their geometry into mapped registers and
 * moves recorded blocks from the write ring into files. videobuf_init builds the engine, and
 * videobuf_start must follow before recording, state queries or resets are accepted. From then on
 * the main loop calls videobuf_irq_handler, which passes interrupt counts to the write or read
 * side. A write descriptor leaves wr_ring when its file write is submitted and returns through its
 * completion callback, so an empty slot means the file engine still holds that buffer.
 */
#include "videobuf_priv.h"

#include "mainloop.h"
#include "utilities.h"

#include "dkx_videobuf.h"
#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/device.h"
#include "vqe_common/logger.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace vqe_common;

namespace {

constexpr uint64_t kPage = 4096;
// Upper limit for both the write and the read ring; calcmem picks its block size and trims its
// results around it.
constexpr uint64_t kMaxDescriptors = 253;
// Error event of a ring fault.
constexpr uint32_t kEventRingFault = 14;

// These numbers index engine->channels and kChannelNames, go to the driver as channel ids and
// select the mmap page in setup_mem, so they have to agree in all those places. Number 2 has a
// name but no constant, because the live-view reader plays the live writer's memory.
constexpr uint32_t kChannelLiveWriter = 0;
constexpr uint32_t kChannelSlomoWriter = 1;
constexpr uint32_t kChannelSlomoReader = 3;

const char* const kChannelNames[4] = {"live-view-writer", "slow-motion-writer", "live-view-reader",
                                      "slow-motion-reader"};

// Shared by the whole process, not kept per engine: one hook sees the register writes of whichever
// engine makes them.
videobuf_register_hook g_register_hook = nullptr;
void* g_register_user = nullptr;

// Called from the interrupt path, so an exception raised while building or sending the event is
// swallowed here. Losing the event is accepted in order to keep the recording going.
void send_ring_fault()
{
    try {
        VqeErrorEventMsg event;
        event.set_appid(APPID_VIDEO);
        event.set_event(ERROR_EVENT_VIDEO);
        event.set_errorid(kEventRingFault);
        sendErrorEvent(event);
    } catch (...) {
    }
}

// Linear search by stored index; null when no file has it. A negative index cast to unsigned
// becomes a huge value, which is why videobuf_file_reset filters negatives first.
videobuf_filenode* find_node(videobuf_engine* engine, uint32_t index)
{
    for (videobuf_filenode* n = engine->files; n != nullptr; n = n->next)
        if (n->index == index)
            return n;
    return nullptr;
}

// Rounds down, so anything below 1048576 bytes is logged as 0 MB.
uint64_t mib(uint64_t bytes)
{
    return bytes >> 20;
}

int dev_ioctl(videobuf_engine* engine, unsigned long request, void* argument)
{
    return devIoctl(engine->fd, request, argument);
}

// Asks the driver what a channel holds at present. A size of 0 on success means nothing is
// allocated, which both callers rely on; a failure comes back as a negative errno value.
int query_channel(videobuf_engine* engine, uint32_t channel, videobuf_dma_mem* mem)
{
    memset(mem, 0, sizeof *mem);
    mem->channel = channel;
    if (dev_ioctl(engine, VIDEOBUF_IOC_QUERY_DMA, mem) != 0) {
        // Taken before the report, since logging may itself change errno.
        int error = errno;
        reportError("Failed to query allocated %s channel DMA memory: %d (%s).\n", kChannelNames[channel], error,
                    strerror(error));
        return -error;
    }
    return 0;
}

// Channel memory still held from an earlier configuration is kept when it
// fits; memory of another size, and everything after it, is given back so
// the new layout can be carved out of the reserved region.
int release_unfit_channels(videobuf_engine* engine)
{
    // Once one channel has been given back, the ones after it go too, even if their size fits. If
    // the write ring fits but the read ring does not, the read ring and the live-view memory are
    // freed while the write ring stays. The loop order matches the order in which videobuf_init
    // allocates.
    bool freed = false;
    for (uint32_t channel : {kChannelSlomoWriter, kChannelSlomoReader, kChannelLiveWriter}) {
        videobuf_dma_mem mem;
        int r = query_channel(engine, channel, &mem);
        if (r != 0)
            return r;
        if (mem.size == 0)
            continue;
        if (mem.size != engine->channels[channel].size || freed) {
            // The result is not checked here: memory that could not be freed shows up again in
            // setup_mem, which then refuses with -EBUSY.
            dev_ioctl(engine, VIDEOBUF_IOC_FREE_DMA, &mem);
            freed = true;
        }
    }
    return 0;
}

// Adopts memory the channel already holds if its size matches, otherwise allocates it, then maps
// it on request. Needs ch.size set beforehand and release_unfit_channels run first, because a
// wrong size is an error at this point. Returns 0 or a negative errno value.
int setup_mem(videobuf_engine* engine, uint32_t channel, bool map)
{
    videobuf_channel& ch = engine->channels[channel];
    videobuf_dma_mem mem;
    int r = query_channel(engine, channel, &mem);
    if (r != 0)
        return r;
    if (mem.size != 0) {
        if (mem.size != ch.size) {
            reportError("Found %s DMA buffer of inappropriate size even after deallocating it.\n",
                        kChannelNames[channel]);
            return -EBUSY;
        }
    } else {
        mem.channel = channel;
        mem.size = ch.size;
        if (dev_ioctl(engine, VIDEOBUF_IOC_ALLOC_DMA, &mem) != 0) {
            int error = errno;
            reportError("Failed to allocate %" PRIu64 " MB of %s channel DMA memory: %d (%s).\n", mib(ch.size),
                        kChannelNames[channel], error, strerror(error));
            return -error;
        }
        logInfo("Allocated %" PRIu64 " MB of %s channel DMA memory.\n", mib(ch.size), kChannelNames[channel]);
    }
    // Recorded before the mapping is tried, because videobuf_destroy takes a non-zero address as
    // the sign that this channel was set up and needs its interrupt disabled.
    ch.dma_addr = mem.dma_addr;
    if (!map)
        return 0;
    // The offset does not address bytes in a file; its page number tells the driver which channel
    // to map. Page 3, for example, is the slow-motion reader.
    void* p = devMmap(nullptr, ch.size, PROT_READ | PROT_WRITE, MAP_SHARED, engine->fd,
                      static_cast<off_t>(channel * VIDEOBUF_PAGE_SIZE));
    if (p == MAP_FAILED) {
        int error = errno;
        reportError("Failed to mmap() %s channel DMA memory: %d (%s).\n", kChannelNames[channel], error,
                    strerror(error));
        return -error;
    }
    ch.map = p;
    logDebug("Mapped %" PRIu64 " MB of %s channel DMA memory at %p.\n", mib(ch.size), kChannelNames[channel], p);
    return 0;
}

// The geometry of one video-buffer block: its writer ring and the memory
// its reader plays.
void program_block(videobuf_engine* engine, uint32_t block, const videobuf_channel& writer,
                   const videobuf_channel& reader)
{
    const videobuf_memlayout& l = engine->layout;
    const uint32_t framesize = engine->conf.framesize;
    // Padding that rounds a frame up to whole pages. A configured frame of 5000 bytes occupies
    // 8192, so d is 3192. The end addresses below are pulled back by it, and the same value goes
    // into 0x228 and 0x320.
    const uint32_t d = static_cast<uint32_t>(engine->framesize - framesize);
    // The address registers are 32 bits wide, so only the low half of a DMA address is used;
    // videobuf_write_irq cuts the address the same way before comparing it with the position
    // register.
    const uint32_t wr_start = static_cast<uint32_t>(writer.dma_addr);
    const uint32_t rd_start = static_cast<uint32_t>(reader.dma_addr);
    vb_reg_write(engine, block + 0x358, static_cast<uint32_t>(l.wr_frames));
    vb_reg_write(engine, block + 0x35C, static_cast<uint32_t>(l.wr_descs));
    vb_reg_write(engine, block + 0x21C, wr_start);
    vb_reg_write(engine, block + 0x220, wr_start + static_cast<uint32_t>(writer.size) - d);
    vb_reg_write(engine, block + 0x214, framesize / 128);
    vb_reg_write(engine, block + 0x218, 0);
    vb_reg_write(engine, block + 0x228, d);
    vb_reg_write(engine, block + 0x210, 0);
    vb_reg_write(engine, block + 0x364, static_cast<uint32_t>(l.rd_frames));
    vb_reg_write(engine, block + 0x368, static_cast<uint32_t>(l.rd_descs));
    // 0x334 is held at 1 only while the read bounds in 0x338 and 0x33C change, then goes back to
    // 0. Keep the four writes in this order.
    vb_reg_write(engine, block + 0x334, 1);
    vb_reg_write(engine, block + 0x338, rd_start);
    vb_reg_write(engine, block + 0x33C, rd_start + static_cast<uint32_t>(reader.size) - 128 - d);
    vb_reg_write(engine, block + 0x334, 0);
    vb_reg_write(engine, block + 0x340, rd_start);
    vb_reg_write(engine, block + 0x324, framesize / 128);
    vb_reg_write(engine, block + 0x328, 0);
    vb_reg_write(engine, block + 0x320, d);
    for (uint32_t offset : {0x30Cu, 0x310u, 0x318u, 0x31Cu})
        vb_reg_write(engine, block + offset, 0);
}

// Runs when the file engine has finished with a write buffer and puts it back into its own slot,
// making it available for the next round. This also happens after a failed write; otherwise the
// slot would stay empty and count as an underrun on every later pass.
void videobuf_wrframe_complete(videobuf_buffer* buf, int error)
{
    videobuf_engine* engine = buf->engine;
    if (error != 0)
        reportError("AIO write operation on buffer %3u failed with error: %d (%s).\n", buf->index, error,
                    strerror(error));
    videobuf_buffer*& slot = engine->wr_ring[buf->index];
    // videobuf_write_irq empties the slot before submitting, so a filled slot means this buffer
    // was never handed out or has completed twice. The slot is left as it is.
    if (slot != nullptr) {
        reportError("Got write buffer completion event for unsubmitted buffer, program logic is defect!\n");
        reportError("Buf: %3u (%p), remembered: %u (%p)!\n", buf->index, static_cast<void*>(buf), slot->index,
                    static_cast<void*>(slot));
        return;
    }
    slot = buf;
}



// Works out from the position register which descriptor the writer has reached and submits all
// descriptors after last_wr up to and including that one. The interrupt count serves only to
// detect a wrap; it does not decide how many are processed. Needs a valid recording_node, which
// holds while engine->recording is true.
void videobuf_write_irq(videobuf_engine* engine, uint32_t count)
{
    const int64_t descs = static_cast<int64_t>(engine->layout.wr_descs);
    // Both values are widened to signed 64 bits, so a register value below the ring start gives a
    // negative position instead of a huge one.
    const int64_t position = static_cast<int64_t>(vb_reg_read(engine, VB_BLOCK_SLOMO + 0x224)) -
                             static_cast<int64_t>(static_cast<uint32_t>(engine->channels[1].dma_addr));
    // Byte offset to frame to descriptor: with 4096-byte frames and 4 frames per descriptor,
    // position 40960 is frame 10, which lies in descriptor 2. The negative case is split off
    // because integer division rounds toward zero and would turn a small negative offset into
    // descriptor 0 unnoticed.
    int64_t c = position < 0 ? -1
                             : position / static_cast<int64_t>(engine->framesize) /
                                   static_cast<int64_t>(engine->layout.wr_frames);
    // A position outside the ring falls back to descriptor 0, which keeps the index valid for
    // wr_ring.
    if (c < 0 || c >= descs)
        c = 0;

    if (engine->last_wr < 0) {
        // The first interrupt of a recording only tells where the writer is.
        engine->last_wr = static_cast<int>(c);
        return;
    }
    if (c == engine->last_wr)
        return;
    // More completions than descriptors means the writer lapped the ring. With 224 descriptors and
    // a count of 230, 6 blocks are reported as lost. Processing still goes on, since the loop
    // below visits no slot twice.
    if (count > static_cast<uint64_t>(descs)) {
        reportError("Write ring wrapped: %d completed buffer(s) were overwritten before being processed "
                    "(catching up at buffer %3d around offset %ld)\n",
                    static_cast<int>(count - descs), static_cast<int>(c),
                    file_wframepos(engine->recording_node->file));
        send_ring_fault();
    }

    // The descriptor handled last time was submitted then: start after it.
    int64_t i = engine->last_wr;
    // Walks the ring with wrap-around: with 224 descriptors, last_wr 222 and c 1, it visits 223, 0
    // and 1. A continue in the body jumps to the test at the bottom, so skipped slots still count
    // towards the end.
    do {
        i = (i + 1) % descs;
        // Advanced before the slot is examined, so an underrun or a failed submission is not tried
        // again at the next interrupt.
        engine->last_wr = static_cast<int>(i);
        videobuf_buffer* buf = engine->wr_ring[static_cast<size_t>(i)];
        // The file engine has not returned this buffer yet, so the block just captured into it
        // cannot be queued. Only the first miss of a run is logged and sent as an event; the rest
        // are counted and summed up when a filled slot turns up.
        if (buf == nullptr) {
            if (engine->underruns == 0) {
                logWarn("Write buffer underrun starting at buffer %3d around offset %ld\n", static_cast<int>(i),
                        file_wframepos(engine->recording_node->file));
                send_ring_fault();
            }
            ++engine->underruns;
            continue;
        }
        if (engine->underruns != 0) {
            logWarn("Write buffer underrun ending, error occurred %" PRIu64
                    " times; First sane buffer: %3d around offset %ld\n",
                    engine->underruns, static_cast<int>(i), file_wframepos(engine->recording_node->file));
            engine->underruns = 0;
        }
        // Must be emptied before file_write: a completion that finds the slot filled is reported
        // as a logic error and dropped. If the submission fails, the buffer is put back by hand.
        engine->wr_ring[static_cast<size_t>(i)] = nullptr;
        if (file_write(engine->recording_node->file, buf) != 0) {
            reportError("AIO write job submission failed, recorded data will be corrupt!\n");
            engine->wr_ring[static_cast<size_t>(i)] = buf;
            continue;
        }
        if (engine->max_frames != 0) {
            // Counts whole descriptors, so a single-pass recording may run slightly over its
            // limit. With 4 frames per descriptor and a limit of 1002, it stops after 251
            // descriptors, at 1004 frames.
            engine->recorded_frames += engine->layout.wr_frames;
            if (engine->recorded_frames >= engine->max_frames) {
                logInfo("Recording frame limit reached, stopping.\n");
                videobuf_record_stop(engine);
                // Leaving at once is required: videobuf_record_stop has cleared recording_node,
                // which the next round would dereference.
                return;
            }
        }
    } while (i != c);
}

// Runs before anything is allocated or opened. The playback limit of 120 also keeps one second of
// playback below the 253-descriptor cap in calcmem, and the non-zero rates and frame size keep its
// divisions defined.
bool valid_config(const wire::vbuf_config* conf)
{
    if (conf->record_bufs == 0) {
        reportError("Invalid number of recording buffers requested in video configuration.\n");
        return false;
    }
    if (conf->record_fps < 10 || conf->record_frames < 1000) {
        reportError("FPS or storage frames numbers are too small in video configuration.\n");
        return false;
    }
    if (conf->playback_fps < 10 || conf->playback_fps > 120) {
        reportError("Invalid playback frame rate %u in video configuration.\n", conf->playback_fps);
        return false;
    }
    if (conf->framesize == 0) {
        reportError("Invalid frame size %u in video configuration.\n", conf->framesize);
        return false;
    }
    return true;
}

bool build_descriptors(videobuf_engine* engine)
{
    const videobuf_memlayout& l = engine->layout;
    try {
        // The rings store pointers into wr_desc and rd_desc, so these two vectors must not be
        // resized again once the loops below have run.
        engine->wr_desc.resize(l.wr_descs);
        engine->rd_desc.resize(l.rd_descs);
        engine->wr_ring.resize(l.wr_descs);
        engine->rd_ring.resize(l.rd_descs);
    } catch (const std::bad_alloc&) {
        reportError("Out of memory while preparing videobuf engine data.\n");
        return false;
    }
    for (size_t i = 0; i < l.wr_descs; ++i) {
        videobuf_buffer& b = engine->wr_desc[i];
        b = videobuf_buffer{};
        b.index = static_cast<uint32_t>(i);
        b.size = l.wr_frames * engine->framesize;
        b.frames = l.wr_frames;
        b.complete = videobuf_wrframe_complete;
        b.engine = engine;
        // Every slot starts out filled, meaning that all buffers are free for use. The data
        // pointers are still unset here; videobuf_init fills them in after the DMA memory is
        // mapped.
        engine->wr_ring[i] = &b;
    }
    for (size_t i = 0; i < l.rd_descs; ++i) {
        videobuf_buffer& b = engine->rd_desc[i];
        b = videobuf_buffer{};
        b.index = static_cast<uint32_t>(i);
        b.size = engine->framesize;
        b.frames = 1;
        b.complete = videobuf_rdframe_complete;
        b.engine = engine;
        engine->rd_ring[i] = &b;
    }
    return true;
}

// 0, or the error number of the step that failed; the file engine refuses
// without a code of its own.
int open_files(videobuf_engine* engine)
{
    file_params p{};
    p.devices[0] = "/dev/sda";
    p.devices[1] = "/dev/sdb";
    p.vformat = engine->conf.vformat;
    p.framesize = engine->framesize;
    p.writesize = engine->layout.wr_frames * engine->framesize;
    p.fps = engine->conf.record_fps;
    p.nframes = engine->conf.record_frames;
    // Covers the descriptors of both rings, since read and write buffers go through the same file
    // engine.
    p.nbufs = engine->layout.wr_descs + engine->layout.rd_descs;
    const int r = file_setparams(&p);
    // A plain -1 carries no error number and becomes EINVAL, as does a positive result; other
    // negative values are turned into the errno value they stand for.
    if (r != 0)
        return r < 0 && r != -1 ? -r : EINVAL;
    // Appending through a pointer to the last link keeps the list in index order, so the search
    // for an empty buffer in videobuf_record_start finds the lowest one first. Files already
    // linked when a later step fails are closed by videobuf_destroy.
    videobuf_filenode** tail = &engine->files;
    for (uint32_t i = 0; i < engine->conf.record_bufs; ++i) {
        logInfo("Instantiating file buffer %lu.\n", static_cast<unsigned long>(i + 1));
        file_priv* file = file_open(static_cast<int>(i));
        if (file == nullptr)
            return EINVAL;
        auto* node = new (std::nothrow) videobuf_filenode{};
        if (node == nullptr) {
            // No node owns this file yet, so videobuf_destroy would not find it; it has to be
            // closed here.
            file_close(file);
            reportError("Out of memory while preparing videobuf engine data.\n");
            return ENOMEM;
        }
        node->index = i;
        node->file = file;
        *tail = node;
        tail = &node->next;
    }
    file_remove_stale_meta(engine->conf.record_bufs);
    return 0;
}

// A refused set-up: the engine is taken down and errno is the failed
// step's own code, whatever the tear-down left in it.
videobuf_engine* init_failed(videobuf_engine* engine, int error)
{
    if (engine != nullptr)
        videobuf_destroy(engine);
    errno = error;
    return nullptr;
}

// Sets engine->regs, which must happen before any vb_reg_ call. A null regs tells videobuf_destroy
// that the hardware was never reached.
int map_registers(videobuf_engine* engine)
{
    void* p = devMmap(nullptr, VIDEOBUF_REGS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, engine->fd,
                      static_cast<off_t>(VIDEOBUF_MMAP_REGS_PGOFF) * VIDEOBUF_PAGE_SIZE);
    if (p == MAP_FAILED) {
        int error = errno;
        reportError("Failed to mmap() hardware register space: %d (%s).\n", error, strerror(error));
        return -error;
    }
    engine->regs = static_cast<volatile uint32_t*>(p);
    return 0;
}

} // namespace

// Reads one fixed-size record holding four interrupt counters, indexed by channel number. Only
// entries 1 and 3, the slow-motion writer and reader, are acted on, and only while recording or
// playing; counts that arrive otherwise are dropped.
void videobuf_irq_handler(int, void* user)
{
    auto* engine = static_cast<videobuf_engine*>(user);
    uint8_t record[sizeof(videobuf_irq_counts)];
    ssize_t n = devRead(engine->fd, record, sizeof record);
    if (n != static_cast<ssize_t>(sizeof record)) {
        // A short read sets no errno, so EIO stands in for it.
        int error = n < 0 ? errno : EIO;
        reportError("Failed to read IRQ information from driver: %d (%s).\n", error, strerror(error));
        return;
    }
    uint32_t count[4];
    for (int c = 0; c < 4; ++c)
        count[c] = wire::get_u32(record + 4 * c);
    if (count[1] != 0 && engine->recording)
        videobuf_write_irq(engine, count[1]);
    if (count[3] != 0 && engine->playing)
        videobuf_read_irq(engine, count[3]);
}

void videobuf_set_register_hook(videobuf_register_hook hook, void* user)
{
    g_register_hook = hook;
    g_register_user = user;
}

// Offsets are in bytes while regs is an array of 32-bit words: 0x224 becomes element 137.
uint32_t vb_reg_read(videobuf_engine* engine, uint32_t offset)
{
    return engine->regs[offset / 4];
}

// Reads the register first and does nothing if it already holds the value, so the hook hears only
// of changes. Use vb_reg_strobe where the write itself matters.
void vb_reg_write(videobuf_engine* engine, uint32_t offset, uint32_t value)
{
    volatile uint32_t* reg = &engine->regs[offset / 4];
    if (*reg == value)
        return;
    *reg = value;
    if (g_register_hook != nullptr)
        g_register_hook(offset, value, g_register_user);
}

// Writes and calls the hook even when the value is unchanged, unlike vb_reg_write.
void vb_reg_strobe(videobuf_engine* engine, uint32_t offset, uint32_t value)
{
    engine->regs[offset / 4] = value;
    if (g_register_hook != nullptr)
        g_register_hook(offset, value, g_register_user);
}

// Splits the reserved memory, counted in padded frames, among live view, write ring and read ring.
// With 512 MiB, 1 MiB frames, 500 fps capture and 50 fps playback, 510 frames are usable: 11 for
// live view, 224 * 2 for writing and 51 for reading. Returns -EINVAL if a ring would end up empty,
// and fills *out only on success.
int calcmem(uint64_t reserved, uint64_t framesize, uint32_t record_fps, uint32_t playback_fps,
            videobuf_memlayout* out)
{
    if (out == nullptr) {
        reportError("calcmem(): missing output parameter.\n");
        return -EINVAL;
    }
    if (framesize == 0 || playback_fps == 0) {
        reportError("Reserved DMA memory too small for this video configuration.\n");
        return -EINVAL;
    }
    // Capture rate over playback rate, rounded up: 500 over 50 gives 10, 510 over 50 gives 11.
    // Live view gets one frame more than this, and at least 2.
    const int64_t ratio = (static_cast<int64_t>(record_fps) + playback_fps - 1) / playback_fps;
    if (static_cast<int64_t>(playback_fps) * ratio < record_fps) {
        reportError("Cannot calculate reasonable frame rate ratio between capture and playback.\n");
        return -EINVAL;
    }
    // Signed: a frame too large for the memory leaves nothing, not a wrap.
    const int64_t frames = static_cast<int64_t>(reserved / framesize) - 2;
    const int64_t lv_frames = ratio + 1 > 2 ? ratio + 1 : 2;
    // What remains after live view and one second of playback. It goes to the write ring first;
    // the read ring later takes back what does not divide evenly.
    const int64_t spare = frames - static_cast<int64_t>(playback_fps) - lv_frames;
    int64_t factor = 2;
    int64_t wr_descs = spare / 2;
    // From 508 spare frames on, two-frame blocks would need 254 descriptors, one over the limit,
    // so blocks of four are used: 508 frames then make 127 descriptors.
    if (spare >= 508) {
        factor = 4;
        wr_descs = spare / 4;
    }
    if (wr_descs > static_cast<int64_t>(kMaxDescriptors))
        wr_descs = kMaxDescriptors;
    // One second of playback plus the frames the write ring could not take. With 2 GiB in the
    // example above, spare is 1985, the write ring stops at 253 * 4 = 1012 and 1023 frames fall to
    // the reader, which is then cut to 253, leaving 770 unused.
    int64_t rd_descs = static_cast<int64_t>(playback_fps) + spare - factor * wr_descs;
    if (wr_descs < 1 || rd_descs < 1) {
        reportError("Reserved DMA memory too small for this video configuration.\n");
        return -EINVAL;
    }
    if (rd_descs > static_cast<int64_t>(kMaxDescriptors)) {
        logInfo("Cannot use all reserved DMA memory because the frame size is too small, %lu frames remain "
                "unused.\n",
                static_cast<unsigned long>(rd_descs - kMaxDescriptors));
        rd_descs = kMaxDescriptors;
    }
    videobuf_memlayout l{};
    l.reserved = reserved;
    l.frames = static_cast<uint64_t>(frames);
    l.rd_descs = static_cast<uint64_t>(rd_descs);
    l.rd_frames = 1;
    l.rd_bytes = l.rd_descs * framesize;
    l.wr_descs = static_cast<uint64_t>(wr_descs);
    l.wr_frames = static_cast<uint64_t>(factor);
    l.wr_bytes = l.wr_descs * l.wr_frames * framesize;
    l.lv_frames = static_cast<uint64_t>(lv_frames);
    l.lv_bytes = l.lv_frames * framesize;
    // One line each, so every line carries the log prefix.
    logInfo("Total mem: %lu MiB (%lu frames), %ld MB usable.\n", static_cast<unsigned long>(reserved >> 20),
            static_cast<unsigned long>(l.frames),
            static_cast<long>((framesize * (l.rd_descs + 1) + l.wr_bytes + l.lv_bytes) >> 20));
    logInfo("LIVE view: %lu frames (%lu MB).\n", static_cast<unsigned long>(l.lv_frames),
            static_cast<unsigned long>(l.lv_bytes >> 20));
    logInfo("SLOW-MOTION: %lu * %lu write, %lu * %lu read frames.\n", static_cast<unsigned long>(l.wr_frames),
            static_cast<unsigned long>(l.wr_descs), 1ul, static_cast<unsigned long>(l.rd_descs));
    *out = l;
    return 0;
}

// Builds the engine in dependency order and returns it, or returns null with errno set to the
// failed step's code. Any failure after the engine is allocated goes through init_failed, so
// videobuf_destroy has to cope with an engine that is only partly set up.
videobuf_engine* videobuf_init(const char* device, const wire::vbuf_config* conf)
{
    if (device == nullptr || conf == nullptr) {
        reportError("Missing vital parameters in videobuf_init().\n");
        return init_failed(nullptr, EINVAL);
    }
    logInfo("conf->vformat       =%d\n", static_cast<int>(conf->vformat));
    logInfo("conf->framesize     =%d\n", static_cast<int>(conf->framesize));
    logInfo("conf->playback_fps  =%d\n", conf->playback_fps);
    logInfo("conf->record_fps    =%d\n", conf->record_fps);
    logInfo("conf->record_frames =%d\n", static_cast<int>(conf->record_frames));
    logInfo("conf->record_bufs   =%d\n", conf->record_bufs);
    if (!valid_config(conf))
        return init_failed(nullptr, EINVAL);

    auto* engine = new (std::nothrow) videobuf_engine();
    if (engine == nullptr) {
        reportError("Out of memory while preparing videobuf engine data.\n");
        return init_failed(nullptr, ENOMEM);
    }
    // Set before the first step that can fail: videobuf_destroy closes any descriptor that is not
    // negative, and 0 would be a valid one.
    engine->fd = -1;
    engine->paused_update = -1;
    engine->last_rd = -1;
    engine->last_wr = -1;
    engine->conf = *conf;
    // Rounded up to whole pages: 5000 becomes 8192, while 4096 stays. Ring and file sizes use this
    // padded value; conf.framesize keeps the real one, which program_block needs to work out the
    // padding.
    engine->framesize = (static_cast<uint64_t>(conf->framesize) + kPage - 1) / kPage * kPage;
    for (uint32_t c = 0; c < 4; ++c)
        engine->channels[c].channel = c;

    engine->fd = devOpen(rootedPath(device).c_str(), O_RDWR | O_CLOEXEC);
    if (engine->fd < 0) {
        int error = errno;
        reportError("Failed to open Linux videobuffer device: %d (%s).\n", error, strerror(error));
        return init_failed(engine, error);
    }
    uint64_t reserved = 0;
    if (devIoctl(engine->fd, VIDEOBUF_IOC_GET_RESERVED_SIZE, &reserved) != 0) {
        int error = errno;
        reportError("Could not request reserved DMA memory size from driver: %d (%s).\n", error, strerror(error));
        return init_failed(engine, error);
    }
    int r = calcmem(reserved, engine->framesize, conf->record_fps, conf->playback_fps, &engine->layout);
    if (r != 0)
        return init_failed(engine, -r);
    if (!build_descriptors(engine))
        return init_failed(engine, ENOMEM);
    r = open_files(engine);
    if (r != 0)
        return init_failed(engine, r);

    // The sizes must be in place before release_unfit_channels, which compares them with what the
    // driver still holds.
    engine->channels[kChannelSlomoWriter].size = engine->layout.wr_bytes;
    engine->channels[kChannelSlomoReader].size = engine->layout.rd_bytes;
    engine->channels[kChannelLiveWriter].size = engine->layout.lv_bytes;
    r = release_unfit_channels(engine);
    if (r == 0)
        r = setup_mem(engine, kChannelSlomoWriter, true);
    if (r == 0)
        r = setup_mem(engine, kChannelSlomoReader, true);
    // Not mapped, because only the DMA address is needed here to program the live-view block.
    if (r == 0)
        r = setup_mem(engine, kChannelLiveWriter, false);
    if (r == 0)
        r = map_registers(engine);
    if (r != 0)
        return init_failed(engine, r < 0 && r != -1 ? -r : EINVAL);

    const videobuf_channel& live = engine->channels[kChannelLiveWriter];
    // Live view reads back the same memory it writes, so one channel serves as both writer and
    // reader.
    program_block(engine, VB_BLOCK_LIVEVIEW, live, live);
    program_block(engine, VB_BLOCK_SLOMO, engine->channels[kChannelSlomoWriter],
                  engine->channels[kChannelSlomoReader]);
    vb_reg_write(engine, VB_BLOCK_LIVEVIEW + 0x304, 0);
    vb_reg_write(engine, VB_BLOCK_SLOMO + 0x304, 1);

    const videobuf_memlayout& l = engine->layout;
    auto* wr_base = static_cast<uint8_t*>(engine->channels[kChannelSlomoWriter].map);
    auto* rd_base = static_cast<uint8_t*>(engine->channels[kChannelSlomoReader].map);
    // Total size over count gives back the descriptor size set in build_descriptors, so
    // consecutive descriptors are adjacent and fill the mapping exactly.
    for (size_t i = 0; i < l.wr_descs; ++i)
        engine->wr_desc[i].data = wr_base + i * (l.wr_bytes / l.wr_descs);
    for (size_t i = 0; i < l.rd_descs; ++i)
        engine->rd_desc[i].data = rd_base + i * (l.rd_bytes / l.rd_descs);

    // A real device signals with POLLPRI; the interface says how this one does.
    int direction = devPollEvents(engine->fd, POLLPRI) == POLLPRI ? MAINLOOP_DIR_PRI : MAINLOOP_DIR_IN;
    // Comes last, so the handler cannot run on an engine whose rings or registers are not ready.
    // The watched flag tells videobuf_destroy whether there is a registration to remove.
    if (poll_add(engine->fd, direction, "videobuf_irq_handler", videobuf_irq_handler, engine) != 0)
        return init_failed(engine, EINVAL);
    engine->watched = true;
    return engine;
}

// Shows live view, stores matching play flags and sets started, the flag that the record, query
// and reset functions check before doing anything.
int videobuf_start(videobuf_engine* engine)
{
    if (engine == nullptr)
        return -EINVAL;
    videobuf_show_liveview(engine);
    uint32_t flags = wire::play_flags::with_mode(engine->play_params.flags, wire::play_flags::MODE_LIVE);
    engine->play_params.flags = wire::play_flags::with_speed(flags, wire::play_flags::kSpeedNormal);
    engine->started = true;
    return 0;
}

// Starts recording into the given buffer, or into the first empty one if params->buffer is
// negative. Calling it during a recording moves over to the new buffer without touching the
// interrupt. Returns the zero-based index of the buffer used, or a negative value.
int videobuf_record_start(videobuf_engine* engine, const wire::videobuf_record_params* params)
{
    if (engine == nullptr || !engine->started || params == nullptr) {
        reportError("videobuf_record_start() not called with a valid argument.\n");
        return -EINVAL;
    }
    videobuf_filenode* node = nullptr;
    if (params->buffer < 0) {
        for (videobuf_filenode* n = engine->files; n != nullptr && node == nullptr; n = n->next)
            if (file_getstate(n->file) == EMPTY)
                node = n;
    } else {
        node = find_node(engine, static_cast<uint32_t>(params->buffer));
    }
    if (node == nullptr) {
        logWarn("Failed to find the selected recording buffer %d.\n", static_cast<int>(params->buffer));
        return -1;
    }

    // The interrupt comes first, so a refusal leaves the engine and the
    // buffer as they were.
    const bool was_recording = engine->recording;
    if (!was_recording) {
        int channel = kChannelSlomoWriter;
        if (devIoctl(engine->fd, VIDEOBUF_IOC_ENABLE_IRQ, &channel) != 0) {
            int error = errno;
            reportError("Failed to enable videobuf writer IRQ notifications: %d (%s).\n", error, strerror(error));
            return -1;
        }
    }
    if (file_setstate(node->file, RECORDING) != 0) {
        if (!was_recording) {
            int channel = kChannelSlomoWriter;
            // Undoes only what this call switched on; a recording that was already running keeps
            // its interrupt.
            devIoctl(engine->fd, VIDEOBUF_IOC_DISABLE_IRQ, &channel);
        }
        return -1;
    }
    // The previous buffer is released only after the new one has accepted the RECORDING state, so
    // a refusal does not interrupt the running recording.
    if (engine->recording_node != nullptr && engine->recording_node != node)
        file_setstate(engine->recording_node->file, IDLE);

    logDebug("Recording now at file index %d.\n", static_cast<int>(node->index));
    engine->recording_node = node;
    engine->recorded_frames = 0;
    engine->underruns = 0;
    // Makes the next interrupt only note the writer's position, so blocks captured before this
    // start do not end up in the new file.
    engine->last_wr = -1;
    engine->recording = true;
    const bool once = (params->flags & wire::videobuf_record_params::kFlagOnce) != 0;
    // 0 means no limit: the recording loops until it is stopped, and recorded_frames is not
    // counted.
    engine->max_frames = once ? engine->conf.record_frames : 0;
    logDebug("Record start: bufidx=%d, once=%d, max_frms=%lu\n", static_cast<int>(node->index), once ? 1 : 0,
             static_cast<unsigned long>(engine->max_frames));
    file_set_userdata(node->file, &params->user_data);

    char page[64];
    // The display counts buffers from 1, while the index and the return value count from 0.
    snprintf(page, sizeof page, "RECORD\nBuffer: %d / %s", static_cast<int>(node->index) + 1, once ? "once" : "loop");
    display_status(DISPLAY_ID_RECORD, page);
    return static_cast<int>(node->index);
}

// Ends the recording and idles its file. Buffers still being written are not waited for; their
// completions refill wr_ring later. Returns -1 if the file refuses the state change, yet the
// engine has stopped recording even then.
int videobuf_record_stop(videobuf_engine* engine)
{
    if (engine == nullptr) {
        reportError("videobuf_record_stop() not called with a valid argument.\n");
        return -EINVAL;
    }
    if (!engine->started || !engine->recording) {
        logWarn("videobuf_record_stop() called when recording is not active.\n");
        return -EINVAL;
    }
    engine->underruns = 0;
    engine->recording = false;
    videobuf_filenode* node = engine->recording_node;
    engine->recording_node = nullptr;
    int result = file_setstate(node->file, IDLE) != 0 ? -1 : 0;
    int channel = kChannelSlomoWriter;
    // Only logged, because videobuf_irq_handler ignores writer counts once recording is false.
    if (devIoctl(engine->fd, VIDEOBUF_IOC_DISABLE_IRQ, &channel) != 0)
        logInfo("Failed to disable IRQs for the video writer.\n");
    display_status(DISPLAY_ID_RECORD, "");
    return result;
}

// While idle the output is all zero apart from the call's success, so callers must check recording
// before they use buffer: 0 is also a valid index.
int videobuf_record_getstate(videobuf_engine* engine, wire::videobuf_record_state* out)
{
    if (engine == nullptr || !engine->started) {
        logWarn("videobuf_record_getstate(): videobuf engine is not started yet.\n");
        return -EINVAL;
    }
    if (out == nullptr) {
        reportError("videobuf_record_getstate(): output parameter is NULL.\n");
        return -EINVAL;
    }
    *out = wire::videobuf_record_state{};
    out->recording = engine->recording ? 1 : 0;
    if (engine->recording && engine->recording_node != nullptr) {
        out->buffer = static_cast<int16_t>(engine->recording_node->index);
        out->frames_written = static_cast<uint32_t>(file_nframes(engine->recording_node->file));
        out->record_frames = engine->conf.record_frames;
    }
    return 0;
}

int videobuf_is_recording(videobuf_engine* engine)
{
    return engine != nullptr && engine->recording ? 1 : 0;
}

int videobuf_getfiles(videobuf_engine* engine)
{
    if (engine == nullptr || !engine->started) {
        logWarn("videobuf_getfiles(): videobuf engine is not started yet.\n");
        return -EINVAL;
    }
    return engine->conf.record_bufs;
}

int videobuf_getfileinfo(videobuf_engine* engine, uint32_t index, wire::videobuf_fileinfo* out)
{
    if (engine == nullptr || !engine->started) {
        logWarn("%s(%d): videobuf engine is not started yet.\n", __func__, static_cast<int>(index));
        return -EINVAL;
    }
    if (out == nullptr) {
        reportError("%s(%d): output parameter is NULL.\n", __func__, static_cast<int>(index));
        return -EINVAL;
    }
    // An index of -1 passed as unsigned is refused quietly, without the error report that other
    // unknown indexes get.
    if (index == 0xFFFFFFFFu)
        return -EINVAL;
    videobuf_filenode* node = find_node(engine, index);
    if (node == nullptr) {
        reportError("%s(%d): invalid recording buffer index.\n", __func__, static_cast<int>(index));
        return -EINVAL;
    }
    *out = wire::videobuf_fileinfo{};
    out->index = index;
    out->state = static_cast<uint32_t>(file_getstate(node->file));
    out->recorded_frames = static_cast<uint32_t>(file_nframes(node->file));
    out->capacity_frames = engine->conf.record_frames;
    out->ring_size = file_ringsize();
    out->position = node->current_frame;
    file_getmarks(node->file, &out->mark_in, &out->mark_out);
    return 0;
}

// Empties one buffer after taking it out of use: a recording into it is stopped, and playback from
// it is switched to live view at normal speed. Other buffers are left alone.
int videobuf_file_reset(videobuf_engine* engine, int index)
{
    if (engine == nullptr || !engine->started) {
        logWarn("videobuf_file_reset(): videobuf engine is not started yet.\n");
        return -EINVAL;
    }
    videobuf_filenode* node = index < 0 ? nullptr : find_node(engine, static_cast<uint32_t>(index));
    if (node == nullptr) {
        logWarn("videobuf_file_reset(): invalid recording buffer index.\n");
        return -EINVAL;
    }
    if (engine->recording && engine->recording_node == node)
        videobuf_record_stop(engine);
    // Read after the stop above, which may have changed the state.
    int state = file_getstate(node->file);
    if ((state == PLAYING || state == PAUSED) && videobuf_is_play_node(engine, node)) {
        wire::videobuf_play_params live;
        live.flags = wire::play_flags::make(wire::play_flags::MODE_LIVE, wire::play_flags::kSpeedNormal);
        live.buffer = static_cast<int32_t>(node->index) + 1;
        videobuf_play_stop(engine, &live);
    }
    node->frames = 0;
    node->current_frame = 0;
    return file_reset(node->file);
}

// Takes down a complete or partly built engine and frees it; the pointer is invalid afterwards.
// Recording and playback stop first because they need the files, and live view is restored while
// the registers are still mapped.
void videobuf_destroy(videobuf_engine* engine)
{
    if (engine == nullptr) {
        reportError("videobuf_destroy called with invalid argument.\n");
        return;
    }
    if (engine->recording)
        videobuf_record_stop(engine);
    videobuf_play_stop_all(engine);
    if (engine->regs != nullptr)
        videobuf_show_liveview(engine);
    // Writes still in flight complete into the rings while the files close.
    while (engine->files != nullptr) {
        // The files must close before the mappings and the engine go, since pending completions
        // still use the rings and descriptors inside the engine.
        videobuf_filenode* node = engine->files;
        engine->files = node->next;
        file_close(node->file);
        delete node;
    }
    for (videobuf_channel& ch : engine->channels) {
        if (ch.dma_addr != 0) {
            int channel = static_cast<int>(ch.channel);
            devIoctl(engine->fd, VIDEOBUF_IOC_DISABLE_IRQ, &channel);
        }
        if (ch.map != nullptr) {
            // Only the mapping is removed; no VIDEOBUF_IOC_FREE_DMA is issued here. Memory the
            // driver still holds at the next videobuf_init is reused or freed there.
            devMunmap(ch.map, ch.size);
            ch.map = nullptr;
        }
    }
    if (engine->regs != nullptr) {
        devMunmap(const_cast<uint32_t*>(engine->regs), VIDEOBUF_REGS_SIZE);
        engine->regs = nullptr;
    }
    // Removed from the main loop before the descriptor is closed, because the system may hand the
    // same number out again to another open.
    if (engine->watched)
        poll_del(engine->fd);
    if (engine->fd >= 0)
        devClose(engine->fd);
    delete engine;
}
