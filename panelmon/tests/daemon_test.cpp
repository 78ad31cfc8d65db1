// The daemon in process with shortened timing, against the simulated display
// and a NetworkManager mock: start, page rotation, error events, link state,
// stop, and the page directory's safety.
#include "display.h"
#include "error_handler.h"
#include "framebuffer.h"
#include "libs_test_support.h"
#include "nm_mock.h"
#include "panel.h"
#include "panel_support.h"

#include "vqe_common/bus.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

using namespace vqe_common;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;
using vqe_testing::waitUntil;

namespace {

// Runs panelmon_main on a second thread of the test process and judges it by its log, the page
// directory, the stored errors and the simulated display. The fixture fills a temporary root with
// the files the daemon reads and shortens its timing. start launches the display and then the
// daemon, waitRunning returns once the error channel has a listener, and stop requests the end and
// collects the return value. Drawn texts are recovered from debug lines of the log, which is why
// start passes -v by default. A single NetworkManager mock is shared by the tests and reset by the
// fixture.
constexpr int kWaitMs = 20000;
sim::NmMock* g_nm = nullptr;

class NmEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_nm = new sim::NmMock();
        ASSERT_TRUE(g_nm->start());
    }
    void TearDown() override
    {
        delete g_nm;
        g_nm = nullptr;
    }
};

// Registered during static initialisation, so that it exists before the tests run. GoogleTest
// takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NmEnvironment);

// kind is cast without a check, so a test can also pass a number such as 7, which the daemon logs
// with an empty event name.
VqeErrorEventMsg event(int kind, uint32_t id, const std::string& text = "t")
{
    VqeErrorEventMsg e;
    e.set_appid(APPID_VIDEO);
    e.set_event(static_cast<ErrorEvents>(kind));
    e.set_errorid(id);
    e.set_errorstr(text);
    return e;
}

// Writes a utmp file with a single run level record; emptying the file first drops the level
// written before. The level is kept as a character in ut_pid, so '5' is stored as 53. utmpname
// changes the path for the whole process.
void writeRunLevel(const TestRoot& root, char level)
{
    const std::string file = root.writeFile("var/run/utmp", "");
    utmpname(file.c_str());
    setutent();
    struct utmp entry {};
    entry.ut_type = RUN_LVL;
    entry.ut_pid = level;
    strncpy(entry.ut_line, "~", sizeof(entry.ut_line));
    strncpy(entry.ut_id, "~~", sizeof(entry.ut_id));
    pututline(&entry);
    endutent();
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mock outlives the single test, so devices and addresses of the previous one must go
        // before eth0 is added.
        ASSERT_TRUE(g_nm->reset());
        eth0 = g_nm->addDevice("eth0");
        ASSERT_TRUE(g_nm->setAddresses(eth0, "/org/freedesktop/NetworkManager/IP4Config/1", {"192.0.2.10"}));
        panel_testing::linkFont(root.path());
        root.writeFile("etc/petalinux/product", "dorniket_brel\n");
        root.writeFile("etc/buildinfo", "2.1-rc-17\n");
        root.makeDirs("run/media/mmcblk0p2");
        writeRunLevel(root, '5');
        // With the value "all", framebuffer_update would print every picture to stdout.
        unsetenv("G_MESSAGES_DEBUG");
        timing.passMs = 10;
        timing.passesPerStep = 5;
        timing.errorHoldMs = 300;
        timing.stateHoldMs = 200;
        // Runs on the daemon's thread while the test reads the counter, hence the atomic. Only
        // sleeps of exactly passMs count as passes, so a hold time set to the same value would
        // distort the count.
        timing.sleep = [this](unsigned ms) {
            if (ms == timing.passMs)
                passes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
    }
    void TearDown() override
    {
        // The daemon has to be gone before the members it uses are destroyed. If the test has
        // already collected the result, this call does nothing. The log level is process-wide and
        // would otherwise carry over from -v into the next test.
        stop();
        setLogLevel(LOG_LEVEL_INFO);
    }

    void start(std::vector<std::string> args = {"panelmon", "-v"})
    {
        sim::DisplayOptions options;
        options.poll_ms = 10;
        // The display must be up before the daemon starts, because the daemon opens the
        // framebuffer during its start.
        display = std::make_unique<sim::Display>(root.path(), options);
        ASSERT_EQ(display->start(), 0);
        arguments = std::move(args);
        // The thread outlives this method, so the argument strings live in a member and the
        // pointer array inside the lambda. The array ends with a null pointer, as main's argv
        // does. Changes to timing must be made before start is called.
        runner = std::async(std::launch::async, [this] {
            std::vector<char*> argv;
            for (std::string& a : arguments)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            return panelmon_main(static_cast<int>(arguments.size()), argv.data(), timing);
        });
    }
    void waitRunning()
    {
        ASSERT_TRUE(vqe_testing::waitForUnixListener(root.file("tmp/channel_err.ipc"), kWaitMs));
    }
    int stop()
    {
        // get() leaves the future invalid, so a second stop, such as the one in TearDown, returns
        // -1 here instead of throwing.
        if (!runner.valid())
            return -1;
        // Calls the handler directly, without raising a real signal; the test with kill covers
        // delivery through the system.
        handleSignal(SIGTERM);
        if (runner.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready)
            ADD_FAILURE() << "daemon did not stop";
        return runner.get();
    }
    // The texts drawn so far, in order (a page's second line continues on
    // the next line of the log).
    std::vector<std::string> renderLines()
    {
        std::vector<std::string> out;
        const std::string raw = log.raw();
        size_t at = 0;
        while ((at = raw.find("*** DBG : render: ", at)) != std::string::npos) {
            // 18 is the length of the marker searched for, so at now points to the first character
            // of the text.
            at += 18;
            const size_t end = raw.find("\n[", at);
            out.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (!out.back().empty() && out.back().back() == '\n')
                out.back().pop_back();
        }
        return out;
    }
    size_t countRenders(const std::string& text)
    {
        const auto all = renderLines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }
    // times counts from the start of the daemon, not from this call: waiting for 3 after one
    // drawing means two more.
    bool waitRendered(const std::string& text, size_t times = 1)
    {
        return waitUntil([&] { return countRenders(text) >= times; }, kWaitMs);
    }
    // Searches the raw log: page texts make lines of their own.
    bool hasLog(const std::string& part) { return log.raw().find(part) != std::string::npos; }
    bool exists(const std::string& relative)
    {
        // lstat looks at the entry itself, so a symbolic link counts as existing even if its
        // target is missing.
        struct stat st;
        return lstat(root.file(relative).c_str(), &st) == 0;
    }

    // Must stay ahead of log, which is constructed from it.
    TestRoot root;
    LogCapture log{root};
    std::string eth0;
    PanelTiming timing;
    std::atomic<unsigned> passes{0};
    std::unique_ptr<sim::Display> display;
    std::vector<std::string> arguments;
    // Declared after the members the daemon thread uses: the destructor of a future from
    // std::async waits for the thread, and members are destroyed in reverse order.
    std::future<int> runner;
    // What the fixture's files lead to: "dorniket_brel" gives VQE, "2.1-rc-17" gives the part
    // after its last dash, 17, and the mock supplies the address.
    const std::string kDefault = "VQE    17\n192.0.2.10";
};

TEST_F(DaemonTest, DefaultPageShowsEditionVersionAndAddressAndIsDrawnOnce)
{
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    // Many page steps later it has not been drawn again.
    const unsigned seen = passes.load();
    // Eight page steps of 5 passes are 40 passes. Counting passes instead of time keeps the check
    // meaningful on a slow machine.
    ASSERT_TRUE(waitUntil([&] { return passes.load() >= seen + 8 * timing.passesPerStep; }, kWaitMs));
    EXPECT_EQ(countRenders(kDefault), 1u);
    EXPECT_EQ(countRenders(kDefault), 1u);
    const std::string diff = panel_testing::compareGolden(display->current(), "default_page");
    EXPECT_EQ(diff, "");
    EXPECT_EQ(stop(), 0);
}

TEST_F(DaemonTest, PagesRotateInNameOrderAndJoinAndLeave)
{
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    root.writeFile("tmp/display/040.txt", "REC 01\n00:12:34:05");
    root.writeFile("tmp/display/001.txt", "first");
    // Names containing ".tmp" must not become pages, whether it stands at the end or in the
    // middle.
    root.writeFile("tmp/display/040.tmp", "never");
    root.writeFile("tmp/display/x.tmp.1", "never");
    // One drawing dates from the start. A lone page is not redrawn, so the other two come from
    // rotating with the new files.
    ASSERT_TRUE(waitRendered(kDefault, 3));
    // A page joining at its place in the order.
    root.writeFile("tmp/display/020.txt", "middle");
    ASSERT_TRUE(waitRendered(kDefault, 5));
    unlink(root.file("tmp/display/001.txt").c_str());
    ASSERT_TRUE(waitRendered(kDefault, 7));
    EXPECT_EQ(stop(), 0);

    std::vector<std::string> all = renderLines();
    EXPECT_EQ(countRenders("never"), 0u);
    // From the first page on: two full cycles, one with the joined page, one
    // without the removed one.
    auto first = std::find(all.begin(), all.end(), "first");
    ASSERT_NE(first, all.end());
    // Starting at "first" skips a cycle that may have begun while the files were still being
    // written.
    std::vector<std::string> seen(first, all.end());
    std::vector<std::string> expected = {"first",  "REC 01\n00:12:34:05", kDefault};
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), expected);
    const std::string joined = "first|middle|REC 01\n00:12:34:05|" + kDefault;
    const std::string left = "middle|REC 01\n00:12:34:05|" + kDefault;
    std::string sequence;
    // Joined with "|", the drawings can be searched for a run of pages without knowing in which
    // cycle a file was picked up.
    for (const std::string& s : seen)
        sequence += s + "|";
    EXPECT_NE(sequence.find(joined), std::string::npos) << sequence;
    EXPECT_NE(sequence.find(left), std::string::npos) << sequence;
}

TEST_F(DaemonTest, ErrorEventsAreShownInOrderKeptAsPagesAndLogEventsNever)
{
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    ASSERT_EQ(sendErrorEvent(event(0, 0, "f:1")), 0);
    ASSERT_EQ(sendErrorEvent(event(1, 42)), 0);
    ASSERT_EQ(sendErrorEvent(event(1, 43)), 0);
    ASSERT_EQ(sendErrorEvent(event(2, 1234567)), 0);
    // The id is padded to six digits but not cut: event 2 gives "02" and the seven digits of
    // 1234567 follow in full.
    ASSERT_TRUE(waitRendered("E: 021234567"));
    ASSERT_TRUE(waitRendered(kDefault, 2));
    // An error's page is written once its hold on the display is over.
    const auto page = [&](const std::string& name, const std::string& text) {
        return waitUntil([&] { return root.readFile("tmp/display/" + name) == text; }, kWaitMs);
    };
    EXPECT_TRUE(page("error_1_42", "E: 01000042"));
    EXPECT_TRUE(page("error_2_1234567", "E: 021234567"));
    EXPECT_FALSE(exists("tmp/display/error_0_0"));
    ASSERT_TRUE(waitRendered("E: 01000043", 2)); // back in the rotation
    EXPECT_EQ(stop(), 0);

    // Shown in arrival order (each may arrive in a pass of its own, so a
    // page step can come between them).
    std::vector<std::string> all = renderLines();
    // Gives the position of the first drawing only; the later ones from the rotation say nothing
    // about arrival order.
    const auto first = [&](const char* text) { return std::find(all.begin(), all.end(), text) - all.begin(); };
    EXPECT_LT(first("E: 01000042"), first("E: 01000043"));
    EXPECT_LT(first("E: 01000043"), first("E: 021234567"));
    EXPECT_EQ(countRenders("E: 00000000"), 0u);
    // All four are stored; the LOG event too.
    ErrorList stored;
    ErrorPersistentDb(root.file("run/media/mmcblk0p2")).load(stored);
    EXPECT_EQ(stored.size(), 4u);
}

// A stop must not wait for the display: it ends the event shown and leaves
// the queued ones (they are in the error list already).
TEST_F(DaemonTest, SigtermEndsTheEventShownAndLeavesTheQueuedOnes)
{
    // A hold this long makes the difference visible: the daemon must end within half of it, 7500
    // ms, while showing all three events would take 45 seconds.
    timing.errorHoldMs = 15000;
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    for (uint32_t id = 1; id <= 3; ++id)
        onErrorEvent(ErrorEvent{APPID_VIDEO, 1, id, "q"});
    ASSERT_TRUE(waitRendered("E: 01000001"));
    // A real signal to the process, so the handler installed by the daemon is tested too. stop()
    // would bypass it.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    // Far less than one hold.
    ASSERT_EQ(runner.wait_for(std::chrono::milliseconds(timing.errorHoldMs / 2)), std::future_status::ready);
    EXPECT_EQ(runner.get(), 0);
    const auto all = renderLines();
    auto at = std::find(all.begin(), all.end(), "E: 01000001");
    ASSERT_NE(at, all.end());
    // From the first event on, only the default page may follow. A drawing of id 2 or 3 would mean
    // the queue was worked off before the end.
    EXPECT_EQ(std::vector<std::string>(at, all.end()), (std::vector<std::string>{"E: 01000001", kDefault}));
    EXPECT_FALSE(exists("tmp/display"));
    EXPECT_TRUE(hasLog("Caught signal number 15, stopping main loop."));
    EXPECT_TRUE(hasLog("shutdown panel"));
    EXPECT_EQ(display->mappings(), 0u);
    EXPECT_EQ(panel_testing::compareGolden(display->current(), "default_page"), "");
}

TEST_F(DaemonTest, LinkStateIsDrawnAndThePageRedrawnAfter)
{
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    // The arguments are new state, old state and reason. 90 after 80 is Secondaries after IpCheck
    // and is only logged; 100 after 90 is Activated and reaches the display.
    ASSERT_TRUE(g_nm->emitStateChanged(eth0, 90, 80, 0));
    ASSERT_TRUE(g_nm->emitStateChanged(eth0, 100, 90, 0));
    ASSERT_TRUE(waitRendered("ETH: Activated"));
    ASSERT_TRUE(waitRendered(kDefault, 2));
    EXPECT_EQ(countRenders("ETH: Secondaries"), 0u);
    EXPECT_TRUE(hasLog("handleEnetStateChange(): new: ETH: Secondaries, old: ETH: IpCheck, reason: No reason given"));
}

TEST_F(DaemonTest, RunLevelsZeroAndSixReplaceTheAddress)
{
    writeRunLevel(root, '0');
    start();
    ASSERT_TRUE(waitRendered("VQE    17\nShutting down..."));
    // Rewritten while the daemon runs, so the second text appears only if the run level is read
    // again for later page steps.
    writeRunLevel(root, '6');
    // The page text changes only with the run level.
    ASSERT_TRUE(waitRendered("VQE    17\nRebooting..."));
}

TEST_F(DaemonTest, NoAddressSaysSo)
{
    // Removes the eth0 that SetUp added, which leaves the loopback device alone.
    ASSERT_TRUE(g_nm->reset());
    g_nm->addDevice("lo");
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered("VQE    17\nIP addr: none"));
    EXPECT_TRUE(hasLog("getPanelDefaultText(): nm_get_enet_ip_addr() failed: NULL"));
    EXPECT_TRUE(hasLog("main(): could not get the enet device proxy"));
}

TEST(ProductInfo, EditionAndVersionFromTheirFiles)
{
    struct Case {
        const char* product; // null: no file
        const char* build;
        const char* code;
        const char* version;
    } cases[] = {
        {"dorniket_kx\n", "2.1-rc-17\n", "RAPT", "17"},
        {"dorniket_kx\r\n", "2.1.0", "RAPT", "2.1.0"},
        {" dorniket_tuvan \t", "", "TUV", "X.XX.XXXXX"},
        {"dorniket_update", "a-b-", "UPD", ""},
        {"dorniket_brel", "\n", "VQE", "X.XX.XXXXX"},
        {"", "1-2", "XXX", "2"},
        {" \r\n ", "7", "XXX", "7"},
        {nullptr, nullptr, "XXX", "X.XX.XXXXX"},
        {"dorniket_kxx", "v", "???", "v"},
        {"dorniket kx", "v", "???", "v"},
    };
    for (const Case& c : cases) {
        // A new root for each case, so that no file of the previous case remains. loadProductInfo
        // must likewise replace the values it loaded before.
        TestRoot root;
        if (c.product != nullptr)
            root.writeFile("etc/petalinux/product", c.product);
        if (c.build != nullptr)
            root.writeFile("etc/buildinfo", c.build);
        loadProductInfo();
        EXPECT_EQ(productCode(), c.code) << (c.product ? c.product : "(none)");
        EXPECT_EQ(buildVersion(), c.version) << (c.build ? c.build : "(none)");
    }
}

TEST_F(DaemonTest, OnlyAFirstDashVSetsTheDebugLevel)
{
    start({"panelmon", "x", "-v"});
    waitRunning();
    // Without debug output there are no render lines to wait for, so another log message marks the
    // progress.
    ASSERT_TRUE(waitUntil([&] { return hasLog("CommHandler Thread started"); }, kWaitMs));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(log.raw().find("DBG"), std::string::npos);
    EXPECT_EQ(getLogLevel(), LOG_LEVEL_INFO);
}

TEST_F(DaemonTest, StoredErrorsAreLoggedAsPassiveAtStart)
{
    {
        // The inner block destroys this handler before the daemon opens the same error list.
        // Storing the same error twice raises its count to 2 instead of adding an entry.
        ErrorHandler handler(root.file("run/media/mmcblk0p2"));
        handler.storeError(event(1, 12, "fw"));
        handler.storeError(event(1, 12, "fw"));
        handler.storeError(event(7, 1, "odd"));
    }
    start();
    waitRunning();
    EXPECT_TRUE(hasLog("stored error (passive): event ERROR_EVENT_SYSTEM, id 12, count 2, 'fw'"));
    EXPECT_TRUE(hasLog("stored error (passive): event , id 1, count 1, 'odd'"));
}

TEST_F(DaemonTest, OwnErrorsAreStoredAsLogEntriesWithoutLooping)
{
    start();
    waitRunning();
    VqeSystemMsg wrong;
    // A system command does not belong on the error channel. The daemon turns the failure into an
    // error event of its own, with app 1 and id 0.
    ASSERT_EQ(sendMessage(wrong, BASE_MSG_SYS_CMD, kErrorChannel), 0);
    ASSERT_TRUE(waitUntil([&] { return hasLog("from event: app 1, id 0, 'handleErrorMsg:"); }, kWaitMs));
    // Leaves time for a loop to show: if reporting the error caused another report, the count
    // below would exceed 1 or more entries would appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stop(), 0);
    ErrorList stored;
    ErrorPersistentDb(root.file("run/media/mmcblk0p2")).load(stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].appid(), APPID_PANELMON);
    EXPECT_EQ(stored[0].event(), ERROR_EVENT_LOG);
    EXPECT_EQ(stored[0].count(), 1u);
    EXPECT_EQ(stored[0].errorstr().rfind("handleErrorMsg:", 0), 0u);
    EXPECT_EQ(countRenders("E: 00000000"), 0u);
}

// The damaged file is reported while the handler is built, before anybody
// listens on the error channel: the report waits for the listener and then
// lands in the table like the daemon's other own errors.
TEST_F(DaemonTest, ADamagedErrorFileAtStartIsReportedOnceTheListenerRuns)
{
    const std::string good = std::string("\x0b\x08\x02\x10\x01\x18\x2a\x22\x01\x78\x28\x03", 12);
    // One complete record followed by the first 7 of its 12 bytes, so the file breaks off inside
    // the second record.
    root.writeFile("run/media/mmcblk0p2/errors", good + good.substr(0, 7));
    start();
    waitRunning();
    ASSERT_TRUE(waitUntil([&] { return hasLog("from event: app 1, id 0, 'moveAside:"); }, kWaitMs)) << log.raw();
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(exists("run/media/mmcblk0p2/errors.damaged"));
    ErrorList stored;
    ErrorPersistentDb(root.file("run/media/mmcblk0p2")).load(stored);
    // The daemon's own report comes first in the list and the record that could still be read
    // comes after it.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].appid(), APPID_PANELMON);
    EXPECT_EQ(stored[0].event(), ERROR_EVENT_LOG);
    EXPECT_EQ(stored[0].count(), 1u);
    EXPECT_EQ(stored[0].errorstr().rfind("moveAside:", 0), 0u);
    // The good record before the damage stays, passive.
    EXPECT_EQ(stored[1].errorid(), 42u);
}

// ------------------------------------------------------ the page directory

TEST_F(DaemonTest, ALinkPlantedAtThePageDirectoryIsNeverFollowed)
{
    root.makeDirs("victim");
    root.writeFile("victim/keep", "precious");
    ASSERT_EQ(symlink(root.file("victim").c_str(), root.file("tmp/display").c_str()), 0);
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    // lstat is needed here: stat would follow the link and report the victim directory even if the
    // link were still in place.
    struct stat st;
    ASSERT_EQ(lstat(root.file("tmp/display").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(sendErrorEvent(event(1, 42)), 0);
    ASSERT_TRUE(waitUntil([&] { return exists("tmp/display/error_1_42"); }, kWaitMs));
    EXPECT_EQ(stop(), 0);
    // Checked after the stop, because clearing the page directory must not reach through the link
    // either.
    EXPECT_EQ(root.readFile("victim/keep"), "precious");
    EXPECT_FALSE(exists("victim/error_1_42"));
    EXPECT_FALSE(exists("tmp/display"));
}

TEST_F(DaemonTest, AnExistingDirectoryOfOursIsKeptAndTightened)
{
    root.makeDirs("tmp/display");
    // chmod is not subject to the umask, so the directory really starts with 0777.
    chmod(root.file("tmp/display").c_str(), 0777);
    root.writeFile("tmp/display/010.txt", "left over");
    start();
    // The old page is drawn only if the directory was kept with its content instead of being made
    // anew.
    ASSERT_TRUE(waitRendered("left over"));
    struct stat st;
    ASSERT_EQ(stat(root.file("tmp/display").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(DaemonTest, AnotherUsersDirectoryIsNotUsed)
{
    root.makeDirs("tmp/display");
    root.writeFile("tmp/display/010.txt", "planted");
    // Giving a directory to another user needs root rights, so this test has to run as root.
    ASSERT_EQ(chown(root.file("tmp/display").c_str(), 65534, 65534), 0);
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    ASSERT_EQ(sendErrorEvent(event(1, 42)), 0);
    ASSERT_TRUE(waitRendered("E: 01000042"));
    // The error is shown once from the event itself, then the default page returns, since no page
    // file could be written for it.
    ASSERT_TRUE(waitRendered(kDefault, 2));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(countRenders("planted"), 0u);
    EXPECT_FALSE(exists("tmp/display/error_1_42"));
    // The stop must leave this directory alone as well, although it removes the daemon's own one.
    EXPECT_EQ(root.readFile("tmp/display/010.txt"), "planted");
    EXPECT_TRUE(hasLog("belongs to user 65534, not used"));
    EXPECT_TRUE(hasLog("error E: 01000042 is not shown permanently on the display"));
}

TEST_F(DaemonTest, AFifoOrADirectoryAsAPageIsSkipped)
{
    start();
    waitRunning();
    ASSERT_TRUE(waitRendered(kDefault));
    // A plain open of a FIFO for reading blocks until a writer appears, which would halt the main
    // loop.
    ASSERT_EQ(mkfifo(root.file("tmp/display/010.fifo").c_str(), 0644), 0);
    root.makeDirs("tmp/display/020.dir/inner");
    root.writeFile("tmp/display/030.txt", "after");
    // The second drawing proves that the rotation has passed both odd entries again and not just
    // once.
    ASSERT_TRUE(waitRendered("after", 2));
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(exists("tmp/display")); // entries of every kind removed
}

TEST_F(DaemonTest, AnExceptionWhileTheErrorHandlerIsBuiltEndsInOrder)
{
    // The hook runs on the daemon's thread. If panelmon_main let the exception out, runner.get()
    // would rethrow it here instead of returning 0.
    timing.startStep = [](int step) {
        if (step == 4)
            throw std::runtime_error("no error list");
    };
    start();
    ASSERT_EQ(runner.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(runner.get(), 0);
    EXPECT_TRUE(hasLog("unhandled exception"));
    EXPECT_TRUE(hasLog("shutdown panel"));
    EXPECT_FALSE(exists("tmp/display"));
    EXPECT_EQ(display->mappings(), 0u);
}

TEST_F(DaemonTest, AnExceptionAfterStartReleasesEverythingStartSetUp)
{
    {
        ErrorHandler handler(root.file("run/media/mmcblk0p2"));
        handler.storeError(event(1, 12, "fw"));
    }
    // Step 10 is the last one with a hook, so nearly everything is set up by then and has to be
    // released again.
    timing.startStep = [](int step) {
        if (step == 10)
            throw std::runtime_error("late");
    };
    start();
    ASSERT_EQ(runner.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(runner.get(), 0);
    EXPECT_TRUE(hasLog("unhandled exception"));
    EXPECT_FALSE(exists("tmp/display"));
    EXPECT_EQ(display->mappings(), 0u);
    EXPECT_EQ(renderLines().back(), kDefault);
    ErrorList stored;
    ErrorPersistentDb(root.file("run/media/mmcblk0p2")).load(stored);
    // The error stored before the start must survive the failed start, and the exception must not
    // add an entry.
    EXPECT_EQ(stored.size(), 1u);
}

} // namespace
