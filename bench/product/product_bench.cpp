// Ratios against baselines measured in the same run:
// - an idle main-loop pass with the product heartbeat against a pass without;
// - the sensor's communication-period interrupt applying a deferred gain and
//   exposure against the same SPI transfers and register write made directly;
// - a console command with auto save on against auto save off, through the
//   host link into linkpeer's store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "board/board.h"
#include "board/board_standins.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "board/xil_hal.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "link/rproc.h"
#include "linkpeer.h"
#include "main/main.h"
#include "platform.h"
#include "product/product.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"
#include "timing.h"

namespace {

using bench::compare;
using bench::now_us;

void report(const char* what, double us, const char* base, double base_us)
{
    std::printf("%-44s %9.3f us   %-34s %9.3f us   ratio %6.2f\n", what, us, base, base_us,
                base_us > 0 ? us / base_us : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int passes = smoke ? 200 : 200000;
    const int irqs = smoke ? 50 : 20000;
    const int commands = smoke ? 2 : 100;
    constexpr int blocks = 5;

    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/product-bench-XXXXXX";
    if (!::mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string sock = dir + "/link";

    board_models_reset();
    board_layer_reset();
    led_expander_model_attach();
    sensor_model_attach();
    host_clock_follow_host(true);
    if (host_link_listen(sock.c_str()) != 0) {
        std::fprintf(stderr, "product_bench: set-up failed\n");
        return 1;
    }
    linkpeer::Options o;
    o.link_path = sock;
    o.store_dir = dir + "/store";
    linkpeer::Peer peer(o);
    // Linux is there before the board comes up, as the recorder is.
    if (peer.connect() != 0 || board_init() != 0 || !sys_access_available(SYS_DEV_RPROC)) {
        std::fprintf(stderr, "product_bench: the link did not come up\n");
        return 1;
    }
    heartbeat_func_t hb = nullptr;
    product_init(&hb);

    // Idle passes: nothing typed; virtual time stands still, so the heartbeat
    // does its per-pass work and no ping.
    double with_us = 0, without_us = 0;
    compare(
        blocks, passes, [&] { heartbeat_func = hb; main_loop_pass(); },
        [&] { heartbeat_func = nullptr; main_loop_pass(); }, &with_us, &without_us);
    heartbeat_func = hb;
    report("idle main-loop pass with the heartbeat", with_us, "without it", without_us);

    // The deferred pair through the interrupt against its transfers made directly.
    isi_access_set_fps(0, 2);
    const uint8_t low[3] = {0xE0, 0x28, 0x3C};
    const uint8_t high[3] = {0xE0, 0xA8, 0x00};
    double irq_us = 0, direct_us = 0;
    compare(
        blocks, irqs,
        [&] {
            isi_access_set_gain_exposure(0, 2000, 10000);
            host_irq_raise(IRQ_LINE_SENSOR);
            plat_interrupt_point();
        },
        [&] {
            xil_spi_transfer_buffer(1, low, nullptr, 3);
            xil_spi_transfer_buffer(1, high, nullptr, 3);
            hw_access_write_reg(0, 0x80500020u, 600);
        },
        &irq_us, &direct_us);
    report("deferred pair applied in the interrupt", irq_us, "the same transfers made directly", direct_us);
    sensor_model_clear_transfers();

    // A console command, auto save on against off.
    console_file* con = console_itf_get_file(CONSOLE_RS232);
    char line[32];
    double save_us = 0, plain_us = 0;
    compare(
        blocks, commands,
        [&] {
            g_core_settings.auto_save = 1;
            std::strcpy(line, "help help");
            run_command(line, con);
        },
        [&] {
            g_core_settings.auto_save = 0;
            std::strcpy(line, "help help");
            run_command(line, con);
        },
        &save_us, &plain_us);
    report("console command with auto save", save_us, "auto save off", plain_us);
    return 0;
}
