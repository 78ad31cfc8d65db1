#pragma once
// The message catalogue: for each id its name, who sends it, the allowed
// message length (header included: exact, or any length from a minimum),
// the largest answer payload and whether it is answered. Both ends check
// traffic against this one table; the recorder builds its dispatch table
// from it.

#include "wire/records.h"

namespace wire {

enum class direction : uint8_t {
    to_linux,      // firmware request, answered by the recorder
    to_firmware,   // recorder to firmware, never answered
};

struct catalogue_entry {
    uint16_t id;
    const char* name;
    direction dir;
    bool exact;              // the message must be exactly min_size bytes
    uint16_t min_size;       // whole message, header included
    uint16_t max_size;       // whole message, header included
    uint16_t answer_max;     // largest answer payload
    bool answered;
};

namespace detail {
constexpr catalogue_entry fixed(uint16_t id, const char* name, size_t payload, size_t answer)
{
    return {id, name, direction::to_linux, true, static_cast<uint16_t>(kHeaderSize + payload),
            static_cast<uint16_t>(kHeaderSize + payload), static_cast<uint16_t>(answer), true};
}
constexpr catalogue_entry any(uint16_t id, const char* name, size_t min_payload, size_t answer)
{
    return {id, name, direction::to_linux, false, static_cast<uint16_t>(kHeaderSize + min_payload),
            static_cast<uint16_t>(kMaxMessage), static_cast<uint16_t>(answer), true};
}
constexpr catalogue_entry inbound(uint16_t id, const char* name, size_t max_payload)
{
    return {id, name, direction::to_firmware, false, static_cast<uint16_t>(kHeaderSize),
            static_cast<uint16_t>(kHeaderSize + max_payload), 0, false};
}
} // namespace detail

constexpr catalogue_entry kCatalogue[] = {
    detail::fixed(RPMSG_VBUF_CONFIG, "RPMSG_VBUF_CONFIG", vbuf_config::kSize, 0),
    detail::fixed(RPMSG_VBUF_START, "RPMSG_VBUF_START", 0, 0),
    detail::fixed(RPMSG_VBUF_STOP, "RPMSG_VBUF_STOP", 0, 0),
    detail::fixed(RPMSG_VBUF_TERM, "RPMSG_VBUF_TERM", 0, 0),
    detail::fixed(RPMSG_RECORD_START, "RPMSG_RECORD_START", videobuf_record_params::kSize,
                  videobuf_record_params::kSize),
    detail::fixed(RPMSG_RECORD_STOP, "RPMSG_RECORD_STOP", 0, 0),
    detail::fixed(RPMSG_RECORD_INFO, "RPMSG_RECORD_INFO", 0, videobuf_record_state::kSize),
    // The answer is the played buffer's user data, or nothing for a pause.
    detail::fixed(RPMSG_PLAY, "RPMSG_PLAY", videobuf_play_params::kSize, u64_payload::kSize),
    detail::fixed(RPMSG_PLAY_PAUSE, "RPMSG_PLAY_PAUSE", 0, 0),
    detail::fixed(RPMSG_PLAY_SEEK, "RPMSG_PLAY_SEEK", play_seek_word::kSize, u32_payload::kSize),
    detail::fixed(RPMSG_PLAY_INFO, "RPMSG_PLAY_INFO", rpmsg_play_info::kSize, rpmsg_play_info::kSize),
    detail::fixed(RPMSG_PLAY_MARK, "RPMSG_PLAY_MARK", videobuf_mark_params::kSize, 0),
    detail::fixed(RPMSG_PLAY_STOP, "RPMSG_PLAY_STOP", videobuf_play_params::kSize, 0),
    detail::fixed(RPMSG_FILE_INFO, "RPMSG_FILE_INFO", u32_payload::kSize, videobuf_fileinfo::kSize),
    detail::fixed(RPMSG_FILE_FREE, "RPMSG_FILE_FREE", u32_payload::kSize, 0),
    detail::any(RPMSG_CONFIG_INFO, "RPMSG_CONFIG_INFO",
                rpmsg_config_req::head_size(config_req_form::name), u32_payload::kSize),
    detail::any(RPMSG_CONFIG_LOAD, "RPMSG_CONFIG_LOAD",
                rpmsg_config_req::head_size(config_req_form::offset), kMaxPayload),
    detail::any(RPMSG_CONFIG_OPEN, "RPMSG_CONFIG_OPEN",
                rpmsg_config_req::head_size(config_req_form::size), 0),
    detail::any(RPMSG_CONFIG_SAVE, "RPMSG_CONFIG_SAVE", 0, 0),
    detail::fixed(RPMSG_CONFIG_ACTIVATE, "RPMSG_CONFIG_ACTIVATE", 0, 0),
    detail::fixed(RPMSG_PING, "RPMSG_PING", 0, 0),
    detail::fixed(RPMSG_MAC_ADDRESS, "RPMSG_MAC_ADDRESS", 0, system_id::kSize),
    detail::fixed(RPMSG_OS_VERSION, "RPMSG_OS_VERSION", 0, version_text::kSize),
    detail::fixed(RPMSG_SSD_HEALTH, "RPMSG_SSD_HEALTH", 0, ssd_health::kSize),
    detail::fixed(RPMSG_SSD_SELFTEST, "RPMSG_SSD_SELFTEST", rpmsg_test_xfer::kSize, rpmsg_test_xfer::kSize),
    detail::fixed(RPMSG_SELFTEST, "RPMSG_SELFTEST", rpmsg_test_xfer::kSize, rpmsg_test_xfer::kSize),
    detail::fixed(RPMSG_SHUTDOWN, "RPMSG_SHUTDOWN", u16_payload::kSize, 0),
    detail::fixed(RPMSG_APPIMAGE, "RPMSG_APPIMAGE", u16_payload::kSize, 0),
    detail::any(RPMSG_DISPLAY, "RPMSG_DISPLAY", display_record::kMinSize, 0),
    detail::any(RPMSG_WS_REPLY, "RPMSG_WS_REPLY", 0, 0),
    detail::any(RPMSG_SET_IPV4_ADDR, "RPMSG_SET_IPV4_ADDR", 0, 0),
    detail::fixed(RPMSG_GET_IPV4_ADDR, "RPMSG_GET_IPV4_ADDR", 0, ipv4_text::kSize),
    detail::any(RPMSG_LOG, "RPMSG_LOG", 0, 0),
    detail::fixed(RPMSG_DISABLE_WATCHDOG, "RPMSG_DISABLE_WATCHDOG", switch_byte::kSize, 0),
    detail::fixed(RPMSG_PERSISTENT_LOG, "RPMSG_PERSISTENT_LOG", switch_byte::kSize, 0),
    detail::fixed(RPMSG_COPY_LOG, "RPMSG_COPY_LOG", 0, 0),
    detail::fixed(RPMSG_LOADER_VERSION, "RPMSG_LOADER_VERSION", 0, version_text::kSize),
    detail::fixed(RPCMSG_SYSERR, "RPCMSG_SYSERR", 0, kSyserrMaxText),
    detail::fixed(RPCMSG_SYSERR_CLEAR, "RPCMSG_SYSERR_CLEAR", 0, 0),
    detail::fixed(RPCMSG_INVENTORY_READ, "RPCMSG_INVENTORY_READ", 0, CameraEEPROMLayout::kSize),
    detail::fixed(RPCMSG_INVENTORY_WRITE, "RPCMSG_INVENTORY_WRITE", CameraEEPROMLayout::kSize, 0),
    detail::fixed(RPCMSG_INVENTORY_ERASE, "RPCMSG_INVENTORY_ERASE", 0, 0),
    detail::fixed(RPMSG_GET_BUFFER_CONFIG, "RPMSG_GET_BUFFER_CONFIG", 0, buffer_config::kSize),
    detail::inbound(RPMSG_LINK_OPEN, "RPMSG_LINK_OPEN", 0),
    detail::inbound(RPMSG_LINK_CLOSE, "RPMSG_LINK_CLOSE", 0),
    detail::inbound(RPMSG_WS_REQUEST, "RPMSG_WS_REQUEST", kWsRequestMaxText),
};

constexpr size_t kCatalogueSize = sizeof(kCatalogue) / sizeof(kCatalogue[0]);

// The entry of an id, or null for an id outside the catalogue.
constexpr const catalogue_entry* find_entry(uint16_t id)
{
    for (size_t i = 0; i < kCatalogueSize; ++i)
        if (kCatalogue[i].id == id)
            return &kCatalogue[i];
    return nullptr;
}

// The id's name, or null for an id outside the catalogue.
constexpr const char* id_name(uint16_t id)
{
    const catalogue_entry* e = find_entry(id);
    return e ? e->name : nullptr;
}

// Whether a whole message of `len` bytes has an allowed length for `e`.
constexpr bool size_ok(const catalogue_entry& e, size_t len)
{
    return e.exact ? len == e.min_size : (len >= e.min_size && len <= e.max_size);
}

namespace detail {
constexpr bool catalogue_sane()
{
    for (size_t i = 0; i < kCatalogueSize; ++i) {
        const catalogue_entry& e = kCatalogue[i];
        if (e.id == 0 || e.id >= kIdCount || e.name == nullptr)
            return false;
        if (e.min_size < kHeaderSize || e.max_size > kMaxMessage || e.min_size > e.max_size)
            return false;
        if (e.answer_max > kMaxPayload || (!e.answered && e.answer_max != 0))
            return false;
        if (e.exact && e.min_size != e.max_size)
            return false;
        for (size_t j = i + 1; j < kCatalogueSize; ++j)
            if (kCatalogue[j].id == e.id)
                return false;
    }
    return true;
}
} // namespace detail

static_assert(detail::catalogue_sane(), "catalogue entries consistent and unique");

// The message lengths that the recorder's dispatch table has always used.
static_assert(find_entry(RPMSG_VBUF_CONFIG)->min_size == 26, "VBUF_CONFIG");
static_assert(find_entry(RPMSG_RECORD_START)->min_size == 24, "RECORD_START");
static_assert(find_entry(RPMSG_PLAY)->min_size == 20, "PLAY");
static_assert(find_entry(RPMSG_PLAY_SEEK)->min_size == 12, "PLAY_SEEK");
static_assert(find_entry(RPMSG_PLAY_INFO)->min_size == 32, "PLAY_INFO");
static_assert(find_entry(RPMSG_PLAY_MARK)->min_size == 20, "PLAY_MARK");
static_assert(find_entry(RPMSG_PLAY_STOP)->min_size == 20, "PLAY_STOP");
static_assert(find_entry(RPMSG_FILE_INFO)->min_size == 12, "FILE_INFO");
static_assert(find_entry(RPMSG_SSD_SELFTEST)->min_size == 413, "SSD_SELFTEST");
static_assert(find_entry(RPMSG_SHUTDOWN)->min_size == 10, "SHUTDOWN");
static_assert(find_entry(RPMSG_DISABLE_WATCHDOG)->min_size == 9, "DISABLE_WATCHDOG");
static_assert(find_entry(RPCMSG_INVENTORY_WRITE)->min_size == 112, "INVENTORY_WRITE");
static_assert(find_entry(RPMSG_CONFIG_INFO)->min_size == 12, "name form minimum");
static_assert(find_entry(RPMSG_CONFIG_LOAD)->min_size == 16, "offset form minimum");
static_assert(find_entry(RPMSG_CONFIG_OPEN)->min_size == 16, "size form minimum");
static_assert(find_entry(RPMSG_DISPLAY)->min_size == 9, "display minimum");
static_assert(cmd_of(RPMSG_LINK_OPEN, true) == 221 && cmd_of(RPMSG_LINK_CLOSE, true) == 223 &&
                  cmd_of(RPMSG_WS_REQUEST, true) == 225,
              "inbound cmd values");

} // namespace wire
