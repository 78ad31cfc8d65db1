// Start-up, firmware-link cycles and exit policy, through recorder_main with
// a scripted link: what the program logs, which outside scripts it runs,
// what it asks of the power service and which error events it publishes.
#include "app.h"

#include "lumivant_double.h"
#include "mainloop.h"

#include "libs_test_support.h"
#include "vqe_common/bus.h"
#include "vqe_common/camera_root.h"
#include "vqe_common/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

using link_double::Cycle;
using vqe_testing::LogCapture;
using vqe_testing::TestRoot;
using namespace vqe_common;

namespace {

// A message carrying this text is never stored, so it must not match anything the program itself
// sends.
const char k_marker[] = "end-of-test-marker";

// Listens on the root's system and error channels and keeps what arrives.
class BusListener {
public:
    // The callbacks are set before the handlers start, since messages may come in on the handlers'
    // threads from then on; that is also why each callback takes the mutex.
    BusListener()
    {
        system_.systemCallback = [this](VqeSystemMsg& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (m.name() == k_marker)
                system_marker_ = true;
            else
                system_msgs_.push_back(m);
        };
        errors_.errorEventCallback = [this](VqeErrorEventMsg& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (e.errorstr() == k_marker)
                error_marker_ = true;
            else
                events_.push_back(e);
        };
        std::string sys = kSystemChannel;
        std::string err = kErrorChannel;
        EXPECT_EQ(system_.startCommHandler(sys), 0);
        EXPECT_EQ(errors_.startCommHandler(err), 0);
        // Waits until both sockets accept connections: a message sent with nobody listening is
        // lost, not queued.
        EXPECT_TRUE(vqe_testing::waitForUnixListener(vqe_testing::ipcPath(rootedAddress(sys)), 5000));
        EXPECT_TRUE(vqe_testing::waitForUnixListener(vqe_testing::ipcPath(rootedAddress(err)), 5000));
    }

    // Both handlers must stop in this body: members are destroyed in reverse order, so the mutex
    // and the vectors would go before the CommHandlers whose callbacks use them.
    ~BusListener()
    {
        system_.stopCommHandler();
        errors_.stopCommHandler();
    }

    // Everything sent before this call has arrived once the markers have.
    // Each message comes on a connection of its own, so a marker may still
    // overtake one: first wait for what the caller expects to have come.
    void settle(size_t system_expected = 0, size_t errors_expected = 0)
    {
        // A timeout here is not a failure by itself; the caller's own comparison then shows what
        // is missing.
        vqe_testing::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return system_msgs_.size() >= system_expected && events_.size() >= errors_expected;
            },
            10000);
        VqeSystemMsg sys;
        sys.set_name(k_marker);
        VqeErrorEventMsg err;
        err.set_errorstr(k_marker);
        ASSERT_EQ(sendSystemMessage(sys), 0);
        ASSERT_EQ(sendErrorEvent(err), 0);
        // The marker flags stay set until reset(), so a second settle() on the same listener
        // without it would return without waiting for its new markers.
        ASSERT_TRUE(vqe_testing::waitUntil(
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                return system_marker_ && error_marker_;
            },
            10000));
    }

    // Forgets what has arrived so far.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        system_msgs_.clear();
        events_.clear();
        system_marker_ = false;
        error_marker_ = false;
    }

    // System commands received, e.g. {SYS_CMD_SHUTDOWN}.
    std::vector<int> commands()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> out;
        for (const auto& m : system_msgs_) {
            EXPECT_EQ(m.appid(), APPID_VIDEO);
            out.push_back(m.cmd());
        }
        return out;
    }

    // System error events by id, e.g. {12, 13}.
    std::vector<uint32_t> systemEvents()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> out;
        for (const auto& e : events_) {
            EXPECT_EQ(e.appid(), APPID_VIDEO);
            if (e.event() == ERROR_EVENT_SYSTEM) {
                EXPECT_EQ(e.errorstr(), "");
                out.push_back(e.errorid());
            }
        }
        return out;
    }

    // errorStr of each ERROR_EVENT_LOG.
    std::vector<std::string> logEvents()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.event() == ERROR_EVENT_LOG) {
                EXPECT_EQ(e.errorid(), 0u);
                out.push_back(e.errorstr());
            }
        }
        return out;
    }

private:
    CommHandler system_;
    CommHandler errors_;
    std::mutex mutex_;
    std::vector<VqeSystemMsg> system_msgs_;
    std::vector<VqeErrorEventMsg> events_;
    bool system_marker_ = false;
    bool error_marker_ = false;
};

class PolicyTest : public ::testing::Test {
protected:
    // Every test starts from a camera that would run normally: both disks present, both scripts
    // succeeding and the clean flag in place.
    void SetUp() override
    {
        root_.writeFile("dev/sda", "");
        root_.writeFile("dev/sdb", "");
        setScripts(0, 0);
        root_.writeFile("update/clean", "");
        // A free port: the default one may be taken on this machine.
        setenv("DKX_CTRL_LISTEN", "127.0.0.1:0", 1);
    }

    void TearDown() override
    {
        // The hook and the signal handlers belong to the process: a hook left by run() would go on
        // publishing the errors of the next test.
        setErrorHook(nullptr);
        for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
            signal(s, SIG_DFL);
    }

    // Stand-ins for the log packer and the boot-environment script that
    // record their calls and end with the given status.
    void setScripts(int packlogs_status, int setenv_status)
    {
        // "$*" is empty for a script called without arguments, but the space before it is still
        // written, hence the expected "packlogs.sh " with a space at its end. Appending keeps
        // several calls in their order.
        const std::string record = "echo \"$(basename \"$0\") $*\" >> \"$CAMERA_ROOT/tmp/calls\"\n";
        vqe_testing::writeStubProgram(root_, "usr/bin/packlogs.sh",
                                      record + "exit " + std::to_string(packlogs_status) + "\n");
        vqe_testing::writeStubProgram(root_, "usr/sbin/tormelind-fw-setenv.sh",
                                      record + "exit " + std::to_string(setenv_status) + "\n");
    }

    // The program name is inserted before the pointers are taken, as an insertion may move the
    // strings. args is a copy that lives through the call, so the program gets writable text. argv
    // ends with a null pointer that argc does not count.
    int run(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), "dkx-videobuf-app");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return recorder_main(static_cast<int>(args.size()), argv.data());
    }

    // Log lines with their tags.
    std::vector<std::string> logLines()
    {
        std::vector<std::string> out;
        for (const auto& line : log_.lines()) {
            std::string text = line.text;
            // The test's own bus listeners log as they come and go.
            if (text.rfind("CommHandler Thread", 0) == 0)
                continue;
            // The control socket's lines are its own tests' matter.
            if (text.rfind("CONTROL: ", 0) == 0)
                continue;
            // A tag is four characters wide, so an error reads "ERR : text" with a space before
            // the colon.
            out.push_back(line.tag + ": " + text);
        }
        return out;
    }

    std::vector<std::string> scriptCalls()
    {
        std::vector<std::string> out;
        std::string all = root_.readFile("tmp/calls");
        size_t start = 0;
        while (start < all.size()) {
            // The loop relies on each line ending in a newline, which echo writes. For "a\nb\n" it
            // yields "a" and "b", and start ends at 4, the size of the text.
            size_t end = all.find('\n', start);
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    bool cleanFlagExists() const
    {
        struct stat st;
        return stat(root_.file("update/clean").c_str(), &st) == 0;
    }

    TestRoot root_;
    LogCapture log_{root_};
};

// One row of the table. The rows fill it by position, so the order of the fields here must match
// the order of the values in policyCases().
struct PolicyCase {
    const char* name;
    std::vector<Cycle> cycles;
    int packlogs_status;
    int setenv_status;
    int status;
    std::vector<std::string> lines; // after "Program started"
    std::vector<std::string> calls;
    bool clean_removed;
    std::vector<int> commands;
    std::vector<uint32_t> events;
    // Just a number, because the text of such an event contains a source line number that moves
    // with edits to the program.
    size_t log_events;
    int cycles_run;
};

// A link that comes up and ends with these exit flags. A signal adds the terminate flag 0x10, so
// bits(0x08, SIGTERM) is logged as 0x00000018.
Cycle bits(uint32_t b, int signal = 0)
{
    Cycle c;
    c.bits = b;
    c.signal = signal;
    return c;
}

// A link that does not come up, with error as the errno it leaves, positive or negative; the run
// then returns -1.
Cycle failing(int error)
{
    Cycle c;
    c.fail = true;
    c.error = error;
    return c;
}

// A run that a step ends with errors.
Cycle failingRun(int error)
{
    // 0x20 is the error flag; error is the number that the final warning reports, such as 104 for
    // ECONNRESET.
    Cycle c = bits(0x20);
    c.error = error;
    return c;
}

const char* k_started = "INFO: Program started";

// The flags as the cases use them: 0x01 power off, 0x02 reboot, 0x04 update, 0x08 restart, 0x10
// terminate, 0x20 error. With one of the first three the flags come back whole as the exit status,
// so 0x09 returns 9. An error returns 1, a link that fails to come up returns -1, and the other
// cases here return 0.
std::vector<PolicyCase> policyCases()
{
    const std::string terminated = "INFO: Application will be terminated";
    const std::string with_errors = "INFO: Application will be terminated with errors";
    const std::string succeeded = "INFO: Program succeeded";
    // No step failed: none of these runs ended on an error of its own.
    const std::string failed = "WARN: Program failed: 0 (Success).";
    const std::string packlogs = "INFO: Packlogs and rotate.";
    const std::string restarted = "INFO: Lumivant firmware will be restarted";
    auto exiting = [](const char* flags) { return std::string("INFO: exiting with exit code ") + flags; };
    // When flags meet, one decides: power off over restart (0x09), reboot over update (0x06),
    // error over restart (0x28) and over terminate (0x30), terminate over restart (0x18). Each
    // restart carried out publishes event 12, each end by error event 13. Logs are packed for a
    // power off or a reboot, not for an update. A failing script is logged and published but
    // changes neither the power request nor the status.
    return {
        {"power off", {bits(0x01)}, 0, 0, 0x01,
         {exiting("0x00000001"), "INFO: System will be powered of", packlogs, failed},
         {"packlogs.sh "}, false, {SYS_CMD_SHUTDOWN}, {}, 0, 1},
        {"reboot", {bits(0x02)}, 0, 0, 0x02,
         {exiting("0x00000002"), "INFO: System will be rebooted", packlogs, failed},
         {"packlogs.sh "}, false, {SYS_CMD_REBOOT}, {}, 0, 1},
        {"update", {bits(0x04)}, 0, 0, 0x04,
         {exiting("0x00000004"), "INFO: System will be rebooted with update", failed},
         {"tormelind-fw-setenv.sh bootstate update"}, true, {SYS_CMD_REBOOT}, {}, 0, 1},
        {"error", {bits(0x20)}, 0, 0, 1, {exiting("0x00000020"), with_errors, failed}, {}, false, {}, {13}, 0, 1},
        {"terminate", {bits(0x10)}, 0, 0, 0, {exiting("0x00000010"), terminated, succeeded}, {}, false, {}, {}, 0, 1},
        {"signal", {bits(0, SIGHUP)}, 0, 0, 0, {exiting("0x00000010"), terminated, succeeded}, {}, false, {}, {}, 0,
         1},
        {"restart then terminate", {bits(0x08), bits(0x10)}, 0, 0, 0,
         {exiting("0x00000008"), restarted, exiting("0x00000010"), terminated, succeeded}, {}, false, {}, {12}, 0, 2},
        {"restart twice then error", {bits(0x08), bits(0x08), bits(0x20)}, 0, 0, 1,
         {exiting("0x00000008"), restarted, exiting("0x00000008"), restarted, exiting("0x00000020"), with_errors,
          failed},
         {}, false, {}, {12, 12, 13}, 0, 3},
        // No known bit: the texts disagree with the status, which stays 0.
        {"no known bit", {bits(0x40)}, 0, 0, 0, {exiting("0x00000040"), with_errors, succeeded}, {}, false, {}, {}, 0,
         1},
        {"restart with terminate", {bits(0x18)}, 0, 0, 0, {exiting("0x00000018"), terminated, succeeded}, {}, false,
         {}, {}, 0, 1},
        {"restart with signal", {bits(0x08, SIGTERM)}, 0, 0, 0, {exiting("0x00000018"), terminated, succeeded}, {},
         false, {}, {}, 0, 1},
        {"restart with error", {bits(0x28)}, 0, 0, 1, {exiting("0x00000028"), with_errors, failed}, {}, false, {},
         {13}, 0, 1},
        {"restart with power off", {bits(0x09)}, 0, 0, 0x09,
         {exiting("0x00000009"), "INFO: System will be powered of", packlogs, failed}, {"packlogs.sh "}, false,
         {SYS_CMD_SHUTDOWN}, {}, 0, 1},
        {"error of a failed step", {failingRun(ECONNRESET)}, 0, 0, 1,
         {exiting("0x00000020"), with_errors, "WARN: Program failed: 104 (Connection reset by peer)."}, {}, false,
         {}, {13}, 0, 1},
        {"error with signal", {bits(0x20, SIGINT)}, 0, 0, 1, {exiting("0x00000030"), with_errors, failed}, {}, false,
         {}, {13}, 0, 1},
        {"reboot and update", {bits(0x06)}, 0, 0, 0x06,
         {exiting("0x00000006"), "INFO: System will be rebooted", packlogs, failed}, {"packlogs.sh "}, false,
         {SYS_CMD_REBOOT}, {}, 0, 1},
        {"failing packlogs", {bits(0x01)}, 3, 0, 0x01,
         {exiting("0x00000001"), "INFO: System will be powered of", packlogs,
          "ERR : Error while running packlogs script!", failed},
         {"packlogs.sh "}, false, {SYS_CMD_SHUTDOWN}, {}, 1, 1},
        {"failing boot-environment script", {bits(0x04)}, 0, 1, 0x04,
         {exiting("0x00000004"), "INFO: System will be rebooted with update", "ERR : system call failed: fw_setenv",
          failed},
         {"tormelind-fw-setenv.sh bootstate update"}, true, {SYS_CMD_REBOOT}, {}, 1, 1},
        {"link fails at once", {failing(ENODEV)}, 0, 0, -1,
         {"ERR : Failed to initialize lumivant communication: 19 (No such device)."}, {}, false, {}, {}, 1, 1},
        // A module that reported through logErrno leaves a negative errno.
        {"link fails after a restart", {bits(0x08), failing(-EIO)}, 0, 0, -1,
         {exiting("0x00000008"), restarted, "ERR : Failed to initialize lumivant communication: 5 (Input/output error)."},
         {}, false, {}, {12}, 1, 2},
    };
}

// One listener serves the whole table, so whatever outlives a case (script calls, clean flag,
// caught signals, log, received messages) is cleared, or measured from a starting point, in each
// round.
TEST_F(PolicyTest, ExitFlagsDecideWhatHappensNext)
{
    BusListener bus;
    for (const PolicyCase& c : policyCases()) {
        SCOPED_TRACE(c.name);
        unlink(root_.file("tmp/calls").c_str());
        root_.writeFile("update/clean", "");
        setScripts(c.packlogs_status, c.setenv_status);
        // Each case starts without a signal caught, as the process does.
        mainloop_signal_reset();
        link_double::script(c.cycles);
        // The log grows over all cases; its length before the run marks where the lines of this
        // case begin.
        std::vector<std::string> before = logLines();

        const int status = run();
        // System events and log events share the error channel, so their numbers are added:
        // "failing packlogs" waits for one command and 0 + 1 events.
        bus.settle(c.commands.size(), c.events.size() + c.log_events);

        EXPECT_EQ(status, c.status);
        const std::vector<std::string> all = logLines();
        std::vector<std::string> lines(all.begin() + static_cast<long>(before.size()), all.end());
        std::vector<std::string> expected = {k_started};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(scriptCalls(), c.calls);
        EXPECT_EQ(cleanFlagExists(), !c.clean_removed);
        EXPECT_EQ(bus.commands(), c.commands);
        EXPECT_EQ(bus.systemEvents(), c.events);
        EXPECT_EQ(bus.logEvents().size(), c.log_events);
        EXPECT_EQ(link_double::inits(), c.cycles_run);
        // Every link that came up was torn down again.
        EXPECT_EQ(link_double::destroys(), c.status == -1 ? c.cycles_run - 1 : c.cycles_run);
        EXPECT_EQ(link_double::lastIndex(), 0u);
        EXPECT_EQ(link_double::lastFirmware(), "lumivant-firmware.elf");
        EXPECT_EQ(link_double::lastChannel(), "vbuf_ctrl");
        // run() leaves the hook installed. It is removed before the listener is emptied, so that
        // errors reported between two cases do not count for the next one.
        setErrorHook(nullptr);
        bus.reset();
    }
}

TEST_F(PolicyTest, LoggedErrorsBecomeEventsNamingTheirPlace)
{
    link_double::script({failing(ENODEV)});
    BusListener bus;
    // One event comes from this failed start, the other from the call below. That call has to stay
    // directly under the line that computes __LINE__ + 1: even a comment between them would make
    // the expected number wrong.
    EXPECT_EQ(run(), -1);
    // The hook stays installed; every reported error gives one event.
    const unsigned long line = __LINE__ + 1;
    reportError("a test error\n");
    bus.settle(0, 2);
    // Each event comes on a connection of its own: their order may differ.
    auto events = bus.logEvents();
    ASSERT_EQ(events.size(), 2u);
    // Sorting puts "TestBody", the function that googletest makes of this test, before "runCycle",
    // as capitals sort before small letters.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events[0], "TestBody:" + std::to_string(line));
    EXPECT_EQ(events[1].rfind("runCycle:", 0), 0u) << events[1];
}

TEST_F(PolicyTest, HookWithNobodyListeningLogsEachFailureOnce)
{
    setErrorHook(reportInternalError);
    reportError("first\n");
    reportError("second\n");
    // Each error, then the failed publication of its event; nothing more.
    const auto lines = log_.lines();
    // The expected order is first, failed dial, second, failed dial. If a failed publication went
    // through the hook as well, it would report itself again and again; the count of four rules
    // that out.
    ASSERT_EQ(lines.size(), 4u) << log_.raw();
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[2].text, "second");
    for (size_t i : {1u, 3u}) {
        EXPECT_EQ(lines[i].tag, "ERR ");
        EXPECT_NE(lines[i].text.find("nng_dial"), std::string::npos) << lines[i].text;
    }
}

TEST_F(PolicyTest, NullFunctionGivesAnEmptyPlace)
{
    BusListener bus;
    // Without a function name the line number is dropped as well, giving "" rather than ":12"; the
    // event is still sent.
    reportInternalError(nullptr, 12);
    reportInternalError("handler", 345);
    bus.settle(0, 2);
    auto events = bus.logEvents();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"", "handler:345"}));
}

TEST_F(PolicyTest, PowerRequestsReportWhetherTheyWereSent)
{
    {
        BusListener bus;
        EXPECT_EQ(sendPowerOffMsgToSystem(0), 0);
        EXPECT_EQ(sendPowerOffMsgToSystem(1), 0);
        // 2 and -1 are refused without a message, which the comparison with exactly two commands
        // below confirms.
        EXPECT_EQ(sendPowerOffMsgToSystem(2), -1);
        EXPECT_EQ(sendPowerOffMsgToSystem(-1), -1);
        bus.settle(2, 0);
        auto commands = bus.commands();
        // Both sides are sorted because the two messages come on separate connections and may
        // arrive in either order.
        std::sort(commands.begin(), commands.end());
        std::vector<int> expected = {SYS_CMD_SHUTDOWN, SYS_CMD_REBOOT};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(commands, expected);
    }
    // Nobody listening: the request is lost and says so.
    EXPECT_EQ(sendPowerOffMsgToSystem(0), -1);
}

TEST_F(PolicyTest, PowerOffWithoutThePowerServiceStillEndsWithTheFlags)
{
    // There is no BusListener here: the power request fails, yet the logs are packed and the flags
    // are still the exit status.
    link_double::script({bits(0x01)});
    EXPECT_EQ(run(), 0x01);
    EXPECT_EQ(scriptCalls(), std::vector<std::string>{"packlogs.sh "});
}

TEST_F(PolicyTest, UpdateWithoutCleanFlagOrScriptGoesOn)
{
    unlink(root_.file("update/clean").c_str());
    unlink(root_.file("usr/sbin/tormelind-fw-setenv.sh").c_str());
    link_double::script({bits(0x04)});
    BusListener bus;
    EXPECT_EQ(run(), 0x04);
    // One command and one event: the missing script is reported, the missing clean flag is not.
    bus.settle(1, 1);
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERR : system call failed: fw_setenv"), lines.end());
    EXPECT_EQ(bus.commands(), std::vector<int>{SYS_CMD_REBOOT});
    EXPECT_EQ(bus.logEvents().size(), 1u);
}

TEST_F(PolicyTest, MissingSsdStopsBeforeAnyLink)
{
    for (const char* missing : {"dev/sda", "dev/sdb"}) {
        SCOPED_TRACE(missing);
        root_.writeFile("dev/sda", "");
        root_.writeFile("dev/sdb", "");
        unlink(root_.file(missing).c_str());
        link_double::script({bits(0x10)});
        BusListener bus;
        const size_t before = logLines().size();
        EXPECT_EQ(run(), -1);
        bus.settle(0, 1);
        const auto all = logLines();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  (std::vector<std::string>{"INFO: Program started", "WARN: SSD access failed"}));
        // The missing disk is published as system event 11 and logged as a warning, which gives no
        // log event. No link is tried, although a cycle is scripted.
        EXPECT_EQ(bus.systemEvents(), std::vector<uint32_t>{11});
        EXPECT_TRUE(bus.logEvents().empty());
        EXPECT_EQ(link_double::inits(), 0);
        setErrorHook(nullptr);
    }
}

TEST_F(PolicyTest, StartUpCreatesTheStorageDirectories)
{
    // The product name becomes a directory name, so its trailing newline must be cut off first.
    root_.writeFile("etc/petalinux/product", "tormelind\n");
    link_double::script({bits(0x10)});
    EXPECT_EQ(run(), 0);
    struct stat st;
    EXPECT_EQ(stat(root_.file("run/media/mmcblk0p2/tormelind").c_str(), &st), 0);
    EXPECT_EQ(stat(root_.file("run/media/mmcblk0p2/persistent").c_str(), &st), 0);
}

TEST_F(PolicyTest, VerbosityOptionsRaiseTheLogLevel)
{
    struct Case {
        std::vector<std::string> args;
        uint8_t level;
    };
    // The last option wins, they do not add up: "-vv" followed by "-v" ends at the debug level. A
    // stray word and options with values do not keep a later "-vv" from being read.
    const std::vector<Case> cases = {
        {{}, LOG_LEVEL_INFO},
        {{"-v"}, LOG_LEVEL_DBG},
        {{"-vv"}, LOG_LEVEL_TRC},
        {{"-vv", "-v"}, LOG_LEVEL_DBG},
        {{"stray", "-f", "1000", "-b", "20", "-vv"}, LOG_LEVEL_TRC},
    };
    for (const Case& c : cases) {
        // The log level belongs to the process, so each round sets it back; otherwise the level
        // left by the round before could pass for this one's result.
        setLogLevel(LOG_LEVEL_INFO);
        link_double::script({bits(0x10)});
        EXPECT_EQ(run(c.args), 0);
        EXPECT_EQ(getLogLevel(), c.level);
        setErrorHook(nullptr);
    }
    setLogLevel(LOG_LEVEL_INFO);
}

} // namespace
