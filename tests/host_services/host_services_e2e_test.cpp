// Power off, the boot-image switch and the settings store through the real
// program: the scripted firmware end asks, the board's files and stand-ins
// and the power service stand-in show what happened.
#include "firmware_sequences.h"
#include "host_files.h"
#include "in_process_board.h"
#include "libs_test_support.h"
#include "scripted_firmware.h"
#include "voltward_service.h"

#include "wire/rpmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using sim::LinkMessage;
using vqe_testing::TestRoot;

namespace {

// Milliseconds. This limits one wait, not a whole test, so a test with several waits may run for a
// multiple of it.
constexpr int kWait = 20000;

class App {
public:
    explicit App(const TestRoot& root) : out_(root.file("tmp/app.out"))
    {
        // argv needs writable characters, so the path is copied into a string that lives until
        // posix_spawn has returned.
        std::string program = DKX_VIDEOBUF_APP;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The order counts: stdout is opened on the file first and stderr is then duplicated from
        // it. Both share one file offset, so neither overwrites the other's lines.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // posix_spawn returns the error number itself, so 0 means success. EXPECT is used because
        // ASSERT returns from the function, which a constructor does not allow.
        EXPECT_EQ(0, posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills and reaps a recorder that a test left running. wait() and kill9() reset pid_ to -1
    // after reaping, and the check below matters because kill() with -1 would signal every process
    // it is allowed to.
    ~App()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, -1 when it did not end in time, -2 when killed by a signal.
    int wait(int timeout_ms = kWait)
    {
        int status = 0;
        // waitpid has no timeout of its own, so it is polled with WNOHANG. After a timeout pid_
        // keeps its value and the destructor still ends the child.
        if (!vqe_testing::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    // SIGKILL cannot be caught, so the recorder gets no chance to finish or tidy up a half-written
    // file. The waitpid ensures it is gone before the test looks at the files.
    void kill9()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string out() const { return vqe_testing::readWholeFile(out_); }

private:
    std::string out_;
    pid_t pid_ = -1;
};

class HostServicesE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        board_ = sim::start_in_process_board(root_, firmware_, &error);
        ASSERT_NE(nullptr, board_) << error;
        power_ = std::make_unique<sim::VoltwardService>(root_.path(), std::make_shared<sim::FixedPower>());
        ASSERT_EQ(0, power_->start(&error)) << error;
    }
    void TearDown() override
    {
        // Printed before anything is torn down. app_ is null when the test failed before a
        // recorder was started.
        if (HasFailure())
            std::cerr << "recorder output:\n" << (app_ ? app_->out() : "") << "commands:\n"
                      << root_.readFile(sim::kCommandsLog);
        // The recorder goes first, so it is not left running against a board and a power service
        // that are already destroyed.
        app_.reset();
        power_.reset();
        board_.reset();
    }

    void startLinked()
    {
        app_ = std::make_unique<App>(root_);
        ASSERT_TRUE(firmware_.wait_received(wire::RPMSG_LINK_OPEN, 1, kWait)) << app_->out();
    }

    // A missing answer is recorded as a failure but does not stop the test; the caller then gets
    // the message as it was default-made or left by sim::ask.
    LinkMessage ask(uint16_t id, const std::vector<uint8_t>& payload = {})
    {
        LinkMessage answer;
        EXPECT_NE(-1, sim::ask(firmware_, id, payload, &answer, kWait)) << "no answer to " << id;
        return answer;
    }

    bool powerLogged(const std::string& prefix)
    {
        // Polled, because the line may arrive after the recorder's answer. rfind(prefix, 0)
        // matches at position 0 only, so text after the prefix does not matter.
        return vqe_testing::waitUntil(
            [&] {
                for (const std::string& line : power_->lines())
                    if (line.rfind(prefix, 0) == 0)
                        return true;
                return false;
            },
            kWait);
    }

    TestRoot root_;
    sim::ScriptedFirmware firmware_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::VoltwardService> power_;
    std::unique_ptr<App> app_;
};

} // namespace

TEST_F(HostServicesE2E, PowerOffPacksTheLogsAndTellsThePowerService)
{
    startLinked();
    EXPECT_EQ(0, ask(wire::RPMSG_SHUTDOWN, {0, 0}).status);
    EXPECT_EQ(1, app_->wait());   // the power-off exit flag
    // The whole log is compared, so this also shows that no second command was logged.
    EXPECT_EQ("packlogs.sh\n", root_.readFile(sim::kCommandsLog));
    EXPECT_TRUE(powerLogged("SYS cmd=SYS_CMD_SHUTDOWN appid=APPID_VIDEO"));
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(HostServicesE2E, TheBootImageSwitchEndsTheRunForAReboot)
{
    startLinked();
    EXPECT_EQ(0, ask(wire::RPMSG_APPIMAGE, {1, 0}).status);
    EXPECT_EQ(2, app_->wait());   // the reboot exit flag
    const std::string boot = std::string(sim::kBootDir) + "/";
    // Only as many characters as the marker text has are compared; the image may continue after
    // it.
    EXPECT_EQ(sim::kBootImageBrel, root_.readFile(boot + "boot.bin").substr(0, strlen(sim::kBootImageBrel)));
    EXPECT_EQ(sim::kBootImageKx, root_.readFile(boot + "boot0032.bin").substr(0, strlen(sim::kBootImageKx)));
    EXPECT_EQ("brel", root_.readFile(boot + "appimage.txt"));
    // The order is part of the check: the boot state is set before the logs are packed.
    EXPECT_EQ("tormelind-fw-setenv.sh bootstate firstboot\npacklogs.sh\n", root_.readFile(sim::kCommandsLog));
    EXPECT_TRUE(powerLogged("SYS cmd=SYS_CMD_REBOOT appid=APPID_VIDEO"));
}

TEST_F(HostServicesE2E, ARecorderKilledMidTransferLeavesThePreviousSettings)
{
    startLinked();
    const std::string first(72, '\x11');
    // Three statuses: the open, one chunk, since 72 bytes fit into 488, and the activate.
    EXPECT_EQ(std::vector<int32_t>({0, 0, 0}), sim::save_file(firmware_, "core_settings", first, false, kWait));

    EXPECT_EQ(0, ask(wire::RPMSG_CONFIG_OPEN, sim::config_request("core_settings", false, 72)).status);
    // Sends 40 of the 72 announced bytes and no activate, so the transfer is left open. The byte
    // 0x22 tells the new data from the old 0x11.
    EXPECT_EQ(0, ask(wire::RPMSG_CONFIG_SAVE, std::vector<uint8_t>(40, 0x22)).status);
    app_->kill9();

    const std::string dir = "run/media/mmcblk0p2/dorniket/";
    // The new bytes sit in the .tmp file while the finished file is untouched: an unactivated save
    // must not alter what is loaded later.
    EXPECT_EQ(first, root_.readFile(dir + "config_core_settings"));
    EXPECT_EQ(std::string(40, '\x22'), root_.readFile(dir + "config_core_settings.tmp"));

    // The next recorder serves the finished file.
    firmware_.detach();
    // The new App is built before the old one is destroyed. That is harmless here, as kill9 left
    // the old one without a pid.
    app_ = std::make_unique<App>(root_);
    ASSERT_TRUE(firmware_.wait_received(wire::RPMSG_LINK_OPEN, 2, kWait));
    std::string content;
    EXPECT_EQ(0, sim::load_file(firmware_, "core_settings", content, false, kWait));
    EXPECT_EQ(first, content);
}

// The firmware's save_settings as it reaches the recorder: five files, each
// OPEN, chunks of 488 bytes and ACTIVATE; then its start-up reads them
// back. The times are reported, not judged.
TEST_F(HostServicesE2E, ASaveOfTheFiveSettingsFilesAndAnInventoryWrite)
{
    startLinked();
    const struct {
        const char* name;
        size_t size;
    } files[] = {{"core_settings", 72}, {"critical_settings", 24}, {"system_settings", 180},
                 {"chain_settings", 4640}, {"lens_settings", 20}};
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        // The fill byte is the low byte of the size: 72 gives 0x48 and 4640 (0x1220) gives 0x20.
        // It differs for all five files, so mixed-up contents would show.
        const std::string content(f.size, static_cast<char>(f.size));
        const std::vector<int32_t> statuses = sim::save_file(firmware_, f.name, content, false, kWait);
        // One status for the open, one for each chunk, rounded up, and one for the activate: 72
        // bytes give 3, and 4640 give 2 + 5127 / 488 = 12.
        EXPECT_EQ(std::vector<int32_t>(2 + (f.size + 487) / 488, 0), statuses) << f.name;
    }
    const auto saved = std::chrono::steady_clock::now();
    for (const auto& f : files) {
        const std::string path = std::string("run/media/mmcblk0p2/dorniket/config_") + f.name;
        EXPECT_EQ(std::string(f.size, static_cast<char>(f.size)), root_.readFile(path)) << f.name;
        struct stat st;
        // stat has to fail: an activated save leaves no .tmp file behind.
        EXPECT_NE(0, stat(root_.file(path + ".tmp").c_str(), &st));
        std::string read;
        EXPECT_EQ(0, sim::load_file(firmware_, f.name, read, false, kWait));
        EXPECT_EQ(std::string(f.size, static_cast<char>(f.size)), read);
    }

    // The board's chip holds a valid record: erase it, then write one.
    std::string record = vqe_testing::readWholeFile(root_.file(sim::kEepromFile)).substr(0, 104);
    EXPECT_EQ(0, ask(wire::RPCMSG_INVENTORY_ERASE).status);
    const auto write_start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ask(wire::RPCMSG_INVENTORY_WRITE, std::vector<uint8_t>(record.begin(), record.end())).status);
    const auto written = std::chrono::steady_clock::now();
    // The record was copied out before the erase, so equality shows that the write restored these
    // 104 bytes.
    EXPECT_EQ(record, root_.readFile(sim::kEepromFile).substr(0, 104));

    using ms = std::chrono::duration<double, std::milli>;
    // The 24 requests are 5 opens, 5 activates and 14 chunks: 10 for chain_settings and one for
    // each of the other four.
    std::cout << "save_settings (5 files, 24 requests): " << ms(saved - start).count() << " ms; "
              << "104-byte inventory write: " << ms(written - write_start).count() << " ms\n";
    RecordProperty("save_settings_ms", static_cast<int>(ms(saved - start).count()));
    RecordProperty("inventory_write_ms", static_cast<int>(ms(written - write_start).count()));
}
