#pragma once
// A firmware with its consoles on memory devices, reset before every test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/command.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "host/host_platform.h"
#include "host/memory_console.h"
#include "main/main.h"

class ConsoleFixture : public ::testing::Test {
protected:
    memory_console con[CONSOLE_COUNT];

    void SetUp() override
    {
        host_platform_reset();
        for (unsigned i = 0; i < CONSOLE_COUNT; i++)
            console_itf_unregister_device(i);
        g_core_settings = core_settings{};
        reset_persistent_core_settings();
        reset_core_settings_fields(&g_core_settings);
        g_dbg_level = 0;
        g_print_mode = 0;
        g_chain_index = 0;
        g_system_settings.chains_linked = 0;
        set_command_hooks(nullptr, nullptr);
        heartbeat_func = nullptr;
        console_itf_set_tracer(CONSOLE_RS485, CONSOLE_RS485);
    }

    void TearDown() override
    {
        for (unsigned i = 0; i < CONSOLE_COUNT; i++)
            console_itf_unregister_device(i);
    }

    void attach(unsigned index)
    {
        ASSERT_EQ(console_itf_register_device(index, &con[index].dev), 0);
    }

    console_file *file(unsigned index) { return console_itf_get_file(index); }

    // Runs one line straight through the dispatcher on console index and
    // returns what left the wire.
    std::string run(const std::string &line, unsigned index = 0, int *result = nullptr)
    {
        char buf[256];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        con[index].take();
        int r = run_command(buf, file(index));
        if (result)
            *result = r;
        return con[index].take();
    }

    // Passes of the main loop until every console was looked at n times.
    void passes(unsigned n = 1)
    {
        for (unsigned i = 0; i < n * CONSOLE_COUNT; i++)
            main_loop_pass();
    }

    // Reads one line from console index as the main loop does.
    int readline(unsigned index, std::string *line, uint8_t *flag = nullptr, uint32_t size = 128)
    {
        char buf[256];
        uint8_t f = 0xee;
        console_file *out = nullptr;
        int n = console_itf_readline(index, &f, buf, size, &out);
        if (line)
            *line = n > 0 ? std::string(buf) : std::string();
        if (flag)
            *flag = f;
        return n;
    }
};
