/*
 * Routes calls for the one registered sensor to its device driver and its profile callbacks.
 * Registration stores a pointer to the caller's record in isi_devices, and the calls that need the
 * sensor look it up there on entry, answering -FW_ENODEV when the id is not 0 or nothing is
 * registered. Controls travel as ioctl requests with a byte, a word or a small array as payload,
 * while data goes through the device read and write calls. Profile queries bypass the device and
 * use the function pointers of the record. No lock guards the shared pointer.
 */
#include "sensor/isi_access.h"

#include "base/errors.h"
#include "console/output.h"
#include "device/device.h"
#include "sensor/imx_profiles.h"

namespace {

// Borrowed, not copied: the record and its device must outlive the registration.
isi_itf_device* isi_devices;

// Gives null both for an id other than 0 and for an empty slot, so callers need one test for the
// two cases.
device* sensor(uint32_t id)
{
    return id == 0 && isi_devices != nullptr ? isi_devices->dev : nullptr;
}

int ioctl(uint32_t id, uint32_t code, void* data, uint32_t length)
{
    device* dev = sensor(id);
    return dev == nullptr ? -FW_ENODEV : do_dev_ioctl(dev, code, data, length);
}

// The payload is the address of this call's own parameter, so it is valid only until the ioctl
// returns.
int set_byte(uint32_t id, uint32_t code, uint8_t value)
{
    return ioctl(id, code, &value, 1);
}

int set_word(uint32_t id, uint32_t code, uint32_t value)
{
    return ioctl(id, code, &value, sizeof value);
}

int get_word(uint32_t id, uint32_t code, uint32_t* out)
{
    // The device is looked up before the pointer is checked, so a missing sensor gives -FW_ENODEV
    // even when out is null too.
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    if (out == nullptr)
        return -FW_EINVAL;
    return ioctl(id, code, out, sizeof *out);
}

} // namespace

int isi_access_register_device(uint32_t id, isi_itf_device* record)
{
    if (id != 0)
        return -FW_ENODEV;
    if (record == nullptr || record->dev == nullptr)
        return -FW_EINVAL;
    // A second registration is refused, even of the same record; the first has to be unregistered
    // before.
    if (isi_devices != nullptr)
        return -FW_EBUSY;
    // Registration wipes owner and notify, so values put there beforehand are lost.
    record->dev->owner = nullptr;
    record->dev->notify = nullptr;
    isi_devices = record;
    return 0;
}

int isi_access_unregister_device(uint32_t id)
{
    device* dev = sensor(id);
    if (dev == nullptr)
        return -FW_ENODEV;
    // The slot is emptied whatever the close request returns; a caller that gets an error here
    // still has no sensor registered.
    const int rc = do_dev_ioctl(dev, ISI_IOCTL_CLOSE, nullptr, 0);
    isi_devices = nullptr;
    return rc;
}

int isi_access_available(uint32_t id)
{
    return sensor(id) != nullptr ? 1 : 0;
}

int isi_access_start(uint32_t id)
{
    return ioctl(id, ISI_IOCTL_OPEN, nullptr, 0);
}

int isi_access_stop(uint32_t id)
{
    return ioctl(id, ISI_IOCTL_CLOSE, nullptr, 0);
}

// Sends the power-off request and nothing after it; starting again takes a separate
// isi_access_start.
int isi_access_reset(uint32_t id)
{
    return ioctl(id, ISI_IOCTL_POWER_OFF, nullptr, 0);
}

int isi_access_set_fps(uint32_t id, uint8_t fps_index)
{
    return set_byte(id, ISI_IOCTL_SET_FPS, fps_index);
}

int isi_access_set_vmode(uint32_t id, uint8_t vmode)
{
    return set_byte(id, ISI_IOCTL_SET_VMODE, vmode);
}

int isi_access_set_flip(uint32_t id, uint8_t flip)
{
    return set_byte(id, ISI_IOCTL_SET_FLIP, flip);
}

int isi_access_set_gain(uint32_t id, uint32_t gain)
{
    return set_word(id, ISI_IOCTL_SET_GAIN, gain);
}

int isi_access_get_gain(uint32_t id, uint32_t* gain)
{
    return get_word(id, ISI_IOCTL_GET_GAIN, gain);
}

int isi_access_set_exposure(uint32_t id, uint32_t exposure)
{
    return set_word(id, ISI_IOCTL_SET_EXPOSURE, exposure);
}

int isi_access_get_exposure(uint32_t id, uint32_t* exposure)
{
    return get_word(id, ISI_IOCTL_GET_EXPOSURE, exposure);
}

int isi_access_get_min_iso(uint32_t id, uint32_t* iso)
{
    return get_word(id, ISI_IOCTL_MIN_ISO, iso);
}

// Callers may pass null for limits they don't want, but at least one pointer must be given.
int isi_access_get_gain_range(uint32_t id, uint32_t* min, uint32_t* mid, uint32_t* max)
{
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    if (min == nullptr && mid == nullptr && max == nullptr)
        return -FW_EINVAL;
    // The driver fills a local array, so on failure the caller's variables keep their old values.
    uint32_t range[3] = {0, 0, 0};
    const int rc = ioctl(id, ISI_IOCTL_GAIN_RANGE, range, sizeof range);
    if (rc < 0)
        return rc;
    if (min != nullptr)
        *min = range[0];
    if (mid != nullptr)
        *mid = range[1];
    if (max != nullptr)
        *max = range[2];
    return rc;
}

int isi_access_get_exposure_range(uint32_t id, uint32_t* min, uint32_t* max)
{
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    if (min == nullptr && max == nullptr)
        return -FW_EINVAL;
    uint32_t range[2] = {0, 0};
    const int rc = ioctl(id, ISI_IOCTL_EXPOSURE_RANGE, range, sizeof range);
    if (rc < 0)
        return rc;
    if (min != nullptr)
        *min = range[0];
    if (max != nullptr)
        *max = range[1];
    return rc;
}

// Both values go in one request, gain first, so the driver receives them as a pair.
int isi_access_set_gain_exposure(uint32_t id, uint32_t gain, uint32_t exposure)
{
    uint32_t pair[2] = {gain, exposure};
    return ioctl(id, ISI_IOCTL_SET_GAIN_EXPOSURE, pair, sizeof pair);
}

int isi_access_read(uint32_t id, void* data, uint32_t length, uint32_t arg)
{
    device* dev = sensor(id);
    return dev == nullptr ? -FW_ENODEV : do_dev_read(dev, data, length, arg);
}

int isi_access_write(uint32_t id, const void* data, uint32_t length, uint32_t arg)
{
    device* dev = sensor(id);
    return dev == nullptr ? -FW_ENODEV : do_dev_write(dev, data, length, arg);
}

int isi_access_get_num_calibration_profiles(uint32_t id)
{
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    // Past the sensor check isi_devices is known to be set, so only the callback itself can still
    // be null.
    return isi_devices->get_num_calibration ? isi_devices->get_num_calibration() : -FW_EINVAL;
}

int isi_access_get_num_profiles(uint32_t id)
{
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    return isi_devices->get_num_profiles ? isi_devices->get_num_profiles() : -FW_EINVAL;
}

int isi_access_get_default_profile_id(uint32_t id)
{
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    return isi_devices->get_default_profile ? isi_devices->get_default_profile() : -FW_EINVAL;
}

int isi_access_get_profile(uint32_t id, int index, const color_profile** out)
{
    if (sensor(id) == nullptr)
        return -FW_ENODEV;
    // A missing callback gives -FW_EOPNOTSUPP here, where the count and default queries give
    // -FW_EINVAL.
    return isi_devices->get_profile ? isi_devices->get_profile(index, out) : -FW_EOPNOTSUPP;
}

// Stops at the first profile that fails, with the earlier lines already printed. The number shown
// is the profile's own id, not its index: id 6, name D65 and 6500 kelvin print as "6= D65(6500K)".
int isi_access_print_profiles(uint32_t id, console_file* out)
{
    const int count = isi_access_get_num_profiles(id);
    if (count < 0)
        return count;
    for (int i = 0; i < count; ++i) {
        const color_profile* p = nullptr;
        const int rc = isi_access_get_profile(id, i, &p);
        if (rc < 0)
            return rc;
        fprintf(out, "%d= %s(%dK)\n", p->id, p->name, p->temperature);
    }
    return 0;
}


void isi_access_forget_device()
{
    isi_devices = nullptr;
}
