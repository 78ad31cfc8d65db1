// The dispatch table: one entry per message id, sizes, directions and names
// taken from the wire catalogue, handlers from here.
#include "rpmsg.h"
#include "nm_ipv4.h"
#include "selftest.h"
#include "ws_bridge.h"
#include "videobuf_handlers.h"

#include "config_store.h"
#include "identity.h"
#include "maintenance.h"

#include "wire/catalogue.h"

namespace {

using namespace wire;

// Builds the array that the dispatcher indexes by message id. For each id, entry_of takes size,
// name and direction from the wire catalogue, and for messages that travel to Linux it asks
// handler_of for the function. A new request therefore needs both a catalogue entry with direction
// to_linux and a case here. With the entry alone its handler stays null, and the dispatcher
// answers that there is none.
constexpr rpmsg_handler_fn handler_of(uint16_t id)
{
    switch (id) {
    case RPMSG_PING:
        return handle_ping;
    case RPMSG_WS_REPLY:
        return handle_ws_reply;
    case RPMSG_SSD_HEALTH:
        return handle_ssd_health;
    case RPMSG_SSD_SELFTEST:
        return handle_ssd_selftest;
    case RPMSG_SELFTEST:
        return handle_selftest;
    case RPMSG_SET_IPV4_ADDR:
        return handle_set_ipv4_addr;
    case RPMSG_GET_IPV4_ADDR:
        return handle_get_ipv4_addr;
    // Video buffer requests.
    case RPMSG_VBUF_CONFIG:
        return handle_vbuf_config;
    // Three ids share one function, which is not passed the id separately and can tell them apart
    // only by the message header.
    case RPMSG_VBUF_START:
    case RPMSG_VBUF_STOP:
    case RPMSG_VBUF_TERM:
        return handle_vbuf;
    case RPMSG_RECORD_START:
        return handle_record_start;
    case RPMSG_RECORD_STOP:
        return handle_record_stop;
    case RPMSG_RECORD_INFO:
        return handle_record_info;
    case RPMSG_PLAY:
        return handle_play_start;
    case RPMSG_PLAY_PAUSE:
        return handle_play_pause;
    case RPMSG_PLAY_SEEK:
        return handle_play_seek;
    case RPMSG_PLAY_INFO:
        return handle_play_info;
    case RPMSG_PLAY_MARK:
        return handle_play_mark;
    case RPMSG_PLAY_STOP:
        return handle_play_stop;
    case RPMSG_FILE_INFO:
        return handle_file_info;
    case RPMSG_FILE_FREE:
        return handle_file_free;
    // Settings files.
    case RPMSG_CONFIG_INFO:
        return handle_config_info;
    case RPMSG_CONFIG_LOAD:
        return handle_config_load;
    case RPMSG_CONFIG_OPEN:
        return handle_config_open;
    case RPMSG_CONFIG_SAVE:
        return handle_config_save;
    // The activate request is served by the function named close.
    case RPMSG_CONFIG_ACTIVATE:
        return handle_config_close;
    // Power, boot image, display, logs and system errors.
    case RPMSG_SHUTDOWN:
        return handle_shutdown;
    case RPMSG_APPIMAGE:
        return handle_appimage;
    case RPMSG_DISPLAY:
        return handle_display;
    case RPMSG_LOG:
        return handle_logging;
    case RPMSG_DISABLE_WATCHDOG:
        return handle_wdoff;
    case RPMSG_PERSISTENT_LOG:
        return handle_log_persistant;
    case RPMSG_COPY_LOG:
        return handle_copy_log;
    case RPCMSG_SYSERR:
        return handle_syserr;
    case RPCMSG_SYSERR_CLEAR:
        return handle_syserr_clear;
    // Identity and inventory.
    case RPMSG_MAC_ADDRESS:
        return handle_mac_address;
    case RPMSG_OS_VERSION:
        return handle_version;
    case RPMSG_LOADER_VERSION:
        return handle_bl_version;
    case RPCMSG_INVENTORY_READ:
        return handle_inventory_read;
    case RPCMSG_INVENTORY_WRITE:
        return handle_inventory_write;
    case RPCMSG_INVENTORY_ERASE:
        return handle_inventory_erase;
    case RPMSG_GET_BUFFER_CONFIG:
        return handle_get_buffer_config;
    default:
        return nullptr;
    }
}

// The request field is 1 only for catalogue messages bound for Linux. The two other cases return 0
// and a null handler, so the dispatcher turns them away; a known outgoing message still keeps its
// name.
constexpr rpmsg_cmd_entry entry_of(uint16_t id)
{
    const catalogue_entry* e = find_entry(id);
    if (e == nullptr)
        return {0, 0, nullptr, nullptr, 0};
    // Messages Linux sends are never dispatched here.
    if (e->dir != direction::to_linux)
        return {0, 0, e->name, nullptr, 0};
    // An exact message of 12 bytes gives size 12 and min_size 12. A variable one with the same
    // minimum gives size -1, which makes the dispatcher check only the lower bound.
    return {e->exact ? static_cast<int32_t>(e->min_size) : -1, 1, e->name, handler_of(id),
            static_cast<int32_t>(e->min_size)};
}

} // namespace

// E8(8) yields the entries for ids 8 to 15. The argument is pasted without parentheses, so pass
// plain numbers.
#define E8(n)                                                                                           \
    entry_of(n), entry_of(n + 1), entry_of(n + 2), entry_of(n + 3), entry_of(n + 4), entry_of(n + 5), \
        entry_of(n + 6), entry_of(n + 7)

// An entry's position is its id, so the rows must stay in ascending steps of 8: 16 rows of 8 make
// 128.
const rpmsg_cmd_entry rpmsg_cmd_table[RPMSG_CMD_TABLE_SIZE] = {
    E8(0),  E8(8),  E8(16), E8(24), E8(32), E8(40),  E8(48),  E8(56),
    E8(64), E8(72), E8(80), E8(88), E8(96), E8(104), E8(112), E8(120),
};

#undef E8

// Stops the build when the catalogue's id range and the table size part ways. It does not count
// the rows above; a missing row would leave zeroed entries at the end.
static_assert(wire::kIdCount == RPMSG_CMD_TABLE_SIZE, "one entry per id");
