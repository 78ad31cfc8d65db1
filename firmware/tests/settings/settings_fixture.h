/*
 * Gives each settings test a known start and a way to plant stored records and read back what the
 * firmware wrote. Stored holds one set of records, encoded turns a record into bytes, and put_file
 * and get_file move those bytes in and out of the store directory. SetUp scripts the spied calls,
 * puts the shared globals back and then brings up the link. It clears the call log last, so a test
 * sees just the calls it causes. A derived class with its own SetUp has to call this one first.
 */
#pragma once
// The settings with linkpeer as Linux's store (files "config_NAME" under
// the store directory's product/ and persistent/) and the collaborators
// spied on. No console hardware and no FPGA here: the console calls and the
// FPGA revision answer as scripted.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ae/ae.h"
#include "board/board_standins.h"
#include "console/command.h"
#include "chain/chain.h"
#include "link_fixture.h"
#include "settings/rtcnt.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "spy.h"

using Bytes = std::vector<uint8_t>;

// A valid set of stored records whose core values differ from every default.
struct Stored {
    core_settings core;
    critical_settings critical;
    system_settings system;
    chain_settings chain[2];
    lens_settings lens;

    Stored()
    {
        // The same begin mark, version and end mark frame each record; the fields are passed by
        // reference because each record type has its own.
        auto frame = [](uint32_t& b, uint32_t& v, uint32_t& e) {
            b = wire::SETTINGS_MAGIC_BEGIN;
            v = wire::SETTINGS_VERSION;
            e = wire::SETTINGS_MAGIC_END;
        };
        frame(core.magic_begin, core.version, core.magic_end);
        // These differ from what a reset leaves (115200 baud, address 1, broadcast address 0,
        // termination 1), so a test can tell a loaded record from a default one.
        core.rs232_baud = 57600;
        core.rs485_baud = 38400;
        core.rs485_address = 7;
        core.rs485_bc_address = 3;
        core.bc_master = 1;
        core.rs485_termination = 0;
        core.calibration_profile = 1;
        core.debug_level = 2;
        core.quote_char = '"';
        const char name[] = "CAM-A";
        // sizeof includes the closing NUL, so six bytes are copied for the five letters.
        memcpy(core.device_name, name, sizeof name);
        frame(critical.magic_begin, critical.version, critical.magic_end);
        critical.video_mode = 9;
        critical.fps_index = 5;
        critical.record_buffers = 3;
        frame(system.magic_begin, system.version, system.magic_end);
        system.ae_max_time = 12000;
        system.color_space = 0;
        for (chain_settings& h : chain)
            frame(h.magic_begin, h.version, h.magic_end);
        // Only chain 0 gets a value of its own; chain 1 keeps its defaults inside a valid frame.
        chain[0].color_profile = 3;
        frame(lens.magic_begin, lens.version, lens.magic_end);
        lens.iris = 11;
        lens.zoom = 22;
        lens.focus = 33;
        lens.filter = 44;
    }
};

// Works for a record type that has kSize and encode. Comparing two results compares the stored
// form, not the memory of the structs with its padding.
template <typename R>
Bytes encoded(const R& r)
{
    Bytes b(R::kSize);
    r.encode(wire::mut_bytes(b.data(), b.size()));
    return b;
}

// Both chains share one file, chain 1 starting kSize bytes in. Taking a reference to an array of
// two makes the compiler refuse an array of another length.
inline Bytes encoded_chain(const chain_settings (&h)[2])
{
    Bytes b(2 * chain_settings::kSize);
    h[0].encode(wire::mut_bytes(b.data(), chain_settings::kSize));
    h[1].encode(wire::mut_bytes(b.data() + chain_settings::kSize, chain_settings::kSize));
    return b;
}

class SettingsTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        // Answers left by an earlier test are dropped before the new ones are given; the other way
        // round would lose these too.
        spy::reset();
        for (const char* c : {"console_itf_set_speed", "console_itf_set_address",
                              "console_itf_set_broadcast_address", "console_itf_set_termination"})
            spy::answer(c, 0);
        spy::answer("sysctrl_revision", 0x2301);
        // The processing chains have tests of their own; here they succeed.
        for (const char* c : {"chain_set_vmode_fps", "chain_lut_settings", "chain_apply_isp_settings",
                              "chain_rproc_settings", "isp_lsc_calculate_lut",
                              "vout_set_vpid"})
            spy::answer(c, 0);
        // The sensor is registered before the settings load, as at start-up.
        isi_access_forget_device();
        // The device is forgotten first, so that each test registers it afresh in slot 0.
        isi_access_register_device(0, &isi_device);
        g_core_settings = core_settings{};
        g_critical_settings = critical_settings{};
        g_system_settings = system_settings{};
        g_chain_settings[0] = g_chain_settings[1] = chain_settings{};
        g_lens_driver_settings = lens_settings{};
        g_system_state = system_state{};
        memset(g_chain, 0, sizeof g_chain);
        memset(g_chain_state, 0, sizeof g_chain_state);
        memset(&g_aexp, 0, sizeof g_aexp);
        memset(&g_lens_driver_state, 0, sizeof g_lens_driver_state);
        g_chain_index = 0;
        // On revision 1 the reset does not look for the second lens driver; tests that need it set
        // 2 themselves.
        set_revision_hw(1);
        // Makes the counter uninitialised again, the state in which rtcnt_run(0) returns 0 and
        // writes nothing.
        rtcnt_reset_state();
        bring_up();
        spy::clear_log();
    }

    void TearDown() override
    {
        // The spy goes first: the test body has ended, and a hook that captured one of its locals
        // would refer to a dead object if the base tear-down triggered it.
        spy::reset();
        LinkTest::TearDown();
    }

    std::string store_path(const std::string& name, bool persistent = false) const
    {
        // For example, store_path("runtime", true) ends in /store/persistent/config_runtime.
        return dir_ + "/store/" + (persistent ? "persistent/" : "product/") + "config_" + name;
    }

    void put_file(const std::string& name, const Bytes& b, bool persistent = false) const
    {
        ::mkdir((dir_ + "/store").c_str(), 0755);
        ::mkdir((dir_ + "/store/product").c_str(), 0755);
        ::mkdir((dir_ + "/store/persistent").c_str(), 0755);
        // Truncating matters when a test writes the same name again: a shorter record must not
        // keep the tail of a longer one.
        std::ofstream f(store_path(name, persistent), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    Bytes get_file(const std::string& name, bool persistent = false) const
    {
        // A missing file gives no bytes, just like an empty one; exists() tells the two apart.
        std::ifstream f(store_path(name, persistent), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    bool exists(const std::string& name, bool persistent = false) const
    {
        struct stat st;
        return ::stat(store_path(name, persistent).c_str(), &st) == 0;
    }

    void write_store(const Stored& s) const
    {
        put_file("core_settings", encoded(s.core));
        put_file("critical_settings", encoded(s.critical));
        put_file("system_settings", encoded(s.system));
        put_file("chain_settings", encoded_chain(s.chain));
        put_file("lens_settings", encoded(s.lens));
    }

    // Names of the files the firmware opened for writing, in order.
    std::vector<std::string> written() const
    {
        std::vector<std::string> out;
        for (const auto& r : peer_->records()) {
            // The records hold traffic of both directions, so messages not sent by the firmware
            // are skipped, as are requests other than an open.
            if (!r.from_firmware || r.name != "RPMSG_CONFIG_OPEN")
                continue;
            wire::message_view m;
            wire::rpmsg_config_req q;
            // A message that does not decode is left out without an error. The name is taken by
            // its length and needs no closing NUL.
            if (m.decode(wire::const_bytes(r.bytes.data(), r.bytes.size())) &&
                q.decode(wire::config_req_form::size, m.payload))
                out.emplace_back(q.name, q.name_len);
        }
        return out;
    }

    static std::vector<std::string> five()
    {
        // The same names in the same order as in write_store, without the "config_" that
        // store_path adds.
        return {"core_settings", "critical_settings", "system_settings", "chain_settings", "lens_settings"};
    }
};
