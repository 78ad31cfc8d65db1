/*
 * Stands between the chain code and its drivers at link time: each line of the SPY table defines a
 * wrapper that turns its arguments into text, hands name and text to enter(), and then returns
 * either a scripted result or what the real driver returns. One call log, shared by the wrappers
 * and the tests, holds the calls and the scripted results, so a test has to reset it before it
 * starts. who() turns context pointers into stable names, because addresses can differ from run to
 * run. The wrappers take effect only when the linker is told to wrap the same mangled symbols.
 */
#include "chain_spy.h"

#include "call_log.h"

#include <cstdarg>

#include "ae/ae.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"

namespace cspy {
namespace {
// Holds the single log as a function-local static, built on the first call, so a wrapper that runs
// while other files' globals are still being constructed finds it ready. It lives until the
// process ends, which is why a test's scripted results would reach the next one without a reset()
// in between.
spy_core::CallLog& call_log()
{
    static spy_core::CallLog calls;
    return calls;
}
} // namespace

// ChainTest calls this at both ends of a test: in SetUp so that bring-up meets no leftover
// results, in TearDown so that its own results do not outlive it.
void reset()
{
    call_log().reset();
}

// Used in mid-test to forget the calls made so far. The fixture scripts Linux's answers, runs
// chain_init() and only then clears the log, so the tests depend on the scripted answers outliving
// this call.
void clear_log()
{
    call_log().clear_log();
}

// The name is the NAME text of the SPY table, which can differ from the C++ function:
// sys_access_rproc_stop_vidbuf is scripted as rproc_stop_vidbuf. The wrapper casts the long to its
// return type, int throughout the table.
void answer(const std::string& name, long result)
{
    call_log().answer(name, result);
}

void pass(const std::string& name)
{
    call_log().pass(name);
}

// Entries read name(arguments) in call order, as in isp_enable_filter(isp0,1); a spy whose text is
// empty leaves an entry such as isi_access_stop().
std::vector<std::string> calls()
{
    return call_log().calls();
}

// A short prefix widens the selection: "mcc_init" finds mcc_init_drv, and "mcc_set" finds
// mcc_set_opmode along with mcc_set.
std::vector<std::string> calls(std::initializer_list<const char*> prefixes)
{
    return call_log().calls(prefixes);
}

size_t count(const std::string& name)
{
    return call_log().count(name);
}

// The wrappers' side of the log. True means that the wrapper must return *result and leave the
// driver alone; false means that it must call the driver. Every wrapper calls this before the
// driver, so nested spied calls are logged after the one that made them.
bool enter(const char* name, const std::string& args, long* result)
{
    return call_log().enter(name, args, result);
}

std::string fmt(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = spy_core::vformat(format, ap);
    // The list has to be ended in the function that started it, so the text is kept in a local and
    // returned afterwards.
    va_end(ap);
    return text;
}

// Compares p with the pointers g_chain holds at the moment of the call, so a context has a name
// only once the chain has stored it. mcc_init_drv can log isp0 because the chain's isp pointer was
// set before that call. The blocks that each chain owns are tried first, then those looked up in
// chain 0 alone.
std::string who(const void* p)
{
    for (uint32_t n = 0; n < CHAIN_COUNT; ++n) {
        const chain_ctx& c = g_chain[n];
        const std::string i = std::to_string(n);
        if (p == c.isp)
            return "isp" + i;
        if (p == c.lut)
            return "lut" + i;
        if (p == c.mcc)
            return "mcc" + i;
        if (p == c.vidbuf)
            return "vidbuf" + i;
        if (p == c.vout)
            return "vout" + i;
        if (p == c.timecode)
            return "tc" + i;
    }
    // The live monitor's output and timecode and the audio block are looked up in chain 0 only,
    // hence names that continue the numbering: vout2 and tc2. The null test keeps a null p from
    // matching a member that is itself still null.
    if (p != nullptr && p == g_chain[0].vout_live_mon)
        return "vout2";
    if (p != nullptr && p == g_chain[0].timecode_live_mon)
        return "tc2";
    if (p != nullptr && p == g_chain[0].audio)
        return "audio";
    // The exposure and chain contexts are no drivers, but they are passed as callback arguments
    // and to the measurement calls, as in isp_register_irq_handler(isp0,15,aexp).
    if (p == &g_aexp)
        return "aexp";
    if (p == &g_chain[0])
        return "chain0";
    if (p == &g_chain[1])
        return "chain1";
    // An unknown pointer is logged as "?", so a wrong context shows up as a mismatch in the
    // expected call text.
    return p == nullptr ? "null" : "?";
}

} // namespace cspy

using cspy::fmt;
using cspy::who;

// Follows the linker's --wrap convention: callers' undefined references to the symbol go to
// __wrap_, and __real_ reaches the driver. A call inside the file that defines the driver can
// bypass the wrapper. MANGLED is pasted in as a C name, so it must be the exact C++ mangling of
// NAME's function; changing a parameter type changes that symbol and calls for a new one here.
// TEXT is evaluated on each call, before the driver runs, so it may read inputs but not results.
// With a scripted result the driver never runs and output parameters stay as they were.
#define SPY(MANGLED, RET, NAME, PARAMS, ARGS, TEXT)                    \
    extern "C" RET __real_##MANGLED PARAMS;                             \
    extern "C" RET __wrap_##MANGLED PARAMS                              \
    {                                                                   \
        long spy_result = 0;                                            \
        if (cspy::enter(NAME, TEXT, &spy_result))                       \
            return static_cast<RET>(spy_result);                        \
        return __real_##MANGLED ARGS;                                   \
    }

// The string from who() is a temporary that lives to the end of the full expression, long enough
// for the fmt() call around it. Storing the pointer for later use would leave it dangling.
#define W(p) who(p).c_str()

// In the mangled names j, t, h, i, s and a stand for 32, 16 and 8 bit unsigned and 32, 16 and 8
// bit signed parameters, which must agree with PARAMS. The text need not show every argument: the
// isi_access_ lines leave out the id, and the colour correction lines leave out the matrix. Some
// texts read through pointers, so audio_init needs three channel bases and rproc_set_play four
// bytes, even when the result is scripted; lut_init_interpolate logs a count of 0 for a null
// curve.
SPY(_Z8isp_initjjjjPP7isp_ctx, int, "isp_init", (uint32_t n, uint32_t b, uint32_t g, uint32_t d, isp_ctx** o), (n, b, g, d, o), fmt("%u,0x%08x,0x%08x,0x%08x", n, b, g, d))
SPY(_Z31isp_pause_all_active_interruptsP7isp_ctx, int, "isp_pause_all_active_interrupts", (isp_ctx* i), (i), who(i))
SPY(_Z32isp_resume_all_active_interruptsP7isp_ctx, int, "isp_resume_all_active_interrupts", (isp_ctx* i), (i), who(i))
SPY(_Z24isp_register_irq_handlerP7isp_ctxjPFiPvPKvjES1_, int, "isp_register_irq_handler", (isp_ctx* i, uint32_t e, isp_callback cb, void* c), (i, e, cb, c), fmt("%s,%u,%s", W(i), e, W(c)))
SPY(_Z13isp_set_vmodeP7isp_ctxj, int, "isp_set_vmode", (isp_ctx* i, uint32_t v), (i, v), fmt("%s,%u", W(i), v))
SPY(_Z20isp_set_filter_levelP7isp_ctxjj, int, "isp_set_filter_level", (isp_ctx* i, uint32_t a, uint32_t b), (i, a, b), fmt("%s,%u,%u", W(i), a, b))
SPY(_Z17isp_enable_filterP7isp_ctxj, int, "isp_enable_filter", (isp_ctx* i, uint32_t a), (i, a), fmt("%s,%u", W(i), a))
SPY(_Z17isp_set_red_blackP7isp_ctxji, int, "isp_set_red_black", (isp_ctx* i, uint32_t b, int32_t l), (i, b, l), fmt("%s,%u,%d", W(i), b, l))
SPY(_Z19isp_set_green_blackP7isp_ctxji, int, "isp_set_green_black", (isp_ctx* i, uint32_t b, int32_t l), (i, b, l), fmt("%s,%u,%d", W(i), b, l))
SPY(_Z18isp_set_blue_blackP7isp_ctxji, int, "isp_set_blue_black", (isp_ctx* i, uint32_t b, int32_t l), (i, b, l), fmt("%s,%u,%d", W(i), b, l))
SPY(_Z17isp_set_red_flareP7isp_ctxji, int, "isp_set_red_flare", (isp_ctx* i, uint32_t b, int32_t l), (i, b, l), fmt("%s,%u,%d", W(i), b, l))
SPY(_Z19isp_set_green_flareP7isp_ctxji, int, "isp_set_green_flare", (isp_ctx* i, uint32_t b, int32_t l), (i, b, l), fmt("%s,%u,%d", W(i), b, l))
SPY(_Z18isp_set_blue_flareP7isp_ctxji, int, "isp_set_blue_flare", (isp_ctx* i, uint32_t b, int32_t l), (i, b, l), fmt("%s,%u,%d", W(i), b, l))
SPY(_Z16isp_set_wb_gainsP7isp_ctxttt, int, "isp_set_wb_gains", (isp_ctx* i, uint16_t r, uint16_t g, uint16_t b), (i, r, g, b), fmt("%s,%u,%u,%u", W(i), r, g, b))
SPY(_Z14isp_lsc_enableP7isp_ctxh, int, "isp_lsc_enable", (isp_ctx* i, uint8_t a), (i, a), fmt("%s,%u", W(i), a))
SPY(_Z33isp_set_color_conversion_by_rangeP7isp_ctxiaaPKs, int, "isp_set_color_conversion_by_range", (isp_ctx* i, int32_t r, int8_t w, int8_t b, const int16_t* m), (i, r, w, b, m), fmt("%s,%d,%d,%d", W(i), r, w, b))
SPY(_Z24isp_set_color_correctionP7isp_ctxPKi, int, "isp_set_color_correction", (isp_ctx* i, const int32_t* m), (i, m), who(i))
SPY(_Z27isp_invert_color_correctionPKiPi, int, "isp_invert_color_correction", (const int32_t* m, int32_t* o), (m, o), "")
SPY(_Z31isp_set_color_correction_offsetP7isp_ctxPKs, int, "isp_set_color_correction_offset", (isp_ctx* i, const int16_t* o), (i, o), who(i))
SPY(_Z17isp_set_rgb_blackP7isp_ctxiii, int, "isp_set_rgb_black", (isp_ctx* i, int32_t r, int32_t g, int32_t b), (i, r, g, b), fmt("%s,%d,%d,%d", W(i), r, g, b))
SPY(_Z22isp_cproc_set_contrastP7isp_ctxi, int, "isp_cproc_set_contrast", (isp_ctx* i, int32_t v), (i, v), fmt("%s,%d", W(i), v))
SPY(_Z24isp_cproc_set_brightnessP7isp_ctxi, int, "isp_cproc_set_brightness", (isp_ctx* i, int32_t v), (i, v), fmt("%s,%d", W(i), v))
SPY(_Z24isp_cproc_set_saturationP7isp_ctxi, int, "isp_cproc_set_saturation", (isp_ctx* i, int32_t v), (i, v), fmt("%s,%d", W(i), v))
SPY(_Z17isp_cproc_set_hueP7isp_ctxi, int, "isp_cproc_set_hue", (isp_ctx* i, int32_t v), (i, v), fmt("%s,%d", W(i), v))
SPY(_Z13isp_set_bayerP7isp_ctxj, int, "isp_set_bayer", (isp_ctx* i, uint32_t b), (i, b), fmt("%s,%u", W(i), b))
SPY(_Z15isp_dpcc_enableP7isp_ctxh, int, "isp_dpcc_enable", (isp_ctx* i, uint8_t a), (i, a), fmt("%s,%u", W(i), a))
SPY(_Z26isp_dpcc_set_median_filterP7isp_ctxj, int, "isp_dpcc_set_median_filter", (isp_ctx* i, uint32_t a), (i, a), fmt("%s,%u", W(i), a))
SPY(_Z11isp_wdr_setP7isp_ctxhh, int, "isp_wdr_set", (isp_ctx* i, uint8_t p, uint8_t s), (i, p, s), fmt("%s,%u,%u", W(i), p, s))
SPY(_Z14isp_wdr_enableP7isp_ctxh, int, "isp_wdr_enable", (isp_ctx* i, uint8_t a), (i, a), fmt("%s,%u", W(i), a))
SPY(_Z12mcc_init_drvjP7isp_ctxPP7mcc_ctx, int, "mcc_init_drv", (uint32_t n, isp_ctx* i, mcc_ctx** o), (n, i, o), fmt("%u,%s", n, W(i)))
SPY(_Z14mcc_set_opmodeP7mcc_ctxh, int, "mcc_set_opmode", (mcc_ctx* m, uint8_t v), (m, v), fmt("%s,%u", W(m), v))
SPY(_Z7mcc_setP7mcc_ctxjji, int, "mcc_set", (mcc_ctx* m, uint32_t s, uint32_t sat, int32_t hue), (m, s, sat, hue), fmt("%s,%u,%u,%d", W(m), s, sat, hue))
SPY(_Z10mcc_enableP7mcc_ctxh, int, "mcc_enable", (mcc_ctx* m, uint8_t a), (m, a), fmt("%s,%u", W(m), a))
SPY(_Z8lut_initjjPP7lut_ctx, int, "lut_init", (uint32_t n, uint32_t b, lut_ctx** o), (n, b, o), fmt("%u,0x%08x", n, b))
SPY(_Z20lut_init_interpolateP7lut_ctxjPN4wire16lut_sample_curveE, int, "lut_init_interpolate", (lut_ctx* l, uint32_t c, wire::lut_sample_curve* k), (l, c, k), fmt("%s,%u,%u", W(l), c, k ? k->count : 0))
SPY(_Z15lut_interpolateP7lut_ctxjh, int, "lut_interpolate", (lut_ctx* l, uint32_t c, uint8_t k), (l, c, k), fmt("%s,%u", W(l), c))
SPY(_Z14lut_fast_gammaP7lut_ctxhf, int, "lut_fast_gamma", (lut_ctx* l, uint8_t m, float g), (l, m, g), fmt("%s,%u,%g", W(l), m, static_cast<double>(g)))
SPY(_Z9lut_fixedP7lut_ctxhhi, int, "lut_fixed", (lut_ctx* l, uint8_t m, uint8_t c, int32_t p), (l, m, c, p), fmt("%s,%u,%u,%d", W(l), m, c, p))
SPY(_Z10lut_enableP7lut_ctxh, int, "lut_enable", (lut_ctx* l, uint8_t a), (l, a), fmt("%s,%u", W(l), a))
SPY(_Z11vidbuf_initP10vidbuf_ctxjjj, int, "vidbuf_init", (vidbuf_ctx* v, uint32_t b, uint32_t w, uint32_t h), (v, b, w, h), fmt("%s,0x%08x,%u,%u", W(v), b, w, h))
SPY(_Z12vidbuf_resetP10vidbuf_ctx, int, "vidbuf_reset", (vidbuf_ctx* v), (v), who(v))
SPY(_Z20vidbuf_set_vmode_fpsP10vidbuf_ctxhh, int, "vidbuf_set_vmode_fps", (vidbuf_ctx* v, uint8_t m, uint8_t f), (v, m, f), fmt("%s,%u,%u", W(v), m, f))
SPY(_Z26vidbuf_set_genlock_offsetsP10vidbuf_ctxhhss, int, "vidbuf_set_genlock_offsets", (vidbuf_ctx* v, uint8_t m, uint8_t g, int16_t a, int16_t b), (v, m, g, a, b), fmt("%s,%u,%u,%d,%d", W(v), m, g, a, b))
SPY(_Z25vidbuf_set_genlock_activeP10vidbuf_ctxh, int, "vidbuf_set_genlock_active", (vidbuf_ctx* v, uint8_t a), (v, a), fmt("%s,%u", W(v), a))
SPY(_Z24vidbuf_set_bayer_patternP10vidbuf_ctxh, int, "vidbuf_set_bayer_pattern", (vidbuf_ctx* v, uint8_t a), (v, a), fmt("%s,%u", W(v), a))
SPY(_Z12vidbuf_startP10vidbuf_ctx, int, "vidbuf_start", (vidbuf_ctx* v), (v), who(v))
SPY(_Z11vidbuf_stopP10vidbuf_ctx, int, "vidbuf_stop", (vidbuf_ctx* v), (v), who(v))
SPY(_Z9vout_initP8vout_ctxj, int, "vout_init", (vout_ctx* o, uint32_t b), (o, b), fmt("%s,0x%08x", W(o), b))
SPY(_Z27vout_set_input_clock_stableP8vout_ctxh, int, "vout_set_input_clock_stable", (vout_ctx* o, uint8_t a), (o, a), fmt("%s,%u", W(o), a))
SPY(_Z15vout_set_configP8vout_ctxh, int, "vout_set_config", (vout_ctx* o, uint8_t a), (o, a), fmt("%s,%u", W(o), a))
SPY(_Z14vout_set_vmodeP8vout_ctxh, int, "vout_set_vmode", (vout_ctx* o, uint8_t a), (o, a), fmt("%s,%u", W(o), a))
SPY(_Z13vout_set_vpidP8vout_ctxhhhhs, int, "vout_set_vpid", (vout_ctx* o, uint8_t v, uint8_t c, uint8_t m, uint8_t f, int16_t r), (o, v, c, m, f, r), fmt("%s,%u,%u,%u,%u,%d", W(o), v, c, m, f, r))
SPY(_Z19vout_sdi_set_rangesP8vout_ctxsaa, int, "vout_sdi_set_ranges", (vout_ctx* o, int16_t r, int8_t w, int8_t b), (o, r, w, b), fmt("%s,%d,%d,%d", W(o), r, w, b))
SPY(_Z13timecode_initP12timecode_ctxj, int, "timecode_init", (timecode_ctx* t, uint32_t b), (t, b), fmt("%s,0x%08x", W(t), b))
SPY(_Z18timecode_set_vmodeP12timecode_ctxh, int, "timecode_set_vmode", (timecode_ctx* t, uint8_t v), (t, v), fmt("%s,%u", W(t), v))
SPY(_Z10audio_initP9audio_ctxjPKjj, int, "audio_init", (audio_ctx* a, uint32_t b, const uint32_t* c, uint32_t n), (a, b, c, n), fmt("0x%08x,0x%08x,0x%08x,0x%08x,%u", b, c[0], c[1], c[2], n))
SPY(_Z15audio_set_vmodeP9audio_ctxjh, int, "audio_set_vmode", (audio_ctx* a, uint32_t c, uint8_t v), (a, c, v), fmt("%u,%u", c, v))
SPY(_Z14audio_set_gainP9audio_ctxj, int, "audio_set_gain", (audio_ctx* a, uint32_t g), (a, g), fmt("%u", g))
SPY(_Z20audio_enable_micbiasP9audio_ctxh, int, "audio_enable_micbias", (audio_ctx* a, uint8_t g), (a, g), fmt("%u", g))
SPY(_Z12audio_enableP9audio_ctxh, int, "audio_enable", (audio_ctx* a, uint8_t g), (a, g), fmt("%u", g))
SPY(_Z20chain_wb_measurementP9chain_ctxjjj, int, "chain_wb_measurement", (chain_ctx* c, uint32_t m, uint32_t w, uint32_t h), (c, m, w, h), fmt("%s,%u,%u,%u", W(c), m, w, h))
SPY(_Z26chain_exposure_measurementP8aexp_ctxjjj, int, "chain_exposure_measurement", (aexp_ctx* c, uint32_t m, uint32_t w, uint32_t h), (c, m, w, h), fmt("%s,%u,%u,%u", W(c), m, w, h))
SPY(_Z22chain_hist_measurementP8aexp_ctxjjj, int, "chain_hist_measurement", (aexp_ctx* c, uint32_t m, uint32_t w, uint32_t h), (c, m, w, h), fmt("%s,%u,%u,%u", W(c), m, w, h))
SPY(_Z15chain_dpcc_loadj, int, "chain_dpcc_load", (uint32_t f), (f), fmt("%u", f))
SPY(_Z18isi_access_set_fpsjh, int, "isi_access_set_fps", (uint32_t id, uint8_t f), (id, f), fmt("%u", f))
SPY(_Z19isi_access_set_gainjj, int, "isi_access_set_gain", (uint32_t id, uint32_t g), (id, g), fmt("%u", g))
SPY(_Z23isi_access_set_exposurejj, int, "isi_access_set_exposure", (uint32_t id, uint32_t e), (id, e), fmt("%u", e))
SPY(_Z19isi_access_set_flipjh, int, "isi_access_set_flip", (uint32_t id, uint8_t f), (id, f), fmt("%u", f))
SPY(_Z16isi_access_startj, int, "isi_access_start", (uint32_t id), (id), "")
SPY(_Z15isi_access_stopj, int, "isi_access_stop", (uint32_t id), (id), "")
SPY(_Z28sys_access_rproc_stop_vidbufv, int, "rproc_stop_vidbuf", (), (), "")
SPY(_Z29sys_access_rproc_start_vidbufv, int, "rproc_start_vidbuf", (), (), "")
SPY(_Z29sys_access_rproc_set_rec_stopv, int, "rproc_set_rec_stop", (), (), "")
SPY(_Z25sys_access_rproc_set_playPKhPh, int, "rproc_set_play", (const uint8_t* p, uint8_t* o), (p, o), fmt("%02x%02x%02x%02x,%s", p[0], p[1], p[2], p[3], o ? "out" : "null"))
SPY(_Z29sys_access_rproc_display_texthPKc, int, "rproc_display_text", (uint8_t id, const char* t), (id, t), fmt("%u,%s", id, t))
SPY(_Z34sys_access_rproc_set_vidbuf_confighhtj, int, "rproc_set_vidbuf_config", (uint8_t v, uint8_t f, uint16_t b, uint32_t n), (v, f, b, n), fmt("%u,%u,%u,%u", v, f, b, n))
SPY(_Z27xil_intc_register_interruptjPFvPvES_jh, int, "xil_intc_register_interrupt", (uint32_t l, void (*h)(void*), void* a, uint32_t p, uint8_t s), (l, h, a, p, s), fmt("%u,%s,%u,%u", l, W(a), p, s))
