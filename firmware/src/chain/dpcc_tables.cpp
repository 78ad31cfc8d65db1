// Defect-pixel tables: file format, load, save, calibration, detection.
#include "chain/dpcc_tables.h"

#include <cstdio>
#include <cstring>

#include "ae/ae.h"
#include "base/errors.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "link/rproc_facade.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

namespace {

// One buffer for save and load: both run in the main loop, never nested.
uint8_t table_file[DPCC_FILE_MAX];

constexpr uint32_t SENSOR = 0;
constexpr uint32_t CALIBRATION_SETTLE_MS = 100;
constexpr uint32_t DETECTION_THRESHOLDS = 255;   // 0..254 tried

isp_ctx* live_isp()
{
    return g_chain[0].isp;
}

// Orientations are below 4, so the longest name is 11 characters plus the terminator and fits the
// callers' 16 bytes.
void file_name(uint32_t orientation, char* name, size_t size)
{
    snprintf(name, size, "dpc_table_%u", static_cast<unsigned>(orientation));
}

// Word k sits at byte 4 * k, lowest byte first. The top byte is cast before its shift: 0xaf, the
// high byte of the magic, shifted by 24 as an int would run into the sign bit.
uint32_t get_word(uint32_t k)
{
    const uint8_t* p = table_file + 4 * k;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_word(uint32_t k, uint32_t v)
{
    uint8_t* p = table_file + 4 * k;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The correction back as the settings say; the first error wins.
int restore_correction(int rc)
{
    // Called even when rc already holds an error, so that a failed table transfer does not leave
    // the correction switched off.
    const int enable = isp_dpcc_enable(live_isp(), g_system_settings.dpc_enable ? 1 : 0);
    return rc != 0 ? rc : enable;
}

int set_flares(uint16_t red, uint16_t green, uint16_t blue)
{
    isp_ctx* isp = live_isp();
    const uint32_t pattern = static_cast<uint32_t>(static_cast<int32_t>(g_system_settings.bayer));
    int rc = isp_set_red_flare(isp, pattern, red);
    if (rc == 0)
        rc = isp_set_green_flare(isp, pattern, green);
    if (rc == 0)
        rc = isp_set_blue_flare(isp, pattern, blue);
    return rc;
}

// Automatic exposure and white balance go off first so that they do not work against the fixed
// values set here: longest exposure, middle gain, unity white balance, no flare and no lens
// shading. The first error ends the sequence, so the test mode is switched on only once every
// condition holds.
int enter_calibration()
{
    isp_ctx* isp = live_isp();
    g_aexp.mode = 0;
    g_chain[0].awb_enable = 0;
    uint32_t exposure_min = 0, exposure_max = 0;
    uint32_t gain_min = 0, gain_mid = 0, gain_max = 0;
    int rc = isi_access_get_exposure_range(SENSOR, &exposure_min, &exposure_max);
    if (rc == 0)
        rc = isi_access_get_gain_range(SENSOR, &gain_min, &gain_mid, &gain_max);
    if (rc == 0)
        rc = isi_access_set_exposure(SENSOR, exposure_max);
    if (rc == 0)
        rc = isi_access_set_gain(SENSOR, gain_mid);
    if (rc == 0)
        rc = sys_access_system_delay_ms(CALIBRATION_SETTLE_MS);
    if (rc == 0)
        rc = isp_set_wb_gains(isp, 256, 256, 256);
    if (rc == 0)
        rc = set_flares(0, 0, 0);
    if (rc == 0)
        rc = isp_lsc_enable(isp, 0);
    if (rc == 0)
        rc = isp_dpcc_set_test_mode(isp, DPCC_TEST_CALIBRATION);
    return rc;
}

int leave_calibration(uint8_t mode)
{
    isp_ctx* isp = live_isp();
    const chain_settings& s = g_chain_settings[0];
    int rc = isp_lsc_enable(isp, s.lsc_enable);
    if (rc == 0)
        rc = set_flares(s.flare_red, s.flare_green, s.flare_blue);
    // The settings' gains, not the running ones: the white-balance interrupt
    // keeps measuring during calibration even with AWB off, and those
    // gains must not replace an operator's manual gains.
    if (rc == 0)
        rc = isp_set_wb_gains(isp, s.wb_gain_red, s.wb_gain_green, s.wb_gain_blue);
    if (rc == 0)
        rc = isi_access_set_gain_exposure(SENSOR, g_system_settings.gain, g_system_settings.exposure);
    // The automatic controls come back only after the stored gain and exposure are in the sensor.
    if (rc != 0)
        return rc;
    g_chain[0].awb_enable = s.awb_enable;
    g_aexp.mode = g_system_settings.ae_enable;
    return isp_dpcc_set_test_mode(isp, mode);
}

// Searches with rising thresholds until the table fits; count is the last
// search's count.
int detect(uint32_t* count)
{
    // Each pass searches with the threshold set before it, then raises it. If thresholds 0, 1 and
    // 2 find 3000, 2500 and 1800 pixels, the loop ends with count 1800 and threshold 3 set. After
    // the search at 254 it ends regardless, and a count still above 2048 is then refused by
    // chain_dpcc_save.
    isp_ctx* isp = live_isp();
    int rc = isp_dpcc_set_threshold(isp, 0, 0);
    *count = DPCC_MAX_ENTRIES + 1;
    uint32_t j = 0;
    while (rc == 0) {
        rc = isp_dpcc_do_auto_load(isp, count);
        if (rc != 0)
            break;
        ++j;
        rc = isp_dpcc_set_threshold(isp, j, j);
        // The searches run back to back in the main loop, so the watchdog is reset on each pass.
        sys_access_reset_watchdog();
        if (*count <= DPCC_MAX_ENTRIES || j >= DETECTION_THRESHOLDS)
            break;
    }
    return rc;
}

} // namespace

int chain_dpcc_save(uint32_t orientation, uint32_t count)
{
    if (orientation >= DPCC_ORIENTATIONS)
        return -FW_EINVAL;
    if (count > DPCC_MAX_ENTRIES)
        return -FW_ENOMEM;
    isp_ctx* isp = live_isp();
    put_word(0, DPCC_MAGIC << 16 | count);
    // The table is read with the correction off; from here on every path goes through
    // restore_correction.
    int rc = isp_dpcc_enable(isp, 0);
    if (rc != 0)
        return rc;
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        uint32_t first = 0, second = 0, flags = 0;
        rc = isp_dpcc_get_bad_pixel(isp, static_cast<int32_t>(i), &first, &second, &flags);
        // Flags take bits 0 to 3, the first coordinate starts at bit 4 and the second at bit 16:
        // 511, 2047 and 15 become 0x07ff1fff.
        put_word(i + 1, first << 4 | second << 16 | flags);
    }
    rc = restore_correction(rc);
    if (rc != 0)
        return rc;
    char name[16];
    file_name(orientation, name, sizeof name);
    // Only the header and the used entries are written: one entry makes an 8-byte file, 2048 fill
    // the buffer's 8196 bytes.
    return sys_access_rproc_write_file(name, table_file, 4 * (count + 1), RPROC_FILE_PERSISTENT);
}

int chain_dpcc_load(uint32_t orientation)
{
    if (orientation >= DPCC_ORIENTATIONS)
        return -FW_EINVAL;
    char name[16];
    file_name(orientation, name, sizeof name);
    // The buffer is shared with saving, so entries of an earlier table must not show through
    // behind a short file.
    std::memset(table_file, 0, sizeof table_file);
    int rc = sys_access_rproc_read_file(name, table_file, sizeof table_file, RPROC_FILE_PERSISTENT);
    // 2: Linux has no such file yet, which is normal.
    if (rc == 2)
        return 0;
    // -1: the file was shorter than the buffer (the rest stays zero). Any
    // other failure (a file too long, a refused read) is a broken table:
    // ignored like a bad header, so that the video still starts.
    const bool readable = rc == 0 || rc == -1;
    if (!readable)
        fprintf(trace_error, "ERROR: %s not loaded (%d)\n", name, rc);
    // An unreadable file gets header 0, which fails the magic test below and skips the loop.
    const uint32_t header = readable ? get_word(0) : 0;
    const uint32_t count = header & 0xffff;
    // The count limit also keeps the loop inside the buffer: the last entry, 2047, is word 2048.
    const bool valid = (header >> 16) == DPCC_MAGIC && count <= DPCC_MAX_ENTRIES;
    isp_ctx* isp = live_isp();
    rc = isp_dpcc_enable(isp, 0);
    if (rc != 0)
        return rc;
    for (uint32_t i = 0; valid && rc == 0 && i < count; ++i) {
        const uint32_t w = get_word(i + 1);
        rc = isp_dpcc_set_bad_pixel(isp, static_cast<int32_t>(i), (w >> 4) & 0x7ff, (w >> 16) & 0x7ff, w & 0xf);
    }
    return restore_correction(rc);
}

int chain_dpcc_clear()
{
    // The mark is written to the ISP once; each save then reads it back as entry 0 of its own
    // file.
    int rc = isp_dpcc_set_bad_pixel(live_isp(), 0, 511, 2047, 15);
    for (uint32_t o = 0; rc == 0 && o < DPCC_ORIENTATIONS; ++o)
        rc = chain_dpcc_save(o, 1);
    return rc;
}

int chain_set_dpcc_test_mode(uint8_t mode)
{
    if (mode == DPCC_TEST_CALIBRATION)
        return enter_calibration();
    // The stored mode must still be the old one here, as it decides whether the settings have to
    // be restored.
    if (g_system_state.dpc_test_mode == DPCC_TEST_CALIBRATION)
        return leave_calibration(mode);
    return isp_dpcc_set_test_mode(live_isp(), mode);
}

int chain_dpcc_auto_load(int32_t* count_out)
{
    if (count_out == nullptr)
        return -FW_EINVAL;
    const uint8_t previous = g_system_state.dpc_test_mode;
    int rc = chain_set_dpcc_test_mode(DPCC_TEST_CALIBRATION);
    if (rc != 0)
        return rc;
    // Stored at once, since the closing chain_set_dpcc_test_mode call restores the settings only
    // if it finds calibration here.
    g_system_state.dpc_test_mode = DPCC_TEST_CALIBRATION;
    const uint8_t flip = g_system_settings.flip;
    for (uint32_t o = 0; o < DPCC_ORIENTATIONS; ++o) {
        rc = chain_set_flip(static_cast<uint8_t>(o));
        uint32_t count = 0;
        if (rc == 0)
            rc = detect(&count);
        if (rc == 0)
            rc = chain_dpcc_save(o, count);
        if (rc != 0)
            return rc;
        // All four orientations are searched, but only the count of the one in use is reported.
        if (o == flip)
            *count_out = static_cast<int32_t>(count);
    }
    rc = chain_set_dpcc_test_mode(previous);
    if (rc != 0)
        return rc;
    g_system_state.dpc_test_mode = previous;
    rc = chain_set_flip(flip);
    if (rc != 0)
        return rc;
    // The ISP was last filled for orientation 3, so the table of the restored flip is loaded from
    // its new file.
    return chain_dpcc_load(flip);
}
