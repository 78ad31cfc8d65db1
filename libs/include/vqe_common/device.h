// The device interface: how the Linux programs reach device nodes that need
// message, ioctl or mmap semantics (the RPMsg control device and endpoints,
// later the video buffer device, the framebuffer, spidev).
//
// On the camera every call is the system call of the same name. When the
// node is a Unix socket (the simulated board serves it under a camera root),
// the same calls speak the simulator's protocol instead (device_protocol.h):
// the open returns a SOCK_SEQPACKET descriptor on which one datagram is one
// message, so poll() on it sees readability exactly when a message waits and
// end-of-file when the device goes away; ioctls travel on a second, private
// connection and never touch the data descriptor.
//
// Paths are real paths (root them first); results and errno are those of
// the system calls.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace vqe_common {

// open(2): the descriptor, or -1 with errno. O_NONBLOCK is honoured on
// simulated nodes; their descriptors are always close-on-exec.
int devOpen(const char* path, int flags);

// read(2) and write(2). On a simulated node one write is one message: a
// message longer than the node's limit fails with EMSGSIZE and sends
// nothing, a full queue gives EAGAIN (non-blocking) and a device that went
// away EPIPE (never SIGPIPE).
ssize_t devRead(int fd, void* buffer, size_t size);
ssize_t devWrite(int fd, const void* buffer, size_t size);

// ioctl(2) with a pointer argument whose size and direction the request
// number encodes (_IOW, _IOR, _IOWR, _IO). spidev's SPI_IOC_MESSAGE(n)
// reaches a simulated node with its buffers: the n transfer records (buffer
// pointers cleared), then each transfer's tx bytes; the device answers all
// rx bytes in order, which land in the callers' rx buffers; the result is
// the message's total length, as from the kernel.
int devIoctl(int fd, unsigned long request, void* argument);

// close(2); also ends the simulator connection behind the descriptor.
int devClose(int fd);

// Whether the descriptor came from a simulated node.
bool devIsSimulated(int fd);

} // namespace vqe_common
