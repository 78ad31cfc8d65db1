// libmetal and OpenAMP on the host: the calls the link makes, over the link
// socket of host_link.h and a model of the IPI register block.
#include "host/host_link.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "board/xil_hal.h"
#include "host/host_platform.h"
#include "link/openamp.h"
#include "wire/rpmsg.h"

namespace {

constexpr uint64_t IPI_BASE = 0xff310000ull;
constexpr size_t IPI_SIZE = 0x1000;
constexpr uint32_t IPI_TRIG = 0x00;
constexpr uint32_t IPI_ISR = 0x10;
constexpr uint32_t IPI_IMR = 0x14;
constexpr uint32_t IPI_IER = 0x18;
constexpr uint32_t IPI_IDR = 0x1C;
constexpr uint32_t IPI_LINE = 65;
// The channel bit of the Linux side in the firmware's IPI block.
constexpr uint32_t IPI_LINUX_CHANNEL = 0x01000000u;
// Address the endpoint learns for Linux's side from the first message.
constexpr uint32_t PEER_ADDR = 0x400;
constexpr uint32_t LOCAL_ADDR = 0x401;
// Large enough to see that a datagram was longer than any message.
constexpr size_t RECEIVE_BUFFER = 4096;

struct event {
    bool eof;
    uint32_t length;             // the datagram's real length
    std::vector<uint8_t> bytes;  // at most RECEIVE_BUFFER of it
};

// Lives for the whole process (the reader thread may outlast any scope);
// never destroyed, so an exit() from the firmware thread cannot pull it
// away under the reader.
struct link_state {
    std::mutex mu;
    std::deque<event> queue;
    std::string path;
    int listen_fd = -1;
    int conn_fd = -1;
    int wake[2] = {-1, -1};
    bool thread_running = false;
    pthread_t thread{};
    std::atomic<uint32_t> isr{0};
    std::atomic<uint32_t> imr{0xffffffffu};
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint32_t> kicks{0};
    uint32_t plain[IPI_SIZE / 4] = {};
    // The reader's buffer lives here rather than on its stack, so that a
    // fork of the process (death tests) loses nothing with the thread.
    uint8_t rx[RECEIVE_BUFFER] = {};
    // The messages a notification is delivering, here rather than on the
    // firmware's stack: a firmware that ends inside the endpoint callback
    // (Linux closing the link) leaves nothing unreachable behind.
    std::deque<event> batch;
    event delivering;
};

link_state& st();

// A fork (death tests) must not copy the lock while the reader holds it;
// the child has no reader.
void fork_prepare()
{
    st().mu.lock();
}

void fork_parent()
{
    st().mu.unlock();
}

void fork_child()
{
    st().thread_running = false;
    st().mu.unlock();
}

link_state& st()
{
    static link_state* s = [] {
        link_state* made = new link_state;
        pthread_atfork(fork_prepare, fork_parent, fork_child);
        return made;
    }();
    return *s;
}

// Linux rings the firmware's doorbell: the status bit, and the line when
// the channel is enabled.
void ring_ipi()
{
    link_state& s = st();
    s.isr.fetch_or(IPI_LINUX_CHANNEL);
    if (!(s.imr.load() & IPI_LINUX_CHANNEL))
        host_irq_raise(IPI_LINE);
}

void push(event e)
{
    {
        std::lock_guard<std::mutex> lock(st().mu);
        st().queue.push_back(std::move(e));
    }
    ring_ipi();
}

void* reader(void*)
{
    link_state& s = st();
    uint8_t* buf = s.rx;
    for (;;) {
        int conn;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            conn = s.conn_fd;
        }
        pollfd fds[3] = {{s.wake[0], POLLIN, 0}, {s.listen_fd, POLLIN, 0}, {conn, POLLIN, 0}};
        const nfds_t n = conn >= 0 ? 3 : 2;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(s.mu);
                if (s.conn_fd >= 0)
                    ::close(fd);   // one peer at a time
                else
                    s.conn_fd = fd;
            }
        }
        if (n == 3 && fds[2].revents) {
            const ssize_t got = ::recv(conn, buf, RECEIVE_BUFFER, MSG_TRUNC);
            if (got > 0) {
                event e;
                e.eof = false;
                e.length = static_cast<uint32_t>(got);
                const size_t keep = static_cast<size_t>(got) < RECEIVE_BUFFER ? static_cast<size_t>(got) : RECEIVE_BUFFER;
                e.bytes.assign(buf, buf + keep);
                push(std::move(e));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                {
                    std::lock_guard<std::mutex> lock(s.mu);
                    ::close(s.conn_fd);
                    s.conn_fd = -1;
                }
                push(event{true, 0, {}});
            }
        }
    }
    return nullptr;
}

// ---- libmetal state ----
metal_log_handler log_handler;
constexpr unsigned MAX_DEVICES = 4;
metal_device* devices[MAX_DEVICES];
constexpr unsigned MAX_IRQS = 195;
struct irq_entry {
    metal_irq_handler handler;
    void* arg;
};
irq_entry irqs[MAX_IRQS];

// ---- OpenAMP state ----
struct host_virtio {
    bool in_use;
};
host_virtio vdev_record;
rpmsg_endpoint* endpoint;

bool is_ipi(const metal_io_region* io)
{
    return io && io->phys == IPI_BASE;
}

} // namespace

// OpenAMP's virtio device is opaque to the link.
struct virtio_device {
    host_virtio* record;
};

namespace {
virtio_device the_vdev = {&vdev_record};
}

int host_link_listen(const char* path)
{
    link_state& s = st();
    if (!path || s.listen_fd >= 0)
        return -EINVAL;
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path)
        return -ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    ::unlink(path);
    // Only the owner may talk to the firmware.
    const mode_t old = ::umask(0077);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bind_err = errno;
    ::umask(old);
    if (rc != 0 || ::chmod(path, 0600) != 0 || ::listen(fd, 4) != 0) {
        const int err = rc != 0 ? bind_err : errno;
        ::close(fd);
        return -err;
    }
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    s.listen_fd = fd;
    s.path = path;
    if (pthread_create(&s.thread, nullptr, reader, nullptr) != 0) {
        ::close(fd);
        s.listen_fd = -1;
        return -EAGAIN;
    }
    s.thread_running = true;
    return 0;
}

void host_link_shutdown()
{
    link_state& s = st();
    if (s.thread_running) {
        const char c = 1;
        if (::write(s.wake[1], &c, 1) == 1)
            pthread_join(s.thread, nullptr);
        s.thread_running = false;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    for (int* fd : {&s.listen_fd, &s.conn_fd, &s.wake[0], &s.wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (!s.path.empty())
        ::unlink(s.path.c_str());
    s.path.clear();
    s.queue.clear();
    s.isr = 0;
    s.imr = 0xffffffffu;
}

bool host_link_listening()
{
    return st().listen_fd >= 0;
}

bool host_link_peer_connected()
{
    std::lock_guard<std::mutex> lock(st().mu);
    return st().conn_fd >= 0;
}

size_t host_link_queued()
{
    std::lock_guard<std::mutex> lock(st().mu);
    return st().queue.size();
}

uint32_t host_link_dropped_oversize()
{
    return st().dropped.load();
}

uint32_t host_link_kicks()
{
    return st().kicks.load();
}

uint32_t host_link_ipi_register(uint32_t offset)
{
    metal_io_region io = {nullptr, IPI_BASE, IPI_SIZE, 0};
    return metal_io_read32(&io, offset);
}

// ---- libmetal ----

int metal_init(const metal_init_params* params)
{
    log_handler = params ? params->log_handler : nullptr;
    return 0;
}

void metal_finish()
{
}

void metal_io_init(metal_io_region* io, void* virt, uint64_t phys, size_t size, unsigned attr)
{
    io->virt = virt;
    io->phys = phys;
    io->size = size;
    io->attr = attr;
}

uint32_t metal_io_read32(metal_io_region* io, size_t offset)
{
    if (!io || offset + 4 > io->size)
        return 0;
    if (is_ipi(io)) {
        link_state& s = st();
        switch (offset) {
        case IPI_ISR:
            return s.isr.load();
        case IPI_IMR:
            return s.imr.load();
        default:
            return s.plain[offset / 4];
        }
    }
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t*>(io->virt) + offset, sizeof v);
    return v;
}

void metal_io_write32(metal_io_region* io, size_t offset, uint32_t value)
{
    if (!io || offset + 4 > io->size)
        return;
    if (is_ipi(io)) {
        link_state& s = st();
        switch (offset) {
        case IPI_TRIG:
            if (value & IPI_LINUX_CHANNEL)
                s.kicks.fetch_add(1);
            return;
        case IPI_ISR:   // write one to clear
            s.isr.fetch_and(~value);
            return;
        case IPI_IER: {
            s.imr.fetch_and(~value);
            // Messages still queued from before (a link being rebuilt)
            // announce themselves again to the new listener.
            bool queued;
            {
                std::lock_guard<std::mutex> lock(s.mu);
                queued = !s.queue.empty();
            }
            if (queued)
                s.isr.fetch_or(IPI_LINUX_CHANNEL);
            if (s.isr.load() & ~s.imr.load() & IPI_LINUX_CHANNEL)
                host_irq_raise(IPI_LINE);
            return;
        }
        case IPI_IDR:
            s.imr.fetch_or(value);
            return;
        default:
            s.plain[offset / 4] = value;
            return;
        }
    }
    std::memcpy(static_cast<uint8_t*>(io->virt) + offset, &value, sizeof value);
}

void* metal_io_phys_to_virt(metal_io_region* io, uint64_t phys)
{
    if (!io || phys < io->phys || phys - io->phys >= io->size)
        return nullptr;
    return static_cast<uint8_t*>(io->virt) + (phys - io->phys);
}

int metal_register_generic_device(metal_device* device)
{
    if (!device || !device->name || !device->bus_name)
        return -EINVAL;
    for (metal_device* d : devices)
        if (d == device)
            return 0;
    for (metal_device*& d : devices)
        if (!d) {
            d = device;
            return 0;
        }
    return -ENOMEM;
}

int metal_device_open(const char* bus_name, const char* dev_name, metal_device** device)
{
    if (!bus_name || !dev_name || !device)
        return -EINVAL;
    for (metal_device* d : devices)
        if (d && std::strcmp(d->bus_name, bus_name) == 0 && std::strcmp(d->name, dev_name) == 0) {
            *device = d;
            return 0;
        }
    return -ENODEV;
}

void metal_device_close(metal_device*)
{
}

metal_io_region* metal_device_io_region(metal_device* device, unsigned index)
{
    if (!device || index >= device->num_regions)
        return nullptr;
    return &device->regions[index];
}

int metal_xlnx_irq_init()
{
    return 0;
}

void metal_xlnx_irq_isr(void* arg)
{
    const uintptr_t irq = reinterpret_cast<uintptr_t>(arg);
    if (irq < MAX_IRQS && irqs[irq].handler)
        irqs[irq].handler(static_cast<int>(irq), irqs[irq].arg);
}

int metal_irq_register(int irq, metal_irq_handler handler, void* arg)
{
    if (irq < 0 || static_cast<unsigned>(irq) >= MAX_IRQS || !handler)
        return -EINVAL;
    irqs[irq] = {handler, arg};
    return 0;
}

int metal_irq_unregister(int irq)
{
    if (irq < 0 || static_cast<unsigned>(irq) >= MAX_IRQS)
        return -EINVAL;
    irqs[irq] = {nullptr, nullptr};
    return 0;
}

void metal_irq_enable(unsigned irq)
{
    xil_intc_enable_interrupt(irq);
}

void metal_irq_disable(unsigned irq)
{
    xil_intc_disable_interrupt(irq);
}

// ---- remoteproc ----

remoteproc* remoteproc_init(remoteproc* rproc, const remoteproc_ops* ops, void* priv)
{
    if (!rproc || !ops || !ops->init)
        return nullptr;
    std::memset(rproc, 0, sizeof *rproc);
    return ops->init(rproc, ops, priv);
}

int remoteproc_remove(remoteproc* rproc)
{
    if (!rproc)
        return -EINVAL;
    if (rproc->ops && rproc->ops->remove)
        rproc->ops->remove(rproc);
    rproc->ops = nullptr;
    rproc->mems = nullptr;
    rproc->rsc_table = nullptr;
    return 0;
}

void* remoteproc_mmap(remoteproc* rproc, uint64_t* pa, uint64_t* da, size_t size, unsigned attribute,
                      metal_io_region** io)
{
    if (!rproc || !rproc->ops || !rproc->ops->mmap)
        return nullptr;
    return rproc->ops->mmap(rproc, pa, da, size, attribute, io);
}

void remoteproc_add_mem(remoteproc* rproc, remoteproc_mem* mem)
{
    if (!rproc || !mem)
        return;
    mem->next = rproc->mems;
    rproc->mems = mem;
}

metal_io_region* remoteproc_get_io_with_pa(remoteproc* rproc, uint64_t pa)
{
    for (remoteproc_mem* m = rproc ? rproc->mems : nullptr; m; m = m->next)
        if (pa >= m->pa && pa - m->pa < m->size)
            return m->io;
    return nullptr;
}

int remoteproc_set_rsc_table(remoteproc* rproc, void* rsc_table, size_t size)
{
    if (!rproc || !rsc_table || size == 0)
        return -EINVAL;
    rproc->rsc_table = rsc_table;
    rproc->rsc_len = size;
    return 0;
}

virtio_device* remoteproc_create_virtio(remoteproc* rproc, int, unsigned role, void (*)(virtio_device*))
{
    // Without a link socket there is no Linux to talk to.
    if (!rproc || role != VIRTIO_DEV_SLAVE || !host_link_listening() || vdev_record.in_use)
        return nullptr;
    vdev_record.in_use = true;
    rproc->vdev = &the_vdev;
    return &the_vdev;
}

void remoteproc_remove_virtio(remoteproc* rproc, virtio_device* vdev)
{
    if (vdev == &the_vdev)
        vdev_record.in_use = false;
    if (rproc)
        rproc->vdev = nullptr;
}

namespace {

// Puts what a notification leaves unprocessed back in front of the queue
// and rings again, so the next poll takes it.
void requeue(std::deque<event>& batch)
{
    {
        std::lock_guard<std::mutex> lock(st().mu);
        while (!batch.empty()) {
            st().queue.push_front(std::move(batch.back()));
            batch.pop_back();
        }
    }
    ring_ipi();
}

} // namespace

int remoteproc_get_notification(remoteproc*, uint32_t)
{
    std::deque<event>& batch = st().batch;
    batch.clear();
    {
        std::lock_guard<std::mutex> lock(st().mu);
        batch.swap(st().queue);
    }
    while (!batch.empty()) {
        event& e = st().delivering;
        e = std::move(batch.front());
        batch.pop_front();
        rpmsg_endpoint* ept = endpoint;
        if (e.eof) {
            // Linux went away. Before it opened the channel there is nothing
            // to undo: the next peer is awaited as before.
            if (ept && ept->dest_addr != RPMSG_ADDR_ANY && ept->ns_unbind_cb) {
                ept->ns_unbind_cb(ept);
                // What follows came from the next peer: it waits for the
                // endpoint that the rebuilt link creates.
                if (!batch.empty())
                    requeue(batch);
                return 0;
            }
            continue;
        }
        if (e.length > wire::kMaxMessage) {
            st().dropped.fetch_add(1);
            if (log_handler)
                log_handler(METAL_LOG_ERROR, "rpmsg: dropped a message of %u bytes\n",
                            static_cast<unsigned>(e.length));
            continue;
        }
        if (!ept || !ept->cb)
            continue;
        const bool binds = ept->dest_addr == RPMSG_ADDR_ANY;
        if (binds)
            ept->dest_addr = PEER_ADDR;
        ept->cb(ept, e.bytes.data(), e.bytes.size(), PEER_ADDR, ept->priv);
        // The bind ends the bring-up's wait; what Linux sent right after it
        // is for the link as the bring-up leaves it (console 2 attached).
        if (binds && !batch.empty()) {
            requeue(batch);
            return 0;
        }
    }
    return 0;
}

// ---- RPMsg ----

void rpmsg_virtio_init_shm_pool(rpmsg_virtio_shm_pool* pool, void* base, size_t size)
{
    if (!pool)
        return;
    pool->base = base;
    pool->avail = size;
    pool->size = size;
}

int rpmsg_init_vdev(rpmsg_virtio_device* rvdev, virtio_device* vdev, rpmsg_ns_bind_cb ns_bind_cb,
                    metal_io_region* shm_io, rpmsg_virtio_shm_pool* shpool)
{
    if (!rvdev || !vdev || !shm_io || !shpool)
        return RPMSG_ERR_PARAM;
    rvdev->vdev = vdev;
    rvdev->shbuf_io = shm_io;
    rvdev->shpool = shpool;
    rvdev->rdev.ept = nullptr;
    rvdev->rdev.ns_bind_cb = ns_bind_cb;
    rvdev->rdev.state = 1;
    return RPMSG_SUCCESS;
}

void rpmsg_deinit_vdev(rpmsg_virtio_device* rvdev)
{
    if (!rvdev)
        return;
    rvdev->rdev.ept = nullptr;
    rvdev->rdev.state = 0;
    rvdev->vdev = nullptr;
}

rpmsg_device* rpmsg_virtio_get_rpmsg_device(rpmsg_virtio_device* rvdev)
{
    return rvdev ? &rvdev->rdev : nullptr;
}

int rpmsg_create_ept(rpmsg_endpoint* ept, rpmsg_device* rdev, const char* name, uint32_t src, uint32_t dest,
                     rpmsg_ept_cb cb, rpmsg_ns_unbind_cb ns_unbind_cb)
{
    if (!ept || !rdev || !name || rdev->ept)
        return RPMSG_ERR_PARAM;
    std::memset(ept, 0, sizeof *ept);
    std::strncpy(ept->name, name, RPMSG_NAME_SIZE - 1);
    ept->rdev = rdev;
    ept->addr = src == RPMSG_ADDR_ANY ? LOCAL_ADDR : src;
    ept->dest_addr = dest;
    ept->cb = cb;
    ept->ns_unbind_cb = ns_unbind_cb;
    rdev->ept = ept;
    endpoint = ept;
    return RPMSG_SUCCESS;
}

void rpmsg_destroy_ept(rpmsg_endpoint* ept)
{
    if (!ept)
        return;
    if (ept->rdev && ept->rdev->ept == ept)
        ept->rdev->ept = nullptr;
    if (endpoint == ept)
        endpoint = nullptr;
    ept->rdev = nullptr;
    ept->dest_addr = RPMSG_ADDR_ANY;
}

int rpmsg_send_offchannel_raw(rpmsg_endpoint* ept, uint32_t, uint32_t dst, const void* data, int len, int)
{
    if (!ept || !data || len < 0)
        return RPMSG_ERR_PARAM;
    if (static_cast<size_t>(len) > wire::kMaxMessage)
        return RPMSG_ERR_BUFF_SIZE;
    if (dst == RPMSG_ADDR_ANY)
        return RPMSG_ERR_ADDR;
    link_state& s = st();
    // Held across the send so that the reader cannot close the descriptor
    // (and a new peer take its number) under it.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.conn_fd < 0)
        return RPMSG_ERR_DEV_STATE;
    const ssize_t n = ::send(s.conn_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n != len)
        return RPMSG_ERR_DEV_STATE;
    return len;
}
