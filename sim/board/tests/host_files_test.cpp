// The host services' files and the outside-program stand-ins as the board
// lays them out.
#include "host_files.h"

#include "libs_test_support.h"
#include "vqe_common/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using vqe_testing::TestRoot;

namespace {

// Gives -1 when nothing is at the path, so a missing file differs from an empty one, which gives
// 0. It follows directories too, which the card check below relies on.
off_t sizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

TEST(HostFilesTest, TheDefaultLayout)
{
    TestRoot root;
    std::string why;
    ASSERT_EQ(0, sim::lay_out_host_files(root.path(), {}, &why)) << why;

    // The chip is a 104-byte record followed by 24 bytes of 0xff, 128 in all.
    const std::string chip = root.readFile(sim::kEepromFile);
    ASSERT_EQ(128u, chip.size());
    EXPECT_EQ(sim::default_inventory_record(), chip.substr(0, 104));
    // The name fills bytes 39 to 53, and the zero checked next at byte 54 ends it.
    EXPECT_EQ("ORLA one VQE500", chip.substr(39, 15));
    EXPECT_EQ('\0', chip[39 + 15]);
    EXPECT_EQ("100042", chip.substr(7, 6));
    EXPECT_EQ(std::string(24, '\xff'), chip.substr(104));

    // One word, as the recorder reads its first word and the display the part after the last dash.
    EXPECT_EQ("lumivant-sim-2026.12\n", root.readFile("etc/buildinfo"));
    EXPECT_EQ("U-Boot 2025.04-sim\n", root.readFile("var/log/bl_version.log"));
    // A locally administered unicast address.
    const std::string mac = root.readFile("sys/class/net/eth0/address");
    // Of the first octet's two low bits, 2 marks a local address and 1 a multicast one: 02 gives 2
    // and passes, 03 gives 3 and fails.
    EXPECT_EQ(2, std::stoi(mac.substr(0, 2), nullptr, 16) & 3);
    EXPECT_EQ(std::string::npos, root.readFile("proc/mounts").find("rootfs / rootfs"));

    for (auto [name, head] : {std::pair<const char*, const char*>{"boot.bin", sim::kBootImageKx},
                              {"boot0032.bin", sim::kBootImageBrel}}) {
        const std::string path = root.file(std::string(sim::kBootDir) + "/" + name);
        EXPECT_GT(sizeOf(path), 1 << 20);
        EXPECT_EQ(head, root.readFile(std::string(sim::kBootDir) + "/" + name).substr(0, strlen(head)));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // st_blocks counts units of 512 bytes, so less than 1 MiB is allocated although the length
        // checked above is over 1 MiB.
        EXPECT_LT(st.st_blocks * 512, 1 << 20);   // sparse
    }
    struct stat st;
    EXPECT_EQ(0, stat(root.file(sim::kSdCardDir).c_str(), &st));
}

TEST(HostFilesTest, OptionsChangeTheChipTheMountsAndTheCard)
{
    TestRoot root;
    struct Case {
        sim::EepromContent eeprom;
        long size;   // -1: absent
    } cases[] = {{sim::EepromContent::erased, 128}, {sim::EepromContent::short_chip, 64},
                 {sim::EepromContent::absent, -1}, {sim::EepromContent::image, 5}};
    root.writeFile("image.bin", "ABCDE");
    // All cases share one root, so each layout must replace or remove what the one before left:
    // the absent case has to clear the 64-byte chip of the case before it.
    for (const Case& c : cases) {
        sim::HostFileOptions options;
        options.eeprom = c.eeprom;
        options.eeprom_image = root.file("image.bin");
        options.sd_boot = true;
        options.no_sd_card = true;
        ASSERT_EQ(0, sim::lay_out_host_files(root.path(), options, nullptr));
        // An image is taken at its own length, here 5 bytes, and not padded to 128.
        EXPECT_EQ(c.size, sizeOf(root.file(sim::kEepromFile)));
        EXPECT_NE(std::string::npos, root.readFile("proc/mounts").find("rootfs / rootfs"));
        EXPECT_EQ(-1, sizeOf(root.file(sim::kSdCardDir)));
    }
    // Holds only while the image case is the last in the table, as each round overwrites the chip.
    EXPECT_EQ("ABCDE", root.readFile(sim::kEepromFile));
}

TEST(HostFilesTest, StandInsRecordTheirCallsAndAnswerAsConfigured)
{
    TestRoot root;
    ASSERT_EQ(0, sim::lay_out_host_files(root.path(), {}, nullptr));
    EXPECT_EQ(0, vqe_common::runCommand({"/usr/bin/copylogs.sh"}));
    root.writeFile("sim/tormelind-fw-setenv.sh.status", "3\n");
    const int status = vqe_common::runCommand({"tormelind-fw-setenv.sh", "bootstate", "firstboot"});
    // runCommand() gives a wait status, not an exit code, so it has to be unpacked before
    // comparing with 3.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    root.writeFile("sim/syserr.txt", "E1 disk\n");
    vqe_common::CommandOutput out;
    ASSERT_EQ(0, out.open({"panelmon-cli", "-g"}));
    std::string line;
    EXPECT_TRUE(out.readLine(line));
    EXPECT_EQ("E1 disk\n", line);
    EXPECT_EQ(0, out.close());
    // Where -g prints the error file, -c empties it, as the next check shows.
    EXPECT_EQ(0, vqe_common::runCommand({"panelmon-cli", "-c"}));
    EXPECT_EQ("", root.readFile("sim/syserr.txt"));
    // The log keeps call order, one line a call, with the arguments after the command; the full
    // path used for copylogs.sh is cut to its last part.
    EXPECT_EQ("copylogs.sh\ntormelind-fw-setenv.sh bootstate firstboot\npanelmon-cli -g\npanelmon-cli -c\n",
              root.readFile(sim::kCommandsLog));
}
