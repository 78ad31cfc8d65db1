// Embedded audio console commands: audio on the SDI outputs on or off, and
// the microphone input gain (4.12 fixed point, 4096 = 1.0, 0x1000 typed as
// well).

#include <cinttypes>

#include "base/errors.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "settings/settings.h"
#include "video/audio.h"

namespace {

int do_audio_enable(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t on_arg = 0;
    if (!cons_arg_u32(argv[1], 10, &on_arg))
        return -FW_EINVAL;
    const uint8_t on = on_arg != 0 ? 1 : 0;
    // Switching resets the audio core: only a change does it.
    if (on == g_system_settings.audio_enable)
        return 0;
    const int rc = audio_enable(audio_instance(), on);
    if (rc == 0)
        g_system_settings.audio_enable = on;
    return rc;
}

int do_audio_enable_dump(console_file* out, const cmd_entry*)
{
    return print_int_query(out, g_system_settings.audio_enable);
}

int do_audio_gain(console_file*, const cmd_entry*, int, char** argv)
{
    uint32_t gain = 0;
    if (!cons_arg_u32(argv[1], 0, &gain))
        return -FW_EINVAL;
    const int rc = audio_set_gain(audio_instance(), gain);
    if (rc == 0)
        g_system_settings.audio_gain = gain;
    return rc;
}

int do_audio_gain_dump(console_file* out, const cmd_entry*)
{
    return print_u32_query(out, g_system_settings.audio_gain);
}

} // namespace

LUMIVANT_CMD(audio_enable, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_audio_enable, do_audio_enable_dump,
             "<flag> - enable or disable embedded sdi audio\n");
LUMIVANT_CMD(audio_gain, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_audio_gain, do_audio_gain_dump,
             "<gain> - set audio gain as 4.12 fixed point number\n");
