/*
 * Records calls to the settings' collaborators and can replace their results. The linker sends a
 * wrapped call to its __wrap_ function, which formats the arguments and passes them to enter. If a
 * scripted result exists, the wrapper returns it; otherwise it calls the real function through
 * __real_. The wrappers and the functions that tests use to script and read the log share one
 * CallLog, so a test has to reset it to be free of earlier calls and scripts.
 */
#include "spy.h"

#include "call_log.h"

#include <cstdarg>

#include "board/board_records.h"
#include "board/sys_access.h"
#include "console/console_itf.h"
#include "lut/lut_curves.h"
#include "sensor/imx_profiles.h"

namespace spy {
namespace {
// The log is built on first use, so a wrapped call made while other globals are still being
// constructed finds it ready. Later calls get the same object, which lives until the program ends.
spy_core::CallLog& call_log()
{
    static spy_core::CallLog calls;
    return calls;
}
} // namespace

// Clears scripts as well as calls. Use clear_log instead when scripted answers must stay in force
// for the next step.
void reset()
{
    call_log().reset();
}

// fn runs inside the wrapped call, before its result is decided, so a test can change state at
// exactly that point of a sequence.
void on_enter(const std::string& name, std::function<void()> fn)
{
    call_log().on_enter(name, std::move(fn));
}

void clear_log()
{
    call_log().clear_log();
}

// The result is a long for every wrapper and is cast to the wrapper's own return type. For
// sys_access_available, which returns bool, any value other than 0 therefore means true.
void answer(const std::string& name, long result)
{
    call_log().answer(name, result);
}

void answer_once(const std::string& name, long result)
{
    // The third argument limits the script to one call. A test can thus fail a first attempt and
    // let the retry run the real function.
    call_log().answer(name, result, true);
}

// Ends a script set by answer without losing the calls logged so far.
void pass(const std::string& name)
{
    call_log().pass(name);
}

std::vector<std::string> calls()
{
    return call_log().calls();
}

// Names are compared by their beginning, so "chain_set_vmode_fps" would also select a longer name
// that starts with it. The calls come back in the order they were made, not in the order of the
// prefixes.
std::vector<std::string> calls(std::initializer_list<const char*> prefixes)
{
    return call_log().calls(prefixes);
}

size_t count(const std::string& name)
{
    return call_log().count(name);
}

// The wrappers pass the address of a local that starts at 0 and read it only when this returns
// true. On false they run the real function and return its result.
bool enter(const char* name, const std::string& args, long* result)
{
    return call_log().enter(name, args, result);
}

// Builds the argument text of a log entry. The format attribute on its declaration lets the
// compiler check the arguments against the format, and va_end must follow before the function
// returns.
std::string fmt(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = spy_core::vformat(format, ap);
    va_end(ap);
    return text;
}

} // namespace spy

// One wrapper per collaborator. SPY(mangled name, return type, readable
// name, parameters, argument names, argument text).
#define SPY(MANGLED, RET, NAME, PARAMS, ARGS, TEXT)                    \
    extern "C" RET __real_##MANGLED PARAMS;                             \
    extern "C" RET __wrap_##MANGLED PARAMS                              \
    {                                                                   \
        long spy_result = 0;                                            \
        if (spy::enter(NAME, TEXT, &spy_result))                        \
            return static_cast<RET>(spy_result);                        \
        return __real_##MANGLED ARGS;                                   \
    }

// The wrappers only pass these structs on by pointer, so declarations are enough. They must stay
// outside any namespace, because the mangled names below contain the plain struct names. The
// compiler does not check a mangled name against the parameter list beside it: in
// _Z19chain_set_vmode_fpshhh, 19 is the length of the name and hhh stands for three unsigned char
// parameters, and a changed signature needs both adapted.
struct isp_ctx;
struct vout_ctx;
// A scripted answer skips the real function, so its output parameters stay as the caller left
// them. The argument text is built even then, which is why pointers that are read for the log are
// first tested for null.
struct aexp_ctx;

// The chains.
SPY(_Z19chain_set_vmode_fpshhh, int, "chain_set_vmode_fps", (uint8_t v, uint8_t f, uint8_t l), (v, f, l),
    spy::fmt("%u,%u,%u", v, f, l))
SPY(_Z18chain_lut_settingsi, int, "chain_lut_settings", (int c), (c), spy::fmt("%d", c))
SPY(_Z24chain_apply_isp_settingsi, int, "chain_apply_isp_settings", (int c), (c), spy::fmt("%d", c))
SPY(_Z20chain_rproc_settingsv, int, "chain_rproc_settings", (), (), "")

// The ISP and the SDI output.
SPY(_Z16isp_set_wb_gainsP7isp_ctxttt, int, "isp_set_wb_gains", (isp_ctx * i, uint16_t r, uint16_t g, uint16_t b),
    (i, r, g, b), spy::fmt("%u,%u,%u", r, g, b))
SPY(_Z21isp_lsc_calculate_lutP7isp_ctxfff, int, "isp_lsc_calculate_lut", (isp_ctx * i, float k, float o, float s),
    (i, k, o, s), spy::fmt("%g,%g,%g", k, o, s))
SPY(_Z24isp_set_color_correctionP7isp_ctxPKi, int, "isp_set_color_correction", (isp_ctx * i, const int32_t* m),
    (i, m), m ? spy::fmt("%d,%d,%d,%d,%d,%d,%d,%d,%d", m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]) : "null")
SPY(_Z27isp_invert_color_correctionPKiPi, int, "isp_invert_color_correction", (const int32_t* m, int32_t* o),
    (m, o), "")
SPY(_Z31isp_set_color_correction_offsetP7isp_ctxPKs, int, "isp_set_color_correction_offset",
    (isp_ctx * i, const int16_t* o), (i, o), o ? spy::fmt("%d,%d,%d", o[0], o[1], o[2]) : "null")
SPY(_Z35isp_convert_color_correction_matrixPKiPij, int, "isp_convert_color_correction_matrix",
    (const int32_t* s, int32_t* d, uint32_t dir), (s, d, dir), spy::fmt("%u", dir))
SPY(_Z13vout_set_vpidP8vout_ctxhhhhs, int, "vout_set_vpid",
    (vout_ctx * o, uint8_t v, uint8_t cs, uint8_t lm, uint8_t fc, int16_t r), (o, v, cs, lm, fc, r),
    spy::fmt("%u,%u,%u,%u,%d", v, cs, lm, fc, r))

// The sensor facade.
SPY(_Z29isi_access_get_exposure_rangejPjS_, int, "isi_access_get_exposure_range",
    (uint32_t id, uint32_t* mn, uint32_t* mx), (id, mn, mx), spy::fmt("%u", id))
SPY(_Z22isi_access_get_min_isojPj, int, "isi_access_get_min_iso", (uint32_t id, uint32_t* iso), (id, iso),
    spy::fmt("%u", id))
SPY(_Z33isi_access_get_default_profile_idj, int, "isi_access_get_default_profile_id", (uint32_t id), (id),
    spy::fmt("%u", id))
SPY(_Z22isi_access_get_profilejiPPK13color_profile, int, "isi_access_get_profile",
    (uint32_t id, int index, const color_profile** out), (id, index, out), spy::fmt("%u,%d", id, index))
SPY(_Z27isi_access_get_num_profilesj, int, "isi_access_get_num_profiles", (uint32_t id), (id), spy::fmt("%u", id))

// Lenses and auto exposure's iris.
SPY(_Z26b4lens_driver_setup_devicev, int, "b4lens_driver_setup_device", (), (), "")
SPY(_Z24lens_driver_setup_deviceP17lens_driver_state, int, "lens_driver_setup_device", (lens_driver_state * s),
    (s), "")
SPY(_Z19prepare_fstop_tableP8aexp_ctx, int, "prepare_fstop_table", (aexp_ctx * c), (c), "")
SPY(_Z22chain_iris_calibrationP8aexp_ctx, int, "chain_iris_calibration", (aexp_ctx * c), (c), "")
SPY(_Z33sys_access_set_lens_driver_eepromh, int, "sys_access_set_lens_driver_eeprom", (uint8_t op), (op),
    spy::fmt("%u", op))
SPY(_Z35sys_access_get_lens_driver_settingsP17lens_driver_state, int, "sys_access_get_lens_driver_settings",
    (lens_driver_state * s), (s), "")
SPY(_Z27sys_access_lens_driver_initj, int, "sys_access_lens_driver_init", (uint32_t slot), (slot),
    spy::fmt("%u", slot))
SPY(_Z42sys_access_lens_driver_set_stored_positionv, int, "sys_access_lens_driver_set_stored_position", (), (),
    "")

// The board and the link.
SPY(_Z20sys_access_availablej, bool, "sys_access_available", (uint32_t slot), (slot), spy::fmt("%u", slot))
SPY(_Z25sys_access_reset_watchdogv, int, "sys_access_reset_watchdog", (), (), "")
SPY(_Z16sysctrl_revisionv, int, "sysctrl_revision", (), (), "")
SPY(_Z18sys_access_runtimev, uint32_t, "sys_access_runtime", (), (), "")
SPY(_Z22sys_access_set_runtimej, int, "sys_access_set_runtime", (uint32_t s), (s), spy::fmt("%u", s))
SPY(_Z29sys_access_rproc_display_texthPKc, int, "sys_access_rproc_display_text", (uint8_t id, const char* t),
    (id, t), spy::fmt("%u,%s", id, t ? t : "null"))
SPY(_Z26sys_access_rproc_read_filePKcPvjh, int, "sys_access_rproc_read_file",
    (const char* n, void* b, uint32_t s, uint8_t f), (n, b, s, f), spy::fmt("%s,%u,%u", n ? n : "null", s, f))
SPY(_Z27sys_access_rproc_write_filePKcPKvjh, int, "sys_access_rproc_write_file",
    (const char* n, const void* d, uint32_t s, uint8_t f), (n, d, s, f), spy::fmt("%s,%u,%u", n ? n : "null", s, f))
SPY(_Z34sys_access_rproc_get_buffer_configPh, int, "sys_access_rproc_get_buffer_config", (uint8_t * o), (o), "")
SPY(_Z31sys_access_rproc_inventory_readPh, int, "sys_access_rproc_inventory_read", (uint8_t * o), (o), "")

// The consoles.
SPY(_Z21console_itf_set_speedjj, int, "console_itf_set_speed", (unsigned i, uint32_t b), (i, b),
    spy::fmt("%u,%u", i, b))
SPY(_Z23console_itf_set_addressjj, int, "console_itf_set_address", (unsigned i, uint32_t a), (i, a),
    spy::fmt("%u,%u", i, a))
SPY(_Z33console_itf_set_broadcast_addressjj, int, "console_itf_set_broadcast_address", (unsigned i, uint32_t a),
    (i, a), spy::fmt("%u,%u", i, a))
SPY(_Z27console_itf_set_terminationjh, int, "console_itf_set_termination", (unsigned i, uint8_t on), (i, on),
    spy::fmt("%u,%u", i, on))
