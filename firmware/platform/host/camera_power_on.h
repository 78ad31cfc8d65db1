// The camera at power-on on the host models, shared by the tests, fuzz
// targets and bench that start the firmware or its link: what comes before
// firmware_startup(). Header only, so that it costs its users nothing but
// the firmware and host libraries they already link.
#pragma once

#include <cstdint>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/clock_models.h"
#include "host/efuse_model.h"
#include "host/host_link.h"
#include "isp/isp.h"
#include "link/rproc.h"
#include "main/main.h"
#include "product/product.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"

// The board and the link back to reset: no console registered, the models
// and the board layer reset, the link's state cleared, no heartbeat.
inline void board_power_on_reset()
{
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
    board_models_reset();
    board_layer_reset();
    rproc_reset();
    heartbeat_func = nullptr;
}

// Every model and the firmware's state back to reset and no console
// registered, then the chips the board carries attached: the sensor, the
// clock chips, the codec, the LED expander and the output timing, the
// system PLL locked. The board finds no UARTs, so the consoles stay on
// whatever devices the caller registers next.
inline void camera_power_on_models()
{
    board_power_on_reset();
    g_system_state = system_state{};
    g_dbg_level = 0;
    g_print_mode = 0;
    g_chain_index = 0;
    set_command_hooks(nullptr, nullptr);
    chain_reset_state();
    product_reset_state();
    imx_reset_state();
    isp_reset_state();
    aexp_reset_state();
    awb_reset_rings();
    rtcnt_reset_state();
    isi_access_forget_device();
    efuse_model_reset();
    g_lens_driver_state = lens_driver_state{};
    for (uint32_t port = 0; port < UART_PORTS; port++)
        uart_model_set_present(port, false);
    led_expander_model_attach();
    sysctrl_model_set_pll(pll_model_mode::locked);
    sensor_model_attach();
    genlock_pll_model_attach();
    video_pll_model_attach();
    codec_model_attach();
    output_timing_model_attach();
}

// The link down at power-off: Linux's device out of its system slot, the
// link's socket closed, no console registered.
inline void link_power_off()
{
    if (sys_access_available(SYS_DEV_RPROC))
        sys_access_unregister_device(SYS_DEV_RPROC);
    host_link_shutdown();
    for (unsigned i = 0; i < CONSOLE_COUNT; i++)
        console_itf_unregister_device(i);
}
