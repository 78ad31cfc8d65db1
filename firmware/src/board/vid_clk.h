#pragma once
// Video clock device in slot 8: the genlock PLL (PS I2C bus 0, 0x68), the
// clock generator that makes the pixel clock (0x70), the FPGA reference
// detector, the sync outputs and the reference termination.

#include <cstdint>

struct device;

// Genlock status of the set and detect requests; negative: a bus error.
enum vid_clk_status : int {
    VID_CLK_OK = 0,
    VID_CLK_CROSS_LOCKED = 1,
    VID_CLK_NO_REFERENCE = 2,
    VID_CLK_UNSUPPORTED = 3,
    VID_CLK_NO_FIT = 4,
    VID_CLK_CANNOT_LOCK = 5,
    VID_CLK_GENLOCK_PLL_FAILED = 6,
    VID_CLK_VIDEO_PLL_FAILED = 7,
};

constexpr uint8_t VID_CLK_GENLOCK_I2C = 0x68;
constexpr uint8_t VID_CLK_VIDEO_I2C = 0x70;
constexpr uint32_t VID_CLK_I2C_BUS = 0;

constexpr uint32_t VID_CLK_DETECTOR = 0x804e00f8u;
constexpr uint32_t VID_CLK_REF_INTERLACED = 0x804e00f4u;
constexpr uint32_t VID_CLK_LIVE_OUT = 0x80540000u;
constexpr uint32_t VID_CLK_MONITOR_OUT = 0x80600000u;

// Genlock PLL register list entry: page in the high byte of the register.
struct genlock_reg {
    uint32_t reg;
    uint8_t value;
};

// Clock generator map entry: mask 0 skips, 0xFF writes, else read-modify-write.
struct video_pll_reg {
    uint8_t reg;
    uint8_t value;
    uint8_t mask;
};

constexpr uint32_t GENLOCK_FREERUN_ENTRIES = 400;
constexpr uint32_t GENLOCK_REF_ENTRIES = 403;
constexpr uint32_t GENLOCK_GMODES = 15;
constexpr uint32_t VIDEO_PLL_ENTRIES = 349;
constexpr uint32_t VIDEO_PLL_FPS_INDEXES = 38;

extern const genlock_reg (&genlock_freerun)[GENLOCK_FREERUN_ENTRIES];
extern const genlock_reg (&genlock_freerun_frac)[GENLOCK_FREERUN_ENTRIES];
extern const genlock_reg (&genlock_480i59)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_480p59)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_576i50)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_576p50)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p30)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p25)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p24)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p23)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p29)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p50)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p60)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080i60)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080i50)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080i59)[GENLOCK_REF_ENTRIES];
extern const genlock_reg (&genlock_1080p59)[GENLOCK_REF_ENTRIES];
extern const genlock_reg* const genlock_pll_tables[GENLOCK_GMODES];

extern const genlock_reg (&genlock_preamble)[3];
extern const genlock_reg (&genlock_postamble)[5];

extern const video_pll_reg (&video_148_5)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_150_528)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_149_76)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_148_2624)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_150_796)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_151_320)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_148_5_frac)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_150_528_frac)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_149_76_frac)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_148_2624_frac)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_150_796_frac)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg (&video_151_320_frac)[VIDEO_PLL_ENTRIES];
extern const video_pll_reg* const video_pll_tables[VIDEO_PLL_FPS_INDEXES];
extern const video_pll_reg* const video_pll_tables_frac[VIDEO_PLL_FPS_INDEXES];

struct vid_clk_ctx {
    uint8_t fps_index;       // 0xFF until the first set request
    uint8_t video_mode;
    uint8_t genlock_setting;
    uint8_t genlock_pll_present;
    int32_t page;            // genlock PLL page last selected, -1 none
};

int init_vid_clk_device();
int vid_clk_ioctl(device* dev, uint32_t code, void* arg, uint32_t length);
int vid_clk_get_detected_vmode_gmode(uint8_t* vmode, uint8_t* gmode);
// 0 fits, 4 does not, 3 for a gmode above 14.
int vid_clk_check_vmode_gmode_combination(uint8_t vmode, uint8_t gmode);
int vid_clk_set_sync_output(uint32_t on);
int vid_clk_set_termination(uint32_t on);

// The slot's context (tests).
vid_clk_ctx* vid_clk_context();
