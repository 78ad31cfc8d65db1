// Chain and video commands on the running camera: chain selection, flip,
// video mode, sensor frame rate and colour space. Each case is a line, its
// exact reply, and what it did to registers, settings and Linux.
#include "camera_fixture.h"
#include "command_rows.h"

#include <algorithm>
#include <cstring>

#include "isp/isp_meas.h"
#include "sensor/imx_profiles.h"

namespace camera_test {
namespace {

// Short names for the flag words, so that a row of the table below still fits on one line.
constexpr uint16_t H = CMD_FLAG_HIDDEN;
constexpr uint16_t Q = CMD_FLAG_QUERY;
constexpr uint16_t N = CMD_FLAG_QUERY_NAME;
constexpr uint16_t S = CMD_FLAG_SETTING;

// `fps` is the one row with a query form but no setting flag, and `dpc_auto_load` has neither
// query nor setting flags. `dpc_median_filter` alone carries the hidden flag. A change to a row's
// flags, argument counts or help text in the firmware has to be repeated here.
const command_row kRows[] = {
    {"out", 2, 2, Q | N | S, 0, true, true, "<idx> - selects chain for configuration (1: live, 2: playback)\n"},
    {"flip", 2, 2, Q | N | S, 0, true, true, "<mode> - set image flipping\n"},
    {"video_mode", 3, 2, Q | N | S, 0, true, true, "<video mode> - set video mode\n"},
    {"fps_mode", 2, 2, Q | N | S, 0, true, true, "<mode> - set sensor / recording frame rate mode\n"},
    {"fps", 2, 2, Q | N, 0, false, true, "- print recording and output framerate\n"},
    {"color_space", 2, 2, Q | N | S, 0, true, true, "<color space> - set color space\n"},
    {"dpc", 2, 2, Q | N | S, 0, true, true, "<flag> - enable defect pixel correction\n"},
    {"dpc_test_mode", 2, 2, Q | N | S, 0, true, true, "<mode> - set dpc test mode\n"},
    {"dpc_median_filter", 2, 2, H | Q | N | S, 0, true, true, "<factor> - set dpc median filter strength\n"},
    {"dpc_auto_load", 1, 1, 0, 0, true, false, "- auto load bad pixel table\n"},
};

TEST(ChainAndDefectPixelRows, EveryRowIsLinkedAsTheOperatorSeesIt)
{
    expect_rows(std::begin(kRows), std::end(kRows));
}

// The two ISPs' register windows lie 0x20000 apart; the tests below rely on that to tell from an
// address which chain was written.
constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t ISP1 = 0x80420000u;
// Indexed by chain: the playback copy of a block sits 0x60000 above the live one, 0x805800D8 and
// 0x805E00D8.
constexpr uint32_t VIDBUF_BAYER[2] = {0x805800D8u, 0x805E00D8u};
constexpr uint32_t VPID[3] = {0x805400A0u, 0x805A00A0u, 0x806000A0u};   // live, playback, live monitor

// The critical record as Linux stores it.
critical_settings decode_critical(const std::vector<uint8_t>& b)
{
    critical_settings c;
    c.decode(wire::const_bytes(b.data(), b.size()));
    return c;
}

// The buffer configurations sent since the mark.
std::vector<wire::vbuf_config> configs_sent(const std::vector<linkpeer::Record>& records)
{
    // Keeps the order of sending, so the size of the result tells how often a command configured
    // the buffers.
    std::vector<wire::vbuf_config> out;
    for (const linkpeer::Record& r : records)
        if (r.id == wire::RPMSG_VBUF_CONFIG) {
            // The same cut as the fixture's payload_of, which is a protected member and out of
            // reach for a free function. The decoder must see the payload without the message
            // header.
            const std::vector<uint8_t> p(r.bytes.begin() + wire::kHeaderSize, r.bytes.end());
            wire::vbuf_config c;
            c.decode(wire::const_bytes(p.data(), p.size()));
            out.push_back(c);
        }
    return out;
}

bool reconfigured(const std::vector<std::string>& names)
{
    // Looks for the names anywhere in the list: the order of stop, config and start is not
    // checked, nor how often they occur.
    auto has = [&names](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    return has("RPMSG_VBUF_STOP") && has("RPMSG_VBUF_CONFIG") && has("RPMSG_VBUF_START");
}

using ChainCommands = CameraTest;

// ---- out ----

TEST_F(ChainCommands, OutSelectsTheChainTheImageCommandsActOn)
{
    // The console counts chains from 1 and g_chain_index from 0, so `out 2` leaves index 1.
    struct step {
        const char* line;
        const char* reply;
        uint32_t index;   // g_chain_index afterwards
    };
    // The steps build on one another. The refused lines run while chain 2 is selected, so a
    // refusal that fell back to the first chain would show in the index.
    const step steps[] = {
        {"out", "\r\nout 1\r\nOK\r\n", 0},
        {"out 2", "\r\nOK\r\n", 1},
        {"out ?", "\r\nout 2\r\nOK\r\n", 1},
        {"out 0", "\r\nFAIL\r\n", 1},
        {"out 3", "\r\nFAIL\r\n", 1},
        {"out -1", "\r\nFAIL\r\n", 1},
        {"out x", "\r\nFAIL\r\n", 1},
        {"out 4294967298", "\r\nFAIL\r\n", 1},   // saturates, never wraps to 2
        {"out 1", "\r\nOK\r\n", 0},
        {"out 002", "\r\nOK\r\n", 1},            // decimal: leading zeros are no octal
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.line);
        std::string reply;
        // The selection is no part of the settings records, so even a successful `out` has to pass
        // as a line without effect: nothing saved, no register written, nothing sent to Linux.
        EXPECT_TRUE(no_effect(s.line, &reply));
        EXPECT_EQ(reply, s.reply);
        EXPECT_EQ(g_chain_index, s.index);
    }
}

TEST_F(ChainCommands, OutTwoThenAnImageRowChangesOnlyThePlaybackChain)
{
    // Without the row the command would fail with a bare reply mismatch further down; this names
    // the cause.
    ASSERT_NE(linked_row("black_red"), nullptr) << "black_red is missing from the command table";
    // A copy taken before the command, compared byte for byte at the end to prove that the live
    // half did not move.
    const chain_settings live = g_chain_settings[0];
    ASSERT_EQ(run("out 2"), "\r\nOK\r\n");
    clear_log();
    ASSERT_EQ(run("black_red 100"), "\r\nOK\r\n");
    const accesses w = written();
    // With no writes at all the loop below would pass without checking anything.
    ASSERT_FALSE(w.empty());
    for (const reg_access& a : w) {
        EXPECT_FALSE(a.address >= ISP0 && a.address < ISP1) << describe(w);
        // The playback ISP's window runs from 0x80420000 up to, not including, 0x80440000; a write
        // to a shared block outside it fails here too.
        EXPECT_TRUE(a.address >= ISP1 && a.address < ISP1 + 0x20000u) << describe(w);
    }
    EXPECT_EQ(g_chain_settings[1].black_red, 100);
    EXPECT_EQ(std::memcmp(&live, &g_chain_settings[0], sizeof live), 0);
    EXPECT_EQ(g_chain_index, 1u);
}

// ---- flip ----

TEST_F(ChainCommands, FlipSetsSensorBayerPatternsAndTheOrientationsDefectTable)
{
    // Linux holds a one-entry table for orientation 2 only.
    const uint32_t entry = 0x01234567u & 0x07FF1FFFu;
    const uint32_t words[2] = {0xAFFE0001u, entry};
    {
        // The file holds the words least significant byte first, whatever the host's byte order:
        // the entry 0x01230567 is stored as 67 05 23 01.
        std::vector<uint8_t> file(8);
        for (int i = 0; i < 2; ++i)
            for (int b = 0; b < 4; ++b)
                file[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
        // The output stream creates no directories, and the store may not have this one yet.
        std::system(("mkdir -p '" + dir_ + "/store/persistent'").c_str());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before `flip` makes Linux read it.
        std::ofstream(dir_ + "/store/persistent/config_dpc_table_2", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    // Clears the first entry of the model, so that finding the value there later proves a load and
    // not a leftover.
    defect_model_set_entry(0, 0);

    EXPECT_EQ(run("flip 2"), "\r\nOK\r\n");
    EXPECT_EQ(g_system_settings.flip, 2);
    // Orientation 2 reads the sensor with bayer pattern 1 on both chains.
    EXPECT_EQ(g_system_settings.bayer, 1);
    EXPECT_EQ(reg(VIDBUF_BAYER[0]), 1u);
    EXPECT_EQ(reg(VIDBUF_BAYER[1]), 1u);
    // The ISP keeps the pattern in bits 3 and 4 of this register, hence the shift and the mask of
    // 3.
    EXPECT_EQ((reg(ISP0 + ISP_ACQ_PROP) >> 3) & 3u, 1u);
    EXPECT_EQ((reg(ISP1 + ISP_ACQ_PROP) >> 3) & 3u, 1u);
    EXPECT_EQ(defect_model_entry(0), entry) << "the table of orientation 2 was loaded";
    EXPECT_EQ(run("flip"), "\r\nflip 2\r\nOK\r\n");

    // Linux has no table for orientation 3; the command succeeds all the same.
    EXPECT_EQ(run("flip 3"), "\r\nOK\r\n");
    EXPECT_EQ(g_system_settings.bayer, 3);
    EXPECT_EQ(run("flip ?"), "\r\nflip 3\r\nOK\r\n");
}

TEST_F(ChainCommands, FlipRefusesAnOrientationAboveThreeBeforeTouchingAnything)
{
    // Starts from an orientation other than 0, so that a value wrapped to 0, such as 256 or
    // 4294967296, could not pass as no change.
    ASSERT_EQ(run("flip 1"), "\r\nOK\r\n");
    // 256 and 259 would reach the hardware as 0 and 3 when cut to 8 bits.
    for (const char* line : {"flip 4", "flip 256", "flip 259", "flip -1", "flip 4294967296"}) {
        SCOPED_TRACE(line);
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n");
        EXPECT_EQ(g_system_settings.flip, 1);
        // Orientation 1 goes with bayer pattern 2, as orientation 2 goes with pattern 1; the two
        // numbers are not interchangeable.
        EXPECT_EQ(reg(VIDBUF_BAYER[0]), 2u);
    }
}

// ---- video mode ----

TEST_F(ChainCommands, VideoModeTakesConsoleNumbersFourToFourteen)
{
    // The record holds the console's number less one: stored 8 is console 9. The expected values
    // below depend on this starting mode.
    ASSERT_EQ(g_critical_settings.video_mode, 8);
    struct refused {
        const char* line;
        const char* reply;
    };
    // Out of range, and the stored mode again (mode 8 is console 9).
    const refused quiet[] = {
        {"video_mode 3", "\r\nFAIL\r\n"},   {"video_mode 15", "\r\nFAIL\r\n"},
        {"video_mode 0", "\r\nFAIL\r\n"},   {"video_mode -1", "\r\nFAIL\r\n"},
        {"video_mode 4294967305", "\r\nFAIL\r\n"},
        {"video_mode 9", "\r\nOK\r\n"},     {"video_mode 9 0", "\r\nOK\r\n"},
        {"video_mode", "\r\nvideo_mode 9\r\nOK\r\n"},
    };
    // 4294967305 is 2^32 + 9: wrapped to 32 bits it would be the mode already stored and answer
    // OK, so the FAIL shows that it does not wrap. `video_mode 9 0` counts as the same mode
    // because interlacing is off at the start.
    for (const refused& r : quiet) {
        SCOPED_TRACE(r.line);
        std::string reply;
        EXPECT_TRUE(no_effect(r.line, &reply));
        EXPECT_EQ(reply, r.reply);
    }

    struct change {
        const char* line;
        // What the critical record must hold afterwards: the stored mode, one below the console
        // number, and the interlace flag as 0 or 1.
        uint8_t vmode, interlaced;
        const char* query;
    };
    // The first line changes only the interlace flag, and that alone is enough for a
    // reconfiguration. Leaving out the second argument clears the flag, as `video_mode 6` does
    // after `video_mode 9 1`. A nonzero second argument is stored as 1: 7 reads back as 1. The
    // query prints the flag only when it is set.
    const change changes[] = {
        {"video_mode 9 1", 8, 1, "\r\nvideo_mode 9 1\r\nOK\r\n"},
        {"video_mode 6", 5, 0, "\r\nvideo_mode 6\r\nOK\r\n"},
        {"video_mode 14 7", 13, 1, "\r\nvideo_mode 14 1\r\nOK\r\n"},
        {"video_mode 4", 3, 0, "\r\nvideo_mode 4\r\nOK\r\n"},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.line);
        // A fresh mark for each line, or the messages of the previous change would satisfy the
        // checks and add to the count of configurations.
        mark();
        EXPECT_EQ(run(c.line), "\r\nOK\r\n");
        EXPECT_TRUE(reconfigured(sent_names())) << ::testing::PrintToString(sent_names());
        const auto configs = configs_sent(sent());
        // Exactly one configuration per change; the assertion also guards the index below, since
        // it ends the test when the list is empty.
        ASSERT_EQ(configs.size(), 1u);
        EXPECT_EQ(configs[0].vformat, c.vmode);
        EXPECT_EQ(g_critical_settings.video_mode, c.vmode);
        EXPECT_EQ(g_critical_settings.lm_interlaced, c.interlaced);
        EXPECT_EQ(run("video_mode"), c.query);
        // Linux's copy holds the new mode at once, auto save or not.
        const critical_settings stored = decode_critical(stored_file("critical_settings"));
        EXPECT_EQ(stored.video_mode, c.vmode);
        EXPECT_EQ(stored.lm_interlaced, c.interlaced);
    }
}

TEST_F(ChainCommands, VideoModeAndFrameRateSurviveARestartWithAutoSaveOff)
{
    // With auto save on, the values could survive for another reason than the commands' own save.
    ASSERT_EQ(g_core_settings.auto_save, 0);
    EXPECT_EQ(run("video_mode 6"), "\r\nOK\r\n");
    EXPECT_EQ(run("fps_mode 3"), "\r\nOK\r\n");
    // The restart keeps the store directory, so the camera comes back with what Linux was given
    // before and nothing else.
    restart();
    EXPECT_EQ(run("video_mode"), "\r\nvideo_mode 6\r\nOK\r\n");
    EXPECT_EQ(run("fps_mode"), "\r\nfps_mode 3\r\nOK\r\n");
    // Recording rate first, output rate second: 48 comes from `fps_mode 3`, 24 from `video_mode
    // 6`.
    EXPECT_EQ(run("fps"), "\r\nfps 48 24\r\nOK\r\n");
}

TEST_F(ChainCommands, AGenlockErrorIsReportedAndTheNewModeStaysStoredAndSaved)
{
    // Lock to a reference that is not plugged in.
    g_system_settings.genlock_mode = 1;
    // The lock mode was set in memory without a command, so the next line is the first to
    // reconfigure with it.
    mark();
    // The failure is reported after the switch and does not roll it back: the checks below find
    // console mode 6, stored as 5, both in memory and in Linux's file.
    EXPECT_EQ(run("video_mode 6"), "\r\nERROR: gen-lock error\r\nFAIL\r\n");
    EXPECT_GT(g_system_state.genlock_status, 1u);
    EXPECT_EQ(g_critical_settings.video_mode, 5);
    EXPECT_EQ(decode_critical(stored_file("critical_settings")).video_mode, 5);
    EXPECT_EQ(run("video_mode"), "\r\nvideo_mode 6\r\nOK\r\n");

    // The frame rate command treats the error the same way: FAIL in the reply, the new index kept
    // and saved.
    EXPECT_EQ(run("fps_mode 2"), "\r\nERROR: gen-lock error\r\nFAIL\r\n");
    EXPECT_EQ(g_critical_settings.fps_index, 2);
    EXPECT_EQ(decode_critical(stored_file("critical_settings")).fps_index, 2);
}

TEST_F(ChainCommands, AFailedSaveOfTheNewModeIsReported)
{
    // The reconfiguration's own save of the critical record goes through;
    // Linux refuses the second one, which holds the new mode.
    linkpeer::Rule ok;
    // Left at its defaults, this rule stands for an ordinary answer. It is queued only to take up
    // the first save, so that the refusal meets the second.
    linkpeer::Rule refused;
    refused.set_status = true;
    refused.status = 5;
    peer_->queue_answer(wire::RPMSG_CONFIG_ACTIVATE, ok);
    peer_->queue_answer(wire::RPMSG_CONFIG_ACTIVATE, refused);
    mark();
    EXPECT_EQ(run("video_mode 6"), "\r\nFAIL\r\n");
    // Both answers are used up, so the line did ask Linux to activate a record at least twice. If
    // the firmware saved only once, the refusal would stay queued and this check would fail.
    EXPECT_EQ(peer_->queued_answers(wire::RPMSG_CONFIG_ACTIVATE), 0u);
    EXPECT_TRUE(reconfigured(sent_names()));
    // The camera runs the new mode, and says so.
    EXPECT_EQ(run("video_mode"), "\r\nvideo_mode 6\r\nOK\r\n");
}

TEST_F(ChainCommands, AFailedReconfigurationStoresNothing)
{
    // The video PLL never locks: the reconfiguration fails after Linux got
    // the buffer configuration (and the critical record with the old mode).
    // (The white balance keeps running through the 5 s wait, so only the
    // records these commands own are compared.)
    sysctrl_model_set_pll(pll_model_mode::never);
    // Taken after the PLL model is changed and before the first command; both failed commands are
    // compared with this one snapshot.
    const settings_bytes before = settings();
    mark();
    EXPECT_EQ(run("video_mode 6"), "\r\nFAIL\r\n");
    EXPECT_EQ(configs_sent(sent()).size(), 1u) << "it got as far as Linux";
    // The new mode may reach the record only after the hardware has accepted it, otherwise a
    // restart would come up in a mode that never ran.
    EXPECT_EQ(settings().critical, before.critical);
    EXPECT_EQ(settings().system, before.system);
    EXPECT_EQ(decode_critical(stored_file("critical_settings")).video_mode, 8);
    EXPECT_EQ(run("fps_mode 3"), "\r\nFAIL\r\n");
    EXPECT_EQ(settings().critical, before.critical);
    EXPECT_EQ(settings().system, before.system);
    // 37 is the index the camera starts with, so Linux's copy has not moved either.
    EXPECT_EQ(decode_critical(stored_file("critical_settings")).fps_index, 37);

    sysctrl_model_set_pll(pll_model_mode::locked);
    // The same line works once the PLL locks. Had the failed try stored the mode, this one would
    // count as the stored mode again and reconfigure nothing.
    EXPECT_EQ(run("video_mode 6"), "\r\nOK\r\n");
    EXPECT_EQ(run("video_mode"), "\r\nvideo_mode 6\r\nOK\r\n");
}

// ---- frame rate ----

TEST_F(ChainCommands, FpsModeReconfiguresTheSensorForTheNewRate)
{
    // 38 is one past the highest index and is refused; 37 is the stored one and is accepted
    // without any effect, hence the two replies below.
    for (const char* line : {"fps_mode 38", "fps_mode -1", "fps_mode 37"}) {
        SCOPED_TRACE(line);
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, std::strcmp(line, "fps_mode 37") == 0 ? "\r\nOK\r\n" : "\r\nFAIL\r\n");
    }
    EXPECT_EQ(run("fps_mode"), "\r\nfps_mode 37\r\nOK\r\n");
    EXPECT_EQ(run("fps"), "\r\nfps 500 50\r\nOK\r\n");

    // 48 frames a second allow at most 20833 us; the limit is the new rate's.
    g_system_settings.exposure = 41666;
    // The exposure was put into the record directly, so nothing has limited it yet; 41666 us is
    // twice what 48 frames a second allow.
    mark();
    EXPECT_EQ(run("fps_mode 3"), "\r\nOK\r\n");
    EXPECT_TRUE(reconfigured(sent_names()));
    const auto configs = configs_sent(sent());
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].record_fps, 48);
    // The sensor's rate leaves the video mode alone: stored mode 8 goes out again, and the output
    // rate in the `fps` reply stays 50.
    EXPECT_EQ(configs[0].vformat, 8u);
    // 1000000 / 48 is 20833.3, cut to whole microseconds.
    EXPECT_EQ(g_system_settings.exposure, 20833u);
    EXPECT_EQ(g_critical_settings.fps_index, 3);
    EXPECT_EQ(run("fps_mode ?"), "\r\nfps_mode 3\r\nOK\r\n");
    EXPECT_EQ(run("fps"), "\r\nfps 48 50\r\nOK\r\n");
    EXPECT_EQ(decode_critical(stored_file("critical_settings")).fps_index, 3);

    // A short exposure stays as it is at the faster rate.
    g_system_settings.exposure = 1500;
    EXPECT_EQ(run("fps_mode 37"), "\r\nOK\r\n");
    // At 500 frames a second a frame lasts 2000 us, so 1500 fits and must not be stretched or cut.
    EXPECT_EQ(g_system_settings.exposure, 1500u);
}

TEST_F(ChainCommands, FpsIsAQueryOnly)
{
    EXPECT_EQ(run("fps ?"), "\r\nfps 500 50\r\nOK\r\n");
    // no_effect does not judge the reply, so the line runs a second time to check that it is
    // refused.
    EXPECT_TRUE(no_effect("fps 5"));
    EXPECT_EQ(run("fps 5"), "\r\nFAIL\r\n");
    // Changing the video mode moves only the second number: mode 12 still puts out 50 frames, mode
    // 8 puts out 30, and the recording rate stays 500.
    ASSERT_EQ(run("video_mode 12"), "\r\nOK\r\n");
    EXPECT_EQ(run("fps"), "\r\nfps 500 50\r\nOK\r\n");
    ASSERT_EQ(run("video_mode 8"), "\r\nOK\r\n");
    EXPECT_EQ(run("fps"), "\r\nfps 500 30\r\nOK\r\n");
}

// ---- colour space ----

class ColorSpace : public CameraTest {
protected:
    // Direction 0 converts towards BT.2020 and 1 back to BT.709. The expected values come from the
    // firmware's own routine, so these tests check where and when a matrix is converted, not the
    // arithmetic. EXPECT is used because a gtest ASSERT needs a function returning void.
    static std::vector<int32_t> converted(const int32_t* m, uint32_t direction)
    {
        std::vector<int32_t> out(9);
        EXPECT_EQ(isp_convert_color_correction_matrix(m, out.data(), direction), 0);
        return out;
    }
    static std::vector<int32_t> inverted(const std::vector<int32_t>& m)
    {
        std::vector<int32_t> out(9);
        EXPECT_EQ(isp_invert_color_correction(m.data(), out.data()), 0);
        return out;
    }
    // Copies nine coefficients into a vector, which gtest compares and prints by value; two bare
    // arrays would be compared by address. There is one overload for each coefficient width in
    // use.
    static std::vector<int32_t> v(const int32_t* m) { return std::vector<int32_t>(m, m + 9); }
    static std::vector<int16_t> v(const int16_t* m) { return std::vector<int16_t>(m, m + 9); }
    static const int32_t* profile_matrix(int id)
    {
        // Stays null when the lookup fails, and the caller then gets a null matrix along with the
        // failed expectation.
        const color_profile* p = nullptr;
        EXPECT_EQ(isi_access_get_profile(0, id, &p), 0);
        return p ? p->matrix : nullptr;
    }
    // The correction matrix in an ISP's registers (16 bits each).
    static std::vector<int32_t> ccm_registers(uint32_t isp)
    {
        // The low 16 bits are read as a signed number: a coefficient of -600 stands in the
        // register as 0xFDA8 and comes back as -600.
        std::vector<int32_t> out;
        for (uint32_t i = 0; i < 9; ++i)
            out.push_back(static_cast<int16_t>(reg(isp + ISP_CT_COEFF0 + 4 * i) & 0xffffu));
        return out;
    }
    static bool ccm_written(uint32_t isp)
    {
        // Covers nine registers of four bytes, 36 in all, and sees only the writes since the last
        // clear_log.
        const accesses w = written();
        return std::any_of(w.begin(), w.end(), [isp](const reg_access& a) {
            return a.address >= isp + ISP_CT_COEFF0 && a.address < isp + ISP_CT_COEFF0 + 36;
        });
    }
    // A user matrix on half 0 (it came from `color_cross`).
    void user_matrix_on_live_chain()
    {
        // The coefficients of each row add up to 4096, for example 5000 - 600 - 304.
        const int32_t m[9] = {5000, -600, -304, -500, 4900, -304, -100, -700, 4896};
        // A profile of -1 marks the matrix as the user's own. Only the settings change here: the
        // ISP's registers keep the earlier matrix until a command loads the new one.
        g_chain_settings[0].color_profile = -1;
        for (int i = 0; i < 9; ++i)
            g_chain_settings[0].ccm[i] = m[i];
    }
};

TEST_F(ColorSpace, RefusedValuesChangeNothing)
{
    // 257 cut to 8 bits and 4294967297 cut to 32 bits would both become 1, a valid space, and
    // switch the camera.
    for (const char* line : {"color_space 2", "color_space -1", "color_space 257", "color_space 4294967297"}) {
        SCOPED_TRACE(line);
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n");
    }
    EXPECT_EQ(run("color_space"), "\r\ncolor_space 0\r\nOK\r\n");
}

TEST_F(ColorSpace, Bt2020TakesEachProfileMatrixInTheNewPrimariesOnBothChains)
{
    const int id = g_chain_settings[0].color_profile;
    // Both chains must start on the same profile, since one expected matrix serves for both below.
    ASSERT_GE(id, 0);
    ASSERT_EQ(g_chain_settings[1].color_profile, id);
    const std::vector<int32_t> m = converted(profile_matrix(id), 0);
    // Read before the switch, as the reference for both directions: BT.2020 may add one bit to it,
    // and the way back must restore it exactly.
    const uint32_t vpid709 = reg(VPID[0]);

    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    for (uint32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(v(g_chain_settings[n].ccm), m);
        // The inverse is stored beside the matrix and has to follow it; a stale one would still
        // belong to the old primaries.
        EXPECT_EQ(v(g_chain_settings[n].ccm_inverse), inverted(m));
        EXPECT_EQ(v(g_chain_settings[n].color_conv), v(color_conv_rec2020));
        EXPECT_EQ(ccm_registers(n == 0 ? ISP0 : ISP1), m);
    }
    EXPECT_EQ(g_system_settings.color_space, 1);
    // 1080p50 above 30 frames: BT.2020 colorimetry in byte 3 of the identifier.
    for (uint32_t out : VPID)
        EXPECT_EQ(reg(out), vpid709 | 0x200000u) << std::hex << out;
    EXPECT_EQ(run("color_space"), "\r\ncolor_space 1\r\nOK\r\n");

    // Back to BT.709: a profile's matrix is taken afresh, not converted back.
    EXPECT_EQ(run("color_space 0"), "\r\nOK\r\n");
    for (uint32_t n = 0; n < 2; ++n) {
        // Converting there and back in whole numbers can lose the last digits, so an exact match
        // with the profile shows that its matrix was loaded again.
        EXPECT_EQ(v(g_chain_settings[n].ccm), v(profile_matrix(id)));
        EXPECT_EQ(v(g_chain_settings[n].color_conv), v(color_conv_rec709));
    }
    for (uint32_t out : VPID)
        EXPECT_EQ(reg(out), vpid709);
}

TEST_F(ColorSpace, TheSameSpaceOnlyReloadsConversionAndPayloadIdentifiers)
{
    // The real switch happens before the snapshot and the cleared log, so what follows sees the
    // repeated command alone.
    ASSERT_EQ(run("color_space 1"), "\r\nOK\r\n");
    const settings_bytes before = settings();
    clear_log();
    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    EXPECT_EQ(settings(), before) << settings_difference(before, settings());
    // No write to the matrix registers means that the matrix was not converted a second time.
    EXPECT_FALSE(ccm_written(ISP0));
    EXPECT_FALSE(ccm_written(ISP1));
    const accesses w = written();
    for (uint32_t out : VPID)
        EXPECT_TRUE(std::any_of(w.begin(), w.end(), [out](const reg_access& a) { return a.address == out; }))
            << describe(w);
}

TEST_F(ColorSpace, AUserMatrixIsConvertedBetweenThePrimaries)
{
    user_matrix_on_live_chain();
    const std::vector<int32_t> user = v(g_chain_settings[0].ccm);
    // Worked out beforehand, because the command overwrites the matrix it starts from.
    const std::vector<int32_t> to2020 = converted(user.data(), 0);
    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    EXPECT_EQ(v(g_chain_settings[0].ccm), to2020);
    // The converted matrix is still the user's: it must not be tied to a profile, or the next
    // switch would replace it.
    EXPECT_EQ(g_chain_settings[0].color_profile, -1);
    EXPECT_EQ(ccm_registers(ISP0), to2020);
    EXPECT_EQ(run("color_space 0"), "\r\nOK\r\n");
    // Compared with the converted matrix taken back, not with the original, which rounding may
    // keep it from reaching.
    EXPECT_EQ(v(g_chain_settings[0].ccm), converted(to2020.data(), 1));
}

TEST_F(ColorSpace, AFailureOnThePlaybackChainLeavesBothChainsSettingsAsTheyWere)
{
    user_matrix_on_live_chain();
    const std::vector<int32_t> user = v(g_chain_settings[0].ccm);
    // Kept so that the broken index can be undone for the retry.
    const int16_t profile = g_chain_settings[1].color_profile;
    // No such profile: chain 1's matrix cannot be made.
    g_chain_settings[1].color_profile = 99;
    std::string reply;
    // The snapshot inside no_effect is taken with the bad index already in place, so that index
    // does not count as a change.
    EXPECT_TRUE(no_effect("color_space 1", &reply)) << "nothing is written before both chains' matrices exist";
    EXPECT_EQ(reply, "\r\nFAIL\r\n");

    // Mended, the retry converts the user matrix once.
    g_chain_settings[1].color_profile = profile;
    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    // If the failed try had kept chain 0's new matrix, the retry would convert it again and miss
    // this value.
    EXPECT_EQ(v(g_chain_settings[0].ccm), converted(user.data(), 0));
}

TEST_F(ColorSpace, AHardwareFailureOnThePlaybackChainStoresNothing)
{
    user_matrix_on_live_chain();
    const std::vector<int32_t> user = v(g_chain_settings[0].ccm);
    // Settings only: chain 0's registers may already be written when the fault strikes, so
    // no_effect would be too strict here.
    const settings_bytes before = settings();
    {
        isp_test::fault_device fault;
        fault.install();
        // The playback output's payload identifier: the last step of chain 1.
        fault.fail('w', VPID[1]);
        EXPECT_EQ(run("color_space 1"), "\r\nFAIL\r\n");
        // One failed write, so the command gives up at the first error and does not try the
        // identifier again.
        EXPECT_EQ(fault.failures, 1u);
        // The board's own device goes back into slot 0 before the fault device leaves its scope;
        // the retry below needs the real register model.
        hw_access_unregister_device(0);
        ASSERT_EQ(hw_access_register_device(0, board_fpga_device()), 0);
    }
    EXPECT_EQ(settings(), before) << settings_difference(before, settings());
    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    EXPECT_EQ(v(g_chain_settings[0].ccm), converted(user.data(), 0));
    // The retry also brings the registers into line with the settings, whatever the failed try
    // left in them.
    EXPECT_EQ(ccm_registers(ISP0), converted(user.data(), 0));
}

TEST_F(ColorSpace, ThePlaybackIdentifierCarriesTheLiveCurveInLiveView)
{
    // Chain 1 on a fixed PQ curve, chain 0 on the sample curves.
    g_chain_settings[1].lut_mode = 2;
    g_chain_settings[1].lut_fixed_mode = 1;
    // The play mode sits in the low four bits of the flags; the bits above are masked off.
    const bool live_view = (g_system_state.play_params.flags & 0xFu) == wire::play_flags::MODE_LIVE;
    ASSERT_TRUE(live_view) << "the camera starts in live view";
    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    // In live view the playback output carries the live picture, so its identifier must not
    // announce chain 1's own PQ curve.
    EXPECT_EQ(reg(VPID[1]), reg(VPID[0])) << "the live chain's curve";
    // Set directly, without starting a playback. The repeated `color_space 1` that follows changes
    // no setting but writes the identifiers again, now for the new play mode.
    g_system_state.play_params.flags = wire::play_flags::make(wire::play_flags::MODE_PLAYING, 0);
    EXPECT_EQ(run("color_space 1"), "\r\nOK\r\n");
    EXPECT_NE(reg(VPID[1]), reg(VPID[0])) << "its own PQ curve";
}

} // namespace
} // namespace camera_test
