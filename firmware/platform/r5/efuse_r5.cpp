// The eFuse library is not part of this build yet: reading and programming
// fail cleanly, and no eFuse is touched.
#include "commands/efuse.h"

namespace {
constexpr uint32_t EFUSE_NOT_AVAILABLE = 1;
}

uint32_t XilSKey_ZynqMp_EfusePs_ReadUserFuse(uint32_t *, uint8_t, uint8_t)
{
    return EFUSE_NOT_AVAILABLE;
}

uint32_t XilSKey_ZynqMp_EfusePs_Write(efuse_user_write *)
{
    return EFUSE_NOT_AVAILABLE;
}
