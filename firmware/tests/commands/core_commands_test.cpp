// Core commands as an operator sees them: the reply on the console, what
// reached Linux, what the core record holds afterwards.
#include "commands_fixture.h"

#include "board/sys_access.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs each word low byte first, so six words make a 12-byte payload. A MAC address takes one
// word per address byte, with the high byte zero.
Bytes system_id(std::initializer_list<uint16_t> v)
{
    Bytes b;
    for (uint16_t x : v) {
        b.push_back(static_cast<uint8_t>(x));
        b.push_back(static_cast<uint8_t>(x >> 8));
    }
    return b;
}

TEST_F(CommandsTest, VersionWithANumericIdAndTheOsVersion)
{
    // These six words print as the bare digits 123456. The words of the MAC address test print as
    // colon-separated hex instead.
    answer(wire::RPMSG_MAC_ADDRESS, system_id({1, 2, 3, 4, 5, 6}));
    g_system_state.revision_fpga = 0x2A0B;
    // With an OS version from Linux, that text fills both os-version and sw-release-id, and the
    // firmware's own version gets the fw-version line.
    EXPECT_EQ(run("version"),
              "\n"
              "platform       : dorniket_kx\n"
              "device name    : ORLA one VQE500\n"
              "system-id      : 123456\n"
              "hw revision    : 2a0b \n"
              "loader version : lumivant-sim loader 1.0 (0)\n"
              "os-version     : lumivant-sim os 1.0\n"
              "fw-version     : v1.7.6\n"
              "sw-release-id  : lumivant-sim os 1.0\n"
              "sw-release-date: Tue Oct 6 19:03:36 2026 +0200\n"
              "sw-build-date  : 2026-10-08 14:40:26\n"
              "OK\n");
}

TEST_F(CommandsTest, VersionWithAMacAddressAndNoOsVersion)
{
    answer(wire::RPMSG_MAC_ADDRESS, system_id({0x00, 0x1b, 0xc5, 0x0a, 0xff, 0x01}));
    // A refused OS or loader version does not fail the command. Its line is left out, the
    // fw-version line goes too, and sw-release-id falls back to the firmware version v1.7.6.
    answer_status(wire::RPMSG_OS_VERSION, 5);
    answer_status(wire::RPMSG_LOADER_VERSION, 5);
    // The shortened command word reaches the same command. The revision prints as 0 because
    // SetUp() cleared g_system_state.
    EXPECT_EQ(run("vers"),
              "\n"
              "platform       : dorniket_kx\n"
              "device name    : ORLA one VQE500\n"
              "system-id      : 00:1b:c5:0a:ff:01\n"
              "hw revision    : 0 \n"
              "sw-release-id  : v1.7.6\n"
              "sw-release-date: Tue Oct 6 19:03:36 2026 +0200\n"
              "sw-build-date  : 2026-10-08 14:40:26\n"
              "OK\n");
}

TEST_F(CommandsTest, VersionTextsFromLinuxArePrintedWithinTheirField)
{
    // 32 bytes without a NUL: printed up to the field's end, no further.
    answer(wire::RPMSG_OS_VERSION, Bytes(32, 'o'));
    const std::string reply = run("version");
    EXPECT_NE(reply.find("os-version     : " + std::string(32, 'o') + "\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("sw-release-id  : " + std::string(32, 'o') + "\n"), std::string::npos) << reply;
}

TEST_F(CommandsTest, VersionFailsWhenTheSystemIdCannotBeRead)
{
    // The system id is the one answer the command insists on here: a refusal leaves just FAIL,
    // with none of the lines that were ready to print.
    answer_status(wire::RPMSG_MAC_ADDRESS, 5);
    EXPECT_EQ(run("version"), "\nFAIL\n");
}

// The watchdog pings of a long wait, stamped with the virtual clock by a
// link device that answers at once.
std::vector<uint64_t> ping_ticks;

TEST_F(CommandsTest, IdentifyWaitsByAddressAndPingsEverySecond)
{
    g_core_settings.rs485_address = 99;
    g_core_settings.rs485_bc_address = 100;
    g_core_settings.rs485_baud = 9600;
    g_core_settings.bc_master = 1;
    strcpy(g_core_settings.device_name, "cam seven");
    device stamping{};
    stamping.flags = DEV_FLAG_OPEN | DEV_FLAG_NO_LOCK;
    // The ioctl member takes a plain function, so the lambda can capture nothing and has to record
    // into the namespace-scope ping_ticks. It returns 0 for every code, which lets the wait go on
    // without linkpeer.
    stamping.ioctl = [](device*, uint32_t code, void*, uint32_t) {
        if (code == RPROC_IOCTL_WATCHDOG)
            ping_ticks.push_back(host_clock_ticks());
        return 0;
    };
    // The vector outlives the test, so ticks of an earlier run in the same process would upset the
    // count.
    ping_ticks.clear();
    // Swapped in place: closing the real link would end the session.
    sys_slot* link_slot = sys_access_slot(SYS_DEV_RPROC);
    link_slot->dev = &stamping;
    // With the virtual clock cut loose from the host's, time passes through the command's own
    // waits, and the ticks below can be compared for equality rather than within a tolerance.
    host_clock_follow_host(false);
    const uint64_t start = host_clock_ticks();
    const std::string reply = run("identify");
    host_clock_follow_host(true);
    // Clock and link are put back before the first check. A failing ASSERT returns at once and
    // would otherwise leave the slot pointing at a device on this function's dead stack frame.
    link_slot->dev = &rproc_dev;

    EXPECT_EQ(reply, "\nid: dorniket_kx 99 100 1 cam seven\nOK\n");
    // 99 x (115200 / 9600) x 10 ms = 11,880 ms in twelve steps of at most
    // a second, each followed by a ping.
    constexpr uint64_t ms = 100000;
    // Must be an ASSERT: the checks below index up to ping_ticks[11]. Eleven full seconds cover
    // 11,000 ms and the twelfth step takes the remaining 880 ms.
    ASSERT_EQ(ping_ticks.size(), 12u);
    for (size_t i = 0; i < 11; ++i)
        EXPECT_EQ(ping_ticks[i] - start, (i + 1) * 1000 * ms) << i;
    EXPECT_EQ(ping_ticks[11] - start, 11880 * ms);
}

TEST_F(CommandsTest, IdentifyAtAddressZeroAnswersAtOnce)
{
    // The wait is proportional to the address, so zero means no wait, and sent() stays empty
    // because no ping falls due.
    g_core_settings.rs485_address = 0;
    EXPECT_EQ(run("identify"), "\nid: dorniket_kx 0 0 0 ORLA one VQE500\nOK\n");
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandsTest, NameLimitsAndQuotes)
{
    // The rows run in order on one stored name, and the name column is what must be stored after
    // the line, also when it was refused. The limit is 32 characters counting the spaces: four
    // words of seven make 31 and pass, five words of six make 34 and fail. Quotes and double
    // spaces are kept as typed, and a line of six words changes nothing and answers with the
    // stored name.
    struct {
        const char* line;
        const char* reply;
        const char* name;
    } cases[] = {
        {"name aaaaaaa bbbbbbb ccccccc ddddddd", "\nOK\n", "aaaaaaa bbbbbbb ccccccc ddddddd"},
        {"name aaaaaa bbbbbb cccccc dddddd eeeeee", "\nFAIL\n", "aaaaaaa bbbbbbb ccccccc ddddddd"},
        {"name 12345678901234567890123456789012", "\nOK\n", "12345678901234567890123456789012"},
        {"name 123456789012345678901234567890123", "\nFAIL\n", "12345678901234567890123456789012"},
        {"name 'studio  one'", "\nOK\n", "'studio  one'"},
        {"name a b c d e f", "\nname 'studio  one'\nOK\n", "'studio  one'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
        EXPECT_STREQ(g_core_settings.device_name, c.name);
    }
    EXPECT_EQ(run("name ?"), "\nname 'studio  one'\nOK\n");
}

// A negative level would lock every level-0 command on every console; one
// above 4 would open service rows while the query shows something else.
TEST_F(CommandsTest, DebugTakesOnlyLevelsZeroToFour)
{
    // The level column carries over from row to row: after "4" is taken, "x" and "3abc" must leave
    // 4 in place. A leading plus is accepted, trailing letters are not, and 256 is refused rather
    // than wrapped to 0.
    struct {
        const char* arg;
        bool ok;
        int level;
    } cases[] = {
        {"2", true, 2}, {"-1", false, 2}, {"256", false, 2}, {"5", false, 2},
        {"4", true, 4}, {"x", false, 4},  {"3abc", false, 4}, {"+3", true, 3}, {"0", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run(std::string("debug ") + c.arg), c.ok ? "\nOK\n" : "\nFAIL\n");
        EXPECT_EQ(g_dbg_level, c.level);
        EXPECT_EQ(g_core_settings.debug_level, c.level);
    }
    // The prompt command is the probe here: it still has to run after the refused level.
    run("debug -1");
    EXPECT_EQ(run("prompt 0"), "\nOK\n");
    EXPECT_EQ(run("debug ?"), "\ndebug 0\nOK\n");
}

TEST_F(CommandsTest, PromptFlag)
{
    // Any nonzero number sets the flag, and the query reads back 1, not the 5 that was typed.
    EXPECT_EQ(run("prompt 5"), "\nOK\n");
    EXPECT_EQ(g_core_settings.flags & CORE_FLAG_PROMPT, CORE_FLAG_PROMPT);
    EXPECT_EQ(run("prompt ?"), "\nprompt 1\nOK\n");
    EXPECT_EQ(run("prompt 0"), "\nOK\n");
    EXPECT_EQ(run("prompt ?"), "\nprompt 0\nOK\n");
}

// A console device that refuses some speeds, as the UARTs do.
struct picky_console : memory_console {
    picky_console()
    {
        // The argument is read as a speed only once the code has matched, because && stops at the
        // first false operand. For other codes it may point to something else or to nothing.
        dev.ioctl = [](device*, uint32_t code, void* arg, uint32_t length) {
            if (code == CONSOLE_IOCTL_SET_SPEED && *static_cast<uint32_t*>(arg) != 9600 &&
                *static_cast<uint32_t*>(arg) != 115200)
                return -22;
            (void)length;
            return 0;
        };
    }
};

TEST_F(CommandsTest, SpeedsAreStoredOnlyWhenTheConsoleTakesThem)
{
    picky_console rs485;
    // The fixture's memory console holds slot 1, so it has to leave before the picky one can
    // register there.
    console_itf_unregister_device(1);
    ASSERT_EQ(console_itf_register_device(1, &rs485.dev), 0);
    EXPECT_EQ(run("rs485_baud 9600"), "\nOK\n");
    EXPECT_EQ(g_core_settings.rs485_baud, 9600u);
    // The device refuses 12345 with -22, so the stored speed has to stay at 9600. A command that
    // stored first and asked afterwards would fail the next check.
    EXPECT_EQ(run("rs485_baud 12345"), "\nFAIL\n");
    EXPECT_EQ(g_core_settings.rs485_baud, 9600u);
    EXPECT_EQ(run("rs485_baud ?"), "\nrs485_baud 9600\nOK\n");
    // picky_console lives on this stack frame, so it must be out of the slot before the test
    // returns. The fixture's console goes back in its place.
    console_itf_unregister_device(1);
    ASSERT_EQ(console_itf_register_device(1, &con[1].dev), 0);
}

TEST_F(CommandsTest, Rs485Addressing)
{
    g_core_settings.rs485_address = 5;
    g_core_settings.rs485_bc_address = 100;
    // The rows build on each other, and all three settings are checked after every line, so a
    // refused line must leave them all alone. The two addresses may never be equal: 98 is refused
    // as address once it is the broadcast address. The master command takes an address and sets
    // the flag when it is the camera's own: with address 99, "99" gives 1, while "7" and "-99"
    // give 0.
    struct {
        const char* line;
        const char* reply;
        uint32_t address, bc_address;
        uint8_t master;
    } cases[] = {
        {"rs485_addr 100", "\nFAIL\n", 5, 100, 0},
        {"rs485_addr 99", "\nOK\n", 99, 100, 0},
        {"rs485_addr -1", "\nFAIL\n", 99, 100, 0},
        {"rs485_bc_addr 99", "\nFAIL\n", 99, 100, 0},
        {"rs485_bc_addr 98", "\nOK\n", 99, 98, 0},
        {"rs485_addr 98", "\nFAIL\n", 99, 98, 0},
        {"rs485_bc_master 99", "\nOK\n", 99, 98, 1},
        {"rs485_bc_master 7", "\nOK\n", 99, 98, 0},
        {"rs485_bc_master 99", "\nOK\n", 99, 98, 1},
        {"rs485_bc_master -99", "\nOK\n", 99, 98, 0},
        {"rs485_bc_master 100", "\nFAIL\n", 99, 98, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
        EXPECT_EQ(g_core_settings.rs485_address, c.address);
        EXPECT_EQ(g_core_settings.rs485_bc_address, c.bc_address);
        EXPECT_EQ(g_core_settings.bc_master, c.master);
    }
    EXPECT_EQ(run("rs485_addr ?"), "\nrs485_addr 99\nOK\n");
    EXPECT_EQ(run("rs485_bc_addr ?"), "\nrs485_bc_addr 98\nOK\n");
    EXPECT_EQ(run("rs485_term 0"), "\nOK\n");
    EXPECT_EQ(run("rs485_term 2"), "\nFAIL\n");
    EXPECT_EQ(run("rs485_term ?"), "\nrs485_term 0\nOK\n");
}

TEST_F(CommandsTest, PowerAndBootRequestsToLinux)
{
    // Reboot and shutdown share one message and differ in its 16-bit word, 1 against 0. Mode 258
    // is 0x0102 and travels low byte first as {2, 1}, which would show a swapped or cut-off word.
    struct {
        const char* line;
        const char* message;
        Bytes payload;
    } cases[] = {
        {"reboot", "RPMSG_SHUTDOWN", {1, 0}},
        {"shutdown", "RPMSG_SHUTDOWN", {0, 0}},
        {"switch_mode 258", "RPMSG_APPIMAGE", {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Moves the start of sent() up to now, so that the count of one below covers this line
        // alone.
        mark();
        EXPECT_EQ(run(c.line), "\nOK\n");
        const auto s = sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].name, c.message);
        EXPECT_EQ(payload_of(s[0]), c.payload);
    }
    mark();
    // Mode 0 is accepted without a request to Linux.
    EXPECT_EQ(run("switch_mode 0"), "\nOK\n");
    EXPECT_EQ(run("switch_mode ?"), "\nswitch_mode 0\nOK\n");
    EXPECT_TRUE(sent().empty());
}

TEST_F(CommandsTest, FirmwareUpdateTellsWhereTheServerIs)
{
    EXPECT_EQ(run("fw_update"),
              "\nThe system will reboot into the update mode.\n"
              "Reboot will take ~30s, afterwards the update server\n"
              "can be reached on IP 192.168.0.10\n"
              "IMPORTANT: You have to perform an update to leave the\n"
              "update mode.\n"
              "IMPORTANT: Power must stay stable during update.\n"
              "OK\n");
    ASSERT_EQ(sent().size(), 1u);
    // The word is 2 here, where a reboot sends 1 and a shutdown 0.
    EXPECT_EQ(payload_of(sent()[0]), (Bytes{2, 0}));
}

TEST_F(CommandsTest, RefusedPowerRequestFails)
{
    answer_status(wire::RPMSG_SHUTDOWN, 5);
    EXPECT_EQ(run("reboot"), "\nFAIL\n");
}

TEST_F(CommandsTest, Ipv4SendsTheTokensAsTypedOrNothing)
{
    // A line is either "0" alone or "1" with address, prefix length and gateway. The prefix length
    // runs from 0 to 32, an address needs exactly four numbers of at most 255, and "00" does not
    // pass for "0".
    struct {
        const char* line;
        const char* sent; // null: refused, nothing sent
    } cases[] = {
        {"ipv4 0", "ipv4 0"},
        {"ipv4 1 192.168.1.10 24 192.168.1.1", "ipv4 1 192.168.1.10 24 192.168.1.1"},
        {"ipv4 1 10.0.0.2 0 10.0.0.1", "ipv4 1 10.0.0.2 0 10.0.0.1"},
        {"ipv4 1 192.168.1.10 32 192.168.1.1", "ipv4 1 192.168.1.10 32 192.168.1.1"},
        {"ipv4 1", nullptr},
        {"ipv4 2", nullptr},
        {"ipv4 00", nullptr},
        {"ipv4 0 192.168.1.10 24", nullptr},
        {"ipv4 1 192.168.1.10 24x 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1.10 33 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1.1000 24 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1.256 24 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1 24 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1.1. 24 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1.10 24 192.168..1", nullptr},
        {"ipv4 0 192.168.1.10 24 192.168.1.1", nullptr},
        {"ipv4 1 192.168.1.10 -1 192.168.1.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mark();
        EXPECT_EQ(run(c.line), c.sent ? "\nOK\n" : "\nFAIL\n");
        const auto s = sent();
        // A refused line has no request to look at, so the row ends before s[0] is touched.
        if (c.sent == nullptr) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].name, "RPMSG_SET_IPV4_ADDR");
        const Bytes p = payload_of(s[0]);
        // Comparing the whole payload also shows that the text goes out without a terminating zero
        // or padding.
        EXPECT_EQ(std::string(p.begin(), p.end()), c.sent);
    }
}

TEST_F(CommandsTest, Ipv4QueryPrintsLinuxsTextBounded)
{
    const std::string text = "1 192.168.1.10 24 192.168.1.1";
    // The text is 29 bytes without a NUL, so the print has to stop at the length of the answer.
    // The query works both bare and with a question mark.
    answer(wire::RPMSG_GET_IPV4_ADDR, Bytes(text.begin(), text.end()));
    EXPECT_EQ(run("ipv4"), "\nipv4 " + text + "\nOK\n");
    // A full 80-byte answer without NUL ends at the field.
    answer(wire::RPMSG_GET_IPV4_ADDR, Bytes(80, 'x'));
    EXPECT_EQ(run("ipv4 ?"), "\nipv4 " + std::string(80, 'x') + "\nOK\n");
    answer_status(wire::RPMSG_GET_IPV4_ADDR, 5);
    // The command's name is already on the console when the request fails, so FAIL lands on the
    // same line.
    EXPECT_EQ(run("ipv4 ?"), "\nipv4 FAIL\n");
}

TEST_F(CommandsTest, AutoSaveAndMemoryDevices)
{
    EXPECT_EQ(run("auto_save 1"), "\nOK\n");
    EXPECT_EQ(g_core_settings.auto_save, 1);
    EXPECT_EQ(run("auto_save 2"), "\nFAIL\n");
    EXPECT_EQ(run("auto_save 256"), "\nOK\n");
    EXPECT_EQ(g_core_settings.auto_save, 0);
    EXPECT_EQ(run("auto_save ?"), "\nauto_save 0\nOK\n");

    // At debug level 0 the command is turned away as not supported. Raising the level directly in
    // g_dbg_level opens it, and mem_dump then gets as far as looking for its device.
    EXPECT_EQ(run("mem_info"), "\nERROR: operation not supported\nFAIL\n");
    g_dbg_level = 1;
    EXPECT_EQ(run("mem_info"), "\nOK\n");
    EXPECT_EQ(run("mem_dump 0 0 16"), "\nmem-device not available\nFAIL\n");
}

} // namespace
