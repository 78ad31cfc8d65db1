#pragma once
// The firmware's requests to Linux: one function per request. Each issues
// one request code on the link device of system slot 14, which turns it into
// RPMsg messages and waits for the answers. Results: 0, a negative code
// (-19 no link device, -16 busy, -22 bad argument, -12/-1 file larger/shorter
// than the buffer, -2007 no peer, -14 wrong answer) or Linux's positive
// error status. Out-buffers receive Linux's bytes as they came; decode them
// with the records of wire/.

#include <cstddef>
#include <cstdint>

// Request codes of the link device.
enum rproc_ioctl_code : uint32_t {
    RPROC_IOCTL_OPEN = 0,
    RPROC_IOCTL_CLOSE = 1,
    RPROC_IOCTL_VBUF_CONFIG = 4,
    RPROC_IOCTL_SHUTDOWN = 304,
    RPROC_IOCTL_SYSTEM_ID = 305,
    RPROC_IOCTL_LOADER_VERSION = 306,
    RPROC_IOCTL_WATCHDOG = 308,
    RPROC_IOCTL_SWITCH_APPIMAGE = 314,
    RPROC_IOCTL_POLL = 700,
    RPROC_IOCTL_VBUF_START = 701,
    RPROC_IOCTL_VBUF_STOP = 702,
    RPROC_IOCTL_VBUF_TERM = 703,
    RPROC_IOCTL_RECORD_START = 704,
    RPROC_IOCTL_RECORD_STOP = 705,
    RPROC_IOCTL_RECORD_INFO = 706,
    RPROC_IOCTL_PLAY = 707,
    RPROC_IOCTL_PLAY_PAUSE = 708,
    RPROC_IOCTL_PLAY_SEEK = 709,
    RPROC_IOCTL_PLAY_INFO = 710,
    RPROC_IOCTL_PLAY_MARK = 711,
    RPROC_IOCTL_PLAY_STOP = 712,
    RPROC_IOCTL_FILE_INFO = 713,
    RPROC_IOCTL_FILE_FREE = 714,
    RPROC_IOCTL_READ_FILE = 715,
    RPROC_IOCTL_WRITE_FILE = 716,
    RPROC_IOCTL_SSD_HEALTH = 717,
    RPROC_IOCTL_SSD_SELFTEST = 718,
    RPROC_IOCTL_DISPLAY = 719,
    RPROC_IOCTL_SET_IPV4 = 720,
    RPROC_IOCTL_GET_IPV4 = 721,
    RPROC_IOCTL_LOG = 722,
    RPROC_IOCTL_DISABLE_WD = 723,
    RPROC_IOCTL_PERSISTENT_LOG = 724,
    RPROC_IOCTL_COPY_LOG = 725,
    RPROC_IOCTL_OS_VERSION = 726,
    RPROC_IOCTL_SYSERR = 727,
    RPROC_IOCTL_SYSERR_CLEAR = 728,
    RPROC_IOCTL_SELFTEST = 729,
    RPROC_IOCTL_INVENTORY_READ = 730,
    RPROC_IOCTL_INVENTORY_WRITE = 731,
    RPROC_IOCTL_INVENTORY_ERASE = 732,
    RPROC_IOCTL_BUFFER_CONFIG = 733,
};

// Argument of code 4 (8 bytes).
struct rproc_vbuf_config_arg {
    uint8_t video_mode;
    uint8_t fps_index;
    uint16_t record_bufs;
    uint32_t record_frames;   // frames per recording buffer
};
static_assert(sizeof(rproc_vbuf_config_arg) == 8, "video buffer configuration argument is 8 bytes");

// Argument of codes 715 and 716: 16 bytes on the core, larger where
// pointers are (so always check it with sizeof).
struct rproc_file_request {
    const char* name;
    void* data;
    uint32_t size;          // reading: the buffer's capacity
    uint8_t flags;          // bit 0: Linux's persistent directory
};
static_assert(sizeof(rproc_file_request) == (sizeof(void*) == 4 ? 16 : 24), "file request layout");

constexpr uint8_t RPROC_FILE_PERSISTENT = 0x1;

// Sizes of the fixed arguments.
constexpr uint32_t RPROC_PLAY_BLOCK_SIZE = 20;     // play params + 8 answer bytes

int sys_access_rproc_poll();
int sys_access_rproc_set_vidbuf_config(uint8_t video_mode, uint8_t fps_index, uint16_t record_bufs,
                                       uint32_t record_frames);
int sys_access_rproc_start_vidbuf();
int sys_access_rproc_stop_vidbuf();
int sys_access_rproc_term_vidbuf();
int sys_access_rproc_set_rec_start(uint8_t* params);                 // 16 bytes, in and out
int sys_access_rproc_set_rec_stop();
int sys_access_rproc_get_rec_info(uint8_t* out);                     // 12 bytes
int sys_access_rproc_set_play(const uint8_t* params, uint8_t* out);  // 12 bytes in, optional 8 out
int sys_access_rproc_set_play_stop(const uint8_t* params);           // 12 bytes
int sys_access_rproc_set_play_pause();
int sys_access_rproc_set_play_seek(uint32_t* word);                  // in and out
int sys_access_rproc_get_play_info(uint8_t* info);                   // 24 bytes, in and out
int sys_access_rproc_set_play_mark(const uint8_t* params);           // 12 bytes
int sys_access_rproc_get_file_info(uint32_t buffer, uint8_t* out);   // 36 bytes
int sys_access_rproc_set_file_free(uint32_t buffer);
int sys_access_rproc_read_file(const char* name, void* buffer, uint32_t size, uint8_t flags);
int sys_access_rproc_write_file(const char* name, const void* data, uint32_t size, uint8_t flags);
int sys_access_rproc_get_buffer_config(uint8_t* out);                // 6 bytes
int sys_access_rproc_get_ssd_health(uint8_t* out, uint32_t ssd_count); // 10 bytes, 2 SSDs
int sys_access_rproc_do_ssd_selftest(uint8_t* xfer);                 // 405 bytes, in and out
int sys_access_rproc_do_selftest(uint8_t* xfer);                     // 405 bytes, in and out
int sys_access_rproc_display_text(uint8_t id, const char* text);
int sys_access_rproc_set_ipv4_addr(const char* text, uint32_t length);
int sys_access_rproc_get_ipv4_addr(char* out);                       // 80 bytes
int sys_access_rproc_logging(const void* text, uint32_t length);
int sys_access_rproc_disable_wd(uint8_t flag);
int sys_access_rproc_persistent_log(uint8_t flag);
int sys_access_rproc_copy_log();
int sys_access_rpoc_os_version(char* out);                           // 32 bytes
int sys_access_rproc_syserr(char* out, uint32_t length);
int sys_access_rproc_syserr_clear();
int sys_access_rproc_inventory_read(uint8_t* out);                   // 104 bytes
int sys_access_rproc_inventory_write(const uint8_t* record);         // 104 bytes
int sys_access_rproc_inventory_erase();

// The recorder's gate, read without sending anything: 0 while the link is
// open and the video buffer started (recorder requests reach Linux), -19
// otherwise. Commands that report or change the recorder's state ask this
// first, since a shut gate would let their requests "succeed" unsent.
int sys_access_rproc_vidbuf_started();
