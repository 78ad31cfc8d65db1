#pragma once
// Defect-pixel tables of the live chain: one file per sensor flip
// orientation in Linux's persistent store ("dpc_table_0".."dpc_table_3"),
// the calibration conditions, and the automatic detection of all four.
// Main loop only.

#include <cstdint>

constexpr uint32_t DPCC_ORIENTATIONS = 4;
constexpr uint32_t DPCC_MAX_ENTRIES = 2048;
constexpr uint32_t DPCC_MAGIC = 0xAFFE;
constexpr uint32_t DPCC_FILE_MAX = 4 * (DPCC_MAX_ENTRIES + 1);   // 8196 bytes
constexpr uint8_t DPCC_TEST_CALIBRATION = 1;

// Reads entries 0..count-1 from the ISP into the orientation's file.
int chain_dpcc_save(uint32_t orientation, uint32_t count);
// Loads the orientation's file into the ISP. A missing file changes
// nothing; one that cannot be read or is broken leaves the table as it was
// (the correction back on as the settings say) and still answers 0.
int chain_dpcc_load(uint32_t orientation);
// The end mark alone as the table of every orientation (factory reset).
int chain_dpcc_clear();
// 1 enters the calibration conditions, leaving 1 restores the settings;
// the caller keeps the mode in the system state.
int chain_set_dpcc_test_mode(uint8_t mode);
// Detects and saves all four tables; count_out: the flip setting's count.
int chain_dpcc_auto_load(int32_t* count_out);
