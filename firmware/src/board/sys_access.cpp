// The system device facade: typed slots, the 100 Hz heartbeat and the lens
// routing between the B4 lens and the motor-drive controller.
#include "board/sys_access.h"

#include <cstring>

#include "base/errors.h"
#include "board/board_standins.h"
#include "settings/settings.h"
#include "device/device.h"

namespace {

// Shared by the LED calls, which only change these masks, and by the heartbeat, which sends them
// to the device.
status_led_cluster_ctx led_ctx = {0, 0, 10, 10, 0, 0};
// Slots not listed here start zeroed, hence empty. The LED context stays attached to its slot
// whether or not a device is registered.
sys_slot sys_devices[SYS_DEV_SLOTS] = {
    {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, &led_ctx},
};
// Ticks since the last LED update, not since start: the heartbeat sets it back to 0 after every
// tenth tick.
uint32_t heartbeat_ticks;

// Null stands for both an empty slot and a number out of range, so callers need just one test.
device* slot_dev(uint32_t slot)
{
    return slot < SYS_DEV_SLOTS ? sys_devices[slot].dev : nullptr;
}

// Request with a u32 answer; false when the slot is empty or the request fails.
bool read_u32(uint32_t slot, uint32_t code, uint32_t* out)
{
    device* dev = slot_dev(slot);
    if (dev == nullptr)
        return false;
    // The answer goes into a local first, so *out keeps its old value when the request fails.
    uint32_t v = 0;
    if (do_dev_ioctl(dev, code, &v, sizeof v) < 0)
        return false;
    *out = v;
    return true;
}

// The B4 lens leads while it reports an initialised motor.
device* active_lens()
{
    // Asked afresh on each call, at the price of one extra request. When the B4 lens stops
    // reporting motors, the next lens call goes to the motor-drive controller without any
    // switch-over step. The result is null if that slot is empty too.
    if (slot_dev(SYS_DEV_B4_LENS) != nullptr && sys_access_get_lens_driver_initialized(SYS_DEV_B4_LENS) > 0)
        return slot_dev(SYS_DEV_B4_LENS);
    return slot_dev(SYS_DEV_LENS_DRIVER);
}

}  // namespace

// ---- registration ----

int sys_access_register_device(uint32_t slot, device* dev)
{
    if (dev == nullptr)
        return -FW_EINVAL;
    if (slot >= SYS_DEV_SLOTS)
        return -FW_ENODEV;
    if (slot == SYS_DEV_TIMER) {
        // Owner and callback are set before OPEN, so a tick raised while the device opens already
        // finds them. The callback refuses a device without an owner.
        dev->owner = &sys_devices[SYS_DEV_TIMER];
        dev->notify = sys_heartbeat_notify_cb;
    } else {
        if (slot == SYS_DEV_STATUS_LED) {
            uint32_t count = 0;
            int rc = do_dev_ioctl(dev, DEV_IOCTL_COUNT, &count, sizeof count);
            if (rc < 0)
                return rc;
            led_ctx.led_count = count;
            // One bit per LED: 5 LEDs give (1 << 5) - 1 = 0x1F. From 32 on the mask is written
            // out, because shifting a 32-bit value by 32 is undefined.
            led_ctx.all_leds = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
        }
        dev->owner = nullptr;
        dev->notify = nullptr;
    }
    int rc = do_dev_ioctl(dev, DEV_IOCTL_OPEN, nullptr, 0);
    // A device that failed to open must not keep the callback, or it could call in without being
    // registered.
    if (rc < 0) {
        dev->owner = nullptr;
        dev->notify = nullptr;
        return rc;
    }
    // Filled only after a successful OPEN, so the other calls never see a device that isn't open.
    sys_devices[slot].dev = dev;
    return rc;
}

int sys_access_unregister_device(uint32_t slot)
{
    device* dev = slot_dev(slot);
    if (dev == nullptr)
        return -FW_ENODEV;
    int rc = do_dev_ioctl(dev, DEV_IOCTL_CLOSE, nullptr, 0);
    // When CLOSE fails the slot, owner and callback all stay as they were, so the device keeps
    // working and the call can be repeated.
    if (rc < 0)
        return rc;
    dev->notify = nullptr;
    dev->owner = nullptr;
    sys_devices[slot].dev = nullptr;
    return rc;
}

bool sys_access_available(uint32_t slot)
{
    return slot_dev(slot) != nullptr;
}

// Hands out the live table entry, not a copy: changes made through the pointer act on the facade
// at once.
sys_slot* sys_access_slot(uint32_t slot)
{
    return slot < SYS_DEV_SLOTS ? &sys_devices[slot] : nullptr;
}

status_led_cluster_ctx* sys_access_led_context()
{
    return &led_ctx;
}

void sys_access_reset()
{
    // Only the device pointers are cleared. The context pointer must survive, since nothing sets
    // it again when a new LED device is registered.
    for (sys_slot& s : sys_devices)
        s.dev = nullptr;
    led_ctx = status_led_cluster_ctx{0, 0, 10, 10, 0, 0};
    heartbeat_ticks = 0;
}

uint32_t sys_heartbeat_tick_count()
{
    return heartbeat_ticks;
}

// ---- heartbeat ----

int sys_heartbeat_notify_cb(device* dev, uint32_t event, const void*, uint32_t)
{
    // Counted before the checks, so calls that are then refused or carry another event still move
    // the counter towards the LED update.
    ++heartbeat_ticks;
    if (dev == nullptr || dev->owner == nullptr)
        return -FW_ENODEV;
    if (event != DEV_EVENT_TICK)
        return 0;
    // Runs on every tick, ahead of the early return below, because the lens state machine needs
    // the full rate and the LEDs a tenth of it.
    b4lens_fsm_tick();
    if (heartbeat_ticks < 10)
        return 0;
    device* leds = slot_dev(SYS_DEV_STATUS_LED);
    if (leds != nullptr) {
        // The request carries the countdown as it stands before this step, so the device also sees
        // the value 0 once per cycle.
        led_request req = {led_ctx.steady_on, led_ctx.flash, led_ctx.countdown};
        // A busy bus answers -16: the LEDs simply catch up 100 ms later.
        if (do_dev_ioctl(leds, DEV_IOCTL_SET_SETTINGS, &req, sizeof req) >= 0) {
            // The countdown moves only after a successful send, so a refused update does not skip
            // a flash phase. With flash_delay 10 it runs 10, 9, ... 0 and then 10 again: 11
            // updates, about 1.1 s at ten updates per second.
            if (led_ctx.countdown == 0)
                led_ctx.countdown = led_ctx.flash_delay;
            else
                --led_ctx.countdown;
        }
    }
    // Cleared even when there is no LED device or the send failed; the next attempt is ten ticks
    // away in every case.
    heartbeat_ticks = 0;
    return 0;
}

// ---- status LEDs ----

int sys_access_status_led_on(uint32_t mask)
{
    if (slot_dev(SYS_DEV_STATUS_LED) == nullptr)
        return -FW_ENODEV;
    // Bits beyond the fitted LEDs are dropped silently: with 5 LEDs, mask 0xFF becomes 0x1F. The
    // call still succeeds.
    mask &= led_ctx.all_leds;
    led_ctx.steady_on |= mask;
    // A LED is steady, flashing or off, never two at once, so each of the three calls also clears
    // the bit it doesn't want. The change shows at the next heartbeat update.
    led_ctx.flash &= ~mask;
    return 0;
}

int sys_access_status_led_off(uint32_t mask)
{
    if (slot_dev(SYS_DEV_STATUS_LED) == nullptr)
        return -FW_ENODEV;
    mask &= led_ctx.all_leds;
    led_ctx.steady_on &= ~mask;
    led_ctx.flash &= ~mask;
    return 0;
}

int sys_access_status_led_flash(uint32_t mask)
{
    if (slot_dev(SYS_DEV_STATUS_LED) == nullptr)
        return -FW_ENODEV;
    mask &= led_ctx.all_leds;
    led_ctx.steady_on &= ~mask;
    led_ctx.flash |= mask;
    return 0;
}

int sys_access_set_flash_delay(uint32_t delay)
{
    if (slot_dev(SYS_DEV_STATUS_LED) == nullptr)
        return -FW_ENODEV;
    // Restarts the running countdown too. Otherwise a long old delay would have to run out before
    // the new one took effect.
    led_ctx.countdown = delay;
    led_ctx.flash_delay = delay;
    return 0;
}

// ---- cpu device ----

int sys_access_system_delay_us(uint32_t us)
{
    device* dev = slot_dev(SYS_DEV_CPU);
    // Without a cpu device the call returns 0 at once and no time passes, so success alone doesn't
    // prove that the delay took place.
    return dev ? do_dev_ioctl(dev, CPU_IOCTL_DELAY_US, &us, sizeof us) : 0;
}

int sys_access_system_delay_ms(uint32_t ms)
{
    device* dev = slot_dev(SYS_DEV_CPU);
    return dev ? do_dev_ioctl(dev, CPU_IOCTL_DELAY_MS, &ms, sizeof ms) : 0;
}

uint32_t sys_access_clock()
{
    uint32_t v = 0;
    // 0 also stands for a missing device or a failed request; callers can't tell these from a true
    // reading of 0.
    return read_u32(SYS_DEV_CPU, CPU_IOCTL_CLOCK, &v) ? v : 0;
}

uint32_t sys_access_diff_time(uint32_t start)
{
    uint32_t now = 0;
    if (!read_u32(SYS_DEV_CPU, CPU_IOCTL_CLOCK, &now))
        return 0;
    // Unsigned subtraction stays right across one counter wrap: start 0xFFFFFFF0 and now 0x10 give
    // 0x20. Spans longer than a full 32-bit round can't be told apart from short ones.
    return now - start;
}

uint32_t sys_access_ticks_per_second()
{
    uint32_t v = 0;
    return read_u32(SYS_DEV_CPU, CPU_IOCTL_TICKS_PER_SECOND, &v) ? v : 0;
}

uint32_t sys_access_runtime()
{
    uint32_t v = 0;
    // Sends the same request as sys_access_update_runtime, but returns the seconds and folds
    // errors into 0. Use the other call when the error matters.
    return read_u32(SYS_DEV_CPU, CPU_IOCTL_UPDATE_RUNTIME, &v) ? v : 0;
}

int sys_access_update_runtime()
{
    device* dev = slot_dev(SYS_DEV_CPU);
    if (dev == nullptr)
        return -FW_ENODEV;
    uint32_t v = 0;
    return do_dev_ioctl(dev, CPU_IOCTL_UPDATE_RUNTIME, &v, sizeof v);
}

int sys_access_set_runtime(uint32_t seconds)
{
    device* dev = slot_dev(SYS_DEV_CPU);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, CPU_IOCTL_SET_RUNTIME, &seconds, sizeof seconds);
}

uint64_t sys_access_runtime_us()
{
    device* dev = slot_dev(SYS_DEV_CPU);
    uint64_t v = 0;
    if (dev == nullptr || do_dev_ioctl(dev, CPU_IOCTL_RUNTIME_US, &v, sizeof v) < 0)
        return 0;
    return v;
}

int sys_access_get_cpu_temperature(float* out)
{
    if (out == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_CPU);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, CPU_IOCTL_TEMPERATURE, out, sizeof *out);
}

int sys_access_get_cpu_temperature_full(float* current, float* minimum, float* maximum)
{
    if (current == nullptr || minimum == nullptr || maximum == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_CPU);
    if (dev == nullptr)
        return -FW_ENODEV;
    float t[3] = {0, 0, 0};
    // The same request as the single reading; the length of 12 bytes instead of 4 asks for all
    // three values. They pass through a local array so that the caller's variables stay untouched
    // on failure.
    int rc = do_dev_ioctl(dev, CPU_IOCTL_TEMPERATURE, t, sizeof t);
    if (rc >= 0) {
        *current = t[0];
        *minimum = t[1];
        *maximum = t[2];
    }
    return rc;
}

uint32_t sys_access_get_reboot_counter()
{
    uint32_t v = 0;
    return read_u32(SYS_DEV_CPU, SYS_IOCTL_REBOOT_COUNTER, &v) ? v : 0;
}

// ---- link to Linux first, cpu device as fallback ----

int sys_access_reset_watchdog()
{
    int rc = -FW_ENODEV;
    if (device* link = slot_dev(SYS_DEV_RPROC))
        rc = do_dev_ioctl(link, SYS_IOCTL_WATCHDOG, nullptr, 0);
    // Both devices are served, not just one. When both are present the cpu device's result
    // replaces that of the link, so an error from the link is not reported.
    if (device* cpu = slot_dev(SYS_DEV_CPU))
        rc = do_dev_ioctl(cpu, SYS_IOCTL_WATCHDOG, nullptr, 0);
    return rc;
}

int sys_access_system_shutdown(uint32_t mode)
{
    if (mode > 2)
        return -FW_EINVAL;
    device* link = slot_dev(SYS_DEV_RPROC);
    device* cpu = slot_dev(SYS_DEV_CPU);
    if (link == nullptr)
        return cpu ? 0 : -FW_ENODEV;
    int rc = do_dev_ioctl(link, SYS_IOCTL_SHUTDOWN, &mode, sizeof mode);
    // The cpu device is asked only after a registered link has failed, and its result then
    // replaces the link's error.
    if (rc < 0 && cpu != nullptr)
        rc = do_dev_ioctl(cpu, SYS_IOCTL_SHUTDOWN, &mode, sizeof mode);
    return rc;
}

namespace {
// Shared by the requests that fill a caller's buffer. The length must match the record the request
// code stands for, and the buffer must hold that many bytes.
int link_then_cpu(uint32_t code, void* buffer, uint32_t length)
{
    if (buffer == nullptr)
        return -FW_EINVAL;
    device* link = slot_dev(SYS_DEV_RPROC);
    device* cpu = slot_dev(SYS_DEV_CPU);
    if (link == nullptr)
        return cpu ? 0 : -FW_ENODEV;
    int rc = do_dev_ioctl(link, code, buffer, length);
    if (rc < 0 && cpu != nullptr)
        rc = do_dev_ioctl(cpu, code, buffer, length);
    return rc;
}
}  // namespace

int sys_access_get_system_id(uint8_t* buffer)
{
    // The caller provides room for 12 bytes; the length isn't passed in and can't be checked here.
    return link_then_cpu(SYS_IOCTL_SYSTEM_ID, buffer, 12);
}

int sys_access_get_loader_version(char* buffer)
{
    return link_then_cpu(SYS_IOCTL_LOADER_VERSION, buffer, 32);
}

int sys_access_switch_appimage(uint16_t value)
{
    device* link = slot_dev(SYS_DEV_RPROC);
    if (link == nullptr)
        return -FW_ENODEV;
    // Goes to the link alone: there is no fallback to the cpu device for this request.
    return do_dev_ioctl(link, SYS_IOCTL_SWITCH_APPIMAGE, &value, sizeof value);
}

// ---- video clock ----

int sys_access_set_vid_clk(uint8_t fps_index, uint8_t video_mode, uint8_t genlock_mode)
{
    device* dev = slot_dev(SYS_DEV_VID_CLK);
    // A board without a video clock device counts as success, so setting a video mode doesn't fail
    // on it.
    if (dev == nullptr)
        return 0;
    vid_clk_request req = {fps_index, video_mode, genlock_mode};
    return do_dev_ioctl(dev, VID_CLK_IOCTL_SET, &req, sizeof req);
}

int sys_access_get_vid_clk_status(bool* locked, bool* holdover)
{
    if (locked == nullptr || holdover == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_VID_CLK);
    if (dev == nullptr)
        return -FW_ENODEV;
    uint32_t status = 0;
    int rc = do_dev_ioctl(dev, VID_CLK_IOCTL_GET_STATUS, &status, sizeof status);
    // Bit 0 is lock and bit 1 holdover: status 2 gives locked false and holdover true. Both
    // outputs keep their old values on an error.
    if (rc >= 0) {
        *locked = (status & 1u) != 0;
        *holdover = (status & 2u) != 0;
    }
    return rc;
}

int sys_access_get_vid_clk_detected_gmode(uint8_t* gmode)
{
    if (gmode == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_VID_CLK);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, VID_CLK_IOCTL_DETECT, gmode, 1);
}

int sys_access_set_vid_clk_termination(uint8_t on)
{
    device* dev = slot_dev(SYS_DEV_VID_CLK);
    return dev ? do_dev_ioctl(dev, VID_CLK_IOCTL_SET_TERMINATION, &on, 1) : 0;
}

// ---- lens ----

int sys_access_lens_driver_init(uint32_t slot)
{
    if (slot != SYS_DEV_B4_LENS && slot != SYS_DEV_LENS_DRIVER)
        return -FW_ENODEV;
    device* dev = slot_dev(slot);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, LENS_IOCTL_INIT, nullptr, 0);
}

// Three kinds of answer: -1 for a slot that is empty or not a lens slot, 0 when no motor is ready
// or the request failed, and otherwise a mask with bit n-1 set for motor n. Callers test for > 0,
// not for nonzero.
int sys_access_get_lens_driver_initialized(uint32_t slot)
{
    if (slot != SYS_DEV_B4_LENS && slot != SYS_DEV_LENS_DRIVER)
        return -1;
    if (slot_dev(slot) == nullptr)
        return -1;
    uint32_t mask = 0;
    return read_u32(slot, LENS_IOCTL_INITIALIZED, &mask) ? static_cast<int>(mask) : 0;
}

int sys_access_get_any_lens_driver_initialized()
{
    // An empty slot answers -1: that is "no lens", not a mask.
    int b4 = sys_access_get_lens_driver_initialized(SYS_DEV_B4_LENS);
    if (b4 > 0)
        return b4;
    int md = sys_access_get_lens_driver_initialized(SYS_DEV_LENS_DRIVER);
    // An initialised mask of 0 also ends as -1 here, so a result that isn't negative always has at
    // least one motor bit set.
    if (md > 0)
        return md;
    return -1;
}

int sys_access_set_lens_driver_direction(int16_t speed, uint8_t motor)
{
    device* dev = active_lens();
    if (dev == nullptr)
        return -FW_ENODEV;
    // The middle byte only fills the gap before the 16-bit speed and is sent as 0.
    lens_direction_request req = {motor, 0, speed};
    return do_dev_ioctl(dev, LENS_IOCTL_SET_DIRECTION, &req, sizeof req);
}

int sys_access_get_lens_driver_direction(int16_t* out, uint8_t motor)
{
    if (out == nullptr)
        return -FW_EINVAL;
    device* dev = active_lens();
    if (dev == nullptr)
        return -FW_ENODEV;
    // The request goes both ways: the motor number travels in, and the device puts the speed into
    // the same record.
    lens_direction_request req = {motor, 0, 0};
    int rc = do_dev_ioctl(dev, LENS_IOCTL_GET_DIRECTION, &req, sizeof req);
    if (rc >= 0)
        *out = req.speed;
    return rc;
}

int sys_access_set_lens_driver_position(uint16_t position, uint8_t motor)
{
    device* dev = active_lens();
    if (dev == nullptr)
        return -FW_ENODEV;
    // The motor number takes the place of the device offset, and the position is the 2-byte
    // payload.
    return do_dev_write(dev, &position, sizeof position, motor);
}

int sys_access_get_lens_driver_position(uint16_t* out, uint8_t motor)
{
    if (out == nullptr)
        return -FW_EINVAL;
    device* dev = active_lens();
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_read(dev, out, sizeof *out, motor);
}

int sys_access_set_lens_driver_settings(lens_driver_state* state)
{
    if (state == nullptr)
        return -FW_EINVAL;
    device* dev = active_lens();
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, DEV_IOCTL_SET_SETTINGS, state, sizeof *state);
}

int sys_access_get_lens_driver_settings(lens_driver_state* state)
{
    if (state == nullptr)
        return -FW_EINVAL;
    device* dev = active_lens();
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, DEV_IOCTL_GET_SETTINGS, state, sizeof *state);
}

int sys_access_get_lens_driver_b4_info(b4_info* info)
{
    if (info == nullptr)
        return -FW_EINVAL;
    device* b4 = slot_dev(SYS_DEV_B4_LENS);
    // Needs the B4 lens itself, so active_lens won't do: it could return the motor-drive
    // controller. A lens that is present but reports no motor yet counts as absent.
    if (b4 == nullptr || sys_access_get_lens_driver_initialized(SYS_DEV_B4_LENS) <= 0)
        return -FW_ENODEV;
    return do_dev_ioctl(b4, LENS_IOCTL_B4_INFO, info, sizeof *info);
}

int sys_access_lens_driver_stop_motor(uint8_t motor)
{
    device* dev = slot_dev(SYS_DEV_LENS_DRIVER);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, LENS_IOCTL_STOP_MOTOR, &motor, sizeof motor);
}

int sys_access_get_lens_driver_motor_moving(uint32_t motor, bool* out)
{
    if (out == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_LENS_DRIVER);
    if (dev == nullptr)
        return -FW_ENODEV;
    // One word serves both directions: it carries the motor number in and the moving flag out. It
    // must therefore be set again for each request.
    uint32_t v = motor;
    int rc = do_dev_ioctl(dev, LENS_IOCTL_MOTOR_MOVING, &v, sizeof v);
    if (rc >= 0)
        *out = v != 0;
    return rc;
}

bool sys_access_get_lens_driver_iris_active()
{
    uint8_t motor = g_lens_driver_state.iris_motor;
    // Motor 0 means that the iris axis is absent. The test also keeps the shift below in range,
    // since motor - 1 would be negative for 0.
    if (motor < 1 || motor > 4)
        return false;
    int mask = sys_access_get_any_lens_driver_initialized();
    if (mask < 0)
        return false;
    // Motor 3 tests bit 2, so mask 0x4 or 0x7 says active and mask 0x3 does not.
    return (static_cast<uint32_t>(mask) & (1u << (motor - 1))) != 0;
}

int sys_access_set_lens_driver_eeprom(uint8_t operation)
{
    if (operation > 2)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_LENS_DRIVER);
    // Values 0 to 2 are accepted. A board without the motor-drive controller reports success, as
    // there is nothing to do.
    return dev ? do_dev_ioctl(dev, LENS_IOCTL_EEPROM, &operation, sizeof operation) : 0;
}

// Drives the four axes to their stored positions and waits until they stand still. The shared lens
// record is changed for the duration of the move, so nothing else should save or send it
// meanwhile. The first error ends the move but not the function: the speeds are still put back and
// sent.
int sys_access_lens_driver_set_stored_position()
{
    device* dev = slot_dev(SYS_DEV_LENS_DRIVER);
    if (dev == nullptr)
        return -FW_ENODEV;
    lens_driver_state& s = g_lens_driver_state;
    // These four arrays run in parallel, focus, zoom, iris, filter. Index i must mean the same
    // axis in each of them.
    lens_axis* axes[4] = {&s.focus, &s.zoom, &s.iris, &s.filter};
    const uint16_t features[4] = {s.focus_features, s.zoom_features, s.iris_features, s.filter_features};
    const uint8_t motors[4] = {s.focus_motor, s.zoom_motor, s.iris_motor, s.filter_motor};
    const lens_stored_axis stored[4] = {LENS_STORED_FOCUS, LENS_STORED_ZOOM, LENS_STORED_IRIS,
                                        LENS_STORED_FILTER};
    uint16_t saved[4];
    for (int i = 0; i < 4; ++i) {
        saved[i] = axes[i]->speed;
        // Axes with speed control move at full speed: feature word 0x3 has bit 1 set and gives
        // 100, while 0x1 gives 0.
        axes[i]->speed = (features[i] & LENS_FEATURE_SPEED) ? 100 : 0;
    }
    int rc = do_dev_ioctl(dev, DEV_IOCTL_SET_SETTINGS, &s, sizeof s);
    // Starts the moves one after another without waiting, so the axes travel together. After the
    // first failure no further axis is started.
    for (int i = 0; rc >= 0 && i < 4; ++i) {
        int r = sys_access_set_lens_driver_position(lens_stored_position(stored[i]), motors[i]);
        if (r < 0)
            rc = r;
    }
    // A controller that never stops must not hold the consoles for good.
    for (uint32_t waited = 0; rc >= 0; waited += LENS_MOVE_POLL_MS) {
        bool any = false;
        // Asks every motor even when one is already known to move, so an error from a later one
        // shows up in the same round.
        for (int i = 0; rc >= 0 && i < 4; ++i) {
            bool moving = false;
            int r = sys_access_get_lens_driver_motor_moving(motors[i], &moving);
            if (r < 0)
                rc = r;
            any = any || moving;
        }
        // Fed once per round, because the wait can go on for as long as LENS_MOVE_LIMIT_MS and the
        // caller doesn't get to do it.
        sys_access_reset_watchdog();
        if (rc < 0 || !any)
            break;
        // The counter adds up poll intervals, not measured time, so the real wait is somewhat
        // longer than the limit. At the limit the motors are told to stop and the results of those
        // stops are ignored, as -FW_EIO is already the answer.
        if (waited >= LENS_MOVE_LIMIT_MS) {
            for (int i = 0; i < 4; ++i)
                sys_access_lens_driver_stop_motor(motors[i]);
            rc = -FW_EIO;
            break;
        }
        sys_access_system_delay_ms(LENS_MOVE_POLL_MS);
    }
    // The user's speeds come back on every way out, or a later save would
    // store the temporary ones.
    for (int i = 0; i < 4; ++i)
        axes[i]->speed = saved[i];
    // Sent even after a failed move, so that the controller doesn't stay at the temporary speeds.
    // An earlier error takes precedence over the result of this send.
    int sent = do_dev_ioctl(dev, DEV_IOCTL_SET_SETTINGS, &s, sizeof s);
    if (rc < 0)
        return rc;
    // The aperture follows the stored iris position only once the move and the final send have
    // both succeeded; otherwise the old value stays.
    if (sent >= 0)
        system_set_aperture(lens_iris_position_to_aperture(lens_stored_position(LENS_STORED_IRIS)));
    return sent;
}

// ---- slots without a device in this camera ----

int sys_access_get_time(uint8_t* hms)
{
    if (hms == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_TIME);
    // The buffer must hold 3 bytes. An empty slot is an error here, while setting the time without
    // a device succeeds.
    return dev ? do_dev_ioctl(dev, TIME_IOCTL_GET, hms, 3) : -FW_ENODEV;
}

int sys_access_set_time(const uint8_t* hms)
{
    if (hms == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_TIME);
    // The caller's bytes are const, while the request takes a writable buffer, so a copy is sent.
    uint8_t copy[3] = {hms[0], hms[1], hms[2]};
    return dev ? do_dev_ioctl(dev, TIME_IOCTL_SET, copy, 3) : 0;
}

int sys_access_get_gpio(uint8_t pin, uint8_t* out)
{
    if (pin > 10 || out == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_GPIO);
    if (dev == nullptr)
        return -FW_ENODEV;
    // Byte 0 carries the pin in and byte 1 brings the level back. *out is written only on success.
    uint8_t req[2] = {pin, 0};
    int rc = do_dev_ioctl(dev, SYS_IOCTL_GET_GPIO, req, sizeof req);
    if (rc >= 0)
        *out = req[1];
    return rc;
}

int sys_access_set_gpio(uint8_t pin, uint8_t value)
{
    if (pin > 10)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_GPIO);
    if (dev == nullptr)
        return -FW_ENODEV;
    uint8_t req[2] = {pin, value};
    return do_dev_ioctl(dev, SYS_IOCTL_SET_GPIO, req, sizeof req);
}

int sys_access_get_system_temperature(uint32_t arg, float* out)
{
    device* dev = slot_dev(SYS_DEV_TEMPERATURE);
    if (out == nullptr || dev == nullptr)
        return -FW_EINVAL;
    // The argument is passed to the device as the read offset.
    return do_dev_read(dev, out, sizeof *out, arg);
}

uint32_t sys_access_get_system_power()
{
    device* dev = slot_dev(SYS_DEV_POWER);
    uint32_t v = 0;
    // 0 also stands for an empty slot or a failed read, so it is no proof that no power is drawn.
    if (dev == nullptr || do_dev_read(dev, &v, sizeof v, 0) < 0)
        return 0;
    return v;
}

int sys_access_set_vid_out_phy(uint32_t a, uint32_t b, uint32_t c)
{
    device* dev = slot_dev(SYS_DEV_VID_OUT_PHY);
    if (dev == nullptr)
        return -FW_ENODEV;
    // The three words are sent in argument order as one 12-byte record.
    uint32_t req[3] = {a, b, c};
    return do_dev_ioctl(dev, DEV_IOCTL_SET_SETTINGS, req, sizeof req);
}

int sys_access_set_fan_speed(float speed)
{
    device* dev = slot_dev(SYS_DEV_FAN);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, DEV_IOCTL_SET_SETTINGS, &speed, sizeof speed);
}

int sys_access_get_fan_speed(float* out)
{
    if (out == nullptr)
        return -FW_EINVAL;
    device* dev = slot_dev(SYS_DEV_FAN);
    if (dev == nullptr)
        return -FW_ENODEV;
    return do_dev_ioctl(dev, DEV_IOCTL_GET_SETTINGS, out, sizeof *out);
}
