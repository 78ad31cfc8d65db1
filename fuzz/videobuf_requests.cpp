// Video buffer requests from the firmware: arbitrary RPMsg messages through
// the recorder's receive path into the real handlers and the real videobuf
// engine, against the simulated video buffer device and small disk images.
// Beyond the sanitizers: every request of the video buffer range is answered
// exactly once, at once, with its id and tag and the request bit clear, and
// the device holds no mapping, open or interrupt user once the engine is
// gone.
//
// Input: messages, each a length byte and that many bytes. Closing a buffer
// file waits for the kernel's AIO context to go (tens of milliseconds), so
// an input configures at most twice and at most two buffers each.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "lumivant_priv.h"
#include "mainloop.h"
#include "rpmsg.h"
#include "support/engine_root.h"
#include "videobuf.h"
#include "wire/rpmsg.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

bool videoRequest(unsigned id)
{
    return (id >= 1 && id <= 4) || (id >= 16 && id <= 18) || (id >= 32 && id <= 37) || id == 48 || id == 49;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::engine_root("/tmp/fuzz-videobuf.XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_support::EngineDevice device(fuzz_support::engine_root("/tmp/fuzz-videobuf.XXXXXX"));
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
    auto* priv = new lumivant_priv();
    priv->link = std::make_shared<rpmsg_link>();
    priv->link->msg_fd = pair[0];
    priv->ctl_fd = -1;
    priv->rpmsg_timer = RPMSG_TIMER_NONE;
    priv->config_fd = -1;
    priv->ws_fd = -1;

    size_t at = 0;
    int configs = 0;
    for (int messages = 0; at < size && messages < 16; ++messages) {
        size_t length = data[at++];
        if (length > size - at)
            length = size - at;
        uint8_t message[256];
        memcpy(message, data + at, length);
        at += length;
        wire::rpmsg_header head;
        if (head.decode(wire::const_bytes(message, length)) && head.id() == wire::RPMSG_VBUF_CONFIG) {
            if (++configs > 2)
                continue;
            // record_bufs (payload bytes 12-13) at most 2.
            if (length >= 8 + 14 && (message[8 + 12] > 2 || message[8 + 13] != 0)) {
                message[8 + 12] = 2;
                message[8 + 13] = 0;
            }
        }
        if (send(pair[1], message, length, 0) != static_cast<ssize_t>(length))
            break;
        priv->link->mutex.lock();
        rpmsg_handler(priv);

        wire::rpmsg_header sent;
        bool video = sent.decode(wire::const_bytes(message, length)) && sent.is_request() && videoRequest(sent.id());
        int answers = 0;
        uint8_t answer[RPMSG_MAX_MESSAGE + 1];
        ssize_t n;
        while ((n = recv(pair[1], answer, sizeof answer, MSG_DONTWAIT)) >= 0) {
            check(n >= 8 && n <= static_cast<ssize_t>(RPMSG_MAX_MESSAGE));
            wire::rpmsg_header got;
            check(got.decode(wire::const_bytes(answer, static_cast<size_t>(n))));
            if (video) {
                check(!got.is_request() && got.id() == sent.id() && got.tag == sent.tag);
                ++answers;
            }
        }
        if (video)
            check(answers == 1);
    }

    if (priv->videobuf != nullptr)
        videobuf_destroy(priv->videobuf);
    priv->videobuf = nullptr;
    close(pair[0]);
    close(pair[1]);
    delete priv;
    return 0;
}
