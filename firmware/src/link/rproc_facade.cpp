// The request table of the link device and the facade functions over it.
#include "link/rproc_facade.h"

#include <cstring>

#include "base/errors.h"
#include "board/sys_access.h"
#include "link/link_standins.h"
#include "settings/settings.h"
#include "video/video_modes.h"
#include "link/rproc.h"
#include "wire/wire.h"

namespace {

// When a request may be sent. A request whose gate is shut succeeds
// without sending anything and without touching its output.
enum class gate : uint8_t {
    // Shuts on a closed link: rproc_ioctl then returns 0 and the caller's buffer keeps whatever it
    // held before.
    open,              // link open
    open_stopped,      // link open, video buffer not started
    open_started,      // link open, video buffer started
    // Used by the inventory erase row, so that an erase on a closed link comes back as -FW_EINVAL
    // instead of a 0 that looks like work done.
    open_else_einval,  // link open; otherwise refused
};

enum class arg_kind : uint8_t {
    none,    // the argument is not looked at
    exact,   // a non-null pointer and exactly `size` bytes
    any,     // a non-null pointer and at least one byte
};

struct request_row {
    uint32_t code;
    gate g;
    arg_kind arg;
    uint16_t size;
    uint16_t id;         // the message sent
    uint16_t send;       // request payload: the argument's first bytes (0xffff: all of them)
    uint16_t answer_at;  // where in the argument the answer goes
    uint16_t answer_cap; // 0: no answer payload expected
    // When set, the handler replaces the generic send in rproc_ioctl, and the id, send, answer_at
    // and answer_cap columns of that row are not read. The gate and argument checks have already
    // passed when it runs.
    int (*special)(rproc_data* rd, device* dev, void* arg, uint32_t length);
};

// Marker for the send column, replaced by the call's own length in rproc_ioctl. No row may
// therefore use 0xffff as a real byte count.
constexpr uint16_t ALL = 0xffff;

// Length of a text up to its NUL, looking at no more than `max` bytes.
size_t bounded_length(const char* s, size_t max)
{
    // A result equal to max means that no NUL was found in the bytes looked at. Callers use this
    // to tell an overlong text from a fitting one without reading on past the limit.
    size_t n = 0;
    while (n < max && s[n] != '\0')
        ++n;
    return n;
}
// Multiplier from the table's frame size value to the framesize sent: a value of 4 gives 1053184.
// The product is 32 bits wide and would wrap for values above 16312.
constexpr uint32_t FRAME_SIZE_UNIT = 263296;

// Turns the caller's mode and index into rates and a frame size through three lookups. Each lookup
// runs only if the one before it returned 0, and the first failure is returned before anything is
// sent.
int do_vbuf_config(rproc_data* rd, device*, void* arg, uint32_t)
{
    // Copied out because arg is an untyped pointer with no promised alignment. The exact-size
    // check in rproc_ioctl guarantees that these bytes are there.
    rproc_vbuf_config_arg a;
    memcpy(&a, arg, sizeof a);
    uint16_t playback_fps = 0, record_fps = 0, size_value = 0;
    int rc = get_framerate_from_vmode(a.video_mode, &playback_fps);
    if (rc == 0)
        rc = get_framerate_from_fps(a.fps_index, &record_fps);
    if (rc == 0)
        rc = get_framesize_value_from_fps(a.fps_index, &size_value);
    if (rc != 0)
        return rc;
    wire::vbuf_config c;
    c.vformat = a.video_mode;
    c.framesize = size_value * FRAME_SIZE_UNIT;
    c.record_fps = record_fps;
    c.playback_fps = playback_fps;
    c.record_bufs = a.record_bufs;
    c.record_frames = a.record_frames;
    uint8_t payload[wire::vbuf_config::kSize];
    c.encode(payload);
    return rproc_send_command(rd, wire::RPMSG_VBUF_CONFIG, 0, payload, sizeof payload, nullptr, 0);
}

// Takes a 4-byte mode from the caller but sends 2 bytes.
int do_shutdown(rproc_data* rd, device*, void* arg, uint32_t)
{
    uint32_t mode;
    memcpy(&mode, arg, sizeof mode);
    // The check is made on the full 32-bit word, before the cast below. If the narrowing came
    // first, 0x10000 would turn into mode 0 and pass.
    if (mode > wire::SHUTDOWN_UPDATE)
        return -FW_EINVAL;
    uint8_t payload[2];
    wire::put_u16(payload, static_cast<uint16_t>(mode));
    return rproc_send_command(rd, wire::RPMSG_SHUTDOWN, 0, payload, sizeof payload, nullptr, 0);
}

int do_poll(rproc_data* rd, device*, void*, uint32_t)
{
    return rproc_poll_nowait(rd);
}

// Raises the started flag only after Linux has accepted the command. The flag then opens the
// open_started rows and shuts the open_stopped ones, so a second start returns 0 without reaching
// Linux.
int do_vbuf_start(rproc_data* rd, device* dev, void*, uint32_t)
{
    const int rc = rproc_send_command(rd, wire::RPMSG_VBUF_START, 0, nullptr, 0, nullptr, 0);
    if (rc == 0)
        dev->flags |= RPROC_FLAG_VBUF_STARTED;
    return rc;
}

// Its row has the plain open gate, so a stop is sent even when the started flag is already clear.
// That lets a caller stop Linux's buffer when the two sides disagree.
int do_vbuf_stop(rproc_data* rd, device* dev, void*, uint32_t)
{
    const int rc = rproc_send_command(rd, wire::RPMSG_VBUF_STOP, 0, nullptr, 0, nullptr, 0);
    // Cleared before the result is looked at. Even when the stop fails and its error is returned,
    // recorder requests stay shut until a new start succeeds.
    dev->flags &= ~RPROC_FLAG_VBUF_STARTED;
    // Linux answers 22 when its video buffer was not running: stopped either way.
    return rc == FW_EINVAL ? 0 : rc;
}

// The caller's word is both request and result. The answer is merged into the original word
// through with_value instead of replacing it, and arg is written only after the command returned
// 0, so a failed seek leaves it as it was.
int do_play_seek(rproc_data* rd, device*, void* arg, uint32_t)
{
    uint32_t word;
    memcpy(&word, arg, sizeof word);
    uint8_t payload[4];
    wire::put_u32(payload, word);
    uint8_t answer[4] = {};
    const int rc = rproc_send_command(rd, wire::RPMSG_PLAY_SEEK, 0, payload, sizeof payload, answer, sizeof answer);
    if (rc != 0)
        return rc;
    const wire::play_seek_word merged = wire::play_seek_word{word}.with_value(wire::get_u32(answer));
    memcpy(arg, &merged.word, sizeof merged.word);
    return 0;
}

// The first four bytes of arg name the buffer on entry, and the whole record is the room for the
// answer. The number is copied into a payload of its own first, so the request does not share
// memory with the answer that overwrites it.
int do_file_info(rproc_data* rd, device*, void* arg, uint32_t)
{
    uint32_t buffer;
    memcpy(&buffer, arg, sizeof buffer);
    uint8_t payload[4];
    wire::put_u32(payload, buffer);
    return rproc_send_command(rd, wire::RPMSG_FILE_INFO, 0, payload, sizeof payload, arg,
                              wire::videobuf_fileinfo::kSize);
}

// The number is encoded with put_u32, as in do_file_info, instead of sending the caller's bytes as
// they lie in memory.
int do_file_free(rproc_data* rd, device*, void* arg, uint32_t)
{
    uint32_t buffer;
    memcpy(&buffer, arg, sizeof buffer);
    uint8_t payload[4];
    wire::put_u32(payload, buffer);
    return rproc_send_command(rd, wire::RPMSG_FILE_FREE, 0, payload, sizeof payload, nullptr, 0);
}

// A settings-file request: flags, reserved bytes, the value of the offset
// and size forms, the name with its NUL.
int config_request(rproc_data* rd, uint16_t id, wire::config_req_form form, const rproc_file_request& req,
                   uint32_t value, void* answer, uint32_t capacity, uint32_t* answer_length)
{
    // Shared by the size query, the loads and the open of a write. The form tells encode how to
    // lay out the message, and value carries the offset or the size; the name form passes 0.
    wire::rpmsg_config_req r;
    r.form = form;
    // Flag bits other than kPersistent are dropped here and do not reach Linux.
    r.flags = req.flags & wire::rpmsg_config_req::kPersistent;
    r.value = value;
    r.name = req.name;
    // The scan stops at kMaxPayload, so a name without a NUL is not followed without end. A name
    // that long leaves no room for the flags and the NUL beside it, which encode reports as 0.
    r.name_len = bounded_length(req.name, wire::kMaxPayload);
    uint8_t payload[wire::kMaxPayload];
    const size_t n = r.encode(payload);
    if (n == 0)
        return -FW_EINVAL;   // the name does not fit one message
    return rproc_exchange(rd, id, 0, payload, static_cast<uint32_t>(n), answer, capacity, answer_length);
}

// Asks for the file's size first, then loads it piece by piece straight into the caller's buffer.
// A result of 0 means that the file fills the buffer exactly. Each message repeats the name and
// flags, and the offset form says where to go on.
int do_read_file(rproc_data* rd, device*, void* arg, uint32_t)
{
    rproc_file_request req;
    memcpy(&req, arg, sizeof req);
    if (!req.name || !req.data || req.size == 0)
        return -FW_EINVAL;

    uint8_t size_bytes[4] = {};
    uint32_t got = 0;
    int rc = config_request(rd, wire::RPMSG_CONFIG_INFO, wire::config_req_form::name, req, 0, size_bytes,
                            sizeof size_bytes, &got);
    if (rc != 0)
        return rc;
    // The size must come as exactly four bytes; a shorter answer would leave part of the zeroed
    // buffer to be read as a size.
    if (got != sizeof size_bytes)
        return -FW_EFAULT;
    const uint32_t file_size = wire::get_u32(size_bytes);
    // Decided before the first load, so a buffer that is too small is left untouched. With room
    // for 100 bytes and a file of 101, the caller gets -FW_ENOMEM and no data.
    if (req.size < file_size)
        return -FW_ENOMEM;

    uint8_t* data = static_cast<uint8_t*>(req.data);
    uint32_t offset = 0;
    while (offset < file_size) {
        const uint32_t left = file_size - offset;
        // The request is also the capacity passed for the answer, so the last piece is cut to what
        // is left of the file and does not aim past file_size.
        const uint32_t ask = left < wire::kMaxPayload ? left : static_cast<uint32_t>(wire::kMaxPayload);
        rc = config_request(rd, wire::RPMSG_CONFIG_LOAD, wire::config_req_form::offset, req, offset,
                            data + offset, ask, &got);
        if (rc != 0)
            return rc;
        // Advance by what came, so that a short chunk is asked again rather
        // than leaving a gap; an empty one would never end.
        if (got == 0)
            return -FW_EFAULT;
        offset += got;
    }
    // A shorter file is reported as -FW_EPERM although all its bytes are in the buffer: a 300-byte
    // file read into 512 bytes fills the first 300. An empty file skips the loop and ends here
    // too, since req.size is not zero.
    return file_size == req.size ? 0 : -FW_EPERM;
}

// Runs in three steps that must keep their order: open with the name and the full size, save the
// data in pieces, then activate. Any error returns at once.
int do_write_file(rproc_data* rd, device*, void* arg, uint32_t)
{
    rproc_file_request req;
    memcpy(&req, arg, sizeof req);
    if (!req.name || !req.data || req.size == 0)
        return -FW_EINVAL;
    // The name, the flags and the total size are sent here only; the messages that follow do not
    // repeat them.
    int rc = config_request(rd, wire::RPMSG_CONFIG_OPEN, wire::config_req_form::size, req, req.size, nullptr, 0,
                            nullptr);
    if (rc != 0)
        return rc;
    const uint8_t* data = static_cast<const uint8_t*>(req.data);
    for (uint32_t written = 0; written < req.size;) {
        const uint32_t left = req.size - written;
        const uint32_t n = left < wire::kMaxPayload ? left : static_cast<uint32_t>(wire::kMaxPayload);
        // A piece carries data alone, with no offset, so its place in the file follows from the
        // order of sending. Pieces must not be skipped, repeated or reordered.
        rc = rproc_send_command(rd, wire::RPMSG_CONFIG_SAVE, 0, data + written, n, nullptr, 0);
        if (rc != 0)
            return rc;   // an aborted write is never activated
        written += n;
    }
    return rproc_send_command(rd, wire::RPMSG_CONFIG_ACTIVATE, 0, nullptr, 0, nullptr, 0);
}

// The answer is taken into a buffer of full message size and then cut to the caller's length. An
// answer of 40 bytes into 16 bytes of room gives the first 16 and still returns 0. No NUL is
// added, and bytes beyond a shorter answer keep their old content.
int do_syserr(rproc_data* rd, device*, void* arg, uint32_t length)
{
    uint8_t text[wire::kMaxPayload];
    uint32_t got = 0;
    const int rc = rproc_exchange(rd, wire::RPCMSG_SYSERR, 0, nullptr, 0, text, sizeof text, &got);
    if (rc != 0)
        return rc;
    memcpy(arg, text, got < length ? got : length);
    return 0;
}

// One row per request code. The generic path does not compare send or answer_at + answer_cap with
// size, so a new row must keep both inside it. PLAY shows how they fit: 12 bytes sent, the answer
// at offset 12 with room for 8, together the 20 bytes of RPROC_PLAY_BLOCK_SIZE. Where both start
// at 0, as in RECORD_START, the answer overwrites the request. In rows with a handler the message
// columns are left at 0.
const request_row request_table[] = {
    {RPROC_IOCTL_VBUF_CONFIG, gate::open_stopped, arg_kind::exact, sizeof(rproc_vbuf_config_arg), 0, 0, 0, 0, do_vbuf_config},
    {RPROC_IOCTL_SHUTDOWN, gate::open, arg_kind::exact, 4, 0, 0, 0, 0, do_shutdown},
    {RPROC_IOCTL_SYSTEM_ID, gate::open, arg_kind::exact, 12, wire::RPMSG_MAC_ADDRESS, 0, 0, 12, nullptr},
    {RPROC_IOCTL_LOADER_VERSION, gate::open, arg_kind::exact, 32, wire::RPMSG_LOADER_VERSION, 0, 0, 32, nullptr},
    {RPROC_IOCTL_WATCHDOG, gate::open, arg_kind::none, 0, wire::RPMSG_PING, 0, 0, 0, nullptr},
    {RPROC_IOCTL_SWITCH_APPIMAGE, gate::open, arg_kind::exact, 2, wire::RPMSG_APPIMAGE, 2, 0, 0, nullptr},
    {RPROC_IOCTL_POLL, gate::open, arg_kind::none, 0, 0, 0, 0, 0, do_poll},
    {RPROC_IOCTL_VBUF_START, gate::open_stopped, arg_kind::none, 0, 0, 0, 0, 0, do_vbuf_start},
    {RPROC_IOCTL_VBUF_STOP, gate::open, arg_kind::none, 0, 0, 0, 0, 0, do_vbuf_stop},
    {RPROC_IOCTL_VBUF_TERM, gate::open_stopped, arg_kind::none, 0, wire::RPMSG_VBUF_TERM, 0, 0, 0, nullptr},
    {RPROC_IOCTL_RECORD_START, gate::open_started, arg_kind::exact, 16, wire::RPMSG_RECORD_START, 16, 0, 16, nullptr},
    {RPROC_IOCTL_RECORD_STOP, gate::open_started, arg_kind::none, 0, wire::RPMSG_RECORD_STOP, 0, 0, 0, nullptr},
    {RPROC_IOCTL_RECORD_INFO, gate::open_started, arg_kind::exact, 12, wire::RPMSG_RECORD_INFO, 0, 0, 12, nullptr},
    {RPROC_IOCTL_PLAY, gate::open_started, arg_kind::exact, RPROC_PLAY_BLOCK_SIZE, wire::RPMSG_PLAY, 12, 12, 8, nullptr},
    {RPROC_IOCTL_PLAY_PAUSE, gate::open_started, arg_kind::none, 0, wire::RPMSG_PLAY_PAUSE, 0, 0, 0, nullptr},
    {RPROC_IOCTL_PLAY_SEEK, gate::open_started, arg_kind::exact, 4, 0, 0, 0, 0, do_play_seek},
    {RPROC_IOCTL_PLAY_INFO, gate::open_started, arg_kind::exact, 24, wire::RPMSG_PLAY_INFO, 24, 0, 24, nullptr},
    {RPROC_IOCTL_PLAY_MARK, gate::open_started, arg_kind::exact, 12, wire::RPMSG_PLAY_MARK, 12, 0, 0, nullptr},
    {RPROC_IOCTL_PLAY_STOP, gate::open_started, arg_kind::exact, RPROC_PLAY_BLOCK_SIZE, wire::RPMSG_PLAY_STOP, 12, 0, 0, nullptr},
    {RPROC_IOCTL_FILE_INFO, gate::open_started, arg_kind::exact, 36, 0, 0, 0, 0, do_file_info},
    {RPROC_IOCTL_FILE_FREE, gate::open_started, arg_kind::exact, 4, 0, 0, 0, 0, do_file_free},
    {RPROC_IOCTL_READ_FILE, gate::open, arg_kind::exact, sizeof(rproc_file_request), 0, 0, 0, 0, do_read_file},
    {RPROC_IOCTL_WRITE_FILE, gate::open, arg_kind::exact, sizeof(rproc_file_request), 0, 0, 0, 0, do_write_file},
    {RPROC_IOCTL_SSD_HEALTH, gate::open, arg_kind::exact, 10, wire::RPMSG_SSD_HEALTH, 0, 0, 10, nullptr},
    {RPROC_IOCTL_SSD_SELFTEST, gate::open, arg_kind::exact, 405, wire::RPMSG_SSD_SELFTEST, 405, 0, 405, nullptr},
    {RPROC_IOCTL_DISPLAY, gate::open, arg_kind::any, 0, wire::RPMSG_DISPLAY, ALL, 0, 0, nullptr},
    {RPROC_IOCTL_SET_IPV4, gate::open, arg_kind::any, 0, wire::RPMSG_SET_IPV4_ADDR, ALL, 0, 0, nullptr},
    {RPROC_IOCTL_GET_IPV4, gate::open, arg_kind::exact, 80, wire::RPMSG_GET_IPV4_ADDR, 0, 0, 80, nullptr},
    {RPROC_IOCTL_LOG, gate::open, arg_kind::any, 0, wire::RPMSG_LOG, ALL, 0, 0, nullptr},
    {RPROC_IOCTL_DISABLE_WD, gate::open, arg_kind::exact, 1, wire::RPMSG_DISABLE_WATCHDOG, 1, 0, 0, nullptr},
    {RPROC_IOCTL_PERSISTENT_LOG, gate::open, arg_kind::exact, 1, wire::RPMSG_PERSISTENT_LOG, 1, 0, 0, nullptr},
    {RPROC_IOCTL_COPY_LOG, gate::open, arg_kind::none, 0, wire::RPMSG_COPY_LOG, 0, 0, 0, nullptr},
    {RPROC_IOCTL_OS_VERSION, gate::open, arg_kind::exact, 32, wire::RPMSG_OS_VERSION, 0, 0, 32, nullptr},
    {RPROC_IOCTL_SYSERR, gate::open, arg_kind::any, 0, 0, 0, 0, 0, do_syserr},
    {RPROC_IOCTL_SYSERR_CLEAR, gate::open, arg_kind::none, 0, wire::RPCMSG_SYSERR_CLEAR, 0, 0, 0, nullptr},
    {RPROC_IOCTL_SELFTEST, gate::open, arg_kind::exact, 405, wire::RPMSG_SELFTEST, 405, 0, 405, nullptr},
    {RPROC_IOCTL_INVENTORY_READ, gate::open, arg_kind::exact, 104, wire::RPCMSG_INVENTORY_READ, 0, 0, 104, nullptr},
    {RPROC_IOCTL_INVENTORY_WRITE, gate::open, arg_kind::exact, 104, wire::RPCMSG_INVENTORY_WRITE, 104, 0, 0, nullptr},
    {RPROC_IOCTL_INVENTORY_ERASE, gate::open_else_einval, arg_kind::none, 0, wire::RPCMSG_INVENTORY_ERASE, 0, 0, 0, nullptr},
    {RPROC_IOCTL_BUFFER_CONFIG, gate::open, arg_kind::exact, 6, wire::RPMSG_GET_BUFFER_CONFIG, 0, 0, 6, nullptr},
};

// Linear search in table order; a duplicate code would be hidden behind its first row. Null means
// an unknown code, which rproc_ioctl refuses.
const request_row* find_row(uint32_t code)
{
    for (const request_row& r : request_table)
        if (r.code == code)
            return &r;
    return nullptr;
}

// Opening an open link is a success that does nothing. The flag is raised only when rproc_init
// returned 0, so a failed open can be tried again.
int link_open(device* dev, rproc_data* rd)
{
    if (dev->flags & RPROC_FLAG_LINK_OPEN)
        return 0;
    const int rc = rproc_init(rd);
    if (rc == 0)
        dev->flags |= RPROC_FLAG_LINK_OPEN;
    return rc;
}

// Closing a closed link succeeds without doing anything. When rproc_deinit fails, the open flag
// stays up, so a later close tries again.
int link_close(device* dev, rproc_data* rd)
{
    if (!(dev->flags & RPROC_FLAG_LINK_OPEN))
        return 0;
    // The stop has to go out while the link still works, hence before rproc_deinit. Its result is
    // ignored and the flag dropped anyway, so a refusal by Linux does not keep the link from
    // closing.
    if (dev->flags & RPROC_FLAG_VBUF_STARTED) {
        rproc_send_command(rd, wire::RPMSG_VBUF_STOP, 0, nullptr, 0, nullptr, 0);
        dev->flags &= ~RPROC_FLAG_VBUF_STARTED;
    }
    const int rc = rproc_deinit(rd);
    if (rc == 0)
        dev->flags &= ~RPROC_FLAG_LINK_OPEN;
    return rc;
}

// Null stands both for a missing slot and for a slot without a device; callers treat the two
// alike.
device* link_device()
{
    sys_slot* slot = sys_access_slot(SYS_DEV_RPROC);
    return slot ? slot->dev : nullptr;
}

// Common path of the facade functions. A missing device ends here with -FW_ENODEV; any other
// result is passed on unchanged, so positive values are Linux's own status.
int request(uint32_t code, void* arg, uint32_t length)
{
    device* dev = link_device();
    if (!dev)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, code, arg, length);
}

} // namespace

// Checks go from the device to the code, then the argument, then the gate. A bad argument is thus
// refused even while the link is closed, whereas a good one then returns 0 unsent.
int rproc_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (!dev || !dev->priv)
        return -FW_EINVAL;
    rproc_data* rd = static_cast<rproc_data*>(dev->priv);
    // Open and close come before the table because they change the very flag that the gates test;
    // behind an open gate the link could not be opened.
    if (code == RPROC_IOCTL_OPEN)
        return link_open(dev, rd);
    if (code == RPROC_IOCTL_CLOSE)
        return link_close(dev, rd);

    const request_row* row = find_row(code);
    if (!row)
        return -FW_EINVAL;
    // The length must match to the byte. A facade function passing a wire record's kSize therefore
    // depends on that constant agreeing with the size column.
    if (row->arg == arg_kind::exact && (!arg || length != row->size))
        return -FW_EINVAL;
    if (row->arg == arg_kind::any && (!arg || length == 0))
        return -FW_EINVAL;

    const bool open = dev->flags & RPROC_FLAG_LINK_OPEN;
    const bool started = dev->flags & RPROC_FLAG_VBUF_STARTED;
    switch (row->g) {
    case gate::open:
        if (!open)
            return 0;
        break;
    // For requests that must not disturb a running video buffer: configuration, start and
    // termination are dropped with 0 until it has been stopped.
    case gate::open_stopped:
        if (!open || started)
            return 0;
        break;
    case gate::open_started:
        if (!open || !started)
            return 0;
        break;
    case gate::open_else_einval:
        if (!open)
            return -FW_EINVAL;
        break;
    }

    if (row->special)
        return row->special(rd, dev, arg, length);
    uint8_t* bytes = static_cast<uint8_t*>(arg);
    // A row marked ALL sends what the caller passed, so a 40-byte log text goes out as 40 bytes.
    // Other rows send a fixed prefix, and with 0 the payload pointer becomes null.
    const uint32_t send = row->send == ALL ? length : row->send;
    // The answer goes directly into the caller's argument, so the caller must own writable memory
    // wherever answer_cap is not 0.
    return rproc_send_command(rd, row->id, 0, send ? bytes : nullptr, send,
                              row->answer_cap ? bytes + row->answer_at : nullptr, row->answer_cap);
}

// ---- the facade ----

int sys_access_rproc_poll()
{
    return request(RPROC_IOCTL_POLL, nullptr, 0);
}

int sys_access_rproc_set_vidbuf_config(uint8_t video_mode, uint8_t fps_index, uint16_t record_bufs,
                                       uint32_t record_frames)
{
    rproc_vbuf_config_arg a = {video_mode, fps_index, record_bufs, record_frames};
    // The settings are saved only after this returned 0; an error goes back to the caller with
    // nothing saved.
    const int rc = request(RPROC_IOCTL_VBUF_CONFIG, &a, sizeof a);
    if (rc != 0)
        return rc;
    return save_critical_settings();
}

int sys_access_rproc_start_vidbuf()
{
    return request(RPROC_IOCTL_VBUF_START, nullptr, 0);
}

int sys_access_rproc_stop_vidbuf()
{
    return request(RPROC_IOCTL_VBUF_STOP, nullptr, 0);
}

int sys_access_rproc_term_vidbuf()
{
    return request(RPROC_IOCTL_VBUF_TERM, nullptr, 0);
}

// The same 16 bytes are sent and then overwritten by the answer, so a caller who needs the
// original parameters must keep a copy.
int sys_access_rproc_set_rec_start(uint8_t* params)
{
    if (!params)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_RECORD_START, params, wire::videobuf_record_params::kSize);
}

int sys_access_rproc_set_rec_stop()
{
    return request(RPROC_IOCTL_RECORD_STOP, nullptr, 0);
}

int sys_access_rproc_get_rec_info(uint8_t* out)
{
    if (!out)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_RECORD_INFO, out, wire::videobuf_record_state::kSize);
}

// Works on a block of its own because params is const while the request needs the answer room
// right behind the parameters.
int sys_access_rproc_set_play(const uint8_t* params, uint8_t* out)
{
    if (!params)
        return -FW_EINVAL;
    // The zeros matter when the gate is shut: the request then returns 0 unsent, and out receives
    // eight zero bytes, not leftovers from the stack.
    uint8_t block[RPROC_PLAY_BLOCK_SIZE] = {};
    memcpy(block, params, wire::videobuf_play_params::kSize);
    const int rc = request(RPROC_IOCTL_PLAY, block, sizeof block);
    if (rc == 0 && out)
        memcpy(out, block + wire::videobuf_play_params::kSize, 8);
    return rc;
}

int sys_access_rproc_set_play_stop(const uint8_t* params)
{
    if (!params)
        return -FW_EINVAL;
    // The row demands the full 20-byte block although it sends only the first 12; the tail stays
    // zero and is not sent.
    uint8_t block[RPROC_PLAY_BLOCK_SIZE] = {};
    memcpy(block, params, wire::videobuf_play_params::kSize);
    return request(RPROC_IOCTL_PLAY_STOP, block, sizeof block);
}

int sys_access_rproc_set_play_pause()
{
    return request(RPROC_IOCTL_PLAY_PAUSE, nullptr, 0);
}

int sys_access_rproc_set_play_seek(uint32_t* word)
{
    if (!word)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_PLAY_SEEK, word, sizeof *word);
}

// The 24 bytes are sent before they are overwritten, so info must be filled in by the caller, not
// just provided as room.
int sys_access_rproc_get_play_info(uint8_t* info)
{
    if (!info)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_PLAY_INFO, info, wire::rpmsg_play_info::kSize);
}

int sys_access_rproc_set_play_mark(const uint8_t* params)
{
    if (!params)
        return -FW_EINVAL;
    uint8_t copy[wire::videobuf_mark_params::kSize];
    memcpy(copy, params, sizeof copy);
    return request(RPROC_IOCTL_PLAY_MARK, copy, sizeof copy);
}

int sys_access_rproc_get_file_info(uint32_t buffer, uint8_t* out)
{
    if (!out)
        return -FW_EINVAL;
    // Puts the buffer number where do_file_info expects it. If the gate is shut, the call returns
    // 0 and out holds this number and nothing new behind it.
    memcpy(out, &buffer, sizeof buffer);
    return request(RPROC_IOCTL_FILE_INFO, out, wire::videobuf_fileinfo::kSize);
}

int sys_access_rproc_set_file_free(uint32_t buffer)
{
    return request(RPROC_IOCTL_FILE_FREE, &buffer, sizeof buffer);
}

int sys_access_rproc_read_file(const char* name, void* buffer, uint32_t size, uint8_t flags)
{
    if (!name || !buffer || size == 0)
        return -FW_EINVAL;
    rproc_file_request req = {name, buffer, size, flags};
    return request(RPROC_IOCTL_READ_FILE, &req, sizeof req);
}

int sys_access_rproc_write_file(const char* name, const void* data, uint32_t size, uint8_t flags)
{
    if (!name || !data || size == 0)
        return -FW_EINVAL;
    // The const is cast away because reading and writing share one request type; do_write_file
    // only reads through the pointer.
    rproc_file_request req = {name, const_cast<void*>(data), size, flags};
    return request(RPROC_IOCTL_WRITE_FILE, &req, sizeof req);
}

int sys_access_rproc_get_buffer_config(uint8_t* out)
{
    if (!out)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_BUFFER_CONFIG, out, wire::buffer_config::kSize);
}

int sys_access_rproc_get_ssd_health(uint8_t* out, uint32_t ssd_count)
{
    // The health record has one fixed size, so a caller prepared for another number of SSDs is
    // refused.
    if (!out || ssd_count != 2)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_SSD_HEALTH, out, wire::ssd_health::kSize);
}

int sys_access_rproc_do_ssd_selftest(uint8_t* xfer)
{
    if (!xfer)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_SSD_SELFTEST, xfer, wire::rpmsg_test_xfer::kSize);
}

int sys_access_rproc_do_selftest(uint8_t* xfer)
{
    if (!xfer)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_SELFTEST, xfer, wire::rpmsg_test_xfer::kSize);
}

int sys_access_rproc_display_text(uint8_t id, const char* text)
{
    if (!text)
        return -FW_EINVAL;
    // Looking one byte past the limit tells a text of exactly kMaxText, which is accepted, from a
    // longer one, which is refused instead of cut.
    const size_t len = bounded_length(text, wire::display_record::kMaxText + 1);
    if (len > wire::display_record::kMaxText)
        return -FW_EINVAL;
    wire::display_record d;
    d.page_id = id;
    d.text = text;
    d.text_len = len;
    // Room for the page id, the longest text and its NUL.
    uint8_t payload[1 + wire::display_record::kMaxText + 1];
    const size_t n = d.encode(payload);
    return request(RPROC_IOCTL_DISPLAY, payload, static_cast<uint32_t>(n));
}

int sys_access_rproc_set_ipv4_addr(const char* text, uint32_t length)
{
    if (!text || length == 0)
        return -FW_EINVAL;
    // Sent as given with the caller's length; no NUL is added. The row expects no answer, so the
    // const text is not written to.
    return request(RPROC_IOCTL_SET_IPV4, const_cast<char*>(text), length);
}

int sys_access_rproc_get_ipv4_addr(char* out)
{
    // No null test is needed here, since the row's exact check refuses a null pointer.
    return request(RPROC_IOCTL_GET_IPV4, out, wire::ipv4_text::kSize);
}

int sys_access_rproc_logging(const void* text, uint32_t length)
{
    if (!text || length == 0)
        return -FW_EINVAL;
    return request(RPROC_IOCTL_LOG, const_cast<void*>(text), length);
}

int sys_access_rproc_disable_wd(uint8_t flag)
{
    return request(RPROC_IOCTL_DISABLE_WD, &flag, 1);
}

int sys_access_rproc_persistent_log(uint8_t flag)
{
    return request(RPROC_IOCTL_PERSISTENT_LOG, &flag, 1);
}

int sys_access_rproc_copy_log()
{
    return request(RPROC_IOCTL_COPY_LOG, nullptr, 0);
}

int sys_access_rpoc_os_version(char* out)
{
    if (!out)
        return -FW_EINVAL;
    device* link = link_device();
    sys_slot* cpu = sys_access_slot(SYS_DEV_CPU);
    device* cpu_dev = cpu ? cpu->dev : nullptr;
    if (!link)
        return cpu_dev ? 0 : -FW_ENODEV;
    // The link is asked first, and the cpu device only when that fails. A closed link answers 0
    // through its gate, so it does not lead to the second request.
    const int rc = do_dev_ioctl(link, RPROC_IOCTL_OS_VERSION, out, wire::version_text::kSize);
    if (rc == 0 || !cpu_dev)
        return rc;
    // The cpu device does not know the request either; its answer stands.
    return do_dev_ioctl(cpu_dev, RPROC_IOCTL_OS_VERSION, out, wire::version_text::kSize);
}

int sys_access_rproc_syserr(char* out, uint32_t length)
{
    return request(RPROC_IOCTL_SYSERR, out, length);
}

int sys_access_rproc_syserr_clear()
{
    return request(RPROC_IOCTL_SYSERR_CLEAR, nullptr, 0);
}

int sys_access_rproc_inventory_read(uint8_t* out)
{
    return request(RPROC_IOCTL_INVENTORY_READ, out, wire::CameraEEPROMLayout::kSize);
}

int sys_access_rproc_inventory_write(const uint8_t* record)
{
    // The cast is harmless because this row sends the record and has no answer room.
    return request(RPROC_IOCTL_INVENTORY_WRITE, const_cast<uint8_t*>(record), wire::CameraEEPROMLayout::kSize);
}

int sys_access_rproc_inventory_erase()
{
    return request(RPROC_IOCTL_INVENTORY_ERASE, nullptr, 0);
}

int sys_access_rproc_vidbuf_started()
{
    const device* dev = link_device();
    const uint32_t both = RPROC_FLAG_LINK_OPEN | RPROC_FLAG_VBUF_STARTED;
    // Both bits must be set. Testing for a nonzero result would also accept an open link whose
    // video buffer is stopped.
    if (!dev || (dev->flags & both) != both)
        return -FW_ENODEV;
    return 0;
}
