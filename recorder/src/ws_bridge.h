// The websocket console bridge as the link sees it: a wake-up descriptor
// that the websocket side signals when text for console 2 waits, and its
// mainloop handler.
#pragma once

// The bridge's event descriptor (one per process), or -1.
int ws_init();
void ws2rproc_handler(int fd, void* user);
