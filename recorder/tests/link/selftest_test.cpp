// Self-tests, SSD self-tests and SSD health through the receive path, with
// the board's stand-ins of system_test, smartctl and smartd under the root.
#include "link_test_support.h"
#include "selftest.h"
#include "standins.h"
#include "vqe_common/logger.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace link_testing;
using sim::LinkMessage;

namespace {

constexpr uint16_t kSsdHealth = 83;
constexpr uint16_t kSsdSelftest = 84;
constexpr uint16_t kSelftest = 85;

// Requests carry START or FETCH. Answers carry RUNNING while the work goes on, READY when the
// client should fetch again and DONE with the last part; a started SSD self-test is answered with
// START itself.
enum : uint8_t { START = 0, FETCH = 1, RUNNING = 2, READY = 3, DONE = 4 };

// An answer taken apart. The fields after size are filled only from a full answer of 413 bytes; a
// refusal of 8 bytes leaves them zero and empty.
struct Xfer {
    int status = -1;
    size_t size = 0;
    uint16_t len = 0;
    uint16_t offset = 0;
    uint8_t state = 0;
    std::string data;
};

class SelftestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lumivant_reset_process_state();
        // Self-test state and timing belong to the process. They are set before the first request,
        // and TearDown puts the default timing back.
        selftest_reset_state();
        selftest_set_timing({10, 20});
        std::string why;
        ASSERT_TRUE(sim::install_selftest_standins(root_.path(), &why)) << why;
        root_.makeDirs("tmp/display");
        root_.makeDirs("dev");
        ASSERT_EQ(0, mainloop_init());
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        priv_ = makeContext(pair[0]);
        firmware_.attach(pair[1]);
        ASSERT_EQ(0, poll_add(pair[0], MAINLOOP_DIR_IN, "rpmsg_handler", rpmsg_poll_cb, priv_));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "recorder log:\n" << log_.raw();
        root_.remove();
        // Workers run beside the loop, so they are waited for before the context and the loop go
        // away.
        rpmsg_wait_workers(5000);
        poll_del(priv_->link->msg_fd);
        freeContext(priv_);
        mainloop_destroy();
        selftest_set_timing({});
    }

    LinkMessage exchange(uint16_t id, const std::vector<uint8_t>& payload)
    {
        int tag = firmware_.request(id, payload);
        EXPECT_GT(tag, 0);
        runUntil([&] { return firmware_.outstanding() == 0; });
        LinkMessage answer;
        EXPECT_TRUE(firmware_.answer(tag, answer, 1000));
        return answer;
    }
    // Sends len, offset and state in 5 bytes and then 400 bytes of data, 405 in all and 413 with
    // the header, which is the size the table holds for id 84. The data must not be longer than
    // 400 bytes, as it is copied without a check.
    Xfer xfer(uint16_t id, uint8_t state, uint16_t offset = 0, uint16_t len = 400, const std::string& data = "")
    {
        std::vector<uint8_t> p(405, 0);
        p[0] = static_cast<uint8_t>(len);
        p[1] = static_cast<uint8_t>(len >> 8);
        p[2] = static_cast<uint8_t>(offset);
        p[3] = static_cast<uint8_t>(offset >> 8);
        p[4] = state;
        std::copy(data.begin(), data.end(), p.begin() + 5);
        LinkMessage a = exchange(id, p);
        Xfer x;
        x.status = a.status;
        x.size = a.bytes.size();
        // The answer has the same layout behind its 8-byte header: len at 8, offset at 10, state
        // at 12 and data from 13. Capping len at 400 keeps the copy inside the 413 bytes even if
        // the field claims more.
        if (a.bytes.size() >= 413) {
            x.len = static_cast<uint16_t>(a.bytes[8] | (a.bytes[9] << 8));
            x.offset = static_cast<uint16_t>(a.bytes[10] | (a.bytes[11] << 8));
            x.state = a.bytes[12];
            x.data.assign(a.bytes.begin() + 13, a.bytes.begin() + 13 + std::min<size_t>(x.len, 400));
        }
        return x;
    }
    // Fetches until the worker has finished.
    Xfer firstChunk(const std::string& data = "")
    {
        Xfer x;
        // Up to 500 tries with 10 ms between them, so at least 5 seconds. If the worker is still
        // not done, the last RUNNING answer is returned and the caller's own check of the state
        // fails.
        for (int i = 0; i < 500; ++i) {
            // Each try already asks for offset 0, so the answer that ends the loop is the first
            // chunk itself and needs no second fetch.
            x = xfer(kSelftest, FETCH, 0, 400, data);
            if (x.state != RUNNING)
                return x;
            usleep(10000);
        }
        return x;
    }
    bool page(const std::string& name) const { return access(root_.file("tmp/display/" + name).c_str(), F_OK) == 0; }
    // Shares its name with the namespace sim. Lookup in front of :: passes over functions, so
    // sim::LinkMessage and the like still work inside the class.
    std::string sim(const std::string& rel) const { return root_.readFile("sim/" + rel); }

    vqe_testing::TestRoot root_;
    vqe_testing::LogCapture log_{root_};
    sim::ScriptedFirmware firmware_;
    lumivant_priv* priv_ = nullptr;
};

// Counts line ends, so a last line without one is not counted.
int lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(SelftestTest, SecondStartWhileRunningStartsNothingAndResultComesInChunks)
{
    // The 900 bytes come back as chunks of 400, 400 and 100. The alphabet does not divide 400
    // evenly: the second chunk starts with 'k', so a chunk from the wrong offset would not match.
    std::string result;
    for (int i = 0; i < 900; ++i)
        result += static_cast<char>('a' + i % 26);
    root_.writeFile("sim/system_test/text", result);
    root_.writeFile("sim/system_test/hold", "");
    Xfer x = xfer(kSelftest, START);
    EXPECT_EQ(0, x.status);
    EXPECT_EQ(413u, x.size);
    EXPECT_EQ(RUNNING, x.state);
    EXPECT_EQ("Selftest running...", root_.readFile("tmp/display/selftest_start"));
    x = xfer(kSelftest, START);
    EXPECT_EQ(RUNNING, x.state);
    EXPECT_EQ(RUNNING, xfer(kSelftest, FETCH).state);
    unlink(root_.file("sim/system_test/hold").c_str());

    x = firstChunk();
    // One line in the log means that the program ran once, although START was sent twice.
    EXPECT_EQ(1, lines(sim("system_test/calls.log")));
    EXPECT_EQ(READY, x.state);
    EXPECT_EQ(result.substr(0, 400), x.data);
    EXPECT_FALSE(page("selftest_start"));
    // The "ready" page stays up while parts of the result remain to be fetched and goes with the
    // DONE answer below.
    EXPECT_EQ("Selftest ready", root_.readFile("tmp/display/selftest_done"));
    x = xfer(kSelftest, FETCH, 400);
    EXPECT_EQ(READY, x.state);
    EXPECT_EQ(result.substr(400, 400), x.data);
    x = xfer(kSelftest, FETCH, 800);
    EXPECT_EQ(DONE, x.state);
    EXPECT_EQ(result.substr(800), x.data);
    EXPECT_FALSE(page("selftest_done"));
    // The stylesheet line went into the XML result.
    std::string xml = root_.readFile("tmp/system_test.xml");
    // The line end on each side shows that the stylesheet was put in as a line of its own, not in
    // the middle of another.
    EXPECT_NE(std::string::npos, xml.find("\n<?xml-stylesheet type=\"text/xsl\" href=\"gtest-result.xsl\" ?>\n"));
    // The system test got its filter and the rooted XML path.
    EXPECT_EQ("--gtest_filter=-*Interactive* --gtest_output=xml:" + root_.path() + "/tmp/system_test.xml\n",
              sim("system_test/calls.log"));
}

TEST_F(SelftestTest, ChunkEdges)
{
    struct Case {
        const char* what;
        size_t size;
        uint16_t offset;
        int status;
        size_t answer;
        size_t len;
        uint8_t state;
    };
    // Data at offset 0 is answered READY even when it is the whole result, as with 100 of 100
    // bytes; DONE then comes with an empty chunk at the next offset. An empty result is DONE at
    // once. An offset equal to the size is accepted, 400 of 400, and one beyond it, 401, is
    // refused with 22 and a bare header.
    const Case cases[] = {
        {"short result", 100, 0, 0, 413, 100, READY},
        {"short result, next", 100, 100, 0, 413, 0, DONE},
        {"exactly 400", 400, 0, 0, 413, 400, READY},
        {"exactly 400, next", 400, 400, 0, 413, 0, DONE},
        {"beyond the size", 400, 401, 22, 8, 0, 0},
        {"empty result", 0, 0, 0, 413, 0, DONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        selftest_reset_state();
        root_.writeFile("sim/system_test/text", std::string(c.size, 'r'));
        ASSERT_EQ(RUNNING, xfer(kSelftest, START).state);
        // Needed in the cases with an offset too, because it waits for the worker to finish; a
        // fetch sent earlier would just get RUNNING.
        Xfer x = firstChunk();
        if (c.offset != 0)
            x = xfer(kSelftest, FETCH, c.offset);
        EXPECT_EQ(c.status, x.status);
        EXPECT_EQ(c.answer, x.size);
        if (c.answer == 413) {
            EXPECT_EQ(c.len, x.len);
            EXPECT_EQ(c.state, x.state);
        }
        // The worker has to be over before the next round resets the state and starts another
        // test.
        rpmsg_wait_workers(5000);
    }
}

TEST_F(SelftestTest, XmlResultAndItsFallback)
{
    root_.writeFile("sim/system_test/xml", "<?xml version=\"1.0\"?>\n<testsuites/>\n");
    ASSERT_EQ(RUNNING, xfer(kSelftest, START).state);
    // The word "xml" in the data field of the fetch picks the XML result; with an empty field the
    // text is returned. The stylesheet line is expected right after the XML declaration.
    Xfer x = firstChunk("xml");
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"gtest-result.xsl\" ?>\n<testsuites/>\n",
              x.data);
    rpmsg_wait_workers(5000);

    selftest_reset_state();
    root_.writeFile("sim/system_test/no_xml", "");
    root_.writeFile("sim/system_test/text", "text result\n");
    ASSERT_EQ(RUNNING, xfer(kSelftest, START).state);
    x = firstChunk("xml");
    EXPECT_EQ("text result\n", x.data);
    EXPECT_TRUE(hasLine(log_.texts(), "No xml result of the selftest, returning the text result"));
    EXPECT_TRUE(hasLine(log_.texts(), "The selftest did not write /tmp/system_test.xml"));
}

TEST_F(SelftestTest, ExitStatusDecidesFinishedOrAborted)
{
    struct Case {
        const char* file;
        const char* value;
        const char* page;
        const char* appended;   // prefix of what the text result ends in; null: nothing
    };
    const Case cases[] = {
        {"rc", "0", "Selftest ready", nullptr},
        {"rc", "1", "Selftest ready", nullptr},
        {"rc", "125", "Selftest ready", nullptr},
        {"rc", "126", "Selftest\n aborted", "\nSELFTEST ABORTED: system_test could not be executed (exit code 126)\n"},
        {"rc", "127", "Selftest\n aborted", "\nSELFTEST ABORTED: system_test could not be executed (exit code 127)\n"},
        {"rc", "130", "Selftest\n aborted", "\nSELFTEST ABORTED: system_test was killed by signal 2 (exit code 130)\n"},
        {"kill", "9", "Selftest\n aborted", "\nSELFTEST ABORTED: system_test was killed by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.value);
        selftest_reset_state();
        // Both files go before each case, or the exit code of 130 would still be in place when the
        // kill case runs.
        unlink(root_.file("sim/system_test/rc").c_str());
        unlink(root_.file("sim/system_test/kill").c_str());
        root_.writeFile(std::string("sim/system_test/") + c.file, c.value);
        ASSERT_EQ(RUNNING, xfer(kSelftest, START).state);
        Xfer x = firstChunk();
        // An aborted run is still answered READY, so the client can fetch the text that says why.
        EXPECT_EQ(READY, x.state);
        EXPECT_EQ(c.page, root_.readFile("tmp/display/selftest_done"));
        std::string text = root_.readFile("tmp/system_test.txt");
        if (c.appended == nullptr) {
            EXPECT_EQ(std::string::npos, text.find("ABORTED"));
        } else {
            EXPECT_NE(std::string::npos, text.find(c.appended)) << text;
            // After an abort there must be no XML file, which might otherwise be taken for the
            // result of a complete run.
            EXPECT_NE(0, access(root_.file("tmp/system_test.xml").c_str(), F_OK));
        }
        rpmsg_wait_workers(5000);
    }
}

TEST_F(SelftestTest, ResultBeyondWhatASixteenBitOffsetReachesEndsAtItsLimit)
{
    // The offset field has 16 bits and reaches 65535 at most, so a result of 70000 bytes cannot be
    // fetched to its end.
    root_.writeFile("sim/system_test/text", std::string(70000, 'x'));
    ASSERT_EQ(RUNNING, xfer(kSelftest, START).state);
    Xfer x = firstChunk();
    size_t total = x.len;
    int answers = 1;
    // Each fetch asks for the offset right behind what has arrived. The limit of 200 answers stops
    // the loop if DONE never comes, for instance because the offset has wrapped round to 0.
    while (x.state == READY && answers < 200) {
        x = xfer(kSelftest, FETCH, static_cast<uint16_t>(total));
        total += x.len;
        ++answers;
    }
    EXPECT_EQ(DONE, x.state);
    EXPECT_EQ(65535u, total);
    // 163 full chunks make 65200 bytes, and the last one brings the 335 left up to 65535.
    EXPECT_EQ(164, answers);
    EXPECT_TRUE(hasLinePrefix(log_.texts(), "selftest result /tmp/system_test.txt has 70000 bytes"));
}

// ---- SSD self-tests ----

const char kRunning[] = "Self-test execution status:      ( 249)\tSelf-test routine in progress...\n"
                        "\t\t\t\t\t90% of test remaining.\n";

TEST_F(SelftestTest, SsdSelftestStartsBothDisksAndReportsWhenBothAreDone)
{
    Xfer x = xfer(kSsdSelftest, START);
    EXPECT_EQ(0, x.status);
    EXPECT_EQ(413u, x.size);
    EXPECT_EQ(START, x.state);
    std::string dev = root_.path() + "/dev/";
    // Both disks are started by the one request, sda first.
    EXPECT_EQ("-t short -q silent " + dev + "sda\n-t short -q silent " + dev + "sdb\n", sim("smart/calls.log"));
    EXPECT_EQ("SSD test\n running...", root_.readFile("tmp/display/ssdtest_start"));

    root_.writeFile("sim/smart/sdb.c", kRunning);
    x = xfer(kSsdSelftest, FETCH);
    EXPECT_EQ(RUNNING, x.state);
    EXPECT_EQ("SSD1: 90% of test remaining.\n\n", x.data);

    unlink(root_.file("sim/smart/sdb.c").c_str());
    root_.writeFile("sim/smart/sda.c", "Self-test execution status:      ( 121)\tThe previous self-test routine completed\n");
    x = xfer(kSsdSelftest, FETCH);
    EXPECT_EQ(DONE, x.state);
    EXPECT_EQ("SSD selftest results:\nSSD1: FAIL (121)\nSSD2: OK (0)\n", x.data);
    EXPECT_FALSE(page("ssdtest_start"));
}

TEST_F(SelftestTest, SsdWithoutAStatusLineReadsFailNotOk)
{
    ASSERT_EQ(0, xfer(kSsdSelftest, START).status);
    // Without the line there is no number to read and the result becomes -1. Any default of 0
    // would have passed for OK.
    root_.writeFile("sim/smart/sda.c", "no status here\n");
    Xfer x = xfer(kSsdSelftest, FETCH);
    EXPECT_EQ("SSD selftest results:\nSSD1: FAIL (-1)\nSSD2: OK (0)\n", x.data);
}

TEST_F(SelftestTest, SsdSelftestThatCannotStartEndsAtOnce)
{
    root_.writeFile("sim/smart/sda.t.rc", "4");
    Xfer x = xfer(kSsdSelftest, START);
    EXPECT_NE(0, x.status);
    EXPECT_FALSE(page("ssdtest_start"));
    // sdb is started all the same.
    EXPECT_EQ(2, lines(sim("smart/calls.log")));
    EXPECT_TRUE(hasLine(log_.texts(), "system call failed: smartctl"));
}

// ---- SSD health ----

std::string attributeLine(const std::string& id_name, const std::string& value, const std::string& failed,
                          const std::string& raw)
{
    // One row of smartctl's attribute table. Only the parts under test vary: id and name, the
    // normalized value, the column that says when it failed, and the raw value at the end.
    return id_name + "     0x0022   " + value + "   052   000    Old_age   Always       " + failed + "       " + raw +
           "\n";
}

struct HealthCase {
    const char* what;
    std::string sda;
    std::string sdb_rc;
    int status;
    std::vector<uint8_t> sda_bytes;   // smart status, cur, min, max, life
};

TEST_F(SelftestTest, HealthReadsTemperatureAndLifeFromEachReport)
{
    // The temperatures come from the raw column, 33 now with 21 and 48 as limits, and not from the
    // normalized 067.
    const std::string t194 = attributeLine("194 Temperature_Celsius", "067", "-", "33 (Min/Max 21/48)");
    // Life is taken the other way round, from the normalized 091, which gives 91; the raw 12 is
    // ignored.
    const std::string l177 = attributeLine("177 Wear_Leveling_Count", "091", "-", "12");
    // Attribute 190 serves where 194 is missing, and 202 gives the life only where there is no
    // 177. What is not found is sent as 0 with a status of 0, but a temperature that is there and
    // cannot be read fails the request with 22. FAILING_NOW changes neither the status nor the
    // disk's first byte.
    const HealthCase cases[] = {
        {"plain", t194 + l177, "", 0, {0, 33, 21, 48, 91}},
        {"CR LF lines", "header\r\n" + l177.substr(0, l177.size() - 1) + "\r\n" + t194.substr(0, t194.size() - 1) + "\r\n",
         "", 0, {0, 33, 21, 48, 91}},
        {"2000-byte lines around", std::string(2000, 'z') + "\n" + t194 + std::string(2000, 'y') + "\n" + l177, "", 0,
         {0, 33, 21, 48, 91}},
        {"190 only", attributeLine("190 Airflow_Temperature_Cel", "060", "-", "40") + l177, "", 0, {0, 40, 0, 0, 91}},
        {"177 comes before 202", l177 + attributeLine("202 Unknown_SSD_Attribute", "077", "-", "0") + t194, "", 0,
         {0, 33, 21, 48, 91}},
        {"202 alone", attributeLine("202 Unknown_SSD_Attribute", "077", "-", "0") + t194, "", 0, {0, 33, 21, 48, 77}},
        {"worn disk failing now", attributeLine("177 Wear_Leveling_Count", "001", "FAILING_NOW", "3000") + t194, "", 0,
         {0, 33, 21, 48, 1}},
        {"no Min/Max", attributeLine("194 Temperature_Celsius", "067", "-", "33") + l177, "", 0, {0, 33, 0, 0, 91}},
        {"nothing found", "no attributes\n", "", 0, {0, 0, 0, 0, 0}},
        {"sdb's status bits are payload only", t194 + l177, "4", 0, {0, 33, 21, 48, 91}},
        {"garbled temperature", attributeLine("194 Temperature_Celsius", "067", "-", "hot"), "", 22,
         {0, 0, 0, 0, 0}},
    };
    for (const HealthCase& c : cases) {
        SCOPED_TRACE(c.what);
        root_.writeFile("sim/smart/sda.a", c.sda);
        // The file from an earlier case would otherwise go on setting sdb's exit status.
        unlink(root_.file("sim/smart/sdb.a.rc").c_str());
        if (!c.sdb_rc.empty())
            root_.writeFile("sim/smart/sdb.a.rc", c.sdb_rc);
        LinkMessage a = exchange(kSsdHealth, {});
        EXPECT_EQ(c.status, a.status);
        // The 8-byte header and five bytes for each of the two disks. The length is the same when
        // the request fails.
        ASSERT_EQ(18u, a.bytes.size());
        EXPECT_EQ(c.sda_bytes, std::vector<uint8_t>(a.bytes.begin() + 8, a.bytes.begin() + 13));
        // sdb is compared only when the request succeeded; for the garbled report just sda's five
        // zeros are checked.
        if (c.status == 0) {
            // sdb: the stand-in's default report, its exit status in byte 0.
            uint8_t bits = c.sdb_rc.empty() ? 0 : static_cast<uint8_t>(std::stoi(c.sdb_rc));
            EXPECT_EQ(std::vector<uint8_t>({bits, 33, 21, 48, 99}),
                      std::vector<uint8_t>(a.bytes.begin() + 13, a.bytes.begin() + 18));
        }
    }
    // Nothing went through a fixed file under /tmp.
    EXPECT_NE(0, access(root_.file("tmp/smart_status").c_str(), F_OK));
}

TEST_F(SelftestTest, HealthDebugLinesNameEachTemperatureByItsValue)
{
    // All values of a disk differ, and nearly all differ between the disks, so a swapped minimum,
    // current or maximum would show in the lines.
    root_.writeFile("sim/smart/sda.a", attributeLine("194 Temperature_Celsius", "067", "-", "33 (Min/Max 21/48)") +
                                           attributeLine("177 Wear_Leveling_Count", "091", "-", "12"));
    root_.writeFile("sim/smart/sdb.a", attributeLine("194 Temperature_Celsius", "067", "-", "35 (Min/Max 19/50)") +
                                           attributeLine("177 Wear_Leveling_Count", "090", "-", "12"));
    // The log level holds for the whole process. It is raised just for this request and set back
    // before the checks, so later tests do not run with debug output.
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_DBG);
    LinkMessage a = exchange(kSsdHealth, {});
    vqe_common::setLogLevel(vqe_common::LOG_LEVEL_INFO);
    EXPECT_EQ(0, a.status);
    EXPECT_TRUE(hasLine(log_.texts(), "SSD 0 H: 0, T: Min: 21 Cur: 33 Max: 48, L: 91")) << log_.raw();
    EXPECT_TRUE(hasLine(log_.texts(), "SSD 1 H: 0, T: Min: 19 Cur. 35 Max: 50, L: 90")) << log_.raw();
}

TEST_F(SelftestTest, RealSmartctlOnTheRootsDiskImagesReportsWithoutTouchingThem)
{
    const char real[] = "/usr/sbin/smartctl";
    if (access(real, X_OK) != 0)
        GTEST_SKIP() << "smartmontools is not installed";
    // The real program in place of the stand-in; the disks are plain image
    // files under the root, which smartctl cannot query as a drive.
    const std::string program = root_.file("usr/sbin/smartctl");
    ASSERT_EQ(0, unlink(program.c_str()));
    ASSERT_EQ(0, symlink(real, program.c_str()));
    // 256 KiB in blocks of 512 bytes, each starting with its own number cut to one byte. A block
    // that was overwritten or moved would then be likely to show in the comparison at the end.
    std::string image(256 * 1024, '\0');
    for (size_t i = 0; i < image.size(); i += 512)
        image[i] = static_cast<char>(i / 512);
    root_.writeFile("dev/sda", image);
    root_.writeFile("dev/sdb", image);

    // smartctl's exit status says it could not open the device (bit 0);
    // both reports were read, so the request itself succeeds.
    LinkMessage a = exchange(kSsdHealth, {});
    EXPECT_EQ(0, a.status);
    ASSERT_EQ(18u, a.bytes.size());
    // Each disk has the exit status 1 in its first byte and zeros for the temperatures and the
    // life, which an image does not report.
    EXPECT_EQ(std::vector<uint8_t>({1, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
              std::vector<uint8_t>(a.bytes.begin() + 8, a.bytes.end()));

    // A short test cannot be started on an image: refused, no page.
    Xfer x = xfer(kSsdSelftest, START);
    EXPECT_NE(0, x.status);
    EXPECT_FALSE(page("ssdtest_start"));
    EXPECT_TRUE(hasLine(log_.texts(), "system call failed: smartctl"));

    // Stopping smartd also aborts a running self-test on each disk with -X. An image refuses that
    // too, and each failure gets its own log line while the second disk is still tried.
    smartd_stop();
    EXPECT_TRUE(hasLine(log_.texts(), "system call failed: smartctl -X /dev/sda"));
    EXPECT_TRUE(hasLine(log_.texts(), "system call failed: smartctl -X /dev/sdb"));

    EXPECT_EQ(image, root_.readFile("dev/sda"));
    EXPECT_EQ(image, root_.readFile("dev/sdb"));
}

// ---- smartd ----

TEST_F(SelftestTest, SmartdWorkersStopAbortAndStartAgain)
{
    // Called directly, so the work is finished when the call returns and the files can be compared
    // at once.
    smartd_stop();
    EXPECT_EQ("stopped\n", sim("smartd.state"));
    std::string dev = root_.path() + "/dev/";
    EXPECT_EQ("-X " + dev + "sda\n-X " + dev + "sdb\n", sim("smart/calls.log"));
    smartd_start();
    EXPECT_EQ("running\n", sim("smartd.state"));
    // Each command is followed by a status query: the state is confirmed by asking, not taken from
    // the command itself.
    EXPECT_EQ("stop\nstatus\nstart\nstatus\n", sim("smartd.log"));
}

TEST_F(SelftestTest, SmartdControlGivesUpAfterItsTries)
{
    // With this file smartd goes on reporting that it is running, whatever it is told.
    root_.writeFile("sim/smartd.stuck", "");
    selftest_set_timing({1, 20});
    EXPECT_FALSE(smartd_control("stop", false));
    // 20 tries leave two lines each, the command and the status query.
    EXPECT_EQ(40, lines(sim("smartd.log")));
    smartd_stop();
    EXPECT_TRUE(hasLine(log_.texts(), "smartd still running after stop: /etc/init.d/smartd stop"));
    // The second argument is the state to wait for. Since smartd still reports that it is running,
    // a start is confirmed although a stop never is.
    EXPECT_TRUE(smartd_control("start", true));
}

TEST_F(SelftestTest, QuickRecordStartAndStopLeaveSmartdRunning)
{
    // As the record start and stop handlers start them: stop, then start at
    // once. The stop has more to do (it aborts the SSD tests), so a start
    // running beside it would be undone.
    ASSERT_EQ(0, start_detached(smartd_stop));
    ASSERT_EQ(0, start_detached(smartd_start));
    // Both workers have to be over before the files are read, as either of them may still be
    // writing to the log.
    ASSERT_TRUE(smartd_workers_wait(10000));
    // The start's lines come only after the stop is confirmed. Had the two run side by side, the
    // lines could mix and smartd could end up stopped.
    EXPECT_EQ("stop\nstatus\nstart\nstatus\n", sim("smartd.log"));
    EXPECT_EQ("running\n", sim("smartd.state"));
}

} // namespace
