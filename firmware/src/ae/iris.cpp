// Iris support of auto exposure: the f-stop table built from the lens's
// iris table, and the mapping between relative light and iris position.
#include "ae/ae.h"

#include <cinttypes>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/sys_access.h"
#include "board/board_standins.h"
#include "console/output.h"
#include "platform.h"
#include "settings/settings.h"

namespace {

constexpr int LOG_PRIORITY_ERROR = 3;
// Tenths of the largest iris position (100).
constexpr uint32_t IRIS_POSITION_LIMIT = 1000;
constexpr uint32_t FSTOP_FIRST_LIGHT = 125;
constexpr uint32_t FSTOP_ENTRIES = 9;
// One stop (1 / 1414 per thousandth) as the fixed-point factor x / 2^40:
// every marked stop from f/16 to f/1.4 lands on the next one (the exact
// 1 / 1414.2136 would put f/5.6 one step short of f/4).
constexpr uint64_t INV_SQRT2_X1000 = 0x2E591331u;

uint32_t sat_double(uint32_t v)
{
    return v > 0x7FFFFFFFu ? 0xFFFFFFFFu : v * 2u;
}

// Positions beyond the limit, counted in the interrupt.
volatile uint32_t overrun_count;
volatile uint32_t overrun_position;
uint32_t overruns_reported;

const lens_driver_state& lens()
{
    return g_lens_driver_state;
}

// The valid range of the iris table; false when it holds no segment.
bool table_range(uint32_t* first, uint32_t* last)
{
    *first = lens().iris_table_first;
    *last = lens().iris_table_last;
    if (*first >= FSTOP_ENTRIES)
        *first = FSTOP_ENTRIES - 1;
    if (*last >= FSTOP_ENTRIES)
        *last = FSTOP_ENTRIES - 1;
    return *last > *first;
}

int64_t div64_or_zero(int64_t a, int64_t b)
{
    return b == 0 ? 0 : a / b;
}

}  // namespace

uint32_t fstop_next_stop(uint32_t x)
{
    if (x >= 100)
        return 10u * static_cast<uint32_t>((((uint64_t{x} * 1000u * INV_SQRT2_X1000) >> 40) + 4u) / 10u);
    return static_cast<uint32_t>((((uint64_t{x} * 10000u * INV_SQRT2_X1000) >> 40) + 4u) / 10u);
}

int prepare_fstop_table(aexp_ctx* ctx)
{
    if (ctx == nullptr)
        return -22;
    const uint16_t* f = lens().iris_fnumbers;
    ctx->fstop[0] = FSTOP_FIRST_LIGHT;
    for (uint32_t k = 1; k < FSTOP_ENTRIES; ++k) {
        if (f[k] == 0) {
            ctx->fstop[k] = ctx->fstop[k - 1];
            continue;
        }
        uint32_t light = ctx->fstop[k - 1];
        uint32_t d = f[k - 1];
        // Whole stops first. A step that does not get smaller (an entry of
        // 1 in a corrupt record) ends the walk instead of spinning.
        for (;;) {
            const uint32_t next = fstop_next_stop(d);
            if (next < f[k] || next >= d)
                break;
            light = sat_double(light);
            d = next;
        }
        // Then the fraction of a stop left between d and f[k].
        if (f[k] < d) {
            const uint32_t frac = div_or_zero((d - f[k]) * 1000u, d - fstop_next_stop(d));
            const uint64_t sum = uint64_t{light} + uint64_t{light} * frac / 1000u;
            light = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
        }
        ctx->fstop[k] = light;
    }
    return 0;
}

uint32_t aperture_to_position(const uint32_t* fstop, uint32_t aperture)
{
    const uint16_t* pos = lens().iris_positions;
    uint32_t first = 0;
    uint32_t last = 0;
    int64_t value;
    if (!table_range(&first, &last) || aperture < fstop[first]) {
        value = int64_t{pos[first]} * 10;
    } else {
        uint32_t i = first + 1;
        while (i < last && fstop[i] <= aperture)
            ++i;
        const int64_t p0 = int64_t{pos[i - 1]} * 10;
        const int64_t p1 = int64_t{pos[i]} * 10;
        value = p0 + div64_or_zero((int64_t{aperture} - fstop[i - 1]) * (p1 - p0),
                                   int64_t{fstop[i]} - fstop[i - 1]);
    }
    if (value < 0)
        value = 0;
    if (!lens().fine_iris)
        value = (value + 5) / 10;
    const uint32_t result = value > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
    // Auto exposure maps apertures in the ISP interrupt, where nothing may
    // wait for Linux: the main loop reports what was counted here.
    if (result > IRIS_POSITION_LIMIT) {
        overrun_position = result;
        plat_atomic_add(&overrun_count, 1);
    }
    return result;
}

void aexp_report_position_overruns()
{
    const uint32_t count = overrun_count;
    if (count == overruns_reported)
        return;
    syslog(LOG_PRIORITY_ERROR, "ERROR %s pos too largs %d (%" PRIu32 " times)", "aperture_to_position",
           static_cast<int>(overrun_position), count - overruns_reported);
    overruns_reported = count;
}

uint32_t position_to_aperture(const uint32_t* fstop, uint32_t position)
{
    const uint16_t* pos = lens().iris_positions;
    uint32_t first = 0;
    uint32_t last = 0;
    const int64_t p = lens().fine_iris ? int64_t{position} : int64_t{position} * 10;
    if (!table_range(&first, &last) || p > int64_t{pos[first]} * 10)
        return fstop[first];
    uint32_t i = first + 1;
    while (i < last && int64_t{pos[i]} * 10 > p)
        ++i;
    const int64_t p0 = int64_t{pos[i - 1]} * 10;
    const int64_t p1 = int64_t{pos[i]} * 10;
    const int64_t a = int64_t{fstop[i - 1]} + div64_or_zero((p0 - p) * (int64_t{fstop[i]} - fstop[i - 1]), p0 - p1);
    if (a < 0)
        return 0;
    return a > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(a);
}

// The board layer's stored-aperture hook.
uint32_t lens_iris_position_to_aperture(uint16_t position)
{
    return position_to_aperture(g_aexp.fstop, position);
}

// ---- iris calibration ----

namespace {

constexpr uint16_t CAL_SPEEDS[5] = {20, 40, 60, 80, 100};
constexpr int32_t CAL_STEP = 200;
constexpr int32_t IRIS_TOP = 1000;
constexpr uint32_t CAL_POLL_MS = 10;

uint32_t s_move_limit_ms = LENS_MOVE_LIMIT_MS;

// Waits for the iris to stop, pinging the watchdog. -5 when it never does:
// the motor is stopped rather than held forever.
int wait_iris_stopped(uint8_t motor, uint32_t start)
{
    const uint32_t tps = sys_access_ticks_per_second();
    for (;;) {
        bool moving = false;
        const int rc = sys_access_get_lens_driver_motor_moving(motor, &moving);
        if (rc < 0)
            return rc;
        if (!moving)
            return 0;
        sys_access_reset_watchdog();
        const uint64_t elapsed_ms = tps == 0 ? 0 : uint64_t{sys_access_diff_time(start)} * 1000 / tps;
        if (elapsed_ms >= s_move_limit_ms) {
            sys_access_lens_driver_stop_motor(motor);
            return -FW_EIO;
        }
        sys_access_system_delay_ms(CAL_POLL_MS);
    }
}

}  // namespace

void aexp_set_iris_move_limit_ms(uint32_t ms)
{
    s_move_limit_ms = ms;
}

int chain_iris_calibration(aexp_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EINVAL;
    chain_clm_calc_max_exposure(ctx);
    const uint32_t mode = ctx->mode;
    ctx->mode = 0;
    sys_access_reset_watchdog();
    if (!aexp_iris_active()) {
        ctx->mode = mode;
        return 0;
    }
    lens_driver_state& lens = g_lens_driver_state;
    const uint8_t motor = lens.iris_motor;
    const uint16_t speed = lens.iris.speed;
    const uint8_t fine = lens.fine_iris;
    const uint16_t stored = lens_stored_position(LENS_STORED_IRIS);
    int rc = sys_access_lens_driver_stop_motor(motor);
    if (rc < 0)
        return rc;
    lens.fine_iris = 1;

    int32_t dir = 1;
    for (uint32_t k = 0; k < 5; ++k) {
        lens.iris.speed = CAL_SPEEDS[k];
        rc = sys_access_set_lens_driver_settings(&lens);
        uint16_t q = 0;
        if (rc >= 0)
            rc = sys_access_get_lens_driver_position(&q, motor);
        if (rc < 0)
            return rc;
        int32_t target = int32_t{q} + CAL_STEP * dir;
        if (target > IRIS_TOP || target < 0) {
            target -= 2 * CAL_STEP * dir;
            dir = -dir;
        }
        const uint32_t start = sys_access_clock();
        rc = sys_access_set_lens_driver_position(static_cast<uint16_t>(target), motor);
        if (rc >= 0)
            rc = wait_iris_stopped(motor, start);
        if (rc < 0)
            return rc;
        // A lens that reports stopped at once gives no time to divide by:
        // that speed keeps its last measurement.
        const uint32_t ticks = sys_access_diff_time(start);
        if (ticks != 0)
            ctx->iris_speed[k] = 200000.0f / static_cast<float>(ticks);
    }

    lens.iris.speed = speed;
    lens_set_stored_position(LENS_STORED_IRIS, stored);
    if (ctx->iris_weight == 0)
        lens.fine_iris = fine;
    rc = sys_access_set_lens_driver_settings(&lens);
    if (rc >= 0)
        rc = sys_access_set_lens_driver_position(stored, motor);
    if (rc < 0)
        return rc;
    ctx->mode = mode;
    return 0;
}
