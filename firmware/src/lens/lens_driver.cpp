// The motor-drive lens controller. Every request runs in the main loop;
// long ones (homing) ping the watchdog between their waits.
#include "lens/lens_driver.h"

#include <cstdio>
#include <cstring>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "console/console_itf.h"
#include "device/device.h"
#include "lens/lens_setup.h"

namespace {

// Drives up to four lens motors through 16-bit controller registers on I2C and offers them as one
// device addressed by motor number. Set-up reads the controller's identity and registers the
// device; the settings requests then tie axes to motors and fill in each motor's features,
// direction and range. Those motor records, reached through ctx, are shared by all later requests.
// Homing needs an open device and an assigned motor, and a position write is refused until that
// motor has homed. Closing the device drops the homed marks again.
lens_motor motor_1, motor_2, motor_3, motor_4;
lens_driver ctx = {0, 0, 0, {&motor_1, &motor_2, &motor_3, &motor_4}};

device ld_dev = {0, 0, lens_driver_get, lens_driver_set, lens_driver_ioctl, nullptr, nullptr, &ctx};

// The order matters: each value is also the bit number of that parameter in a motor's feature
// nibble, so position is bit 0 and torque bit 3.
enum param_kind { P_POSITION, P_SPEED, P_STEP_MODE, P_TORQUE };

// Works out the register addresses of motor n, counted from 1. Homing and stop registers lie 4
// apart per motor and parameter blocks 8 apart, so motor 3 has homing at 0x0608 and its position
// value, min and max at 0x0620, 0x0622 and 0x0624.
void init_regs(lens_motor& m, uint32_t n)
{
    uint16_t i = static_cast<uint16_t>(n - 1);
    m.homing = static_cast<uint16_t>(LD_REG_HOMING + 4 * i);
    m.stop = static_cast<uint16_t>(LD_REG_STOP + 4 * i);
    auto set = [&](lens_param_regs& r, uint16_t base) {
        r.value = static_cast<uint16_t>(base + 8 * i);
        r.min = static_cast<uint16_t>(base + 8 * i + 2);
        r.max = static_cast<uint16_t>(base + 8 * i + 4);
    };
    set(m.position, LD_REG_POSITION);
    set(m.speed, LD_REG_SPEED);
    set(m.step_mode, LD_REG_STEP_MODE);
    set(m.torque, LD_REG_TORQUE);
}

void init_motors()
{
    for (uint32_t n = 1; n <= LENS_MOTORS; ++n) {
        lens_motor& m = *ctx.motors[n - 1];
        memset(&m, 0, sizeof m);
        // The range is a divisor in write_param, so it must not stay at the zero left by memset.
        m.range = 100;
        init_regs(m, n);
    }
}

// Fills the motor records during static initialisation, so the register addresses are there before
// the first request.
struct motors_init {
    motors_init() { init_motors(); }
} motors_initialised;

void trace(const char* text)
{
    if (trace_error != nullptr)
        console_itf_fputs(text, trace_error);
}

// Motor numbers start at 1, and 0 stands for an axis without a motor. The null result is what lets
// the axis loops skip such an axis.
lens_motor* motor_of(uint32_t n)
{
    return n >= 1 && n <= LENS_MOTORS ? ctx.motors[n - 1] : nullptr;
}

// The axis map's nibble of a motor; above 4 is no motor.
uint8_t nibble_motor(uint16_t map, uint32_t shift)
{
    uint8_t n = static_cast<uint8_t>((map >> shift) & 0xF);
    return n <= LENS_MOTORS ? n : 0;
}

// Takes the motor's four feature bits out of the packed word: with 0x00F7, motor 2 gets 0xF. Motor
// 0 is answered first because its shift count would be negative.
uint16_t nibble_features(uint16_t all, uint8_t motor)
{
    return motor == 0 ? 0 : static_cast<uint16_t>((all >> (4 * (motor - 1))) & 0xF);
}

// Rebuilds the local motor records from the settings. All four are reset first, so a motor that no
// axis uses any more loses its features and assignment; the homed marks are not touched here.
void copy_settings_to_local_context(const lens_driver_state* s)
{
    ctx.chip_id = s->chip_id;
    ctx.version = s->version;
    ctx.lens_features = s->lens_features;
    for (lens_motor* m : ctx.motors) {
        m->assigned = 0;
        m->features = 0;
        m->invert = 0;
        m->range = 100;
    }
    struct {
        uint8_t n;
        uint16_t features;
        uint8_t invert;
        bool fine;
    } axes[4] = {{s->focus_motor, s->focus_features, s->focus.invert, s->fine_focus != 0},
                 {s->zoom_motor, s->zoom_features, s->zoom.invert, false},
                 {s->iris_motor, s->iris_features, s->iris.invert, s->fine_iris != 0},
                 {s->filter_motor, s->filter_features, s->filter.invert, false}};
    for (const auto& a : axes) {
        lens_motor* m = motor_of(a.n);
        if (m == nullptr)
            continue;
        m->assigned = a.n;
        m->features = a.features;
        m->invert = a.invert;
        // The fine setting widens only the position scale; speed, step mode and torque use 0..100
        // regardless.
        m->range = a.fine ? 1000 : 100;
    }
}

const lens_param_regs& regs_of(const lens_motor& m, param_kind k)
{
    switch (k) {
    case P_POSITION:
        return m.position;
    case P_SPEED:
        return m.speed;
    case P_STEP_MODE:
        return m.step_mode;
    default:
        return m.torque;
    }
}

// Reads the raw range of one parameter. Success guarantees max above min, so the callers can
// divide by the difference.
int read_limits(const lens_motor& m, param_kind k, uint16_t* mn, uint16_t* mx)
{
    const lens_param_regs& r = regs_of(m, k);
    int rc = lens_driver_read(r.min, mn);
    if (rc == 0)
        rc = lens_driver_read(r.max, mx);
    if (rc == 0 && *mx <= *mn)
        return -FW_EIO;   // a range the controller cannot mean
    return rc;
}

// Scales the raw register value into 0..range. A parameter the motor lacks reads as 0 with
// success, and write_param accepts that 0 in return, so settings that were read can be written
// back.
int read_param(const lens_motor& m, param_kind k, uint16_t* out)
{
    bool pos = k == P_POSITION;
    uint16_t range = pos ? m.range : 100;
    if (!(m.features & (1u << k))) {
        *out = 0;
        return 0;
    }
    uint16_t mn = 0, mx = 0, raw = 0;
    int rc = read_limits(m, k, &mn, &mx);
    if (rc == 0)
        rc = lens_driver_read(regs_of(m, k).value, &raw);
    if (rc != 0)
        return rc;
    // With limits 1000..5000, raw 2000 and range 100 this is 0.5 + 0.025 * 1000 = 25.5, truncated
    // to 25; an inverted axis then reports 75.
    float v = 0.5f + static_cast<float>(range) / static_cast<float>(mx - mn) *
                         (static_cast<float>(raw) - static_cast<float>(mn));
    int32_t value = trunc_sat_i32(v);
    if (pos && m.invert)
        value = range - value;
    // The clamp comes after the inversion because a raw value outside the limits can land on
    // either side: 103 inverted becomes -3 and ends as 0.
    if (value < 0)
        value = 0;
    if (value > range)
        value = range;
    *out = static_cast<uint16_t>(value);
    return 0;
}

// Scales a value in 0..range into the controller's raw range and writes it. The limits are read
// afresh on each call, so nothing here depends on an earlier reading.
int write_param(const lens_motor& m, param_kind k, uint16_t value)
{
    bool pos = k == P_POSITION;
    uint16_t range = pos ? m.range : 100;
    if (!(m.features & (1u << k)))
        return value == 0 ? 0 : -FW_EOPNOTSUPP;
    // Only positions need homing; speed, step mode and torque can be set before it.
    if (pos && !m.homed)
        return -FW_EOPNOTSUPP;
    if (value > range)
        return -FW_EINVAL;
    uint16_t mn = 0, mx = 0;
    int rc = read_limits(m, k, &mn, &mx);
    if (rc != 0)
        return rc;
    uint32_t v = (pos && m.invert) ? range - value : value;
    // The inverse of read_param's scaling: 25 of 100 within 1000..5000 gives 2000.5, written as
    // 2000, while an inverted axis uses 75 and writes 4000.
    float raw_f = 0.5f + static_cast<float>(mx - mn) / static_cast<float>(range) * static_cast<float>(v) +
                  static_cast<float>(mn);
    int32_t raw = trunc_sat_i32(raw_f);
    if (raw < mn)
        raw = mn;
    if (raw > mx)
        raw = mx;
    return lens_driver_write(regs_of(m, k).value, static_cast<uint16_t>(raw));
}

// Stops a homed motor, then checks the moving bits, where motor n is bit n-1. A motor that still
// reports movement right after the stop gives -FW_EIO; one that is not homed gets only the check.
int stop_motor(lens_motor& m, uint32_t n)
{
    if (m.homed && lens_driver_write(m.stop, 1) != 0)
        return -FW_EIO;
    uint16_t moving = 0;
    if (lens_driver_read(LD_REG_MOVING, &moving) != 0)
        return -FW_EIO;
    return (moving & (1u << (n - 1))) ? -FW_EIO : 0;
}

// The watchdog is reset before each pause because homing one motor may take up to 60 seconds.
void wait_poll()
{
    sys_access_reset_watchdog();
    sys_access_system_delay_ms(LD_HOMING_POLL_MS);
}

// Homing failed or timed out: abort it and wait, bounded, for the controller
// to report idle. The motor stays not homed either way.
void abort_homing(const lens_motor& m)
{
    // Both loops draw on this one count, so the pauses add up to about LD_ABORT_LIMIT_MS in total,
    // not for each loop.
    uint32_t waited = 0;
    while (lens_driver_write(m.homing, 0) != 0) {
        if (waited >= LD_ABORT_LIMIT_MS)
            return;
        wait_poll();
        waited += LD_HOMING_POLL_MS;
    }
    for (;;) {
        uint16_t v = 1;
        if (lens_driver_read(m.homing, &v) == 0 && v == 0)
            return;
        if (waited >= LD_ABORT_LIMIT_MS)
            return;
        wait_poll();
        waited += LD_HOMING_POLL_MS;
    }
}

// Homes the assigned motors one after another, each with its own time limit. A motor that fails or
// times out is aborted and the next one is tried, and the result is still 0; the
// LENS_IOCTL_INITIALIZED mask tells which motors homed. A failed start write ends the whole run.
int home_motors()
{
    uint16_t auto_torque = 0;
    int rc = lens_driver_read(LD_REG_AUTO_TORQUE, &auto_torque);
    if (rc != 0)
        return rc;
    uint32_t limit = auto_torque ? LD_HOMING_LIMIT_TORQUE_MS : LD_HOMING_LIMIT_MS;
    for (uint32_t n = 1; n <= LENS_MOTORS; ++n) {
        lens_motor& m = *ctx.motors[n - 1];
        // Cleared before the skip test, so a motor no longer in use loses its mark too.
        m.homed = 0;
        if (!(ctx.lens_features & (1u << (n - 1))) || m.assigned == 0)
            continue;
        rc = lens_driver_write(m.homing, 1);
        if (rc != 0)
            return rc;
        sys_access_runtime();
        uint16_t v = 1;
        for (uint32_t waited = 0;;) {
            wait_poll();
            waited += LD_HOMING_POLL_MS;
            // The register holds 1 while homing runs. A failed read counts as still running, so v
            // is 1 at the time limit and the motor goes to the abort.
            if (lens_driver_read(m.homing, &v) == 0 && v != 1)
                break;
            v = 1;
            if (waited >= limit)
                break;
        }
        // Only 2 means homed; any other final value is a failure.
        if (v == 2)
            m.homed = 1;
        else
            abort_homing(m);
    }
    return 0;
}

// Points into a settings record so that the four axes can be handled in loops. The index is also
// the axis's nibble in the axis map and its bit in the invert word, so the order in axes_of must
// stay focus, zoom, iris, filter.
struct axis_view {
    uint8_t* motor;
    uint16_t* features;
    lens_axis* axis;
};

void axes_of(lens_driver_state* s, axis_view out[4])
{
    out[0] = {&s->focus_motor, &s->focus_features, &s->focus};
    out[1] = {&s->zoom_motor, &s->zoom_features, &s->zoom};
    out[2] = {&s->iris_motor, &s->iris_features, &s->iris};
    out[3] = {&s->filter_motor, &s->filter_features, &s->filter};
}

// Checks the whole record before the first write, then writes the axis map, motor parameters,
// invert word, auto torque and iris table. A failure midway returns at once and leaves the earlier
// writes in place.
int set_settings(lens_driver_state* s)
{
    // The identity must match the one held in ctx, which rejects settings stored for a different
    // controller.
    if (s->chip_id != ctx.chip_id || s->version != ctx.version || s->lens_features != ctx.lens_features)
        return -FW_EINVAL;
    axis_view ax[4];
    axes_of(s, ax);
    for (int i = 0; i < 4; ++i) {
        uint8_t n = *ax[i].motor;
        if (n > LENS_MOTORS)
            return -FW_EINVAL;
        if (n != 0 && !(s->lens_features & (1u << (n - 1))))
            return -FW_EINVAL;
        // Two axes may not share a motor, but several may have none.
        for (int j = 0; j < i; ++j)
            if (n != 0 && *ax[j].motor == n)
                return -FW_EINVAL;
    }
    uint16_t old_map = 0;
    int rc = lens_driver_read(LD_REG_AXIS_MAP, &old_map);
    if (rc != 0)
        return rc;
    // Focus on motor 1, zoom on 2, iris on 3 and no filter pack to 0x0321.
    uint16_t map = static_cast<uint16_t>(s->focus_motor | s->zoom_motor << 4 | s->iris_motor << 8 |
                                         s->filter_motor << 12);
    // A new assignment makes all four motors home again. The features are refreshed in the
    // caller's record because the copy below takes them from there.
    if (map != old_map) {
        for (lens_motor* m : ctx.motors)
            m->homed = 0;
        uint16_t all = 0;
        rc = lens_driver_read(LD_REG_MOTOR_FEATURES, &all);
        if (rc != 0)
            return rc;
        for (int i = 0; i < 4; ++i)
            *ax[i].features = nibble_features(all, *ax[i].motor);
    }
    // Homed marks survive the copy; the copy resets everything else.
    uint8_t homed[LENS_MOTORS];
    for (uint32_t i = 0; i < LENS_MOTORS; ++i)
        homed[i] = ctx.motors[i]->homed;
    // Must come before the parameter writes, since write_param decides by the features held in the
    // motor record.
    copy_settings_to_local_context(s);
    for (uint32_t i = 0; i < LENS_MOTORS; ++i)
        ctx.motors[i]->homed = homed[i];
    rc = lens_driver_write(LD_REG_AXIS_MAP, map);
    if (rc != 0)
        return rc;
    for (int i = 0; i < 4; ++i) {
        lens_motor* m = motor_of(*ax[i].motor);
        if (m == nullptr)
            continue;
        if ((rc = write_param(*m, P_SPEED, ax[i].axis->speed)) != 0 ||
            (rc = write_param(*m, P_STEP_MODE, ax[i].axis->step_mode)) != 0 ||
            (rc = write_param(*m, P_TORQUE, ax[i].axis->torque)) != 0)
            return rc;
    }
    // Bits 0 to 3 are the axes' directions and bit 4 is fine focus; get_settings unpacks the same
    // layout.
    uint16_t inv = static_cast<uint16_t>((s->focus.invert ? 1 : 0) | (s->zoom.invert ? 2 : 0) |
                                         (s->iris.invert ? 4 : 0) | (s->filter.invert ? 8 : 0) |
                                         (s->fine_focus ? 0x10 : 0));
    if ((rc = lens_driver_write(LD_REG_INVERT, inv)) != 0)
        return rc;
    if ((rc = lens_driver_write(LD_REG_AUTO_TORQUE, s->auto_torque)) != 0)
        return rc;
    // Each entry is an f-number followed by its position, 4 addresses apart: entry 3 is at 0x080C
    // and 0x080E.
    for (uint16_t i = 0; i < 9; ++i) {
        if ((rc = lens_driver_write(static_cast<uint16_t>(LD_REG_IRIS_TABLE + 4 * i), s->iris_fnumbers[i])) != 0 ||
            (rc = lens_driver_write(static_cast<uint16_t>(LD_REG_IRIS_TABLE + 4 * i + 2), s->iris_positions[i])) != 0)
            return rc;
    }
    return 0;
}

// Fills the record from the controller and brings the motor records in line with it. The identity
// fields and fine_iris are not read here but copied from the record into ctx, so the caller must
// pass one that already holds them. On failure the record may be partly updated.
int get_settings(lens_driver_state* s)
{
    uint16_t all = 0, map = 0, inv = 0, torque = 0;
    int rc;
    if ((rc = lens_driver_read(LD_REG_MOTOR_FEATURES, &all)) != 0 ||
        (rc = lens_driver_read(LD_REG_AXIS_MAP, &map)) != 0 || (rc = lens_driver_read(LD_REG_INVERT, &inv)) != 0)
        return rc;
    axis_view ax[4];
    axes_of(s, ax);
    for (int i = 0; i < 4; ++i) {
        *ax[i].motor = nibble_motor(map, 4 * i);
        *ax[i].features = nibble_features(all, *ax[i].motor);
    }
    if ((rc = lens_driver_read(LD_REG_AUTO_TORQUE, &torque)) != 0)
        return rc;
    s->auto_torque = static_cast<uint8_t>(torque);
    s->fine_focus = (inv & 0x10) ? 1 : 0;
    for (int i = 0; i < 4; ++i)
        if (*ax[i].motor != 0)
            ax[i].axis->invert = (inv & (1u << i)) ? 1 : 0;
    uint8_t homed[LENS_MOTORS];
    for (uint32_t i = 0; i < LENS_MOTORS; ++i)
        homed[i] = ctx.motors[i]->homed;
    copy_settings_to_local_context(s);
    for (uint32_t i = 0; i < LENS_MOTORS; ++i)
        ctx.motors[i]->homed = homed[i];
    // Runs after the copy because read_param needs the new features.
    for (int i = 0; i < 4; ++i) {
        lens_motor* m = motor_of(*ax[i].motor);
        if (m == nullptr)
            continue;
        if ((rc = read_param(*m, P_SPEED, &ax[i].axis->speed)) != 0 ||
            (rc = read_param(*m, P_STEP_MODE, &ax[i].axis->step_mode)) != 0 ||
            (rc = read_param(*m, P_TORQUE, &ax[i].axis->torque)) != 0)
            return rc;
    }
    memset(s->iris_fnumbers, 0, sizeof s->iris_fnumbers);
    memset(s->iris_positions, 0, sizeof s->iris_positions);
    s->iris_table_first = 0;
    s->iris_table_last = 0;
    sys_access_reset_watchdog();
    for (uint16_t i = 0; i < 9; ++i) {
        if ((rc = lens_driver_read(static_cast<uint16_t>(LD_REG_IRIS_TABLE + 4 * i), &s->iris_fnumbers[i])) != 0 ||
            (rc = lens_driver_read(static_cast<uint16_t>(LD_REG_IRIS_TABLE + 4 * i + 2), &s->iris_positions[i])) != 0)
            return rc;
        // Leaves the index of the last nonzero f-number, so six entries followed by zeros give 5
        // and the lookups do not interpolate into the empty tail.
        if (s->iris_fnumbers[i] != 0)
            s->iris_table_last = i;
    }
    return 0;
}

} // namespace

// Reads one register, high byte first. On failure the output keeps its old value, which the homing
// loops rely on when they preset theirs to 1; a null output just tests the access.
int lens_driver_read(uint16_t reg, uint16_t* out)
{
    uint8_t b[2] = {0, 0};
    int rc = xil_i2c_pl_read_reg(LENS_I2C_BUS, LENS_I2C_ADDRESS, reg, 2, b, 2);
    if (rc == 0 && out != nullptr)
        *out = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return rc;
}

// Writes one register and returns success only once the controller is ready again, so callers can
// issue writes back to back. The wait is at most 50 reads with 49 pauses of 100 us between them.
// An error can therefore also mean that the write was sent but the controller did not come back.
int lens_driver_write(uint16_t reg, uint16_t value)
{
    uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    int rc = xil_i2c_pl_write_reg(LENS_I2C_BUS, LENS_I2C_ADDRESS, reg, 2, b, 2);
    if (rc != 0)
        return rc;
    // The controller answers its chip id again once it has taken the write.
    uint16_t id = 0;
    for (uint32_t i = 0; i < LD_READY_READS; ++i) {
        if (i > 0)
            sys_access_system_delay_us(LD_READY_PAUSE_US);
        rc = lens_driver_read(LD_REG_CHIP_ID, &id);
        if (rc == 0 && id != 0x0000 && id != 0xFFFF)
            return 0;
    }
    // A bus error from the last read is passed on; reads that worked but gave no valid id become
    // -FW_EIO.
    return rc != 0 ? rc : -FW_EIO;
}

// Takes the device out of its slot first, so a controller that does not answer leaves no lens
// registered. Any read failure is reported as -FW_ENODEV, and ctx is updated only after all three
// reads succeed.
int lens_driver_setup_device(lens_driver_state* s)
{
    if (s == nullptr)
        return -FW_EINVAL;
    sys_access_unregister_device(SYS_DEV_LENS_DRIVER);
    int rc = lens_driver_read(LD_REG_CHIP_ID, &s->chip_id);
    if (rc == -FW_ENODEV) {
        trace("I2C AUX is broken (bus stuck)\n");
        // The failed read left the old id in the record.
        s->chip_id = 0;
    }
    if (rc != 0 || lens_driver_read(LD_REG_VERSION, &s->version) != 0 ||
        lens_driver_read(LD_REG_FEATURES, &s->lens_features) != 0)
        return -FW_ENODEV;
    copy_settings_to_local_context(s);
    sys_access_reset_watchdog();
    return sys_access_register_device(SYS_DEV_LENS_DRIVER, &ld_dev);
}

// Returns a motor's position in its own 0..100 or 0..1000 scale. Motor 0 succeeds and leaves the
// output as it was.
int lens_driver_get(device* dev, void* out, uint32_t length, uint32_t motor)
{
    if (dev == nullptr || out == nullptr || length != 2)
        return -FW_EINVAL;
    if (motor == 0)
        return 0;
    lens_motor* m = motor_of(motor);
    if (m == nullptr)
        return -FW_ENODEV;
    uint16_t v = 0;
    int rc = read_param(*m, P_POSITION, &v);
    if (rc == 0)
        memcpy(out, &v, 2);
    return rc;
}

// Moves a homed motor; the call returns once the register is written and does not wait for the
// movement. Motor 0 is accepted and does nothing.
int lens_driver_set(device* dev, const void* position, uint32_t length, uint32_t motor)
{
    if (dev == nullptr || position == nullptr || length != 2)
        return -FW_EINVAL;
    if (motor == 0)
        return 0;
    lens_motor* m = motor_of(motor);
    if (m == nullptr)
        return -FW_ENODEV;
    uint16_t v;
    memcpy(&v, position, 2);
    return write_param(*m, P_POSITION, v);
}

// Where a request checks its argument, a null pointer or wrong size gives 0 with nothing done, so
// 0 alone does not prove that it ran.
int lens_driver_ioctl(device* dev, uint32_t code, void* arg, uint32_t length)
{
    if (dev == nullptr || dev->priv == nullptr)
        return -FW_EINVAL;
    switch (code) {
    case DEV_IOCTL_OPEN:
        dev->flags |= DEV_FLAG_OPEN;
        return 0;
    case DEV_IOCTL_CLOSE:
        if (dev->flags & DEV_FLAG_OPEN) {
            for (uint32_t n = 1; n <= LENS_MOTORS; ++n) {
                lens_motor& m = *ctx.motors[n - 1];
                // The mark is cleared whatever the stop returns, so motors must be homed again
                // after reopening.
                if (m.homed && m.assigned >= 1 && m.assigned <= LENS_MOTORS) {
                    stop_motor(m, n);
                    m.homed = 0;
                }
            }
            dev->flags &= ~DEV_FLAG_OPEN;
        }
        return 0;
    case DEV_IOCTL_SET_SETTINGS:
        if (arg == nullptr || length != sizeof(lens_driver_state))
            return 0;
        return set_settings(static_cast<lens_driver_state*>(arg));
    case DEV_IOCTL_GET_SETTINGS:
        if (arg == nullptr || length != sizeof(lens_driver_state))
            return 0;
        return get_settings(static_cast<lens_driver_state*>(arg));
    case LENS_IOCTL_INIT:
        if (!(dev->flags & DEV_FLAG_OPEN))
            return 0;
        return home_motors();
    case LENS_IOCTL_STOP_MOTOR: {
        if (arg == nullptr || !(dev->flags & DEV_FLAG_OPEN))
            return 0;
        uint8_t n = *static_cast<uint8_t*>(arg);
        if (n == 0)
            return 0;
        if (n > LENS_MOTORS)
            return -FW_EINVAL;
        return stop_motor(*ctx.motors[n - 1], n);
    }
    // The same four bytes carry the motor number in and 0 or 1 out. If the register read fails, 0
    // is stored and the result is -FW_EFAULT.
    case LENS_IOCTL_MOTOR_MOVING: {
        if (arg == nullptr || length != 4)
            return 0;
        uint32_t n;
        memcpy(&n, arg, 4);
        if (n == 0)
            return 0;
        if (n > LENS_MOTORS)
            return -FW_EINVAL;
        uint16_t moving = 0;
        uint32_t out = 0;
        int rc = lens_driver_read(LD_REG_MOVING, &moving);
        if (rc == 0)
            out = (moving >> (n - 1)) & 1u;
        memcpy(arg, &out, 4);
        return rc == 0 ? 0 : -FW_EFAULT;
    }
    case LENS_IOCTL_INITIALIZED: {
        if (arg == nullptr || length != 4)
            return 0;
        // Motor n is bit n-1, so motors 1 and 3 homed give 5.
        uint32_t mask = 0;
        for (uint32_t i = 0; i < LENS_MOTORS; ++i)
            if (ctx.motors[i]->homed)
                mask |= 1u << i;
        memcpy(arg, &mask, 4);
        return 0;
    }
    case LENS_IOCTL_EEPROM: {
        if (arg == nullptr || length != 1)
            return 0;
        uint8_t op = *static_cast<uint8_t*>(arg);
        if (op > 2)
            return -FW_EINVAL;
        return lens_driver_write(LD_REG_EEPROM, op);
    }
    default:
        return -FW_EINVAL;
    }
}

device* lens_driver_device()
{
    return &ld_dev;
}

const lens_driver* lens_driver_context()
{
    return &ctx;
}

// Returns the local state to its start values without touching the controller or the device's
// registration. The motor pointers in ctx must survive, as init_motors works through them.
void lens_driver_reset()
{
    ctx.chip_id = ctx.version = ctx.lens_features = 0;
    init_motors();
    ld_dev.flags = 0;
    ld_dev.busy = 0;
}
