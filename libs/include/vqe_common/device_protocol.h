// The simulator's side of the device interface and the framing both sides
// share. A simulated device node is a listening Unix SOCK_SEQPACKET socket.
// Each devOpen makes one control connection to it and sends an open request;
// the answer passes the data descriptor (one end of a socket pair) with
// SCM_RIGHTS. Ioctls are request/answer pairs on the control connection.
//
// Request, little endian:  u32 kind, u32 code, then the argument bytes
//   kind DEV_REQ_OPEN   code: the open flags
//   kind DEV_REQ_IOCTL  code: the ioctl request; bytes: the argument when
//                       the request writes one (_IOC_WRITE), else none
//   kind DEV_REQ_MMAP   reserved for passing a shared-memory descriptor
// Answer: u32 kind (as asked), i32 result (>= 0, or a negative errno value),
//   u32 value, then bytes
//   DEV_REQ_OPEN   value: the longest message a write may carry (0: no
//                  limit); a descriptor travels with a successful answer
//   DEV_REQ_IOCTL  value: 0; bytes: the argument as the device left it when
//                  the request reads one (_IOC_READ)
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace vqe_common {

enum DeviceRequestKind : uint32_t {
    DEV_REQ_OPEN = 1,
    DEV_REQ_IOCTL = 2,
    DEV_REQ_MMAP = 3,
};

constexpr size_t DEV_FRAME_HEADER = 8;
constexpr size_t DEV_ANSWER_HEADER = 12;
// The largest frame on a control connection (an ioctl argument is at most
// 16383 bytes by its encoding; the devices here use far less).
constexpr size_t DEV_FRAME_MAX = 4096;

struct DeviceRequest {
    uint32_t kind = 0;
    uint32_t code = 0;
    std::vector<uint8_t> argument;
};

struct DeviceAnswer {
    uint32_t kind = 0;
    int32_t result = 0;
    uint32_t value = 0;
    std::vector<uint8_t> bytes;
};

// Frame encoders and decoders; decode is false for a malformed frame.
size_t encodeDeviceRequest(uint32_t kind, uint32_t code, const void* argument, size_t size,
                           uint8_t* out, size_t capacity);
bool decodeDeviceRequest(const uint8_t* frame, size_t size, DeviceRequest& out);
size_t encodeDeviceAnswer(const DeviceAnswer& answer, uint8_t* out, size_t capacity);
bool decodeDeviceAnswerHeader(const uint8_t* frame, size_t size, uint32_t& kind, int32_t& result,
                              uint32_t& value);

// Server side (the simulator). Receives one request: 1, 0 at end-of-file,
// -1 with errno (EPROTO for a malformed frame).
int receiveDeviceRequest(int control_fd, DeviceRequest& out);
// Sends one answer, with `pass_fd` attached when it is >= 0. 0 or -1 with
// errno.
int sendDeviceAnswer(int control_fd, const DeviceAnswer& answer, int pass_fd = -1);

// Sends frame bytes with an optional descriptor; receives a frame and an
// optional descriptor (-1 when none came). Used by both sides.
ssize_t sendFrame(int fd, const void* frame, size_t size, int pass_fd);
ssize_t receiveFrame(int fd, void* frame, size_t capacity, int* received_fd);

} // namespace vqe_common
