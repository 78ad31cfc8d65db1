#pragma once
// The whole camera on the host models, started as the board starts it: the
// FPGA register model with its ordered access log, the sensor's SPI model,
// the clock-chip and codec models, the ISP frame clock with a grey scene,
// and linkpeer playing Linux with a settings store of its own (empty at the
// first start, so the camera comes up on factory settings and saves them).
// Lines run through the dispatcher on console 0, a memory console; traces go
// to console 1. Time is virtual and moves only through delays the firmware
// makes and through advance_ms/step_frames; a request waiting for Linux's
// answer costs no virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "board/sys_access.h"
#include "board/uart.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "console_text.h"
#include "host/board_models.h"
#include "host/camera_power_on.h"
#include "host/clock_models.h"
#include "host/efuse_model.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "host/isp_block_models.h"
#include "host/isp_model.h"
#include "host/memory_console.h"
#include "host/scene_model.h"
#include "isp/isp.h"
#include "isp_fixture.h"
#include "link/rproc.h"
#include "linkpeer.h"
#include "main/main.h"
#include "product/product.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/rtcnt.h"
#include "settings/settings.h"
#include "wire/wire.h"

namespace camera_test {

using isp_test::accesses;
using isp_test::describe;
using isp_test::logged;
using isp_test::R;
using isp_test::reg_access;
using isp_test::same_accesses;
using isp_test::W;

constexpr uint64_t TICKS_PER_MS = 100000;

// The five settings records as they are stored (chain: both halves).
struct settings_bytes {
    std::vector<uint8_t> core, critical, system, chain, lens;

    bool operator==(const settings_bytes& o) const
    {
        return core == o.core && critical == o.critical && system == o.system && chain == o.chain &&
               lens == o.lens;
    }
    bool operator!=(const settings_bytes& o) const { return !(*this == o); }
};

// gtest shows the difference (settings_difference) rather than the bytes.
inline void PrintTo(const settings_bytes& s, std::ostream* os)
{
    *os << "settings records of " << s.core.size() + s.critical.size() + s.system.size() + s.chain.size() +
                                         s.lens.size()
        << " bytes";
}

// Which records differ and at which byte offsets (the first few).
inline std::string settings_difference(const settings_bytes& a, const settings_bytes& b)
{
    std::string out;
    auto one = [&out](const char* name, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
        if (x == y)
            return;
        out += std::string(name) + " differs at";
        int shown = 0;
        for (size_t i = 0; i < x.size() && i < y.size() && shown < 8; ++i)
            if (x[i] != y[i]) {
                char t[48];
                snprintf(t, sizeof t, " %zu (%02x->%02x)", i, x[i], y[i]);
                out += t;
                ++shown;
            }
        out += "\n";
    };
    one("core", a.core, b.core);
    one("critical", a.critical, b.critical);
    one("system", a.system, b.system);
    one("chain", a.chain, b.chain);
    one("lens", a.lens, b.lens);
    return out.empty() ? "(none)" : out;
}

inline settings_bytes settings_now()
{
    settings_bytes s;
    s.core.resize(core_settings::kSize);
    g_core_settings.encode(wire::mut_bytes(s.core.data(), s.core.size()));
    s.critical.resize(critical_settings::kSize);
    g_critical_settings.encode(wire::mut_bytes(s.critical.data(), s.critical.size()));
    s.system.resize(system_settings::kSize);
    g_system_settings.encode(wire::mut_bytes(s.system.data(), s.system.size()));
    s.chain.resize(2 * chain_settings::kSize);
    g_chain_settings[0].encode(wire::mut_bytes(s.chain.data(), chain_settings::kSize));
    g_chain_settings[1].encode(wire::mut_bytes(s.chain.data() + chain_settings::kSize, chain_settings::kSize));
    s.lens.resize(lens_settings::kSize);
    g_lens_driver_settings.encode(wire::mut_bytes(s.lens.data(), s.lens.size()));
    return s;
}

// One line of a transcript: the reply, the FPGA writes in order, and how the
// two chain-settings halves change (null: not at all).
struct transcript_step {
    const char* line;
    const char* reply;
    accesses writes;
    void (*effect)(chain_settings* half);
};

class CameraTest : public ::testing::Test {
protected:
    memory_console con[2];
    std::string dir_;
    // Linux's end; its record callback is the fixture's (it notes the pings).
    std::unique_ptr<linkpeer::Peer> peer_;
    size_t first_record_ = 0;
    // Virtual times (ticks) of the watchdog pings Linux received.
    std::mutex ping_mu_;
    std::vector<uint64_t> pings_;

    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/fwcamera-XXXXXX";
        ASSERT_NE(::mkdtemp(&t[0]), nullptr);
        dir_ = t;
        start();
    }

    void TearDown() override
    {
        stop();
        board_models_reset();
        board_layer_reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // ---- start and stop ----

    // Power on: every model and the firmware's state back to reset, then
    // the start-up the board runs, with the settings Linux's store holds.
    void start()
    {
        // The consoles stay on memory devices: the board finds no UARTs.
        camera_power_on_models();
        isp_frame_clock_set_period(20 * TICKS_PER_MS);
        scene_model_attach(scene_, 1, 20000, nullptr);
        host_clock_hold_while([] { return g_rproc.waiting != 0; });

        // Console 1 takes the RS485 address and termination as the UART does.
        if (con[1].dev.ioctl != rs485_ioctl) {
            rs485_memory_ioctl() = con[1].dev.ioctl;
            con[1].dev.ioctl = rs485_ioctl;
        }
        ASSERT_EQ(console_itf_register_device(0, &con[0].dev), 0);
        ASSERT_EQ(console_itf_register_device(1, &con[1].dev), 0);
        ASSERT_EQ(host_link_listen((dir_ + "/link").c_str()), 0);
        linkpeer::Options o;
        o.link_path = dir_ + "/link";
        o.store_dir = dir_ + "/store";
        o.connect_timeout_ms = 10000;
        peer_.reset(new linkpeer::Peer(o));
        {
            std::lock_guard<std::mutex> lock(ping_mu_);
            pings_.clear();
        }
        peer_->on_record([this](const linkpeer::Record& r) {
            if (r.from_firmware && r.request && r.id == wire::RPMSG_PING) {
                std::lock_guard<std::mutex> lock(ping_mu_);
                pings_.push_back(host_clock_ticks());
            }
        });
        ASSERT_EQ(peer_->connect(), 0);
        // The channel's opening is there before the board starts, so that
        // the start waits for nothing and ends at the same virtual time in
        // every run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host_link_queued() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(host_link_queued(), 0u);
        firmware_startup();
        ASSERT_TRUE(sys_access_available(SYS_DEV_RPROC)) << traces();
        // What the last frames of the start raised is served now, not in
        // the first line of a test.
        plat_interrupt_point();
        start_traces_ = con[1].take();
        con[0].take();
        mark();
        clear_log();
    }

    static dev_ioctl_fn& rs485_memory_ioctl()
    {
        static dev_ioctl_fn fn;
        return fn;
    }
    static int rs485_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
    {
        if (code == CONSOLE_IOCTL_SET_ADDRESS || code == CONSOLE_IOCTL_SET_BC_ADDRESS ||
            code == CONSOLE_IOCTL_SET_TERMINATION)
            return 0;
        return rs485_memory_ioctl()(d, code, arg, length);
    }

    // Power off: Linux hangs up, the link goes away.
    void stop()
    {
        fpga_model_log(false);
        if (peer_)
            peer_->hang_up();
        peer_.reset();
        link_power_off();
        scene_model_detach();
        isi_access_forget_device();
    }

    // The camera starts again from what Linux's store holds.
    void restart()
    {
        stop();
        start();
    }

    // ---- lines ----

    // One line through the dispatcher on console 0; the reply exactly as it
    // left the wire.
    std::string run(const std::string& line, int* result = nullptr) { return run_line(con[0], line, result); }

    // What the firmware traced (console 1) since the last call; the start's
    // traces are in start_traces_.
    std::string traces() { return con[1].take(); }
    std::string start_traces_;

    // ---- registers ----

    static void clear_log()
    {
        fpga_model_clear_log();
        fpga_model_log(true);
    }
    static uint32_t reg(uint32_t address) { return fpga_model_peek(address); }
    // Writes only, in order.
    static accesses written()
    {
        accesses out;
        for (const reg_access& a : logged())
            if (a.op == 'w')
                out.push_back(a);
        return out;
    }

    // ---- Linux ----

    void mark() { first_record_ = peer_->records().size(); }
    // Firmware requests since the mark; watchdog pings left out unless asked.
    std::vector<linkpeer::Record> sent(bool with_pings = false)
    {
        std::vector<linkpeer::Record> out;
        const auto all = peer_->records();
        for (size_t i = first_record_; i < all.size(); ++i)
            if (all[i].from_firmware && all[i].request && (with_pings || all[i].id != wire::RPMSG_PING))
                out.push_back(all[i]);
        return out;
    }
    std::vector<std::string> sent_names(bool with_pings = false)
    {
        std::vector<std::string> out;
        for (const auto& r : sent(with_pings))
            out.push_back(r.name);
        return out;
    }
    static std::vector<uint8_t> payload_of(const linkpeer::Record& r)
    {
        return std::vector<uint8_t>(r.bytes.begin() + wire::kHeaderSize, r.bytes.end());
    }
    // A file of Linux's settings store ("critical_settings", ...); empty
    // when there is none.
    std::vector<uint8_t> stored_file(const std::string& name, bool persistent = false)
    {
        std::ifstream in(dir_ + "/store/" + (persistent ? "persistent" : "product") + "/config_" + name,
                         std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Every file of Linux's store by its name, with its bytes.
    std::map<std::string, std::vector<uint8_t>> stored_files()
    {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const wire::settings_file& f : wire::kSettingsFiles) {
            const std::vector<uint8_t> b = stored_file(f.name, f.persistent);
            if (!b.empty())
                out[f.name] = b;
        }
        return out;
    }

    // Runs a line that must change nothing: the settings records, the
    // registers (no write in the access log), Linux's files and the link
    // (no request but watchdog pings). The reply goes to *reply.
    ::testing::AssertionResult no_effect(const std::string& line, std::string* reply = nullptr)
    {
        const settings_bytes before = settings();
        const auto files = stored_files();
        clear_log();
        mark();
        const std::string r = run(line);
        if (reply)
            *reply = r;
        std::string why;
        if (settings() != before)
            why += "settings changed: " + settings_difference(before, settings());
        if (!written().empty())
            why += "registers written:\n" + describe(written());
        if (stored_files() != files)
            why += "Linux's files changed\n";
        if (!sent().empty())
            why += "sent to Linux: " + ::testing::PrintToString(sent_names()) + "\n";
        if (why.empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "'" << line << "' (reply " << ::testing::PrintToString(r)
                                             << ") had an effect:\n"
                                             << why;
    }

    // ---- chains and levels ----

    static void link_chains(bool on) { g_system_settings.chains_linked = on ? 1 : 0; }
    static void select_chain(uint32_t n) { g_chain_index = n; }
    // The level the dispatcher's gate reads (the stored level, which `debug`
    // prints, stays).
    static void set_debug_level(uint32_t level) { g_dbg_level = static_cast<int32_t>(level); }

    // ---- time ----

    static uint64_t now_ms() { return host_clock_ticks() / TICKS_PER_MS; }
    // Virtual time passes in 1 ms steps with a main-loop pass after each
    // (heartbeat, watchdog, the chains' state, the link); frames arrive
    // from the frame clock as they fall due.
    static void advance_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; ++i) {
            host_clock_advance(TICKS_PER_MS);
            main_loop_pass();
        }
    }
    // Until n more frames came (at most a second of virtual time each).
    static bool step_frames(uint32_t n)
    {
        const uint64_t target = isp_frame_clock_frames() + n;
        for (uint64_t waited = 0; isp_frame_clock_frames() < target; ++waited) {
            if (waited > 1000ull * n)
                return false;
            advance_ms(1);
        }
        return true;
    }
    static uint64_t frames() { return isp_frame_clock_frames(); }
    // When Linux got each watchdog ping since the start, in virtual ms.
    std::vector<uint64_t> ping_times()
    {
        std::lock_guard<std::mutex> lock(ping_mu_);
        std::vector<uint64_t> out;
        for (uint64_t t : pings_)
            out.push_back(t / TICKS_PER_MS);
        return out;
    }

    // ---- settings ----

    static settings_bytes settings() { return settings_now(); }

    // Each line of a transcript in turn: its reply, its FPGA writes as
    // `expect_writes(got, want)` checks them, and the settings as they were
    // but for the chain halves the line's effect changes.
    template <typename WritesCheck>
    void run_transcript(const std::vector<transcript_step>& steps, WritesCheck expect_writes)
    {
        for (const transcript_step& s : steps) {
            SCOPED_TRACE(s.line);
            const settings_bytes before = settings();
            chain_settings expect[2] = {g_chain_settings[0], g_chain_settings[1]};
            if (s.effect != nullptr)
                s.effect(expect);
            clear_log();
            EXPECT_EQ(run(s.line), s.reply);
            expect_writes(written(), s.writes);
            settings_bytes want = before;
            expect[0].encode(wire::mut_bytes(want.chain.data(), chain_settings::kSize));
            expect[1].encode(wire::mut_bytes(want.chain.data() + chain_settings::kSize, chain_settings::kSize));
            const settings_bytes now = settings();
            EXPECT_TRUE(now == want) << settings_difference(want, now);
        }
    }

    // ---- additions ----

    // Stops or restarts the ISP frame clock (for exact access sequences of
    // lines that spend virtual time).
    static void frame_clock(bool on) { isp_frame_clock_set_period(on ? 20 * TICKS_PER_MS : 0); }

    // Starts again with an empty store: factory settings.
    void factory_restart()
    {
        stop();
        std::system(("rm -rf '" + dir_ + "/store'").c_str());
        start();
    }

    // The query lines of a row's query form ("name value..."), as a settings
    // dump prints them, without the final "OK".
    std::vector<std::string> query_lines(const std::string& name)
    {
        return reply_lines(run(name));
    }
    // The lines of a reply between its leading line end and "OK".
    static std::vector<std::string> reply_lines(const std::string& reply)
    {
        std::vector<std::string> out;
        std::string text = lf(reply);
        size_t at = text.empty() || text[0] != '\n' ? 0 : 1;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        if (!out.empty() && out.back() == "OK")
            out.pop_back();
        return out;
    }

    // The scene chain 0 sees from the next start on (grey by default).
    scene_spec scene_ = default_scene();
    static scene_spec default_scene()
    {
        scene_spec s{};
        scene_by_name("grey", &s);
        return s;
    }
};

} // namespace camera_test
