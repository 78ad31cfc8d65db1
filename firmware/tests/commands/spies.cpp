/*
 * Replaces driver and chain functions at link time: the linker's --wrap option sends calls of a
 * wrapped symbol to the __wrap_ function here. Those that go through called() add their call as
 * text to one log and return the result scripted for that name, or 0. A test scripts results with
 * answer(), runs a command and then reads calls(). The log and the answers are shared by the whole
 * program, so reset() has to separate one test from the next. The ISP functions at the end return
 * 0 without a trace and cannot be scripted.
 */
#include "spies.h"

#include <cstdint>
#include <map>

#include "chain/dpcc_tables.h"
#include "video/vout.h"

namespace cmdspy {
namespace {
std::vector<std::string> log_;
std::map<std::string, int> answers_;

// The answer is looked up by the bare name, so one scripted result holds for every call of that
// function, whatever its arguments. The call is logged first, so a call scripted to fail is in the
// log too.
int called(const std::string& name, const std::string& args)
{
    log_.push_back(name + "(" + args + ")");
    const auto it = answers_.find(name);
    return it == answers_.end() ? 0 : it->second;
}
} // namespace

void reset()
{
    log_.clear();
    answers_.clear();
}

// Returns a copy: a list already taken does not change with later calls, and a begin and end pair
// must come from the same copy.
std::vector<std::string> calls()
{
    return log_;
}

// The result stays in force until it is replaced or reset() is called.
void answer(const std::string& name, int result)
{
    answers_[name] = result;
}
} // namespace cmdspy

// One line per wrapped symbol: commands.cmake reads these to add the
// linker's --wrap options.
#define WRAP(sym, decl) extern "C" decl

// The mangled name encodes the parameter types, so a changed signature needs a new name here.
// extern "C" keeps the __wrap_ name from being mangled a second time.
WRAP(_Z16chain_dpcc_clearv, int __wrap__Z16chain_dpcc_clearv())
{
    return cmdspy::called("chain_dpcc_clear", "");
}

WRAP(_Z21vout_set_test_patternP8vout_ctxh, int __wrap__Z21vout_set_test_patternP8vout_ctxh(vout_ctx*, uint8_t pattern))
{
    // std::to_string takes the uint8_t as a number, so pattern 3 is logged as the digit 3. The
    // context pointer is left out of the text.
    return cmdspy::called("vout_set_test_pattern", std::to_string(pattern));
}

WRAP(_Z13vout_set_vpidP8vout_ctxhhhhs,
     int __wrap__Z13vout_set_vpidP8vout_ctxhhhhs(vout_ctx*, uint8_t vmode, uint8_t color_space, uint8_t lut_mode,
                                                   uint8_t fixed_curve, int16_t sdi_range))
{
    return cmdspy::called("vout_set_vpid", std::to_string(vmode) + "," + std::to_string(color_space) + "," +
                                               std::to_string(lut_mode) + "," + std::to_string(fixed_curve) + "," +
                                               std::to_string(sdi_range));
}

WRAP(_Z19chain_set_vmode_fpshhh, int __wrap__Z19chain_set_vmode_fpshhh(uint8_t vmode, uint8_t fps, uint8_t interlaced))
{
    return cmdspy::called("chain_set_vmode_fps",
                          std::to_string(vmode) + "," + std::to_string(fps) + "," + std::to_string(interlaced));
}

// The processing chains have tests of their own; applying settings here
// only has to reach them.
WRAP(_Z18chain_lut_settingsi, int __wrap__Z18chain_lut_settingsi(int chain))
{
    return cmdspy::called("chain_lut_settings", std::to_string(chain));
}

WRAP(_Z24chain_apply_isp_settingsi, int __wrap__Z24chain_apply_isp_settingsi(int chain))
{
    return cmdspy::called("chain_apply_isp_settings", std::to_string(chain));
}

WRAP(_Z20chain_rproc_settingsv, int __wrap__Z20chain_rproc_settingsv())
{
    return cmdspy::called("chain_rproc_settings", "");
}

// The ISP blocks of the chains are not set up here: applying a colour
// profile or the chain settings reaches them, silently.
struct isp_ctx;

WRAP(_Z16isp_set_wb_gainsP7isp_ctxttt, int __wrap__Z16isp_set_wb_gainsP7isp_ctxttt(isp_ctx*, uint16_t, uint16_t, uint16_t))
{
    return 0;
}

WRAP(_Z21isp_lsc_calculate_lutP7isp_ctxfff, int __wrap__Z21isp_lsc_calculate_lutP7isp_ctxfff(isp_ctx*, float, float, float))
{
    return 0;
}

WRAP(_Z24isp_set_color_correctionP7isp_ctxPKi, int __wrap__Z24isp_set_color_correctionP7isp_ctxPKi(isp_ctx*, const int32_t*))
{
    return 0;
}

WRAP(_Z31isp_set_color_correction_offsetP7isp_ctxPKs,
     int __wrap__Z31isp_set_color_correction_offsetP7isp_ctxPKs(isp_ctx*, const int16_t*))
{
    return 0;
}
