// Until the websocket server exists nothing signals the bridge: its event
// descriptor is registered like the real one and drained when it fires.
#include "ws_bridge.h"

#include "vqe_common/logger.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

int ws_init()
{
    static int event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return event_fd;
}

void ws2rproc_handler(int fd, void*)
{
    vqe_common::logTrace("Enter %s()\n", __func__);
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
}
