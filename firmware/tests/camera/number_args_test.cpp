// Number arguments on the whole camera: a token that is not a whole number
// in the row's base (10, or 0 where the row reads hexadecimal too), or that
// leaves 32 bits, fails the command before it sets, writes or asks Linux
// anything. Each bad line has a good twin that the camera takes, so the
// failure is the token's.
#include "camera_fixture.h"

namespace camera_test {
namespace {

// A line that must fail and its twin that must work. The twin is run after the bad line, and a
// null twin is simply left out.
struct number_case {
    // Must answer with FAIL and nothing else; a reply that prints the command's name before FAIL
    // does not match.
    const char* bad;
    const char* good; // the same line with a number in place, or null
};

// The tokens cover different ways to be wrong: trailing letters, fractions, exponents, a bare
// sign, a doubled sign, "0x" without digits, and hexadecimal where the row reads decimal. Two
// stand just past a limit: 4294967296 is 2^32, and 2147483648 is 2^31, one more than a signed
// 32-bit value holds.
const number_case NUMBER_CASES[] = {
    // core
    {"debug x", "debug 0"},
    {"prompt abc", "prompt 0"},
    {"rs232_baud 115200x", "rs232_baud 115200"},
    {"rs485_baud 9600.0", "rs485_baud 9600"},
    {"rs485_addr 0x10", "rs485_addr 10"},
    {"rs485_bc_addr 1e3", "rs485_bc_addr 13"},
    {"rs485_bc_master abc", "rs485_bc_master 0"},
    {"rs485_term 1.5", "rs485_term 1"},
    {"switch_mode abc", "switch_mode 0"},
    {"calibration_profile nan", "calibration_profile 0"},
    {"auto_save 0x", "auto_save 0"},
    // audio, chain and video
    {"audio_enable yes", "audio_enable 1"},
    {"audio_gain 0x", nullptr},
    {"out 1.5", nullptr},
    {"flip on", "flip 1"},
    {"video_mode 9 x", "video_mode 9 0"},
    {"fps_mode abc", nullptr},
    {"color_space 1abc", nullptr},
    // defect pixels, genlock, timecode
    {"dpc abc", "dpc 1"},
    {"dpc_test_mode -", nullptr},
    {"dpc_median_filter 3.0", "dpc_median_filter 3"},
    {"genlock abc", nullptr},
    {"genlock_offset 10 x", "genlock_offset 10 5"},
    {"genlock_term +", "genlock_term 1"},
    {"genlock_lol_filter 99999999999", nullptr},
    {"timecode 1 2 x", nullptr},
    {"timecode_hold x", "timecode_hold 1"},
    // ISP
    {"black_red abc", "black_red 5"},
    {"black_master abc", "black_master 5"},
    {"black_master 1 2 x", "black_master 1 2 3"},
    {"flare 1 2 3.5", "flare 1 2 3"},
    {"gain_red 1.5", "gain_red 300"},
    {"gain_blue 300abc", "gain_blue 300"},
    {"filter_enable abc", "filter_enable 0"},
    {"filter_detail 0x1", "filter_detail 1"},
    {"filter_denoise 4294967296", nullptr},
    {"bayer abc", "bayer 1"},
    {"color_cross 4000 10 -10 20 4000 -20 30 -30 x", "color_cross 4000 10 -10 20 4000 -20 30 -30 4000"},
    {"color_cross_offset -1 2 x", "color_cross_offset -1 2 3"},
    {"color_conv x 2929 296 -468 -1578 2048 2048 -1859 -187", "color_conv 871 2929 296 -468 -1578 2048 2048 -1859 -187"},
    {"sdi_range abc", "sdi_range 1"},
    {"sdi_white 3x", "sdi_white 3"},
    {"sdi_black --4", "sdi_black -4"},
    {"post_cont abc", "post_cont 120"},
    {"post_bright 1.0", "post_bright -3"},
    {"post_sat nan", "post_sat 140"},
    {"post_hue 2147483648", "post_hue 7"},
    {"lsc 1 536870912 268435456 x", "lsc 1 536870912 268435456 1073741824"},
    {"lsc abc", "lsc 0"},
    {"ccal_cbar abc", "ccal_cbar 0"},
    {"ccal_cbar_ref x", "ccal_cbar_ref 0"},
    // LUT, multi-colour and knee
    {"log_mode abc", nullptr},
    {"slog3_master_gain x", nullptr},
    {"pq_max_brightness 400x", "pq_max_brightness 400"},
    {"lut_fixed_mode abc", nullptr},
    {"lut_mode 1.0", nullptr},
    {"lut_fast_gamma 2.2", "lut_fast_gamma 2200"},
    {"lut_fun_rec709 18 4500 0 1099 2222 x", nullptr},
    {"lut_sample_red 1000 x", "lut_sample_red 1000 3000"},
    {"lut_sample_red 1000 3000 x 9", "lut_sample_red 1000 3000 2000 9"},
    {"lut_enable 0 x", "lut_enable 0 0"},
    {"lut_enable x 0", nullptr},
    {"lut_preset abc", "lut_preset 1"},
    {"mcc abc", "mcc 1"},
    {"mcc_opmode x", "mcc_opmode 1"},
    {"mcc_set 3 20000 x", "mcc_set 3 20000 -100"},
    {"mcc_blink 0x1 x", nullptr},
    {"mcc_blink 0xg", nullptr},
    {"knee 1 60 x", "knee 1 60 40"},
    {"knee abc", "knee 1"},
    // auto exposure and white balance
    {"aec 0 1500 x", "aec 0 1500 12"},
    {"aec x", "aec 0"},
    {"aec_weight 13 x", "aec_weight 13 9"},
    {"aec_weight x", nullptr},
    {"stat_exp x", nullptr},
    {"stat_hist x", nullptr},
    {"wb_preset x", nullptr},
    {"wb x", nullptr},
    {"awb_speed x", "awb_speed 1"},
    {"awb x", "awb 0"},
    // sensor
    {"cam_gain abc", "cam_gain 3000"},
    {"cam_exposure 1500x", "cam_exposure 1500"},
    // recorder and service
    {"rec abc", nullptr},
    {"rec_mode x", "rec_mode 1"},
    {"play 1 x", nullptr},
    {"play_mode x", "play_mode 1"},
    {"stop x", nullptr},
    {"stop_mode 1.0", "stop_mode 1"},
    {"seek 0 x", nullptr},
    {"pos x", nullptr},
    {"mark_in x 5", nullptr},
    {"mark_out 1 x", nullptr},
    {"mark_pos x", nullptr},
    {"count x", nullptr},
    {"free x", nullptr},
    {"status x", nullptr},
    {"wdoff x", nullptr},
    {"log_persistent x", nullptr},
    {"link_settings x", nullptr},
    {"userfuse_r x", nullptr},
    {"temp x", "temp 0"},
    {"volatile 12abc", "volatile 12"},
};

// The rows a service level opens.
const number_case LEVEL_ONE_CASES[] = {
    {"mem_dump 0 0 abc", nullptr},
    {"fpgar x", "fpgar 0x80400000"},
    {"fpgaw 0x80400000 x", nullptr},
    {"fpgaw 0x80400000 1.5", nullptr},
    {"imx_read 2 x", nullptr},
    {"imx_write 2 0 x", nullptr},
    {"lut_write_red 0 1 x", nullptr},
    {"lut_high_resolution 0 x", nullptr},
};

// Values parsed as unsigned take no minus sign: strtoul would wrap it
// modulo 2^32, so "-1" would be 4294967295 and "-4294967289" a valid 7.
// Each row: the line with "%" where the number goes, a negative number that
// wraps to a value the row takes, and the good twin.
struct minus_case {
    // Needs one "%". Only the first is replaced, and the text on both sides of it is kept, so the
    // number can stand in the middle of a line.
    const char* line;
    // The good number minus 2^32: for 115200 that is 115200 - 4294967296 = -4294852096. A parser
    // that wrapped it would end up with a value the row accepts, so only a check of the sign
    // itself can refuse it.
    const char* wraps_to_good; // or null when -1 and -4294967295 say enough
    const char* good;          // or null
};

// Rows that take just small values such as 0 or 1 mostly need no number of their own, because
// -4294967295 wraps to 1 and is tried on each row. A new row with a larger range should bring its
// own wrapping value, since -1 wraps to 4294967295, which a range check alone may refuse.
const minus_case MINUS_CASES[] = {
    // core
    {"rs232_baud %", "-4294852096", "rs232_baud 115200"},
    {"rs485_baud %", "-4294957696", "rs485_baud 9600"},
    {"rs485_addr %", "-4294967289", "rs485_addr 7"},
    {"rs485_bc_addr %", "-4294967283", "rs485_bc_addr 13"},
    {"rs485_term %", nullptr, "rs485_term 1"},
    {"switch_mode %", nullptr, "switch_mode 0"},
    {"calibration_profile %", "-4294967296", "calibration_profile 0"},
    {"auto_save %", nullptr, "auto_save 0"},
    // audio, chain and video
    {"audio_enable %", nullptr, "audio_enable 1"},
    {"audio_gain %", "-4294963200", nullptr},
    {"flip %", nullptr, "flip 1"},
    {"video_mode %", "-4294967287", "video_mode 9"},
    {"video_mode 9 %", nullptr, "video_mode 9 0"},
    {"fps_mode %", nullptr, nullptr},
    {"color_space %", nullptr, nullptr},
    // defect pixels, genlock, timecode
    {"dpc %", nullptr, "dpc 1"},
    {"dpc_test_mode %", nullptr, nullptr},
    {"dpc_median_filter %", "-4294967293", "dpc_median_filter 3"},
    {"genlock %", nullptr, nullptr},
    {"genlock_term %", nullptr, "genlock_term 1"},
    {"genlock_lol_filter %", "-4294967196", nullptr},
    {"timecode % 2 3", nullptr, nullptr},
    {"timecode 1 % 3", nullptr, nullptr},
    {"timecode 1 2 %", nullptr, nullptr},
    {"timecode_hold %", nullptr, "timecode_hold 1"},
    // ISP
    {"flare %", "-4294967196", "flare 100"},
    {"flare 1 % 3", "-4294967294", "flare 1 2 3"},
    {"gain_red %", "-4294966996", "gain_red 300"},
    {"gain_blue %", "-4294966996", "gain_blue 300"},
    {"filter_enable %", nullptr, "filter_enable 0"},
    {"filter_detail %", "-4294967286", "filter_detail 10"},
    {"filter_denoise %", "-4294967286", nullptr},
    {"lsc %", nullptr, "lsc 0"},
    {"lsc 1 % 268435456 1073741824", "-3758096384", "lsc 1 536870912 268435456 1073741824"},
    {"lsc 1 536870912 268435456 %", "-3221225472", "lsc 1 536870912 268435456 1073741824"},
    // LUT, multi-colour and knee
    {"log_mode %", nullptr, nullptr},
    {"lut_enable %", "-4294967296", "lut_enable 0"},
    {"lut_enable 0 %", nullptr, "lut_enable 0 0"},
    {"lut_preset %", nullptr, "lut_preset 1"},
    {"lut_sample_red 1000 %", "-4294964296", "lut_sample_red 1000 3000"},
    {"lut_sample_red % 3000", "-4294966296", "lut_sample_red 1000 3000"},
    {"mcc %", nullptr, "mcc 1"},
    {"mcc_opmode %", nullptr, "mcc_opmode 1"},
    {"mcc_set % 20000 -100", "-4294967293", "mcc_set 3 20000 -100"},
    {"mcc_set 3 % -100", "-4294947296", "mcc_set 3 20000 -100"},
    {"mcc_blink %", nullptr, nullptr},
    {"mcc_blink 5 %", "-4294966296", nullptr},
    {"knee % 85 45", nullptr, "knee 1 85 45"},
    {"knee 1 % 45", "-4294967211", "knee 1 85 45"},
    {"knee 1 85 %", "-4294967251", "knee 1 85 45"},
    // auto exposure and white balance
    {"aec %", nullptr, "aec 0"},
    {"aec 0 % 12", "-4294965796", "aec 0 1500 12"},
    {"stat_exp %", nullptr, nullptr},
    {"stat_hist %", nullptr, nullptr},
    {"awb_speed %", nullptr, "awb_speed 1"},
    {"awb %", nullptr, "awb 0"},
    {"wb %", nullptr, nullptr},
    // sensor
    {"cam_gain %", "-4294964296", "cam_gain 3000"},
    {"cam_exposure %", "-4294965796", "cam_exposure 1500"},
    // recorder and service
    {"rec %", nullptr, nullptr},
    {"rec_mode %", nullptr, "rec_mode 1"},
    {"play % 10", nullptr, nullptr},
    {"play_mode %", nullptr, "play_mode 1"},
    {"stop_mode %", nullptr, "stop_mode 1"},
    {"count %", "-4294967293", nullptr},
    {"free %", nullptr, nullptr},
    {"status %", nullptr, nullptr},
    {"link_settings %", nullptr, nullptr},
    {"userfuse_r %", nullptr, nullptr},
    {"temp %", "-65536", "temp 0"},
    {"volatile %", "-4294967284", "volatile 12"},
};

// Kept apart from the table above because the test has to raise the debug level before it runs
// these. For fpgar the address 0x80400000 is 2151677952, and minus 2^32 that gives -2143289344.
const minus_case LEVEL_ONE_MINUS_CASES[] = {
    {"mem_dump % 0 16", nullptr, nullptr},
    {"fpgar %", "-2143289344", "fpgar 0x80400000"},
    {"fpgaw 0x80400000 %", nullptr, nullptr},
    {"imx_read % 0", "-4294967294", "imx_read 2 0"},
    {"imx_read 2 %", nullptr, "imx_read 2 0"},
    {"imx_write 2 0 %", nullptr, nullptr},
    {"lut_write_red % 1", nullptr, nullptr},
    {"lut_write_red 0 %", nullptr, nullptr},
    {"lut_high_resolution 0 %", nullptr, nullptr},
};

// Holds the checks that the tables share. They use non-fatal expectations for the replies, so one
// bad row does not hide the rest of its table.
class NumberArgs : public CameraTest {
protected:
    // Runs the bad line first, so that its check for no effect is made before the good twin
    // changes anything.
    void check(const number_case& c)
    {
        std::string reply;
        // Runs the line and hands back its reply as well, so the line is not typed a second time
        // for the comparison below.
        EXPECT_TRUE(no_effect(c.bad, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n") << c.bad;
        if (c.good != nullptr)
            expect_ok(c.good);
    }

    // Looks at the end of the reply only, because some good lines print something before their OK.
    void expect_ok(const char* line)
    {
        const std::string good = run(line);
        // The last four characters are compared with "OK" and its line end; in the plain reply of
        // six characters that starts at position 2. A reply shorter than four is compared from 0,
        // since the unsigned subtraction would wrap and compare() would throw for a start past the
        // end.
        EXPECT_EQ(good.compare(good.size() < 4 ? 0 : good.size() - 4, 4, "OK\r\n"), 0) << line << ": " << good;
    }

    // Puts each negative number into the line and expects it to be refused, then runs the good
    // twin once at the end.
    void check_minus(const minus_case& c)
    {
        const std::string line = c.line;
        const size_t at = line.find('%');
        // A fatal check leaves only this helper, so a row without a "%" is reported and the
        // caller's loop goes on to the next one.
        ASSERT_NE(at, std::string::npos) << line;
        // "-0" has the value 0 with or without wrapping, so it shows that the sign is refused
        // whatever the number. The last entry comes from the row and may be null, which the loop
        // skips.
        for (const char* number : {"-1", "-4294967295", "-0", c.wraps_to_good}) {
            if (number == nullptr)
                continue;
            // For "knee 1 % 45" and "-1" this builds "knee 1 -1 45".
            const std::string bad = line.substr(0, at) + number + line.substr(at + 1);
            // The string outlives the call, so the pointer into it stays valid. The twin is null
            // here because it would otherwise run after each of the numbers.
            check({bad.c_str(), nullptr});
        }
        if (c.good != nullptr)
            expect_ok(c.good);
    }
};

TEST_F(NumberArgs, TokensThatAreNotNumbersFailBeforeAnyEffect)
{
    // The rows run in order on one camera, and what a good twin sets stays in force for the rows
    // after it. Moving or adding a row can therefore change the state in which later ones run.
    for (const number_case& c : NUMBER_CASES)
        check(c);
}

TEST_F(NumberArgs, AMinusSignBeforeAnUnsignedValueFailsBeforeAnyEffect)
{
    // The good twin of the last row leaves 12 behind, which the query after the loop reads back; a
    // later row that sets volatile to something else would break it.
    for (const minus_case& c : MINUS_CASES)
        check_minus(c);
    // The one value no settings record holds.
    EXPECT_EQ(run("volatile"), "\r\nvolatile 12\r\nOK\r\n");
}

TEST_F(NumberArgs, ServiceRowsToo)
{
    // Has to come before the loop: these rows are opened by the level, and a FAIL from a row that
    // is still closed would say nothing about its token.
    set_debug_level(1);
    for (const number_case& c : LEVEL_ONE_CASES)
        check(c);
}

TEST_F(NumberArgs, ServiceRowsTakeNoMinusSignEither)
{
    // The level is set again because each test starts with a fixture of its own and takes over
    // nothing from the test before.
    set_debug_level(1);
    for (const minus_case& c : LEVEL_ONE_MINUS_CASES)
        check_minus(c);
}

TEST_F(NumberArgs, LinkedChainsTakeNeither)
{
    // A linked line is meant for both chains, so the bad token has to be found before the first of
    // them is changed, not between the two.
    link_chains(true);
    // In three of the lines good numbers come before the bad one, so a command that applied its
    // arguments one by one would show up as an effect.
    for (const char* line : {"post_sat nan", "black_master 1 2 x", "knee 1 60 x", "lut_sample 1000 x"}) {
        std::string reply;
        EXPECT_TRUE(no_effect(line, &reply));
        EXPECT_EQ(reply, "\r\nFAIL\r\n") << line;
    }
}

} // namespace
} // namespace camera_test
