// The link context of one firmware-link cycle and the bring-up steps behind
// lumivant_init: load and start the firmware through remoteproc, bind the
// channel to rpmsg_chrdev, create and open the endpoint. Shared by the
// receive path and every RPMsg handler.
#pragma once

#include "lumivant.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

struct videobuf_engine;

// The endpoint of one cycle with the mutex that orders every read, write,
// open and close on it. Held by the context and by each worker that answers
// later, so a late answer finds the record closed instead of freed memory
// or the next cycle's endpoint behind a reused descriptor number.
struct rpmsg_link {
    std::mutex mutex;
    int msg_fd = -1;
    bool closed = false;
};

// rpmsg_timer when no watchdog timer exists.
constexpr uint64_t RPMSG_TIMER_NONE = UINT64_MAX;
constexpr size_t LUMIVANT_NAME_SIZE = 128;
constexpr size_t LUMIVANT_PATH_SIZE = 4096;
constexpr size_t LUMIVANT_CONFIG_NAME_SIZE = 497;  // the 496 characters a request can name

struct lumivant_priv {
    std::shared_ptr<rpmsg_link> link;          // the link mutex and msg_fd
    char rproc_path[LUMIVANT_PATH_SIZE];
    char virtio_name[LUMIVANT_NAME_SIZE];
    char channel_dir[LUMIVANT_NAME_SIZE];
    char firmware[LUMIVANT_NAME_SIZE];
    unsigned rproc_index;
    int ctl_fd;                                // RPMsg control device, -1 when closed
    uint64_t rpmsg_timer;                      // ping watchdog, RPMSG_TIMER_NONE when none
    // When an expiry of the ping watchdog found messages still unread on the
    // endpoint and waited for them; 0 when it waits for none.
    uint64_t watchdog_deferred_since;
    int ws_fd;                                 // the websocket bridge's wake-up descriptor
    // The settings file being written by the firmware.
    int config_fd;                             // -1 when none
    uint32_t config_received;
    uint32_t config_size;
    bool config_persistent;
    char config_name[LUMIVANT_CONFIG_NAME_SIZE];
    videobuf_engine* videobuf;                 // null until the firmware configures buffers
};

// Waits and periods of the link; tests shorten them.
struct lumivant_timing {
    unsigned state_poll_ms = 1000;   // between reads of the remoteproc state
    unsigned state_tries = 11;       // reads before giving up
    unsigned settle_ms = 1000;       // after modprobe, before the channel search
    int watchdog_ms = 5000;          // ping watchdog period
    // While a worker owes the firmware an answer the firmware cannot ping;
    // a miss is not counted for up to this long.
    int owed_answer_max_ms = 60000;
};
void lumivant_set_timing(const lumivant_timing& timing);
const lumivant_timing& lumivant_get_timing();

// The process-wide state (endpoint counter, first-call flag, missed pings)
// back to program start; for tests.
void lumivant_reset_process_state();

int start_remote(lumivant_priv* priv);
int stop_remote(lumivant_priv* priv);
int get_channel(lumivant_priv* priv, const char* channel);
int create_endpoint(lumivant_priv* priv, const char* channel);
// 0 with the first entry of `path` (directory order) whose name begins with
// `prefix`, or -1.
int finddir(const char* path, const char* prefix, char out[LUMIVANT_NAME_SIZE]);
