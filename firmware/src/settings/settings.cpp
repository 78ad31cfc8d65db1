/*
 * Loads, checks, applies, resets and saves the camera's settings, held in global records that the
 * rest of the firmware shares. At start load_settings decodes the files, then either applies them
 * through execute_settings or falls back to defaults, which are applied the same way and saved.
 * Applying copies values into the exposure, chain and recorder contexts and then programs console,
 * video mode, tables and lens, stopping at the first error. File transfers share one static
 * buffer, so a record must be decoded or written before the next one is handled. The hardware
 * revision has to be set first, because lens setup depends on it.
 */
#include "settings/settings.h"

#include <cstring>

#include "ae/ae.h"
#include "base/core_arith.h"
#include "base/errors.h"
#include "board/board.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "console/command.h"
#include "console/console_itf.h"
#include "console/output.h"
#include "isp/isp.h"
#include "lens/lens_setup.h"
#include "link/rproc_facade.h"
#include "lut/lut_curves.h"
#include "sensor/imx_profiles.h"
#include "sensor/isi_access.h"
#include "vout/vout.h"

core_settings g_core_settings;
critical_settings g_critical_settings;
system_settings g_system_settings;
chain_settings g_chain_settings[2];
lens_settings g_lens_driver_settings;
system_state g_system_state;

namespace {

// One transfer buffer for every record: the firmware has no heap.
uint8_t transfer[wire::CHAIN_SETTINGS_FILE_SIZE];
uint8_t inventory[wire::CameraEEPROMLayout::kSize];

// The name field covers bytes 39 to 102 of the inventory image.
constexpr size_t INVENTORY_NAME_OFFSET = 39;
constexpr size_t INVENTORY_NAME_SIZE = 64;
constexpr size_t DEVICE_NAME_CHARS = core_settings::kNameSize - 1;
constexpr uint16_t UNITY_GAIN = 256;
constexpr uint32_t AE_MAX_TIME_MIN = 5000;
constexpr uint32_t AE_MAX_TIME_MAX = 20000;
constexpr uint32_t AE_MAX_TIME_DEFAULT = 10000;
constexpr uint8_t LENS_EEPROM_RESET = 0;
constexpr uint8_t LENS_EEPROM_SAVE = 1;
constexpr uint8_t LENS_EEPROM_LOAD = 2;
constexpr uint8_t DISPLAY_LENS = 20;

const wire::settings_file& file(wire::settings_file_index i)
{
    return wire::kSettingsFiles[i];
}

// Reads one record's file into the zeroed transfer buffer. The result is
// not looked at: a missing, short or long file leaves zeros or a partial
// image that validation refuses.
wire::const_bytes read_record(wire::settings_file_index i)
{
    const wire::settings_file& f = file(i);
    // The clearing and the read both trust f.size, so a file entry larger than the transfer buffer
    // would overrun it.
    memset(transfer, 0, f.size);
    sys_access_rproc_read_file(f.name, transfer, f.size, f.persistent ? RPROC_FILE_PERSISTENT : 0);
    // This is a view into the transfer buffer, not a copy; the next read_record or encode
    // overwrites what it shows.
    return wire::const_bytes(transfer, f.size);
}

// Sends whatever the transfer buffer holds, so the matching encode must come directly before.
int write_record(wire::settings_file_index i)
{
    const wire::settings_file& f = file(i);
    return sys_access_rproc_write_file(f.name, transfer, f.size, f.persistent ? RPROC_FILE_PERSISTENT : 0);
}

// Leaves the version out on purpose of its callers: load_settings treats a core record with good
// magics but another version differently from one without them.
template <typename R>
bool framed(const R& r)
{
    return r.magic_begin == SETTINGS_MAGIC_BEGIN && r.magic_end == SETTINGS_MAGIC_END;
}

// A name in the inventory wins over the stored one; an empty inventory name keeps the stored one,
// and if that is empty as well the default is used. The stored name must therefore be decoded
// before this runs.
void read_inventory_name()
{
    memset(inventory, 0, sizeof inventory);
    sys_access_rproc_inventory_read(inventory);
    const uint8_t* name = inventory + INVENTORY_NAME_OFFSET;
    if (name[0] != 0) {
        // The inventory's name may fill its 64 bytes without a NUL.
        memset(g_core_settings.device_name, 0, sizeof g_core_settings.device_name);
        // Stops one short of the array, which was just zeroed, so the name always ends in a NUL.
        for (size_t i = 0; i < DEVICE_NAME_CHARS && i < INVENTORY_NAME_SIZE && name[i] != 0; ++i)
            g_core_settings.device_name[i] = static_cast<char>(name[i]);
    }
    if (g_core_settings.device_name[0] == '\0') {
        memset(g_core_settings.device_name, 0, sizeof g_core_settings.device_name);
        memcpy(g_core_settings.device_name, DEFAULT_DEVICE_NAME, sizeof DEFAULT_DEVICE_NAME);
    }
}

// Lens drivers when the settings are loaded (EEPROM operation 2) or reset
// (0): the B4 device is registered again, the motor-drive controller probed
// on boards that have its bus.
int setup_lens_drivers(uint8_t eeprom_operation)
{
    b4lens_driver_setup_device();
    if (revision_hw() > 1 && lens_driver_setup_device(&g_lens_driver_state) == 0) {
        // The EEPROM operation comes before the read-back, so the driver state shows the values as
        // loaded or reset.
        int rc = sys_access_set_lens_driver_eeprom(eeprom_operation);
        if (rc == 0)
            rc = sys_access_get_lens_driver_settings(&g_lens_driver_state);
        if (rc != 0)
            return rc;
        if (eeprom_operation == LENS_EEPROM_LOAD)
            g_aexp.stored_iris_speed = g_lens_driver_state.iris.speed;
        return 0;
    }
    // A board without the controller is not an error: the state is zeroed, so later readers such
    // as the auto_torque test find nothing left from before.
    memset(&g_lens_driver_state, 0, sizeof g_lens_driver_state);
    return 0;
}

void frame(uint32_t& begin, uint32_t& version, uint32_t& end)
{
    begin = SETTINGS_MAGIC_BEGIN;
    version = SETTINGS_VERSION;
    end = SETTINGS_MAGIC_END;
}

// Leaves frames_per_buffer to execute_settings, which derives it from the remote side's buffer
// configuration.
void reset_critical_settings()
{
    critical_settings& c = g_critical_settings;
    c = critical_settings{};
    frame(c.magic_begin, c.version, c.magic_end);
    c.video_mode = DEFAULT_VIDEO_MODE;
    c.fps_index = DEFAULT_FPS_INDEX;
    c.record_buffers = DEFAULT_RECORD_BUFFERS;
}

// Values of the eleven reserved words; nothing reads them.
constexpr uint32_t system_reserved_words[11] = {450, 17725, 16450, 13750, 11000, 8390,
                                                6030, 3355, 0, 125, 16000};

int reset_system_settings()
{
    uint32_t min_exposure = 0;
    uint32_t min_iso = 0;
    // The sensor limits are fetched before the record is touched, so an error here leaves the old
    // system settings whole.
    int rc = isi_access_get_exposure_range(0, &min_exposure, nullptr);
    if (rc == 0)
        rc = isi_access_get_min_iso(0, &min_iso);
    if (rc != 0)
        return rc;

    system_settings& s = g_system_settings;
    s = system_settings{};
    frame(s.magic_begin, s.version, s.magic_end);
    s.audio_enable = 1;
    s.audio_gain = 4096;
    s.mic_bias = 1;
    for (size_t i = 0; i < 11; ++i)
        s.reserved_words[i] = system_reserved_words[i];
    s.genlock_lol_filter = 200;
    s.exposure = 2000;
    s.gain = 1000;
    s.aperture = 1000;
    s.ae_enable = 1;
    s.ae_interval = 3;
    s.ae_setpoint = 1000;
    s.min_exposure = min_exposure;
    // The gain limit falls as the sensor's minimum ISO rises: an ISO of 80 gives 1600000 / 80 =
    // 20000.
    s.ae_gain_limit = div_or_zero(1600000u, min_iso);
    for (uint8_t& w : s.ae_zone_weight)
        w = 1;
    s.ae_tolerance = 50;
    s.ae_gain_weight = 8000;
    s.ae_time_weight = 250;
    s.ae_iris_weight = 0;
    s.ae_max_time = AE_MAX_TIME_DEFAULT;
    s.ae_speed = 30;
    s.dpc_enable = 1;
    s.pq_max_brightness = 1000;
    return 0;
}

// Fills one half from the sensor's default colour profile. The half is cleared and framed before
// the profile is looked up, so after an error it carries valid magics but incomplete contents, and
// the caller must not save it.
int reset_chain_half(uint32_t n)
{
    chain_settings& h = g_chain_settings[n];
    h = chain_settings{};
    frame(h.magic_begin, h.version, h.magic_end);
    const int profile_id = isi_access_get_default_profile_id(0);
    if (profile_id < 0)
        return profile_id;
    h.color_profile = static_cast<int16_t>(profile_id);
    const color_profile* profile = nullptr;
    int rc = isi_access_get_profile(0, profile_id, &profile);
    if (rc != 0)
        return rc;
    if (profile == nullptr)
        return -FW_EINVAL;
    h.black_green = 1;
    h.filter_enable = 1;
    h.filter_detail = 18;
    h.filter_denoise = 12;
    for (int i = 0; i < 9; ++i)
        h.ccm[i] = profile->matrix[i];
    for (int i = 0; i < 3; ++i)
        h.ccm_offset[i] = profile->offsets[i];
    h.contrast = 128;
    h.saturation = 128;
    // Half 0 starts from the profile's gains with automatic white balance on; half 1 stays at
    // unity gain with it off, the same split that copy_settings and apply_color_profile keep.
    if (n == 0) {
        h.wb_gain_red = profile->gains[0];
        h.wb_gain_green = profile->gains[1];
        h.wb_gain_blue = profile->gains[2];
        h.awb_enable = 1;
    } else {
        h.wb_gain_red = h.wb_gain_green = h.wb_gain_blue = UNITY_GAIN;
        h.awb_enable = 0;
    }
    h.mcc_opmode = 2;
    for (uint16_t& s : h.mcc_saturation)
        s = 0x4000;
    h.mcc_blink_period = 1000;
    h.knee_point = 85;
    h.knee_slope = 45;
    h.lut_enable = 1;
    h.lut_fast_gamma = 2.222f;
    rc = isp_get_color_conv_matrix_for_color_space(ISP_COLOR_SPACE_BT709, h.color_conv);
    if (rc != 0)
        return rc;
    // Preset 0 master: BT.709 gamma; every other curve the straight line.
    for (size_t p = 0; p < chain_settings::kPresets; ++p) {
        for (size_t k = 0; k < chain_settings::kCurves; ++k) {
            lut_sample_curve* c = &h.curves[p][k];
            // The gamma arguments are the BT.709 constants in thousandths: slope 4.5 below 0.018,
            // then 1.099 times the input to the power 0.45, minus 0.099.
            rc = p == 0 && k == 3 ? lut_init_gamma(c, 18, 4500, 0, 1099, 450, -99) : lut_init_linear(c);
            // Only an error in preset 0 ends the reset; for the other presets the result is passed
            // over.
            if (rc != 0 && p == 0)
                return rc;
        }
    }
    return 0;
}

void reset_lens_settings()
{
    lens_settings& l = g_lens_driver_settings;
    l = lens_settings{};
    frame(l.magic_begin, l.version, l.magic_end);
}

} // namespace

void execute_ae_settings()
{
    system_settings& s = g_system_settings;
    // A value out of range becomes the default, not the nearest limit: 25000 turns into 10000, not
    // 20000. It is written back to the record, so the next save stores the corrected value.
    if (s.ae_max_time < AE_MAX_TIME_MIN || s.ae_max_time > AE_MAX_TIME_MAX)
        s.ae_max_time = AE_MAX_TIME_DEFAULT;
    aexp_ctx& a = g_aexp;
    a.mode = s.ae_enable;
    a.custom_weights = s.ae_custom_weights;
    a.interval = s.ae_interval;
    a.setpoint = s.ae_setpoint;
    for (size_t i = 0; i < system_settings::kZones; ++i)
        a.zone_weight[i] = s.ae_zone_weight[i];
    a.min_exposure = s.min_exposure;
    a.gain_limit = s.ae_gain_limit;
    a.tolerance = s.ae_tolerance;
    a.gain_weight = s.ae_gain_weight;
    a.time_weight = s.ae_time_weight;
    a.iris_weight = s.ae_iris_weight;
    a.max_time = s.ae_max_time;
    a.lowpass_len = s.ae_speed;
}

namespace {

// Rebuilds both parameter sets from scratch, so a running selection of buffer or frame is dropped;
// only the flags come from the settings, and playback begins in live mode.
void execute_recorder_state()
{
    g_system_state.record_params = wire::videobuf_record_params{};
    g_system_state.record_params.flags =
        g_system_settings.rec_mode ? wire::videobuf_record_params::kFlagOnce : 0u;
    g_system_state.record_params.buffer = -1;
    g_system_state.play_params = wire::videobuf_play_params{};
    g_system_state.play_params.flags =
        wire::play_flags::make(wire::play_flags::MODE_LIVE, 0, g_system_settings.play_mode != 0);
    g_system_state.play_params.buffer = -1;
    g_system_state.play_params.frame = -1;
}

void execute_chain_contexts()
{
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        const chain_settings& h = g_chain_settings[n];
        chain_ctx& c = g_chain[n];
        c.awb_enable = h.awb_enable;
        c.awb_gain_red = h.wb_gain_red;
        c.awb_gain_green = h.wb_gain_green;
        c.awb_gain_blue = h.wb_gain_blue;
        // Cleared so that the white balance does not carry on from a run made with the previous
        // gains.
        c.awb_started = 0;
    }
}

// Linux's buffer configuration: the frames of all recording buffers
// together and its buffer count. The critical record's frames per buffer
// divide the total by the camera's own record-buffer count.
void execute_buffer_config()
{
    uint8_t answer[wire::buffer_config::kSize] = {};
    wire::buffer_config b;
    // The answer is decoded only if the request succeeded; an error in either step selects the
    // fallback pair, so the two values always come from the same source.
    if (sys_access_rproc_get_buffer_config(answer) == 0 && b.decode(wire::const_bytes(answer))) {
        g_system_state.record_frames_total = b.record_frames;
        g_system_state.record_buffers = b.record_bufs;
    } else {
        g_system_state.record_frames_total = FALLBACK_RECORD_FRAMES;
        g_system_state.record_buffers = FALLBACK_RECORD_BUFFERS;
    }
}

int execute_lens()
{
    if (sys_access_available(SYS_DEV_B4_LENS)) {
        const int rc = sys_access_lens_driver_init(SYS_DEV_B4_LENS);
        if (rc != 0)
            return rc;
    }
    if (!sys_access_available(SYS_DEV_LENS_DRIVER)) {
        // Without a motor-drive controller there is no stored position to restore and the aperture
        // returns to its default of 1000.
        g_system_settings.aperture = 1000;
        return 0;
    }
    // From here each step runs only if those before it succeeded. Clearing the text is the last
    // step, so after a failure the message is not cleared here.
    int rc = sys_access_rproc_display_text(DISPLAY_LENS, "Initializing Lens\nMotor Drive");
    if (rc == 0)
        rc = sys_access_lens_driver_init(SYS_DEV_LENS_DRIVER);
    // With auto_torque set, the settings are read again after initialisation to bring the local
    // state up to date.
    if (rc == 0 && g_lens_driver_state.auto_torque)
        rc = sys_access_get_lens_driver_settings(&g_lens_driver_state);
    if (rc == 0)
        rc = prepare_fstop_table(&g_aexp);
    if (rc == 0)
        rc = chain_iris_calibration(&g_aexp);
    if (rc == 0)
        rc = sys_access_lens_driver_set_stored_position();
    if (rc == 0)
        rc = sys_access_rproc_display_text(DISPLAY_LENS, "");
    return rc;
}

// The reset path: defaults, applied and saved. Communication values and
// the device name survive.
int reset_and_save()
{
    int rc = reset_settings();
    if (rc == 0)
        rc = save_settings();
    return rc;
}

} // namespace

// Touches neither the baud rates and addresses nor the device name, apart from its last byte. This
// is what lets a settings reset keep the communication link.
void reset_core_settings_fields(core_settings* s)
{
    s->magic_begin = SETTINGS_MAGIC_BEGIN;
    s->flags = 0;
    s->version = SETTINGS_VERSION;
    s->debug_level = 0;
    s->quote_char = '\'';
    s->auto_save = 0;
    s->device_name[core_settings::kNameSize - 1] = '\0';
    s->reserved = 0;
    s->magic_end = SETTINGS_MAGIC_END;
}

// Called by load_settings when the core record has no valid frame, since its communication values
// then can't be relied on.
void reset_persistent_core_settings()
{
    core_settings& c = g_core_settings;
    c.rs232_baud = DEFAULT_BAUD;
    c.rs485_baud = DEFAULT_BAUD;
    c.rs485_address = 1;
    c.rs485_bc_address = 0;
    c.bc_master = 0;
    c.rs485_termination = 1;
    c.calibration_profile = 0;
}

int load_settings()
{
    // Records are cleared first, so fields that a refused decode leaves alone hold defaults and
    // not values of an earlier load.
    g_core_settings = core_settings{};
    g_critical_settings = critical_settings{};
    g_system_settings = system_settings{};
    g_chain_settings[0] = chain_settings{};
    g_chain_settings[1] = chain_settings{};
    g_lens_driver_settings = lens_settings{};

    g_core_settings.decode(read_record(wire::FILE_CORE));
    // A stored name may lack its NUL; every print of it relies on one.
    g_core_settings.device_name[core_settings::kNameSize - 1] = '\0';
    g_critical_settings.decode(read_record(wire::FILE_CRITICAL));
    g_system_settings.decode(read_record(wire::FILE_SYSTEM));
    const wire::const_bytes chain = read_record(wire::FILE_CHAIN);
    // Both halves come out of the same view, so they are decoded before the lens record is read
    // into the buffer.
    g_chain_settings[0].decode(chain);
    g_chain_settings[1].decode(chain.from(chain_settings::kSize));
    g_lens_driver_settings.decode(read_record(wire::FILE_LENS));

    // Runs before validation, because the reset path keeps device_name and so saves the name
    // chosen here.
    read_inventory_name();

    const critical_settings& cr = g_critical_settings;
    const system_settings& sy = g_system_settings;
    const chain_settings& c0 = g_chain_settings[0];
    const chain_settings& c1 = g_chain_settings[1];
    const bool records_valid = framed(cr) && cr.version == SETTINGS_VERSION && framed(sy) &&
                               sy.version == SETTINGS_VERSION && framed(c0) &&
                               c0.version == SETTINGS_VERSION && framed(c1) &&
                               c1.version == SETTINGS_VERSION;
    const bool core_framed = framed(g_core_settings);

    // Without a core frame the baud rates and addresses fall back too. If only the version or
    // another record is wrong, the branch below keeps them.
    if (!core_framed) {
        reset_persistent_core_settings();
        return reset_and_save();
    }
    if (!records_valid || g_core_settings.version != SETTINGS_VERSION)
        return reset_and_save();

    // Has to precede execute_settings, whose lens step uses the driver state and devices set up
    // here.
    int rc = setup_lens_drivers(LENS_EEPROM_LOAD);
    if (rc != 0)
        return rc;
    rc = execute_settings();
    if (rc == 0)
        return 0;
    // Valid records that could not be applied (a clock that did not lock,
    // a busy bus) stay stored for the next start: the camera runs on
    // defaults now, and only a later save replaces the files.
    sys_access_reset_watchdog();
    // Its own result is dropped; the caller gets the error that made the stored settings unusable.
    reset_settings();
    return rc;
}

// Writes the files one after another and stops at the first error, so a failure can leave new
// files beside old ones. The lens EEPROM is saved last, once all files are written.
int save_settings()
{
    int rc = 0;
    g_core_settings.encode(wire::mut_bytes(transfer));
    rc = write_record(wire::FILE_CORE);
    if (rc == 0) {
        g_critical_settings.encode(wire::mut_bytes(transfer));
        rc = write_record(wire::FILE_CRITICAL);
    }
    if (rc == 0) {
        g_system_settings.encode(wire::mut_bytes(transfer));
        rc = write_record(wire::FILE_SYSTEM);
    }
    if (rc == 0) {
        g_chain_settings[0].encode(wire::mut_bytes(transfer));
        g_chain_settings[1].encode(wire::mut_bytes(transfer).from(chain_settings::kSize));
        rc = write_record(wire::FILE_CHAIN);
    }
    if (rc == 0) {
        g_lens_driver_settings.encode(wire::mut_bytes(transfer));
        rc = write_record(wire::FILE_LENS);
    }
    if (rc != 0)
        return rc;
    return sys_access_set_lens_driver_eeprom(LENS_EEPROM_SAVE);
}

// Rewrites only the critical file; changes in the other records stay unsaved.
int save_critical_settings()
{
    g_critical_settings.encode(wire::mut_bytes(transfer));
    return write_record(wire::FILE_CRITICAL);
}

// Puts defaults into the records and applies them without saving; reset_and_save adds that step.
// The communication values survive, and an error returns at once with the records already reset
// left that way.
int reset_settings()
{
    reset_core_settings_fields(&g_core_settings);
    reset_critical_settings();
    int rc = reset_system_settings();
    if (rc != 0)
        return rc;
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        rc = reset_chain_half(n);
        if (rc != 0)
            return rc;
    }
    // The run-time state belongs to the settings just replaced, so it is cleared before the new
    // ones are applied.
    memset(g_chain_state, 0, sizeof g_chain_state);
    reset_lens_settings();
    rc = setup_lens_drivers(LENS_EEPROM_RESET);
    if (rc != 0)
        return rc;
    g_chain_index = 0;
    return execute_settings();
}

// Applies only the serial-port fields. The first error skips the rest, leaving the ports partly
// set.
int execute_core_settings()
{
    const core_settings& c = g_core_settings;
    int rc = console_itf_set_speed(CONSOLE_RS232, c.rs232_baud);
    if (rc == 0)
        rc = console_itf_set_speed(CONSOLE_RS485, c.rs485_baud);
    if (rc == 0)
        rc = console_itf_set_address(CONSOLE_RS485, c.rs485_address);
    if (rc == 0)
        rc = console_itf_set_broadcast_address(CONSOLE_RS485, c.rs485_bc_address);
    if (rc == 0)
        rc = console_itf_set_termination(CONSOLE_RS485, c.rs485_termination);
    return rc;
}

// Programs the whole camera from the records in memory, for loaded settings and defaults alike. It
// returns at the first error and does not undo the steps done before it.
int execute_settings()
{
    // A stored level out of range (an old or foreign record) runs as 0; the
    // byte stays as stored.
    const uint8_t level = g_core_settings.debug_level;
    g_dbg_level = level <= DEBUG_LEVEL_MAX ? level : 0;
    int rc = execute_core_settings();
    if (rc != 0)
        return rc;
    execute_ae_settings();
    execute_recorder_state();
    execute_chain_contexts();
    execute_buffer_config();
    g_system_state.revision_fpga = static_cast<uint32_t>(sysctrl_revision());
    critical_settings& cr = g_critical_settings;
    // Depends on execute_buffer_config having run just above. A total of 30000 frames over 4
    // record buffers gives 7500 per buffer.
    cr.frames_per_buffer = div_or_zero(g_system_state.record_frames_total,
                                       static_cast<uint32_t>(cr.record_buffers));

    rc = chain_set_vmode_fps(cr.video_mode, cr.fps_index, cr.lm_interlaced);
    if (rc != 0)
        return rc;
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        // A table that fails for one chain ends the function, so the lens shading and lens steps
        // below are skipped.
        rc = chain_lut_settings(static_cast<int>(n));
        if (rc != 0)
            return rc;
    }
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        const chain_settings& h = g_chain_settings[n];
        rc = isp_lsc_calculate_lut(g_chain[n].isp, h.lsc_strength, h.lsc_offset, h.lsc_slope);
        if (rc != 0)
            return rc;
    }
    rc = chain_rproc_settings();
    if (rc != 0)
        return rc;
    return execute_lens();
}

// Makes playback look like the live chain by copying half 0 over half 1, then puts white balance
// back to neutral. The records change before the hardware is programmed, so an error later on
// leaves half 1 already overwritten.
int copy_settings()
{
    chain_settings& play = g_chain_settings[1];
    play = g_chain_settings[0];
    play.wb_gain_red = play.wb_gain_green = play.wb_gain_blue = UNITY_GAIN;
    play.awb_enable = 0;
    play.awb_speed = 0;
    chain_ctx& c = g_chain[1];
    c.awb_gain_red = c.awb_gain_green = c.awb_gain_blue = UNITY_GAIN;
    c.awb_started = 0;
    // The half now says white balance is off on playback; the context that
    // the white balance runs by says the same.
    c.awb_enable = 0;

    int rc = chain_lut_settings(1);
    if (rc == 0)
        rc = isp_lsc_calculate_lut(c.isp, play.lsc_strength, play.lsc_offset, play.lsc_slope);
    if (rc == 0)
        rc = chain_apply_isp_settings(1);
    if (rc == 0)
        rc = vout_set_vpid(c.vout, g_critical_settings.video_mode, g_system_settings.color_space,
                           play.lut_mode, play.lut_fixed_mode, play.sdi_range);
    return rc;
}

// Programs a profile into one chain's image processor and records it in the settings half. A
// negative index marks the half as having no profile and leaves gains and matrix alone. With ten
// profiles, index 9 is accepted and 10 is refused.
int apply_color_profile(uint32_t chain, int32_t index)
{
    if (chain >= CHAIN_COUNT)
        return -FW_EINVAL;
    chain_settings& h = g_chain_settings[chain];
    if (index < 0) {
        h.color_profile = -1;
        return 0;
    }
    const int count = isi_access_get_num_profiles(0);
    if (count < 0)
        return count;
    if (index >= count)
        return -FW_EINVAL;
    const color_profile* p = nullptr;
    int rc = isi_access_get_profile(0, index, &p);
    if (rc != 0)
        return rc;
    if (p == nullptr)
        return 0;

    isp_ctx* isp = g_chain[chain].isp;
    // Only chain 0 takes the profile's white-balance gains; any other gets 256, which is a gain of
    // 1.0.
    const uint16_t gains[3] = {chain == 0 ? p->gains[0] : UNITY_GAIN, chain == 0 ? p->gains[1] : UNITY_GAIN,
                               chain == 0 ? p->gains[2] : UNITY_GAIN};
    int32_t matrix[9];
    int32_t inverse[9];
    for (int i = 0; i < 9; ++i)
        matrix[i] = p->matrix[i];
    rc = isp_set_wb_gains(isp, gains[0], gains[1], gains[2]);
    // The local matrix starts as the profile's own and is replaced for BT.2020, so what is
    // programmed, inverted and stored below is the converted one.
    if (rc == 0 && g_system_settings.color_space == ISP_COLOR_SPACE_BT2020)
        rc = isp_convert_color_correction_matrix(p->matrix, matrix, 0);
    if (rc == 0)
        rc = isp_set_color_correction(isp, matrix);
    if (rc == 0)
        rc = isp_invert_color_correction(matrix, inverse);
    if (rc == 0)
        rc = isp_set_color_correction_offset(isp, p->offsets);
    if (rc != 0)
        return rc;

    // Settings are updated only after all hardware steps succeeded, so the half does not name a
    // profile that failed part-way.
    h.color_profile = static_cast<int16_t>(index);
    h.wb_gain_red = gains[0];
    h.wb_gain_green = gains[1];
    h.wb_gain_blue = gains[2];
    for (int i = 0; i < 9; ++i) {
        h.ccm[i] = matrix[i];
        h.ccm_inverse[i] = inverse[i];
    }
    for (int i = 0; i < 3; ++i)
        h.ccm_offset[i] = p->offsets[i];
    return 0;
}

// Must be called before load_settings or reset_settings, since lens setup probes the motor-drive
// controller only for a revision above 1.
void set_revision_hw(uint32_t revision)
{
    g_system_state.revision_hw = revision;
}

uint32_t revision_hw()
{
    return g_system_state.revision_hw;
}

// Holds the revision read by execute_settings; before that has got past the core settings it is
// not yet filled.
uint32_t revision_fpga()
{
    return g_system_state.revision_fpga;
}

uint16_t lens_stored_position(lens_stored_axis axis)
{
    const lens_settings& l = g_lens_driver_settings;
    switch (axis) {
    case LENS_STORED_IRIS: return l.iris;
    case LENS_STORED_ZOOM: return l.zoom;
    case LENS_STORED_FOCUS: return l.focus;
    case LENS_STORED_FILTER: return l.filter;
    }
    // Reached for an axis value outside the enumeration, which reads as position 0; the setter
    // below ignores such a value.
    return 0;
}

// Changes the record in memory; the position reaches the lens file with the next save_settings.
void lens_set_stored_position(lens_stored_axis axis, uint16_t position)
{
    lens_settings& l = g_lens_driver_settings;
    switch (axis) {
    case LENS_STORED_IRIS: l.iris = position; break;
    case LENS_STORED_ZOOM: l.zoom = position; break;
    case LENS_STORED_FOCUS: l.focus = position; break;
    case LENS_STORED_FILTER: l.filter = position; break;
    }
}

// Stores the value without a range check and without moving the iris.
void system_set_aperture(uint32_t aperture)
{
    g_system_settings.aperture = aperture;
}

uint32_t system_aperture()
{
    return g_system_settings.aperture;
}
