// Power, boot-image and maintenance requests on the board's files and
// outside-program stand-ins.
#include "hostsvc_fixture.h"

#include "host_files.h"
#include "lumivant_priv.h"
#include "mainloop.h"
#include "recorder_test_support.h"
#include "rpmsg.h"

#include "wire/rpmsg.h"

#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace hostsvc_testing;
using sim::LinkMessage;

namespace {

const std::string kBoot = "run/media/mmcblk0p1/";

std::vector<uint8_t> u16(uint16_t v)
{
    std::vector<uint8_t> p;
    putU16(p, v);
    return p;
}

// lstat does not follow links, so a dangling symbolic link counts as present too.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class MaintenanceTest : public HostServiceTest {
protected:
    void SetUp() override
    {
        HostServiceTest::SetUp();
        std::string why;
        // A fatal failure in SetUp keeps the test body from running on a half-made tree.
        ASSERT_EQ(0, sim::lay_out_host_files(root_.path(), {}, &why)) << why;
    }

    // The first bytes of a boot image: which edition it is.
    std::string headOf(const std::string& name) const
    {
        // Cut to the length of the brel marker. Comparisons with kBootImageKx cut the result once
        // more, which works while that marker is not the longer one.
        return root_.readFile(kBoot + name).substr(0, strlen(sim::kBootImageBrel));
    }
    // The log grows over a whole test, so expected texts also list the commands of earlier
    // requests.
    std::string commands() const { return root_.readFile(sim::kCommandsLog); }

    // Sends a request and runs until it is answered; the loop's exit flags.
    int requestAndRun(uint16_t id, const std::vector<uint8_t>& payload, LinkMessage& answer)
    {
        freshLoop();
        const int tag = firmware_.request(id, payload);
        // runUntil hides the terminate bit it sets itself, so 0 means that the request asked for
        // no exit. A timeout looks the same here and is caught by the check of the answer below.
        const int flags = link_testing::runUntil([&] { return firmware_.outstanding() == 0; });
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000));
        return flags;
    }
};

} // namespace

TEST_F(MaintenanceTest, ShutdownAnswersFirstThenEndsTheLoop)
{
    // Modes 0 to 2 each end the loop with a flag of their own. 3 is the first value past them and
    // 0xffff the largest a u16 holds; both get 22 (EINVAL) and leave the loop running.
    struct Case {
        uint16_t mode;
        int status;
        uint32_t flags;
    } cases[] = {{0, 0, MAINLOOP_EXIT_POWEROFF}, {1, 0, MAINLOOP_EXIT_REBOOT}, {2, 0, MAINLOOP_EXIT_UPDATE},
                 {3, 22, 0}, {0xffff, 22, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        freshLoop();
        log_.fresh();
        const int tag = firmware_.request(wire::RPMSG_SHUTDOWN, u16(c.mode));
        // This thread is busy inside the loop until it ends, so a second one has to see whether
        // the answer arrives earlier. Both flags are atomic because the two threads share them.
        std::atomic<bool> answered_before_end{false};
        std::atomic<bool> loop_ended{false};
        std::thread watcher([&] {
            LinkMessage a;
            if (firmware_.answer(tag, a, 5000))
                answered_before_end = !loop_ended;
        });
        const int flags = link_testing::runUntil([&] { return firmware_.outstanding() == 0; });
        // Set before the join: a watcher that gets its answer only after the loop's end then finds
        // true and leaves answered_before_end false.
        loop_ended = true;
        watcher.join();
        // The answer goes out a pause before the exit.
        if (c.status == 0) {
            // Not checked for a refused mode. There the answer itself makes runUntil end the loop,
            // so the watcher may wake on either side of loop_ended.
            EXPECT_TRUE(answered_before_end);
        }
        LinkMessage a;
        // Reads the same answer a second time, with no wait because it must have come by now.
        ASSERT_TRUE(firmware_.answer(tag, a, 0));
        EXPECT_EQ(c.status, a.status);
        // Eight bytes are the bare message header: the answer carries no payload.
        EXPECT_EQ(8u, a.bytes.size());
        EXPECT_EQ(c.flags, static_cast<uint32_t>(flags));
        if (c.status != 0) {
            EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Shutdown mode: " + std::to_string(c.mode) +
                                                                " is not valid"));
        }
    }
}

TEST_F(MaintenanceTest, TheBootImageSwitchExchangesTheImages)
{
    LinkMessage a;
    EXPECT_EQ(MAINLOOP_EXIT_REBOOT, requestAndRun(wire::RPMSG_APPIMAGE, u16(1), a));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(sim::kBootImageBrel, headOf("boot.bin"));
    EXPECT_EQ(std::string(sim::kBootImageKx), headOf("boot0032.bin").substr(0, strlen(sim::kBootImageKx)));
    // boot.bin_tmp is the name that boot.bin is parked under during the exchange; a finished
    // switch leaves none behind.
    EXPECT_FALSE(exists(root_.file(kBoot + "boot.bin_tmp")));
    EXPECT_EQ("brel", root_.readFile(kBoot + "appimage.txt"));
    EXPECT_EQ("boot.bin=brel\nboot0032.bin=kx\n", root_.readFile(kBoot + "boot-slots.txt"));
    // Compared after the first switch, while the log holds one line; the later switches are not
    // checked against it.
    EXPECT_EQ("tormelind-fw-setenv.sh bootstate firstboot\n", commands());

    // And back: the switch always exchanges.
    EXPECT_EQ(MAINLOOP_EXIT_REBOOT, requestAndRun(wire::RPMSG_APPIMAGE, u16(0), a));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(std::string(sim::kBootImageKx), headOf("boot.bin").substr(0, strlen(sim::kBootImageKx)));
    EXPECT_EQ("kx", root_.readFile(kBoot + "appimage.txt"));
    EXPECT_EQ("boot.bin=kx\nboot0032.bin=brel\n", root_.readFile(kBoot + "boot-slots.txt"));

    // A failing boot-state command does not stop the reboot.
    root_.writeFile("sim/tormelind-fw-setenv.sh.status", "1");
    log_.fresh();
    EXPECT_EQ(MAINLOOP_EXIT_REBOOT, requestAndRun(wire::RPMSG_APPIMAGE, u16(1), a));
    EXPECT_EQ(0, a.status);
    // The failure shows in the log alone: status and exit flag are those of a successful switch.
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Failed to reset bootstate via fw_setenv"));
}

TEST_F(MaintenanceTest, RefusedSwitchesChangeNothing)
{
    // status is the errno value in the answer: 22 is EINVAL, 95 EOPNOTSUPP and 2 ENOENT. prepare
    // damages the freshly laid out files in the one way that the case is about.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        uint16_t image;
        int status;
        const char* log;
    } cases[] = {
        {"image 2", [] {}, 2, 22, "Bootimage ID: 2 is not valid"},
        {"booted from the SD card",
         [&] { root_.writeFile("proc/mounts", "none /dev devtmpfs rw 0 0\nrootfs / rootfs rw 0 0\n"); }, 1, 22,
         "Can not switch appimage when booting from SD card"},
        {"no mount table", [&] { unlink(root_.file("proc/mounts").c_str()); }, 1, 95,
         "Can not open file '/proc/mounts' for reading: No such file or directory (2)"},
        {"second image missing", [&] { unlink(root_.file(kBoot + "boot0032.bin").c_str()); }, 0, 2,
         "boot0032.bin is missing, refusing to switch: No such file or directory"},
        {"second image at the size boundary",
         [&] { ASSERT_EQ(0, truncate(root_.file(kBoot + "boot0032.bin").c_str(), 1048575)); }, 0, 22,
         "boot0032.bin is implausibly small (1048575 bytes), refusing to switch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back what the case before took away or changed, so that each refusal has a single
        // cause.
        ASSERT_EQ(0, sim::lay_out_host_files(root_.path(), {}, nullptr));
        c.prepare();
        // Taken after prepare, so it shows what the request does to the image and not what the
        // preparation did.
        const std::string before = root_.readFile(kBoot + "boot.bin").substr(0, 64);
        log_.fresh();
        LinkMessage a;
        EXPECT_EQ(0, requestAndRun(wire::RPMSG_APPIMAGE, u16(c.image), a));
        EXPECT_EQ(c.status, a.status);
        EXPECT_TRUE(link_testing::hasLine(log_.fresh(), c.log));
        EXPECT_EQ(before, root_.readFile(kBoot + "boot.bin").substr(0, 64));
        EXPECT_EQ("kx", root_.readFile(kBoot + "appimage.txt"));
        // The boot-state command belongs to a switch that went through, so a refusal must come
        // before it.
        EXPECT_EQ("", commands());
        // Removed so that the next layout meets neither a shortened image nor an edited mount
        // table.
        unlink(root_.file(kBoot + "boot0032.bin").c_str());
        unlink(root_.file("proc/mounts").c_str());
    }
    // One byte more is enough.
    ASSERT_EQ(0, sim::lay_out_host_files(root_.path(), {}, nullptr));
    // 1048576 bytes are 1024 * 1024. The table above has 1048575 refused, so the two cases pin the
    // limit from both sides.
    ASSERT_EQ(0, truncate(root_.file(kBoot + "boot0032.bin").c_str(), 1048576));
    LinkMessage a;
    EXPECT_EQ(MAINLOOP_EXIT_REBOOT, requestAndRun(wire::RPMSG_APPIMAGE, u16(1), a));
    EXPECT_EQ(0, a.status);
}

TEST_F(MaintenanceTest, FailedRenamesAreRolledBackOrReported)
{
    // The second rename fails: the first is undone.
    io_seam::failNext("rename", EIO, 1, 1);
    // Skip 1 lets boot.bin move aside and count 1 fails the next rename. The rollback is the third
    // call and passes, so both images end where they began.
    LinkMessage a;
    EXPECT_EQ(0, requestAndRun(wire::RPMSG_APPIMAGE, u16(1), a));
    EXPECT_EQ(EIO, a.status);
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(),
                                      "Failed to rename boot0032.bin to boot.bin: Input/output error - rolling back"));
    EXPECT_EQ(std::string(sim::kBootImageKx), headOf("boot.bin").substr(0, strlen(sim::kBootImageKx)));
    EXPECT_EQ(sim::kBootImageBrel, headOf("boot0032.bin"));
    EXPECT_FALSE(exists(root_.file(kBoot + "boot.bin_tmp")));

    // The rollback fails too: said so.
    io_seam::failNext("rename", EIO, 2, 1);
    // Count 2 covers the second rename and the rollback after it, which leaves the old image under
    // boot.bin_tmp and no boot.bin at all.
    EXPECT_EQ(0, requestAndRun(wire::RPMSG_APPIMAGE, u16(1), a));
    EXPECT_EQ(EIO, a.status);
    EXPECT_TRUE(link_testing::hasLine(
        log_.fresh(), "Rollback also failed: Input/output error - boot.bin may now be MISSING, needs manual recovery"));
    // Does the rollback by hand for the next step. The planned failures are used up by now: one
    // call passed and two failed.
    ASSERT_EQ(0, rename(root_.file(kBoot + "boot.bin_tmp").c_str(), root_.file(kBoot + "boot.bin").c_str()));

    // The third fails: the switch holds, the reboot follows.
    io_seam::failNext("rename", EIO, 1, 2);
    // Skip 2 reaches the last rename. boot.bin is already the new image at that point, so the
    // request still answers 0 and reboots, with the old image left as boot.bin_tmp.
    EXPECT_EQ(MAINLOOP_EXIT_REBOOT, requestAndRun(wire::RPMSG_APPIMAGE, u16(1), a));
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(sim::kBootImageBrel, headOf("boot.bin"));
    EXPECT_TRUE(link_testing::hasLinePrefix(log_.fresh(), "Failed to rename boot.bin_tmp to boot0032.bin: "
                                                          "Input/output error - switch still succeeds"));

    // appimage.txt cannot be written: its errno, the images stay exchanged.
    io_seam::reset();
    // Finishes the third rename by hand, since a missing boot0032.bin would have the next switch
    // refused before it starts.
    ASSERT_EQ(0, rename(root_.file(kBoot + "boot.bin_tmp").c_str(), root_.file(kBoot + "boot0032.bin").c_str()));
    unlink(root_.file(kBoot + "appimage.txt").c_str());
    // A directory in the file's place makes opening it for writing fail with EISDIR (21).
    root_.makeDirs(kBoot + "appimage.txt");
    // No reboot this time, although boot.bin has gone from brel back to kx: the error comes after
    // the renames and does not undo them.
    EXPECT_EQ(0, requestAndRun(wire::RPMSG_APPIMAGE, u16(0), a));
    EXPECT_EQ(EISDIR, a.status);
    EXPECT_EQ(std::string(sim::kBootImageKx), headOf("boot.bin").substr(0, strlen(sim::kBootImageKx)));
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Can not open file '/run/media/mmcblk0p1/appimage.txt' for "
                                                    "writing: Is a directory (21)"));
}

TEST_F(MaintenanceTest, WatchdogAndLogFlags)
{
    const std::string wd = "run/media/mmcblk0p2/wd_disable";
    const std::string log_flag = "run/media/mmcblk0p2/log_enable";
    EXPECT_EQ(0, exchange(wire::RPMSG_DISABLE_WATCHDOG, {0}).status);   // no flag: nothing runs
    EXPECT_EQ("", commands());
    EXPECT_EQ(0, exchange(wire::RPMSG_DISABLE_WATCHDOG, {1}).status);
    EXPECT_TRUE(exists(root_.file(wd)));
    EXPECT_EQ("voltward-cli -w\n", commands());
    root_.writeFile("sim/voltward-cli.status", "4");
    EXPECT_EQ(22, exchange(wire::RPMSG_DISABLE_WATCHDOG, {1}).status);
    // The status 4 is still in place, so an answer of 0 shows that switching the watchdog on again
    // does not hang on that program's success.
    EXPECT_EQ(0, exchange(wire::RPMSG_DISABLE_WATCHDOG, {2}).status);   // any value but 1: on again
    EXPECT_FALSE(exists(root_.file(wd)));

    EXPECT_EQ(0, exchange(wire::RPMSG_PERSISTENT_LOG, {1}).status);
    EXPECT_TRUE(exists(root_.file(log_flag)));
    // A file two levels down, so that switching the log off has to remove a tree and not just an
    // empty directory.
    root_.writeFile("run/media/mmcblk0p2/logs/2026/messages.1", "old log");
    EXPECT_EQ(0, exchange(wire::RPMSG_PERSISTENT_LOG, {0}).status);
    EXPECT_FALSE(exists(root_.file(log_flag)));
    EXPECT_FALSE(exists(root_.file("run/media/mmcblk0p2/logs")));
    EXPECT_EQ(0, exchange(wire::RPMSG_PERSISTENT_LOG, {0}).status);     // nothing left to remove
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(MaintenanceTest, LogCopyNeedsTheSdCard)
{
    EXPECT_EQ(0, exchange(wire::RPMSG_COPY_LOG).status);
    EXPECT_EQ("copylogs.sh\n", commands());
    root_.writeFile("sim/copylogs.sh.status", "1");
    // As with the watchdog, the script's own status 1 becomes 22 in the answer.
    EXPECT_EQ(22, exchange(wire::RPMSG_COPY_LOG).status);

    sim::HostFileOptions no_card;
    no_card.no_sd_card = true;
    // The same tree laid out anew, this time without the card's directory.
    ASSERT_EQ(0, sim::lay_out_host_files(root_.path(), no_card, nullptr));
    log_.fresh();
    EXPECT_EQ(2, exchange(wire::RPMSG_COPY_LOG).status);
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "sdcard not available: /run/media/mmcblk1p1/"));
    // Two entries for three requests: the failed run counts, while the request without a card was
    // turned down before the script started.
    EXPECT_EQ("copylogs.sh\ncopylogs.sh\n", commands());
}

// The copy takes 1.5 s against a watchdog of 200 ms, so more than seven periods pass during it. A
// copy run on the loop's own thread would leave the pipe unserved, and a watchdog that took no
// account of the open request would count missed pings.
TEST_F(MaintenanceTest, ASlowLogCopyNeitherHoldsTheLoopNorRestartsTheFirmware)
{
    root_.writeFile("sim/copylogs.sh.delay", "1.5");
    lumivant_timing timing;
    timing.watchdog_ms = 200;
    lumivant_set_timing(timing);
    priv_->rpmsg_timer = timer_add(timing.watchdog_ms, "rpmsg_timer", rpmsg_timeout, priv_);

    // Another watcher of the loop, fed while the copy runs.
    recorder_testing::Pipe pipe;
    // Static because the callback is passed as a plain function pointer and so cannot capture. It
    // is set to 0 separately since a static keeps its value when the test is repeated.
    static std::atomic<int> served{0};
    served = 0;
    ASSERT_EQ(0, poll_add(pipe.readEnd(), MAINLOOP_DIR_IN, "test_pipe",
                          [](int fd, void*) {
                              char b[16];
                              // Reads until nothing is left, which needs a read end that does not
                              // block: otherwise the read after the last byte would stall the
                              // loop.
                              while (read(fd, b, sizeof b) > 0) {
                              }
                              ++served;
                          },
                          nullptr));
    log_.fresh();
    const int tag = firmware_.request(wire::RPMSG_COPY_LOG);
    // The firmware waits for its answer and does not ping.
    int fed = 0;
    const int flags = link_testing::runUntil(
        [&] {
            // The next byte goes in only once the last one was served and while the copy is still
            // unanswered, so each count in served stands for one turn of the loop. Five bytes are
            // the most.
            if (served == fed && fed < 5 && firmware_.outstanding() != 0) {
                pipe.put();
                ++fed;
            }
            return firmware_.outstanding() == 0;
        },
        10000);
    // Taken out of the loop before the pipe goes out of scope and its descriptor closes.
    poll_del(pipe.readEnd());
    EXPECT_EQ(0, flags);
    EXPECT_EQ(0, rpmsg_missed_pings());
    // The second byte is put in only after the first was served and with the request still open,
    // so 2 proves that the loop turned during the copy.
    EXPECT_GE(served.load(), 2);
    LinkMessage a;
    ASSERT_TRUE(firmware_.answer(tag, a, 0));
    EXPECT_EQ(0, a.status);
    // The answer is the one message the firmware got, with nothing sent to it in between.
    EXPECT_EQ(1u, firmware_.all_received().size());
    for (const std::string& line : log_.fresh())
        EXPECT_EQ(std::string::npos, line.find("took")) << line;
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(MaintenanceTest, DisplayPagesAndFirmwareLogLines)
{
    // A page message is the page number in one byte, then the text. Number 20 becomes the file
    // name 020.txt, padded to three digits, and the NUL that ends the text is not written to the
    // file.
    root_.makeDirs("tmp/display");
    std::vector<uint8_t> page{20};
    for (char c : std::string("Lens init"))
        page.push_back(static_cast<uint8_t>(c));
    page.push_back(0);
    EXPECT_EQ(0, exchange(wire::RPMSG_DISPLAY, page).status);
    EXPECT_EQ("Lens init", root_.readFile("tmp/display/020.txt"));
    // A text running to the message's end, without NUL.
    EXPECT_EQ(0, exchange(wire::RPMSG_DISPLAY, {30, 'G', 'L'}).status);
    EXPECT_EQ("GL", root_.readFile("tmp/display/030.txt"));
    EXPECT_EQ(0, exchange(wire::RPMSG_DISPLAY, {20, 0}).status);   // empty: removed
    EXPECT_FALSE(exists(root_.file("tmp/display/020.txt")));
    rmdir(root_.file("tmp/display").c_str());
    unlink(root_.file("tmp/display/030.txt").c_str());
    rmdir(root_.file("tmp/display").c_str());
    // With the directory gone the page file cannot be created, and the answer is 2 (ENOENT).
    EXPECT_EQ(2, exchange(wire::RPMSG_DISPLAY, page).status);

    log_.fresh();
    EXPECT_EQ(0, exchange(wire::RPMSG_LOG, {'s', 'e', 'n', 's', 'o', 'r', ' ', 'o', 'k'}).status);
    // The text ends at the NUL, so the b is dropped. The empty message after this one still gives
    // a line, with the prefix alone.
    EXPECT_EQ(0, exchange(wire::RPMSG_LOG, {'a', 0, 'b'}).status);
    EXPECT_EQ(0, exchange(wire::RPMSG_LOG).status);
    auto lines = log_.fresh();
    EXPECT_TRUE(link_testing::hasLine(lines, "R5: sensor ok"));
    EXPECT_TRUE(link_testing::hasLine(lines, "R5: a"));
    EXPECT_TRUE(link_testing::hasLine(lines, "R5: "));
}

TEST_F(MaintenanceTest, TheSystemErrorTable)
{
    // The long table has 20 + 600 + 1 = 621 bytes, more than one message carries. Its leading
    // newlines check that the text is not trimmed at the front.
    struct Case {
        const char* what;
        std::string table;
        std::string answer;
    } cases[] = {
        {"empty", "", ""},
        {"two rows", "ID  TIME  TEXT\n11  12:00 SSD missing\n", "ID  TIME  TEXT\n11  12:00 SSD missing\n"},
        {"too long", std::string(20, '\n') + std::string(600, 'x') + "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_.writeFile("sim/syserr.txt", c.table);
        LinkMessage a = exchange(wire::RPCMSG_SYSERR);
        EXPECT_EQ(0, a.status);
        // Skips the 8 header bytes; what follows is the table's text.
        const std::string text(a.bytes.begin() + 8, a.bytes.end());
        // 400 merely tells the cases apart: the short tables have 0 and 37 bytes and must come
        // back unchanged.
        if (c.table.size() < 400) {
            EXPECT_EQ(c.answer, text);
        } else {
            // The limit covers the closing mark as well: at most 487 bytes of text, the last five
            // of them a newline, three dots and a newline.
            EXPECT_LE(a.bytes.size(), 8u + 487u);
            EXPECT_EQ("\n...\n", text.substr(text.size() - 5));
            EXPECT_EQ(std::string(20, '\n'), text.substr(0, 20));
        }
    }
    EXPECT_EQ(0, exchange(wire::RPCMSG_SYSERR_CLEAR).status);
    EXPECT_EQ("", root_.readFile("sim/syserr.txt"));
    root_.writeFile("sim/panelmon-cli.status", "2");
    EXPECT_EQ(22, exchange(wire::RPCMSG_SYSERR_CLEAR).status);
    // One -g for each table and one -c for each clear request, the failed one included.
    EXPECT_EQ("panelmon-cli -g\npanelmon-cli -g\npanelmon-cli -g\npanelmon-cli -c\npanelmon-cli -c\n", commands());
}
