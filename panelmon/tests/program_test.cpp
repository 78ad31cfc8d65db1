// The panelmon program itself, with its real timing, under a root with the
// simulated display and a NetworkManager mock: what a user sees on the
// display and in the error list across a restart.
#include "display.h"
#include "error_handler.h"
#include "framebuffer.h"
#include "libs_test_support.h"
#include "nm_mock.h"
#include "panel_support.h"

#include "vqe_common/bus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vqe_common;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

constexpr int kWaitMs = 30000;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel_testing::linkFont(root.path());
        root.writeFile("etc/petalinux/product", "dorniket_brel\n");
        root.writeFile("etc/buildinfo", "2.1-rc-17\n");
        root.makeDirs("run/media/mmcblk0p2");
        display = std::make_unique<sim::Display>(root.path());
        ASSERT_EQ(display->start(), 0);
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void run(const std::string& bus)
    {
        ++runs;
        const std::string out = root.file("panelmon." + std::to_string(runs) + ".out");
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (freopen(out.c_str(), "a", stdout) == nullptr || freopen(out.c_str(), "a", stderr) == nullptr)
                _exit(127);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
            unsetenv("G_MESSAGES_DEBUG");
            execl(PANELMON_PROGRAM, PANELMON_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    int terminate()
    {
        kill(pid, SIGTERM);
        int status = -1;
        const bool ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs);
        pid = -1;
        if (ended && !WIFEXITED(status))
            ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool showsGolden(const std::string& name)
    {
        return display->waitForFrame(
            [&](const sim::DisplayFrame& f) { return panel_testing::compareGolden(f, name).empty(); }, kWaitMs);
    }
    bool showsText(const std::string& text)
    {
        // Drawn here with the same font while the program runs elsewhere.
        std::vector<uint8_t> canvas(kCanvasSize, 0), frame(kFrameSize);
        freetype_init(root.file("usr/share/fonts/cantarell/Cantarell-Regular.otf").c_str(), 14);
        draw_text(text.c_str(), canvas.data());
        freetype_done();
        framebuffer_pack(canvas.data(), frame.data());
        return display->waitForFrame([&](const sim::DisplayFrame& f) { return f == frame; }, kWaitMs);
    }
    // What the latest run printed.
    std::string output() { return root.readFile("panelmon." + std::to_string(runs) + ".out"); }
    bool printed(const std::string& part) { return output().find(part) != std::string::npos; }
    // Runs panelmon-cli; its exit status.
    int cli(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{PANELMON_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        vqe_testing::Child child(argv, root.file("cli." + std::to_string(++cli_runs) + ".out"));
        return child.wait(kWaitMs);
    }
    // "panelmon-cli -g": its exit status, and the table rows it printed.
    int getTable(std::vector<std::string>& rows)
    {
        const int status = cli({"-g"});
        rows.clear();
        std::istringstream in(root.readFile("cli." + std::to_string(cli_runs) + ".out"));
        bool table = false;
        for (std::string line; std::getline(in, line);) {
            if (table)
                rows.push_back(line);
            else
                table = line.find("RPC_CMD_GET_SYS_ERRORS") != std::string::npos;
        }
        return status;
    }

    TestRoot root;
    std::unique_ptr<sim::Display> display;
    pid_t pid = -1;
    int runs = 0;
    int cli_runs = 0;
};

TEST_F(ProgramTest, ShowsPagesAndErrorsAndKeepsTheListAcrossARestart)
{
    sim::NmMock nm;
    ASSERT_TRUE(nm.start());
    const std::string eth0 = nm.addDevice("eth0");
    ASSERT_TRUE(nm.setAddresses(eth0, "/org/freedesktop/NetworkManager/IP4Config/1", {"192.0.2.10"}));

    run(nm.address());
    ASSERT_TRUE(showsGolden("default_page")) << output();
    ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs));
    root.writeFile("tmp/display/040.txt", "REC 01\n00:12:34:05");
    ASSERT_TRUE(showsGolden("two_line_page"));

    VqeErrorEventMsg event;
    event.set_appid(APPID_VIDEO);
    event.set_event(ERROR_EVENT_SYSTEM);
    event.set_errorid(42);
    event.set_errorstr("firmware restarted");
    ASSERT_EQ(sendErrorEvent(event), 0);
    ASSERT_TRUE(showsGolden("error_page"));
    // Written once its 5 s on the display are over.
    ASSERT_TRUE(waitUntil([&] { return root.readFile("tmp/display/error_1_42") == "E: 01000042"; }, kWaitMs));

    EXPECT_EQ(terminate(), 0);
    struct stat st;
    EXPECT_NE(lstat(root.file("tmp/display").c_str(), &st), 0);
    EXPECT_EQ(panel_testing::compareGolden(display->current(), "default_page"), "");
    EXPECT_EQ(display->mappings(), 0u);

    run(nm.address());
    ASSERT_TRUE(waitUntil([&] { return output().find("CommHandler Thread started") != std::string::npos; },
                          kWaitMs));
    EXPECT_EQ(terminate(), 0);
    EXPECT_NE(output().find("stored error (passive): event ERROR_EVENT_SYSTEM, id 42, count 1, "
                            "'firmware restarted'"),
              std::string::npos)
        << output();
}

// Zero-filled blocks are what a power cut commonly leaves in a file being
// written: such a list is damage whatever its length. It is kept aside and
// reported once, the store starts empty, and the daemon answers at once.
TEST_F(ProgramTest, AZeroFilledErrorListIsDamageWhateverItsLength)
{
    const std::string no_bus = "unix:path=" + root.file("run/dbus/no_bus_here");
    for (const size_t size : {size_t{2000}, size_t{100000}, size_t{5} << 20}) {
        SCOPED_TRACE(size);
        unlink(root.file("run/media/mmcblk0p2/errors.damaged").c_str());
        root.writeFile("run/media/mmcblk0p2/errors", std::string(size, '\0'));
        run(no_bus);
        ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs)) << output();
        std::vector<std::string> rows;
        ASSERT_EQ(getTable(rows), 0);
        EXPECT_LE(rows.size(), 1u); // the report of the damage, once it is in
        // The report of the damage reaches the table as the daemon's own
        // error, the only entry.
        ASSERT_TRUE(waitUntil([&] { return printed("from event: app 1, id 0, 'moveAside:"); }, kWaitMs))
            << output();
        ASSERT_EQ(getTable(rows), 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].rfind("00    000000    (001)   A  moveAside:", 0), 0u) << rows[0];
        EXPECT_EQ(terminate(), 0);
        const std::string aside = root.readFile("run/media/mmcblk0p2/errors.damaged");
        EXPECT_EQ(aside, std::string(size, '\0'));
        EXPECT_TRUE(printed("holds a record that is not an error, kept as ")) << output();
        // Nothing logged per byte of the file.
        EXPECT_LT(output().size(), 16384u);
        EXPECT_FALSE(printed("stored error"));
    }
}

// A get is answered with the whole table in one message: filled to what it
// can hold, every count at its widest, it still reaches panelmon-cli.
TEST_F(ProgramTest, AFullErrorTableReachesPanelmonCliWhole)
{
    const ErrorList full = panel_testing::fullErrorTable(4000000000u);
    ASSERT_EQ(ErrorPersistentDb(root.file("run/media/mmcblk0p2")).write(full), 0);
    run("unix:path=" + root.file("run/dbus/no_bus_here"));
    ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs)) << output();
    std::vector<std::string> rows;
    ASSERT_EQ(getTable(rows), 0);
    size_t bytes = 0;
    for (const std::string& row : rows)
        bytes += row.size() + 1;
    EXPECT_EQ(rows.size(), full.size());
    EXPECT_EQ(bytes, kErrorTableCapacity);
    EXPECT_EQ(terminate(), 0);
}

// A stop is prompt whatever the display is busy with: 20 error events are
// queued, 5 s each on the display.
TEST_F(ProgramTest, SigtermEndsItPromptlyWithErrorEventsQueued)
{
    run("unix:path=" + root.file("run/dbus/no_bus_here"));
    ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs)) << output();
    for (int id = 1; id <= 20; ++id)
        ASSERT_EQ(cli({"-e", "1", "-i", std::to_string(id)}), 0);
    ASSERT_TRUE(waitUntil([&] { return printed("id 20, ''"); }, kWaitMs)) << output();
    ASSERT_TRUE(showsText("E: 01000001"));
    kill(pid, SIGTERM);
    int status = -1;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 2000)) << output();
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(printed("shutdown panel"));
}

TEST_F(ProgramTest, WithoutABusTheDefaultPageHasNoAddress)
{
    run("unix:path=" + root.file("run/dbus/no_bus_here"));
    ASSERT_TRUE(showsText("VQE    17\nIP addr: none")) << output();
    EXPECT_EQ(terminate(), 0);
    const std::string out = output();
    EXPECT_NE(out.find("main(): could not get the enet device proxy"), std::string::npos) << out;
    EXPECT_NE(out.find("getPanelDefaultText(): nm_get_enet_ip_addr() failed: NULL"), std::string::npos);
}

TEST_F(ProgramTest, WithoutItsDisplayOrFontItEndsAtStart)
{
    const std::string font = root.file("usr/share/fonts/cantarell/Cantarell-Regular.otf");
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        const char* message;
    } cases[] = {
        {"font", [&] { unlink(font.c_str()); }, "freetype_init() failed: 1 => exiting"},
        {"display", [&] { display.reset(); }, "Error opening framebuffer device: "},
    };
    for (const Case& c : cases) {
        c.breakIt();
        run("unix:path=" + root.file("run/dbus/no_bus_here"));
        int status = 0;
        ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kWaitMs)) << c.what;
        pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status)) << c.what; // GLib's fatal error level
        EXPECT_NE(output().find(c.message), std::string::npos) << c.what << ": " << output();
    }
}

} // namespace
