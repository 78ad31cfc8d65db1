// Loading, validating, resetting and saving the five settings records
// against linkpeer's store.
#include "settings_fixture.h"

#include "maths/maths.h"
#include "sensor/imx_profiles.h"

namespace {

// Stores the low byte first whatever the host's byte order, so the expected images do not depend
// on the machine that runs the tests. There is no bounds check: off + 3 must lie inside b.
void put32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(Bytes& b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

// b must already have its final size, because the end marker goes into its last four bytes. The
// version's offset differs between records, so the caller passes it: 8 in the 72-byte core record,
// but 172 in the 180-byte system record, right before the end marker at 176.
void frame(Bytes& b, size_t version_at)
{
    put32(b, 0, 0x55aaaa55);
    put32(b, version_at, 44);
    put32(b, b.size() - 4, 0x66bbbb66);
}

// The factory defaults as bytes, from the record tables.
Bytes default_core(const char* name)
{
    // The buffer starts as zeros, so a byte that is not set below is expected to be zero in the
    // stored file too. The other images rely on the same.
    Bytes b(72);
    frame(b, 8);
    put32(b, 12, 115200);
    put32(b, 16, 115200);
    put32(b, 20, 1);
    b[29] = 1;
    // 39 is the character code of the apostrophe, the default quote_char.
    b[32] = 39;
    // Copies the name without its NUL. The zeros behind it end the string, which holds for names
    // of up to 32 characters in the 33 bytes from 34 to 66.
    memcpy(&b[34], name, strlen(name));
    return b;
}

// The buffer size is a parameter because its default follows from what Linux answers. Byte 4 is
// the video mode, and 8 and 37 are the values a reset hands to chain_set_vmode_fps.
Bytes default_critical(uint32_t frames_per_buffer)
{
    Bytes b(24);
    frame(b, 16);
    b[4] = 8;
    b[6] = 37;
    put16(b, 8, 2);
    put32(b, 12, frames_per_buffer);
    return b;
}

Bytes default_system()
{
    Bytes b(180);
    frame(b, 172);
    b[5] = 1;
    put32(b, 8, 4096);
    b[12] = 1;
    const uint32_t words[11] = {450, 17725, 16450, 13750, 11000, 8390, 6030, 3355, 0, 125, 16000};
    for (int i = 0; i < 11; ++i)
        put32(b, 16 + 4 * i, words[i]);
    put16(b, 68, 200);
    put32(b, 72, 2000);
    put32(b, 76, 1000);
    put32(b, 80, 1000);
    put32(b, 84, 1);
    put32(b, 92, 3);
    put32(b, 96, 1000);
    put32(b, 100, 5);          // the sensor's shortest exposure
    put32(b, 104, 20000);      // 1,600,000 / ISO 80
    // Covers bytes 108 to 132; the three bytes up to the next word at 136 stay zero.
    for (int i = 0; i < 25; ++i)
        b[108 + i] = 1;
    put32(b, 136, 50);
    put32(b, 140, 8000);
    put32(b, 144, 250);
    put32(b, 152, 10000);
    put32(b, 156, 30);
    b[163] = 1;
    put16(b, 166, 1000);
    return b;
}

// A curve takes 100 bytes: the point count at 0, up to 24 x values from 4 and up to 24 y values
// from 52. Only the second point (65535, 65535) is written; the first one, (0, 0), is already
// there because the buffer is zeroed.
void linear_curve(Bytes& b, size_t at)
{
    put16(b, at, 2);
    put16(b, at + 4 + 2, 65535);
    put16(b, at + 52 + 2, 65535);
}

// Builds one half of the chain file. n changes just two things: the white balance gains and the
// byte at 2118. Half 0 gets the profile's gains, half 1 gets 256 for all three.
Bytes default_chain_half(int n)
{
    Bytes b(2320);
    frame(b, 2312);
    put16(b, 6, 1);
    const uint16_t gains[3] = {430, 256, 436};   // D65 of calibration 0
    for (int i = 0; i < 3; ++i)
        put16(b, 16 + 2 * i, n == 0 ? gains[i] : 256);
    b[28] = 1;
    b[29] = 18;
    b[30] = 12;
    put16(b, 32, 6);
    const int32_t d65[9] = {6295, -2657, 458, -657, 5312, -559, 904, -2817, 6009};
    // The cast keeps negative coefficients in two's complement: -2657 becomes 0xfffff59f and is
    // stored as 9f f5 ff ff.
    for (int i = 0; i < 9; ++i)
        put32(b, 36 + 4 * i, static_cast<uint32_t>(d65[i]));
    b[114] = 128;
    b[116] = 128;
    const uint16_t xs[24] = {0,     496,   1008,  1184,  1520,  2032,  2544,  3056,  4080,  5104,  6128,  7152,
                             9200,  11248, 13296, 15344, 19440, 23536, 27632, 31728, 40176, 48624, 57072, 65535};
    // Twenty curves in five groups of four, 100 bytes each, starting at 118. The last one (p = 4,
    // k = 3) starts at 2018 and ends just before byte 2118, which is set after the loops.
    for (size_t p = 0; p < 5; ++p)
        for (size_t k = 0; k < 4; ++k) {
            const size_t at = 118 + 400 * p + 100 * k;
            // Just one curve, at offset 418, is not linear: it uses all 24 points.
            if (p == 0 && k == 3) {
                put16(b, at, 24);
                for (int i = 0; i < 24; ++i) {
                    put16(b, at + 4 + 2 * i, xs[i]);
                    // The y values come from sm_gamma, so this image pins the curve's parameters
                    // and its place in the record rather than the function's arithmetic.
                    put16(b, at + 52 + 2 * i,
                          static_cast<uint16_t>(sm_gamma(xs[i], 18, 4500, 0, 1099, 450, -99, 1000, 16, 16)));
                }
            } else {
                linear_curve(b, at);
            }
        }
    b[2118] = n == 0 ? 1 : 0;
    b[2137] = 2;
    for (int i = 0; i < 32; ++i)
        put16(b, 2138 + 2 * i, 0x4000);
    put32(b, 2268, 1000);
    b[2273] = 85;
    b[2274] = 45;
    b[2276] = 1;
    put32(b, 2280, 0x400e353f);
    const int16_t bt709[9] = {871, 2929, 296, -468, -1578, 2048, 2048, -1859, -187};
    for (int i = 0; i < 9; ++i)
        put16(b, 2292 + 2 * i, static_cast<uint16_t>(bt709[i]));
    return b;
}

Bytes default_lens()
{
    Bytes b(20);
    frame(b, 12);
    return b;
}

} // namespace

// A first start has no valid record to load, yet load_settings returns 0: it resets to the
// defaults and saves all five files. The images above are built by hand, so a change of layout or
// default in the firmware shows up here.
TEST_F(SettingsTest, FirstStartWritesEveryDefaultToTheByte)
{
    EXPECT_EQ(load_settings(), 0);
    EXPECT_EQ(written(), five());
    EXPECT_EQ(get_file("core_settings"), default_core("ORLA one VQE500"));
    // Linux answers 30000 frames in all: 15000 for each of the 2 buffers.
    EXPECT_EQ(get_file("critical_settings"), default_critical(15000));
    EXPECT_EQ(get_file("system_settings"), default_system());
    Bytes chain = default_chain_half(0);
    const Bytes half1 = default_chain_half(1);
    chain.insert(chain.end(), half1.begin(), half1.end());
    const Bytes stored = get_file("chain_settings");
    // Must stop the test on a wrong size, because the iterators below reach 2320 bytes into the
    // file. The halves are compared separately so that a failure tells which one differs.
    ASSERT_EQ(stored.size(), 4640u);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 2320), Bytes(chain.begin(), chain.begin() + 2320));
    EXPECT_EQ(Bytes(stored.begin() + 2320, stored.end()), half1);
    EXPECT_EQ(get_file("lens_settings"), default_lens());
}

TEST_F(SettingsTest, AfterAResetTheHalvesDifferOnlyInGainsAndAwb)
{
    ASSERT_EQ(reset_settings(), 0);
    chain_settings h1 = g_chain_settings[1];
    EXPECT_EQ(h1.wb_gain_red, 256);
    EXPECT_EQ(h1.wb_gain_green, 256);
    EXPECT_EQ(h1.wb_gain_blue, 256);
    EXPECT_EQ(h1.awb_enable, 0);
    // Once the four fields that may differ are overwritten with half 0's values, the encoded
    // halves must match byte for byte. A difference in any other encoded field would fail here.
    h1.wb_gain_red = g_chain_settings[0].wb_gain_red;
    h1.wb_gain_green = g_chain_settings[0].wb_gain_green;
    h1.wb_gain_blue = g_chain_settings[0].wb_gain_blue;
    h1.awb_enable = g_chain_settings[0].awb_enable;
    EXPECT_EQ(encoded(h1), encoded(g_chain_settings[0]));
}

// Each check failing alone, in the validation order, with the path it takes:
// none (the stored records are applied), reset (defaults saved, the core's
// communication values and name kept) or full reset (those back to their
// defaults too, the name kept).
TEST_F(SettingsTest, EachValidationCheckTakesItsPath)
{
    enum path { none, reset, full };
    struct Case {
        const char* what;
        void (*spoil)(Stored&);
        path expected;
    };
    // Markers are spoiled by a single bit in most rows. Versions 0, 43 and 45 are refused alike,
    // so only 44 itself is accepted. A wrong core version leads to a plain reset, while a broken
    // core marker leads to a full one, also when another record is broken as well.
    const Case cases[] = {
        {"nothing wrong", [](Stored&) {}, none},
        {"critical begin", [](Stored& s) { s.critical.magic_begin ^= 1; }, reset},
        {"critical end", [](Stored& s) { s.critical.magic_end ^= 1; }, reset},
        {"critical version", [](Stored& s) { s.critical.version = 43; }, reset},
        {"system begin", [](Stored& s) { s.system.magic_begin ^= 1; }, reset},
        {"system end", [](Stored& s) { s.system.magic_end ^= 1; }, reset},
        {"system version", [](Stored& s) { s.system.version = 45; }, reset},
        {"chain 0 begin", [](Stored& s) { s.chain[0].magic_begin ^= 1; }, reset},
        {"chain 0 end", [](Stored& s) { s.chain[0].magic_end ^= 1; }, reset},
        {"chain 0 version", [](Stored& s) { s.chain[0].version = 43; }, reset},
        {"chain 1 begin", [](Stored& s) { s.chain[1].magic_begin ^= 1; }, reset},
        {"chain 1 end", [](Stored& s) { s.chain[1].magic_end ^= 0x100; }, reset},
        {"chain 1 version", [](Stored& s) { s.chain[1].version = 0; }, reset},
        {"core begin", [](Stored& s) { s.core.magic_begin ^= 1; }, full},
        {"core end", [](Stored& s) { s.core.magic_end ^= 1; }, full},
        {"core version", [](Stored& s) { s.core.version = 43; }, reset},
        {"core begin and a chain end", [](Stored& s) { s.core.magic_begin = 0; s.chain[1].magic_end = 0; }, full},
        {"lens record is never checked", [](Stored& s) { s.lens.magic_begin = 0; }, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh set of records for each row, so that the damage of one row does not carry over
        // into the next.
        Stored s;
        c.spoil(s);
        write_store(s);
        peer_->run_script_line("reset all");
        // The list of written files grows over the rows, so only the names added after this point
        // belong to the load under test.
        const size_t before = written().size();
        EXPECT_EQ(load_settings(), 0);
        const std::vector<std::string> all = written();
        const std::vector<std::string> w(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(w, c.expected == none ? std::vector<std::string>{} : five());
        const core_settings& k = g_core_settings;
        // The stored values differ from the defaults (video mode 9 against 8, debug level 2
        // against 0), so these checks show which of the two was applied. Both kinds of reset put
        // back the debug level and the quote character.
        if (c.expected == none) {
            EXPECT_EQ(g_critical_settings.video_mode, 9);
            EXPECT_EQ(g_lens_driver_settings.focus, 33);
            EXPECT_EQ(k.debug_level, 2);
        } else {
            EXPECT_EQ(g_critical_settings.video_mode, 8);
            EXPECT_EQ(k.debug_level, 0);
            EXPECT_EQ(k.quote_char, '\'');
        }
        // Only the full reset touches the communication values and the calibration byte; the other
        // two paths must leave them as stored.
        if (c.expected == full) {
            EXPECT_EQ(k.rs232_baud, 115200u);
            EXPECT_EQ(k.rs485_baud, 115200u);
            EXPECT_EQ(k.rs485_address, 1u);
            EXPECT_EQ(k.rs485_bc_address, 0u);
            EXPECT_EQ(k.bc_master, 0);
            EXPECT_EQ(k.rs485_termination, 1);
            EXPECT_EQ(k.calibration_profile, 0);
        } else {
            EXPECT_EQ(k.rs232_baud, 57600u);
            EXPECT_EQ(k.rs485_baud, 38400u);
            EXPECT_EQ(k.rs485_address, 7u);
            EXPECT_EQ(k.rs485_bc_address, 3u);
            EXPECT_EQ(k.bc_master, 1);
            EXPECT_EQ(k.rs485_termination, 0);
            EXPECT_EQ(k.calibration_profile, 1);
        }
        // The name survives on all three paths, even when the core record's own markers are
        // broken.
        EXPECT_STREQ(k.device_name, "CAM-A");
        EXPECT_EQ(k.magic_begin, SETTINGS_MAGIC_BEGIN);
        EXPECT_EQ(k.version, SETTINGS_VERSION);
    }
}

// A missing, short, long or empty file of a record leaves zeros or a
// partial image that validation refuses.
TEST_F(SettingsTest, MissingShortLongAndEmptyFilesAreRefused)
{
    struct Case {
        const char* what;
        // The critical record is 24 bytes long, so 23 cuts the last byte of its end marker and 25
        // adds one zero behind it.
        size_t size;     // bytes of the valid image kept; bigger: padded
        bool remove;
    };
    const Case cases[] = {
        {"missing", 0, true},
        {"short", 23, false},
        {"long", 25, false},
        {"empty", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stored s;
        write_store(s);
        Bytes crit = encoded(s.critical);
        crit.resize(c.size, 0);
        // The missing row has to remove the file: writing zero bytes would only repeat the empty
        // row.
        if (c.remove)
            ::unlink(store_path("critical_settings").c_str());
        else
            put_file("critical_settings", crit);
        const size_t before = written().size();
        EXPECT_EQ(load_settings(), 0);
        const std::vector<std::string> all = written();
        const std::vector<std::string> w(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(w, five());
        // Address 7 comes from the stored core record, which is still valid here; a full reset
        // would have given 1.
        EXPECT_EQ(g_core_settings.rs485_address, 7u);
        EXPECT_EQ(get_file("critical_settings"), encoded(g_critical_settings));
    }
    // With no file at all the core markers are zero too: a full reset.
    for (const std::string& n : five())
        ::unlink(store_path(n).c_str());
    EXPECT_EQ(load_settings(), 0);
    EXPECT_EQ(g_core_settings.rs485_address, 1u);
}

TEST_F(SettingsTest, ValidRecordsAreAppliedAndNotWritten)
{
    Stored s;
    s.system.ae_max_time = 30000;
    write_store(s);
    EXPECT_EQ(load_settings(), 0);
    EXPECT_TRUE(written().empty());
    // Everything as stored, except the maximum exposure outside 5000..20000.
    EXPECT_EQ(g_system_settings.ae_max_time, 10000u);
    EXPECT_EQ(g_aexp.max_time, 10000u);
    // The defaults would give 15000 here, as on a first start, so 10000 shows that the stored
    // value was kept.
    EXPECT_EQ(g_critical_settings.frames_per_buffer, 10000u);
    EXPECT_EQ(g_chain_settings[0].color_profile, 3);
    // Saved later, the clamped value is what Linux gets.
    ASSERT_EQ(save_settings(), 0);
    system_settings back;
    // The bytes from get_file live only until the end of this statement, so decoding must be
    // finished within it.
    ASSERT_TRUE(back.decode(wire::const_bytes(get_file("system_settings").data(), 180)));
    EXPECT_EQ(back.ae_max_time, 10000u);
    // One call across the load and the save: saving does not set the video mode again.
    EXPECT_EQ(spy::calls({"chain_set_vmode_fps"}), std::vector<std::string>{"chain_set_vmode_fps(9,5,0)"});
}

// A transient failure while applying valid records must not replace the
// operator's stored settings with defaults.
TEST_F(SettingsTest, TransientFailureApplyingValidRecordsKeepsTheStoredFiles)
{
    Stored s;
    write_store(s);
    std::vector<Bytes> before;
    for (const std::string& n : five())
        before.push_back(get_file(n));
    // The video PLL does not lock once; the defaults then apply.
    spy::answer_once("chain_set_vmode_fps", -14);
    EXPECT_EQ(load_settings(), -14);
    EXPECT_TRUE(written().empty());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(get_file(five()[i]), before[i]) << five()[i];
    // The camera runs on defaults, with its communication values and name.
    EXPECT_EQ(g_critical_settings.video_mode, 8);
    EXPECT_EQ(g_core_settings.rs485_address, 7u);
    EXPECT_STREQ(g_core_settings.device_name, "CAM-A");
    // The order matters: the failed attempt with the stored mode, then the watchdog reset, then
    // the attempt with the default mode.
    const auto c = spy::calls({"sys_access_reset_watchdog", "chain_set_vmode_fps"});
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "chain_set_vmode_fps(9,5,0)");
    EXPECT_EQ(c[1], "sys_access_reset_watchdog()");
    EXPECT_EQ(c[2], "chain_set_vmode_fps(8,37,0)");
    // The next start applies the stored records.
    spy::answer("chain_set_vmode_fps", 0);
    EXPECT_EQ(load_settings(), 0);
    EXPECT_EQ(g_critical_settings.video_mode, 9);
    // A save stores what RAM holds.
    g_critical_settings.video_mode = 10;
    EXPECT_EQ(save_settings(), 0);
    EXPECT_EQ(written(), five());
    EXPECT_EQ(get_file("critical_settings")[4], 10);

    // When the defaults cannot be applied either, the error is the first one.
    spy::answer("chain_set_vmode_fps", -14);
    EXPECT_EQ(load_settings(), -14);
    // Still the five names of the save above: the failed load added no write.
    EXPECT_EQ(written(), five());
}

// product_init returns 0 although loading failed, so the trace is the only sign of the error that
// this test can check.
TEST_F(SettingsTest, StartUpPrintsTheLoadError)
{
    Stored s;
    write_store(s);
    spy::answer("chain_set_vmode_fps", -14);
    heartbeat_func_t hb = nullptr;
    EXPECT_EQ(product_init(&hb), 0);
    EXPECT_NE(traces().find("ERROR: load settings failed (-14)"), std::string::npos);
}

TEST_F(SettingsTest, AStoredNameWithoutNulIsCutTo32Characters)
{
    Stored s;
    Bytes core = encoded(s.core);
    // Fills all 33 bytes of the name field, leaving no room for a NUL. Loading has to end the
    // string itself, after 32 characters.
    for (size_t i = 34; i < 67; ++i)
        core[i] = 'N';
    write_store(s);
    // Must follow write_store, which would otherwise put the intact core record back.
    put_file("core_settings", core);
    EXPECT_EQ(load_settings(), 0);
    EXPECT_EQ(std::string(g_core_settings.device_name), std::string(32, 'N'));
}

TEST_F(SettingsTest, TheInventoryNameReplacesTheDeviceName)
{
    struct Case {
        std::string inventory;   // up to 64 bytes at offset 39, no NUL when 64
        std::string expected;
    };
    const Case cases[] = {
        {"", "CAM-A"},
        {"VQE500 studio", "VQE500 studio"},
        {std::string(40, 'x'), std::string(32, 'x')},
        {std::string(64, 'y'), std::string(32, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inventory);
        Stored s;
        write_store(s);
        // 39 bytes before the name, 64 for the name and one after it, so the longest name fills
        // its field completely without a NUL inside.
        Bytes inv(104, 0);
        memcpy(&inv[39], c.inventory.data(), c.inventory.size());
        ASSERT_EQ(peer_->run_script_line("payload RPCMSG_INVENTORY_READ " + linkpeer::to_hex(inv)), "");
        EXPECT_EQ(load_settings(), 0);
        EXPECT_EQ(std::string(g_core_settings.device_name), c.expected);
    }
    // No name in the inventory nor in the record: the default name.
    Stored s;
    s.core.device_name[0] = '\0';
    write_store(s);
    // Drops the inventory scripted in the loop; its last name would otherwise replace the empty
    // one.
    peer_->run_script_line("reset all");
    EXPECT_EQ(load_settings(), 0);
    EXPECT_STREQ(g_core_settings.device_name, "ORLA one VQE500");
}

// reset_settings reads the calibration byte from RAM and builds the chain defaults from it.
// Calibration 1 gives a red gain of 527 and a first coefficient of 6477, where calibration 0 gives
// 430 and 6295.
TEST_F(SettingsTest, ResetKeepsTheCalibrationByteAndThePersistentResetClearsIt)
{
    g_core_settings.calibration_profile = 1;
    g_core_settings.rs485_address = 9;
    ASSERT_EQ(reset_settings(), 0);
    EXPECT_EQ(g_core_settings.calibration_profile, 1);
    EXPECT_EQ(g_core_settings.rs485_address, 9u);
    // With calibration 1, chain 0 takes calibration 1's D65 gains.
    EXPECT_EQ(g_chain_settings[0].wb_gain_red, 527);
    EXPECT_EQ(g_chain_settings[0].ccm[0], 6477);
    reset_persistent_core_settings();
    EXPECT_EQ(g_core_settings.calibration_profile, 0);
    EXPECT_EQ(g_core_settings.rs485_address, 1u);
}

TEST_F(SettingsTest, AStoredCalibrationByteOfFiveUsesCalibrationZero)
{
    Stored s;
    s.core.calibration_profile = 5;
    s.core.version = 43;   // reset path: defaults built from the profiles
    write_store(s);
    EXPECT_EQ(load_settings(), 0);
    // The byte itself is kept and saved as 5, at offset 30 of the core file; only the choice of
    // profiles falls back to calibration 0.
    EXPECT_EQ(g_core_settings.calibration_profile, 5);
    EXPECT_EQ(g_chain_settings[0].wb_gain_red, 430);
    EXPECT_EQ(g_chain_settings[0].ccm[0], 6295);
    EXPECT_EQ(get_file("core_settings")[30], 5);
    const color_profile* p = nullptr;
    // Looking up a profile also succeeds while the calibration byte is 5.
    ASSERT_EQ(imx_get_profile(9, &p), 0);
    EXPECT_STREQ(p->name, "Blue Sky");
    EXPECT_EQ(p->gains[0], 509);
}

TEST_F(SettingsTest, SaveStopsAtTheFirstFailedWriteAndEndsWithTheLensEeprom)
{
    ASSERT_EQ(reset_settings(), 0);
    // Forgets the writes made by the reset, so that the log holds those of the save alone.
    spy::clear_log();
    EXPECT_EQ(save_settings(), 0);
    const auto c = spy::calls({"sys_access_rproc_write_file", "sys_access_set_lens_driver_eeprom"});
    EXPECT_EQ(c, (std::vector<std::string>{
                     "sys_access_rproc_write_file(core_settings,72,0)",
                     "sys_access_rproc_write_file(critical_settings,24,0)",
                     "sys_access_rproc_write_file(system_settings,180,0)",
                     "sys_access_rproc_write_file(chain_settings,4640,0)",
                     "sys_access_rproc_write_file(lens_settings,20,0)",
                     "sys_access_set_lens_driver_eeprom(1)",
                 }));
    // Makes opening a file on the Linux side fail with 28. The save returns that number unchanged
    // after one write call, leaving out the other four files and the lens EEPROM.
    ASSERT_EQ(peer_->run_script_line("status RPMSG_CONFIG_OPEN 28"), "");
    spy::clear_log();
    EXPECT_EQ(save_settings(), 28);
    EXPECT_EQ(spy::count("sys_access_rproc_write_file"), 1u);
    EXPECT_EQ(spy::count("sys_access_set_lens_driver_eeprom"), 0u);
    EXPECT_EQ(save_critical_settings(), 28);
}
