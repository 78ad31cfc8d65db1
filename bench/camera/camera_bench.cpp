// Ratios against baselines measured in the same run, on the camera started
// as the board starts it (host models, linkpeer as Linux):
// - `post_sat` with linked chains through run_command (tokens, look-up,
//   status-LED hooks, both runs, the stores) against the two saturation
//   calls of the ISP driver made directly;
// - `log_mode 2` from log mode 0 through run_command (chains not linked)
//   against the two chains' PQ table fills made directly (the switch back
//   to 0 between rounds is not timed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/camera_power_on.h"
#include "host/clock_models.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "host/isp_block_models.h"
#include "host/memory_console.h"
#include "isp/isp.h"
#include "link/rproc.h"
#include "linkpeer.h"
#include "lut/lut.h"
#include "main/main.h"
#include "settings/settings.h"
#include "timing.h"

namespace {

using bench::now_us;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, double us, const char* base, double base_us)
{
    std::printf("%-40s %9.2f us   %-36s %9.2f us   ratio %6.2f\n", what, us, base, base_us,
                base_us > 0 ? us / base_us : 0.0);
}

memory_console console0;
memory_console console1;

int rs485_ioctl(device* d, uint32_t code, void* arg, uint32_t length);
dev_ioctl_fn memory_ioctl;

int rs485_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
{
    if (code == CONSOLE_IOCTL_SET_ADDRESS || code == CONSOLE_IOCTL_SET_BC_ADDRESS ||
        code == CONSOLE_IOCTL_SET_TERMINATION)
        return 0;
    return memory_ioctl(d, code, arg, length);
}

// One line through the dispatcher on console 0; true when it answered OK.
bool line(const char* text)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s", text);
    return run_command(buf, console_itf_get_file(0)) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int rounds = smoke ? 5 : 2000;
    const int log_rounds = smoke ? 3 : 200;

    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/camera-bench-XXXXXX";
    if (!::mkdtemp(&dir[0])) {
        std::perror("mkdtemp");
        return 1;
    }

    // The start-up of the board on its models, as the command tests make it.
    camera_power_on_models();
    host_clock_hold_while([] { return g_rproc.waiting != 0; });
    memory_ioctl = console1.dev.ioctl;
    console1.dev.ioctl = rs485_ioctl;
    console_itf_register_device(0, &console0.dev);
    console_itf_register_device(1, &console1.dev);
    const std::string sock = dir + "/link";
    if (host_link_listen(sock.c_str()) != 0) {
        std::fprintf(stderr, "camera_bench: no link socket\n");
        return 1;
    }
    int status = 0;
    {
        linkpeer::Options o;
        o.link_path = sock;
        o.store_dir = dir + "/store";
        linkpeer::Peer peer(o);
        if (peer.connect() != 0) {
            std::fprintf(stderr, "camera_bench: linkpeer did not connect\n");
            return 1;
        }
        firmware_startup();
        if (!sys_access_available(SYS_DEV_RPROC) || g_system_state.init_done != 1) {
            std::fprintf(stderr, "camera_bench: the camera did not start\n%s", console1.take().c_str());
            return 1;
        }
        console0.take();

        std::vector<double> cmd, direct;
        g_system_settings.chains_linked = 1;
        g_chain_index = 0;
        bool ok = true;
        for (int r = 0; r < rounds && ok; ++r) {
            double t = now_us();
            ok = line(r & 1 ? "post_sat 100" : "post_sat 140");
            cmd.push_back(now_us() - t);
            const int32_t v = r & 1 ? 100 : 140;
            t = now_us();
            ok = ok && isp_cproc_set_saturation(g_chain[0].isp, v) == 0 &&
                 isp_cproc_set_saturation(g_chain[1].isp, v) == 0;
            direct.push_back(now_us() - t);
            console0.take();
        }
        if (!ok || g_chain_settings[0].saturation != g_chain_settings[1].saturation) {
            std::fprintf(stderr, "camera_bench: post_sat failed\n%s", console0.take().c_str());
            status = 1;
        } else {
            report("post_sat, linked chains, run_command", median(cmd), "two saturation calls directly",
                   median(direct));
        }

        // The log mode acts on both chains by itself; with linked chains the
        // dispatcher's second run would fill both tables once more.
        g_system_settings.chains_linked = 0;
        cmd.clear();
        direct.clear();
        ok = true;
        const int32_t pq = static_cast<int32_t>(g_system_settings.pq_max_brightness);
        for (int r = 0; r < log_rounds && ok; ++r) {
            ok = line("log_mode 0");
            double t = now_us();
            ok = ok && line("log_mode 2");
            cmd.push_back(now_us() - t);
            t = now_us();
            ok = ok && lut_fixed(g_chain[0].lut, 2, 1, pq) == 0 && lut_fixed(g_chain[1].lut, 2, 1, pq) == 0;
            direct.push_back(now_us() - t);
            console0.take();
        }
        if (!ok || g_system_settings.log_mode != 2) {
            std::fprintf(stderr, "camera_bench: log_mode failed\n%s", console0.take().c_str());
            status = 1;
        } else {
            report("log_mode 2 from 0, run_command", median(cmd), "two chains' PQ fills directly",
                   median(direct));
        }
        peer.hang_up();
    }
    host_link_shutdown();
    std::system(("rm -rf '" + dir + "'").c_str());
    return status;
}
