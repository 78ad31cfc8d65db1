#include "vqe_common/device.h"

#include "vqe_common/device_protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vqe_common {

namespace {

// A simulator that does not answer an ioctl within this time is taken as
// gone: the call fails with ETIMEDOUT instead of hanging the caller.
constexpr int kControlTimeoutS = 10;

// Descriptors opened on simulated nodes. A handful are open at a time, so a
// small table scanned under one lock is enough and never allocates.
constexpr size_t kMaxSimulated = 64;

struct Simulated {
    int data_fd = -1;
    int control_fd = -1;
    uint32_t max_message = 0;
    uint32_t open_flags = 0;
    // Wake-up tokens taken off the data descriptor so far.
    uint32_t tokens_drained = 0;
};

// Mappings of simulated devices: the control connection they were made on
// and the id the device gave them. A control connection stays open while a
// mapping made on it lives, as a mapping holds the file in the kernel.
struct Mapping {
    void* address = nullptr;
    size_t length = 0;
    int control_fd = -1;
    uint32_t id = 0;
    bool unmapping = false; // gone from memory, the device not yet told
};
constexpr size_t kMaxMappings = 64;
Mapping g_mappings[kMaxMappings];

std::mutex g_table_mutex;
Simulated g_table[kMaxSimulated];
// One ioctl at a time per process keeps request and answer paired on each
// control connection; ioctls are rare next to reads and writes.
std::mutex g_ioctl_mutex;

bool findSimulated(int fd, Simulated& out)
{
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (const Simulated& s : g_table) {
        if (s.data_fd == fd) {
            out = s;
            return true;
        }
    }
    return false;
}

bool addSimulated(const Simulated& entry)
{
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (Simulated& s : g_table) {
        if (s.data_fd < 0) {
            s = entry;
            return true;
        }
    }
    return false;
}

bool takeSimulated(int fd, Simulated& out)
{
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (Simulated& s : g_table) {
        if (s.data_fd == fd) {
            out = s;
            s = Simulated{};
            return true;
        }
    }
    return false;
}

// Whether a mapping still holds the control connection (table lock held).
bool controlHeldLocked(int control_fd)
{
    for (const Mapping& m : g_mappings)
        if (m.address != nullptr && m.control_fd == control_fd)
            return true;
    for (const Simulated& s : g_table)
        if (s.data_fd >= 0 && s.control_fd == control_fd)
            return true;
    return false;
}

void closeKeepingErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// One request and its answer on a control connection. The answer's result
// (>= 0 or a negative errno value), or -errno when the exchange failed.
int exchange(int control_fd, uint32_t kind, uint32_t code, const void* argument, size_t size, void* out,
             size_t out_size, uint32_t* value, int* passed_fd, size_t* out_bytes = nullptr)
{
    uint8_t frame[DEV_FRAME_MAX];
    size_t length = encodeDeviceRequest(kind, code, argument, size, frame, sizeof frame);
    if (length == 0)
        return -EINVAL;
    if (sendFrame(control_fd, frame, length, -1) < 0)
        return errno == EPIPE || errno == ECONNRESET ? -EIO : -errno;
    int received = -1;
    ssize_t n = receiveFrame(control_fd, frame, sizeof frame, &received);
    if (n < 0)
        return errno == EAGAIN ? -ETIMEDOUT : -errno;
    uint32_t answer_kind = 0;
    int32_t result = 0;
    uint32_t answer_value = 0;
    if (n == 0 || !decodeDeviceAnswerHeader(frame, static_cast<size_t>(n), answer_kind, result, answer_value) ||
        answer_kind != kind) {
        if (received >= 0)
            close(received);
        return n == 0 ? -EIO : -EPROTO;
    }
    // A failure must name an errno value: anything else is a broken answer.
    if (result < -4095) {
        if (received >= 0)
            close(received);
        return -EPROTO;
    }
    size_t bytes = static_cast<size_t>(n) - DEV_ANSWER_HEADER;
    if (out != nullptr && out_size != 0)
        memcpy(out, frame + DEV_ANSWER_HEADER, bytes < out_size ? bytes : out_size);
    if (out_bytes != nullptr)
        *out_bytes = bytes;
    if (value != nullptr)
        *value = answer_value;
    if (passed_fd != nullptr)
        *passed_fd = received;
    else if (received >= 0)
        close(received);
    return result;
}

int openSimulated(const char* path, int flags)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);

    int control = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (control < 0)
        return -1;
    timeval timeout{kControlTimeoutS, 0};
    setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(control, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A node whose server is gone is a device without a driver.
        int error = errno == ECONNREFUSED ? ENXIO : errno;
        close(control);
        errno = error;
        return -1;
    }

    uint32_t max_message = 0;
    int data = -1;
    uint8_t open_flags[4] = {};
    int result = exchange(control, DEV_REQ_OPEN, static_cast<uint32_t>(flags), nullptr, 0, open_flags,
                          sizeof open_flags, &max_message, &data);
    if (result < 0 || data < 0) {
        if (data >= 0)
            close(data);
        close(control);
        errno = result < 0 ? -result : EPROTO;
        return -1;
    }
    int fd_flags = fcntl(data, F_GETFL);
    if (fd_flags < 0 ||
        fcntl(data, F_SETFL, (flags & O_NONBLOCK) ? fd_flags | O_NONBLOCK : fd_flags & ~O_NONBLOCK) != 0) {
        closeKeepingErrno(data);
        closeKeepingErrno(control);
        return -1;
    }
    Simulated entry;
    entry.data_fd = data;
    entry.control_fd = control;
    entry.max_message = max_message;
    entry.open_flags = static_cast<uint32_t>(open_flags[0]) | static_cast<uint32_t>(open_flags[1]) << 8 |
                       static_cast<uint32_t>(open_flags[2]) << 16 | static_cast<uint32_t>(open_flags[3]) << 24;
    if (!addSimulated(entry)) {
        close(data);
        close(control);
        errno = EMFILE;
        return -1;
    }
    return data;
}

ssize_t readByRequest(const Simulated& sim, void* buffer, size_t size)
{
    if (size != 0 && buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    size_t asked = size < DEV_FRAME_MAX - DEV_ANSWER_HEADER ? size : DEV_FRAME_MAX - DEV_ANSWER_HEADER;
    uint32_t tokens_sent = 0;
    size_t got = 0;
    int result;
    {
        std::lock_guard<std::mutex> lock(g_ioctl_mutex);
        result = exchange(sim.control_fd, DEV_REQ_READ, static_cast<uint32_t>(asked), nullptr, 0, buffer, asked,
                          &tokens_sent, nullptr, &got);
    }
    // A count beyond what came, or was asked for, is a broken answer.
    if (result >= 0 && (static_cast<size_t>(result) > got || static_cast<size_t>(result) > asked))
        result = -EPROTO;
    if (result < 0) {
        errno = -result;
        return -1;
    }
    // Drop the wake-ups this answer covers; they were queued before it.
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (Simulated& s : g_table) {
        if (s.data_fd != sim.data_fd)
            continue;
        while (s.tokens_drained != tokens_sent) {
            char token;
            if (recv(s.data_fd, &token, 1, MSG_DONTWAIT) != 1)
                break;
            ++s.tokens_drained;
        }
        break;
    }
    return result;
}

// Tells the device a mapping is gone, drops its entry and lets go of the
// control connection when nothing holds it any more.
void reportUnmap(Mapping* entry)
{
    int control_fd = entry->control_fd;
    {
        std::lock_guard<std::mutex> lock(g_ioctl_mutex);
        exchange(control_fd, DEV_REQ_MUNMAP, entry->id, nullptr, 0, nullptr, 0, nullptr, nullptr);
    }
    std::lock_guard<std::mutex> lock(g_table_mutex);
    *entry = Mapping{};
    if (!controlHeldLocked(control_fd))
        close(control_fd);
}

// spidev's message request points at further buffers: on a simulated node
// the records travel (pointers cleared), then each transfer's tx bytes (zeros
// without a tx buffer); the answer carries every transfer's rx bytes in
// order, copied back into the caller's rx buffers. Like the kernel, the
// result is the message's total length.
bool isSpiMessage(unsigned long request)
{
    const size_t size = _IOC_SIZE(request);
    return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE &&
           size != 0 && size % sizeof(spi_ioc_transfer) == 0;
}

int simulatedSpiMessage(const Simulated& sim, unsigned long request, const void* argument)
{
    const size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    const auto* transfers = static_cast<const spi_ioc_transfer*>(argument);
    uint8_t in[DEV_FRAME_MAX];
    uint8_t out[DEV_FRAME_MAX] = {}; // a short answer leaves zeros, never stale bytes
    size_t in_size = count * sizeof(spi_ioc_transfer);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += transfers[i].len;
    if (in_size + total > sizeof in - DEV_FRAME_HEADER || total > sizeof out - DEV_ANSWER_HEADER) {
        errno = EMSGSIZE;
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        spi_ioc_transfer record = transfers[i];
        record.tx_buf = 0;
        record.rx_buf = 0;
        memcpy(in + i * sizeof record, &record, sizeof record);
    }
    for (size_t i = 0; i < count; ++i) {
        const spi_ioc_transfer& t = transfers[i];
        if (t.tx_buf != 0)
            memcpy(in + in_size, reinterpret_cast<const void*>(static_cast<uintptr_t>(t.tx_buf)), t.len);
        else
            memset(in + in_size, 0, t.len);
        in_size += t.len;
    }
    int result;
    {
        std::lock_guard<std::mutex> lock(g_ioctl_mutex);
        result = exchange(sim.control_fd, DEV_REQ_IOCTL, static_cast<uint32_t>(request), in, in_size, out, total,
                          nullptr, nullptr);
    }
    if (result < 0) {
        errno = -result;
        return -1;
    }
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const spi_ioc_transfer& t = transfers[i];
        if (t.rx_buf != 0)
            memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(t.rx_buf)), out + at, t.len);
        at += t.len;
    }
    return result;
}

} // namespace

int devOpen(const char* path, int flags)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        return openSimulated(path, flags);
    return open(path, flags);
}

ssize_t devRead(int fd, void* buffer, size_t size)
{
    Simulated sim;
    if (findSimulated(fd, sim) && (sim.open_flags & DEV_OPEN_READ_BY_REQUEST) != 0)
        return readByRequest(sim, buffer, size);
    // A simulated descriptor is a SOCK_SEQPACKET socket: read() takes one
    // message, as the endpoint device does.
    return read(fd, buffer, size);
}

ssize_t devWrite(int fd, const void* buffer, size_t size)
{
    Simulated sim;
    if (!findSimulated(fd, sim))
        return write(fd, buffer, size);
    if (sim.max_message != 0 && size > sim.max_message) {
        errno = EMSGSIZE;
        return -1;
    }
    return send(fd, buffer, size, MSG_NOSIGNAL);
}

int devIoctl(int fd, unsigned long request, void* argument)
{
    Simulated sim;
    if (!findSimulated(fd, sim))
        return ioctl(fd, request, argument);
    if (isSpiMessage(request)) {
        if (argument == nullptr) {
            errno = EFAULT;
            return -1;
        }
        return simulatedSpiMessage(sim, request, argument);
    }

    unsigned direction = 0;
    size_t size = 0;
    deviceIoctlShape(static_cast<uint32_t>(request), direction, size);
    if (size != 0 && (direction & (_IOC_READ | _IOC_WRITE)) != 0 && argument == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const void* in = (direction & _IOC_WRITE) ? argument : nullptr;
    size_t in_size = (direction & _IOC_WRITE) ? size : 0;
    void* out = (direction & _IOC_READ) ? argument : nullptr;
    size_t out_size = (direction & _IOC_READ) ? size : 0;

    std::lock_guard<std::mutex> lock(g_ioctl_mutex);
    int result = exchange(sim.control_fd, DEV_REQ_IOCTL, static_cast<uint32_t>(request), in, in_size, out,
                          out_size, nullptr, nullptr);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}

int devClose(int fd)
{
    Simulated sim;
    if (takeSimulated(fd, sim)) {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        if (!controlHeldLocked(sim.control_fd))
            close(sim.control_fd);
    }
    return close(fd);
}

bool devIsSimulated(int fd)
{
    Simulated sim;
    return findSimulated(fd, sim);
}

void* devMmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    Simulated sim;
    if (!findSimulated(fd, sim))
        return mmap(address, length, prot, flags, fd, offset);

    long page = sysconf(_SC_PAGESIZE);
    if (length == 0 || offset < 0 || offset % page != 0 ||
        static_cast<uint64_t>(offset / page) > UINT32_MAX) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    uint8_t argument[16];
    uint64_t length64 = length;
    for (int i = 0; i < 8; ++i)
        argument[i] = static_cast<uint8_t>(length64 >> (8 * i));
    for (int i = 0; i < 4; ++i) {
        argument[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(prot) >> (8 * i));
        argument[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(flags) >> (8 * i));
    }
    uint8_t where[8] = {};
    uint32_t id = 0;
    int memory = -1;
    int result;
    {
        std::lock_guard<std::mutex> lock(g_ioctl_mutex);
        result = exchange(sim.control_fd, DEV_REQ_MMAP, static_cast<uint32_t>(offset / page), argument,
                          sizeof argument, where, sizeof where, &id, &memory);
    }
    if (result < 0 || memory < 0) {
        if (memory >= 0)
            close(memory);
        errno = result < 0 ? -result : EPROTO;
        return MAP_FAILED;
    }
    uint64_t memory_offset = 0;
    for (int i = 0; i < 8; ++i)
        memory_offset |= static_cast<uint64_t>(where[i]) << (8 * i);

    // Memory that does not cover the mapping would fault on first touch.
    struct stat st;
    void* mapped = MAP_FAILED;
    int error = ENXIO;
    if (fstat(memory, &st) == 0 && memory_offset <= static_cast<uint64_t>(st.st_size) &&
        length <= static_cast<uint64_t>(st.st_size) - memory_offset) {
        mapped = mmap(address, length, prot, flags, memory, static_cast<off_t>(memory_offset));
        error = errno;
    }
    close(memory);
    if (mapped != MAP_FAILED) {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        for (Mapping& m : g_mappings) {
            if (m.address == nullptr) {
                m = Mapping{mapped, length, sim.control_fd, id};
                return mapped;
            }
        }
        munmap(mapped, length);
        error = ENOMEM;
    }
    // The device counted a mapping that never came to be.
    std::lock_guard<std::mutex> lock(g_ioctl_mutex);
    exchange(sim.control_fd, DEV_REQ_MUNMAP, id, nullptr, 0, nullptr, 0, nullptr, nullptr);
    errno = error;
    return MAP_FAILED;
}

int devMunmap(void* address, size_t length)
{
    Mapping* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        for (Mapping& m : g_mappings) {
            if (m.address == nullptr || m.unmapping || address < m.address ||
                static_cast<char*>(address) >= static_cast<char*>(m.address) + m.length)
                continue;
            long page = sysconf(_SC_PAGESIZE);
            size_t whole = (m.length + page - 1) / page * page;
            if (address != m.address || length < m.length || length > whole) {
                errno = EINVAL;
                return -1;
            }
            m.unmapping = true;
            found = &m;
            break;
        }
    }
    if (found == nullptr)
        return munmap(address, length);
    int result = munmap(found->address, found->length);
    int error = errno;
    reportUnmap(found);
    errno = error;
    return result;
}

short devPollEvents(int fd, short events)
{
    if ((events & POLLPRI) == 0 || !devIsSimulated(fd))
        return events;
    return static_cast<short>((events & ~POLLPRI) | POLLIN);
}

} // namespace vqe_common
