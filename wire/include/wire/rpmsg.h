#pragma once
// The message frame of the "vbuf_ctrl" endpoint between the firmware and the
// recorder: the 8-byte header, the size limits and the message ids.
//
//   bytes 0-1  cmd     bit 0 request bit, bits 1-15 message id
//   bytes 2-3  tag     copied from a request into its answer
//   bytes 4-7  status  0 in requests; in answers 0 or a positive errno value

#include "wire/bytes.h"

namespace wire {

constexpr size_t kMaxMessage = 496;
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxPayload = kMaxMessage - kHeaderSize;  // 488

static_assert(kMaxPayload == 488, "payload limit");

// Message ids, spelled as the recorder and the firmware have always spelled
// them (the RPCMSG_ ones included).
enum rpmsg_id : uint16_t {
    RPMSG_VBUF_CONFIG = 1,
    RPMSG_VBUF_START = 2,
    RPMSG_VBUF_STOP = 3,
    RPMSG_VBUF_TERM = 4,
    RPMSG_RECORD_START = 16,
    RPMSG_RECORD_STOP = 17,
    RPMSG_RECORD_INFO = 18,
    RPMSG_PLAY = 32,
    RPMSG_PLAY_PAUSE = 33,
    RPMSG_PLAY_SEEK = 34,
    RPMSG_PLAY_INFO = 35,
    RPMSG_PLAY_MARK = 36,
    RPMSG_PLAY_STOP = 37,
    RPMSG_FILE_INFO = 48,
    RPMSG_FILE_FREE = 49,
    RPMSG_CONFIG_INFO = 64,
    RPMSG_CONFIG_LOAD = 65,
    RPMSG_CONFIG_OPEN = 66,
    RPMSG_CONFIG_SAVE = 67,
    RPMSG_CONFIG_ACTIVATE = 68,
    RPMSG_PING = 80,
    RPMSG_MAC_ADDRESS = 81,
    RPMSG_OS_VERSION = 82,
    RPMSG_SSD_HEALTH = 83,
    RPMSG_SSD_SELFTEST = 84,
    RPMSG_SELFTEST = 85,
    RPMSG_SHUTDOWN = 86,
    RPMSG_APPIMAGE = 87,
    RPMSG_DISPLAY = 88,
    RPMSG_WS_REPLY = 89,
    RPMSG_SET_IPV4_ADDR = 90,
    RPMSG_GET_IPV4_ADDR = 91,
    RPMSG_LOG = 92,
    RPMSG_DISABLE_WATCHDOG = 93,
    RPMSG_PERSISTENT_LOG = 94,
    RPMSG_COPY_LOG = 95,
    RPMSG_LOADER_VERSION = 96,
    RPCMSG_SYSERR = 97,
    RPCMSG_SYSERR_CLEAR = 98,
    RPCMSG_INVENTORY_READ = 99,
    RPCMSG_INVENTORY_WRITE = 100,
    RPCMSG_INVENTORY_ERASE = 101,
    RPMSG_GET_BUFFER_CONFIG = 102,
    RPMSG_LINK_OPEN = 110,
    RPMSG_LINK_CLOSE = 111,
    RPMSG_WS_REQUEST = 112,
};

// Ids fit in the 15 bits above the request bit; the recorder's dispatch
// table has one slot per id below this.
constexpr uint16_t kIdCount = 128;

constexpr uint16_t cmd_of(uint16_t id, bool request)
{
    return static_cast<uint16_t>((id << 1) | (request ? 1u : 0u));
}

constexpr uint16_t cmd_id(uint16_t cmd)
{
    return static_cast<uint16_t>(cmd >> 1);
}

constexpr bool cmd_is_request(uint16_t cmd)
{
    return (cmd & 1u) != 0;
}

struct rpmsg_header {
    static constexpr size_t kSize = kHeaderSize;

    uint16_t cmd = 0;
    uint16_t tag = 0;
    int32_t status = 0;

    constexpr uint16_t id() const { return cmd_id(cmd); }
    constexpr bool is_request() const { return cmd_is_request(cmd); }

    static constexpr rpmsg_header request(uint16_t id, uint16_t tag = 0)
    {
        rpmsg_header h;
        h.cmd = cmd_of(id, true);
        h.tag = tag;
        return h;
    }

    static constexpr rpmsg_header answer(uint16_t id, uint16_t tag, int32_t status)
    {
        rpmsg_header h;
        h.cmd = cmd_of(id, false);
        h.tag = tag;
        h.status = status;
        return h;
    }

    bool encode(mut_bytes out) const
    {
        if (out.size < kSize)
            return false;
        put_u16(out.data, cmd);
        put_u16(out.data + 2, tag);
        put_i32(out.data + 4, status);
        return true;
    }

    bool decode(const_bytes in)
    {
        if (in.size < kSize)
            return false;
        cmd = get_u16(in.data);
        tag = get_u16(in.data + 2);
        status = get_i32(in.data + 4);
        return true;
    }
};

// A whole message: the header and a view of its payload.
struct message_view {
    rpmsg_header header;
    const_bytes payload;

    // Refuses fewer than 8 and more than 496 bytes.
    bool decode(const_bytes in)
    {
        if (in.size > kMaxMessage || !header.decode(in))
            return false;
        payload = in.from(kHeaderSize);
        return true;
    }
};

// Writes header and payload into `out`; the message length, or 0 when the
// payload is longer than 488 bytes or `out` is too small.
inline size_t encode_message(mut_bytes out, const rpmsg_header& h, const_bytes payload)
{
    if (payload.size > kMaxPayload || out.size < kHeaderSize + payload.size)
        return 0;
    if (payload.size != 0 && payload.data == nullptr)
        return 0;
    h.encode(out);
    for (size_t i = 0; i < payload.size; ++i)
        out.data[kHeaderSize + i] = payload.data[i];
    return kHeaderSize + payload.size;
}

} // namespace wire
