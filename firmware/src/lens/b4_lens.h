#pragma once
// The B4 lens on the third UART: a byte protocol of short request/reply
// frames, stepped from the 10 ms tick. The lens device (slot 12) turns the
// firmware's 0..100 (0..1000) positions into the lens's 16-bit values and
// queues them between the position polls.

#include <cstdint>

#include "board/board_records.h"

struct device;

constexpr uint32_t B4_FRAME_MAX = 20;
constexpr uint32_t B4_CMD_ROWS = 27;
constexpr uint32_t B4_CMD_SLOT = 16;
constexpr uint32_t B4_MULTI_MAP = 6;
constexpr uint32_t B4_REINIT_TICKS = 8192;
constexpr uint32_t B4_POLL_HOLD = 100;
constexpr uint32_t B4_SEND_LOG_LIMIT = 500;
constexpr uint32_t B4_RD_AREA = 156;
constexpr uint32_t B4_WR_AREA = 30;

// Lens status bits.
constexpr uint32_t B4_STATUS_UART = 1;
constexpr uint32_t B4_STATUS_PRESENT = 2;

// Read-area offsets.
constexpr uint32_t B4_RD_ZOOM = 8;
constexpr uint32_t B4_RD_FOCUS = 10;
constexpr uint32_t B4_RD_IRIS = 12;
constexpr uint32_t B4_RD_MAKER = 14;
constexpr uint32_t B4_RD_LENSID1 = 31;
constexpr uint32_t B4_RD_LENSID2 = 48;
constexpr uint32_t B4_RD_SERIAL = 65;
constexpr uint32_t B4_RD_SWITCH = 150;
constexpr uint32_t B4_STRING_CTX = 17;   // 16 data bytes, then their count

struct b4_driver {
    uint32_t poll_hold;
    uint32_t status;
    device* uart;
    uint8_t rx[B4_FRAME_MAX];
    uint8_t tx[B4_FRAME_MAX];
    volatile uint8_t rx_count;
    uint8_t tx_offset;
    uint8_t prepared;
    uint8_t* rd;
    uint8_t* wr;
};

struct b4_cmd_slot {
    uint8_t rows[B4_CMD_SLOT];
    uint16_t params[B4_CMD_SLOT];
    uint8_t count;
    volatile uint8_t free;
};
static_assert(sizeof(b4_cmd_slot) == 50, "pending command slot is 50 bytes");

int b4lens_driver_setup_device();
int b4lens_driver_init();
int b4_notify_cb(device* dev, uint32_t event, const void* data, uint32_t count);
int b4lens_fsm_tick_state();
int b4cmd_set(const uint8_t* rows, const uint16_t* params, uint32_t count);
int convertrange_qmz2b4(uint32_t value, uint16_t* out, uint32_t maximum);
int b4lens_driver_get(device* dev, void* out, uint32_t length, uint32_t motor);
int b4lens_driver_set(device* dev, const void* position, uint32_t length, uint32_t motor);
int b4lens_driver_ioctl(device* dev, uint32_t code, void* arg, uint32_t length);
void b4lens_driver_set_static_settings(lens_driver_state* s);

// Status and tests.
device* b4lens_device();
const b4_driver* b4lens_record();
uint8_t b4lens_state();
uint32_t b4lens_sent_frames();
uint32_t b4lens_dropped_traces();
// Steps the heartbeat has made (never reset).
uint32_t b4lens_step_count();
const uint8_t* b4lens_read_area();
const b4_cmd_slot* b4lens_cmd_slot();
uint8_t b4lens_multi_count(uint32_t which);
void b4lens_reset();
// Test-only: a hook run inside the two racy steps (between the slot test and
// its fill; between the appended bytes and the published count). Absent from
// the product build.
void b4lens_set_race_hook(void (*hook)(int where));
