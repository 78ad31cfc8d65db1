/*
 * Keeps the running-time counter and temperature statistics across restarts, and beside them a
 * stored frame count, as small records in persistent files on the remote processor. rtcnt_init
 * loads or clears the first record, puts it into the system state and saves it; rtcnt_run, called
 * repeatedly afterwards, writes it back at most once per interval unless forced. A record is
 * accepted only after a complete read with the right magic, otherwise defaults apply.
 */
#include "settings/rtcnt.h"

#include <cstring>

#include "base/errors.h"
#include "board/sys_access.h"
#include "link/rproc_facade.h"
#include "platform.h"
#include "settings/settings.h"

namespace {

// Taken with an indivisible exchange: a call that overlaps another (from a
// long wait inside a command) gives up instead of writing twice.
volatile uint32_t g_rtcnt_lock;
bool g_rtcnt_init;
uint32_t g_last_run;
uint8_t runtime_buf[wire::runtime_record::kSize];
uint8_t rbuf_buf[wire::rbuf_count_record::kSize];

const wire::settings_file& runtime_file()
{
    return wire::kSettingsFiles[wire::FILE_RUNTIME];
}

const wire::settings_file& rbuf_file()
{
    return wire::kSettingsFiles[wire::FILE_RBUF_COUNT];
}

// The record holds temperatures in one signed byte; saturating keeps 300 at 127, where a plain
// cast would wrap it to 44.
int8_t clamp_i8(int16_t v)
{
    return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
}

} // namespace

int rtcnt_run(int force)
{
    if (plat_atomic_xchg(&g_rtcnt_lock, 1) != 0)
        return -FW_EBUSY;
    const uint32_t now = sys_access_runtime();
    // Unsigned subtraction stays right when the counter wraps. With the last save at 100, a call
    // at 159 does nothing and one at 160 saves.
    if (!force && (!g_rtcnt_init || now - g_last_run < RTCNT_SAVE_INTERVAL_S)) {
        // Each path out after the lock is taken has to release it, or later saves would return
        // -FW_EBUSY for good.
        plat_atomic_xchg(&g_rtcnt_lock, 0);
        return 0;
    }
    wire::runtime_record r;
    r.magic = wire::RUNTIME_MAGIC;
    r.runtime = now;
    r.max_temp_reset = clamp_i8(g_system_state.max_temp_reset);
    r.max_temp_life = clamp_i8(g_system_state.max_temp_life);
    r.overtemp_count = g_system_state.overtemp_count;
    r.encode(wire::mut_bytes(runtime_buf));
    const int rc = sys_access_rproc_write_file(runtime_file().name, runtime_buf, runtime_file().size,
                                               RPROC_FILE_PERSISTENT);
    // The time moves on only after a successful write, so a failed save is tried again at the next
    // call.
    if (rc >= 0)
        g_last_run = now;
    plat_atomic_xchg(&g_rtcnt_lock, 0);
    return rc;
}

int rtcnt_init(int reset)
{
    // Holds off unforced saves while the state is being replaced, so a half-loaded record is not
    // written.
    g_rtcnt_init = false;
    memset(runtime_buf, 0, sizeof runtime_buf);
    wire::runtime_record r;
    if (reset) {
        sys_access_set_runtime(0);
    } else {
        const int rc = sys_access_rproc_read_file(runtime_file().name, runtime_buf, runtime_file().size,
                                                  RPROC_FILE_PERSISTENT);
        // A short read leaves the bytes it got: anything but a whole record
        // counts as no record.
        if (rc != 0)
            memset(runtime_buf, 0, sizeof runtime_buf);
        r.decode(wire::const_bytes(runtime_buf));
        if (r.magic != wire::RUNTIME_MAGIC)
            r = wire::runtime_record{};
        sys_access_set_runtime(r.runtime);
    }
    g_system_state.max_temp_reset = r.max_temp_reset;
    g_system_state.max_temp_life = r.max_temp_life;
    g_system_state.overtemp_count = r.overtemp_count;
    g_rtcnt_init = true;
    // Taken after the counter was set, so the interval counts from the loaded value and not from
    // the old one.
    g_last_run = sys_access_runtime();
    return rtcnt_run(1);
}

// Shares the magic of the runtime record; the file name tells the two apart.
int rbuf_reset(uint32_t frames)
{
    wire::rbuf_count_record r;
    r.magic = wire::RUNTIME_MAGIC;
    r.frames = frames;
    r.encode(wire::mut_bytes(rbuf_buf));
    return sys_access_rproc_write_file(rbuf_file().name, rbuf_buf, rbuf_file().size, RPROC_FILE_PERSISTENT);
}

// A failed or partial read and a wrong magic both end in RBUF_DEFAULT_FRAMES, so the caller gets
// no error to handle.
uint32_t rbuf_load()
{
    memset(rbuf_buf, 0, sizeof rbuf_buf);
    if (sys_access_rproc_read_file(rbuf_file().name, rbuf_buf, rbuf_file().size, RPROC_FILE_PERSISTENT) != 0)
        return RBUF_DEFAULT_FRAMES;
    wire::rbuf_count_record r;
    r.decode(wire::const_bytes(rbuf_buf));
    return r.magic == wire::RUNTIME_MAGIC ? r.frames : RBUF_DEFAULT_FRAMES;
}

void rtcnt_reset_state()
{
    g_rtcnt_lock = 0;
    g_rtcnt_init = false;
    g_last_run = 0;
}
