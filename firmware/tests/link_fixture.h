#pragma once
// The firmware's link to Linux on the host transport, with linkpeer playing
// Linux's end on its own thread. Consoles 0 and 1 are memory consoles;
// error traces go to console 1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/sys_access.h"
#include "board/xil_hal.h"
#include "console/console_itf.h"
#include "host/board_models.h"
#include "host/camera_power_on.h"
#include "host/host_link.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "link/rproc.h"
#include "link/rproc_facade.h"
#include "linkpeer.h"
#include "main/main.h"
#include "wire/wire.h"

class LinkTest : public ::testing::Test {
protected:
    memory_console con[2];
    std::string dir_;
    std::string path_;
    std::unique_ptr<linkpeer::Peer> peer_;

    void SetUp() override
    {
        board_power_on_reset();
        // WFI sleeps until a host thread raises a line instead of spinning
        // on virtual time.
        host_clock_follow_host(true);
        ASSERT_EQ(xil_intc_init(), 0);
        ASSERT_EQ(init_cpu_device(), 0);
        ASSERT_EQ(console_itf_register_device(0, &con[0].dev), 0);
        ASSERT_EQ(console_itf_register_device(1, &con[1].dev), 0);
        console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);

        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/fwlink-XXXXXX";
        ASSERT_NE(::mkdtemp(&t[0]), nullptr);
        dir_ = t;
        path_ = dir_ + "/link";
        ASSERT_EQ(host_link_listen(path_.c_str()), 0);
        peer_ = make_peer();
    }

    void TearDown() override
    {
        peer_.reset();
        link_power_off();
        board_layer_reset();
        board_models_reset();
        rproc_reset();
        host_clock_follow_host(false);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::unique_ptr<linkpeer::Peer> make_peer()
    {
        linkpeer::Options o;
        o.link_path = path_;
        o.store_dir = dir_ + "/store";
        o.connect_timeout_ms = 5000;
        return std::unique_ptr<linkpeer::Peer>(new linkpeer::Peer(o));
    }

    // The peer connects and opens the channel; the link device comes up.
    void bring_up()
    {
        ASSERT_EQ(peer_->connect(), 0);
        ASSERT_EQ(init_rproc_device(), 0);
        ASSERT_TRUE(sys_access_available(SYS_DEV_RPROC));
    }

    std::string traces() { return con[1].take(); }

    // Firmware messages of the record, by name, in order.
    std::vector<std::string> firmware_names() const
    {
        std::vector<std::string> out;
        for (const auto& r : peer_->records())
            if (r.from_firmware)
                out.push_back(r.name);
        return out;
    }

    // The last message the firmware sent.
    linkpeer::Record last_from_firmware() const
    {
        linkpeer::Record last;
        for (const auto& r : peer_->records())
            if (r.from_firmware)
                last = r;
        return last;
    }

    size_t firmware_message_count() const { return firmware_names().size(); }

    // Runs main-loop passes until `done` holds or the time is up.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            main_loop_pass();
            if (done())
                return true;
        }
        return done();
    }

    // Waits (on this thread, which is not the firmware's while it waits)
    // until `done` holds.
    static bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};
