// System commands: temperatures, runtime, ticks, the scratch register and
// FPGA register access, as they read on the console.
#include "commands_fixture.h"

#include "board/board.h"
#include "board/hw_access.h"
#include "host/board_models.h"

namespace {

TEST_F(CommandsTest, TemperatureRoundsToOneDecimal)
{
    // The values sit on either side of a rounding step: 45.27 goes up, 45.24 goes down, and 44.96
    // carries into the whole part. The short form te is answered with the full name, and index
    // 65536 wraps to 0, while index 1 is refused.
    struct {
        float t;
        const char* line;
        const char* reply;
    } cases[] = {
        {45.27f, "temp 0", "\ntemp 0 45.3 CPU\nOK\n"},
        {45.24f, "temp 0", "\ntemp 0 45.2 CPU\nOK\n"},
        {44.96f, "te 0", "\ntemp 0 45.0 CPU\nOK\n"},
        {0.0f, "temp 65536", "\ntemp 0 0.0 CPU\nOK\n"},
        {-0.5f, "temp 0", "\ntemp 0 0.4 CPU\nOK\n"},
        {-3.5f, "temp 0", "\ntemp 0 -3.4 CPU\nOK\n"},
        {20.0f, "temp 1", "\nFAIL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        g_system_state.cpu_temperature = c.t;
        EXPECT_EQ(run(c.line), c.reply);
    }
}

TEST_F(CommandsTest, TemperatureMaximaAndCounts)
{
    EXPECT_EQ(run("max_temp"), "\nmax_temp 0 0 90\nOK\n");
    // Three different values, so that swapped fields would show. The 90 at the end of the reply
    // does not move with the maxima.
    g_system_state.max_temp_reset = 61;
    g_system_state.max_temp_life = 77;
    g_system_state.overtemp_count = 3;
    EXPECT_EQ(run("max_temp"), "\nmax_temp 61 77 90\nOK\n");
    EXPECT_EQ(run("over_temp_count"), "\nover_temp_count 3\nOK\n");
    // No system temperature device on this board: refused, nothing changes.
    int rc = 0;
    EXPECT_EQ(run("max_temp_reset", &rc), "\nFAIL\n");
    EXPECT_EQ(g_system_state.max_temp_reset, 61);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandsTest, RuntimeAndTicks)
{
    ASSERT_EQ(sys_access_set_runtime(4321), 0);
    EXPECT_EQ(run("runtime"), "\nruntime 4321\nOK\n");
    // ticks takes no argument, so an extra one is refused rather than ignored.
    EXPECT_EQ(run("ticks 5"), "\nFAIL\n");
    // The counter's upper half prints as the unsigned value it is.
    host_clock_follow_host(false);
    // 0xFFFFFF00 is 4294967040, so the reply has to begin with 42949; printed as a signed number
    // it would read -256.
    host_clock_set(0xFFFFFF00u);
    const std::string reply = run("ticks");
    // The clock goes back to the host before the first check, because a failing ASSERT leaves the
    // test at once and would keep the set time for later tests.
    host_clock_follow_host(true);
    ASSERT_EQ(reply.rfind("\nticks 42949", 0), 0u) << reply;
    EXPECT_EQ(reply.find('-'), std::string::npos) << reply;
    // The ASSERT above guarantees a reply longer than four characters, so the subtraction cannot
    // wrap.
    EXPECT_EQ(reply.substr(reply.size() - 4), "\nOK\n");
}

TEST_F(CommandsTest, VolatileRegister)
{
    EXPECT_EQ(run("volatile ?"), "\nvolatile 0\nOK\n");
    // 4000000000 is above the signed 32-bit maximum, so reading it back shows that the value is
    // stored and printed as unsigned.
    EXPECT_EQ(run("volatile 4000000000"), "\nOK\n");
    EXPECT_EQ(run("volatile"), "\nvolatile 4000000000\nOK\n");
    EXPECT_EQ(run("volatile -1"), "\nFAIL\n");
    // A refused value must leave the register as it was.
    EXPECT_EQ(run("volatile ?"), "\nvolatile 4000000000\nOK\n");
    // Puts back the 0 that the first query of this test expects.
    EXPECT_EQ(run("volatile 0"), "\nOK\n");
}

TEST_F(CommandsTest, FpgaRegistersNeedTheServiceLevel)
{
    ASSERT_EQ(init_fpga_device(), 0);
    const uint32_t reg = FPGA_SPAN_BASE + 0x10;
    fpga_model_poke(reg, 0xDEADBEEF);
    // The address is needed as hexadecimal text, which std::to_string cannot give.
    const std::string addr = "0x" + [&] {
        char b[16];
        snprintf(b, sizeof b, "%x", reg);
        return std::string(b);
    }();
    EXPECT_EQ(run("fpgar " + addr), "\nERROR: operation not supported\nFAIL\n");
    EXPECT_EQ(run("fpgaw " + addr + " 5"), "\nERROR: operation not supported\nFAIL\n");
    // The poked value is still there, so the refused write never reached the register.
    EXPECT_EQ(fpga_model_peek(reg), 0xDEADBEEFu);
    g_dbg_level = 1;
    EXPECT_EQ(run("fpgar " + addr), "\n0xdeadbeef\nOK\n");
    EXPECT_EQ(run("fpgaw " + addr + " 0x1234"), "\nOK\n");
    EXPECT_EQ(fpga_model_peek(reg), 0x1234u);
    // The same register is named in decimal this time: both notations are accepted.
    EXPECT_EQ(run("fpgar " + std::to_string(reg)), "\n0x1234\nOK\n");
    // Outside the register window: the read's error, nothing printed.
    EXPECT_EQ(run("fpgar 0x10"), "\nFAIL\n");
    hw_access_reset();
}

// A memory device as the facade sees one: a name, sizes and bytes.
struct memory_device {
    device dev{};
    std::vector<uint8_t> bytes;

    memory_device()
    {
        // Each byte holds its own offset, so a dump shows directly where its data came from.
        for (size_t i = 0; i < 64; ++i)
            bytes.push_back(static_cast<uint8_t>(i));
        // The callbacks find their object through this pointer. A copy would still point to the
        // original, so the object must stay where it was built.
        dev.priv = this;
        // There is no range check here: off plus len must stay within the 64 bytes.
        dev.read = [](device* d, void* buf, uint32_t len, uint32_t off) {
            auto* m = static_cast<memory_device*>(d->priv);
            memcpy(buf, m->bytes.data() + off, len);
            return static_cast<int>(len);
        };
        // Codes not listed also return 0 and leave the argument untouched. The sizes fit together:
        // 64 bytes make two sectors of 32 or four pages of 16.
        dev.ioctl = [](device* d, uint32_t code, void* arg, uint32_t) {
            if (code == DEV_IOCTL_OPEN)
                d->flags |= DEV_FLAG_OPEN;
            else if (code == DEV_IOCTL_COUNT)
                *static_cast<uint32_t*>(arg) = 64;
            else if (code == MEM_IOCTL_PAGE_SIZE)
                *static_cast<uint32_t*>(arg) = 16;
            else if (code == MEM_IOCTL_SECTOR_SIZE)
                *static_cast<uint32_t*>(arg) = 32;
            else if (code == MEM_IOCTL_MTB_HEADER_SIZE)
                *static_cast<uint32_t*>(arg) = 4;
            return 0;
        };
    }
};

TEST_F(CommandsTest, MemoryDumpOfARegisteredDevice)
{
    g_dbg_level = 1;
    memory_device mem;
    ASSERT_EQ(mem_access_register_device(2, &mem.dev), 0);
    const std::string info = run("mem_info");
    EXPECT_NE(info.find("- dev-id     : 2\n- size       : 64\n- page-size  : 16\n- sector-size: 32\n"),
              std::string::npos)
        << info;
    // The dump prints whole rows of 16 bytes, so 20 bytes from offset 16 become 32, up to offset
    // 47. The lowest address comes first in each word: bytes 0x10 to 0x13 read 0x10111213.
    EXPECT_EQ(run("mem_dump 2 16 20"),
              "\n0x10: 0x10111213 0x14151617 0x18191a1b 0x1c1d1e1f\n"
              "0x20: 0x20212223 0x24252627 0x28292a2b 0x2c2d2e2f\nOK\n");
    EXPECT_EQ(run("mem_dump 2 0 100000"), "\nFAIL\n");
    // The transfer buffer was given back each time.
    EXPECT_EQ(run("mem_dump 2 0 1"), "\n0x0: 0x10203 0x4050607 0x8090a0b 0xc0d0e0f\nOK\n");
    // mem is a local object and the facade was handed a pointer into it, so the facade is reset
    // before mem goes away.
    hw_access_reset();
}

} // namespace
