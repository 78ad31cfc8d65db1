/*
 * Brings the camera up and then runs it from a heartbeat callback that product_init hands to its
 * caller. Each heartbeat pass advances the chain and the run counters, and once a second it also
 * pings the watchdog and checks the temperature. The temperature check stops the chain on
 * overheating and applies the settings again after cooling. Commands pass through two hooks that
 * change the LEDs before and after, and g_system_state carries the flags all these paths share.
 */
#include "product/product.h"

#include <cstdlib>

#include "ae/ae.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "sensor/imx421.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"

namespace {

uint32_t last_reset;

void led_normal()
{
    sys_access_status_led_off(7);
    sys_access_status_led_flash(4);
    sys_access_set_flash_delay(1);
}

} // namespace

int product_led_genlock_error()
{
    sys_access_status_led_off(7);
    sys_access_status_led_flash(1);
    return sys_access_set_flash_delay(3);
}

int product_led_overtemp()
{
    sys_access_status_led_off(7);
    sys_access_status_led_on(1);
    sys_access_status_led_flash(2);
    return sys_access_set_flash_delay(1);
}

// Overheating wins over a genlock error, which in turn wins over the normal pattern.
int set_status_led()
{
    // A command run while the camera is shut down for heat must not make
    // the LEDs claim it is running normally.
    if (g_system_state.overtemp)
        return product_led_overtemp();
    if (g_system_settings.genlock_mode == 1 && g_system_state.genlock_status > 1)
        return product_led_genlock_error();
    led_normal();
    return 0;
}

int command_execute()
{
    sys_access_status_led_off(7);
    sys_access_status_led_flash(3);
    return sys_access_set_flash_delay(1);
}

// The command's result plays no part: settings are saved and the LEDs restored after failures too.
int command_done(int)
{
    if (g_core_settings.auto_save)
        save_settings();
    return set_status_led();
}

// The gap between the two limits prevents rapid switching: 91 degrees shuts down, 80 on the way
// back changes nothing, 69 restarts.
int product_do_temperature_monitoring()
{
    if (!g_system_state.init_done)
        return 0;
    system_state& st = g_system_state;
    float t = 0.0f;
    // The substitute of 91 lies above the limit of 90, so one failed read is enough to shut the
    // chain down. It also enters the maxima below.
    if (sys_access_get_cpu_temperature(&t) < 0)
        t = PRODUCT_FAILED_READ_C;
    st.cpu_temperature = t;
    // Truncated toward zero; the saturating helper keeps a wild reading in range.
    const int16_t whole = static_cast<int16_t>(t >= 32767.0f ? 32767 : t <= -32768.0f ? -32768 : static_cast<int32_t>(t));
    // A new lifetime maximum is also the maximum since reset, so both are raised together. The
    // counters are forced out just when a maximum moves.
    if (whole > st.max_temp_life) {
        st.max_temp_life = whole;
        st.max_temp_reset = whole;
        rtcnt_run(1);
    } else if (whole > st.max_temp_reset) {
        st.max_temp_reset = whole;
        rtcnt_run(1);
    }

    // Testing the flag makes this run once per episode, so the count rises by one however long the
    // heat lasts.
    if (t > PRODUCT_OVERTEMP_C && !st.overtemp) {
        st.overtemp = 1;
        st.overtemp_count = static_cast<uint16_t>(st.overtemp_count + 1);
        rtcnt_run(1);
        product_led_overtemp();
        chain_terminate(0);
    } else if (st.overtemp && t < PRODUCT_RESTART_C) {
        // Cleared first: the reconfiguration refuses to run while it is set.
        st.overtemp = 0;
        execute_settings();
        set_status_led();
    }
    return 0;
}

int dorniket_heartbeat_cb()
{
    if (sys_access_diff_time(last_reset) >= sys_access_ticks_per_second()) {
        sys_access_reset_watchdog();
        if (g_system_state.init_done)
            product_do_temperature_monitoring();
        aexp_report_position_overruns();
        last_reset = sys_access_clock();
    }
    chain_handle_state();
    return rtcnt_run(0);
}

int product_init(heartbeat_func_t* out)
{
    sys_access_reset_watchdog();
    set_command_hooks(command_execute, command_done);
    rtcnt_init(0);
    imx_setup_device();
    // A failure here or in load_settings is logged and start-up carries on.
    int rc = chain_init();
    if (rc != 0)
        fprintf(trace_error, "ERROR: chain initialization failed (%d)\n", rc);
    rc = load_settings();
    if (rc != 0)
        fprintf(trace_error, "ERROR: load settings failed (%d)\n", rc);
    chain_resume_isp_interrupts();
    if (out != nullptr)
        *out = dorniket_heartbeat_cb;
    set_status_led();
    // Set last, because temperature monitoring returns at once until then and so cannot stop or
    // reconfigure the chain halfway through start-up.
    g_system_state.init_done = 1;
    return 0;
}

void product_exit()
{
    chain_terminate(1);
    sys_access_status_led_off(2);
    sys_access_status_led_on(5);
    exit(0);
}

void product_reset_state()
{
    last_reset = 0;
}
