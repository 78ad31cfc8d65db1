// WDR knee commands on the whole camera: the reply, the ISP's WDR control
// and gain table, and the chain settings, also across a restart.
#include <cinttypes>

#include "camera_fixture.h"
#include "isp/isp_meas.h"

namespace camera_test {
namespace {

constexpr uint32_t ISP[2] = {isp_test::ISP0, isp_test::ISP1};
constexpr uint32_t UNITY = 16384;   // gain 1.0
// In an expected write list: the 1024 writes of one chain's gain table, in
// index order, whatever their values.
constexpr uint32_t ANY_TABLE = 0xdeadbeefu;

uint32_t control_reg(uint32_t chain) { return ISP[chain] + ISP_WDR_CONTROL; }
uint32_t gain_reg(uint32_t chain, uint32_t i) { return ISP[chain] + ISP_WDR_GAINS + 4 * i; }
reg_access table_write(uint32_t chain) { return W(gain_reg(chain, 0), ANY_TABLE); }

std::vector<uint32_t> table(uint32_t chain)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < ISP_WDR_ENTRIES; ++i)
        out.push_back(fpga_model_peek(gain_reg(chain, i)));
    return out;
}

bool matches(const accesses& got, const accesses& want)
{
    size_t g = 0;
    for (const reg_access& w : want) {
        if (w.value == ANY_TABLE && w.op == 'w') {
            for (uint32_t i = 0; i < ISP_WDR_ENTRIES; ++i, ++g)
                if (g >= got.size() || got[g].op != 'w' || got[g].address != w.address + 4 * i)
                    return false;
            continue;
        }
        if (g >= got.size() || !(got[g] == w))
            return false;
        ++g;
    }
    return g == got.size();
}

// In the writes, table_write() stands for a whole table.
using step = transcript_step;

class KneeCommands : public CameraTest {
protected:
    isp_test::fault_device fault_;

    void run_steps(const std::vector<step>& steps)
    {
        run_transcript(steps, [](const accesses& got, const accesses& want) {
            EXPECT_TRUE(matches(got, want)) << "wrote " << got.size() << " words, the first:\n"
                                            << describe(accesses(got.begin(), got.begin() + std::min<size_t>(got.size(), 4)));
        });
    }
};

TEST_F(KneeCommands, SwitchPointAndSlope)
{
    ASSERT_EQ(reg(control_reg(0)) & 1u, 0u);
    const uint32_t off = reg(control_reg(0));
    const uint32_t on = off | 1u;
    run_steps({
        {"knee", "\r\nknee 0 85 45\r\nOK\r\n", {}, nullptr},
        {"knee 1 50 30", "\r\nOK\r\n", {W(control_reg(0), on), table_write(0)},
         [](chain_settings* h) {
             h[0].knee_enable = 1;
             h[0].knee_point = 50;
             h[0].knee_slope = 30;
         }},
        {"knee ?", "\r\nknee 1 50 30\r\nOK\r\n", {}, nullptr},
        // on with the same values: the table stays
        {"knee 1", "\r\nOK\r\n", {W(control_reg(0), on)}, nullptr},
        {"knee 1 50 30", "\r\nOK\r\n", {W(control_reg(0), on)}, nullptr},
        // the point alone takes the stored slope
        {"knee 1 60", "\r\nOK\r\n", {W(control_reg(0), on), table_write(0)},
         [](chain_settings* h) { h[0].knee_point = 60; }},
        // any nonzero value is on, stored as 1
        {"knee 7 60 40", "\r\nOK\r\n", {W(control_reg(0), on), table_write(0)},
         [](chain_settings* h) { h[0].knee_slope = 40; }},
        {"knee", "\r\nknee 1 60 40\r\nOK\r\n", {}, nullptr},
        // off keeps point and slope, and new ones are only stored
        {"knee 0", "\r\nOK\r\n", {W(control_reg(0), off)}, [](chain_settings* h) { h[0].knee_enable = 0; }},
        {"knee 0 100 90", "\r\nOK\r\n", {W(control_reg(0), off)},
         [](chain_settings* h) {
             h[0].knee_point = 100;
             h[0].knee_slope = 90;
         }},
        {"knee 0 0 0", "\r\nOK\r\n", {W(control_reg(0), off)},
         [](chain_settings* h) {
             h[0].knee_point = 0;
             h[0].knee_slope = 0;
         }},
        {"knee", "\r\nknee 0 0 0\r\nOK\r\n", {}, nullptr},
    });
}

// A point above 100 or a slope above 90 reaches neither the hardware nor the
// settings, whether the knee is to be on or off; the typed value counts, not
// its low 8 bits.
TEST_F(KneeCommands, OutOfRangeValuesAreRefusedBeforeAnyWrite)
{
    run("knee 1 60 40");
    const std::vector<uint32_t> before = table(0);
    const uint32_t control = reg(control_reg(0));
    for (const char* line : {"knee 1 101 45", "knee 0 101 45", "knee 1 50 91", "knee 0 200 200", "knee 1 356 45",
                             "knee 1 60 301", "knee 1 -1", "knee 0 4294967396 45", "knee 1 100 -90"}) {
        SCOPED_TRACE(line);
        const settings_bytes s = settings();
        clear_log();
        EXPECT_EQ(run(line), "\r\nFAIL\r\n");
        EXPECT_TRUE(logged().empty()) << describe(logged());
        EXPECT_TRUE(settings() == s) << settings_difference(s, settings());
    }
    EXPECT_EQ(reg(control_reg(0)), control);
    EXPECT_EQ(table(0), before);
    EXPECT_EQ(run("knee"), "\r\nknee 1 60 40\r\nOK\r\n");
}

// "knee 0 200 200" once stored would fail every later reconfiguration and
// send the start-up down the path that resets all settings.
TEST_F(KneeCommands, ARefusedKneeKeepsEverySettingOverARestart)
{
    for (const char* line : {"knee 1 70 35", "mcc 1", "mcc_opmode 3", "mcc_set 30 20000 -300"})
        run(line);
    ASSERT_EQ(run("save_settings"), "\r\nOK\r\n");
    const settings_bytes kept = settings();
    const std::vector<uint32_t> knee_table = table(0);

    EXPECT_EQ(run("knee 0 200 200"), "\r\nFAIL\r\n");
    EXPECT_EQ(run("save_settings"), "\r\nOK\r\n");
    restart();
    EXPECT_TRUE(settings() == kept) << settings_difference(kept, settings());
    EXPECT_EQ(run("knee"), "\r\nknee 1 70 35\r\nOK\r\n");
    EXPECT_EQ(table(0), knee_table);
    EXPECT_EQ(reg(control_reg(0)) & 1u, 1u);
}

// Values set while the knee was off are the ones it comes on with.
TEST_F(KneeCommands, SwitchingOnBuildsTheTableOfTheStoredValues)
{
    const std::vector<uint32_t> unity(ISP_WDR_ENTRIES, UNITY);
    ASSERT_EQ(table(0), unity) << "slope 45 is no knee";
    EXPECT_EQ(run("knee 0 50 30"), "\r\nOK\r\n");
    EXPECT_EQ(table(0), unity);
    clear_log();
    EXPECT_EQ(run("knee 1"), "\r\nOK\r\n");
    EXPECT_TRUE(matches(written(), {W(control_reg(0), reg(control_reg(0))), table_write(0)}));
    const std::vector<uint32_t> switched_on = table(0);
    EXPECT_NE(switched_on, unity);
    EXPECT_EQ(switched_on[0], UNITY) << "below the knee point";
    EXPECT_LT(switched_on[1023], UNITY) << "compressed above it";

    // the same as the start-up builds from the stored values
    ASSERT_EQ(run("save_settings"), "\r\nOK\r\n");
    restart();
    EXPECT_EQ(table(0), switched_on);
    EXPECT_EQ(run("knee"), "\r\nknee 1 50 30\r\nOK\r\n");
}

TEST_F(KneeCommands, LinkedChainsBothGetTheKnee)
{
    link_chains(true);
    run_steps({
        {"knee 1 40 60", "\r\nOK\r\n",
         {W(control_reg(0), reg(control_reg(0)) | 1u), table_write(0), W(control_reg(1), reg(control_reg(1)) | 1u),
          table_write(1)},
         [](chain_settings* h) {
             for (int n = 0; n < 2; ++n) {
                 h[n].knee_enable = 1;
                 h[n].knee_point = 40;
                 h[n].knee_slope = 60;
             }
         }},
        {"knee 1 101", "\r\nFAIL\r\n", {}, nullptr},
    });
    EXPECT_EQ(table(1), table(0));
    EXPECT_EQ(g_chain_index, 0u);

    link_chains(false);
    select_chain(1);
    run_steps({
        {"knee 0", "\r\nOK\r\n", {W(control_reg(1), reg(control_reg(1)) & ~1u)},
         [](chain_settings* h) { h[1].knee_enable = 0; }},
        {"knee", "\r\nknee 0 40 60\r\nOK\r\n", {}, nullptr},
    });
    select_chain(0);
    EXPECT_EQ(run("knee"), "\r\nknee 1 40 60\r\nOK\r\n");
}

// ---- knee_dump ----

std::string expected_dump(uint32_t chain)
{
    std::string out = "\r\n";
    char text[32];
    for (uint32_t first = 0; first < ISP_WDR_ENTRIES; first += 16) {
        snprintf(text, sizeof text, "0x%" PRIx32 ": ", first);
        out += text;
        for (uint32_t i = first; i < first + 16; ++i) {
            snprintf(text, sizeof text, "%" PRIu32 " ", fpga_model_peek(gain_reg(chain, i)));
            out += text;
        }
        out += "\r\n";
    }
    return out + "OK\r\n";
}

TEST_F(KneeCommands, DumpIsAServiceCommand)
{
    EXPECT_EQ(run("knee_dump"), "\r\nERROR: operation not supported\r\nFAIL\r\n");
    EXPECT_EQ(run("help knee_dump"), "\r\nOK\r\n");
    EXPECT_EQ(run("help").find("knee_dump"), std::string::npos);
    set_debug_level(1);
    EXPECT_EQ(run("knee_dump 1"), "\r\nFAIL\r\n");
    EXPECT_EQ(run("knee_dump"), expected_dump(0));
}

// Lines of sixteen values are longer than one print; none is cut.
TEST_F(KneeCommands, DumpPrintsEveryEntryOfTheSelectedChain)
{
    set_debug_level(1);
    run("knee 1 10 80");
    select_chain(1);
    run("knee 1 95 5");
    const std::string dump = run("knee_dump");
    EXPECT_EQ(dump, expected_dump(1));
    select_chain(0);
    EXPECT_NE(dump, expected_dump(0));
    EXPECT_EQ(run("knee_dump"), expected_dump(0));
    // the longest line: the last index and six-digit gains
    const std::string last = dump.substr(dump.find("0x3f0: "));
    EXPECT_GT(last.find("\r\n"), 79u);
    EXPECT_NE(dump.find("\r\n0x10: "), std::string::npos);
}

TEST_F(KneeCommands, DumpEndsAtAReadErrorOnALineOfItsOwn)
{
    set_debug_level(1);
    fault_.install();
    fault_.fail('r', gain_reg(0, 20));
    const std::string dump = run("knee_dump");
    const std::string full = expected_dump(0);
    const size_t cut = full.find("0x10: ");
    std::string want = full.substr(0, cut) + "0x10: ";
    for (int i = 0; i < 4; ++i)
        want += std::to_string(UNITY) + " ";
    EXPECT_EQ(dump, want + "\r\nFAIL\r\n");
}

}  // namespace
}  // namespace camera_test
