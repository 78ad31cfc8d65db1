// Defect-pixel tables on the manual clock: a fake Linux end in the link's
// slot keeps the files in memory and answers reads as the request facade
// does (0 filled, -1 shorter, -12 longer, 2 missing); a fake sensor records
// its requests; the ISP is the real driver on the FPGA model with its
// defect block and hardware search.

#include "board_fixture.h"
#include "isp_block_fixture.h"

#include <map>

#include "ae/ae.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "chain/dpcc_tables.h"
#include "host/isp_block_models.h"
#include "host/memory_console.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "link/rproc_facade.h"
#include "sensor/isi_access.h"

namespace {

// Base of the defect block, handed to isp_init for both chains. The tests add register offsets to
// it: correction() reads +0x2900 and +0x295c, the detection's threshold is seen at +0x2918, and
// table entries pass through +0x2968.
constexpr uint32_t DPC = 0x80520000u;

// What a write request left behind. The flags are kept beside the bytes so that a test can check
// that a table was stored as a persistent file.
struct stored_file {
    std::vector<uint8_t> bytes;
    uint8_t flags;
};

// Lowest byte first, so the header 0xAFFE0003 becomes 03 00 FE AF. It builds table files as well
// as the sensor's answers and the data expected in its requests.
std::vector<uint8_t> words_le(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<uint8_t>(w >> (8 * k)));
    return b;
}

// Real chain, ISP and video buffer code between two fakes: link() plays the Linux end over an
// in-memory file map, and the sensor records its requests. Both chains are initialised on the same
// defect block.
class DpccTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        isp_reset_state();
        ASSERT_EQ(init_fpga_device(), 0);
        ASSERT_EQ(init_cpu_device(), 0);   // the search's wait
        for (uint32_t n = 0; n < 2; ++n) {
            // Chain 1 gets 0 where chain 0 gets 0x80500000, the block in which the calibration
            // test later reads the red gain. The defect block's address is the same for both.
            ASSERT_EQ(isp_init(n, n == 0 ? 0x80400000u : 0x80420000u, n == 0 ? 0x80500000u : 0, DPC, &g_chain[n].isp), 0);
            g_chain[n].vidbuf = vidbuf_instance(n);
            // The flip also sets the video buffer's Bayer pattern.
            ASSERT_EQ(vidbuf_init(g_chain[n].vidbuf, CHAIN_VIDBUF_BASE[n], CHAIN_VIDBUF_WIDTH, CHAIN_VIDBUF_HEIGHT), 0);
        }
        // The handler captures the fixture itself, so the device must not be used after the test
        // object is gone.
        linux_end.on_ioctl = [this](uint32_t code, void* arg, uint32_t length) { return link(code, arg, length); };
        ASSERT_EQ(sys_access_register_device(SYS_DEV_RPROC, &linux_end.dev), 0);
        // Ranges the calibration entry asks for. The second word of each answer is the one it then
        // sets: exposure 40000 and gain 16000, not the 64000 that follows.
        sensor.answers[ISI_IOCTL_EXPOSURE_RANGE] = words_le({10, 40000});
        sensor.answers[ISI_IOCTL_GAIN_RANGE] = words_le({1000, 16000, 64000});
        sensor_record.dev = &sensor.dev;
        isi_access_forget_device();
        ASSERT_EQ(isi_access_register_device(0, &sensor_record), 0);
        // Requests made while registering are dropped, so that an index such as sensor.calls[2]
        // counts from the test's own first request.
        sensor.calls.clear();
        g_system_settings = system_settings{};
        // With the setting on, a finished load or save must leave correction() at 3. Tests that
        // want it off change this themselves.
        g_system_settings.dpc_enable = 1;
        g_system_state.dpc_test_mode = 0;
        g_chain_settings[0] = chain_settings{};
        g_aexp.mode = 0;
        // Cleared last, so the log holds none of the register accesses made by the set-up above.
        isp_blocks::clear_log();
    }
    void TearDown() override
    {
        // The registered record is a member of this fixture, so the registration has to go before
        // the object does.
        isi_access_forget_device();
        isp_reset_state();
        g_chain[0] = chain_ctx{};
        g_chain[1] = chain_ctx{};
        BoardTest::TearDown();
    }

    // Answers file requests from the map; any other code, such as the watchdog ping, succeeds with
    // 0. A request whose length is not that of the request structure is refused with -22.
    int link(uint32_t code, void* arg, uint32_t length)
    {
        if (code != RPROC_IOCTL_READ_FILE && code != RPROC_IOCTL_WRITE_FILE)
            return 0;
        if (length != sizeof(rproc_file_request))
            return -22;
        const auto* req = static_cast<const rproc_file_request*>(arg);
        const std::string name = req->name;
        // Recorded before any failure is applied, so refused requests appear in the list as well.
        // An entry reads like "read dpc_table_2 persistent".
        requests.push_back(std::string(code == RPROC_IOCTL_READ_FILE ? "read " : "write ") + name +
                           (req->flags & RPROC_FILE_PERSISTENT ? " persistent" : ""));
        // A set link error answers reads and writes alike and returns before the map or the
        // caller's buffer is touched.
        if (link_error != 0)
            return link_error;
        if (code == RPROC_IOCTL_WRITE_FILE) {
            const uint8_t* p = static_cast<const uint8_t*>(req->data);
            // The bytes are copied out of the request, so the stored file does not depend on the
            // caller's buffer afterwards.
            files[name] = {std::vector<uint8_t>(p, p + req->size), req->flags};
            return 0;
        }
        auto it = files.find(name);
        if (it == files.end())
            return 2;
        const auto& bytes = it->second.bytes;
        // A file longer than the buffer copies nothing. The largest table is 2049 words, 8196
        // bytes; the 8200-byte file of a later test ends here.
        if (bytes.size() > req->size)
            return -12;
        std::memcpy(req->data, bytes.data(), bytes.size());
        // A short file is copied and still answers -1, with the rest of the buffer left as it was.
        // The load has to accept this: a table of three entries is just 16 bytes long.
        return bytes.size() == req->size ? 0 : -1;
    }

    // The reverse of words_le. One to three bytes left over at the end are dropped, and a name
    // that was never stored throws from at(), which fails the test.
    std::vector<uint32_t> file_words(const std::string& name)
    {
        std::vector<uint32_t> out;
        const auto& b = files.at(name).bytes;
        // The top byte is widened before its shift: 0xAF << 24 does not fit a signed int.
        for (size_t i = 0; i + 3 < b.size(); i += 4)
            out.push_back(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | static_cast<uint32_t>(b[i + 3]) << 24);
        return out;
    }

    // Joins the two enable bits, bit 0 of one register and bit 1 of the other: 3 means both are
    // on, 0 both off, and 1 or 2 that they disagree.
    uint32_t correction() { return (fpga_model_peek(DPC + 0x2900) & 1) | (fpga_model_peek(DPC + 0x295c) & 2); }

    // Keeps the ioctl codes in call order and leaves out other device operations.
    std::vector<uint32_t> sensor_requests()
    {
        std::vector<uint32_t> out;
        for (const auto& c : sensor.calls)
            if (c.op == 'i')
                out.push_back(c.code);
        return out;
    }

    memory_console tracer;   // the error console, where a test registers it
    fake_device linux_end;
    fake_device sensor;
    isi_itf_device sensor_record{};
    std::map<std::string, stored_file> files;
    std::vector<std::string> requests;
    // Non-zero makes link() answer file requests with this value until it is set back.
    int link_error = 0;
};

TEST_F(DpccTest, ATableFileLoadsIntoTheDefectBlockAndTheCorrectionComesBackOn)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint32_t entries;   // loaded
    } cases[] = {
        {"three entries", {0xAFFE0003u, 0x00010012u, 0x07FF1FF3u, 0x07FF1FFFu}, 3},
        {"header only", {0xAFFE0000u}, 0},
        {"count beyond the words: missing entries load as zero", {0xAFFE0002u, 0x00020020u}, 2},
        {"high bits of the first field are dropped", {0xAFFE0001u, 0x0001E015u}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A filler that shows which entries the load wrote. It reads back as 0x01111111, because
        // an entry keeps just the bits of 0x07FF1FFF.
        for (uint32_t i = 0; i < 8; ++i)
            defect_model_set_entry(i, 0x11111111u);
        files["dpc_table_2"] = {words_le(c.words), 1};
        // Both enables start off, so the 3 expected below can come only from the load.
        fpga_model_poke(DPC + 0x2900, 0);
        fpga_model_poke(DPC + 0x295c, 0);
        requests.clear();
        ASSERT_EQ(chain_dpcc_load(2), 0);
        EXPECT_EQ(requests, std::vector<std::string>{"read dpc_table_2 persistent"});
        for (uint32_t i = 0; i < c.entries; ++i) {
            // Word 0 is the header, so entry i is word i + 1. For count 2 with one word given,
            // entry 0 is 0x00020020 and entry 1 must be 0.
            const uint32_t w = i + 1 < c.words.size() ? c.words[i + 1] : 0;
            // The mask is what drops the high bits: 0x0001E015 is expected back as 0x00010015.
            EXPECT_EQ(defect_model_entry(i), w & 0x07FF1FFFu) << "entry " << i;
        }
        EXPECT_EQ(defect_model_entry(c.entries), 0x11111111u & 0x07FF1FFFu) << "nothing beyond the count";
        EXPECT_EQ(correction(), 3u);
    }
}

TEST_F(DpccTest, ExactlyTheLargestTableLoads)
{
    // 0x800 is 2048 entries, the highest count accepted; with the header the file is 8196 bytes.
    std::vector<uint32_t> w = {0xAFFE0800u};
    // The three parts stay within the bits an entry keeps, so no mask is needed when comparing.
    // Entry 1000 is 0x03E81E88: 1000 << 16, 488 << 4 and 8.
    for (uint32_t i = 0; i < 2048; ++i)
        w.push_back((i % 2048) << 16 | (i % 512) << 4 | (i % 16));
    files["dpc_table_0"] = {words_le(w), 1};
    ASSERT_EQ(chain_dpcc_load(0), 0);
    EXPECT_EQ(defect_model_entry(2047), w[2048]);
    EXPECT_EQ(defect_model_entry(1000), w[1001]);

}

// A table that cannot be read is ignored like a broken one: the old table
// stays, the correction comes back on, the load succeeds (the video set-up
// goes on), and the error console says so once.
TEST_F(DpccTest, UnreadableTablesLeaveTheOldTableAndTheCorrectionOn)
{
    ASSERT_EQ(console_itf_register_device(1, &tracer.dev), 0);
    console_itf_set_tracer(1, 1);
    std::vector<uint32_t> longer = {0xAFFE0001u, 0x00010012u};
    // 2050 words, one more than the largest table. The header itself is valid, so the length alone
    // makes this file unreadable.
    longer.resize(2050, 0);   // 8200 bytes
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int link;
        const char* trace;
    } cases[] = {
        {"8200 bytes", longer, 0, "ERROR: dpc_table_1 not loaded (-12)\r\n"},
        {"a link failure", {0xAFFE0001u, 0x00010012u}, -2007, "ERROR: dpc_table_1 not loaded (-2007)\r\n"},
        {"a refused read", {0xAFFE0001u, 0x00010012u}, 5, "ERROR: dpc_table_1 not loaded (5)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defect_model_set_entry(0, 0x00050050u);
        files["dpc_table_1"] = {words_le(c.words), 1};
        // The file is present in the map in these cases too, so the refusal comes from the link
        // and not from a missing name.
        link_error = c.link;
        fpga_model_poke(DPC + 0x2900, 0);
        fpga_model_poke(DPC + 0x295c, 0);
        isp_blocks::clear_log();
        // Drops output from earlier steps; the exact comparison below then also proves that the
        // message came once.
        tracer.take();
        EXPECT_EQ(chain_dpcc_load(1), 0);
        // An access of either kind to the entry register fails this check, not just a write.
        for (const auto& a : isp_blocks::log())
            EXPECT_NE(a.address, DPC + 0x2968u) << "no entry written";
        EXPECT_EQ(defect_model_entry(0), 0x00050050u);
        EXPECT_EQ(correction(), 3u);
        EXPECT_EQ(tracer.take(), c.trace);
    }
    link_error = 0;
}

TEST_F(DpccTest, MissingOrBrokenFilesChangeNoEntry)
{
    defect_model_set_entry(0, 0x00050050u);
    // No file: not even the enable changes.
    fpga_model_poke(DPC + 0x2900, 0);
    // A missing file is no error, but unlike a broken one it causes no register access at all: the
    // enables, set to 0 above, stay 0.
    EXPECT_EQ(chain_dpcc_load(3), 0);
    isp_blocks::expect_log({});
    EXPECT_EQ(correction(), 0u);

    // Each header breaks one check: 0xAFFF in place of 0xAFFE, a count of 0x801 = 2049 against the
    // limit of 2048, and a zero word without the magic.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    } cases[] = {
        {"wrong magic", {0xAFFF0001u, 0x07FF1FFFu}},
        {"count 2049", {0xAFFE0801u, 0x07FF1FFFu}},
        {"empty header", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files["dpc_table_3"] = {words_le(c.words), 1};
        fpga_model_poke(DPC + 0x2900, 0);
        isp_blocks::clear_log();
        EXPECT_EQ(chain_dpcc_load(3), 0);
        for (const auto& a : isp_blocks::log())
            EXPECT_NE(a.address, DPC + 0x2968u) << "no entry written";
        EXPECT_EQ(defect_model_entry(0), 0x00050050u);
        EXPECT_EQ(correction(), 3u) << "the correction is on again with the old table";
    }

    // Orientations run from 0 to 3, so 4 is refused for load and save. A save of 2049 entries is
    // one over the table and gives -12.
    EXPECT_EQ(chain_dpcc_load(4), -22);
    EXPECT_EQ(chain_dpcc_save(4, 1), -22);
    EXPECT_EQ(chain_dpcc_save(0, 2049), -12);
}

TEST_F(DpccTest, SaveWritesHeaderAndEntriesAsAPersistentFile)
{
    const uint32_t entries[3] = {0x00010012u, 0x07FF1FF3u, 0x07FF1FFFu};
    for (uint32_t i = 0; i < 3; ++i)
        defect_model_set_entry(i, entries[i]);
    // The setting says off while the register says on. A save that merely put the register back as
    // it found it would end with the correction on.
    g_system_settings.dpc_enable = 0;
    fpga_model_poke(DPC + 0x2900, 1);
    ASSERT_EQ(chain_dpcc_save(1, 3), 0);
    EXPECT_EQ(file_words("dpc_table_1"), (std::vector<uint32_t>{0xAFFE0003u, entries[0], entries[1], entries[2]}));
    EXPECT_EQ(files["dpc_table_1"].flags, RPROC_FILE_PERSISTENT);
    EXPECT_EQ(correction(), 0u) << "enabled as the settings say: off";

    // Save then load gives the same table back.
    for (uint32_t i = 0; i < 3; ++i)
        defect_model_set_entry(i, 0);
    ASSERT_EQ(chain_dpcc_load(1), 0);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(defect_model_entry(i), entries[i]);
}

TEST_F(DpccTest, ClearWritesTheEndMarkAloneForAllFourOrientations)
{
    ASSERT_EQ(chain_dpcc_clear(), 0);
    // Count 1 and the end mark, the same for each orientation. The block's own entry 0 is checked
    // as well, since the clear goes through the hardware table.
    for (int o = 0; o < 4; ++o)
        EXPECT_EQ(file_words("dpc_table_" + std::to_string(o)), (std::vector<uint32_t>{0xAFFE0001u, 0x07FF1FFFu})) << o;
    EXPECT_EQ(defect_model_entry(0), 0x07FF1FFFu);
}

// Save with a failing entry read and load with a failing entry write must
// not leave the correction off while the settings say on.
TEST_F(DpccTest, AFailingEntryAccessEndsWithTheCorrectionOn)
{
    isp_blocks::fault_device fault;
    // The second read of the entry register fails, so the save breaks off after one entry. No file
    // may exist then: writing starts only once the entries have been read.
    fault.fail('r', DPC + 0x2968, 2, -5);
    fault.install();
    EXPECT_EQ(chain_dpcc_save(0, 4), -5);
    fault.remove();
    EXPECT_EQ(correction(), 3u);
    EXPECT_EQ(files.count("dpc_table_0"), 0u);

    files["dpc_table_1"] = {words_le({0xAFFE0002u, 1, 2}), 1};
    // The second entry write fails. Entry 0 already holds the file's first word, so a load that
    // fails midway leaves a partly changed table with the correction on.
    fault.fail('w', DPC + 0x2968, 2, -16);
    fault.install();
    fpga_model_poke(DPC + 0x2900, 0);
    EXPECT_EQ(chain_dpcc_load(1), -16);
    fault.remove();
    EXPECT_EQ(correction(), 3u);
    EXPECT_EQ(defect_model_entry(0), 1u);
}

TEST_F(DpccTest, CalibrationConditionsEnteredTwiceAndLeftOnce)
{
    chain_settings& s = g_chain_settings[0];
    s.lsc_enable = 1;
    s.flare_red = 11;
    s.flare_green = 12;
    s.flare_blue = 13;
    s.awb_enable = 0;
    s.wb_gain_red = 300;
    s.wb_gain_green = 256;
    s.wb_gain_blue = 400;
    g_system_settings.gain = 2000;
    g_system_settings.exposure = 5000;
    g_system_settings.ae_enable = 1;
    // Automatic exposure runs and the live white balance flag is 1 although the setting is 0. When
    // calibration ends, the flag must therefore follow the setting and not the value found on
    // entry.
    g_aexp.mode = 1;
    g_chain[0].awb_enable = 1;

    // The caller keeps dpc_test_mode, so the test sets it after each call. The second entry
    // repeats the four sensor requests, and must not replace what leaving restores.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(chain_set_dpcc_test_mode(1), 0);
        g_system_state.dpc_test_mode = 1;
    }
    EXPECT_EQ(g_aexp.mode, 0u);
    EXPECT_EQ(g_chain[0].awb_enable, 0);
    EXPECT_EQ(fpga_model_peek(0x80400000u + 0x1200) & 1, 0u) << "lens shading off";
    const std::vector<uint32_t> enter = {ISI_IOCTL_EXPOSURE_RANGE, ISI_IOCTL_GAIN_RANGE, ISI_IOCTL_SET_EXPOSURE,
                                         ISI_IOCTL_SET_GAIN};
    std::vector<uint32_t> want = enter;
    want.insert(want.end(), enter.begin(), enter.end());
    EXPECT_EQ(sensor_requests(), want);
    // Call 2 is the exposure request and call 3 the gain request, after the two range questions.
    EXPECT_EQ(sensor.calls[2].data, words_le({40000}));
    EXPECT_EQ(sensor.calls[3].data, words_le({16000}));
    // The white-balance interrupt keeps measuring with AWB off.
    g_chain[0].awb_gain_red = 999;
    sensor.calls.clear();

    ASSERT_EQ(chain_set_dpcc_test_mode(0), 0);
    g_system_state.dpc_test_mode = 0;
    EXPECT_EQ(sensor_requests(), std::vector<uint32_t>{ISI_IOCTL_SET_GAIN_EXPOSURE});
    // Leaving sends gain and exposure in one request, gain first, with the values from the
    // settings.
    EXPECT_EQ(sensor.calls[0].data, words_le({2000, 5000}));
    EXPECT_EQ(g_aexp.mode, 1u);
    EXPECT_EQ(g_chain[0].awb_enable, 0);
    EXPECT_EQ(fpga_model_peek(0x80400000u + 0x1200) & 1, 1u);
    // Leaving with AWB off puts the operator's gains back, not those measured meanwhile.
    uint32_t red = 0;
    // Gains of 1 overwrite the registers, so the 300 read below must have been written by the
    // leave that follows.
    isp_set_wb_gains(g_chain[0].isp, 1, 1, 1);
    const uint32_t red_at = 0x80500000u + 0x70;
    ASSERT_EQ(chain_set_dpcc_test_mode(1), 0);
    g_system_state.dpc_test_mode = 1;
    ASSERT_EQ(chain_set_dpcc_test_mode(0), 0);
    g_system_state.dpc_test_mode = 0;
    red = fpga_model_peek(red_at);
    EXPECT_EQ(red & 0xfff, 300u);

    // Leaving when not in calibration restores nothing.
    sensor.calls.clear();
    // The mode is 0 while ae_enable is still 1: a restore done by mistake would show as 1.
    g_aexp.mode = 0;
    // Mode 2 counts as not in calibration: no sensor request, and bit 4 of the enable register is
    // set. Mode 3 is out of range.
    ASSERT_EQ(chain_set_dpcc_test_mode(2), 0);
    EXPECT_TRUE(sensor.calls.empty());
    EXPECT_EQ(g_aexp.mode, 0u);
    EXPECT_EQ(fpga_model_peek(DPC + 0x2900) & 0x10, 0x10u);
    EXPECT_EQ(chain_set_dpcc_test_mode(3), -22);
}

TEST_F(DpccTest, DetectionTriesRisingThresholdsForEachOrientation)
{
    // Orientation o: 2400 + 10 o defects; strength i % 8, so each threshold
    // step removes about an eighth of them.
    static uint32_t current_flip = 0;
    static std::vector<uint32_t> thresholds;
    thresholds.clear();
    sensor.on_ioctl = [](uint32_t code, void* arg, uint32_t) -> int {
        if (code == ISI_IOCTL_SET_FLIP)
            current_flip = *static_cast<uint8_t*>(arg);
        return 0;
    };
    defect_model_on_search(
        [](void*) {
            thresholds.push_back(fpga_model_peek(DPC + 0x2918));
            std::vector<defect_model_pixel> px;
            // Orientation 0 gives 300 pixels of each strength. Threshold 0 leaves 2100, too many
            // for the table; threshold 1 leaves 1800, which fit with the end mark. The orientation
            // goes into the upper half so that a stored table shows which search produced it.
            for (uint32_t i = 0; i < 2400 + 10 * current_flip; ++i)
                px.push_back({(current_flip << 16) | (i % 512) << 4, static_cast<uint8_t>(i % 8)});
            defect_model_set_pixels(px);
        },
        nullptr);
    g_system_settings.flip = 2;
    g_system_state.dpc_test_mode = 0;
    int32_t count = 0;
    ASSERT_EQ(chain_dpcc_auto_load(&count), 0);
    // Threshold 0 keeps strengths 1..7 (too many), threshold 1 keeps 2..7.
    EXPECT_EQ(thresholds.size(), 8u) << "two searches per orientation";
    // The register carries the threshold in both bytes, so threshold 1 reads 0x101.
    for (size_t k = 0; k < thresholds.size(); ++k)
        EXPECT_EQ(thresholds[k], k % 2 == 0 ? 0u : 0x101u) << k;
    size_t pings = 0;
    for (const auto& c : linux_end.calls)
        pings += c.op == 'i' && c.code == SYS_IOCTL_WATCHDOG;
    EXPECT_EQ(pings, thresholds.size()) << "one watchdog ping per search";
    for (uint32_t o = 0; o < 4; ++o) {
        const auto w = file_words("dpc_table_" + std::to_string(o));
        const uint32_t n = 2400 + 10 * o;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; ++i)
            kept += (i % 8) > 1;
        // The count includes the end mark: orientation 0 keeps 1800 pixels and its header is
        // 0xAFFE0709.
        ASSERT_EQ(w[0], 0xAFFE0000u | (kept + 1)) << o;
        EXPECT_EQ(w.back(), 0x07FF1FFFu);
        EXPECT_EQ(w[1] >> 16, o) << "the search of orientation " << o;
        if (o == 2) {
            // The count handed back is that of the flip in the settings, here 2, which gives 1814
            // pixels and the mark, 1815.
            EXPECT_EQ(count, static_cast<int32_t>(kept + 1));
        }
    }
    EXPECT_EQ(g_system_state.dpc_test_mode, 0);
    // The last orientation searched is 3, so a 2 here means the sensor was turned back to the
    // configured flip.
    EXPECT_EQ(current_flip, 2u);
    EXPECT_EQ(fpga_model_peek(DPC + 0x2918), 0x202u) << "one step above the threshold that produced it";
    EXPECT_EQ(correction(), 3u);
    EXPECT_EQ(defect_model_entry(0) >> 16, 2u) << "table 2 loaded";
    EXPECT_EQ(requests.back(), "read dpc_table_2 persistent");
}

} // namespace

namespace {

// Even threshold 254 finds too many: the save refuses, the detection stops
// there with the calibration conditions on and the flip at that orientation.
TEST_F(DpccTest, TooManyDefectsAtEveryThresholdStopTheDetection)
{
    std::vector<defect_model_pixel> px;
    // Strength 255 lies above the highest threshold tried, 254, so no step removes a pixel. The
    // shift binds before the mask, so the positions repeat after 512.
    for (uint32_t i = 0; i < 2100; ++i)
        px.push_back({i << 4 & 0x1ff0, 255});
    defect_model_set_pixels(px);
    g_system_settings.flip = 3;
    // A value no detection returns; it must still be there after the failure.
    int32_t count = -1;
    EXPECT_EQ(chain_dpcc_auto_load(&count), -12);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(defect_model_searches(), 255u) << "thresholds 0..254";
    // The threshold register already stands at 255 in both bytes, one step past the last search,
    // although no search ran with it.
    EXPECT_EQ(fpga_model_peek(DPC + 0x2918), 255u * 257u);
    EXPECT_EQ(g_system_state.dpc_test_mode, 1);
    std::vector<uint8_t> flips;
    for (const auto& c : sensor.calls)
        if (c.op == 'i' && c.code == ISI_IOCTL_SET_FLIP && !c.data.empty())
            flips.push_back(c.data[0]);
    // Flip 3 from the settings is never sent: a failed detection does not turn the sensor back.
    EXPECT_EQ(flips, std::vector<uint8_t>{0}) << "stopped at orientation 0";
    EXPECT_TRUE(files.empty());
}

} // namespace
