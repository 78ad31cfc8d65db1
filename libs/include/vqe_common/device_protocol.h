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
//   kind DEV_REQ_MMAP   code: the page offset; bytes: u64 length, u32 prot,
//                       u32 flags (as given to mmap)
//   kind DEV_REQ_MUNMAP code: the mapping's id; no bytes
//   kind DEV_REQ_READ   code: the reader's buffer size; no bytes
// Answer: u32 kind (as asked), i32 result (>= 0, or a negative errno value),
//   u32 value, then bytes
//   DEV_REQ_OPEN   value: the longest message a write may carry (0: no
//                  limit); bytes: none, or u32 open flags (DEV_OPEN_*); a
//                  descriptor travels with a successful answer
//   DEV_REQ_IOCTL  value: 0; bytes: the argument as the device left it when
//                  the request reads one (_IOC_READ)
//   DEV_REQ_MMAP   value: the mapping's id; bytes: u64 offset into the
//                  shared memory that travels with a successful answer
//   DEV_REQ_MUNMAP value: 0
//   DEV_REQ_READ   result: the bytes read; value: wake-up tokens sent on
//                  the data descriptor so far; bytes: what was read
//
// Devices whose reads are records rather than messages (DEV_OPEN_READ_BY_
// REQUEST) use the data descriptor only for wake-ups: one byte (a token) is
// queued there when something becomes readable and none is outstanding, and
// a read is a request on the control connection. The reader drops exactly
// the tokens sent before the device answered, so a wake-up for later events
// stays and none goes stale.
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
    DEV_REQ_MUNMAP = 4,
    DEV_REQ_READ = 5,
};

// Open flags a device announces in its open answer.
constexpr uint32_t DEV_OPEN_READ_BY_REQUEST = 1u << 0;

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

// The argument of an ioctl: its direction (_IOC_READ, _IOC_WRITE) and size.
// Taken from the request number, except for the older requests whose number
// encodes neither (the framebuffer's FBIOGET_*), which a table gives.
void deviceIoctlShape(uint32_t request, unsigned& direction, size_t& size);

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

// A map request taken apart; false when it is malformed.
struct DeviceMapRequest {
    uint64_t page_offset = 0;
    uint64_t length = 0;
    int prot = 0;
    int flags = 0;
};
bool decodeDeviceMapRequest(const DeviceRequest& request, DeviceMapRequest& out);

// Answers a map request (server side): on success `memory` (a shared-memory
// descriptor) is passed with `offset` into it and the id the unmap will name;
// a negative `result` refuses the mapping with that errno value. 0 or -1
// with errno.
int sendDeviceMapAnswer(int control_fd, int32_t result, uint32_t map_id, int memory, uint64_t offset);

// Answers an open request with the data descriptor's far end, the write
// limit and the open flags. 0 or -1 with errno.
int sendDeviceOpenAnswer(int control_fd, int32_t result, uint32_t max_message, uint32_t open_flags,
                         int pass_fd);

// Sends frame bytes with an optional descriptor; receives a frame and an
// optional descriptor (-1 when none came). Used by both sides.
ssize_t sendFrame(int fd, const void* frame, size_t size, int pass_fd);
ssize_t receiveFrame(int fd, void* frame, size_t capacity, int* received_fd);

} // namespace vqe_common
