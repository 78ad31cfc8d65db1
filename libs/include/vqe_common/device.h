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
#include <sys/mman.h>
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

// mmap(2) of the device at `offset` (a multiple of the page size; drivers
// choose what to map by its page number). On a simulated node the device
// answers with a shared-memory descriptor and an offset into it, which is
// mapped here with the caller's protection and flags: with MAP_SHARED both
// sides see the same bytes. MAP_FAILED with errno on failure.
void* devMmap(void* address, size_t length, int prot, int flags, int fd, off_t offset);

// munmap(2). The device of a simulated mapping hears of it before this
// returns, as a driver sees its mapping closed; such a mapping is unmapped
// whole (EINVAL for a part of it). A mapping outlives devClose of its
// descriptor, and the device sees the file released only after its last
// mapping is gone.
int devMunmap(void* address, size_t length);

// The poll events that show `events` of the device on this descriptor: the
// same events on a real node; a simulated node shows POLLPRI (a device's
// interrupt) as readability.
short devPollEvents(int fd, short events);

} // namespace vqe_common
