#pragma once
// The host's stand-in for the shared memory, the virtio rings and the IPI
// between the two processors: a Unix SOCK_SEQPACKET socket on which one
// datagram is one RPMsg message and end-of-file is Linux going away. A
// reader thread only queues datagrams and raises the IPI line; the messages
// reach the endpoint on the firmware thread when the link processes its
// notification.

#include <cstddef>
#include <cstdint>

// Creates the link socket at `path` (owner-only permissions; an old socket
// file there is replaced) and starts accepting one peer at a time. 0 or a
// negative errno value. Without a socket, bring-up of the link fails.
int host_link_listen(const char* path);
// Stops the reader, closes the sockets and removes the socket file; the
// queue is emptied (tests).
void host_link_shutdown();

bool host_link_listening();
// A peer is connected (it may not have opened the channel yet).
bool host_link_peer_connected();
// Datagrams and hang-ups the firmware has not taken yet (tests).
size_t host_link_queued();
// Datagrams longer than a message that were dropped.
uint32_t host_link_dropped_oversize();
// Times the firmware rang Linux's doorbell (the IPI raise register).
uint32_t host_link_kicks();
// The IPI register block model, as Linux's side sees it (tests).
uint32_t host_link_ipi_register(uint32_t offset);
