#pragma once
// The camera's configuration: five records in RAM for the whole run, stored
// by Linux as files, and the volatile system state. Console commands change
// the RAM records; save_settings writes them to Linux, load_settings reads,
// validates and applies them at start-up.

#include <cstdint>

#include "wire/records.h"
#include "wire/settings.h"

using core_settings = wire::core_settings;
using critical_settings = wire::critical_settings;
using system_settings = wire::system_settings;
using chain_settings = wire::chain_settings;
using lens_settings = wire::lens_settings;

constexpr uint32_t SETTINGS_MAGIC_BEGIN = wire::SETTINGS_MAGIC_BEGIN;
constexpr uint32_t SETTINGS_MAGIC_END = wire::SETTINGS_MAGIC_END;
constexpr uint32_t SETTINGS_VERSION = wire::SETTINGS_VERSION;
constexpr uint32_t CORE_FLAG_PROMPT = core_settings::kFlagPrompt;

// What the firmware learns or decides at run time; never stored. Every
// field has its start value here, so the record needs no start-up code.
struct system_state {
    uint32_t revision_hw = 0;           // 2 with the LED expander, else 1
    uint32_t revision_fpga = 0;
    uint8_t init_done = 0;
    int16_t max_temp_life = 0;          // degrees Celsius
    int16_t max_temp_reset = 0;
    uint8_t overtemp = 0;
    uint16_t overtemp_count = 0;
    float cpu_temperature = 0.0f;
    uint32_t genlock_status = 0;
    uint8_t genlock_error = 0;
    uint8_t detected_gmode = 0;
    uint8_t dpc_test_mode = 0;
    uint32_t record_frames_total = 0;   // frames of all recording buffers, from Linux
    uint16_t record_buffers = 0;        // buffer count reported by Linux
    wire::videobuf_record_params record_params;
    wire::videobuf_play_params play_params;
    uint16_t rec_wb_red = 0;
    uint16_t rec_wb_green = 0;
    uint16_t rec_wb_blue = 0;
};

extern core_settings g_core_settings;
extern critical_settings g_critical_settings;
extern system_settings g_system_settings;
extern chain_settings g_chain_settings[2];
extern lens_settings g_lens_driver_settings;
extern system_state g_system_state;

// Defaults written by a reset.
constexpr uint32_t DEFAULT_BAUD = 115200;
constexpr uint8_t DEFAULT_VIDEO_MODE = 8;
constexpr uint8_t DEFAULT_FPS_INDEX = 37;
constexpr uint16_t DEFAULT_RECORD_BUFFERS = 2;
constexpr char DEFAULT_DEVICE_NAME[] = "ORLA one VQE500";
// What the firmware assumes when Linux cannot say.
constexpr uint32_t FALLBACK_RECORD_FRAMES = 30000;
constexpr uint16_t FALLBACK_RECORD_BUFFERS = 4;

int load_settings();
int save_settings();
int save_critical_settings();
int reset_settings();
void reset_persistent_core_settings();
int execute_settings();
int execute_core_settings();
// The auto-exposure fields of the system settings into g_aexp.
void execute_ae_settings();
int copy_settings();
int apply_color_profile(uint32_t chain, int32_t index);

void set_revision_hw(uint32_t revision);
uint32_t revision_hw();
uint32_t revision_fpga();

// Stored lens positions of the lens record, by axis.
enum lens_stored_axis : uint8_t {
    LENS_STORED_IRIS = 0, LENS_STORED_ZOOM = 1, LENS_STORED_FOCUS = 2, LENS_STORED_FILTER = 3,
};
uint16_t lens_stored_position(lens_stored_axis axis);
void lens_set_stored_position(lens_stored_axis axis, uint16_t position);
// Aperture of the system record.
void system_set_aperture(uint32_t aperture);
uint32_t system_aperture();

// The core record's defaults apart from its communication values, name and
// calibration byte (what reset_settings writes into it).
void reset_core_settings_fields(core_settings* s);
