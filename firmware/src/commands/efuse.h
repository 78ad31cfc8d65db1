#pragma once
// The two calls of the platform's eFuse library that the settings commands
// use, declared here from what they do: read one 32-bit user eFuse, and
// program user eFuses from a write record. Results are 0 or an error code.
// On the host a model of eight user eFuses stands behind them.

#include <cstdint>

constexpr unsigned EFUSE_USER_COUNT = 8;
// Read option: 0 from the eFuse cache, 1 from the eFuse array itself.
constexpr uint8_t EFUSE_READ_CACHE = 0;
constexpr uint8_t EFUSE_READ_ARRAY = 1;

// What one programming call blows: per user eFuse the four value bytes
// (least significant first) and whether to program it at all.
struct efuse_user_write {
    uint8_t user_fuse_value[EFUSE_USER_COUNT][4];
    uint8_t program_user_fuse[EFUSE_USER_COUNT];
};

uint32_t XilSKey_ZynqMp_EfusePs_ReadUserFuse(uint32_t *value, uint8_t fuse, uint8_t read_option);
uint32_t XilSKey_ZynqMp_EfusePs_Write(efuse_user_write *record);
