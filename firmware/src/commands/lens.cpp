// Lens console commands: the same nineteen rows drive the B4 lens and the
// motor-drive controller; the lens facade picks the active one.
#include <cstring>

#include "ae/ae.h"
#include "base/errors.h"
#include "board/board_records.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "lens/iris_table.h"
#include "lens/lens_setup.h"
#include "settings/settings.h"

namespace {

// Parses console words into one shared lens driver record or a single motor position, hands them
// to the sys_access layer and prints the replies to queries. Setters check their arguments first,
// then change the record and send it whole, so a change to one axis also carries the current state
// of the others. Positions travel apart from the record and are remembered per axis once a move or
// a read has succeeded. Several queries read the driver's settings back over the same record
// before printing, so a query can change what the next setter sends. Manual iris moves also depend
// on auto exposure, which must not be controlling the iris at that moment. The rows at the end
// bind each console word to its setter and query.
constexpr int LOG_PRIORITY_INFO = 6;
// Upper end of the whole-position scale, the same 0 to 100 that iris_pos accepts; iris_table
// refuses a pair beyond it.
constexpr uint32_t IRIS_TABLE_POSITION_MAX = 100;

// An alias, not a copy: writes through rec change the global record at once, before any driver
// call has accepted them.
lens_driver_state& rec = g_lens_driver_state;

// Unsigned decimal that fits max; no sign, no other text.
bool parse_u(const char* text, uint32_t max, uint32_t* out)
{
    uint32_t v = 0;
    // The number lands in a local first, so the caller's variable keeps its old value when the
    // text is refused.
    if (!cons_parse_u32(text, 10, &v) || v > max)
        return false;
    *out = v;
    return true;
}

// Strips one leading minus and parses the rest as unsigned, with a limit that depends on the sign.
// "-32768" passes because 32768 is allowed after a minus, while "32768" is refused. The text must
// not be null, since its first character is read straight away.
bool parse_s16(const char* text, int16_t* out)
{
    bool neg = *text == '-';
    uint32_t v = 0;
    // The negative limit is one larger, matching the range of int16_t; the negation below is done
    // in 32 bits, where 32768 still fits.
    if (!cons_parse_u32(neg ? text + 1 : text, 10, &v) || v > (neg ? 32768u : 32767u))
        return false;
    *out = static_cast<int16_t>(neg ? -static_cast<int32_t>(v) : static_cast<int32_t>(v));
    return true;
}

// Both parts are needed: auto exposure may be enabled without controlling the iris, and then
// manual iris commands stay allowed.
bool ae_drives_iris()
{
    return g_system_settings.ae_enable != 0 && aexp_iris_controlled(&g_aexp);
}

// ---- axis positions ----

struct axis_ref {
    // Points into the shared record, so the motor number is looked up at the time of use and
    // follows a change made by lens_setup. Zero means the axis has no motor.
    uint8_t* motor;
    // Selects the remembered position that belongs to this axis.
    lens_stored_axis stored;
    uint8_t* fine;   // the axis's fine-mode flag, or null
};

// Focus and iris have a fine-mode flag in the record; zoom and filter pass null and so stay on the
// 0 to 100 scale.
axis_ref focus_axis() { return {&rec.focus_motor, LENS_STORED_FOCUS, &rec.fine_focus}; }
axis_ref zoom_axis() { return {&rec.zoom_motor, LENS_STORED_ZOOM, nullptr}; }
axis_ref filter_axis() { return {&rec.filter_motor, LENS_STORED_FILTER, nullptr}; }
axis_ref iris_axis() { return {&rec.iris_motor, LENS_STORED_IRIS, &rec.fine_iris}; }

// Largest position the axis accepts now. With fine focus on, focus_pos takes 750; with it off, the
// same value is refused. The flag is read on each call, so switching the mode takes effect for the
// next command.
uint32_t axis_range(const axis_ref& a)
{
    return (a.fine != nullptr && *a.fine) ? 1000 : 100;
}

// Checks the range before anything moves, and remembers the position only after the driver has
// accepted it, so a refused move leaves the old one in place.
int set_position(const axis_ref& a, const char* arg)
{
    uint32_t v = 0;
    if (!parse_u(arg, axis_range(a), &v))
        return -FW_EINVAL;
    int rc = sys_access_set_lens_driver_position(static_cast<uint16_t>(v), *a.motor);
    if (rc == 0)
        lens_set_stored_position(a.stored, static_cast<uint16_t>(v));
    return rc;
}

// A failed read leaves the stored position alone: this query is part of the
// settings dump, and a dump without a lens must not zero the positions.
int dump_position(console_file* out, const axis_ref& a, bool iris)
{
    uint16_t v = 0;
    int rc = sys_access_get_lens_driver_position(&v, *a.motor);
    if (rc != 0) {
        // In print mode the remembered position stands in for the reading and the result is
        // success; otherwise the read error goes to the console.
        if (g_print_mode) {
            fprintf(out, "%d\n", lens_stored_position(a.stored));
            return 0;
        }
        return query_failed(out, rc);
    }
    // Fine iris readings are ten times finer than the remembered 0 to 100 scale: 457 becomes 45,
    // the fraction being dropped. Focus is not scaled, so a fine focus reading is stored and
    // printed as it comes.
    if (iris && rec.fine_iris)
        v = static_cast<uint16_t>(v / 10);
    // A successful query also updates the remembered position, so it follows a lens that was moved
    // by other means.
    lens_set_stored_position(a.stored, v);
    return print_int_query(out, v);
}

int do_lens_driver_focus_position(console_file*, const cmd_entry*, int, char** argv)
{
    return set_position(focus_axis(), argv[1]);
}

int do_lens_driver_focus_position_dump(console_file* out, const cmd_entry*)
{
    return dump_position(out, focus_axis(), false);
}

int do_lens_driver_zoom_position(console_file*, const cmd_entry*, int, char** argv)
{
    return set_position(zoom_axis(), argv[1]);
}

int do_lens_driver_zoom_position_dump(console_file* out, const cmd_entry*)
{
    return dump_position(out, zoom_axis(), false);
}

int do_lens_driver_filter_position(console_file*, const cmd_entry*, int, char** argv)
{
    return set_position(filter_axis(), argv[1]);
}

int do_lens_driver_filter_position_dump(console_file* out, const cmd_entry*)
{
    return dump_position(out, filter_axis(), false);
}

// Iris moves take whole positions: a fine-iris record is sent back first.
int leave_fine_iris()
{
    if (!rec.fine_iris)
        return 0;
    // The flag is cleared before the send because the driver receives the whole record. The move
    // that follows is on the 0 to 100 scale, so the driver has to leave fine mode first.
    rec.fine_iris = 0;
    return sys_access_set_lens_driver_settings(&rec);
}

// Does not use set_position, because an iris move has extra duties: it yields to auto exposure,
// leaves fine mode and updates the system aperture.
int do_lens_driver_iris_position(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t v = 0;
    if (!parse_u(argv[1], 100, &v))
        return -FW_EINVAL;
    // Tested before leave_fine_iris, so a command refused as busy has changed neither the record
    // nor the driver.
    if (ae_drives_iris())
        return -FW_EBUSY;
    int rc = leave_fine_iris();
    if (rc != 0)
        return rc;
    rc = sys_access_set_lens_driver_position(static_cast<uint16_t>(v), rec.iris_motor);
    if (rc == 0) {
        lens_set_stored_position(LENS_STORED_IRIS, static_cast<uint16_t>(v));
        // Keeps the aperture setting in step with the new position; it is converted from the
        // position that was accepted.
        system_set_aperture(lens_iris_position_to_aperture(static_cast<uint16_t>(v)));
    }
    return rc;
}

int do_lens_driver_iris_position_dump(console_file* out, const cmd_entry*)
{
    return dump_position(out, iris_axis(), true);
}

// Takes an aperture value instead of a position and converts it through the f-stop table, then
// moves the iris as iris_pos does.
int do_lens_driver_iris_apt(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t a = 0;
    if (!parse_u(argv[1], 0xFFFF, &a))
        return -FW_EINVAL;
    if (ae_drives_iris())
        return -FW_EBUSY;
    int rc = leave_fine_iris();
    if (rc != 0)
        return rc;
    uint16_t p = static_cast<uint16_t>(fstop_to_position(a));
    lens_set_stored_position(LENS_STORED_IRIS, p);
    rc = sys_access_set_lens_driver_position(p, rec.iris_motor);
    // The aperture is converted back from the position rather than copied from the argument, so
    // the setting describes where the iris was sent, which can differ from the value typed.
    if (rc == 0)
        system_set_aperture(lens_iris_position_to_aperture(p));
    return rc;
}

int do_lens_driver_iris_apt_dump(console_file* out, const cmd_entry* cmd)
{
    uint16_t v = 0;
    int rc = sys_access_get_lens_driver_position(&v, rec.iris_motor);
    if (rc != 0)
        return query_failed(out, rc);
    // The aperture lookup works on whole positions, so a fine reading of 500 is looked up as 50.
    if (rec.fine_iris)
        v = static_cast<uint16_t>(v / 10);
    fprintf(out, "%s %d\n", cmd->name, static_cast<int>(position_to_fstop(v)));
    end_query(out);
    return 0;
}

// ---- motor settings ----

int set_motor(lens_axis& axis, int argc, char** argv)
{
    // Starts from the axis's current values, so arguments left out keep their setting:
    // "focus_setup 40" changes the speed and leaves step mode and torque. The axis passed in must
    // be a member of the shared record, because that record is what gets sent.
    uint32_t v[3] = {axis.speed, axis.step_mode, axis.torque};
    // The limit of 3 keeps the index inside v. The axis is written only after this loop, so one
    // bad number leaves all three values unchanged.
    for (int i = 1; i < argc && i <= 3; ++i)
        if (!parse_u(argv[i], 0xFFFF, &v[i - 1]))
            return -FW_EINVAL;
    axis.speed = static_cast<uint16_t>(v[0]);
    axis.step_mode = static_cast<uint16_t>(v[1]);
    axis.torque = static_cast<uint16_t>(v[2]);
    return sys_access_set_lens_driver_settings(&rec);
}

// The axis refers into the record that the read refreshes, so the values printed are those just
// read. If the read fails, zeros are printed and the query still ends normally, which keeps the
// reply's shape.
int dump_motor(console_file* out, const lens_axis& axis)
{
    if (sys_access_get_lens_driver_settings(&rec) != 0)
        fputs("0 0 0\n", out);
    else
        fprintf(out, "%d %d %d\n", axis.speed, axis.step_mode, axis.torque);
    end_query(out);
    return 0;
}

int do_lens_driver_focus_motor_settings(console_file*, const cmd_entry*, int argc, char** argv)
{
    return set_motor(rec.focus, argc, argv);
}

int do_lens_driver_focus_motor_settings_dump(console_file* out, const cmd_entry*)
{
    return dump_motor(out, rec.focus);
}

int do_lens_driver_zoom_motor_settings(console_file*, const cmd_entry*, int argc, char** argv)
{
    return set_motor(rec.zoom, argc, argv);
}

int do_lens_driver_zoom_motor_settings_dump(console_file* out, const cmd_entry*)
{
    return dump_motor(out, rec.zoom);
}

int do_lens_driver_iris_motor_settings(console_file*, const cmd_entry*, int argc, char** argv)
{
    return set_motor(rec.iris, argc, argv);
}

int do_lens_driver_iris_motor_settings_dump(console_file* out, const cmd_entry*)
{
    return dump_motor(out, rec.iris);
}

int do_lens_driver_filter_motor_settings(console_file*, const cmd_entry*, int argc, char** argv)
{
    return set_motor(rec.filter, argc, argv);
}

int do_lens_driver_filter_motor_settings_dump(console_file* out, const cmd_entry*)
{
    return dump_motor(out, rec.filter);
}

// ---- flags ----

int do_lens_driver_fine_focus(console_file* out, const cmd_entry*, int, char** argv)
{
    uint32_t v = 0;
    if (!parse_u(argv[1], 1, &v))
        return -FW_EINVAL;
    // From here on axis_range lets focus_pos accept 0 to 1000 when the flag is set, and 0 to 100
    // when it is clear.
    rec.fine_focus = static_cast<uint8_t>(v);
    int rc = sys_access_set_lens_driver_settings(&rec);
    if (rc != 0)
        print_msg(out, MSG_NO_DEVICE);
    return rc;
}

int do_lens_driver_fine_focus_dump(console_file* out, const cmd_entry*)
{
    // Answers from the record without asking the driver, unlike the auto torque query.
    return print_int_query(out, rec.fine_focus);
}

int do_lens_driver_auto_torque(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t v = 0;
    if (!parse_u(argv[1], 0xFF, &v))
        return -FW_EINVAL;
    // Values up to 255 are kept as given; do_lens_driver_active treats any non-zero one as on.
    rec.auto_torque = static_cast<uint8_t>(v);
    return sys_access_set_lens_driver_settings(&rec);
}

int do_lens_driver_auto_torque_dump(console_file* out, const cmd_entry*)
{
    if (sys_access_get_lens_driver_settings(&rec) != 0)
        fputs("0\n", out);
    else
        fprintf(out, "%d\n", rec.auto_torque);
    end_query(out);
    return 0;
}

int do_lens_driver_invert(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t v[4];
    // All four numbers are read before a flag changes. Any non-zero value counts as inverted and
    // is stored as 1, so 7 has the same effect as 1.
    for (int i = 0; i < 4; ++i)
        if (!parse_u(argv[i + 1], 0xFFFFFFFFu, &v[i]))
            return -FW_EINVAL;
    rec.focus.invert = v[0] != 0;
    rec.zoom.invert = v[1] != 0;
    rec.iris.invert = v[2] != 0;
    rec.filter.invert = v[3] != 0;
    return sys_access_set_lens_driver_settings(&rec);
}

int do_lens_driver_invert_dump(console_file* out, const cmd_entry*)
{
    if (sys_access_get_lens_driver_settings(&rec) != 0)
        fputs("0 0 0 0\n", out);
    else
        fprintf(out, "%d %d %d %d\n", rec.focus.invert, rec.zoom.invert, rec.iris.invert, rec.filter.invert);
    end_query(out);
    return 0;
}

// ---- lens set-up ----

int do_lens_driver_settings(console_file*, const cmd_entry*, int argc, char** argv)
{
    // These three values are only checked for the 16-bit range; the record keeps its own version,
    // chip and feature fields.
    uint32_t head[3];
    for (int i = 0; i < 3; ++i)
        if (!parse_u(argv[i + 1], 0xFFFF, &head[i]))
            return -FW_EINVAL;
    // Motor numbers run from 1 to 4, and 0 leaves the axis without a motor.
    uint32_t n[4];
    for (int i = 0; i < 4; ++i)
        if (!parse_u(argv[i + 4], 4, &n[i]))
            return -FW_EINVAL;
    // Two axes must not share a motor, but several may have none: 1 2 0 0 passes, while 1 2 2 0
    // fails when the third number is compared with the second.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < i; ++j)
            if (n[i] != 0 && n[i] == n[j])
                return -FW_EINVAL;
    // These four arrays must keep the same order, focus, zoom, iris, filter, which is also the
    // order of the arguments; the index tests for 0 and 2 below rely on it.
    uint8_t* motors[4] = {&rec.focus_motor, &rec.zoom_motor, &rec.iris_motor, &rec.filter_motor};
    const uint16_t* features[4] = {&rec.focus_features, &rec.zoom_features, &rec.iris_features,
                                   &rec.filter_features};
    lens_axis* axes[4] = {&rec.focus, &rec.zoom, &rec.iris, &rec.filter};
    const lens_stored_axis stored[4] = {LENS_STORED_FOCUS, LENS_STORED_ZOOM, LENS_STORED_IRIS,
                                        LENS_STORED_FILTER};
    uint32_t fw[4];
    for (int i = 0; i < 4; ++i) {
        // Feature words are optional and default to the record's. A given word only steers the
        // defaults chosen below and is not written to the record.
        fw[i] = *features[i];
        if (argc > 8 + i && !parse_u(argv[8 + i], 0xFFFF, &fw[i]))
            return -FW_EINVAL;
    }
    bool iris_removed = false;
    for (int i = 0; i < 4; ++i) {
        uint8_t o = *motors[i];
        lens_axis& a = *axes[i];
        // An axis that had a motor and still has one keeps its speed, torque and inversion, even
        // if the motor number changes.
        if (n[i] != 0 && o != 0)
            continue;
        // Reached by an axis that gains a motor, and by one that had none and gets none. Its
        // feature word picks the defaults: 0x0A gives speed 50 and torque 30, 0x02 gives speed 50
        // and torque 0.
        if (n[i] != 0 || o == 0) {
            a.speed = (fw[i] & 0x2) ? 50 : 0;
            a.torque = (fw[i] & 0x8) ? 30 : 0;
            continue;
        }
        // Only an axis losing its motor gets here. Its settings and remembered position are
        // cleared so that they do not carry over to a motor attached later.
        a.speed = 0;
        a.torque = 0;
        a.invert = 0;
        lens_set_stored_position(stored[i], 0);
        if (i == 0)
            rec.fine_focus = 0;
        // The aperture table describes the iris being removed, so it goes too; the table derived
        // from it is rebuilt further down, once the driver has agreed.
        if (i == 2) {
            rec.iris_table_first = 0;
            rec.iris_table_last = 0;
            memset(rec.iris_fnumbers, 0, sizeof rec.iris_fnumbers);
            memset(rec.iris_positions, 0, sizeof rec.iris_positions);
            iris_removed = true;
        }
    }
    // Written last, because the loop above compares the new numbers with the old ones still in the
    // record.
    for (int i = 0; i < 4; ++i)
        *motors[i] = static_cast<uint8_t>(n[i]);
    int rc = sys_access_set_lens_driver_settings(&rec);
    if (rc != 0) {
        // The record already holds the refused set-up, so the driver's own settings are read back
        // over it. The caller gets the read error if that fails as well, otherwise an
        // invalid-argument error.
        int back = sys_access_get_lens_driver_settings(&rec);
        return back != 0 ? back : -FW_EINVAL;
    }
    if (iris_removed)
        prepare_fstop_table(&g_aexp);
    return 0;
}

int do_lens_driver_settings_dump(console_file* out, const cmd_entry*)
{
    sys_access_get_lens_driver_settings(&rec);
    // Prints the eleven fields in the order the setter takes them, so the line can be given back
    // as its arguments.
    fprintf(out, "%d %d %d %d %d %d %d %d %d %d %d\n", rec.version, rec.chip_id, rec.lens_features, rec.focus_motor,
            rec.zoom_motor, rec.iris_motor, rec.filter_motor, rec.focus_features, rec.zoom_features,
            rec.iris_features, rec.filter_features);
    end_query(out);
    return 0;
}

int do_lens_driver_iris_table(console_file*, const cmd_entry*, int argc, char** argv)
{
    // The command word plus whole pairs makes an odd count: argc 7 is three pairs, while argc 6
    // leaves an aperture without its position.
    if (argc % 2 == 0)
        return -FW_EINVAL;
    uint32_t pairs = static_cast<uint32_t>(argc - 1) / 2;
    // Must come before the parsing loop, because the local and record arrays hold nine entries.
    if (pairs > 9)
        return -FW_EINVAL;
    uint32_t f[9] = {}, p[9] = {};
    for (uint32_t i = 0; i < pairs; ++i)
        if (!parse_u(argv[1 + 2 * i], 0xFFFF, &f[i]) || !parse_u(argv[2 + 2 * i], 0xFFFF, &p[i]))
            return -FW_EINVAL;
    // Auto exposure maps apertures onto these positions in every frame.
    for (uint32_t i = 0; i < pairs; ++i)
        if (p[i] > IRIS_TABLE_POSITION_MAX)
            return -FW_EINVAL;
    // Clearing the whole table first means a shorter new one leaves no old pairs behind it.
    memset(rec.iris_fnumbers, 0, sizeof rec.iris_fnumbers);
    memset(rec.iris_positions, 0, sizeof rec.iris_positions);
    rec.iris_table_first = 0;
    rec.iris_table_last = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        rec.iris_fnumbers[i] = static_cast<uint16_t>(f[i]);
        rec.iris_positions[i] = static_cast<uint16_t>(p[i]);
        // Ends up as the index of the last pair with a non-zero aperture: apertures 280, 400, 0
        // give 1. If all are zero it stays 0.
        if (f[i] != 0)
            rec.iris_table_last = static_cast<uint16_t>(i);
    }
    int rc = sys_access_set_lens_driver_settings(&rec);
    // The derived f-stop table is rebuilt only when the driver took the new pairs.
    if (rc == 0)
        prepare_fstop_table(&g_aexp);
    return rc;
}

int do_lens_driver_iris_table_dump(console_file* out, const cmd_entry*)
{
    // Pair by pair: one print of the whole line would not fit the print buffer.
    for (uint32_t i = 0; i < 9; ++i)
        fprintf(out, "%d %d ", rec.iris_fnumbers[i], rec.iris_positions[i]);
    fputs("\n", out);
    end_query(out);
    return 0;
}

// ---- activation and information ----

int do_lens_driver_active(console_file* out, const cmd_entry*, int, char** argv)
{
    uint32_t v = 0;
    // Only 1 is accepted; this command cannot switch the driver off.
    if (!parse_u(argv[1], 1, &v) || v != 1)
        return -FW_EINVAL;
    // A B4 lens that is already running needs no motor start-up, so the command succeeds here and
    // the sequence below is skipped.
    if (sys_access_get_lens_driver_initialized(SYS_DEV_B4_LENS) != 0) {
        syslog(LOG_PRIORITY_INFO, "B4 lens do_lens_driver_active");
        return 0;
    }
    // Start of a fixed sequence: set up the device, send the settings, initialise the motors,
    // calibrate the iris, then deal with the stored positions. Each step relies on the ones before
    // it, and the first failure ends the command with that step's error.
    int rc = lens_driver_setup_device(&rec);
    if (rc != 0) {
        print_msg(out, MSG_NO_DEVICE);
        return rc;
    }
    syslog(LOG_PRIORITY_INFO, "motor drive do_lens_driver_active");
    syslog(LOG_PRIORITY_INFO, "motor drive sys_access_set_lens_driver_settings");
    if ((rc = sys_access_set_lens_driver_settings(&rec)) != 0)
        return rc;
    syslog(LOG_PRIORITY_INFO, "motor drive sys_access_lens_driver_init");
    if ((rc = sys_access_lens_driver_init(SYS_DEV_LENS_DRIVER)) != 0)
        return rc;
    // With auto torque on, initialisation can change the torque values, so they are read back;
    // otherwise the next setter would send the old ones.
    if (rec.auto_torque) {
        syslog(LOG_PRIORITY_INFO, "motor drive sys_access_get_lens_driver_settings");
        if ((rc = sys_access_get_lens_driver_settings(&rec)) != 0)
            return rc;
    }
    syslog(LOG_PRIORITY_INFO, "motor drive chain_iris_calibration");
    if ((rc = chain_iris_calibration(&g_aexp)) != 0)
        return rc;
    syslog(LOG_PRIORITY_INFO, "motor drive sys_access_lens_driver_set_stored_position");
    return sys_access_lens_driver_set_stored_position();
}

int do_lens_driver_active_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, sys_access_get_any_lens_driver_initialized());
}

int do_lens_driver_info(console_file* out, const cmd_entry* cmd, int, char**)
{
    int rc = sys_access_get_lens_driver_settings(&rec);
    if (rc != 0)
        return rc;
    int m = sys_access_get_any_lens_driver_initialized();
    // Motor numbers start at 1 and the mask's bits at 0. With a mask of 5, motors 1 and 3 show 1
    // and motor 2 shows 0; motor 0, an axis without a motor, shows 0 and avoids a negative shift.
    auto shown = [m](uint8_t motor) { return motor == 0 ? 0 : ((m >> (motor - 1)) & 1); };
    // Both indexes were just read from the driver, so they are limited to 8, the last of the nine
    // table entries, before use.
    uint32_t last = rec.iris_table_last < 9 ? rec.iris_table_last : 8;
    uint32_t first = rec.iris_table_first < 9 ? rec.iris_table_first : 8;
    fprintf(out, "%s %d %d %d %d %d %d\n", cmd->name, shown(rec.focus_motor), shown(rec.zoom_motor),
            shown(rec.iris_motor), shown(rec.filter_motor), rec.iris_fnumbers[last], rec.iris_fnumbers[first]);
    return 0;
}

// Lens texts are outside input: at most their field, stopping at the first
// NUL, and bytes outside printable ASCII shown as '?', so a lens cannot
// forge console replies.
void put_lens_text(console_file* out, const char* field, uint32_t size)
{
    // Room for the longest field, 32 characters, and the terminating NUL.
    char text[33];
    uint32_t n = 0;
    // The size is tested before the byte is read, so a field that fills its whole width without a
    // NUL is not overrun.
    for (; n < size && n < sizeof text - 1 && field[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(field[n]);
        text[n] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    text[n] = '\0';
    fputs(text, out);
}

int do_lens_driver_b4_info(console_file* out, const cmd_entry* cmd, int argc, char** argv)
{
    uint32_t v = 0;
    if (argc != 2 || !parse_u(argv[1], 0xFFFFFFFFu, &v))
        return -FW_EINVAL;
    b4_info info;
    int rc = sys_access_get_lens_driver_b4_info(&info);
    if (rc != 0)
        return rc;
    const char* maker = info.maker;
    const char* lens = info.lens;
    const char* serial = info.serial;
    const uint8_t* sw = info.sw;
    // The argument selects the reply: non-zero prints maker, lens and serial texts, zero prints
    // five bytes in hexadecimal.
    if (v != 0) {
        fputs(cmd->name, out);
        fputs(" ", out);
        // The sizes given here must match the widths of the fields in b4_info, since they are what
        // bounds the copy.
        put_lens_text(out, maker, 16);
        fputs(" ", out);
        put_lens_text(out, lens, 32);
        fputs(" ", out);
        put_lens_text(out, serial, 16);
        fputs("\n", out);
    } else {
        fprintf(out, "%s %02x %02x %02x %02x %02x\n", cmd->name, sw[0], sw[1], sw[2], sw[3], sw[4]);
    }
    return 0;
}

int do_lens_driver_stop(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t v = 0;
    if (!parse_u(argv[1], 1, &v))
        return -FW_EINVAL;
    // A zero is valid and does nothing.
    if (v == 0)
        return 0;
    const uint8_t motors[4] = {rec.focus_motor, rec.zoom_motor, rec.iris_motor, rec.filter_motor};
    int first = 0;
    for (uint8_t m : motors) {
        // Every axis is told to stop even after one fails, so a single faulty motor does not leave
        // the others running. The first error is reported: results 0, -5, 0, -22 return -5.
        int rc = sys_access_lens_driver_stop_motor(m);
        if (first == 0)
            first = rc;
    }
    return first;
}

// One signed number carries both speed and direction, hence parse_s16 instead of the unsigned
// parser.
int do_lens_driver_zoom_direction(console_file*, const cmd_entry*, int, char** argv)
{
    int16_t s = 0;
    if (!parse_s16(argv[1], &s))
        return -FW_EINVAL;
    return sys_access_set_lens_driver_direction(s, rec.zoom_motor);
}

int do_lens_driver_zoom_direction_dump(console_file* out, const cmd_entry*)
{
    int16_t v = 0;
    int rc = sys_access_get_lens_driver_direction(&v, rec.zoom_motor);
    // A value line is printed even when the read fails, with 0 in place of the speed. Print mode
    // stops there with success; an interactive query goes on to report the error or the OK.
    fprintf(out, "%d\n", rc == 0 ? v : 0);
    if (g_print_mode)
        return 0;
    if (rc != 0)
        return query_failed(out, rc);
    print_command_ok(out);
    return 0;
}

} // namespace

LUMIVANT_CMD(filter_setup, 4, 2, 0x1c, 0, do_lens_driver_filter_motor_settings,
             do_lens_driver_filter_motor_settings_dump,
             "<speed> <stepMode> <torque> - set motor settings for filter\n");
LUMIVANT_CMD(filter_pos, 2, 2, 0x1c, 0, do_lens_driver_filter_position, do_lens_driver_filter_position_dump,
             "<position> - set position for filter\n");
LUMIVANT_CMD(iris_table, 20, 3, 0x0c, 0, do_lens_driver_iris_table, do_lens_driver_iris_table_dump,
             "<apt0> <pos0> ... <apt8> <pos8> - configure aperture -> position mapping from max to min, up to 9 "
             "pairs of values\n");
LUMIVANT_CMD(iris_apt, 2, 2, 0x14, 0, do_lens_driver_iris_apt, do_lens_driver_iris_apt_dump,
             "<aperture> - set iris to aperture value\n");
LUMIVANT_CMD(iris_setup, 4, 2, 0x1c, 0, do_lens_driver_iris_motor_settings, do_lens_driver_iris_motor_settings_dump,
             "<speed> <stepMode> <torque> - set motor settings for iris\n");
LUMIVANT_CMD(iris_pos, 2, 2, 0x1c, 0, do_lens_driver_iris_position, do_lens_driver_iris_position_dump,
             "<position> - set position for iris\n");
LUMIVANT_CMD(zoom_setup, 4, 2, 0x1c, 0, do_lens_driver_zoom_motor_settings, do_lens_driver_zoom_motor_settings_dump,
             "<speed> <stepMode> <torque> - set motor settings for zoom\n");
LUMIVANT_CMD(zoom_pos, 2, 2, 0x1c, 0, do_lens_driver_zoom_position, do_lens_driver_zoom_position_dump,
             "<position> - set position for zoom\n");
LUMIVANT_CMD(focus_setup, 4, 2, 0x1c, 0, do_lens_driver_focus_motor_settings,
             do_lens_driver_focus_motor_settings_dump,
             "<speed> <stepMode> <torque> - set motor settings for focus\n");
LUMIVANT_CMD(fine_focus, 2, 2, 0x1c, 0, do_lens_driver_fine_focus, do_lens_driver_fine_focus_dump,
             "<enable> - enable fine focus\n");
LUMIVANT_CMD(focus_pos, 2, 2, 0x1c, 0, do_lens_driver_focus_position, do_lens_driver_focus_position_dump,
             "<position> - set position for focus\n");
LUMIVANT_CMD(lens_b4_info, 2, 2, 0x00, 0, do_lens_driver_b4_info, nullptr,
             "Dumps Information about the connected lens driver\n");
LUMIVANT_CMD(lens_info, 1, 1, 0x00, 0, do_lens_driver_info, nullptr,
             "Dumps Information about the connected lens driver\n");
LUMIVANT_CMD(lens_stop, 2, 2, 0x00, 0, do_lens_driver_stop, nullptr, "<stop> - stops current lens movement\n");
LUMIVANT_CMD(lens_auto_torque, 2, 2, 0x1c, 0, do_lens_driver_auto_torque, do_lens_driver_auto_torque_dump,
             "<enable> - enable automatic torque calibration during motor init\n");
LUMIVANT_CMD(lens_invert, 5, 5, 0x1c, 0, do_lens_driver_invert, do_lens_driver_invert_dump,
             "<invFilter> <invIris> <invZoom> <invFocus> - inverts the motor movement\n");
LUMIVANT_CMD(lens_active, 2, 2, 0x1c, 0, do_lens_driver_active, do_lens_driver_active_dump,
             "<activate> - activate lens driver\n");
// The handler reads argv[1] to argv[7] without looking at argc and tests it only for the four
// feature words, so the smaller count must stay at 8 or more.
LUMIVANT_CMD(lens_setup, 12, 8, 0x1c, 0, do_lens_driver_settings, do_lens_driver_settings_dump,
             "<version> <chipID> <lensFeatures> <focusNr> <zoomNr> <irisNr> <filterNr> <focusFeatures> "
             "<zoomFeatures> <irisFeatures> <filterFeatures> - set settings for the lens driver kit\n");
LUMIVANT_CMD(zoom_dir, 2, 2, 0x1c, 0, do_lens_driver_zoom_direction, do_lens_driver_zoom_direction_dump,
             "<speed_and_dir> - zoom at a certain speed in a given direction\n");
