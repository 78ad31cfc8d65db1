// The shell tools as a person runs them against the simulated camera: the
// board and the power service stand-in serve one root, the tools are the
// copies the board installed in its usr/bin, run with CAMERA_ROOT.
#include "libs_test_support.h"
#include "powermcu.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using vqe_testing::TestRoot;
using vqe_testing::readWholeFile;
using vqe_testing::waitUntil;

namespace {

constexpr int kStartMs = 20000;

struct Result {
    int status;
    std::string out;
    std::string err;
};

// A background program whose output goes to a file; stopped with SIGTERM.
class Service {
public:
    Service(const std::string& log, std::vector<std::string> args) : log_(log)
    {
        // args is the constructor's own copy, so its characters are writable and stay valid until
        // execv.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Both streams are duplicated from one descriptor and share its offset, so their lines
            // do not overwrite each other.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // SIGTERM lets the service end by itself. The waitpid holds the caller until it is gone, so
    // whatever is stopped next is no longer in use by it.
    ~Service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The whole log is searched on each poll, so text printed before the call counts too. The
    // result is false after kStartMs.
    bool waitFor(const std::string& text) const
    {
        return waitUntil([&] { return readWholeFile(log_).find(text) != std::string::npos; }, kStartMs);
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

class ToolsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = std::make_unique<Service>(root.file("board.out"),
                                          std::vector<std::string>{SIM_BOARD_PROGRAM, "--root", root.path(), "--no-disks"});
        ASSERT_TRUE(board->waitFor("ready\n")) << readWholeFile(root.file("board.out"));
        power = std::make_unique<Service>(root.file("voltward.out"),
                                          std::vector<std::string>{SIM_VOLTWARD_PROGRAM, "--root", root.path()});
        ASSERT_TRUE(power->waitFor("listening")) << readWholeFile(root.file("voltward.out"));
    }
    void TearDown() override
    {
        power.reset();
        board.reset();
    }

    // Runs a tool from the root's usr/bin, as the recorder and a person do.
    Result tool(const std::string& name, std::vector<std::string> args, int timeout_ms = 20000)
    {
        args.insert(args.begin(), root.file("usr/bin/" + name));
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Kept apart so that a test can compare either stream exactly. The next run truncates both
        // files, which is why Result holds their contents and not their paths.
        const std::string out = root.file("tmp/tool.out"), err = root.file("tmp/tool.err");
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        // A tool that hangs is killed and reaped here. The second waitpid fills status, so the
        // result becomes 128 + 9 = 137 along with the recorded failure.
        if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << name << " did not end";
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readWholeFile(out),
                readWholeFile(err)};
    }

    // Returns what follows "INFO: ", so the start of the log line does not matter to a comparison;
    // text without that mark is returned whole.
    static std::string infoText(const std::string& out)
    {
        const size_t at = out.find("INFO: ");
        return at == std::string::npos ? out : out.substr(at + 6);
    }

    TestRoot root;
    std::unique_ptr<Service> board;
    std::unique_ptr<Service> power;
};

TEST_F(ToolsE2E, VoltwardCliAsksAndChangesThePowerMicrocontroller)
{
    Result r = tool("voltward-cli", {"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.4.2\r\n");
    EXPECT_EQ(infoText(tool("voltward-cli", {"--getvolt"}).out), "RPC_CMD_GET_VOLT: 12040\n");
    EXPECT_EQ(infoText(tool("voltward-cli", {"-l"}).out), "RPC_CMD_GET_BL_ERRORS\nE03 fan stalled\nE07 undervoltage 11.2V\n");

    // The changes are made first and read back together: the 60 set with -n returns through -g,
    // and the list that held two errors above is empty after -c.
    EXPECT_EQ(tool("voltward-cli", {"-n", "60"}).status, 0);
    EXPECT_EQ(tool("voltward-cli", {"-c"}).status, 0);
    EXPECT_EQ(tool("voltward-cli", {"-w"}).status, 0);
    EXPECT_EQ(tool("voltward-cli", {"-p", "45"}).status, 0);
    EXPECT_EQ(infoText(tool("voltward-cli", {"-g"}).out), "RPC_CMD_GET_FAN: 60\n");
    EXPECT_EQ(infoText(tool("voltward-cli", {"-l"}).out), "RPC_CMD_GET_BL_ERRORS\n");
    // Read from the store on disk, since none of the options used here prints these two values.
    const sim::PowerMcuState chip = sim::PowerMcuStore(root.path()).read();
    EXPECT_FALSE(chip.watchdog);
    EXPECT_FLOAT_EQ(chip.temperature, 45.1f);

    EXPECT_EQ(tool("voltward-cli", {"-r"}).status, 0);
    // The service is a process of its own and may log the request after the tool has ended, so the
    // log is polled.
    EXPECT_TRUE(waitUntil([&] {
        return readWholeFile(root.file("sim/voltward.log")).find("SYS cmd=SYS_CMD_REBOOT appid=APPID_CLI") !=
               std::string::npos;
    }, kStartMs));

    // Comes last because the service stays silent from here on. The tool has to give up by itself,
    // within the time limit of tool().
    root.writeFile("sim/voltward.switches", "silent\n");
    r = tool("voltward-cli", {"-g"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERR : no answer from the power service\n"), std::string::npos);
}

TEST_F(ToolsE2E, VoltwardCliPrintsTheBoardsCpuTemperature)
{
    const std::string out = root.file("tmp/temp.out");
    // Forked here and not through tool(), because the program keeps printing until it is stopped.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execl(root.file("usr/bin/voltward-cli").c_str(), "voltward-cli", "-t", nullptr);
        _exit(127);
    }
    // The first value must be seen before the raw file changes, or 50.0 might never be printed.
    // Seeing 69.5 afterwards shows that the running tool reads the file again.
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(out).find("cpu temp: 50.0\n") != std::string::npos; }, kStartMs));
    root.writeFile("sys/bus/iio/devices/iio:device0/in_temp0_ps_temp_raw", "45000\n");
    EXPECT_TRUE(waitUntil([&] { return readWholeFile(out).find("cpu temp: 69.5\n") != std::string::npos; }, kStartMs));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

TEST_F(ToolsE2E, UpdaterFlashesThePowerMicrocontroller)
{
    Result r = tool("voltward-updater", {"-i"});
    EXPECT_EQ(r.status, 0);
    // One more newline than voltward-cli prints for the same version.
    EXPECT_EQ(r.out, "1.4.2\r\n\n");

    // The image sim-voltward lays out for people to try.
    const std::string good = root.file("sim/powermcu/example.hex");
    r = tool("voltward-updater", {"-f", good});
    EXPECT_EQ(r.status, 0);
    // The stored flash text has to equal the whole image file.
    EXPECT_EQ(sim::PowerMcuStore(root.path()).read().flash, readWholeFile(good));

    // The bytes of the first record before its checksum add up to 0x1BA. Intel HEX wants the value
    // that brings the low byte to zero, 0x100 - 0xBA = 0x46, but the record ends in 47.
    const std::string damaged = root.writeFile("fw/damaged.hex", ":080000000C9434000C943E0047\n:00000001FF\n");
    r = tool("voltward-updater", {"-f", damaged});
    // 255 sets a refused image apart from the 1 of a write that stops halfway, below.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("bad checksum. Aborting!"), std::string::npos);
    // The image is turned down without leaving the microcontroller in its boot loader.
    EXPECT_FALSE(sim::PowerMcuStore(root.path()).read().boot_loader);

    // Set only after the good and the damaged image were tried, since the halfway write leaves the
    // microcontroller unable to answer for the rest of the test.
    root.writeFile("sim/powermcu/avrdude.switches", "halfway\n");
    r = tool("voltward-updater", {"-f", good});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("waits in its boot loader"), std::string::npos);
    // The boot loader answers nobody now: neither the service nor the UART.
    r = tool("voltward-cli", {"-i"});
    EXPECT_EQ(r.status, 1);
    r = tool("voltward-updater", {"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("1.4.2"), std::string::npos);
}

TEST_F(ToolsE2E, PhyconfInitialisesAndConfiguresTheChain)
{
    // 0x5 is binary 101, so bits 0 and 2 are set: phys 0 and 2 become outputs, while 1 and 3,
    // whose bits are clear, become inputs.
    const Result r = tool("phyconf", {"--init", "-v", "-m", "0x5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Initialized 6 phys.\n");
    EXPECT_NE(r.out.find("Configured phy 2 as OUTPUT\nConfigured phy 3 as INPUT\n"), std::string::npos);
    const std::string state = readWholeFile(root.file("sim/phys/state"));
    // The units count down as the phys count up: phy 0 has unit 31, phy 1 has 30 and phy 2 has 29.
    EXPECT_NE(state.find("phy 0 unit 31 direction output sleep auto"), std::string::npos);
    EXPECT_NE(state.find("phy 1 unit 30 direction input sleep auto"), std::string::npos);
    EXPECT_NE(state.find("phy 2 unit 29 direction output sleep auto"), std::string::npos);
    // Six phys are numbered 0 to 5, so phy 6 is the first without a unit.
    EXPECT_NE(state.find("phy 6 unit none"), std::string::npos);
}

} // namespace
