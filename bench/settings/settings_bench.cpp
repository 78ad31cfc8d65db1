// save_settings followed by load_settings of valid records, through the
// host link into linkpeer's store, against the raw transfers of the same
// five images in the same run: five writes (request 716) and five reads
// (request 715). The difference is the records' encoding and decoding,
// validation, the inventory and buffer-configuration requests and applying
// the records: a full reconfiguration of the chains, with its waits for the
// pipeline reset, the clock generator and the sensor's power-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "board/board.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "board/xil_hal.h"
#include "host/board_models.h"
#include "host/clock_models.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "link/rproc.h"
#include "link/rproc_facade.h"
#include "linkpeer.h"
#include "board/board_standins.h"
#include "chain/chain.h"
#include "sensor/imx421.h"
#include "settings/settings.h"
#include "wire/wire.h"

namespace {

double now_us()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::micro>>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int rounds = smoke ? 2 : 100;

    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/settings-bench-XXXXXX";
    if (!::mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string sock = dir + "/link";

    board_models_reset();
    board_layer_reset();
    host_clock_follow_host(true);
    if (xil_intc_init() != 0 || init_cpu_device() != 0 || init_uart_devices() != 0 ||
        host_link_listen(sock.c_str()) != 0) {
        std::fprintf(stderr, "settings_bench: set-up failed\n");
        return 1;
    }
    linkpeer::Options o;
    o.link_path = sock;
    o.store_dir = dir + "/store";
    linkpeer::Peer peer(o);
    if (peer.connect() != 0 || init_rproc_device() != 0) {
        std::fprintf(stderr, "settings_bench: the link did not come up\n");
        return 1;
    }
    // What the start-up brings up before it loads the settings.
    video_pll_model_attach();
    codec_model_attach();
    if (init_fpga_device() != 0 || xil_spi_init(1, 13500000) != 0 || xil_i2c_ps_init(0, 400000) != 0 ||
        init_vid_clk_device() != 0 || imx_setup_device() != 0 ||
        chain_init() != 0) {
        std::fprintf(stderr, "settings_bench: the camera side did not come up\n");
        return 1;
    }
    // A first start stores the defaults; every later load finds them valid.
    int rc = load_settings();
    if (rc != 0) {
        std::fprintf(stderr, "settings_bench: first load failed (%d)\n", rc);
        return 1;
    }

    // The same five images, moved as plain files.
    std::vector<std::vector<uint8_t>> images;
    for (size_t f = wire::FILE_CORE; f <= wire::FILE_LENS; ++f)
        images.emplace_back(wire::kSettingsFiles[f].size);
    for (size_t f = 0; f < images.size(); ++f)
        sys_access_rproc_read_file(wire::kSettingsFiles[f].name, images[f].data(),
                                   static_cast<uint32_t>(images[f].size()), 0);

    // Blocks of each, interleaved, so that a change in the machine's load
    // falls on both alike.
    constexpr int blocks = 5;
    double records_us = 0, raw_us = 0;
    for (int b = 0; b < blocks; ++b) {
        double t = now_us();
        for (int i = 0; i < rounds; ++i) {
            if ((rc = save_settings()) != 0 || (rc = load_settings()) != 0) {
                std::fprintf(stderr, "settings_bench: save and load failed (%d)\n", rc);
                return 1;
            }
        }
        records_us += now_us() - t;
        t = now_us();
        for (int i = 0; i < rounds; ++i) {
            for (size_t f = 0; f < images.size(); ++f)
                rc |= sys_access_rproc_write_file(wire::kSettingsFiles[f].name, images[f].data(),
                                                  static_cast<uint32_t>(images[f].size()), 0);
            for (size_t f = 0; f < images.size(); ++f)
                rc |= sys_access_rproc_read_file(wire::kSettingsFiles[f].name, images[f].data(),
                                                 static_cast<uint32_t>(images[f].size()), 0);
            if (rc != 0) {
                std::fprintf(stderr, "settings_bench: raw transfer failed (%d)\n", rc);
                return 1;
            }
        }
        raw_us += now_us() - t;
    }
    records_us /= blocks * rounds;
    raw_us /= blocks * rounds;

    std::printf("settings over the host link into linkpeer's store, %d rounds\n", blocks * rounds);
    std::printf("save_settings + load_settings %9.1f us   raw 716/715 of the five images %9.1f us   ratio %5.2f\n",
                records_us, raw_us, raw_us > 0 ? records_us / raw_us : 0.0);

    peer.hang_up();
    sys_access_unregister_device(SYS_DEV_RPROC);
    host_link_shutdown();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
