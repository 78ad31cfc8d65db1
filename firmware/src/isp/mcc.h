#pragma once
// Multi-colour correction: saturation and hue of 12, 16, 24 or 32 hue
// segments (by operating mode) in each chain's ISP. Main loop only.

#include <cstdint>

struct isp_ctx;

constexpr uint32_t ISP_MCC_SEGMENTS = 0x2f00;   // + 4 s: saturation bits 16-31, hue bits 0-15
constexpr uint32_t ISP_MCC_CONTROL = 0x2f80;
constexpr uint32_t ISP_MCC_OPMODE = 0x2f84;
constexpr uint32_t MCC_MAX_SEGMENTS = 32;
constexpr uint8_t MCC_STATE_READY = 2;

struct mcc_ctx {
    isp_ctx* isp;
    uint8_t state;
    uint8_t mode;   // as last read from or written to the hardware
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(mcc_ctx) == 8, "MCC context is 8 bytes on the core");
#endif

int mcc_init_drv(uint32_t index, isp_ctx* isp, mcc_ctx** out);
int mcc_release_drv(mcc_ctx* ctx);
int mcc_enable(mcc_ctx* ctx, uint8_t on);
int mcc_get_opmode(mcc_ctx* ctx, uint8_t* out);
int mcc_set_opmode(mcc_ctx* ctx, uint8_t mode);
// Segments of the context's mode: 12, 16, 24, 32; 0 above mode 3.
int mcc_get_no_segments(mcc_ctx* ctx);
int mcc_set(mcc_ctx* ctx, uint32_t segment, uint32_t saturation, int32_t hue);
int mcc_get(mcc_ctx* ctx, uint32_t segment, uint32_t* saturation, int32_t* hue);

int isp_mcc_enable(isp_ctx* ctx, uint8_t on);
int isp_mcc_set_opmode(isp_ctx* ctx, uint8_t mode);
int isp_mcc_get_opmode(isp_ctx* ctx, uint8_t* out);
int isp_mcc_set(isp_ctx* ctx, uint32_t segment, uint32_t saturation, int32_t hue);
int isp_mcc_get(isp_ctx* ctx, uint32_t segment, uint32_t* saturation, int32_t* hue);
