/*
 * Puts timing, status LEDs, video clock, lens and the other board devices behind free functions,
 * so callers name a slot number or a plain operation instead of a driver object. A driver builds
 * its device record and hands it to sys_access_register_device during its own init, as the timer
 * does for slot 2 and the video clock for slot 8. The request codes are what the ioctl function of
 * such a record switches on. Readings come back through out pointers or as the return value, so
 * registration has to come before the first use of a device.
 */
#pragma once
// The system device facade: the board devices sit in fixed typed slots and
// every module reaches them through these functions, never by pointer.

#include <cstdint>

#include "board/board_records.h"

struct device;

// The values are slot numbers, not a running count: 1 and 10 are unassigned, so a loop over the
// slots must expect gaps. A new device needs a number below SYS_DEV_SLOTS.
enum sys_dev_slot : uint32_t {
    SYS_DEV_CPU = 0,
    SYS_DEV_TIMER = 2,
    SYS_DEV_STATUS_LED = 3,
    SYS_DEV_TIME = 4,
    SYS_DEV_GPIO = 5,
    SYS_DEV_TEMPERATURE = 6,
    SYS_DEV_POWER = 7,
    SYS_DEV_VID_CLK = 8,
    SYS_DEV_VID_OUT_PHY = 9,
    SYS_DEV_FAN = 11,
    SYS_DEV_B4_LENS = 12,
    SYS_DEV_LENS_DRIVER = 13,
    SYS_DEV_RPROC = 14,
};
// One more than the highest slot number, 14 + 1 = 15, so the gaps are counted too. Raise it
// together with any slot added after SYS_DEV_RPROC.
constexpr uint32_t SYS_DEV_SLOTS = 15;

// Request codes of the board devices.
constexpr uint32_t CPU_IOCTL_CLOCK = 300;
constexpr uint32_t CPU_IOCTL_TICKS_PER_SECOND = 301;
constexpr uint32_t CPU_IOCTL_DELAY_US = 302;
constexpr uint32_t CPU_IOCTL_DELAY_MS = 303;
constexpr uint32_t SYS_IOCTL_SHUTDOWN = 304;
constexpr uint32_t SYS_IOCTL_SYSTEM_ID = 305;
constexpr uint32_t SYS_IOCTL_LOADER_VERSION = 306;
constexpr uint32_t SYS_IOCTL_REBOOT_COUNTER = 307;
constexpr uint32_t SYS_IOCTL_WATCHDOG = 308;
constexpr uint32_t SYS_IOCTL_GET_GPIO = 309;
constexpr uint32_t SYS_IOCTL_SET_GPIO = 310;
constexpr uint32_t CPU_IOCTL_SET_RUNTIME = 311;
constexpr uint32_t CPU_IOCTL_UPDATE_RUNTIME = 312;
constexpr uint32_t CPU_IOCTL_TEMPERATURE = 313;
constexpr uint32_t SYS_IOCTL_SWITCH_APPIMAGE = 314;
constexpr uint32_t CPU_IOCTL_RUNTIME_US = 315;
constexpr uint32_t LENS_IOCTL_INIT = 400;
constexpr uint32_t LENS_IOCTL_STOP_MOTOR = 402;
constexpr uint32_t LENS_IOCTL_MOTOR_MOVING = 403;
constexpr uint32_t LENS_IOCTL_EEPROM = 405;
constexpr uint32_t LENS_IOCTL_GET_DIRECTION = 412;
constexpr uint32_t LENS_IOCTL_SET_DIRECTION = 413;
constexpr uint32_t LENS_IOCTL_B4_INFO = 414;
constexpr uint32_t TIME_IOCTL_SET = 500;
constexpr uint32_t TIME_IOCTL_GET = 501;
// This code shares one switch in the video clock driver with the generic open and close requests,
// so it must stay different from both.
constexpr uint32_t VID_CLK_IOCTL_SET = 4;
constexpr uint32_t VID_CLK_IOCTL_GET_STATUS = 600;
constexpr uint32_t VID_CLK_IOCTL_DETECT = 601;
constexpr uint32_t VID_CLK_IOCTL_SET_TERMINATION = 602;

struct sys_slot {
    device* dev;
    void* context;
};

// Context of the status LED slot; the first three words go to the device.
struct status_led_cluster_ctx {
    // Keep steady_on, flash and countdown first and in this order, because the device receives
    // them as three consecutive words.
    uint32_t steady_on;
    uint32_t flash;
    uint32_t countdown;
    uint32_t flash_delay;
    uint32_t led_count;
    uint32_t all_leds;
};

// The timer and video clock init functions return this result as their own, so a failed
// registration is what their callers see.
int sys_access_register_device(uint32_t slot, device* dev);
int sys_access_unregister_device(uint32_t slot);
bool sys_access_available(uint32_t slot);
// The heartbeat: notify callback of the timer device.
int sys_heartbeat_notify_cb(device* dev, uint32_t event, const void* data, uint32_t length);

// Status LEDs (slot 3).
int sys_access_status_led_on(uint32_t mask);
int sys_access_status_led_off(uint32_t mask);
int sys_access_status_led_flash(uint32_t mask);
int sys_access_set_flash_delay(uint32_t delay);

// Cpu device (slot 0).
int sys_access_system_delay_us(uint32_t us);
// The video clock driver builds its polling loops on this delay, so its timeouts are only as
// accurate as the wait done here.
int sys_access_system_delay_ms(uint32_t ms);
uint32_t sys_access_clock();
uint32_t sys_access_diff_time(uint32_t start);
uint32_t sys_access_ticks_per_second();
uint32_t sys_access_runtime();
int sys_access_update_runtime();
int sys_access_set_runtime(uint32_t seconds);
uint64_t sys_access_runtime_us();
int sys_access_get_cpu_temperature(float* out);
int sys_access_get_cpu_temperature_full(float* current, float* minimum, float* maximum);
uint32_t sys_access_get_reboot_counter();

// Link to Linux first, cpu device as fallback.
int sys_access_reset_watchdog();
int sys_access_system_shutdown(uint32_t mode);
// No length is passed, so the caller alone is responsible for providing the full 12 bytes; the
// same holds for the 32 bytes of the loader version.
int sys_access_get_system_id(uint8_t* buffer);        // 12 bytes
int sys_access_get_loader_version(char* buffer);      // 32 bytes
int sys_access_switch_appimage(uint16_t value);

// Video clock (slot 8).
int sys_access_set_vid_clk(uint8_t fps_index, uint8_t video_mode, uint8_t genlock_mode);
int sys_access_get_vid_clk_status(bool* locked, bool* holdover);
// The driver behind slot 8 stores 0xFF as the gmode when its detector yields no usable reference.
int sys_access_get_vid_clk_detected_gmode(uint8_t* gmode);
int sys_access_set_vid_clk_termination(uint8_t on);

// Lens (slots 12 and 13).
int sys_access_lens_driver_init(uint32_t slot);
int sys_access_get_lens_driver_initialized(uint32_t slot);
int sys_access_get_any_lens_driver_initialized();
int sys_access_set_lens_driver_direction(int16_t speed, uint8_t motor);
int sys_access_get_lens_driver_direction(int16_t* out, uint8_t motor);
int sys_access_set_lens_driver_position(uint16_t position, uint8_t motor);
int sys_access_get_lens_driver_position(uint16_t* out, uint8_t motor);
int sys_access_set_lens_driver_settings(lens_driver_state* state);
int sys_access_get_lens_driver_settings(lens_driver_state* state);
int sys_access_get_lens_driver_b4_info(b4_info* info);
int sys_access_lens_driver_stop_motor(uint8_t motor);
// The motor is a 32-bit value here, while the neighbouring lens calls take it as uint8_t.
int sys_access_get_lens_driver_motor_moving(uint32_t motor, bool* out);
bool sys_access_get_lens_driver_iris_active();
int sys_access_set_lens_driver_eeprom(uint8_t operation);
int sys_access_lens_driver_set_stored_position();

// Slots without a device in this camera; their accessors answer the
// no-device result.
int sys_access_get_time(uint8_t* hms);                 // 3 bytes
int sys_access_set_time(const uint8_t* hms);
int sys_access_get_gpio(uint8_t pin, uint8_t* out);
int sys_access_set_gpio(uint8_t pin, uint8_t value);
int sys_access_get_system_temperature(uint32_t arg, float* out);
uint32_t sys_access_get_system_power();
int sys_access_set_vid_out_phy(uint32_t a, uint32_t b, uint32_t c);
int sys_access_set_fan_speed(float speed);
int sys_access_get_fan_speed(float* out);

// For tests and the status commands.
sys_slot* sys_access_slot(uint32_t slot);
status_led_cluster_ctx* sys_access_led_context();
uint32_t sys_heartbeat_tick_count();
void sys_access_reset();

// Waits of the stored-position move.
constexpr uint32_t LENS_MOVE_POLL_MS = 200;
// With one poll every 200 ms, this limit amounts to 60000 / 200 = 300 polls.
constexpr uint32_t LENS_MOVE_LIMIT_MS = 60000;
