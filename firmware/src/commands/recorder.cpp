// Recorder and service commands: the console front end of the recorder on
// Linux (record, play, seek, marks, buffers) and of the service work Linux
// does (self-tests, SSD health, system errors, logs, watchdog, inventory).
// Buffer numbers and frame positions are 1-based on the console, 0-based
// in the parameter blocks sent to Linux.

#include <cinttypes>
#include <cstring>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "commands/password.h"
#include "commands/replies.h"
#include "console/command.h"
#include "console/output.h"
#include "console/parse.h"
#include "link/rproc_facade.h"
#include "settings/settings.h"
#include "video/vout.h"
#include "wire/records.h"

namespace {

namespace pf = wire::play_flags;

// Largest speed do_play accepts in either direction. The sign is split off before sending, so
// -1000 travels as magnitude 1000 with the reverse flag.
constexpr int32_t MAX_PLAY_SPEED = 1000;
// Used by do_play when the speed argument is left out.
constexpr int32_t DEFAULT_PLAY_SPEED = 10;
// Upper limit for do_count only. Other commands check buffer numbers against the configured count
// from buffer_count().
constexpr uint32_t MAX_RECORD_BUFFERS = 4;
// Index into g_chain and g_chain_settings. The playback chain's video output shows clips, and also
// the live picture or a test pattern once playback is stopped.
constexpr uint32_t PLAYBACK_CHAIN = 1;
constexpr uint32_t LIVE_CHAIN = 0;

// Returns a reference into the shared system state, so a change made through it is seen by later
// commands at once. The buffer in it is 0-based, with -1 for none.
wire::videobuf_record_params &record_params()
{
    return g_system_state.record_params;
}

// The console's own record of what is played: flags (mode, speed, direction, once), a 0-based
// buffer or -1, and a frame. The frame is -1 between commands; do_play sets it just for the one
// request.
wire::videobuf_play_params &play_params()
{
    return g_system_state.play_params;
}

// The configured number of buffers, which is also the highest 1-based number a command may name.
uint32_t buffer_count()
{
    return g_critical_settings.record_buffers;
}

// Recorder requests "succeed" unsent while the video buffer is stopped, so
// commands that report or change the recorder ask first.
int recorder_ready()
{
    // Returns 0 when requests really reach Linux, otherwise the error the command passes on.
    return sys_access_rproc_vidbuf_started();
}

// Forgets the played buffer after it was freed or the buffers were divided anew. Speed and
// direction are cleared, while the loop/once choice is not touched here because it is a setting of
// its own.
void reset_play_state()
{
    wire::videobuf_play_params &p = play_params();
    p.flags = pf::with_speed(p.flags & ~pf::kReverse, 0);
    p.buffer = -1;
    p.frame = -1;
}

// Sends the whole play block. With an answer pointer, the clip's 8 bytes of user data come back;
// the answer is written only on success, so a caller must check the result before using it.
int send_play(const wire::videobuf_play_params &p, wire::rec_user_data *answer)
{
    uint8_t block[wire::videobuf_play_params::kSize];
    p.encode(block);
    uint8_t out[8] = {};
    const int rc = sys_access_rproc_set_play(block, answer ? out : nullptr);
    if (rc == 0 && answer) {
        uint64_t v = 0;
        // The answer is little-endian: starting at out[7] and shifting left puts out[0] in the
        // lowest byte, whatever the processor's own byte order.
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | out[i];
        *answer = wire::rec_user_data::from_u64(v);
    }
    return rc;
}

int send_play_stop(const wire::videobuf_play_params &p)
{
    uint8_t block[wire::videobuf_play_params::kSize];
    p.encode(block);
    return sys_access_rproc_set_play_stop(block);
}

// The buffer is filled with an idle state before the request, so a request that succeeds without
// being sent decodes as "not recording" and not as stray stack bytes.
int get_record_state(wire::videobuf_record_state *state)
{
    uint8_t raw[wire::videobuf_record_state::kSize];
    wire::videobuf_record_state fresh; // not recording, buffer -1
    fresh.encode(raw);
    const int rc = sys_access_rproc_get_rec_info(raw);
    state->decode(raw);
    return rc;
}

// Takes the 0-based buffer number. The bytes start as zero, so the decoded record is defined even
// when nothing was filled in.
int get_file_info(uint32_t buffer, wire::videobuf_fileinfo *info)
{
    uint8_t raw[wire::videobuf_fileinfo::kSize] = {};
    const int rc = sys_access_rproc_get_file_info(buffer, raw);
    info->decode(raw);
    return rc;
}

// Request buffer: -1 the one played, else 1-based.
int get_play_info(int32_t buffer, wire::rpmsg_play_info *info)
{
    wire::rpmsg_play_info request;
    request.buffer = buffer;
    // All ones means "no frame". If the fields come back unchanged, console_frame turns them into
    // 0.
    request.frame = 0xFFFFFFFFu;
    request.mark_in = 0xFFFFFFFFu;
    request.mark_out = 0xFFFFFFFFu;
    uint8_t raw[wire::rpmsg_play_info::kSize];
    request.encode(raw);
    const int rc = sys_access_rproc_get_play_info(raw);
    info->decode(raw);
    return rc;
}

// A 0-based frame from Linux as the console shows it: 1-based, 0 for none.
uint32_t console_frame(uint32_t frame)
{
    // Frame 0 is shown as 1 and frame 11 as 12. 0xFFFFFFFF is negative as a signed number and is
    // shown as 0, which no real frame can have.
    return static_cast<int32_t>(frame) < 0 ? 0 : frame + 1;
}

// The output is the playback chain's in each case; the argument only picks whose LUT and range
// settings describe the picture on it. Use LIVE_CHAIN when that output shows the live picture and
// PLAYBACK_CHAIN when it shows a clip or test pattern.
int set_playback_vpid(uint32_t chain)
{
    const chain_settings &h = g_chain_settings[chain];
    return vout_set_vpid(g_chain[PLAYBACK_CHAIN].vout, g_critical_settings.video_mode, g_system_settings.color_space,
                         h.lut_mode, h.lut_fixed_mode, h.sdi_range);
}

} // namespace

// ---- recording ----

static int do_rec(console_file *, const cmd_entry *, int, char **argv)
{
    // Starts a recording. The number is 1-based; 0 names no buffer, and the one in use is then
    // read back from Linux.
    uint32_t n = 0;
    if (!cons_arg_u32(argv[1], 0, &n))
        return -FW_EINVAL;
    if (n > buffer_count())
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    wire::videobuf_record_params &p = record_params();
    // 3 becomes index 2, and 0 becomes -1, which leaves the choice to Linux.
    p.buffer = static_cast<int32_t>(n) - 1;
    const chain_settings &live = g_chain_settings[LIVE_CHAIN];
    // The live chain's colour profile and white balance gains travel with the recording as 64 bits
    // of user data. do_play gets them back and applies them to the playback chain, so the clip is
    // shown with the colours it was recorded with.
    wire::rec_user_data ud;
    ud.color_profile = live.color_profile;
    ud.wb_r = live.wb_gain_red;
    ud.wb_g = live.wb_gain_green;
    ud.wb_b = live.wb_gain_blue;
    p.user_data = ud.to_u64();
    uint8_t block[wire::videobuf_record_params::kSize];
    p.encode(block);
    rc = sys_access_rproc_set_rec_start(block);
    if (rc != 0)
        return rc;
    // The block is read back because the request may have changed it; the stored parameters then
    // match what Linux holds.
    p.decode(block);
    // With 0 the stored buffer is still not a chosen one, so the recording state is asked for the
    // actual index. rec's query and do_free depend on it.
    if (n == 0) {
        wire::videobuf_record_state state;
        rc = get_record_state(&state);
        if (rc != 0)
            return rc;
        p.buffer = state.buffer;
    }
    return 0;
}
static int do_rec_dump(console_file *out, const cmd_entry *)
{
    wire::videobuf_record_state state;
    int rc = recorder_ready();
    if (rc == 0)
        rc = get_record_state(&state);
    if (rc != 0) {
        print_command_errmsg(out, nullptr, rc);
        return rc;
    }
    // A recording can end without rec_stop, for instance in once mode, so Linux's state decides
    // and the stored buffer is corrected before it is printed.
    if (!state.recording)
        record_params().buffer = -1;
    // Index 2 prints 3; -1 for no recording prints 0.
    fprintf(out, "%" PRId32 "\n", record_params().buffer + 1);
    end_query(out);
    return 0;
}
// The two numbers after the name are the largest and smallest word count, the command word
// included. Handlers read argv up to the minimum without checking argc, so lowering it here needs
// a check there.
LUMIVANT_CMD(rec, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_rec, do_rec_dump,
             "<buffer_id> - start recording into buffer with given ID\r\n");

static int do_rec_mode(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t mode = 0;
    if (!cons_arg_u32(argv[1], 0, &mode))
        return -FW_EINVAL;
    if (mode > 1)
        return -FW_EINVAL;
    // There is no recorder_ready() here: while the video buffer is stopped the state reads as
    // idle, so the mode can still be set, for example when settings are replayed.
    wire::videobuf_record_state state;
    const int rc = get_record_state(&state);
    if (rc != 0)
        return rc;
    // The mode must not change under a running recording.
    if (state.recording)
        return -FW_EBUSY;
    g_system_settings.rec_mode = static_cast<uint8_t>(mode);
    // Nothing is sent now. The flag stays in the stored block and goes out with the next do_rec.
    wire::videobuf_record_params &p = record_params();
    p.flags = (p.flags & ~wire::videobuf_record_params::kFlagOnce) | (mode ? wire::videobuf_record_params::kFlagOnce : 0);
    return 0;
}
static int do_rec_mode_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_system_settings.rec_mode);
}
LUMIVANT_CMD(rec_mode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_rec_mode,
             do_rec_mode_dump, "<mode> - select 'loop' (0) or 'once' (1)\r\n");

static int do_rec_stop(console_file *, const cmd_entry *, int, char **)
{
    int rc = recorder_ready();
    if (rc == 0)
        rc = sys_access_rproc_set_rec_stop();
    // The buffer is forgotten only after Linux accepted the stop; after a failure the recording
    // may still be running.
    if (rc == 0)
        record_params().buffer = -1;
    return rc;
}
LUMIVANT_CMD(rec_stop, 1, 1, 0, 0, do_rec_stop, nullptr, "- stop recording\r\n");

// ---- playback ----

static int do_play(console_file *, const cmd_entry *, int argc, char **argv)
{
    // Starts, changes or pauses playback of one buffer. Arguments are checked first, then the
    // recorder, and only then is the shared play block changed.
    uint32_t n = 0;
    int32_t speed = DEFAULT_PLAY_SPEED;
    int32_t frame = 0;
    if (!cons_arg_u32(argv[1], 0, &n) || (argc > 2 && !cons_arg_s32(argv[2], 0, &speed)) ||
        (argc > 3 && !cons_arg_s32(argv[3], 0, &frame)))
        return -FW_EINVAL;
    // The range check also keeps the negation of speed below from overflowing.
    if (n < 1 || n > buffer_count() || speed < -MAX_PLAY_SPEED || speed > MAX_PLAY_SPEED || frame < 0)
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    wire::videobuf_play_params &p = play_params();
    // Must be read before p.buffer is overwritten: it tells a new clip from a mere change of speed
    // on the same clip.
    const int32_t playing_before = p.buffer;
    const uint32_t magnitude = static_cast<uint32_t>(speed < 0 ? -speed : speed);
    // The flags are built anew, and the once bit is the one part carried over from before. Speed 0
    // means paused; speed -10 gives magnitude 10 with reverse set.
    p.flags = pf::make(speed == 0 ? pf::MODE_PAUSED : pf::MODE_PLAYING, magnitude, pf::once(p.flags), speed < 0);
    p.buffer = static_cast<int32_t>(n) - 1;
    // Frame 1 becomes 0. An omitted frame or 0 becomes -1, which names no start frame.
    p.frame = frame - 1;
    wire::rec_user_data ud;
    rc = send_play(p, &ud);
    // The start frame belongs to this request only. Left in the shared block, it would go out
    // again with the next play_mode or stop_mode and make the clip jump.
    p.frame = -1;
    if (rc != 0)
        return rc;
    // A pause is answered without the clip's user data: nothing to apply.
    if (p.buffer != playing_before && speed != 0) {
        // Only a newly chosen clip brings its recorded look with it. On the same clip a change of
        // speed leaves the colour profile as it is, including one set since the clip was started.
        rc = apply_color_profile(PLAYBACK_CHAIN, ud.color_profile);
        if (rc != 0)
            return rc;
        g_system_state.rec_wb_red = ud.wb_r;
        g_system_state.rec_wb_green = ud.wb_g;
        g_system_state.rec_wb_blue = ud.wb_b;
    }
    // The output now shows a clip, so its identification must follow the playback chain's
    // settings.
    return set_playback_vpid(PLAYBACK_CHAIN);
}
static int do_play_dump(console_file *out, const cmd_entry *)
{
    const wire::videobuf_play_params &p = play_params();
    int rc = recorder_ready();
    int32_t speed = 0;
    // The speed comes from the stored flags, but it counts only while Linux reports the buffer as
    // playing. A clip that has ended by itself therefore prints speed 0.
    if (rc == 0 && p.buffer >= 0) {
        wire::videobuf_fileinfo info;
        rc = get_file_info(static_cast<uint32_t>(p.buffer), &info);
        if (rc == 0 && info.state == wire::videobuf_fileinfo::PLAYING) {
            speed = static_cast<int32_t>(pf::speed(p.flags));
            if (pf::reverse(p.flags))
                speed = -speed;
        }
    }
    if (rc != 0) {
        print_command_errmsg(out, nullptr, rc);
        return rc;
    }
    // Index 0 at normal reverse speed prints "1 -10"; with nothing selected the line is "0 0".
    fprintf(out, "%" PRId32 " %" PRId32 "\n", p.buffer + 1, speed);
    end_query(out);
    return 0;
}
LUMIVANT_CMD(play, 4, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME, 0, do_play, do_play_dump,
             "<buffer_id> <speed> <frame> - start playback of buffer with optional speed at optional frame "
             "index\r\n");

static int do_play_mode(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t mode = 0;
    if (!cons_arg_u32(argv[1], 0, &mode))
        return -FW_EINVAL;
    if (mode > 1)
        return -FW_EINVAL;
    // The once bit shares a word with mode, speed and direction, so the other bits are kept and
    // the whole block is sent again. The setting is stored only after Linux accepted it.
    wire::videobuf_play_params &p = play_params();
    p.flags = mode ? (p.flags | pf::kOnce) : (p.flags & ~pf::kOnce);
    const int rc = send_play(p, nullptr);
    if (rc == 0)
        g_system_settings.play_mode = static_cast<uint8_t>(mode);
    return rc;
}
static int do_play_mode_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_system_settings.play_mode);
}
LUMIVANT_CMD(play_mode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_play_mode,
             do_play_mode_dump, "<mode> - select 'loop' (0) or 'once' (1)\r\n");

static int do_pause(console_file *, const cmd_entry *, int, char **)
{
    const int rc = recorder_ready();
    if (rc != 0)
        return rc;
    // The buffer stays selected, so the play query still names the clip, with speed 0. Pause has a
    // request of its own and does not send the play block.
    wire::videobuf_play_params &p = play_params();
    p.flags = pf::with_mode(pf::with_speed(p.flags, 0), pf::MODE_PAUSED);
    return sys_access_rproc_set_play_pause();
}
LUMIVANT_CMD(pause, 1, 1, 0, 0, do_pause, nullptr, "- pause video playback (still frame)\r\n");

// A given buffer number goes to Linux in a copy of the block (1-based, 0
// for all buffers): the stored block keeps 0-based numbers only.
static int do_stop(console_file *, const cmd_entry *, int argc, char **argv)
{
    int32_t buffer = 0;
    if (argc > 1 && !cons_arg_s32(argv[1], 0, &buffer))
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    // The stop_mode setting decides what the output shows afterwards. Settings 1 and 2 share one
    // mode here, as they differ only in the pattern that do_stop_mode has already given to the
    // output.
    uint32_t mode;
    switch (g_system_settings.stop_mode) {
    case 0: mode = pf::MODE_LIVE; break;
    case 1:
    case 2: mode = pf::MODE_TEST_PATTERN; break;
    default: return -FW_EINVAL;
    }
    wire::videobuf_play_params &p = play_params();
    p.flags = pf::with_mode(p.flags & ~pf::kReverse, mode);
    if (argc < 2)
        p.flags = pf::with_speed(p.flags, 0);
    // From here on no buffer counts as played, so the next do_play sees a new clip and applies its
    // colour data again.
    p.buffer = -1;
    p.frame = -1;
    // The copy is taken after the stored block is updated, so it carries the new mode. Without an
    // argument it keeps buffer -1, the one being played.
    wire::videobuf_play_params request = p;
    if (argc > 1)
        request.buffer = buffer;
    rc = send_play_stop(request);
    // With the live picture on the playback output, the identification must describe the live
    // chain. For a test pattern it stays as it is.
    if (rc == 0 && mode == pf::MODE_LIVE)
        rc = set_playback_vpid(LIVE_CHAIN);
    return rc;
}
LUMIVANT_CMD(stop, 2, 1, 0, 0, do_stop, nullptr,
             "- stop current or given playback buffer ('stop 0' stops all buffers)\n");

static int do_stop_mode(console_file *, const cmd_entry *, int, char **argv)
{
    uint32_t stop_mode = 0;
    if (!cons_arg_u32(argv[1], 0, &stop_mode))
        return -FW_EINVAL;
    if (stop_mode > 2)
        return -FW_EINVAL;
    // The pattern is chosen first, so that the output already has the right one when the mode
    // below switches to it.
    int rc = 0;
    if (stop_mode == 1)
        rc = vout_set_test_pattern(g_chain[PLAYBACK_CHAIN].vout, 0);
    else if (stop_mode == 2)
        rc = vout_set_test_pattern(g_chain[PLAYBACK_CHAIN].vout, 1);
    if (rc != 0)
        return rc;
    wire::videobuf_play_params &p = play_params();
    const uint32_t mode = pf::mode_of(p.flags);
    // These modes mean that nothing is played or paused, so the new choice is shown at once.
    // During playback or pause only the setting changes, and do_stop picks it up later.
    if (mode == pf::MODE_TEST_PATTERN || mode == pf::MODE_LIVE) {
        const uint32_t next = stop_mode == 0 ? pf::MODE_LIVE : pf::MODE_TEST_PATTERN;
        p.flags = pf::with_mode(p.flags, next);
        rc = send_play(p, nullptr);
        if (rc == 0)
            rc = set_playback_vpid(next == pf::MODE_LIVE ? LIVE_CHAIN : PLAYBACK_CHAIN);
        if (rc != 0)
            return rc;
    }
    // Stored last, so after any failure above the setting keeps its former value.
    g_system_settings.stop_mode = static_cast<uint8_t>(stop_mode);
    return 0;
}
static int do_stop_mode_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_system_settings.stop_mode);
}
LUMIVANT_CMD(stop_mode, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_stop_mode,
             do_stop_mode_dump, "<mode> - show black (0) or live output (1) when playback is stopped\r\n");

static int do_seek(console_file *out, const cmd_entry *, int argc, char **argv)
{
    int32_t mode = 0;
    int32_t pos = 0;
    int32_t ret_pos = 0;
    if (!cons_arg_s32(argv[1], 0, &mode) || !cons_arg_s32(argv[2], 0, &pos) ||
        (argc > 3 && !cons_arg_s32(argv[3], 0, &ret_pos)))
        return -FW_EINVAL;
    if (mode != 0 && mode != 1)
        return -FW_EINVAL;
    const bool absolute = mode == 1;
    // Absolute positions are 1-based, so 0 and negative numbers name no frame. Relative ones may
    // have either sign.
    if (absolute && pos < 1)
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    // "seek 1 1" gives magnitude 0, the first frame; "seek 0 -25" gives 25, with the sign passed
    // on separately. Negating as unsigned keeps the smallest 32-bit number from overflowing.
    const uint32_t magnitude =
        absolute ? static_cast<uint32_t>(pos - 1) : (pos < 0 ? 0u - static_cast<uint32_t>(pos) : static_cast<uint32_t>(pos));
    wire::play_seek_word w = wire::play_seek_word::make(magnitude, absolute, !absolute && pos < 0);
    // The request takes the word by address and may replace it, so it is copied back into w before
    // the position is read.
    uint32_t word = w.word;
    rc = sys_access_rproc_set_play_seek(&word);
    w.word = word;
    if (ret_pos != 0)
        fprintf(out, "pos %" PRIu32 "\n", w.value() + 1);
    return rc;
}
LUMIVANT_CMD(seek, 4, 3, 0, 0, do_seek, nullptr,
             "<mode> <pos> <ret_pos>- jump to relative (mode 0) or absolute (mode 1) position\r\n");

namespace {

using info_printer = void (*)(console_file *out, const wire::rpmsg_play_info &info, bool in_list);

// In a list the bare number follows the command name on a shared line; alone it is a complete line
// with its own label.
void print_pos(console_file *out, const wire::rpmsg_play_info &info, bool in_list)
{
    fprintf(out, in_list ? " %" PRIu32 : "pos %" PRIu32 "\n", console_frame(info.frame));
}

// Prints the marks as a pair, and a mark that is not set as 0. An entry in a list is therefore
// always two numbers, and a reader can split the line by position.
void print_marks(console_file *out, const wire::rpmsg_play_info &info, bool in_list)
{
    fprintf(out, in_list ? " %" PRIu32 " %" PRIu32 : "mark_pos %" PRIu32 " %" PRIu32 "\n",
            console_frame(info.mark_in), console_frame(info.mark_out));
}

// One buffer (or the one played), or with 0 every buffer on one line.
int play_info_command(console_file *out, const char *name, int argc, char **argv, info_printer print)
{
    // Left at -1 without an argument, which asks for the buffer being played. A given number stays
    // 1-based, as get_play_info expects.
    int32_t n = -1;
    if (argc > 1 && !cons_arg_s32(argv[1], 0, &n))
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    wire::rpmsg_play_info info;
    if (n != 0) {
        rc = get_play_info(n, &info);
        if (rc == 0)
            print(out, info, false);
        return rc;
    }
    // The name opens the line and each buffer adds to it. For two buffers at frame index 11 and at
    // none, pos prints "pos 12 0".
    fputs(name, out);
    // The loop ends at the first failure, so a shortened list goes together with an error code.
    for (uint32_t b = 1; b <= buffer_count() && rc == 0; ++b) {
        rc = get_play_info(static_cast<int32_t>(b), &info);
        if (rc == 0)
            print(out, info, true);
    }
    // The line ends either way: "FAIL" must stand on a line of its own.
    fputs("\n", out);
    return rc;
}

// [pos] or [buffer pos]: 1-based positions, the current frame when none.
int mark_command(uint32_t type, int argc, char **argv)
{
    // Shared by mark_in and mark_out, which differ only in the type. Buffer -1 stands for the one
    // played and position -1 for its current frame.
    wire::videobuf_mark_params m;
    m.buffer = -1;
    m.type = type;
    m.position = -1;
    if (argc > 1) {
        int32_t pos = 0;
        // The position is the last word in either form: in "mark_in 2 100" argv[2] is the position
        // and argv[1] the buffer, while in "mark_in 100" argv[1] is the position.
        if (!cons_arg_s32(argv[argc - 1], 0, &pos) || (argc > 2 && !cons_arg_s32(argv[1], 0, &m.buffer)))
            return -FW_EINVAL;
        if (pos < 1)
            return -FW_EINVAL;
        // The console's frame 1 is Linux's frame 0.
        m.position = pos - 1;
    }
    const int rc = recorder_ready();
    if (rc != 0)
        return rc;
    uint8_t block[wire::videobuf_mark_params::kSize];
    m.encode(block);
    return sys_access_rproc_set_play_mark(block);
}

} // namespace

static int do_pos(console_file *out, const cmd_entry *cmd, int argc, char **argv)
{
    return play_info_command(out, cmd->name, argc, argv, print_pos);
}
LUMIVANT_CMD(pos, 2, 1, 0, 0, do_pos, nullptr,
             "- get current position (frame number) in given or playback buffer\r\n");

static int do_mark_in(console_file *, const cmd_entry *, int argc, char **argv)
{
    return mark_command(wire::videobuf_mark_params::kMarkIn, argc, argv);
}
LUMIVANT_CMD(mark_in, 3, 1, 0, 0, do_mark_in, nullptr,
             "<pos> - mark given position or current frame as playout start for given or current play "
             "buffer\r\n");

static int do_mark_out(console_file *, const cmd_entry *, int argc, char **argv)
{
    return mark_command(1, argc, argv);
}
LUMIVANT_CMD(mark_out, 3, 1, 0, 0, do_mark_out, nullptr,
             "<pos> - mark given position or current frame as playout end for given or current play buffer\r\n");

static int do_mark_pos(console_file *out, const cmd_entry *cmd, int argc, char **argv)
{
    return play_info_command(out, cmd->name, argc, argv, print_marks);
}
LUMIVANT_CMD(mark_pos, 2, 1, 0, 0, do_mark_pos, nullptr,
             "- get current position (frame number) in given or current playback buffer\r\n");

// ---- buffers ----

static int do_count(console_file *, const cmd_entry *, int, char **argv)
{
    // Divides the recording memory into another number of buffers. Buffer numbers held from before
    // lose their meaning, so the play and record state is cleared.
    uint32_t n = 0;
    if (!cons_arg_u32(argv[1], 0, &n))
        return -FW_EINVAL;
    if (n < 1 || n > MAX_RECORD_BUFFERS)
        return -FW_EINVAL;
    critical_settings &cr = g_critical_settings;
    // An unchanged count must not disturb the recorder: no state is cleared and the video mode is
    // not set again.
    if (n == cr.record_buffers)
        return 0;
    cr.record_buffers = static_cast<uint16_t>(n);
    reset_play_state();
    record_params().buffer = -1;
    // Each buffer gets an equal share of the total frames. This has to be stored before the video
    // mode is set again below.
    cr.frames_per_buffer = div_or_zero(g_system_state.record_frames_total, n);
    // Mode, frame rate and interlacing are the current ones. Setting them again is what follows
    // the new count and share.
    return chain_set_vmode_fps(cr.video_mode, cr.fps_index, cr.lm_interlaced);
}
static int do_count_dump(console_file *out, const cmd_entry *)
{
    return print_int_query(out, g_critical_settings.record_buffers);
}
LUMIVANT_CMD(count, 2, 2, CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME | CMD_FLAG_SETTING, 0, do_count, do_count_dump,
             "<num> - set number of recording buffers\r\n");

static int do_free(console_file *, const cmd_entry *, int argc, char **argv)
{
    // Frees one buffer, or all of them when the number is 0 or left out.
    uint32_t n = 0;
    if (argc > 1 && !cons_arg_u32(argv[1], 0, &n))
        return -FW_EINVAL;
    if (n > buffer_count())
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    if (n >= 1) {
        const int32_t b = static_cast<int32_t>(n) - 1;
        rc = sys_access_rproc_set_file_free(static_cast<uint32_t>(b));
        if (rc != 0)
            return rc;
        // A freed buffer must not stay selected. Index 1, freed as "free 2", is dropped from the
        // record and play state if it stands there, and other selections are kept.
        if (record_params().buffer == b)
            record_params().buffer = -1;
        if (play_params().buffer == b)
            reset_play_state();
        return 0;
    }
    for (uint32_t b = 0; b < buffer_count(); ++b) {
        rc = sys_access_rproc_set_file_free(b);
        if (rc != 0)
            return rc;
    }
    // Reached only when every buffer was freed, so no selection can still be valid.
    record_params().buffer = -1;
    reset_play_state();
    return 0;
}
LUMIVANT_CMD(free, 2, 1, 0, 0, do_free, nullptr, "<buffer_id> - free buffer with given ID\r\n");

namespace {

// The position in the table is the state number in Linux's file information, so the order must not
// change. A number past the end prints "unknown" and does not read beyond the table.
const char *state_name(uint32_t state)
{
    static const char *const names[] = {"free", "used", "record", "play", "pause"};
    return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

// n is 1-based and must be at least 1, since n - 1 goes out as an unsigned index.
int print_status_line(console_file *out, uint32_t n)
{
    wire::videobuf_fileinfo info;
    const int rc = get_file_info(n - 1, &info);
    if (rc != 0)
        return rc;
    fprintf(out, "B%" PRIu32 ": %" PRIu32 " / %" PRIu32 " %s", n, info.recorded_frames, info.capacity_frames,
            state_name(info.state));
    if (info.state == wire::videobuf_fileinfo::PLAYING) {
        // The file information is used for the state only; speed and direction come from the flags
        // stored by the last play command.
        const uint32_t speed = pf::speed(play_params().flags);
        fprintf(out, pf::reverse(play_params().flags) ? " -%" PRIu32 : " %" PRIu32, speed);
    }
    fputs("\n", out);
    return 0;
}

} // namespace

static int do_status(console_file *out, const cmd_entry *, int argc, char **argv)
{
    uint32_t n = 0;
    if (argc > 1 && !cons_arg_u32(argv[1], 0, &n))
        return -FW_EINVAL;
    if (n > buffer_count())
        return -FW_EINVAL;
    int rc = recorder_ready();
    if (rc != 0)
        return rc;
    // A number picks one line. 0, which is also the default, lists every buffer until the first
    // error.
    if (n >= 1)
        return print_status_line(out, n);
    for (uint32_t b = 1; b <= buffer_count(); ++b) {
        rc = print_status_line(out, b);
        if (rc != 0)
            return rc;
    }
    return 0;
}
LUMIVANT_CMD(status, 2, 1, 0, 0, do_status, nullptr,
             "<buffer_id> - get status of buffer with given ID, or all IDs if none or 0 given\r\n");

// ---- service: Linux does the work ----

namespace {

using test_request = int (*)(uint8_t *xfer);

bool is_word(const char *arg, const char *shorter, const char *longer)
{
    return strcmp(arg, shorter) == 0 || strcmp(arg, longer) == 0;
}

// The same bytes carry the request out and the answer back. On an error x keeps the request, so
// callers must not take its state for an answer.
int exchange_test(test_request request, wire::rpmsg_test_xfer *x)
{
    uint8_t raw[wire::rpmsg_test_xfer::kSize];
    x->encode(raw);
    const int rc = request(raw);
    if (rc == 0)
        x->decode(raw);
    return rc;
}

// At most the record's 400 bytes, whatever length Linux claims.
void print_test_text(console_file *out, const wire::rpmsg_test_xfer &x)
{
    char text[wire::rpmsg_test_xfer::kDataSize + 1];
    const size_t n = x.len < wire::rpmsg_test_xfer::kDataSize ? x.len : wire::rpmsg_test_xfer::kDataSize;
    memcpy(text, x.data, n);
    text[n] = '\0';
    fputs(text, out);
}

} // namespace

// Starts the self-test or prints its report. The report is fetched in parts of at most kDataSize
// bytes, each request giving the offset reached so far, until a part is marked as the last or is
// empty.
static int do_selftest(console_file *out, const cmd_entry *, int argc, char **argv)
{
    wire::rpmsg_test_xfer x;
    if (is_word(argv[1], "s", "start")) {
        x.state = wire::rpmsg_test_xfer::TEST_START;
        const int rc = exchange_test(sys_access_rproc_do_selftest, &x);
        if (rc == 0 && x.state == wire::rpmsg_test_xfer::TEST_RUNNING)
            fputs("selftest in progress...\n", out);
        return rc;
    }
    if (!is_word(argv[1], "d", "dump"))
        return -FW_EINVAL;
    // In a request len is the room for an answer; in the answer it is the length of the text.
    x.len = wire::rpmsg_test_xfer::kDataSize;
    x.state = wire::rpmsg_test_xfer::TEST_FETCH;
    // The format word travels in the data area of the request. The fourth byte is the string's
    // closing zero.
    if (argc > 2)
        memcpy(x.data, "xml", 4);
    uint32_t offset = 0;
    for (;;) {
        const int rc = exchange_test(sys_access_rproc_do_selftest, &x);
        if (rc != 0)
            return rc;
        // No report can be read yet. This is a normal answer and not an error, so the command ends
        // with success.
        if (x.state == wire::rpmsg_test_xfer::TEST_RUNNING) {
            fputs("selftest in progress...\n", out);
            return 0;
        }
        if (x.state != wire::rpmsg_test_xfer::TEST_READY && x.state != wire::rpmsg_test_xfer::TEST_DONE)
            return 0;
        print_test_text(out, x);
        // A long report takes many exchanges and prints within one command, so the watchdog is
        // served after each part.
        sys_access_reset_watchdog();
        // Linux's last part carries state 4 and text of its own.
        if (x.state == wire::rpmsg_test_xfer::TEST_DONE || x.len == 0)
            return 0;
        // Counts what was printed, with the same limit as print_test_text. Parts of 400, 400 and
        // 120 bytes are asked for at offsets 0, 400 and 800.
        offset += x.len < wire::rpmsg_test_xfer::kDataSize ? x.len : wire::rpmsg_test_xfer::kDataSize;
        // The answer has overwritten the block, so each request starts from a fresh one and
        // carries no old text or state.
        x = wire::rpmsg_test_xfer{};
        x.len = wire::rpmsg_test_xfer::kDataSize;
        x.offset = static_cast<uint16_t>(offset);
        x.state = wire::rpmsg_test_xfer::TEST_FETCH;
    }
}
LUMIVANT_CMD(selftest, 3, 2, 0, 0, do_selftest, nullptr,
             "- perform selftest (sub commands: s|start, d|dump, d|dump xml), will return "
             "\"in progress\" when not ready to dump\r\n");

static int do_ssdtest(console_file *out, const cmd_entry *, int, char **argv)
{
    wire::rpmsg_test_xfer x;
    if (is_word(argv[1], "s", "start")) {
        x.state = wire::rpmsg_test_xfer::TEST_START;
        exchange_test(sys_access_rproc_do_ssd_selftest, &x);
        return 0;
    }
    if (!is_word(argv[1], "d", "dump"))
        return 0;
    // One exchange without an offset, so at most one part is printed. While the test is running,
    // the text shown is Linux's own, unlike in do_selftest.
    x.len = wire::rpmsg_test_xfer::kDataSize;
    x.state = wire::rpmsg_test_xfer::TEST_FETCH;
    const int rc = exchange_test(sys_access_rproc_do_ssd_selftest, &x);
    if (rc != 0)
        return rc;
    if (x.state == wire::rpmsg_test_xfer::TEST_RUNNING || x.state == wire::rpmsg_test_xfer::TEST_DONE)
        print_test_text(out, x);
    return 0;
}
LUMIVANT_CMD(ssdtest, 2, 2, 0, 0, do_ssdtest, nullptr,
             "- perform selftest of the storage system, takes ~2min (sub commands: s|start, d|dump), will "
             "return \"in progress\" when not ready to dump\r\n");

static int do_health(console_file *out, const cmd_entry *, int, char **)
{
    // Room for the record of two disks. The 2 in the request and in the loop below belong together
    // with it.
    uint8_t raw[wire::ssd_health::kSize] = {};
    const int rc = sys_access_rproc_get_ssd_health(raw, 2);
    if (rc != 0)
        return rc;
    wire::ssd_health h;
    h.decode(raw);
    for (int i = 0; i < 2; ++i) {
        const wire::ssd_health::disk &d = h.disks[i];
        const uint8_t flags = d.smart_status;
        fprintf(out, "SSD%d: H %d(", i, flags);
        // FAILING wins over PREFAIL when both bits are set, and the warnings are added
        // independently. Status 48 (0x30) prints "H 48(PREFAIL,WARN_PREFAIL)".
        fputs((flags & 0x08) ? "FAILING" : (flags & 0x10) ? "PREFAIL" : "OK", out);
        if (flags & 0x20)
            fputs(",WARN_PREFAIL", out);
        if (flags & 0x40)
            fputs(",WARN_ERR_LOG", out);
        if (flags & 0x80)
            fputs(",WARN_TEST_LOG", out);
        fprintf(out, "), T %d/%d/%d, L %d\n", d.temperature_min, d.temperature, d.temperature_max, d.life_left);
    }
    return 0;
}
LUMIVANT_CMD(health, 1, 1, 0, 0, do_health, nullptr,
             "- get health status, temperature and remaining lifetime of the storage system\r\n");

// The list is longer than one formatted print: written whole, bounded by
// the answer's buffer.
static int do_syserr(console_file *out, const cmd_entry *, int, char **)
{
    // Static because of its size, which would weigh on the stack. It keeps the last answer, so it
    // is cleared before each request, and the extra byte past the given length keeps the text
    // terminated.
    static char text[wire::kMaxPayload + 1];
    memset(text, 0, sizeof text);
    const int rc = sys_access_rproc_syserr(text, wire::kMaxPayload);
    if (rc != 0)
        return rc;
    fputs(text, out);
    return 0;
}
LUMIVANT_CMD(syserr, 1, 1, CMD_FLAG_HIDDEN, 0, do_syserr, nullptr, "- get system errors from persistent store\r\n");

static int do_syserr_clear(console_file *, const cmd_entry *, int, char **)
{
    return sys_access_rproc_syserr_clear();
}
LUMIVANT_CMD(syserr_clear, 1, 1, CMD_FLAG_HIDDEN, 0, do_syserr_clear, nullptr,
             "- clear system errors (persistent)\r\n");

namespace {
// What this console last asked Linux for; 0 after every start.
int32_t persistent_log_state;
} // namespace

static int do_log_persistent(console_file *out, const cmd_entry *, int argc, char **argv)
{
    // Without an argument the command only reports, and it reports what this console last set
    // successfully; Linux is not asked.
    if (argc < 2) {
        fprintf(out, "%" PRId32 "\r\n", persistent_log_state);
        return 0;
    }
    int32_t flag_arg = 0;
    if (!cons_arg_s32(argv[1], 0, &flag_arg))
        return -FW_EINVAL;
    // Any nonzero number counts as on, so the stored state is 0 or 1.
    const uint8_t flag = flag_arg != 0 ? 1 : 0;
    const int rc = sys_access_rproc_persistent_log(flag);
    if (rc == 0)
        persistent_log_state = flag;
    return rc;
}
LUMIVANT_CMD(log_persistent, 2, 1, CMD_FLAG_HIDDEN, 0, do_log_persistent, nullptr,
             "- store logs to persistent data partition, returns current state if called without parameter\r\n");

static int do_copy_log(console_file *, const cmd_entry *, int, char **)
{
    return sys_access_rproc_copy_log();
}
LUMIVANT_CMD(copy_log, 1, 1, CMD_FLAG_HIDDEN, 0, do_copy_log, nullptr,
             "- copy logs from persistent data partition to sdcard\r\n");

static int do_wdoff(console_file *, const cmd_entry *, int, char **argv)
{
    // The argument says whether the watchdog is off: any nonzero number disables it and 0 enables
    // it again.
    int32_t off = 0;
    if (!cons_arg_s32(argv[1], 0, &off))
        return -FW_EINVAL;
    return sys_access_rproc_disable_wd(off != 0 ? 1 : 0);
}
LUMIVANT_CMD(wdoff, 2, 2, CMD_FLAG_HIDDEN, 0, do_wdoff, nullptr, "- disable/enable application watchdog\r\n");

// ---- inventory EEPROM ----

namespace {

// Offsets and widths of the inventory record's fields.
constexpr size_t INV_TYPE = 0;
// The fields follow each other without gaps: the serial number fills bytes 7 to 26, the date 27 to
// 37, the site 38 and the name 39 to 102. Changing one width moves every offset after it and makes
// stored records unreadable.
constexpr size_t INV_REV_MAJOR = 4;
constexpr size_t INV_REV_MINOR = 5;
constexpr size_t INV_REV_PATCH = 6;
constexpr size_t INV_SERIAL = 7;
constexpr size_t INV_SERIAL_SIZE = 20;
constexpr size_t INV_DATE = 27;
constexpr size_t INV_DATE_SIZE = 11;
constexpr size_t INV_SITE = 38;
constexpr size_t INV_NAME = 39;
constexpr size_t INV_NAME_SIZE = 64;

// A text field as text: up to its first zero byte or its width.
void print_field(console_file *out, const char *label, const uint8_t *field, size_t width)
{
    // Sized for the widest field, the name, plus the closing zero. A caller's width must not
    // exceed INV_NAME_SIZE.
    char text[INV_NAME_SIZE + 1];
    size_t n = 0;
    // The width is tested before the byte is read, so a field filled to its end without a zero
    // does not run into the next one.
    while (n < width && field[n] != 0) {
        text[n] = static_cast<char>(field[n]);
        ++n;
    }
    text[n] = '\0';
    fputs(label, out);
    fputs(text, out);
    fputs("\r\n", out);
}

// Gregorian rule: 2028 is a leap year, 2100 is not and 2400 is.
bool is_leap_year(uint32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Accepts digits alone, with no sign or space, and writes the value only when all n characters
// fit. Meant for short fields, as the sum is not checked for overflow.
bool two_or_four_digits(const char *s, size_t n, uint32_t *value)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10u + static_cast<uint32_t>(s[i] - '0');
    }
    *value = v;
    return true;
}

// YYYY-MM-DD, a real day of a year from 2025 to 2999.
bool is_production_date(const char *s)
{
    static const uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t year = 0, month = 0, day = 0;
    // The length is tested first; the fixed positions after it are read only when the string has
    // all ten characters.
    if (strlen(s) != 10 || s[4] != '-' || s[7] != '-' || !two_or_four_digits(s, 4, &year) ||
        !two_or_four_digits(s + 5, 2, &month) || !two_or_four_digits(s + 8, 2, &day))
        return false;
    if (year < 2025 || year > 2999 || month < 1 || month > 12 || day < 1)
        return false;
    // The month is known to be 1 to 12 here, so the table index is valid. 2028-02-29 passes with
    // 28 + 1 days, while 2027-02-29 is refused.
    const uint32_t length = days[month - 1] + (month == 2 && is_leap_year(year) ? 1u : 0u);
    return day <= length;
}

// A token without its quotes: a leading quote character goes together with
// the next one.
void unquoted(const char *token, char *out, size_t width)
{
    // Copies at most width characters, drops the rest silently and writes no closing zero, so the
    // caller must provide a zeroed field with room to spare. With ' as the quote character, 'AB'C
    // becomes ABC.
    const char quote = static_cast<char>(g_core_settings.quote_char);
    size_t n = 0;
    if (quote != '\0' && token[0] == quote) {
        const char *end = strchr(token + 1, quote);
        // Without a closing quote everything after the opening one is taken.
        const size_t len = end ? static_cast<size_t>(end - token - 1) : strlen(token + 1);
        for (size_t i = 0; i < len; ++i) {
            if (n < width)
                out[n++] = token[1 + i];
        }
        if (end) {
            for (const char *p = end + 1; *p != '\0'; ++p)
                if (n < width)
                    out[n++] = *p;
        }
    } else {
        for (const char *p = token; *p != '\0'; ++p)
            if (n < width)
                out[n++] = *p;
    }
}

// The number may be written in any form that base 0 reads, such as 16 or 0x10. Above 255 it is
// refused, not cut to its low byte.
bool parse_byte(const char *s, uint8_t *out)
{
    uint32_t v = 0;
    if (!cons_parse_u32(s, 0, &v) || v > 255)
        return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

} // namespace

static int do_inventory_read(console_file *out, const cmd_entry *, int, char **)
{
    uint8_t r[wire::CameraEEPROMLayout::kSize] = {};
    const int rc = sys_access_rproc_inventory_read(r);
    if (rc != 0)
        return rc;
    // The type is stored lowest byte first: bytes 0x39 0x05 0 0 give 1337. Joining them by hand
    // works for any alignment and processor byte order.
    const uint32_t type = static_cast<uint32_t>(r[INV_TYPE]) | (static_cast<uint32_t>(r[INV_TYPE + 1]) << 8) |
                          (static_cast<uint32_t>(r[INV_TYPE + 2]) << 16) |
                          (static_cast<uint32_t>(r[INV_TYPE + 3]) << 24);
    print_field(out, "Product Name: ", r + INV_NAME, INV_NAME_SIZE);
    fprintf(out, "Product Type: %" PRIu32 "\r\n", type);
    fprintf(out, "HW Revision: %u.%u.%u\r\n", r[INV_REV_MAJOR], r[INV_REV_MINOR], r[INV_REV_PATCH]);
    print_field(out, "Serial Number: ", r + INV_SERIAL, INV_SERIAL_SIZE);
    print_field(out, "Production Date: ", r + INV_DATE, INV_DATE_SIZE);
    fprintf(out, "Production Site: %u\r\n", r[INV_SITE]);
    return 0;
}
LUMIVANT_CMD(invtry_read, 1, 1, CMD_FLAG_HIDDEN, 0, do_inventory_read, nullptr, "- print inventory content\n");

// Builds the complete record from its arguments and sends it only when every number and the date
// are valid, so a typing error leaves the stored inventory untouched.
static int do_inventory_write(console_file *, const cmd_entry *, int, char **argv)
{
    // Zeroed because the text fields rely on it: unquoted() and the date copy write no closing
    // zero of their own.
    uint8_t r[wire::CameraEEPROMLayout::kSize] = {};
    uint32_t type = 0;
    uint8_t site = 0;
    if (!cons_parse_u32(argv[1], 0, &type) || !parse_byte(argv[2], r + INV_REV_MAJOR) ||
        !parse_byte(argv[3], r + INV_REV_MINOR) || !parse_byte(argv[4], r + INV_REV_PATCH) ||
        !is_production_date(argv[6]) || !parse_byte(argv[7], &site))
        return -FW_EINVAL;
    // Mirrors do_inventory_read: 1337 is stored as 0x39, 0x05, 0, 0.
    for (int b = 0; b < 4; ++b)
        r[INV_TYPE + b] = static_cast<uint8_t>(type >> (8 * b));
    // One byte less than the field, so the serial number, cut to 19 characters if longer, always
    // ends in a zero.
    unquoted(argv[5], reinterpret_cast<char *>(r + INV_SERIAL), INV_SERIAL_SIZE - 1);
    // Exactly the ten characters is_production_date checked; the eleventh byte of the field stays
    // zero.
    memcpy(r + INV_DATE, argv[6], 10);
    r[INV_SITE] = site;
    unquoted(argv[8], reinterpret_cast<char *>(r + INV_NAME), INV_NAME_SIZE - 1);
    return sys_access_rproc_inventory_write(r);
}
LUMIVANT_CMD(invtry_write, 9, 9, CMD_FLAG_HIDDEN, 0, do_inventory_write, nullptr,
             "<prod_type> <hw_rev_major> <hw_rev_minor> <hw_rev_patch> <serial> <prod_date> <prod_site_id> "
             "'product name' - write inventory content\n");

static int do_inventory_erase(console_file *, const cmd_entry *, int, char **argv)
{
    // Compared before anything is sent. A wrong password gives the same code as any invalid
    // argument, and the inventory stays as it is.
    if (!password_matches(argv[1]))
        return -FW_EINVAL;
    return sys_access_rproc_inventory_erase();
}
// The name must agree with the entry in password.cpp's password_rows. command_takes_password
// compares against that list, and the event log's masking of the typed line depends on it.
LUMIVANT_CMD(invtry_erase, 2, 2, CMD_FLAG_HIDDEN, 0, do_inventory_erase, nullptr,
             "<passwd> - erase inventory content\n");
