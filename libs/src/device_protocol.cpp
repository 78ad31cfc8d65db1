/*
 * Packs and unpacks the little-endian frames that carry device open, mmap and ioctl traffic over a
 * socket, together with an optional file descriptor. A request arrives through
 * receiveDeviceRequest, which receives one message and splits it into kind, code and argument
 * bytes; map requests then go through decodeDeviceMapRequest. Replies are built as a DeviceAnswer
 * and leave through sendDeviceAnswer, which the map and open variants also use. No frame stores
 * its own length, so the code relies on one receive returning exactly one message.
 */
#include "vqe_common/device_protocol.h"

#include <cerrno>
#include <cstring>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vqe_common {

namespace {

// Writes byte by byte, so host byte order and the alignment of p do not matter: 0x01020304 is
// stored as 04 03 02 01.
void putU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t getU64(const uint8_t* p)
{
    // Low word first, matching putU64.
    return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}

void putU64(uint8_t* p, uint64_t v)
{
    putU32(p, static_cast<uint32_t>(v));
    putU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Requests that predate the size and direction bits.
struct IoctlShape {
    uint32_t request;
    // Seen from the caller, as in the _IOC macros: _IOC_READ means the driver fills the argument.
    unsigned direction;
    size_t size;
};
constexpr IoctlShape kUnencodedIoctls[] = {
    {FBIOGET_VSCREENINFO, _IOC_READ, sizeof(fb_var_screeninfo)},
    {FBIOGET_FSCREENINFO, _IOC_READ, sizeof(fb_fix_screeninfo)},
};

} // namespace

// The table is searched before the number is decoded. FBIOGET_VSCREENINFO is 0x4600, whose upper
// bits are zero, so the _IOC macros would give no direction and size 0 although the call fills a
// whole structure.
void deviceIoctlShape(uint32_t request, unsigned& direction, size_t& size)
{
    for (const IoctlShape& shape : kUnencodedIoctls) {
        if (shape.request == request) {
            direction = shape.direction;
            size = shape.size;
            return;
        }
    }
    direction = _IOC_DIR(request);
    size = _IOC_SIZE(request);
}

// Returns the frame length, or 0 when the frame does not fit or a nonzero size comes with a null
// argument. A null argument with size 0 is valid and gives a bare header.
size_t encodeDeviceRequest(uint32_t kind, uint32_t code, const void* argument, size_t size, uint8_t* out,
                           size_t capacity)
{
    if (capacity < DEV_FRAME_HEADER + size || (size != 0 && argument == nullptr))
        return 0;
    putU32(out, kind);
    putU32(out + 4, code);
    if (size != 0)
        memcpy(out + DEV_FRAME_HEADER, argument, size);
    return DEV_FRAME_HEADER + size;
}

bool decodeDeviceRequest(const uint8_t* frame, size_t size, DeviceRequest& out)
{
    if (size < DEV_FRAME_HEADER)
        return false;
    out.kind = getU32(frame);
    out.code = getU32(frame + 4);
    // Whatever follows the header is the argument, possibly nothing. A short frame returns earlier
    // and leaves out unchanged.
    out.argument.assign(frame + DEV_FRAME_HEADER, frame + size);
    return true;
}

size_t encodeDeviceAnswer(const DeviceAnswer& answer, uint8_t* out, size_t capacity)
{
    if (capacity < DEV_ANSWER_HEADER + answer.bytes.size())
        return 0;
    putU32(out, answer.kind);
    // The sign survives the trip: -22 travels as 0xFFFFFFEA and decodeDeviceAnswerHeader casts it
    // back.
    putU32(out + 4, static_cast<uint32_t>(answer.result));
    putU32(out + 8, answer.value);
    if (!answer.bytes.empty())
        memcpy(out + DEV_ANSWER_HEADER, answer.bytes.data(), answer.bytes.size());
    return DEV_ANSWER_HEADER + answer.bytes.size();
}

// Reads the fixed part only; the payload stays in the frame from DEV_ANSWER_HEADER onward for the
// caller to pick up.
bool decodeDeviceAnswerHeader(const uint8_t* frame, size_t size, uint32_t& kind, int32_t& result,
                              uint32_t& value)
{
    if (size < DEV_ANSWER_HEADER)
        return false;
    kind = getU32(frame);
    result = static_cast<int32_t>(getU32(frame + 4));
    value = getU32(frame + 8);
    return true;
}

// A negative pass_fd sends no descriptor. The kernel gives the receiver its own duplicate, so the
// caller still owns pass_fd afterwards.
ssize_t sendFrame(int fd, const void* frame, size_t size, int pass_fd)
{
    iovec iov{const_cast<void*>(frame), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // The length leaves out trailing padding, while msg_controllen above includes it through
        // CMSG_SPACE.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &pass_fd, sizeof(int));
    }
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a closed peer shows up as EPIPE instead of a SIGPIPE that could end
        // the process.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t receiveFrame(int fd, void* frame, size_t capacity, int* received_fd)
{
    // Set before anything can fail, so the caller can test it on every return. A descriptor stored
    // here belongs to the caller.
    if (received_fd != nullptr)
        *received_fd = -1;
    iovec iov{frame, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
        // exec could inherit them.
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return n;
    // Take the first descriptor passed; close any others so none leak.
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        // Subtracting the header leaves the payload. With a 16-byte header, a cmsg_len of 24 gives
        // 8 / 4 = 2 descriptors.
        size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            if (received_fd != nullptr && *received_fd < 0)
                *received_fd = passed;
            else
                close(passed);
        }
    }
    return n;
}

// Returns 1 for a decoded request, 0 for an empty receive such as a closed peer, and -1 with errno
// set on failure.
int receiveDeviceRequest(int control_fd, DeviceRequest& out)
{
    uint8_t frame[DEV_FRAME_MAX];
    int stray = -1;
    ssize_t n = receiveFrame(control_fd, frame, sizeof frame, &stray);
    // Requests carry no descriptor, so one that arrives is closed before any of the returns below.
    if (stray >= 0)
        close(stray);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    if (!decodeDeviceRequest(frame, static_cast<size_t>(n), out)) {
        errno = EPROTO;
        return -1;
    }
    return 1;
}

int sendDeviceAnswer(int control_fd, const DeviceAnswer& answer, int pass_fd)
{
    uint8_t frame[DEV_FRAME_MAX];
    size_t size = encodeDeviceAnswer(answer, frame, sizeof frame);
    if (size == 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return sendFrame(control_fd, frame, size, pass_fd) < 0 ? -1 : 0;
}

// The 16 argument bytes are a 64-bit length, then 32-bit prot and flags. The page offset travels
// in the code field.
bool decodeDeviceMapRequest(const DeviceRequest& request, DeviceMapRequest& out)
{
    if (request.kind != DEV_REQ_MMAP || request.argument.size() != 16)
        return false;
    out.page_offset = request.code;
    out.length = getU64(request.argument.data());
    out.prot = static_cast<int>(getU32(request.argument.data() + 8));
    out.flags = static_cast<int>(getU32(request.argument.data() + 12));
    return true;
}

int sendDeviceMapAnswer(int control_fd, int32_t result, uint32_t map_id, int memory, uint64_t offset)
{
    DeviceAnswer answer;
    answer.kind = DEV_REQ_MMAP;
    answer.result = result;
    if (result >= 0) {
        // A successful map answer must carry the memory descriptor; a failed one is a bare header
        // and ignores it.
        if (memory < 0) {
            errno = EBADF;
            return -1;
        }
        answer.value = map_id;
        answer.bytes.resize(8);
        putU64(answer.bytes.data(), offset);
    }
    return sendDeviceAnswer(control_fd, answer, result >= 0 ? memory : -1);
}

int sendDeviceOpenAnswer(int control_fd, int32_t result, uint32_t max_message, uint32_t open_flags, int pass_fd)
{
    DeviceAnswer answer;
    answer.kind = DEV_REQ_OPEN;
    answer.result = result;
    if (result >= 0) {
        answer.value = max_message;
        // Zero flags are left out, so the payload is either empty or 4 bytes. Unlike a map answer,
        // success here may go without a descriptor.
        if (open_flags != 0) {
            answer.bytes.resize(4);
            putU32(answer.bytes.data(), open_flags);
        }
    }
    return sendDeviceAnswer(control_fd, answer, result >= 0 ? pass_fd : -1);
}

} // namespace vqe_common
