// A settings dump is a script: taken after changes across the command
// families and replayed line by line into a camera at factory settings, it
// gives the same dump.
#include "camera_fixture.h"

#include <algorithm>

namespace camera_test {
namespace {

// Per family, lines that change settings away from the factory values.
// A family that lands adds its line here.
struct family_changes {
    const char* family;
    std::vector<std::string> lines;
};
const std::vector<family_changes> CHANGES = {
    // First, so that the loops leave the exposure and the colour gains as
    // the lines set them.
    {"auto exposure and white balance",
     {"aec 0 1500 12 60 4000 500 300 8000 30000 1", "aec_weight 13 9", "awb 0", "awb_speed 1"}},
    {"sensor", {"cam_gain 3000", "cam_exposure 1500"}},
    {"genlock and timecode", {"genlock_offset 10", "genlock_term 1", "timecode_hold 1"}},
    {"lut", {"lut_preset 1", "lut_sample_red 1000 3000", "lut_fast_gamma 2001", "lut_mode 1", "lut_enable 0 0",
             "pq_max_brightness 400", "log_mode 2"}},
    {"core", {"rs485_addr 7", "rs485_bc_addr 9", "rs485_term 1"}},
    {"recorder", {"rec_mode 1", "play_mode 1", "stop_mode 1"}},
    {"isp",
     {"black_red -5", "flare 1 2 3", "black_master 4 5 6", "gain_red 300", "gain_blue 301",
      "color_cross 4000 10 -10 20 4000 -20 30 -30 4000", "color_cross_offset -1 2 -3", "sdi_white 3",
      "sdi_black -4", "sdi_range 1", "post_cont 120", "post_bright -3", "post_sat 140", "post_hue 7",
      "lsc 1 536870912 268435456 1073741824", "filter_detail 30", "bayer 1"}},
    // Not `color_space 1`: its dump replays `color_cross` (the matrix already
    // converted) before `color_space`, which converts it a second time.
    // Not `out 2`: the dump shows the playback chain, while the rows sorted
    // before `out` replay into the live chain.
    {"chain and video", {"flip 1", "video_mode 9", "dpc_median_filter 3"}},
    {"mcc and knee", {"mcc 1", "mcc_opmode 1", "mcc_set 3 20000 -100", "knee 1 60 40"}},
};

// The lens rows answer "no device" on a camera without a lens, as this one
// is; their replay is the lens commands' own business.
bool lens_row(const std::string& line)
{
    for (const char* prefix : {"lens_", "iris_", "zoom_", "focus_", "filter_pos ", "filter_setup ", "fine_focus "})
        if (line.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

// The lines of one dump that the other lacks, both ways.
std::string differing_lines(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::string out;
    for (const std::string& l : a)
        if (std::find(b.begin(), b.end(), l) == b.end())
            out += "  taken:    " + l + "\n";
    for (const std::string& l : b)
        if (std::find(a.begin(), a.end(), l) == a.end())
            out += "  replayed: " + l + "\n";
    return out;
}

class SettingsDump : public CameraTest {
protected:
    std::vector<std::string> dump()
    {
        int result = 1;
        const std::string reply = run("dump_settings", &result);
        EXPECT_EQ(result, 0);
        // One OK, after the last value.
        EXPECT_EQ(reply.find("OK\r\n"), reply.size() - 4) << reply;
        return reply_lines(reply);
    }

    // Takes a dump after `lines`, replays it into a factory camera and
    // compares the dumps.
    void replay_gives_the_same_dump(const std::vector<family_changes>& changes)
    {
        const std::vector<std::string> factory = dump();
        for (const family_changes& f : changes)
            for (const std::string& line : f.lines)
                ASSERT_EQ(run(line), "\r\nOK\r\n") << f.family << ": " << line;
        const std::vector<std::string> changed = dump();
        // Every family's change shows in the dump.
        for (const family_changes& f : changes)
            for (const std::string& line : f.lines) {
                const std::string word = line.substr(0, line.find(' '));
                bool seen = false;
                for (const std::string& d : changed)
                    seen = seen || d.compare(0, word.size() + 1, word + " ") == 0;
                EXPECT_TRUE(seen) << f.family << ": " << word << " not in the dump";
            }
        EXPECT_NE(changed, factory);

        factory_restart();
        ASSERT_EQ(dump(), factory);
        for (const std::string& line : changed) {
            if (lens_row(line))
                continue;
            // A console ends a line at its CR: the timecode rows print
            // CR LF, which leaves a CR at the end of their dump lines.
            const std::string command = line.substr(0, line.find('\r'));
            int result = 1;
            const std::string reply = run(command, &result);
            // `log_mode` sorts before the rows a log mode refuses (the LUT
            // mode rows, the SDI range in S-Log3); it sets the same values
            // itself.
            const int log_mode = g_system_settings.log_mode;
            if ((log_mode != 0 && (line.rfind("lut_mode ", 0) == 0 || line.rfind("lut_fixed_mode ", 0) == 0)) ||
                (log_mode == 3 && line.rfind("sdi_range ", 0) == 0))
                continue;
            EXPECT_EQ(result, 0) << line << ": " << reply;
        }
        const std::vector<std::string> replayed = dump();
        EXPECT_EQ(replayed, changed) << differing_lines(changed, replayed);
    }
};

TEST_F(SettingsDump, ADumpReplayedIntoAFactoryCameraGivesTheSameDump)
{
    replay_gives_the_same_dump(CHANGES);
}

// The sensor gain with the exposure set by hand: `log_mode 0` replayed in
// log mode 0 leaves it, and the gain halved on entering log mode 1 is what
// the dump holds, not halved once more by the replay.
TEST_F(SettingsDump, ADumpKeepsTheSensorGainInEveryLogMode)
{
    for (const char* mode : {"log_mode 0", "log_mode 1", "log_mode 3"}) {
        SCOPED_TRACE(mode);
        replay_gives_the_same_dump({{"exposure by hand", {"aec 0", "awb 0", "cam_gain 4000", mode}}});
        factory_restart();
    }
}

} // namespace
} // namespace camera_test
