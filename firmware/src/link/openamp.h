#pragma once
// The subset of libmetal and OpenAMP (remote role) that the link to Linux
// uses, declared here in our own terms. The board image links the real
// libraries' counterparts (platform/r5 has stubs until they are in the
// image); the host build implements them over a SEQPACKET socket
// (platform/host/host_link.cpp).

#include <cstddef>
#include <cstdint>

// ---- libmetal ----

enum metal_log_level {
    METAL_LOG_EMERGENCY = 0,
    METAL_LOG_ALERT = 1,
    METAL_LOG_CRITICAL = 2,
    METAL_LOG_ERROR = 3,
    METAL_LOG_WARNING = 4,
    METAL_LOG_NOTICE = 5,
    METAL_LOG_INFO = 6,
    METAL_LOG_DEBUG = 7,
};

using metal_log_handler = void (*)(metal_log_level level, const char* format, ...);

struct metal_init_params {
    metal_log_handler log_handler;
    metal_log_level log_level;
};

int metal_init(const metal_init_params* params);
void metal_finish();

// Memory attributes of the core's MPU, as the link maps its regions.
constexpr unsigned METAL_ATTR_NORM_SHARED_NC = 0x308;   // normal, non-cacheable, read-write
constexpr unsigned METAL_ATTR_DEFAULT = 0x30c;
constexpr unsigned METAL_ATTR_DEVICE = 0x1;             // strongly ordered device memory
constexpr uint64_t METAL_BAD_PHYS = ~0ull;

// A mapped register or memory range. `virt` is where the core sees it;
// accesses go through metal_io_read32/metal_io_write32 so the host can
// stand models behind device registers.
struct metal_io_region {
    void* virt;
    uint64_t phys;
    size_t size;
    unsigned attr;
};

void metal_io_init(metal_io_region* io, void* virt, uint64_t phys, size_t size, unsigned attr);
uint32_t metal_io_read32(metal_io_region* io, size_t offset);
void metal_io_write32(metal_io_region* io, size_t offset, uint32_t value);
// The core's address of a physical address inside the region, null outside.
void* metal_io_phys_to_virt(metal_io_region* io, uint64_t phys);

constexpr unsigned METAL_MAX_DEVICE_REGIONS = 1;

struct metal_device {
    const char* name;
    const char* bus_name;
    unsigned num_regions;
    metal_io_region regions[METAL_MAX_DEVICE_REGIONS];
    uint32_t irq_num;
    void* irq_info;
};

int metal_register_generic_device(metal_device* device);
int metal_device_open(const char* bus_name, const char* dev_name, metal_device** device);
void metal_device_close(metal_device* device);
metal_io_region* metal_device_io_region(metal_device* device, unsigned index);

// Interrupts. A handler returns METAL_IRQ_HANDLED when the source was its own.
constexpr int METAL_IRQ_NOT_HANDLED = 0;
constexpr int METAL_IRQ_HANDLED = 1;
using metal_irq_handler = int (*)(int irq, void* arg);

int metal_xlnx_irq_init();
// The dispatcher the board's interrupt layer calls for a line; its argument
// is the line number.
void metal_xlnx_irq_isr(void* arg);
int metal_irq_register(int irq, metal_irq_handler handler, void* arg);
int metal_irq_unregister(int irq);
void metal_irq_enable(unsigned irq);
void metal_irq_disable(unsigned irq);

// ---- OpenAMP: remoteproc ----

struct remoteproc;
struct virtio_device;

struct remoteproc_ops {
    remoteproc* (*init)(remoteproc* rproc, const remoteproc_ops* ops, void* arg);
    void (*remove)(remoteproc* rproc);
    void* (*mmap)(remoteproc* rproc, uint64_t* pa, uint64_t* da, size_t size, unsigned attribute,
                  metal_io_region** io);
    int (*handle_rsc)(remoteproc* rproc, void* rsc, size_t len);
    int (*config)(remoteproc* rproc, void* data);
    int (*start)(remoteproc* rproc);
    int (*stop)(remoteproc* rproc);
    int (*shutdown)(remoteproc* rproc);
    int (*notify)(remoteproc* rproc, uint32_t id);
};

// One mapped range of the remote processor.
struct remoteproc_mem {
    uint64_t pa;
    uint64_t da;
    size_t size;
    metal_io_region* io;
    remoteproc_mem* next;
};

struct remoteproc {
    const remoteproc_ops* ops;
    void* priv;
    void* rsc_table;
    size_t rsc_len;
    metal_io_region* rsc_io;
    remoteproc_mem* mems;
    virtio_device* vdev;
    int state;
};

constexpr unsigned VIRTIO_DEV_MASTER = 0;
constexpr unsigned VIRTIO_DEV_SLAVE = 1;

remoteproc* remoteproc_init(remoteproc* rproc, const remoteproc_ops* ops, void* priv);
int remoteproc_remove(remoteproc* rproc);
// Maps a range; the ops' mmap does the work. The core's address, null on failure.
void* remoteproc_mmap(remoteproc* rproc, uint64_t* pa, uint64_t* da, size_t size, unsigned attribute,
                      metal_io_region** io);
void remoteproc_add_mem(remoteproc* rproc, remoteproc_mem* mem);
metal_io_region* remoteproc_get_io_with_pa(remoteproc* rproc, uint64_t pa);
int remoteproc_set_rsc_table(remoteproc* rproc, void* rsc_table, size_t size);
virtio_device* remoteproc_create_virtio(remoteproc* rproc, int vdev_id, unsigned role,
                                        void (*rst_cb)(virtio_device* vdev));
void remoteproc_remove_virtio(remoteproc* rproc, virtio_device* vdev);
// Processes what the notification of `notifyid` announced: every message
// received since the last call goes to its endpoint's callback.
int remoteproc_get_notification(remoteproc* rproc, uint32_t notifyid);

// ---- OpenAMP: RPMsg ----

constexpr uint32_t RPMSG_ADDR_ANY = 0xFFFFFFFFu;
constexpr size_t RPMSG_NAME_SIZE = 32;

// Result codes of the RPMsg layer.
constexpr int RPMSG_SUCCESS = 0;
constexpr int RPMSG_ERR_NO_MEM = -2001;
constexpr int RPMSG_ERR_NO_BUFF = -2002;
constexpr int RPMSG_ERR_PARAM = -2003;
constexpr int RPMSG_ERR_DEV_STATE = -2004;
constexpr int RPMSG_ERR_BUFF_SIZE = -2005;
constexpr int RPMSG_ERR_INIT = -2006;
constexpr int RPMSG_ERR_ADDR = -2007;

struct rpmsg_endpoint;
struct rpmsg_device;

using rpmsg_ept_cb = int (*)(rpmsg_endpoint* ept, void* data, size_t len, uint32_t src, void* priv);
using rpmsg_ns_unbind_cb = void (*)(rpmsg_endpoint* ept);
using rpmsg_ns_bind_cb = void (*)(rpmsg_device* rdev, const char* name, uint32_t dest);

struct rpmsg_endpoint {
    char name[RPMSG_NAME_SIZE];
    rpmsg_device* rdev;
    uint32_t addr;
    uint32_t dest_addr;
    rpmsg_ept_cb cb;
    rpmsg_ns_unbind_cb ns_unbind_cb;
    void* priv;
};

struct rpmsg_device {
    rpmsg_endpoint* ept;     // the one endpoint of this link
    rpmsg_ns_bind_cb ns_bind_cb;
    int state;
};

struct rpmsg_virtio_shm_pool {
    void* base;
    size_t avail;
    size_t size;
};

struct rpmsg_virtio_device {
    rpmsg_device rdev;
    virtio_device* vdev;
    metal_io_region* shbuf_io;
    rpmsg_virtio_shm_pool* shpool;
};

void rpmsg_virtio_init_shm_pool(rpmsg_virtio_shm_pool* pool, void* base, size_t size);
int rpmsg_init_vdev(rpmsg_virtio_device* rvdev, virtio_device* vdev, rpmsg_ns_bind_cb ns_bind_cb,
                    metal_io_region* shm_io, rpmsg_virtio_shm_pool* shpool);
void rpmsg_deinit_vdev(rpmsg_virtio_device* rvdev);
rpmsg_device* rpmsg_virtio_get_rpmsg_device(rpmsg_virtio_device* rvdev);

int rpmsg_create_ept(rpmsg_endpoint* ept, rpmsg_device* rdev, const char* name, uint32_t src, uint32_t dest,
                     rpmsg_ept_cb cb, rpmsg_ns_unbind_cb ns_unbind_cb);
void rpmsg_destroy_ept(rpmsg_endpoint* ept);
// Sends one message; `wait` nonzero waits for a free buffer. The number of
// bytes sent, or a negative code.
int rpmsg_send_offchannel_raw(rpmsg_endpoint* ept, uint32_t src, uint32_t dst, const void* data, int len,
                              int wait);

inline bool is_rpmsg_ept_ready(const rpmsg_endpoint* ept)
{
    return ept && ept->addr != RPMSG_ADDR_ANY && ept->dest_addr != RPMSG_ADDR_ANY;
}
