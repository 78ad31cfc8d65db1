#pragma once
// Console commands with linkpeer playing Linux: lines run through the
// dispatcher on console 0 (a memory console), linkpeer records what the
// firmware sent and answers as its rules and queues say.

#include "link_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "console/command.h"
#include "console_text.h"
#include "host/efuse_model.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "spies.h"

class CommandsTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        g_core_settings = core_settings{};
        reset_persistent_core_settings();
        reset_core_settings_fields(&g_core_settings);
        memcpy(g_core_settings.device_name, DEFAULT_DEVICE_NAME, sizeof DEFAULT_DEVICE_NAME);
        g_critical_settings.record_buffers = 4;
        g_critical_settings.frames_per_buffer = 300;
        g_system_settings = system_settings{};
        g_system_state = system_state{};
        g_dbg_level = 0;
        g_print_mode = 0;
        set_command_hooks(nullptr, nullptr);
        efuse_model_reset();
        // The sensor is registered, as after start-up.
        isi_access_forget_device();
        isi_access_register_device(0, &isi_device);
        cmdspy::reset();
        // The RS485 console takes addresses and termination as the UART does.
        static dev_ioctl_fn memory_ioctl;
        memory_ioctl = con[1].dev.ioctl;
        con[1].dev.ioctl = [](device* d, uint32_t code, void* arg, uint32_t length) {
            if (code == CONSOLE_IOCTL_SET_ADDRESS || code == CONSOLE_IOCTL_SET_BC_ADDRESS ||
                code == CONSOLE_IOCTL_SET_TERMINATION)
                return 0;
            return memory_ioctl(d, code, arg, length);
        };
        bring_up();
        peer_->wait_until([](const linkpeer::Peer& p) { return !p.answer_owed(); }, 5000);
        first_record_ = peer_->records().size();
    }

    // Runs one line on console 0; the reply as the firmware wrote it (the
    // console's CR LF read back as LF).
    std::string run(const std::string& line, int* result = nullptr) { return lf(run_line(con[0], line, result)); }

    // The video buffer is running, so recorder requests reach Linux.
    void start_vidbuf() { rproc_dev.flags |= RPROC_FLAG_VBUF_STARTED; }
    void stop_vidbuf() { rproc_dev.flags &= ~RPROC_FLAG_VBUF_STARTED; }

    // Firmware requests sent since the test's start (or the last mark).
    std::vector<linkpeer::Record> sent()
    {
        std::vector<linkpeer::Record> out;
        const auto all = peer_->records();
        for (size_t i = first_record_; i < all.size(); ++i)
            if (all[i].from_firmware && all[i].request)
                out.push_back(all[i]);
        return out;
    }
    std::vector<std::string> sent_names()
    {
        std::vector<std::string> out;
        for (const auto& r : sent())
            out.push_back(r.name);
        return out;
    }
    void mark() { first_record_ = peer_->records().size(); }

    static std::vector<uint8_t> payload_of(const linkpeer::Record& r)
    {
        return std::vector<uint8_t>(r.bytes.begin() + wire::kHeaderSize, r.bytes.end());
    }

    // A standing answer of one id.
    void answer(uint16_t id, const std::vector<uint8_t>& payload, int32_t status = 0)
    {
        linkpeer::Rule r;
        r.set_payload = true;
        r.payload = payload;
        if (status != 0) {
            r.set_status = true;
            r.status = status;
        }
        peer_->set_rule(id, r);
    }
    void answer_status(uint16_t id, int32_t status)
    {
        linkpeer::Rule r;
        r.set_status = true;
        r.status = status;
        peer_->set_rule(id, r);
    }

    static std::vector<uint8_t> le32(std::initializer_list<uint32_t> words)
    {
        std::vector<uint8_t> out;
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b)
                out.push_back(static_cast<uint8_t>(w >> (8 * b)));
        return out;
    }

    size_t first_record_ = 0;
};
