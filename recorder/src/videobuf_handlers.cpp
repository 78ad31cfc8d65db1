/*
 * Answers the firmware's video buffer requests: the payload behind the RPMsg header is decoded,
 * the engine in priv->videobuf is called, and its result goes back as a status. A configuration
 * request creates that engine and the start, stop and terminate requests drive its life, so the
 * pointer may be null whenever another request arrives. The record, play and file handlers pass
 * the pointer on unchecked and report what the engine returns for it. Replies without data reuse
 * the request buffer, while replies with data are built in an answer_buffer, with zeros or
 * defaults in place of results the engine did not deliver.
 */
#include "videobuf_handlers.h"

#include "mainloop.h"
#include "rpmsg.h"
#include "smartd_workers.h"
#include "videobuf.h"

#include "vqe_common/logger.h"

#include <cerrno>
#include <cstring>

using namespace vqe_common;

namespace {

// An engine result as the firmware's status: an engine error number is
// sent as it is, since error lines on the way may have left another errno
// behind; a plain refusal (-1) carries errno.
int status_of(int result)
{
    if (result == 0)
        return 0;
    // The firmware gets positive codes, so -EINVAL goes out as EINVAL. The value -1 is kept apart
    // because it would otherwise read as EPERM.
    if (result < 0 && result != -1)
        return -result;
    return get_error();
}

wire::const_bytes payload(const uint8_t* message, size_t length)
{
    return wire::const_bytes(message, length).from(RPMSG_HEADER_SIZE);
}

// The answer buffer: header room, then the payload.
struct answer_buffer {
    // The 64 payload bytes bound what a handler may encode; body() starts behind the header room,
    // so handlers never write over the header.
    uint8_t bytes[RPMSG_HEADER_SIZE + 64] = {};
    wire::mut_bytes body() { return wire::mut_bytes(bytes + RPMSG_HEADER_SIZE, sizeof bytes - RPMSG_HEADER_SIZE); }
};

// The request serves as its own reply here, so a handler must have decoded all it needs from the
// message before calling this.
void reply_header(lumivant_priv* priv, uint8_t* message, int status)
{
    rpmsg_reply(priv, message, message, status, RPMSG_HEADER_SIZE);
}

} // namespace

// Replaces the engine: the old one is destroyed before the new one is set up, so two engines never
// hold the DMA memory side by side. If the set-up fails, the pointer stays null and the old
// configuration is gone too.
void handle_vbuf_config(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    if (priv->videobuf != nullptr) {
        logWarn("Destroying buffer before config\n");
        videobuf_destroy(priv->videobuf);
        priv->videobuf = nullptr;
    }
    wire::vbuf_config conf;
    conf.decode(payload(message, length));
    priv->videobuf = videobuf_init(VIDEOBUF_DEVICE, &conf);
    // videobuf_init reports its failed step through errno, which is read here before another call
    // can change it.
    reply_header(priv, message, priv->videobuf != nullptr ? 0 : get_error());
}

void handle_vbuf(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::rpmsg_header header;
    header.decode(wire::const_bytes(message, length));
    const uint16_t id = header.id();
    // Termination is handled ahead of the null check, so it works without a configured engine. The
    // main loop is only asked to exit; the reply is still sent from here.
    if (id == wire::RPMSG_VBUF_TERM) {
        mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
        reply_header(priv, message, 0);
        return;
    }
    if (priv->videobuf == nullptr) {
        logWarn("videobuf not initialized\n");
        reply_header(priv, message, EINVAL);
        return;
    }
    int status = 0;
    if (id == wire::RPMSG_VBUF_START) {
        status = status_of(videobuf_start(priv->videobuf));
    } else if (id == wire::RPMSG_VBUF_STOP) {
        videobuf_destroy(priv->videobuf);
        // Clearing the pointer makes a second stop, or a start without a new configuration, end in
        // the EINVAL reply above.
        priv->videobuf = nullptr;
    }
    reply_header(priv, message, status);
}

void handle_record_start(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::videobuf_record_params params;
    params.decode(payload(message, length));
    int result = videobuf_record_start(priv->videobuf, &params);
    answer_buffer answer;
    // The reply begins as a copy of the request's header and parameters, so a refused start
    // returns the parameters as they came.
    memcpy(answer.bytes, message, RPMSG_HEADER_SIZE + wire::videobuf_record_params::kSize);
    // Zero and above are buffer indexes, so buffer 0 is a success and only negative results are
    // errors.
    if (result < 0) {
        rpmsg_reply(priv, message, answer.bytes, status_of(result),
                    RPMSG_HEADER_SIZE + wire::videobuf_record_params::kSize);
        return;
    }
    // The engine's choice replaces the requested buffer, and the encoded parameters overwrite the
    // copy made above.
    params.buffer = result;
    params.encode(answer.body());
    // Runs only once recording has started. A worker that cannot be started is logged, and the
    // firmware still gets a success because the recording goes on.
    if (start_detached(smartd_stop) != 0)
        reportError("Failed to start smartd-stop worker thread\n");
    rpmsg_reply(priv, message, answer.bytes, 0, RPMSG_HEADER_SIZE + wire::videobuf_record_params::kSize);
}

void handle_record_stop(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    int result = videobuf_record_stop(priv->videobuf);
    // smartd comes back only after a successful stop; a failed one leaves it as it was.
    if (result == 0 && start_detached(smartd_start) != 0)
        reportError("Failed to start smartd-start worker thread\n");
    reply_header(priv, message, status_of(result));
}

void handle_record_info(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    wire::videobuf_record_state state;
    int result = videobuf_record_getstate(priv->videobuf, &state);
    if (result != 0)
        state = wire::videobuf_record_state{0, 0, 0, 0};
    answer_buffer answer;
    state.encode(answer.body());
    rpmsg_reply(priv, message, answer.bytes, status_of(result),
                RPMSG_HEADER_SIZE + wire::videobuf_record_state::kSize);
}

void handle_play_start(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::videobuf_play_params params;
    params.decode(payload(message, length));
    // Speed 0 on the buffer being played, with no frame to show, pauses it;
    // speed 0 on another buffer or frame switches there paused.
    if (wire::play_flags::speed(params.flags) == 0 && params.buffer != -1 && params.frame < 0) {
        wire::videobuf_play_params now;
        // Both numbers count from 0 here. With buffer 2 playing, a request for buffer 2 at speed 0
        // takes this way, and one for buffer 1 falls through to videobuf_play_start.
        if (videobuf_play_getstate(priv->videobuf, &now) == 0 && now.buffer >= 0 && now.buffer == params.buffer) {
            reply_header(priv, message, status_of(videobuf_play_pause(priv->videobuf)));
            return;
        }
    }
    uint64_t user_data = 0;
    int result = videobuf_play_start(priv->videobuf, &params, &user_data);
    if (result != 0)
        user_data = 0;
    answer_buffer answer;
    wire::put_u64(answer.body().data, user_data);
    rpmsg_reply(priv, message, answer.bytes, status_of(result), RPMSG_HEADER_SIZE + 8);
}

void handle_play_pause(lumivant_priv* priv, uint8_t* message, size_t)
{
    logTrace("Enter %s()\n", __func__);
    reply_header(priv, message, status_of(videobuf_play_pause(priv->videobuf)));
}

void handle_play_seek(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::play_seek_word word;
    word.decode(payload(message, length));
    play_seek_result result{};
    int r = videobuf_play_seek(priv->videobuf, &word.word, &result);
    answer_buffer answer;
    // The firmware learns the position after the seek, already limited to the buffer; a refused
    // seek answers 0 together with its error status.
    wire::put_u32(answer.body().data, r == 0 ? result.after : 0);
    rpmsg_reply(priv, message, answer.bytes, status_of(r), RPMSG_HEADER_SIZE + 4);
}

void handle_play_info(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::rpmsg_play_info request;
    request.decode(payload(message, length));
    wire::rpmsg_play_info info;
    // These defaults stand for no buffer and no frame, and are sent when nothing is playing.
    info.buffer = -1;
    info.frame = 0xFFFFFFFFu;
    int result = 0;
    bool done = false;
    // Requests count buffers from 1, the engine from 0: request 3 asks for index 2, while 0 or
    // less asks for the buffer being played.
    if (request.buffer <= 0) {
        wire::videobuf_play_params state;
        result = videobuf_play_getstate(priv->videobuf, &state);
        if (result == 0) {
            info.flags = state.flags;
            info.buffer = state.buffer;
            info.frame = static_cast<uint32_t>(state.frame);
        }
        // Playing nothing is not an error: the reply then has status 0 and buffer -1.
        done = result != 0 || info.buffer == -1;
    } else {
        info.buffer = request.buffer - 1;
    }
    if (!done) {
        wire::videobuf_fileinfo file;
        result = videobuf_getfileinfo(priv->videobuf, static_cast<uint32_t>(info.buffer), &file);
        if (result == 0) {
            // The file's own position replaces the one from the play state, so both ways of asking
            // report the same source.
            info.frame = file.position;
            info.mark_in = file.mark_in;
            info.mark_out = file.mark_out;
        }
        logDebug("%s(): bufidx = %d, frmidx = %d, mark_in = %d, mark_out = %d, ret = %d\n", "handle_play_info",
                 static_cast<int>(info.buffer), static_cast<int>(info.frame), static_cast<int>(info.mark_in),
                 static_cast<int>(info.mark_out), result);
    }
    answer_buffer answer;
    info.encode(answer.body());
    rpmsg_reply(priv, message, answer.bytes, status_of(result), RPMSG_HEADER_SIZE + wire::rpmsg_play_info::kSize);
}

void handle_play_mark(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::videobuf_mark_params params;
    params.decode(payload(message, length));
    reply_header(priv, message, status_of(videobuf_play_mark(priv->videobuf, &params)));
}

void handle_play_stop(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::videobuf_play_params params;
    params.decode(payload(message, length));
    logInfo("%s(): bufidx = %d\n", "handle_play_stop", static_cast<int>(params.buffer));
    // Without a buffer number the request goes to videobuf_play_start, where the live-view and
    // test-pattern modes stop playback of every buffer. Numbers from 1 stop that one buffer.
    int result = params.buffer <= 0 ? videobuf_play_start(priv->videobuf, &params, nullptr)
                                    : videobuf_play_stop(priv->videobuf, &params);
    reply_header(priv, message, status_of(result));
}

void handle_file_info(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::const_bytes in = payload(message, length);
    // A payload too short for an index becomes all ones, leaving the engine to judge it as an
    // index.
    uint32_t index = in.size >= 4 ? wire::get_u32(in.data) : 0xFFFFFFFFu;
    wire::videobuf_fileinfo info;
    int result = videobuf_getfileinfo(priv->videobuf, index, &info);
    if (result != 0)
        info = wire::videobuf_fileinfo{};
    answer_buffer answer;
    info.encode(answer.body());
    rpmsg_reply(priv, message, answer.bytes, status_of(result),
                RPMSG_HEADER_SIZE + wire::videobuf_fileinfo::kSize);
}

void handle_file_free(lumivant_priv* priv, uint8_t* message, size_t length)
{
    logTrace("Enter %s()\n", __func__);
    wire::const_bytes in = payload(message, length);
    uint32_t index = in.size >= 4 ? wire::get_u32(in.data) : 0xFFFFFFFFu;
    // The all-ones index of a short payload arrives in the engine as -1.
    reply_header(priv, message, status_of(videobuf_file_reset(priv->videobuf, static_cast<int>(index))));
}
