// The settings files as Linux stores them, read back at start-up: the five
// settings records, "runtime" and the inventory record, each present or
// missing, of any length and content, served by linkpeer over the host link
// to the real runtime counter and load_settings. Beyond the sanitizers:
// after a load the device name is NUL-terminated, every settings record is
// framed and of version 44 (the stored one when valid, else the defaults),
// the maximum exposure lies in 5000..20000 and the frames per buffer are
// Linux's total divided by the record-buffer count.
//
// Input: chunks of {u8 file, u16 length, bytes}; file 0..4 the settings
// records, 5 "runtime", 6 the inventory record. A file without a chunk is
// missing.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "board/xil_hal.h"
#include "host/board_models.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "link/rproc.h"
#include "linkpeer.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"
#include "wire/wire.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string g_dir;
linkpeer::Peer* g_peer;

std::string path_of(size_t file)
{
    const wire::settings_file& f = wire::kSettingsFiles[file];
    return g_dir + "/store/" + (f.persistent ? "persistent/" : "product/") + "config_" + f.name;
}

template <typename R>
bool framed(const R& r)
{
    return r.magic_begin == wire::SETTINGS_MAGIC_BEGIN && r.magic_end == wire::SETTINGS_MAGIC_END &&
           r.version == wire::SETTINGS_VERSION;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = std::getenv("TMPDIR");
    g_dir = std::string(base && *base ? base : "/tmp") + "/fuzz-settings-XXXXXX";
    check(::mkdtemp(&g_dir[0]) != nullptr);
    ::mkdir((g_dir + "/store").c_str(), 0755);
    ::mkdir((g_dir + "/store/product").c_str(), 0755);
    ::mkdir((g_dir + "/store/persistent").c_str(), 0755);
    board_models_reset();
    board_layer_reset();
    host_clock_follow_host(true);
    check(xil_intc_init() == 0 && init_cpu_device() == 0 && init_uart_devices() == 0);
    check(host_link_listen((g_dir + "/link").c_str()) == 0);
    linkpeer::Options o;
    o.link_path = g_dir + "/link";
    o.store_dir = g_dir + "/store";
    g_peer = new linkpeer::Peer(o);
    check(g_peer->connect() == 0 && init_rproc_device() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t f = wire::FILE_CORE; f <= wire::FILE_RUNTIME; ++f)
        ::unlink(path_of(f).c_str());
    std::vector<uint8_t> inventory(wire::CameraEEPROMLayout::kSize, 0);
    size_t at = 0;
    while (at + 3 <= size) {
        const size_t file = data[at] % 7;
        size_t len = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (len > size - at)
            len = size - at;
        if (file == 6) {
            memcpy(inventory.data(), data + at, len < inventory.size() ? len : inventory.size());
        } else {
            std::ofstream out(path_of(file), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(len));
        }
        at += len;
    }
    g_peer->run_script_line("payload RPCMSG_INVENTORY_READ " + linkpeer::to_hex(inventory));

    g_system_state = system_state{};
    set_revision_hw(1);
    rtcnt_reset_state();
    check(rtcnt_init(0) == 0);
    check(g_system_state.max_temp_life >= -128 && g_system_state.max_temp_life <= 127);

    const int rc = load_settings();
    check(memchr(g_core_settings.device_name, 0, sizeof g_core_settings.device_name) != nullptr);
    check(g_core_settings.device_name[0] != '\0');
    if (rc == 0) {
        check(framed(g_core_settings) && framed(g_critical_settings) && framed(g_system_settings) &&
              framed(g_chain_settings[0]) && framed(g_chain_settings[1]));
        check(g_system_settings.ae_max_time >= 5000 && g_system_settings.ae_max_time <= 20000);
        const uint32_t n = g_critical_settings.record_buffers;
        check(g_critical_settings.frames_per_buffer == (n ? g_system_state.record_frames_total / n : 0));
    }
    return 0;
}
