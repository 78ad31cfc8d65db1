// The genlock reference input: the detector word comes from the FPGA
// register window (on the host a file other processes write), and the set
// request's fps index and video mode come from a stored settings record.
// Arbitrary words through the detect request, and arbitrary requests through
// the set request on the clock-chip models. Beyond the sanitizers: the
// detect result is a status or a bus error and its gmode is a reference or
// none, a set request outside the tables touches no chip and changes no
// state, a set result is a genlock status, and the reference-interlaced
// register holds 0 or 4.
//
// Input: steps of 4 bytes (a detector word), each followed by one op byte:
// bit 0 set runs a set request from the next 3 bytes (at most 2 an input).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/board_records.h"
#include "board/sys_access.h"
#include "board/vid_clk.h"
#include "board/xil_hal.h"
#include "host/board_models.h"
#include "host/clock_models.h"
#include "settings/settings.h"
#include "support/fuzz_input.h"

namespace {

void reset_board()
{
    board_models_reset();
    board_layer_reset();
    set_revision_hw(2);
    xil_i2c_ps_init(0, 400000);
    init_cpu_device();
    init_fpga_device();
    genlock_pll_model_attach();
    video_pll_model_attach();
    // Short chip waits keep an input well under a second.
    genlock_pll_model_script().calibrate_ticks = 0;
    genlock_pll_model_script().lock_ticks = 0;
    genlock_pll_model_script().holdover_ticks = 0;
    init_vid_clk_device();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset_board();
    size_t at = 0;
    int sets = 0;
    while (at + 5 <= size) {
        uint32_t word;
        memcpy(&word, data + at, 4);
        const uint8_t op = data[at + 4];
        at += 5;
        genlock_ref_model_set_word(word);

        uint8_t gmode = 0xEE;
        const int rc = sys_access_get_vid_clk_detected_gmode(&gmode);
        check(rc >= 0 && rc <= 4);
        check(rc == 2 || rc == 3 ? gmode == 0xFF : gmode <= 14);

        if ((op & 1) && at + 3 <= size && sets < 2) {
            ++sets;
            const vid_clk_request req = {data[at], data[at + 1], data[at + 2]};
            at += 3;
            const vid_clk_ctx before = *vid_clk_context();
            const size_t chip_log = genlock_pll_model_log().size() + video_pll_model_log().size();
            const int s = sys_access_set_vid_clk(req.fps_index, req.video_mode, req.genlock_mode);
            const bool outside = req.fps_index > 37 || req.video_mode < 3 || req.video_mode > 13;
            if (outside) {
                check(s == -22);
                check(genlock_pll_model_log().size() + video_pll_model_log().size() == chip_log);
                check(memcmp(&before, vid_clk_context(), sizeof before) == 0);
            } else {
                check(s >= 0 && s <= 7);
                const uint32_t interlaced = fpga_model_peek(VID_CLK_REF_INTERLACED);
                check(interlaced == 0 || interlaced == 4);
            }
        }
    }
    return 0;
}
