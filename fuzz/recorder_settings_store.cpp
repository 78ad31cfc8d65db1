// The settings file store under a stream of firmware requests: each step is
// [kind byte][length byte][payload]; kind picks INFO, LOAD, OPEN, SAVE,
// ACTIVATE, or the firmware's display page and log line. Every request gets
// exactly one answer of its form's length, and no file appears outside the
// two storage directories and the display directory.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config_store.h"
#include "maintenance.h"
#include "lumivant_priv.h"
#include "rpmsg.h"
#include "utilities.h"
#include "vqe_common/logger.h"
#include "wire/rpmsg.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// One instance serves the whole process. The handlers answer on priv.link->msg_fd, and the test
// reads those answers from peer, the other end of the same socket pair.
struct Harness {
    std::string root;
    lumivant_priv priv{};
    int peer = -1;

    Harness()
    {
        char dir[] = "/tmp/fuzz-store.XXXXXX";
        check(mkdtemp(dir) != nullptr);
        root = dir;
        setenv("CAMERA_ROOT", root.c_str(), 1);
        vqe_common::setLogLevel(vqe_common::LOG_LEVEL_OFF);
        setup_storage_dirs();
        fs::create_directories(root + "/tmp/display");
        int pair[2];
        // SOCK_SEQPACKET keeps each answer a separate datagram, so one recv gives one answer's
        // length. SOCK_NONBLOCK makes recv fail at once on an empty queue, where a blocking socket
        // would hang the run.
        check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
        priv.link = std::make_shared<rpmsg_link>();
        priv.link->msg_fd = pair[0];
        peer = pair[1];
        // Zero is a valid descriptor, so the zero-initialised value would make the first reset()
        // close standard input.
        priv.config_fd = -1;
    }

    ~Harness()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Clears what the previous input left in the shared context and store, so that a result
    // depends on one input only. The directories themselves stay, because only the constructor
    // makes them.
    void reset()
    {
        if (priv.config_fd >= 0)
            close(priv.config_fd);
        priv.config_fd = -1;
        priv.config_received = priv.config_size = 0;
        priv.config_name[0] = '\0';
        priv.config_persistent = false;
        const std::string display = root + "/tmp/display";
        for (const std::string& dir : {std::string(product_dir), std::string(persistent_dir), display})
            for (const auto& entry : fs::directory_iterator(dir))
                fs::remove_all(entry.path());
    }

    // The one answer: its length.
    ssize_t answer()
    {
        uint8_t buffer[RPMSG_MAX_MESSAGE + 1];
        const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        check(n >= 8);
        // The queue must now be empty: a second answer to the same request would be received here
        // and abort.
        check(recv(peer, buffer, sizeof buffer, 0) < 0);
        return n;
    }

    // Everything under the root lies in the storage directories.
    void contained()
    {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string p = entry.path().string();
            if (entry.is_directory())
                continue;
            // The slash added to each directory keeps a sibling whose name merely starts the same
            // from passing as inside it.
            check(p.rfind(std::string(product_dir) + "/", 0) == 0 || p.rfind(std::string(persistent_dir) + "/", 0) == 0 ||
                  p.rfind(root + "/tmp/display/", 0) == 0);
        }
    }
};

Harness& harness()
{
    static Harness h;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    h.reset();
    static const struct {
        uint16_t id;
        rpmsg_handler_fn handler;
        size_t min_payload;
    } kinds[] = {
        {wire::RPMSG_CONFIG_INFO, handle_config_info, 4},   {wire::RPMSG_CONFIG_LOAD, handle_config_load, 8},
        {wire::RPMSG_CONFIG_OPEN, handle_config_open, 8},   {wire::RPMSG_CONFIG_SAVE, handle_config_save, 0},
        {wire::RPMSG_CONFIG_ACTIVATE, handle_config_close, 0},
        {wire::RPMSG_DISPLAY, handle_display, 1},           {wire::RPMSG_LOG, handle_logging, 0},
    };
    size_t at = 0;
    for (int steps = 0; at + 2 <= size && steps < 64; ++steps) {
        // The modulus equals the number of rows in kinds, so every byte picks a valid one: 9 gives
        // row 2, OPEN.
        const auto& kind = kinds[data[at] % 7];
        // Doubling lets one byte reach 510 bytes. With 10 bytes of input left, a length byte of 20
        // asks for 40 and is cut to 10.
        size_t length = data[at + 1] * 2;
        at += 2;
        if (length > size - at)
            length = size - at;
        // Keeps the copy behind the 8-byte header within message.
        if (length > wire::kMaxPayload)
            length = wire::kMaxPayload;
        // The payload bytes are not skipped: at stays put, and they are read as the next step.
        if (kind.id == wire::RPMSG_CONFIG_ACTIVATE)
            length = 0;   // the dispatcher passes only its exact size
        // The handlers are called directly, so their minimum payload is enforced here. A short
        // step uses up its bytes and gets no answer to read.
        if (length < kind.min_payload) {
            at += length;
            continue;
        }
        uint8_t message[RPMSG_MAX_MESSAGE] = {};
        wire::rpmsg_header::request(kind.id).encode(wire::mut_bytes{message, 8});
        memcpy(message + 8, data + at, length);
        at += length;
        kind.handler(&h.priv, message, 8 + length);
        const ssize_t n = h.answer();
        // INFO answers with 4 bytes after the 8-byte header. LOAD's length varies, so only the
        // lower bound in answer() applies to it.
        if (kind.id == wire::RPMSG_CONFIG_INFO)
            check(n == 12);
        else if (kind.id != wire::RPMSG_CONFIG_LOAD)
            check(n == 8);
    }
    h.contained();
    return 0;
}
