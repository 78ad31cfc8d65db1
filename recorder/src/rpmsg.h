// The recorder's end of the RPMsg link at run time: the endpoint watcher
// that reads and dispatches one message per call, the two write functions,
// the handlers' status rule, the ping watchdog and the workers that answer
// after their handler has returned.
#pragma once

#include "lumivant_priv.h"

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t RPMSG_MAX_MESSAGE = 496;
constexpr size_t RPMSG_HEADER_SIZE = 8;
constexpr size_t RPMSG_CMD_TABLE_SIZE = 128;
// A handler slower than this is reported.
constexpr int RPMSG_SLOW_HANDLER_MS = 500;

// A request handler: the context, the message (whose buffer it may reuse
// for the answer) and its length. It answers exactly once.
using rpmsg_handler_fn = void (*)(lumivant_priv* priv, uint8_t* message, size_t length);

struct rpmsg_cmd_entry {
    int32_t size;              // exact message length; 0 or -1: a length from min_size up
    int32_t request;           // 1: must be a request; 0: no handler
    const char* name;
    rpmsg_handler_fn handler;
    int32_t min_size;          // shortest message whose fixed fields are all there
};

// One entry per message id, built from the wire catalogue.
extern const rpmsg_cmd_entry rpmsg_cmd_table[RPMSG_CMD_TABLE_SIZE];

// Replaces the handler of one id, for tests and stand-ins; null restores
// the table's. Sizes and directions stay the table's.
void rpmsg_set_handler(uint16_t id, rpmsg_handler_fn handler);

void rpmsg_poll_cb(int fd, void* user);
// Entered with the link mutex held; releases it after the read.
void rpmsg_handler(lumivant_priv* priv);

// Answers `request` with the header's request bit cleared, its id and tag,
// |status|, writing `length` bytes from `reply` (which may be the request's
// own buffer). Messages for a closed link are dropped with a warning.
void rpmsg_reply(lumivant_priv* priv, const uint8_t* request, uint8_t* reply, int status, size_t length);
void rpmsg_reply(rpmsg_link& link, const uint8_t* request, uint8_t* reply, int status, size_t length);
// Writes a message that Linux originates.
void rpmsg_send(lumivant_priv* priv, const void* message, size_t length);
void rpmsg_send(rpmsg_link& link, const void* message, size_t length);

// errno, or 22 when errno is 0.
int get_error();

void handle_ping(lumivant_priv* priv, uint8_t* message, size_t length);
void rpmsg_timeout(uint64_t id, void* user);

// Missed pings since program start.
int rpmsg_missed_pings();
void rpmsg_reset_missed_pings();

// The clock of the slow-handler check (milliseconds); null restores
// getMonotonicTimeMs.
using rpmsg_clock_fn = uint64_t (*)();
void rpmsg_set_clock(rpmsg_clock_fn clock);

// A request answered later, on a worker thread: its own copy of the message
// and the cycle's link record.
struct rpmsg_work {
    std::shared_ptr<rpmsg_link> link;
    uint8_t message[RPMSG_MAX_MESSAGE];
    size_t length;
};
using rpmsg_work_fn = void (*)(rpmsg_work& work);

// Starts `work` on a detached thread with errno cleared. 0 when started;
// otherwise the status to answer with: 12 without memory for the copy, 11
// when no thread could be started.
int rpmsg_start_worker(lumivant_priv* priv, const uint8_t* message, size_t length, rpmsg_work_fn work);
// Waits until no worker runs or the time is up; true when none runs.
bool rpmsg_wait_workers(unsigned timeout_ms);
size_t rpmsg_active_workers();
