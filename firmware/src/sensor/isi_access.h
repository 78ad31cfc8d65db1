/*
 * Declares the calls by which firmware code controls a sensor, together with the record a driver
 * registers and the request codes its device receives. A driver fills an isi_itf_device and
 * registers it; until then the calls that go through the record answer with an error. After that,
 * control calls turn into the ISI_IOCTL requests and profile calls go to the function pointers.
 */
#pragma once
// The sensor facade: the rest of the firmware reaches the one registered
// sensor through these calls. The sensor id must be 0.

#include <cstdint>

struct color_profile;
struct console_file;
struct device;

// Registration record of a sensor: its device and its profile calls.
struct isi_itf_device {
    // Must not be null, or registration is refused.
    device* dev;
    // The four profile callbacks may be null; the facade then returns an error instead of calling
    // them.
    int (*get_num_calibration)();
    int (*get_num_profiles)();
    int (*get_default_profile)();
    int (*get_profile)(int index, const color_profile** out);
};

// Requests of a sensor device.
constexpr uint32_t ISI_IOCTL_OPEN = 0;
constexpr uint32_t ISI_IOCTL_CLOSE = 1;
constexpr uint32_t ISI_IOCTL_POWER_OFF = 3;
constexpr uint32_t ISI_IOCTL_GET_GAIN = 734;
constexpr uint32_t ISI_IOCTL_SET_GAIN = 735;
// Payload is three words: minimum, middle, maximum.
constexpr uint32_t ISI_IOCTL_GAIN_RANGE = 736;
constexpr uint32_t ISI_IOCTL_GET_EXPOSURE = 737;
constexpr uint32_t ISI_IOCTL_SET_EXPOSURE = 738;
// Payload is two words: minimum, then maximum.
constexpr uint32_t ISI_IOCTL_EXPOSURE_RANGE = 739;
constexpr uint32_t ISI_IOCTL_SET_VMODE = 740;
// Payload is two words: gain, then exposure.
constexpr uint32_t ISI_IOCTL_SET_GAIN_EXPOSURE = 741;
constexpr uint32_t ISI_IOCTL_SET_FLIP = 742;
constexpr uint32_t ISI_IOCTL_MIN_ISO = 743;
// Payload is one byte, as for the video mode and flip requests; the single gain and exposure
// requests carry a 32-bit word.
constexpr uint32_t ISI_IOCTL_SET_FPS = 744;

int isi_access_register_device(uint32_t id, isi_itf_device* record);
int isi_access_unregister_device(uint32_t id);
int isi_access_available(uint32_t id);
int isi_access_start(uint32_t id);
int isi_access_stop(uint32_t id);
int isi_access_reset(uint32_t id);
int isi_access_set_fps(uint32_t id, uint8_t fps_index);
int isi_access_set_vmode(uint32_t id, uint8_t vmode);
int isi_access_set_flip(uint32_t id, uint8_t flip);
int isi_access_set_gain(uint32_t id, uint32_t gain);
int isi_access_get_gain(uint32_t id, uint32_t* gain);
int isi_access_set_exposure(uint32_t id, uint32_t exposure);
int isi_access_get_exposure(uint32_t id, uint32_t* exposure);
int isi_access_get_min_iso(uint32_t id, uint32_t* iso);
int isi_access_get_gain_range(uint32_t id, uint32_t* min, uint32_t* mid, uint32_t* max);
int isi_access_get_exposure_range(uint32_t id, uint32_t* min, uint32_t* max);
int isi_access_set_gain_exposure(uint32_t id, uint32_t gain, uint32_t exposure);
int isi_access_read(uint32_t id, void* data, uint32_t length, uint32_t arg);
int isi_access_write(uint32_t id, const void* data, uint32_t length, uint32_t arg);
int isi_access_get_num_calibration_profiles(uint32_t id);
int isi_access_get_num_profiles(uint32_t id);
int isi_access_get_default_profile_id(uint32_t id);
int isi_access_get_profile(uint32_t id, int index, const color_profile** out);
int isi_access_print_profiles(uint32_t id, console_file* out);
// Forgets the registered sensor (tests).
void isi_access_forget_device();
