/*
 * Runs the whole tool inside the test process against a simulated chain of PHYs and compares the
 * exit status, both output streams and the register accesses the chain recorded. A test starts the
 * chain, may write a fault switch into the shared root directory, calls run() and then looks at
 * the transcript and the PHY states. Small builders make the expected transcript lines, so the
 * order of accesses is checked along with their content. The last test starts the built program
 * through the shell instead.
 */
#include "libs_test_support.h"
#include "phy_chain.h"
#include "phyconf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using vqe_testing::TestRoot;

namespace {

struct PhyRun {
    int status;
    std::string out;
    std::string err;
};

// Transcript lines as the chain writes them.
std::string w(unsigned unit, unsigned reg, uint16_t data)
{
    return sim::PhyAccess{false, false, unit, reg, data, 7500000, 7500000, 0, 0, false}.line();
}
std::string r(unsigned unit, unsigned reg, uint16_t data)
{
    // For a read, data is the value the PHY gives back, so an expected read line also pins down
    // what the register held at that moment.
    return sim::PhyAccess{true, false, unit, reg, data, 7500000, 7500000, 1, 0, false}.line();
}

// The accesses that set one PHY's direction and sleep, starting from the
// control value it holds.
std::vector<std::string> configured(unsigned unit, uint16_t control, bool output, bool forced)
{
    // Bit 0 of register 20 is the direction; the other bits must survive. From 0x8c02 an output
    // PHY gets 0x8c03, and an input PHY gets 0x8c02 again. Five more writes follow in each branch,
    // so one PHY takes seven accesses.
    std::vector<std::string> lines{r(unit, 20, control),
                                   w(unit, 20, static_cast<uint16_t>(output ? control | 1 : control & ~1))};
    // Forced sleep is tested first because its values are the same for both directions; only the
    // control write above still tells output from input.
    if (forced) {
        for (auto rv : std::vector<std::pair<unsigned, uint16_t>>{{3, 2}, {16, 0x100}, {17, 0x101}, {18, 0x101}, {19, 0x100}})
            lines.push_back(w(unit, rv.first, rv.second));
    } else if (output) {
        // Output and input differ only in registers 17 and 18, which swap 0x100 and 0x101. Both
        // write 17 and 18 before 16, unlike the forced case, and the comparison depends on that
        // order.
        for (auto rv : std::vector<std::pair<unsigned, uint16_t>>{{3, 1}, {17, 0x100}, {18, 0x101}, {16, 0x102}, {19, 0x100}})
            lines.push_back(w(unit, rv.first, rv.second));
    } else {
        for (auto rv : std::vector<std::pair<unsigned, uint16_t>>{{3, 1}, {17, 0x101}, {18, 0x100}, {16, 0x102}, {19, 0x100}})
            lines.push_back(w(unit, rv.first, rv.second));
    }
    return lines;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines)
{
    to.insert(to.end(), lines.begin(), lines.end());
}

// The control value of a PHY that has its address: --init writes it to register 20, and a chain
// started as addressed already holds it.
constexpr uint16_t kAddressed = sim::kPhyControlReset | 2;

class PhyconfTest : public ::testing::Test {
protected:
    // GLib's messages quote in UTF-8; a C locale would print '?' instead.
    static void SetUpTestSuite() { setlocale(LC_ALL, "C.UTF-8"); }
    // The locale belongs to the whole process, so it is put back for suites that run later.
    static void TearDownTestSuite() { setlocale(LC_ALL, "C"); }

    // Calls phyconfMain with descriptors 1 and 2 pointing at files, which catches output however
    // it is written. The arguments come by value because argv needs writable strings that live
    // through the call.
    PhyRun run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "phyconf");
        // The pointers are collected only after "phyconf" has been inserted, since that insertion
        // moves the strings. The closing null is not counted in argc.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Text still buffered from the test itself must go out first, or it would land in the
        // captured files.
        fflush(stdout);
        fflush(stderr);
        const int saved_out = dup(1), saved_err = dup(2);
        // O_TRUNC matters because one test may call run() several times; each result must hold
        // that run's output alone.
        const int out = open(root.file("tmp/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(root.file("tmp/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        const int status = phyconf::phyconfMain(static_cast<int>(args.size()), argv.data());
        // The tool's buffered output has to reach the files before the real descriptors return, or
        // it would show up on the test's own output and be missing from the result.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        return {status, root.readFile("tmp/out"), root.readFile("tmp/err")};
    }

    // With addressed false, the PHYs start without unit addresses, the state --init expects. The
    // helper returns void because ASSERT_EQ requires it.
    void startChain(bool addressed = true)
    {
        chain = std::make_unique<sim::PhyChain>(root.path(), addressed);
        std::string error;
        ASSERT_EQ(chain->start(&error), 0) << error;
    }

    // Declared before the chain, which is built on its path, so the chain is destroyed while the
    // root still exists.
    TestRoot root;
    std::unique_ptr<sim::PhyChain> chain;
};

TEST_F(PhyconfTest, DefaultRunConfiguresSixPhysFirstAsOutput)
{
    startChain();
    const PhyRun result = run({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::vector<std::string> expected;
    // PHY i sits at unit 31 - i, so the six default PHYs are units 31 down to 26. The default
    // direction mask has only bit 0 set, hence one output.
    for (unsigned i = 0; i < 6; ++i)
        append(expected, configured(31 - i, kAddressed, i == 0, false));
    EXPECT_EQ(chain->transcriptLines(), expected);
    EXPECT_EQ(chain->mode(), 0);
    EXPECT_EQ(chain->bitsPerWord(), 8);
    const auto phys = chain->phys();
    EXPECT_TRUE(phys[0].output());
    EXPECT_FALSE(phys[1].output());
    EXPECT_EQ(phys[0].regs[20], kAddressed | 1); // the other control bits written back as read
    EXPECT_EQ(phys[6].regs[3], 0);               // a seventh PHY is left alone
    // The first state line takes 57 characters with its newline; the last three show that another
    // PHY's line follows.
    EXPECT_EQ(root.readFile("sim/phys/state").substr(0, 60),
              "phy 0 unit 31 direction output sleep auto control 0x8c03\nphy");
}

TEST_F(PhyconfTest, InitHandsOutAddressesBeforeStartValues)
{
    startChain(false);
    const PhyRun result = run({"--init", "-n", "3"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Initialized 3 phys.\n");
    // A broadcast write comes first. The address writes then all go to unit 0, and the chain takes
    // them in order: phys[0] becomes unit 31 and phys[2] unit 29.
    std::vector<std::string> expected{
        sim::PhyAccess{false, true, 0, 0, 0x4000, 7500000, 7500000, 0, 0, false}.line(),
        w(0, 0, 31), w(0, 0, 30), w(0, 0, 29),
    };
    // All start values are written before the first direction is set, so each later control read
    // finds kAddressed and not the reset value.
    for (unsigned unit : {31u, 30u, 29u})
        append(expected, {r(unit, 20, sim::kPhyControlReset), w(unit, 20, kAddressed), w(unit, 16, 0x101),
                          w(unit, 17, 0x101), w(unit, 18, 0x101), w(unit, 19, 0x100)});
    for (unsigned i = 0; i < 3; ++i)
        append(expected, configured(31 - i, kAddressed, i == 0, false));
    EXPECT_EQ(chain->transcriptLines(), expected);
    const auto phys = chain->phys();
    EXPECT_EQ(phys[0].unit, 31u);
    EXPECT_EQ(phys[2].unit, 29u);
    EXPECT_FALSE(phys[3].assigned);
}

TEST_F(PhyconfTest, MasksReachBit31AndSleepKeepsTheDirection)
{
    startChain();
    // Bit i of a mask stands for PHY i: 0x80000000 is PHY 31 alone, and 0x80000004 is PHYs 31 and
    // 2. Both values exceed a signed 32-bit integer.
    const PhyRun result = run({"-n", "32", "-m", "0x80000000", "--sdi-sleep-mask", "0x80000004", "-v"});
    EXPECT_EQ(result.status, 0);
    const auto phys = chain->phys();
    for (unsigned i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(phys[i].output(), i == 31);
        EXPECT_EQ(phys[i].forcedSleep(), i == 31 || i == 2);
    }
    const auto lines = chain->transcriptLines();
    ASSERT_EQ(lines.size(), 32u * 7);
    const std::vector<std::string> last(lines.end() - 7, lines.end());
    EXPECT_EQ(last, configured(0, kAddressed, true, true)); // PHY 31 sits at unit 0
    const std::vector<std::string> third(lines.begin() + 14, lines.begin() + 21);
    EXPECT_EQ(third, configured(29, kAddressed, false, true));
    EXPECT_NE(result.out.find("Configured phy 2 as INPUT\n"), std::string::npos);
    EXPECT_NE(result.out.find("Configured phy 31 as OUTPUT\n"), std::string::npos);
}

TEST_F(PhyconfTest, VerboseLines)
{
    startChain();
    const PhyRun result = run({"-v", "-n", "2", "-m", "3"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Configured SPI device /dev/spidev0.0:\nMode: 0x0\nBits per Word: 8\nSpeed in Hz: 7500000\n"
                          "Configured phy 0 as OUTPUT\nConfigured phy 1 as OUTPUT\n");
}

TEST_F(PhyconfTest, FailingPhyIsReportedAndTheOthersAreConfigured)
{
    startChain();
    // Unit 30 is PHY 1.
    root.writeFile("sim/phys/switches", "fail-unit=30\n");
    const PhyRun result = run({"-v"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "SPI transfer to device 30 failed!\nCould not configure direction phy 1 as INPUT. Error code: -1\n");
    EXPECT_EQ(result.out.find("Configured phy 1 "), std::string::npos);
    EXPECT_NE(result.out.find("Configured phy 5 as INPUT\n"), std::string::npos);
    const auto lines = chain->transcriptLines();
    // Seven lines for PHY 0, one failed read for PHY 1, whose sequence stops there, and seven each
    // for PHYs 2 to 5: 36 in all.
    ASSERT_EQ(lines.size(), 7u + 1 + 4 * 7);
    EXPECT_EQ(lines[7], r(30, 20, 0) + " FAILED");
    const std::vector<std::string> after(lines.begin() + 8, lines.begin() + 15);
    EXPECT_EQ(after, configured(29, kAddressed, false, false));
}

TEST_F(PhyconfTest, FailingInitialisationStopsBeforeDirections)
{
    startChain(false);
    root.writeFile("sim/phys/switches", "fail-unit=0\n");
    const PhyRun result = run({"-i"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "SPI transfer to device 0 failed!\nCould not initialize 6 phys. Error code: -1\n");
    // The broadcast write and the first address write; no control register is read afterwards.
    EXPECT_EQ(chain->transcriptLines().size(), 2u);
}

TEST_F(PhyconfTest, MissingPhysAreConfiguredSilently)
{
    // Nothing acknowledges on SPI: an absent PHY reads all ones and takes writes.
    startChain();
    root.writeFile("sim/phys/switches", "present=2\n");
    const PhyRun result = run({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Index 14 is the first access to PHY 2, the first one beyond the two present.
    EXPECT_EQ(chain->transcriptLines()[14], r(29, 20, 0xffff));
}

TEST_F(PhyconfTest, MissingDeviceEndsAfterOneLine)
{
    // No chain was started, so there is no device to open. Neither -v nor --init may add a line.
    const PhyRun result = run({"-v", "--init"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Can not open SPI device /dev/spidev0.0.\n");
    EXPECT_EQ(result.out, "");
    const PhyRun other = run({"-d", "/dev/spidev1.0"});
    EXPECT_EQ(other.err, "Can not open SPI device /dev/spidev1.0.\n");
}

TEST_F(PhyconfTest, DeviceSetUpFailures)
{
    startChain();
    const struct {
        const char* fault;
        const char* err;
    } cases[] = {
        {"fail=wr-mode", "Can not set spi mode to 0x0.\n"},
        {"fail=rd-mode", "Can not get spi mode.\n"},
        {"fail=wr-bits", "Can not set spi bits per word to 8.\n"},
        {"fail=rd-bits", "Can not get spi bits per word.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        root.writeFile("sim/phys/switches", c.fault);
        const PhyRun result = run({"-v"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        // The verbose summary is printed only once the whole device set-up has succeeded.
        EXPECT_EQ(result.out, "");
    }
    // Checked after all four runs: a failed set-up step must end the run before any register
    // access.
    EXPECT_TRUE(chain->transcript().empty());
}

TEST_F(PhyconfTest, OptionErrorsAndRangesRefusedWithoutOpening)
{
    startChain();
    // Two kinds of refusal share status 2. A count of -1 parses and then fails the 1 to 32 range,
    // while a mask of -1 is already refused by the parser, as is 0x100000000, one above the
    // largest 32-bit mask.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-n", "0"}, "The number of phys has to lie within 1 <= n <= 32!\n"},
        {{"--num-phys", "33"}, "The number of phys has to lie within 1 <= n <= 32!\n"},
        {{"-n", "-1"}, "The number of phys has to lie within 1 <= n <= 32!\n"},
        {{"-n", "abc"}, "option parsing failed: Cannot parse integer value “abc” for -n\n"},
        {{"-n", "0x"}, "option parsing failed: Cannot parse integer value “0x” for -n\n"},
        {{"-n", "99999999999"}, "option parsing failed: Integer value “99999999999” for -n out of range\n"},
        {{"-m", "0x100000000"}, "option parsing failed: Integer value “0x100000000” for -m out of range\n"},
        {{"--sdi-sleep-mask", "-1"}, "option parsing failed: Integer value “-1” for --sdi-sleep-mask out of range\n"},
        {{"-m", "019z"}, "option parsing failed: Cannot parse integer value “019z” for -m\n"},
        {{"--bogus"}, "option parsing failed: Unknown option --bogus\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const PhyRun result = run(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.err);
    }
    // The chain is running so that an open would be counted; zero shows that options are checked
    // before the device is touched.
    EXPECT_EQ(chain->opens(), 0);
}

TEST_F(PhyconfTest, NumbersAreDecimalOrHexadecimalNeverOctal)
{
    startChain();
    // All 32 direction bits are set, so the count alone decides how many PHYs become outputs.
    EXPECT_EQ(run({"-n", "010", "-m", "0xFFFFFFFF", "-s", "0"}).status, 0);
    const auto phys = chain->phys();
    EXPECT_TRUE(phys[9].output());   // ten PHYs, not eight
    EXPECT_FALSE(phys[10].output()); // the eleventh was not touched
    EXPECT_EQ(phys[10].regs[3], 0);
}

// GLib prints the help and exits the process, so calling phyconfMain here would end the test
// program; a child process is used instead.
TEST(PhyconfProgram, HelpIsGLibsOwn)
{
    TestRoot root;
    const std::string out = root.file("tmp/help");
    const std::string command = std::string(PHYCONF) + " --help > " + out;
    EXPECT_EQ(system(command.c_str()), 0);
    const std::string text = vqe_testing::readWholeFile(out);
    EXPECT_NE(text.find("- SDI PHY Control Application"), std::string::npos);
    EXPECT_NE(text.find("-n, --num-phys=6"), std::string::npos);
    EXPECT_NE(text.find("-m, --sdi-dir-mask=0x0001"), std::string::npos);
}

} // namespace
