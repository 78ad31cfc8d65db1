#pragma once
// Payload records of the "vbuf_ctrl" messages, packed and little endian.
// Each fixed record has kSize, encode (false when the output is too small)
// and decode (false when fewer than kSize bytes came). Records are never
// copied onto the wire whole: every field is written on its own.

#include "wire/rpmsg.h"

namespace wire {

// RPMSG_VBUF_CONFIG request. record_frames sits at the odd half-word
// offset 14, which is why no compiler layout could stand in for this.
struct vbuf_config {
    static constexpr size_t kSize = 18;

    uint32_t vformat = 0;        // video mode number of the firmware
    uint32_t framesize = 0;      // bytes per frame in the DMA rings
    uint16_t record_fps = 0;
    uint16_t playback_fps = 0;
    uint16_t record_bufs = 0;
    uint32_t record_frames = 0;  // frames per recording buffer

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data + 0, vformat);
        put_u32(out.data + 4, framesize);
        put_u16(out.data + 8, record_fps);
        put_u16(out.data + 10, playback_fps);
        put_u16(out.data + 12, record_bufs);
        put_u32(out.data + 14, record_frames);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        vformat = get_u32(in.data + 0);
        framesize = get_u32(in.data + 4);
        record_fps = get_u16(in.data + 8);
        playback_fps = get_u16(in.data + 10);
        record_bufs = get_u16(in.data + 12);
        record_frames = get_u32(in.data + 14);
        return true;
    }
};

// What the firmware keeps in a recording's user data: the live chain's
// colour profile and white-balance gains, packed into the u64.
struct rec_user_data {
    int16_t color_profile = 0;
    uint16_t wb_r = 0;
    uint16_t wb_g = 0;
    uint16_t wb_b = 0;

    uint64_t to_u64() const
    {
        return static_cast<uint64_t>(static_cast<uint16_t>(color_profile)) |
               (static_cast<uint64_t>(wb_r) << 16) | (static_cast<uint64_t>(wb_g) << 32) |
               (static_cast<uint64_t>(wb_b) << 48);
    }

    static rec_user_data from_u64(uint64_t v)
    {
        rec_user_data d;
        d.color_profile = static_cast<int16_t>(static_cast<uint16_t>(v));
        d.wb_r = static_cast<uint16_t>(v >> 16);
        d.wb_g = static_cast<uint16_t>(v >> 32);
        d.wb_b = static_cast<uint16_t>(v >> 48);
        return d;
    }
};

// RPMSG_RECORD_START request and answer.
struct videobuf_record_params {
    static constexpr size_t kSize = 16;
    static constexpr uint32_t kFlagOnce = 1u << 0;  // stop when the buffer is full

    uint32_t flags = 0;
    int32_t buffer = 0;      // 0-based; negative: the first empty buffer
    uint64_t user_data = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data + 0, flags);
        put_i32(out.data + 4, buffer);
        put_u64(out.data + 8, user_data);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        flags = get_u32(in.data + 0);
        buffer = get_i32(in.data + 4);
        user_data = get_u64(in.data + 8);
        return true;
    }
};

// RPMSG_RECORD_INFO answer.
struct videobuf_record_state {
    static constexpr size_t kSize = 12;

    uint16_t recording = 0;
    int16_t buffer = -1;     // 0-based, -1 when none
    uint32_t frames_written = 0;
    uint32_t record_frames = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data + 0, recording);
        put_i16(out.data + 2, buffer);
        put_u32(out.data + 4, frames_written);
        put_u32(out.data + 8, record_frames);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        recording = get_u16(in.data + 0);
        buffer = get_i16(in.data + 2);
        frames_written = get_u32(in.data + 4);
        record_frames = get_u32(in.data + 8);
        return true;
    }
};

// Play flags word: bits 0-3 mode, bit 4 once, bit 5 reverse, bits 6-31 speed
// in tenths of normal speed.
namespace play_flags {
enum mode : uint32_t { MODE_TEST_PATTERN = 0, MODE_LIVE = 1, MODE_PLAYING = 2, MODE_PAUSED = 3 };
constexpr uint32_t kModeMask = 0xfu;
constexpr uint32_t kOnce = 1u << 4;
constexpr uint32_t kReverse = 1u << 5;
constexpr unsigned kSpeedShift = 6;
constexpr uint32_t kSpeedMax = (1u << 26) - 1;
constexpr uint32_t kSpeedNormal = 10;

constexpr uint32_t mode_of(uint32_t f) { return f & kModeMask; }
constexpr bool once(uint32_t f) { return (f & kOnce) != 0; }
constexpr bool reverse(uint32_t f) { return (f & kReverse) != 0; }
constexpr uint32_t speed(uint32_t f) { return f >> kSpeedShift; }

// Builds a flags word; a speed above 26 bits is cut to its low bits, as the
// field holds no more.
constexpr uint32_t make(uint32_t mode, uint32_t speed, bool once_flag = false, bool reverse_flag = false)
{
    return (mode & kModeMask) | (once_flag ? kOnce : 0u) | (reverse_flag ? kReverse : 0u) |
           ((speed & kSpeedMax) << kSpeedShift);
}
constexpr uint32_t with_mode(uint32_t f, uint32_t mode) { return (f & ~kModeMask) | (mode & kModeMask); }
constexpr uint32_t with_speed(uint32_t f, uint32_t s)
{
    return (f & ((1u << kSpeedShift) - 1)) | ((s & kSpeedMax) << kSpeedShift);
}
} // namespace play_flags

// RPMSG_PLAY and RPMSG_PLAY_STOP request.
struct videobuf_play_params {
    static constexpr size_t kSize = 12;

    uint32_t flags = 0;
    int32_t buffer = -1;     // -1 keeps the current one
    int32_t frame = -1;      // -1 keeps the current one

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data + 0, flags);
        put_i32(out.data + 4, buffer);
        put_i32(out.data + 8, frame);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        flags = get_u32(in.data + 0);
        buffer = get_i32(in.data + 4);
        frame = get_i32(in.data + 8);
        return true;
    }
};

// RPMSG_PLAY_SEEK word: bit 0 absolute, bit 1 backward (relative seeks),
// bits 2-31 the frame index or the number of frames.
struct play_seek_word {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kAbsolute = 1u << 0;
    static constexpr uint32_t kBackward = 1u << 1;
    static constexpr uint32_t kModeMask = kAbsolute | kBackward;
    static constexpr uint32_t kValueMax = (1u << 30) - 1;

    uint32_t word = 0;

    constexpr bool absolute() const { return (word & kAbsolute) != 0; }
    constexpr bool backward() const { return (word & kBackward) != 0; }
    constexpr uint32_t value() const { return word >> 2; }

    static constexpr play_seek_word make(uint32_t value, bool absolute, bool backward)
    {
        play_seek_word w;
        w.word = ((value & kValueMax) << 2) | (absolute ? kAbsolute : 0u) | (backward ? kBackward : 0u);
        return w;
    }

    // Keeps the mode bits and puts a new position above them.
    constexpr play_seek_word with_value(uint32_t value) const
    {
        play_seek_word w;
        w.word = (word & kModeMask) | ((value & kValueMax) << 2);
        return w;
    }

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data, word);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        word = get_u32(in.data);
        return true;
    }
};

// RPMSG_PLAY_INFO request and answer (same layout both ways).
struct rpmsg_play_info {
    static constexpr size_t kSize = 24;

    uint32_t flags = 0;
    int32_t buffer = 0;      // request: <= 0 the one played, else 1-based; answer: 0-based or -1
    uint32_t frame = 0;
    uint32_t reserved = 0;
    uint32_t mark_in = 0;
    uint32_t mark_out = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data + 0, flags);
        put_i32(out.data + 4, buffer);
        put_u32(out.data + 8, frame);
        put_u32(out.data + 12, reserved);
        put_u32(out.data + 16, mark_in);
        put_u32(out.data + 20, mark_out);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        flags = get_u32(in.data + 0);
        buffer = get_i32(in.data + 4);
        frame = get_u32(in.data + 8);
        reserved = get_u32(in.data + 12);
        mark_in = get_u32(in.data + 16);
        mark_out = get_u32(in.data + 20);
        return true;
    }
};

// RPMSG_PLAY_MARK request.
struct videobuf_mark_params {
    static constexpr size_t kSize = 12;
    static constexpr uint32_t kMarkIn = 0;   // any other type is mark-out

    int32_t buffer = 0;      // <= 0: the one played, else 1-based
    uint32_t type = 0;
    int32_t position = -1;   // -1: the current frame

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_i32(out.data + 0, buffer);
        put_u32(out.data + 4, type);
        put_i32(out.data + 8, position);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        buffer = get_i32(in.data + 0);
        type = get_u32(in.data + 4);
        position = get_i32(in.data + 8);
        return true;
    }
};

// RPMSG_FILE_INFO answer.
struct videobuf_fileinfo {
    static constexpr size_t kSize = 36;
    enum state_value : uint32_t { EMPTY = 0, IDLE = 1, RECORDING = 2, PLAYING = 3, PAUSED = 4 };

    uint32_t index = 0;
    uint32_t state = 0;
    uint32_t recorded_frames = 0;
    uint32_t capacity_frames = 0;
    uint64_t ring_size = 0;  // bytes
    uint32_t position = 0;
    uint32_t mark_in = 0;
    uint32_t mark_out = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data + 0, index);
        put_u32(out.data + 4, state);
        put_u32(out.data + 8, recorded_frames);
        put_u32(out.data + 12, capacity_frames);
        put_u64(out.data + 16, ring_size);
        put_u32(out.data + 24, position);
        put_u32(out.data + 28, mark_in);
        put_u32(out.data + 32, mark_out);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        index = get_u32(in.data + 0);
        state = get_u32(in.data + 4);
        recorded_frames = get_u32(in.data + 8);
        capacity_frames = get_u32(in.data + 12);
        ring_size = get_u64(in.data + 16);
        position = get_u32(in.data + 24);
        mark_in = get_u32(in.data + 28);
        mark_out = get_u32(in.data + 32);
        return true;
    }
};

// A single u32 or u16 or byte payload: RPMSG_FILE_INFO/FILE_FREE (buffer
// index), RPMSG_CONFIG_INFO answer (file size), RPMSG_PLAY_SEEK answer
// (position), RPMSG_SHUTDOWN (mode), RPMSG_APPIMAGE (image),
// RPMSG_DISABLE_WATCHDOG and RPMSG_PERSISTENT_LOG (switch byte).
struct u32_payload {
    static constexpr size_t kSize = 4;
    uint32_t value = 0;
    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u32(out.data, value);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        value = get_u32(in.data);
        return true;
    }
};

struct u16_payload {
    static constexpr size_t kSize = 2;
    uint16_t value = 0;
    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data, value);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        value = get_u16(in.data);
        return true;
    }
};

struct u64_payload {
    static constexpr size_t kSize = 8;
    uint64_t value = 0;
    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u64(out.data, value);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        value = get_u64(in.data);
        return true;
    }
};

// RPMSG_DISABLE_WATCHDOG, RPMSG_PERSISTENT_LOG: 1 on, anything else off.
struct switch_byte {
    static constexpr size_t kSize = 1;
    uint8_t value = 0;
    constexpr bool on() const { return value == 1; }
    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        out.data[0] = value;
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        value = in.data[0];
        return true;
    }
};

// RPMSG_SHUTDOWN modes.
enum shutdown_mode : uint16_t { SHUTDOWN_POWEROFF = 0, SHUTDOWN_REBOOT = 1, SHUTDOWN_UPDATE = 2 };

// RPMSG_CONFIG_INFO, _LOAD and _OPEN requests. Byte 0 bit 0 is the
// persistent flag, bytes 1-3 are reserved; the offset and size forms add a
// u32; the name follows, NUL-terminated on the way out. A received name
// ends at its NUL or at the end of the message.
enum class config_req_form : uint8_t { name, offset, size };

struct rpmsg_config_req {
    static constexpr uint8_t kPersistent = 1u << 0;
    static constexpr size_t kNameFormHead = 4;
    static constexpr size_t kValueFormHead = 8;

    config_req_form form = config_req_form::name;
    uint8_t flags = 0;        // only bit 0 is read by the receiver
    uint32_t value = 0;       // offset (offset form) or whole file size (size form)
    const char* name = nullptr;   // not owned; decode points into the message
    size_t name_len = 0;

    static constexpr size_t head_size(config_req_form f)
    {
        return f == config_req_form::name ? kNameFormHead : kValueFormHead;
    }
    constexpr bool persistent() const { return (flags & kPersistent) != 0; }

    // Payload length on the wire: head, name and its NUL.
    constexpr size_t encoded_size() const { return head_size(form) + name_len + 1; }

    // The payload length, or 0 when `out` is too small, the name is missing
    // or holds a NUL, or the payload would pass 488 bytes.
    size_t encode(mut_bytes out) const
    {
        const size_t n = encoded_size();
        if (name == nullptr || n > kMaxPayload || out.size < n)
            return 0;
        for (size_t i = 0; i < name_len; ++i)
            if (name[i] == '\0')
                return 0;
        out.data[0] = static_cast<uint8_t>(flags & kPersistent);
        out.data[1] = out.data[2] = out.data[3] = 0;
        size_t at = kNameFormHead;
        if (form != config_req_form::name) {
            put_u32(out.data + 4, value);
            at = kValueFormHead;
        }
        for (size_t i = 0; i < name_len; ++i)
            out.data[at + i] = static_cast<uint8_t>(name[i]);
        out.data[at + name_len] = 0;
        return n;
    }

    // Reads a payload of the given form; false when it is shorter than the
    // form's head. The name may be empty; it is not necessarily
    // NUL-terminated in place, so use name_len.
    bool decode(config_req_form f, const_bytes in)
    {
        const size_t head = head_size(f);
        if (in.size < head)
            return false;
        form = f;
        flags = in.data[0];
        value = f == config_req_form::name ? 0 : get_u32(in.data + 4);
        const const_bytes rest = in.from(head);
        name = reinterpret_cast<const char*>(rest.data);
        name_len = text_length(rest);
        return true;
    }
};

// RPMSG_MAC_ADDRESS answer: six u16 values.
struct system_id {
    static constexpr size_t kSize = 12;
    uint16_t words[6] = {};

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        for (size_t i = 0; i < 6; ++i)
            put_u16(out.data + 2 * i, words[i]);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        for (size_t i = 0; i < 6; ++i)
            words[i] = get_u16(in.data + 2 * i);
        return true;
    }
};

// RPMSG_OS_VERSION and RPMSG_LOADER_VERSION answer: at most 31 characters,
// the rest of the 32 bytes zero.
struct version_text {
    static constexpr size_t kSize = 32;
    static constexpr size_t kMaxText = kSize - 1;
    char text[kSize] = {};

    // A text longer than 31 characters is cut.
    void set(const char* s, size_t n)
    {
        for (size_t i = 0; i < kSize; ++i)
            text[i] = 0;
        if (s == nullptr)
            return;
        for (size_t i = 0; i < n && i < kMaxText && s[i] != '\0'; ++i)
            text[i] = s[i];
    }

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        for (size_t i = 0; i < kSize; ++i)
            out.data[i] = static_cast<uint8_t>(i < kMaxText ? text[i] : 0);
        return true;
    }
    // Always leaves a terminated text, whatever the peer sent in byte 31.
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        for (size_t i = 0; i < kSize; ++i)
            text[i] = i < kMaxText ? static_cast<char>(in.data[i]) : '\0';
        return true;
    }
};

// RPMSG_SSD_HEALTH answer: /dev/sda first, then /dev/sdb.
struct ssd_health {
    static constexpr size_t kSize = 10;
    struct disk {
        uint8_t smart_status = 0;   // smartctl's exit status bits
        int8_t temperature = 0;     // degrees Celsius
        int8_t temperature_min = 0;
        int8_t temperature_max = 0;
        int8_t life_left = 0;       // per cent
    };
    disk disks[2];

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        for (size_t i = 0; i < 2; ++i) {
            uint8_t* p = out.data + 5 * i;
            p[0] = disks[i].smart_status;
            p[1] = static_cast<uint8_t>(disks[i].temperature);
            p[2] = static_cast<uint8_t>(disks[i].temperature_min);
            p[3] = static_cast<uint8_t>(disks[i].temperature_max);
            p[4] = static_cast<uint8_t>(disks[i].life_left);
        }
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        for (size_t i = 0; i < 2; ++i) {
            const uint8_t* p = in.data + 5 * i;
            disks[i].smart_status = p[0];
            disks[i].temperature = static_cast<int8_t>(p[1]);
            disks[i].temperature_min = static_cast<int8_t>(p[2]);
            disks[i].temperature_max = static_cast<int8_t>(p[3]);
            disks[i].life_left = static_cast<int8_t>(p[4]);
        }
        return true;
    }
};

// RPMSG_SSD_SELFTEST and RPMSG_SELFTEST exchange.
struct rpmsg_test_xfer {
    static constexpr size_t kSize = 405;
    static constexpr size_t kDataSize = 400;
    enum state_value : uint8_t {
        TEST_START = 0, TEST_FETCH = 1, TEST_RUNNING = 2, TEST_READY = 3, TEST_DONE = 4
    };

    uint16_t len = 0;
    uint16_t offset = 0;
    uint8_t state = 0;
    uint8_t data[kDataSize] = {};

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data + 0, len);
        put_u16(out.data + 2, offset);
        out.data[4] = state;
        for (size_t i = 0; i < kDataSize; ++i)
            out.data[5 + i] = data[i];
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        len = get_u16(in.data + 0);
        offset = get_u16(in.data + 2);
        state = in.data[4];
        for (size_t i = 0; i < kDataSize; ++i)
            data[i] = in.data[5 + i];
        return true;
    }
};

// RPMSG_DISPLAY request: page id, text of at most 127 characters, NUL.
// A received text ends at its NUL or at the end of the message.
struct display_record {
    static constexpr size_t kMinSize = 1;
    static constexpr size_t kMaxText = 127;
    enum page : uint8_t { PAGE_LENS_INIT = 20, PAGE_GENLOCK = 30 };

    uint8_t page_id = 0;
    const char* text = nullptr;   // not owned
    size_t text_len = 0;

    constexpr size_t encoded_size() const { return 1 + text_len + 1; }

    // The payload length, or 0 when the text is missing, holds a NUL, is
    // 128 characters or longer, or `out` is too small.
    size_t encode(mut_bytes out) const
    {
        if (text == nullptr || text_len > kMaxText || out.size < encoded_size())
            return 0;
        for (size_t i = 0; i < text_len; ++i)
            if (text[i] == '\0')
                return 0;
        out.data[0] = page_id;
        for (size_t i = 0; i < text_len; ++i)
            out.data[1 + i] = static_cast<uint8_t>(text[i]);
        out.data[1 + text_len] = 0;
        return encoded_size();
    }

    bool decode(const_bytes in)
    {
        if (in.size < kMinSize)
            return false;
        page_id = in.data[0];
        const const_bytes rest = in.from(1);
        text = reinterpret_cast<const char*>(rest.data);
        text_len = text_length(rest);
        return true;
    }
};

// RPMSG_GET_IPV4_ADDR answer: one line "mode address prefix gateway"
// followed by zero bytes.
struct ipv4_text {
    static constexpr size_t kSize = 80;
    char text[kSize] = {};

    // A text longer than 79 characters is cut.
    void set(const char* s, size_t n)
    {
        for (size_t i = 0; i < kSize; ++i)
            text[i] = 0;
        if (s == nullptr)
            return;
        for (size_t i = 0; i < n && i < kSize - 1 && s[i] != '\0'; ++i)
            text[i] = s[i];
    }
    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        for (size_t i = 0; i < kSize; ++i)
            out.data[i] = static_cast<uint8_t>(i < kSize - 1 ? text[i] : 0);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        for (size_t i = 0; i < kSize; ++i)
            text[i] = i < kSize - 1 ? static_cast<char>(in.data[i]) : '\0';
        return true;
    }
};

// RPMSG_GET_BUFFER_CONFIG answer.
struct buffer_config {
    static constexpr size_t kSize = 6;
    uint16_t record_bufs = 0;
    uint32_t record_frames = 0;

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data + 0, record_bufs);
        put_u32(out.data + 2, record_frames);
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        record_bufs = get_u16(in.data + 0);
        record_frames = get_u32(in.data + 2);
        return true;
    }
};

// The inventory record, carried as an opaque block until its fields are
// described here.
struct CameraEEPROMLayout {
    static constexpr size_t kSize = 104;
    uint8_t bytes[kSize] = {};

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        for (size_t i = 0; i < kSize; ++i)
            out.data[i] = bytes[i];
        return true;
    }
    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        for (size_t i = 0; i < kSize; ++i)
            bytes[i] = in.data[i];
        return true;
    }
};

// Answers whose payload is a bounded text without terminator.
constexpr size_t kSyserrMaxText = 487;       // RPCMSG_SYSERR answer
constexpr size_t kWsRequestMaxText = 468;    // RPMSG_WS_REQUEST text
// Console 2 holds one line of at most this many characters before its line
// end; a longer one is lost in the firmware's ring and never answered.
constexpr size_t kWsConsoleMaxLine = 127;

} // namespace wire
